// Loop choice and loop building: the default loop's windows over many seeds, the seam fade, the
// seam crossfade against an independent transcription, resampled loops against analytic signals,
// and the publication path.

#include "tests/reference/ReferenceTestSupport.h"

#include "reference/ReferenceLoopBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <set>

namespace reference_loop_test
{

namespace
{
using Tessel2::ReferenceAudio;
using Tessel2::ReferenceLoopBuilder;
using namespace t2test::reference;

// Samples are requested channel by channel, all frames of one channel before the next, so a
// `sample` that carries state would see that order. Only the audio and the sample rate are set;
// the other fields keep their defaults.
std::shared_ptr<ReferenceAudio::Source> makeSource (int channels, int frames, double rate,
                                                    const std::function<float (int, int)>& sample)
{
    auto source = std::make_shared<ReferenceAudio::Source>();
    source->audio.setSize (channels, frames);
    source->sampleRate = rate;
    for (int c = 0; c < channels; ++c)
        for (int f = 0; f < frames; ++f)
            source->audio.getWritePointer (c)[f] = sample (c, f);
    return source;
}

// White noise from a fixed seed, so a run is repeatable. Neighbouring frames are unrelated, which
// makes a loop that is off by a single frame or has its channels swapped fail an exact comparison.
// The values are drawn first and then looked up at c * frames + f, one channel after the other.
// Tests compare against the source itself and not against stored numbers, because the
// distribution's exact output depends on the standard library.
std::shared_ptr<ReferenceAudio::Source> noiseSource (int channels, int frames, double rate, unsigned seed = 7)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> uniform (-0.5f, 0.5f);
    std::vector<float> values (static_cast<std::size_t> (channels * frames));
    for (auto& v : values)
        v = uniform (generator);
    return makeSource (channels, frames, rate, [&] (int c, int f) { return values[static_cast<std::size_t> (c * frames + f)]; });
}

// Calls the builder directly on the test's thread, without a ReferenceAudio object, so the result
// is at hand when the call returns and an exception reaches the test. The callback answers true
// every time.
std::shared_ptr<ReferenceAudio::Loop> build (const ReferenceAudio::Source& source, double hostRate, double start, double end)
{
    return ReferenceLoopBuilder::build (source, hostRate, start, end, 1, [] { return true; });
}

//==============================================================================
/** 1000 fixed seeds, spread over the 64-bit range (consecutive small seeds give correlated
    first draws). */
std::vector<std::int64_t> fixedSeeds()
{
    std::mt19937_64 generator (2026);
    std::vector<std::int64_t> seeds (1000);
    // The cast keeps the generator's 64 bits, so about half of the seeds are negative, which
    // juce::Random accepts.
    for (auto& seed : seeds)
        seed = static_cast<std::int64_t> (generator());
    return seeds;
}

TEST (ReferenceDefaultLoop, TimeBasedLoopsStartInTheMiddleWindow)
{
    struct Case
    {
        // Expected loop length and the half-open window [lowest, highest) for its start. The
        // window is 35 % to 65 % of the room left beside the loop: a 10 s file with a 5 s loop
        // leaves 5 s, giving 1.75 to 3.25; a 2 s file with a 1 s loop leaves 1 s, giving 0.35 to
        // 0.65.
        double duration, length, lowest, highest, tolerance;
    };
    for (const auto& c : std::vector<Case> { { 10.0, 5.0, 1.75, 3.25, 0.02 }, { 2.0, 1.0, 0.35, 0.65, 0.01 } })
    {
        SCOPED_TRACE (c.duration);
        // Start values outside every window, so the first draw replaces both.
        double smallest = 1.0e9, largest = -1.0e9;
        for (const auto seed : fixedSeeds())
        {
            juce::Random random (seed);
            const auto [start, end] = ReferenceAudio::chooseDefaultLoop (c.duration, {}, 8, random);
            ASSERT_GE (start, c.lowest);
            ASSERT_LT (start, c.highest);
            // The end is a sum with a random start, so the difference may be off by a rounding
            // error and is not compared exactly.
            ASSERT_NEAR (end - start, c.length, 1.0e-12);
            smallest = std::min (smallest, start);
            largest = std::max (largest, start);
        }
        // The bounds checked in the loop would also hold for a start that hardly varies; this
        // shows that the draws reach both edges. A thousand draws over 1.5 s lie about 0.0015 s
        // apart on average, so 0.02 leaves ample margin.
        EXPECT_NEAR (smallest, c.lowest, c.tolerance);
        EXPECT_NEAR (largest, c.highest, c.tolerance);
    }
}

TEST (ReferenceDefaultLoop, BarsInTheMiddleHalfGiveTwoBarLoops)
{
    // Thirty bars of 2 s, from 0 to 58 s, filling the 60 s file. The middle half of that file is
    // 15 to 45 s: 16 is the first bar inside it, and 40 is the last one whose two bars, ending at
    // 44, still fit. A start at 42 would end at 46.
    std::vector<double> bars;
    for (int i = 0; i < 30; ++i)
        bars.push_back (2.0 * i);
    std::set<double> starts;
    for (const auto seed : fixedSeeds())
    {
        juce::Random random (seed);
        const auto [start, end] = ReferenceAudio::chooseDefaultLoop (60.0, bars, 2, random);
        // Exact comparison is fine here because bar times are small whole numbers, which doubles
        // hold and subtract without error.
        ASSERT_EQ (end - start, 4.0);
        ASSERT_GE (start, 16.0);
        ASSERT_LE (start, 40.0);
        ASSERT_EQ (std::fmod (start, 2.0), 0.0);
        starts.insert (start);
    }
    // (40 - 16) / 2 + 1 = 13 possible starts. Together with the checks in the loop, the count
    // proves that no candidate is left out.
    EXPECT_EQ (starts.size(), 13u) << "every bar from 16 to 40 s is drawn";

    // Bars only in the first quarter leave no candidate: the time-based loop stays, drawn as
    // without a grid.
    const std::vector<double> early { 0.0, 2.0, 4.0, 6.0, 8.0, 10.0, 12.0, 14.0 };
    for (std::int64_t seed = 1; seed <= 50; ++seed)
    {
        // Two generators with the same seed, one per call, because a call advances the generator
        // it is given. Equal pairs then mean that the unusable grid neither changes the window nor
        // uses up an extra draw.
        juce::Random a (seed), b (seed);
        EXPECT_EQ (ReferenceAudio::chooseDefaultLoop (60.0, early, 2, a), ReferenceAudio::chooseDefaultLoop (60.0, {}, 2, b));
    }
}

TEST (ReferenceDefaultLoop, ADecodeQueuesTheSeededTimeBasedLoop)
{
    AudioFiles files;
    const auto file = files.tone ("a.wav", 10.0, 8000);
    ReferenceAudio::Options options;
    // Fixes the object's random choice, so that the test can repeat the draw below with a
    // generator of its own.
    options.randomSeed = 1234;
    auto reference = makeReference (std::move (options), 8000.0);
    reference->loadFile (juce::File (file.string()), false);
    const auto* loop = waitForCurrentLoop (*reference);
    ASSERT_NE (loop, nullptr);

    // The same seed and the same arguments must give the same first draw. The times are compared
    // exactly: the loop and the selection keep the chosen seconds and do not round them to whole
    // frames.
    juce::Random random (1234);
    const auto [start, end] = ReferenceAudio::chooseDefaultLoop (10.0, {}, 8, random);
    EXPECT_EQ (loop->startSeconds, start);
    EXPECT_EQ (reference->getSelection(), (std::pair<double, double> { start, end }));
    // Half of the 10 s file at a host rate of 8000 Hz: 5 * 8000 frames.
    EXPECT_EQ (loop->samples.getNumSamples(), 40'000);
}

TEST (ReferenceDefaultLoop, TheAnalysisReplacesTheProvisionalLoopWithTwoBars)
{
    AudioFiles files;
    const auto file = files.tone ("a.wav", 20.0, 8000);
    // Bars every 2 s from 0 to 18 s in a 20 s file. The middle half is 5 to 15 s, so two bars can
    // start at 6, 8 or 10 s; from 12 s they would end at 16 s.
    std::vector<double> bars;
    for (int i = 0; i < 10; ++i)
        bars.push_back (2.0 * i);
    ReferenceAudio::Options options;
    // Stands in for the real analysis and publishes at once. The second beat, at 25 s, lies past
    // the end of the 20 s file on purpose.
    options.analysis = [bars] (ReferenceAudio& r, ReferenceAudio::AnalysisJob& job) { r.publishAnalysis (job, { 1.0, 25.0 }, bars); };
    auto reference = makeReference (std::move (options), 8000.0);
    reference->loadFile (juce::File (file.string()), false);
    // Waiting for "ready" has to come before waiting for the loop. A loop is already chosen when
    // the decode ends, and without this step the test could pick up that provisional one instead
    // of the two-bar loop.
    const auto status = waitForStatus (*reference, [] (const Miro::Json::Value& s) { return text (s, "status") == "ready"; });
    const auto* loop = waitForCurrentLoop (*reference);
    ASSERT_NE (loop, nullptr);
    EXPECT_EQ (loop->samples.getNumSamples(), 4 * 8000);
    EXPECT_TRUE (loop->startSeconds == 6.0 || loop->startSeconds == 8.0 || loop->startSeconds == 10.0) << loop->startSeconds;
    const auto finalStatus = currentStatus (*reference);
    EXPECT_EQ (finalStatus.at ("beats").asArray().size(), 1u) << "a beat beyond the file is dropped";
    EXPECT_EQ (finalStatus.at ("bars"), finalStatus.at ("refinedBars"));
    (void) status;
}

//==============================================================================
TEST (ReferenceLoop, TheSeamFadeIsSixMillisecondsRoundedHalfToEven)
{
    // Six milliseconds at 48 kHz are exactly 288 frames; at 44.1 kHz they are 264.6, which rounds
    // to 265.
    EXPECT_EQ (ReferenceLoopBuilder::seamFadeFrames (48000.0, 1'000'000), 288);
    EXPECT_EQ (ReferenceLoopBuilder::seamFadeFrames (44100.0, 1'000'000), 265);
    // The fade may take at most half of the loop, so 100 frames allow 50 and a single frame allows
    // 0. The limit outranks the minimum of one frame, so a one-frame loop has no seam at all.
    EXPECT_EQ (ReferenceLoopBuilder::seamFadeFrames (44100.0, 100), 50);
    EXPECT_EQ (ReferenceLoopBuilder::seamFadeFrames (44100.0, 1), 0);
    // 0.006 * 100 = 0.6 frames, rounded to 1.
    EXPECT_EQ (ReferenceLoopBuilder::seamFadeFrames (100.0, 1000), 1);
    // Ties go to the even neighbour, so 2.5 falls and 3.5 rises. std::round would give 3 for the
    // first.
    EXPECT_EQ (ReferenceLoopBuilder::roundHalfEven (2.5), 2.0);
    EXPECT_EQ (ReferenceLoopBuilder::roundHalfEven (3.5), 4.0);
    EXPECT_EQ (ReferenceLoopBuilder::roundHalfEven (264.6), 265.0);
    // The other rounding rule sends ties away from zero on both sides. The seam script below uses
    // the same rule, as floor (abs (v) + 0.5), for loop lengths and start frames.
    EXPECT_EQ (ReferenceLoopBuilder::roundHalfAway (2.5), 3.0);
    EXPECT_EQ (ReferenceLoopBuilder::roundHalfAway (-2.5), -3.0);
}

TEST (ReferenceLoop, AOneFrameLoopHoldsTheSourceValueAtItsStart)
{
    const auto source = noiseSource (2, 48000, 48000.0);
    // The first frame, an interior one (12000) and the last one (47999) of a 48000-frame source.
    // With one frame the fade length is 0, so the value must come through bit for bit.
    for (const double start : { 0.0, 0.25, 1.0 - 1.0 / 48000.0 })
    {
        const auto loop = build (*source, 48000.0, start, start + 1.0 / 48000.0);
        ASSERT_EQ (loop->samples.getNumSamples(), 1);
        const int frame = static_cast<int> (std::round (start * 48000.0));
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (loop->samples.getReadPointer (c)[0], source->audio.getReadPointer (c)[frame]);
    }
}

TEST (ReferenceLoop, AtEqualRatesTheLoopIsTheSourceOutsideTheSeam)
{
    const auto source = noiseSource (2, 96000, 48000.0);
    const auto mono = noiseSource (1, 96000, 48000.0, 3);
    // A loop at the file's start, one inside it and one ending at its last frame, which differ in
    // how much source there is before and after the loop for the seam to use.
    for (const auto& [start, end] : std::vector<std::pair<double, double>> { { 0.0, 1.0 }, { 0.5, 1.25 }, { 1.5, 2.0 } })
    {
        SCOPED_TRACE (testing::Message() << start << " .. " << end);
        // Plain pointers, because the two sources stay owned by the shared pointers above. The
        // mono source has its own seed and must give a mono loop.
        for (const auto* s : { source.get(), mono.get() })
        {
            const auto loop = build (*s, 48000.0, start, end);
            const int frames = loop->samples.getNumSamples();
            ASSERT_EQ (frames, static_cast<int> (std::round ((end - start) * 48000.0)));
            ASSERT_EQ (loop->samples.getNumChannels(), s->numChannels());
            const int s0 = static_cast<int> (std::round (start * 48000.0));
            for (int c = 0; c < s->numChannels(); ++c)
                for (int i = 288; i < frames - 288; ++i)
                    ASSERT_EQ (loop->samples.getReadPointer (c)[i], s->audio.getReadPointer (c)[s0 + i]) << c << " " << i;
        }
    }
}

TEST (ReferenceLoop, ReadSourceSilencesOutsideTheSourceAndFillsEveryChannelFromMono)
{
    // Frame f holds f + 1, so no real frame is 0 and silence can be told from source material.
    const auto mono = makeSource (1, 10, 1000.0, [] (int, int f) { return static_cast<float> (f + 1); });
    core::dsp::DspBuffer block;
    block.setSize (2, 6);
    // Six frames from -3 cover frames -3 to 2: three of silence and then the values 1, 2, 3. The
    // position is passed by reference and moves on by the block length, to 3, so calls can be
    // chained.
    std::int64_t position = -3;
    ReferenceLoopBuilder::readSource (*mono, position, block);
    EXPECT_EQ (position, 3);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (std::vector<float> (block.getReadPointer (c), block.getReadPointer (c) + 6),
                   (std::vector<float> { 0, 0, 0, 1, 2, 3 }));
    // Frames 7 to 9 hold 8, 9 and 10; the rest of the block lies past the end and must be silent.
    // Channel 1 is the one read, to show that it too is filled from the mono source.
    position = 7;
    ReferenceLoopBuilder::readSource (*mono, position, block);
    EXPECT_EQ (std::vector<float> (block.getReadPointer (1), block.getReadPointer (1) + 6), (std::vector<float> { 8, 9, 10, 0, 0, 0 }));
    // Adding the block's 6 frames here would overflow the 64-bit position. It must stop at the
    // maximum instead, and the block is silent.
    position = std::numeric_limits<std::int64_t>::max() - 2;
    ReferenceLoopBuilder::readSource (*mono, position, block);
    EXPECT_EQ (position, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ (block.getReadPointer (0)[0], 0.0f);
}

//==============================================================================
// The seam crossfade against a transcription of its formula in numpy (float32 mixing, float64
// weights), at equal rates, where the work buffer is the source itself.
constexpr const char* seamScript = R"(
import sys
import numpy as np
src_path, out_path, channels, frames, rate, start, end = sys.argv[1:8]
channels = int(channels); frames = int(frames); H = float(rate); start = float(start); end = float(end)
src = np.fromfile(src_path, dtype=np.float32).reshape(channels, frames)
D = frames / H
F = int(np.floor(abs((end - start) * H) + 0.5))
X = int(min(max(1, round(0.006 * H)), F // 2))
s0 = int(np.floor(abs(start * H) + 0.5))
def room(v):
    f = np.floor(v)
    return X if f < 0 else int(min(f, X))
T = room((D - end) * H)
B = room(start * H)
def at(c, j):
    return src[c, j] if 0 <= j < frames else np.float32(0)
loop = np.empty((channels, F), dtype=np.float32)
for c in range(channels):
    loop[c, :] = src[c, s0:s0 + F]
for m in range(2 * X):
    k = m - X
    A = 0.5 + 0.5 * np.cos(np.pi * min(1.0, m / (X + T)))
    Bw = 0.0 if k + B < 0 else 0.5 - 0.5 * np.cos(np.pi * min(1.0, (k + B) / (X + B)))
    idx = F + k if k < 0 else k
    for c in range(channels):
        loop[c, idx] = np.float32(Bw) * at(c, s0 + k) + np.float32(A) * at(c, s0 + F + k)
loop.tofile(out_path)
)";

// Returns -1 if the program cannot be started and its exit code otherwise. The arguments go over
// as a list, so the script, with its line breaks and quotes, needs no shell quoting.
int runProgram (const std::vector<std::string>& arguments)
{
    juce::StringArray command;
    for (const auto& a : arguments)
        command.add (a);
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdErr))
        return -1;
    // Only the error stream is captured, so for a failing script this text is Python's traceback,
    // which goes into the test's message. The read lasts until the child closes the stream.
    const auto output = process.readAllProcessOutput();
    if (process.getExitCode() != 0)
        ADD_FAILURE() << output;
    return static_cast<int> (process.getExitCode());
}

// Counts the representable floats between a and b. The bits of a float read as an integer rise
// with its value for positive numbers but run backwards for negative ones, so `key` mirrors the
// negative half. -0.0 has the bits of INT32_MIN and maps to 0, like +0.0; the smallest negative
// float maps to -1. The keys are 64 bits wide because the difference between two 32-bit ones can
// overflow.
std::int64_t ulpDistance (float a, float b)
{
    auto key = [] (float x) {
        std::int32_t i;
        std::memcpy (&i, &x, sizeof i);
        return i < 0 ? static_cast<std::int64_t> (std::numeric_limits<std::int32_t>::min()) - i : static_cast<std::int64_t> (i);
    };
    return std::abs (key (a) - key (b));
}

TEST (ReferenceLoop, TheSeamMatchesATranscriptionOfItsFormula)
{
    if (! std::filesystem::exists ("/usr/bin/python3"))
        GTEST_SKIP() << "/usr/bin/python3 (with python3-numpy) is missing";
    constexpr int frames = 48000;
    constexpr double rate = 48000.0;
    const auto source = noiseSource (2, frames, rate, 11);
    t2test::TemporaryFolder folder;
    const auto sourcePath = folder.path() / "source.f32";
    {
        // Raw float32, channel after channel, as the script's reshape (channels, frames) expects.
        // The enclosing block closes the file, so all bytes are on disk before Python opens it.
        std::ofstream out (sourcePath, std::ios::binary);
        for (int c = 0; c < 2; ++c)
            out.write (reinterpret_cast<const char*> (source->audio.getReadPointer (c)), frames * sizeof (float));
    }

    struct Case
    {
        const char* name;
        double start, end;
    };
    // Each case takes another path through the weights. With B = 0 nothing precedes the loop, so
    // the incoming weight is 0 before the seam point. With T = 0 nothing follows it, and the
    // outgoing weight has fallen to 0 at the seam point. The interior length is 19204.8 frames and
    // rounds to 19205. The short one has F = 100 and X = 50, so the seam covers all of it.
    const std::vector<Case> cases { { "from the file's start (B = 0)", 0.0, 0.4 },
                                    { "to the file's end (T = 0)", 0.6, 1.0 },
                                    { "interior", 0.3, 0.7001 },
                                    { "short, X = F / 2", 0.5, 0.5 + 100.0 / rate } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto loop = build (*source, rate, c.start, c.end);
        const auto outPath = folder.path() / "expected.f32";
        // The times are written with 17 decimals so that Python reads back the same double;
        // std::to_string would keep only six. A script that fails stops the test here, before any
        // output is compared.
        ASSERT_EQ (runProgram ({ "/usr/bin/python3", "-c", seamScript, sourcePath.string(), outPath.string(), "2",
                                 std::to_string (frames), "48000", juce::String (c.start, 17).toStdString(),
                                 juce::String (c.end, 17).toStdString() }),
                   0);
        std::ifstream in (outPath, std::ios::binary);
        const int n = loop->samples.getNumSamples();
        std::vector<float> expected (static_cast<std::size_t> (2 * n));
        in.read (reinterpret_cast<char*> (expected.data()), static_cast<std::streamsize> (expected.size() * sizeof (float)));
        // Had the script computed a shorter loop, the read would come up short and fail here,
        // instead of leaving zeros in `expected`.
        ASSERT_EQ (in.gcount(), static_cast<std::streamsize> (expected.size() * sizeof (float)));
        int differing = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
            {
                const float got = loop->samples.getReadPointer (ch)[i];
                const float want = expected[static_cast<std::size_t> (ch * n + i)];
                // One step of difference is allowed because the two cosine implementations may
                // round their last bit differently.
                ASSERT_LE (ulpDistance (got, want), 1) << ch << " " << i << ": " << got << " vs " << want;
                // Counts the frames that differ from the plain source. Without it, agreement could
                // also come from a case in which the crossfade has no effect.
                differing += got != source->audio.getReadPointer (ch)[static_cast<int> (std::round (c.start * rate)) + i];
            }
        EXPECT_GT (differing, 0) << "the seam changed something";
    }
}

//==============================================================================
// Resampled loops: a sum of sines up to 0.9 of the lower Nyquist frequency, converted to the host
// rate, against the same sines evaluated at start + i / H (with the seam applied to them).
struct Tone
{
    double frequency, amplitude, phase;
};

// Evaluated at a time in seconds and not at a frame, so the same signal can be sampled exactly at
// any rate.
double toneSum (const std::vector<Tone>& tones, double t)
{
    double sum = 0.0;
    for (const auto& tone : tones)
        sum += tone.amplitude * std::sin (2.0 * std::numbers::pi * tone.frequency * t + tone.phase);
    return sum;
}

TEST (ReferenceLoop, ResampledLoopsMatchTheAnalyticSignalThroughBothConverters)
{
    struct Case
    {
        double source, host;
    };
    // Conversions up and down, with fractional ratios as well as exact factors of two in both
    // directions.
    const std::vector<Case> cases { { 44100.0, 48000.0 }, { 48000.0, 44100.0 }, { 96000.0, 44100.0 }, { 48000.0, 96000.0 },
                                    { 96000.0, 48000.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.source << " -> " << c.host);
        // The lower of the two rates limits what survives the conversion. For 96000 -> 44100 this
        // is 22050 Hz, so the highest tone lies at 19845 Hz: it must pass through, and no tone may
        // fold back.
        const double nyquist = 0.5 * std::min (c.source, c.host);
        const std::vector<Tone> tones { { 0.013 * nyquist, 0.2, 0.3 }, { 0.21 * nyquist, 0.15, 1.1 }, { 0.52 * nyquist, 0.15, 2.0 },
                                        { 0.77 * nyquist, 0.1, 0.7 }, { 0.9 * nyquist, 0.1, 2.9 } };
        const int frames = static_cast<int> (1.2 * c.source);
        // The amplitudes add up to 0.7, so the signal stays within full scale. Channel 1 is
        // channel 0 at -0.5, so swapped or mixed channels would show up as a large error.
        const auto source = makeSource (2, frames, c.source, [&] (int ch, int f) {
            return static_cast<float> ((ch == 0 ? 1.0 : -0.5) * toneSum (tones, f / c.source));
        });
        // The source lasts 1.2 s, leaving 0.3 s of signal on either side of the loop. The
        // converter and the fade therefore work on real samples and not on the silence beyond the
        // file's ends.
        const double start = 0.3, end = 0.9;
        const auto loop = build (*source, c.host, start, end);
        const double h = c.host;
        const int n = loop->samples.getNumSamples();
        ASSERT_EQ (n, static_cast<int> (std::round ((end - start) * h)));

        // The analytic work buffer around the loop, and the seam formula applied to it.
        const int x = ReferenceLoopBuilder::seamFadeFrames (h, n);
        core::dsp::DspBuffer expectedLoop, work;
        expectedLoop.setSize (2, n);
        // The loop with a margin of one fade length on both sides, so work frame x is loop frame 0
        // and frame j stands for the time start + (j - x) / h. At 48 kHz that is 28800 + 2 * 288
        // frames.
        work.setSize (2, n + 2 * x);
        for (int ch = 0; ch < 2; ++ch)
            for (int j = 0; j < n + 2 * x; ++j)
                work.getWritePointer (ch)[j] = static_cast<float> ((ch == 0 ? 1.0 : -0.5) * toneSum (tones, start + (j - x) / h));
        for (int ch = 0; ch < 2; ++ch)
            std::copy_n (work.getReadPointer (ch) + x, n, expectedLoop.getWritePointer (ch));
        // The builder's own seam function is used for the expected loop too, so what this test
        // measures is the rate conversion. The seam formula itself is checked against the script
        // above.
        ReferenceLoopBuilder::applySeam (expectedLoop, work, x, x, source->duration(), start, end, h);

        double signal = 0.0, residual = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
            {
                const double want = expectedLoop.getReadPointer (ch)[i];
                const double got = loop->samples.getReadPointer (ch)[i];
                signal += want * want;
                residual += (got - want) * (got - want);
            }
        // The ratio of error energy to signal energy, over both channels together. -60 dB is a
        // ratio of one millionth, an RMS error of a thousandth of the signal.
        const double db = 10.0 * std::log10 (residual / signal);
        EXPECT_LT (db, -60.0);
        // The rates are part of the property's name, so that each conversion reports its own
        // figure.
        RecordProperty (("residualDb_" + std::to_string (static_cast<int> (c.source)) + "_" + std::to_string (static_cast<int> (c.host))).c_str(),
                        std::to_string (db));
    }
}

//==============================================================================
TEST (ReferenceLoop, PublicationKeepsOnlyThePublishedLoopAndReportsIt)
{
    AudioFiles files;
    auto reference = makeReference();
    reference->loadFile (juce::File (files.tone ("a.wav", 3.0, 48000).string()), false);
    ASSERT_NE (waitForCurrentLoop (*reference), nullptr);

    const std::vector<std::pair<double, double>> selections { { 0.1, 0.5 }, { 0.2, 0.9 }, { 1.0, 2.5 }, { 0.0, 3.0 }, { 1.25, 1.75 } };
    // Every loop is awaited before the next selection is made, so each of the five is really
    // published and replaces the one before it.
    for (const auto& [start, end] : selections)
    {
        reference->select (start, end);
        ASSERT_NE (waitForCurrentLoop (*reference), nullptr);
    }
    // The four replaced loops and the first default loop must have been let go by now; only the
    // published one is still held.
    EXPECT_EQ (reference->getNumLoopsKeptAlive(), 1u);
    const auto* loop = reference->publishedLoop.load();
    const auto status = currentStatus (*reference);
    EXPECT_EQ (status.at ("start").asDouble(), 1.25);
    EXPECT_EQ (status.at ("end").asDouble(), 1.75);
    EXPECT_EQ (status.at ("loopRevision").asInt64(), static_cast<std::int64_t> (loop->id));
    // The published loop carries the number of the latest request, so no newer loop is
    // outstanding. The status reports the same number as its loopRevision.
    EXPECT_EQ (loop->id, reference->getLoopGeneration());
    EXPECT_EQ (loop->samples.getNumSamples(), 24'000);
    EXPECT_EQ (loop->startSeconds, 1.25);
}

TEST (ReferenceLoop, AWholeTwentyMinuteSelectionIsTooLongAndThePreviousLoopStays)
{
    // 20 minutes at 1000 Hz is a small file; at 48 kHz the whole of it is 57,600,000 frames.
    AudioFiles files;
    writeAudioFile (files.path ("long.wav"), 1, 1000, std::vector<float> (20 * 60 * 1000, 0.125f));
    auto reference = makeReference();
    reference->loadFile (juce::File (files.path ("long.wav").string()), false);
    const auto* loop = waitForCurrentLoop (*reference, std::chrono::seconds (60));
    ASSERT_NE (loop, nullptr);
    // The default loop of this long file is 8 s and not half of its duration.
    EXPECT_EQ (loop->samples.getNumSamples(), 8 * 48000);

    reference->select (0.0, 1200.0);
    // The failure is reported asynchronously, so the test waits for an error text to appear; the
    // status itself stays "ready" because a source is still loaded.
    const auto status = waitForStatus (*reference, [] (const Miro::Json::Value& s) { return ! text (s, "error").empty(); });
    EXPECT_EQ (text (status, "error"), "Selected loop is too long.");
    EXPECT_EQ (text (status, "status"), "ready");
    // The same pointer, not just an equal loop: the failed request has not touched what is being
    // played.
    EXPECT_EQ (reference->publishedLoop.load(), loop);

    // The builder itself refuses both extremes with an exception: 57,600,000 frames are too many,
    // and 0.4 of a frame rounds to an empty loop.
    EXPECT_THROW ((void) build (*reference->getSource(), 48000.0, 0.0, 1200.0), std::runtime_error);
    EXPECT_THROW ((void) build (*reference->getSource(), 48000.0, 1.0, 1.0 + 0.4 / 48000.0), std::runtime_error);
}
} // namespace

} // namespace reference_loop_test
