// The first edition's late stages on an engine driven directly: Unity's loudness match and the
// output gain (against libebur128), the level compensation, the monitor modes (sox for the band,
// scipy for the convolutions), the output meters (libebur128), the bypass crossfade, the EQ-curve
// message (its sections against a direct evaluation of the crossover's bands) and no allocation
// over blocks that switch every monitor mode.

#include "editor/resources/BinaryData.h"
#include "legacy/TelemetrySink.h"
#include "legacy/core/SpecWrapper.h"
#include "legacy/core/dsp/BufferPoolCollection.h"
#include "legacy/tessel/LateStages.h"
#include "legacy/tessel/Processors.h"
#include "legacy/tessel/params/Parameters.h"
#include "tests/support/TestSupport.h"

#include <juce_core/juce_core.h>

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace late_stages_test
{

namespace
{
using core::dsp::DspBuffer;
using tessel2_legacy_core::SpecWrapper;
using tessel2_legacy_tessel::Processors;
using tessel2_legacy_tessel::params::Parameters;
namespace stages = tessel2_legacy_tessel::late_stages;

// About -8 dB and -12 dB as linear gains: 10^(-8/20) = 0.3981 and 10^(-12/20) = 0.2512. The
// convolution tests expect these times a wet gain of 1.2, and the busy and no-scratch test expects
// them alone.
constexpr float phoneTrim = 0.39810717f;
constexpr float nearFieldTrim = 0.25118864f;

// Tests state values in the parameter's own units, and setValue() takes the normalised 0 to 1
// form, so the value is converted first. Nothing else is told of the change, so a test that needs
// the new value in force from sample 0 calls reset() afterwards.
void setPlain (juce::RangedAudioParameter& p, float plain)
{
    p.setValue (p.convertTo0to1 (plain));
}

/** A canonical 32-bit PCM WAV of `frames` stereo frames holding a unit impulse at frame 0. */
std::vector<char> unitImpulseWav (int rate, int frames)
{
    // The header is written by hand, so its sizes have to agree with the data: 64 frames give 64 *
    // 2 * 4 = 512 data bytes and a RIFF size of 36 + 512 = 548.
    std::vector<char> bytes;
    // WAV fields are little-endian, so the low byte goes first whatever the byte order of the
    // machine.
    auto put32 = [&bytes] (std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back (static_cast<char> ((v >> (8 * i)) & 0xff));
    };
    auto put16 = [&bytes] (std::uint16_t v) {
        bytes.push_back (static_cast<char> (v & 0xff));
        bytes.push_back (static_cast<char> (v >> 8));
    };
    auto tag = [&bytes] (const char* t) { bytes.insert (bytes.end(), t, t + 4); };
    const auto dataBytes = static_cast<std::uint32_t> (frames * 2 * 4);
    tag ("RIFF");
    put32 (36 + dataBytes);
    tag ("WAVE");
    tag ("fmt ");
    put32 (16);
    put16 (1);
    put16 (2);
    put32 (static_cast<std::uint32_t> (rate));
    // Bytes per second, then bytes per frame: two channels of four bytes make 8 per frame, so
    // 48,000 Hz gives 384,000.
    put32 (static_cast<std::uint32_t> (rate * 8));
    put16 (8);
    put16 (32);
    tag ("data");
    put32 (dataBytes);
    // The first two values are the left and right samples of frame 0. 0x7fffffff is the largest
    // positive 32-bit sample, just under 1.0, so convolving with this response leaves a signal
    // practically unchanged.
    for (int i = 0; i < frames * 2; ++i)
        put32 (i < 2 ? 0x7fffffffu : 0u);
    return bytes;
}

/** The monitor responses an engine is built with: the embedded ones unless a test gives others. */
struct Responses
{
    // These pointers own nothing. A test that passes its own bytes keeps them alive for as long as
    // the engine, as the impulse test does by building its WAV outside the loop.
    const void* nearField = BinaryData::NS10NEWShort_wav;
    std::uint64_t nearFieldSize = static_cast<std::uint64_t> (BinaryData::NS10NEWShort_wavSize);
    const void* phone = BinaryData::phone_wav;
    std::uint64_t phoneSize = static_cast<std::uint64_t> (BinaryData::phone_wavSize);
};

/** An engine on a spec with the "block" pool, as the chain build makes it, at one rate. */
struct Engine
{
    // factorLog2 is the base-2 logarithm of the oversampling factor, so 0 stays at the host rate
    // and 3 means eight times. With pools false the spec gets no pool at all, which is how a test
    // takes the scratch memory away.
    Engine (double rate, int block, int channels = 2, std::uint64_t factorLog2 = 0, bool pools = true, Responses r = {})
    {
        if (pools)
        {
            spec->pools = std::make_unique<tessel2_legacy_core::dsp::BufferPoolCollection> (*spec);
            spec->pools->addPool ("block", 10, spec->maxBlockSize < 48 ? 10.0 : -1.0);
        }
        engine = std::make_unique<Processors> (spec, &parameters, r.nearField, r.nearFieldSize, r.phone, r.phoneSize, factorLog2, 1);
        spec->update (rate, block, channels);
        engine->reset();
        // Tests read latencySamples straight after construction, so the latency is brought up to
        // date here, once update() has given the spec its rate and block size.
        engine->updateLatency();
        engine->reset();
        // The dry buffer has two channels of one block whatever the channel count. outputGain()
        // cuts its view from it, so a block passed there must not be longer than the engine's
        // block size.
        dry.setSize (2, block);
    }

    /** Runs `stage` over the signal in blocks of `block` samples. */
    template <typename Stage>
    void run (const DspBuffer& signal, int block, Stage&& stage)
    {
        // Each block is a view into the signal, so a stage that works in place changes the signal
        // itself, even through a const buffer. When the length is no multiple of the block size,
        // the last view is shorter.
        for (int offset = 0; offset < signal.getNumSamples(); offset += block)
            stage (signal.getSubRange (offset, std::min (block, signal.getNumSamples() - offset)));
    }

    // Members are destroyed in reverse order, so the engine goes before the parameters it was
    // given a pointer to. Keep it declared after them.
    std::shared_ptr<SpecWrapper> spec = std::make_shared<SpecWrapper>();
    Parameters parameters;
    std::unique_ptr<Processors> engine;
    DspBuffer dry;
};

DspBuffer buffer (int channels, int frames, float value = 0.0f)
{
    DspBuffer b;
    b.setSize (channels, frames);
    // Each sample is written explicitly, so the content does not depend on what setSize() leaves
    // in new memory.
    for (int ch = 0; ch < channels; ++ch)
        std::fill_n (b.getWritePointer (ch), frames, value);
    return b;
}

DspBuffer noise (int channels, int frames, float amplitude, unsigned seed)
{
    auto b = buffer (channels, frames);
    // One generator runs on through the channels, so left and right differ, while a fixed seed
    // gives the same signal on each run.
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> dist (-amplitude, amplitude);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            b.getWritePointer (ch)[i] = dist (random);
    return b;
}

DspBuffer sine (int channels, int frames, double rate, double hz, double amplitude, double phase = 0.0)
{
    auto b = buffer (channels, frames);
    // The phase starts again from sample 0 on each call. A block can be repeated without a click
    // only if it holds whole cycles: 480 samples of 1 kHz at 48 kHz are exactly 10. All channels
    // carry the same signal.
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            b.getWritePointer (ch)[i] = static_cast<float> (amplitude * std::sin (2.0 * std::numbers::pi * hz * i / rate + phase));
    return b;
}

DspBuffer copyOf (const DspBuffer& source)
{
    // The samples go into new memory. The stages overwrite their block in place, so a test that
    // compares with the input has to keep a copy like this one.
    auto copy = buffer (source.getNumChannels(), source.getNumSamples());
    for (int ch = 0; ch < source.getNumChannels(); ++ch)
        std::copy_n (source.getReadPointer (ch), source.getNumSamples(), copy.getWritePointer (ch));
    return copy;
}

enum class Loudness
{
    integrated,
    shortTerm,
    /** The mean power of the last 4 s, from ten momentary (400 ms) readings in a row. */
    fourSeconds
};

/** libebur128's reading of the signal. (Its window setter is far too slow for a test, so the
    4 s figure is made of momentary readings.) */
double ebur128Loudness (const DspBuffer& signal, unsigned long rate, Loudness kind)
{
    const auto channels = static_cast<unsigned> (signal.getNumChannels());
    // Both modes include libebur128's momentary reading, which the four-second figure is built
    // from.
    ebur128_state* state = ebur128_init (channels, rate, EBUR128_MODE_I | EBUR128_MODE_S);
    std::vector<float> interleaved (static_cast<std::size_t> (signal.getNumSamples()) * channels);
    // libebur128 takes frames with their channels side by side, while the buffer keeps one array
    // for each channel.
    for (int i = 0; i < signal.getNumSamples(); ++i)
        for (unsigned ch = 0; ch < channels; ++ch)
            interleaved[static_cast<std::size_t> (i) * channels + ch] = signal.getReadPointer (static_cast<int> (ch))[i];
    double lufs = 0.0;
    if (kind == Loudness::fourSeconds)
    {
        const auto chunk = static_cast<std::size_t> (rate * 4 / 10);
        const auto total = static_cast<std::size_t> (signal.getNumSamples());
        // The signal must last at least 4 s, or this unsigned subtraction wraps around. For 5 s at
        // 48 kHz, chunk is 19,200 and head is 240,000 - 192,000 = 48,000. The head is fed too, so
        // the meter's filters have settled when the readings begin.
        const std::size_t head = total - 10 * chunk;
        ebur128_add_frames_float (state, interleaved.data(), head);
        double power = 0.0;
        for (std::size_t c = 0; c < 10; ++c)
        {
            // A momentary window is as long as one chunk, so a reading taken right after each
            // chunk covers that chunk alone, and the ten readings neither overlap nor leave gaps.
            ebur128_add_frames_float (state, interleaved.data() + (head + c * chunk) * channels, chunk);
            double momentary = 0.0;
            ebur128_loudness_momentary (state, &momentary);
            // Decibels cannot be averaged directly, so each reading is turned back into mean power
            // by undoing the -0.691 offset and the logarithm. Dividing by 10 makes the sum a mean,
            // and the line after the loop converts it back to LUFS.
            power += std::pow (10.0, (momentary + 0.691) / 10.0) / 10.0;
        }
        lufs = -0.691 + 10.0 * std::log10 (power);
    }
    else
    {
        ebur128_add_frames_float (state, interleaved.data(), static_cast<std::size_t> (signal.getNumSamples()));
        if (kind == Loudness::shortTerm)
            ebur128_loudness_shortterm (state, &lufs);
        else
            ebur128_loudness_global (state, &lufs);
    }
    ebur128_destroy (&state);
    return lufs;
}

void writeInterleaved (const std::filesystem::path& path, const DspBuffer& signal)
{
    // The file is bare floats with no header, so the reader must be told the rate, the channel
    // count and the format. The script reads little-endian floats, which matches this output on a
    // little-endian machine.
    std::vector<float> interleaved;
    for (int i = 0; i < signal.getNumSamples(); ++i)
        for (int ch = 0; ch < signal.getNumChannels(); ++ch)
            interleaved.push_back (signal.getReadPointer (ch)[i]);
    // The stream is a temporary that closes at the end of the statement, so the whole file is on
    // disk before another program is started on it.
    std::ofstream (path, std::ios::binary)
        .write (reinterpret_cast<const char*> (interleaved.data()), static_cast<std::streamsize> (interleaved.size() * sizeof (float)));
}

DspBuffer readInterleaved (const std::filesystem::path& path, int channels, int frames)
{
    // Filled with NaN first, so a missing or short file leaves NaN behind. relativeError() turns
    // that into a huge error, where zeros could pass for silence.
    std::vector<float> interleaved (static_cast<std::size_t> (channels * frames), std::nanf (""));
    std::ifstream (path, std::ios::binary)
        .read (reinterpret_cast<char*> (interleaved.data()), static_cast<std::streamsize> (interleaved.size() * sizeof (float)));
    auto signal = buffer (channels, frames);
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < channels; ++ch)
            signal.getWritePointer (ch)[i] = interleaved[static_cast<std::size_t> (i * channels + ch)];
    return signal;
}

std::string runProgram (const juce::StringArray& command)
{
    // Returns an empty string when the program exits with 0 and its output otherwise. Tests
    // compare the result with "", so a failure prints what the program said.
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return "cannot start " + command[0].toStdString();
    // Reading comes before waiting: a program that fills the output pipe would stall until
    // somebody reads it, and waiting first would then use up the 60 s.
    const auto output = process.readAllProcessOutput().toStdString();
    process.waitForProcessToFinish (60000);
    return process.getExitCode() == 0 ? std::string() : output;
}

// The largest sample difference in any channel, divided by the reference's peak over all channels.
// With a peak of 0.5, a difference of 0.000005 gives 1e-5. Both buffers must have the reference's
// size.
double relativeError (const DspBuffer& actual, const DspBuffer& expected)
{
    double peak = 0.0, error = 0.0;
    for (int ch = 0; ch < expected.getNumChannels(); ++ch)
        for (int i = 0; i < expected.getNumSamples(); ++i)
        {
            peak = std::max (peak, std::abs (static_cast<double> (expected.getReadPointer (ch)[i])));
            const double d = std::abs (static_cast<double> (actual.getReadPointer (ch)[i]) - expected.getReadPointer (ch)[i]);
            // std::max (error, NaN) would return error and lose the NaN, so it is tested for
            // first. The large value then survives the later std::max calls.
            error = std::isnan (d) ? 1.0e9 : std::max (error, d);
        }
    // A silent reference proves nothing, so it counts as a failure and not as a perfect match.
    return peak > 0.0 ? error / peak : 1.0e9;
}

/** The output gain stage over a block with the dry view `dry` (copied into the engine's dry). */
DspBuffer outputGain (Engine& e, const DspBuffer& block, const DspBuffer& dry, const DspBuffer* aux = nullptr)
{
    // The view has as many channels and samples as the block, so a mono or short block does not
    // see leftovers of an earlier call. The gain is applied to the caller's block in place, and
    // the returned buffer is the view meant for the meters.
    const auto dryView = e.dry.getChannelRange (0, block.getNumChannels()).getSubRange (0, block.getNumSamples());
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
        std::copy_n (dry.getReadPointer (ch), block.getNumSamples(), dryView.getWritePointer (ch));
    stages::BlockViews views { block, dryView, aux };
    return stages::applyUnityAndOutputGain (*e.engine, views);
}

stages::BlockValues valuesFor (const DspBuffer& block, int mode = 0)
{
    // The mode numbers used throughout are 0 off, 1 dim, 2 mono, 3 band, 4 phone and 5 near field.
    // The remaining flags keep their defaults, so a test that needs metering or multiband sets
    // them itself.
    stages::BlockValues v;
    v.stereo = block.getNumChannels() == 2;
    v.monitorMode = mode;
    return v;
}

//==============================================================================
// Unity and the output gain.

TEST (LegacyOutputGain, UnityBeforeAnyValidMeasurementGivesMinusPoint1Decibels)
{
    Engine e (48000.0, 480);
    e.engine->unityActive = true;
    // A constant block: nothing for the K-weighted meters, so no measurement is ever valid.
    const auto silence = buffer (2, 480);
    DspBuffer last;
    for (int b = 0; b < 100; ++b)
    {
        // The stage works in place, so each pass needs a new block. Reusing the old one would
        // multiply the gain in a hundred times.
        last = buffer (2, 480, 1.0f);
        (void) outputGain (e, last, silence);
    }
    // The comparison is exact because the offset must still hold its starting value. The gain is
    // nevertheless -0.1 dB, or 0.98855, since an offset of 0 lies above the highest gain Unity
    // gives.
    EXPECT_EQ (e.engine->unityOffsetLu, 0.0f);
    EXPECT_NEAR (last.getReadPointer (0)[479], std::pow (10.0, -0.1 / 20.0), 1.0e-6);
    EXPECT_NEAR (last.getReadPointer (1)[0], std::pow (10.0, -0.1 / 20.0), 1.0e-6);
}

TEST (LegacyOutputGain, UnitySettlesOnTheLoudnessDifferenceAndNeverRaises)
{
    struct Case
    {
        double louderLu, expectedDb;
    };
    // The three cases cover the range of the gain. 3 LU louder is matched with -3 dB, 20 LU louder
    // stops at the lower limit of -12 dB, and 4 LU quieter would call for +4 dB but gets the upper
    // limit of -0.1 dB.
    for (const auto c : { Case { 3.0, -3.0 }, Case { 20.0, -12.0 }, Case { -4.0, -0.1 } })
    {
        SCOPED_TRACE (c.louderLu);
        Engine e (48000.0, 480);
        e.engine->unityActive = true;
        const auto dry = sine (2, 480, 48000.0, 1000.0, 0.05);
        const auto processed = sine (2, 480, 48000.0, 1000.0, 0.05 * std::pow (10.0, c.louderLu / 20.0));
        DspBuffer last;
        for (int b = 0; b < 600; ++b) // 6 s: the 4 s windows are full and the gain has settled
        {
            last = copyOf (processed);
            (void) outputGain (e, last, dry);
        }
        // The offset is dry loudness minus processed loudness and is not limited itself: in the
        // second case it reads -20 while the gain stays at -12 dB.
        EXPECT_NEAR (e.engine->unityOffsetLu, -c.louderLu, 0.02);
        double ratio = 0.0;
        // One cycle of 1 kHz is 48 samples, so sample 12 falls on the crest. The block's peak over
        // the input amplitude is therefore the gain itself.
        for (int i = 0; i < 480; ++i)
            ratio = std::max (ratio, std::abs (static_cast<double> (last.getReadPointer (0)[i]) / (0.05 * std::pow (10.0, c.louderLu / 20.0))));
        EXPECT_NEAR (20.0 * std::log10 (ratio), c.expectedDb, 0.03);
    }
}

TEST (LegacyOutputGain, ADrySignalAtMinus80LufsLeavesTheOffsetWhereItWas)
{
    Engine e (48000.0, 480);
    e.engine->unityActive = true;
    // A value that no measurement here would give. If the quiet dry signal counted, the offset
    // would head for about -86 - (-6) = -80 LU.
    e.engine->unityOffsetLu = -2.5f;
    // Below -80 LUFS: a stereo 1 kHz sine of amplitude 5e-5 reads about -86 LUFS.
    const auto dry = sine (2, 480, 48000.0, 1000.0, 5.0e-5);
    const auto processed = sine (2, 480, 48000.0, 1000.0, 0.5);
    for (int b = 0; b < 300; ++b)
    {
        auto block = copyOf (processed);
        (void) outputGain (e, block, dry);
    }
    EXPECT_LT (e.engine->unityInputLoudness.loudnessLufs, -79.0f);
    EXPECT_EQ (e.engine->unityOffsetLu, -2.5f);
}

TEST (LegacyOutputGain, TheOutputGainParameterScalesWithTheFlagClear)
{
    Engine e (48000.0, 256);
    setPlain (*e.parameters.outputGain, -0.1f);
    // The reset follows the parameter change because the checks include sample 0, where a gain
    // still ramping from its former value would miss. -0.1 dB is 10^(-0.1/20) = 0.98855.
    e.engine->reset();
    auto block = buffer (2, 256, 1.0f);
    (void) outputGain (e, block, buffer (2, 256));
    EXPECT_NEAR (block.getReadPointer (0)[255], 0.98855, 1.0e-5);
    EXPECT_NEAR (block.getReadPointer (1)[0], 0.98855, 1.0e-5);
}

TEST (LegacyOutputGain, TheAuxViewHoldsTheBlockBeforeTheGainWithUnityAndAfterItWithout)
{
    for (const bool unity : { true, false })
    {
        SCOPED_TRACE (unity);
        Engine e (48000.0, 256);
        setPlain (*e.parameters.outputGain, -6.0f);
        e.engine->reset();
        e.engine->unityActive = unity;
        auto block = buffer (2, 256, 0.5f);
        // 7.0 appears nowhere else in the test, so an aux sample the stage failed to write would
        // stand out.
        auto aux = buffer (2, 256, 7.0f);
        const auto meterView = outputGain (e, block, buffer (2, 256), &aux);
        // Equal pointers show that the returned meter view is the aux memory itself and not a copy
        // of it.
        EXPECT_EQ (meterView.getReadPointer (0), aux.getReadPointer (0));
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 256; i += 51)
                EXPECT_EQ (aux.getReadPointer (ch)[i], unity ? 0.5f : block.getReadPointer (ch)[i]);
        // The block is turned down in both runs. The runs differ only in whether aux was filled
        // before or after that.
        EXPECT_LT (block.getReadPointer (0)[255], 0.5f);
    }
}

TEST (LegacyOutputGain, TheOffsetIsTheDifferenceOfLibebur128sFourSecondLoudness)
{
    Engine e (48000.0, 480);
    const int frames = 48000 * 5;
    const auto dry = noise (2, frames, 0.2f, 11);
    // A tone plus half of the dry noise differs from the dry signal in spectrum as well as in
    // level, so the result depends on the meters' frequency weighting and not on a plain gain.
    auto processed = sine (2, frames, 48000.0, 230.0, 0.3);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            processed.getWritePointer (ch)[i] += 0.5f * dry.getReadPointer (ch)[i];
    // The loop below overwrites processed in place, and the reference has to be measured on the
    // signal as it went in.
    const auto original = copyOf (processed);
    for (int offset = 0; offset < frames; offset += 480)
        (void) outputGain (e, processed.getSubRange (offset, 480), dry.getSubRange (offset, 480));
    // Dry minus processed, the same sign as the engine's offset, so a louder processed signal
    // gives a negative number.
    const double expected = ebur128Loudness (dry, 48000, Loudness::fourSeconds) - ebur128Loudness (original, 48000, Loudness::fourSeconds);
    EXPECT_NEAR (e.engine->unityOffsetLu, expected, 0.1);
}

TEST (LegacyLevelCompensation, UndoesInputGainAndLoudDriveDelayedByTheLatency)
{
    Engine e (48000.0, 512);
    auto& p = e.parameters;
    setPlain (*p.inputGain, 6.0f);
    setPlain (*p.peakLevel, 10.0f);
    setPlain (*p.loudOn, 1.0f);
    e.engine->reset(); // unity off: the delay holds no gain yet
    // Switched on only after the reset, so the gains already in the delay are zero. The change can
    // then be seen travelling through it as a step from 0 to the compensation gain.
    setPlain (*p.unity, 1.0f);
    const int latency = e.engine->latencySamples;
    ASSERT_GT (latency, 0);
    // The run is 8 blocks, or 4,096 samples. A latency below 3,584 leaves more than a full block
    // after the step, so the indices used below exist.
    ASSERT_LT (latency, 7 * 512);

    stages::BlockValues values;
    values.loudActive = true;
    std::vector<float> out;
    for (int b = 0; b < 8; ++b)
    {
        // A block of ones makes each output sample equal to the gain applied to it.
        auto block = buffer (2, 512, 1.0f);
        stages::applyLevelCompensation (*e.engine, block, values);
        out.insert (out.end(), block.getReadPointer (1), block.getReadPointer (1) + 512);
    }
    // 6 dB of input gain and 10 dB of drive add up to 16 dB, undone by 10^(-16/20) = 0.1585. The
    // two checks below place the step exactly: sample latency - 1 is still zero and sample latency
    // has the full gain.
    const float gain = std::pow (10.0f, -16.0f / 20.0f);
    EXPECT_EQ (out[static_cast<std::size_t> (latency - 1)], 0.0f);
    EXPECT_NEAR (out[static_cast<std::size_t> (latency)], gain, 1.0e-6);
    EXPECT_NEAR (out.back(), gain, 1.0e-6);
}

//==============================================================================
// Monitor modes.

TEST (LegacyMonitorModes, MonoLeavesAMonoBlockAndAveragesAStereoBlock)
{
    Engine e (48000.0, 256);
    auto mono = noise (1, 256, 0.5f, 1);
    const auto monoBefore = copyOf (mono);
    stages::applyMonitorMode (*e.engine, mono, valuesFor (mono, 2));
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ (mono.getReadPointer (0)[i], monoBefore.getReadPointer (0)[i]);

    auto stereo = noise (2, 256, 0.5f, 2);
    const auto before = copyOf (stereo);
    stages::applyMonitorMode (*e.engine, stereo, valuesFor (stereo, 2));
    for (int i = 0; i < 256; ++i)
    {
        // The comparison is exact, so the stage has to do the same float arithmetic: add first,
        // then halve.
        const float expected = (before.getReadPointer (0)[i] + before.getReadPointer (1)[i]) * 0.5f;
        ASSERT_EQ (stereo.getReadPointer (0)[i], expected);
        ASSERT_EQ (stereo.getReadPointer (1)[i], expected);
    }
}

TEST (LegacyMonitorModes, DimReachesItsLevelAfterTwentySecondsAndOffKeepsTheRampWhereItStopped)
{
    Engine e (48000.0, 4800);
    setPlain (*e.parameters.peakLevel, 0.0f);
    auto& ramp = e.engine->monitorRamp;
    const float dim = std::pow (10.0f, -6.0f / 20.0f);
    // The full ramp is 20 * 48,000 = 960,000 samples, or 200 blocks of 4,800. After 199 blocks
    // exactly one block is left on the countdown.
    for (int b = 0; b < 199; ++b)
    {
        auto block = buffer (2, 4800, 1.0f);
        stages::applyMonitorMode (*e.engine, block, valuesFor (block, 1));
    }
    // Still ramping after 955,200 samples (the single-precision steps drift by a few percent of
    // the distance on the way; the last step lands on the target).
    EXPECT_EQ (ramp.getCountdown(), 4800);
    auto block = buffer (2, 4800, 1.0f);
    stages::applyMonitorMode (*e.engine, block, valuesFor (block, 1));
    EXPECT_NEAR (block.getReadPointer (0)[4799], dim, 1.0e-6);
    EXPECT_EQ (ramp.getCurrentValue(), dim);

    // Half way back toward 1 in another mode, then Off: no gain at all, the ramp kept.
    e.engine->reset();
    // 20 blocks are 96,000 samples, a tenth of the ramp's length, so it is stopped well before the
    // dim level.
    for (int b = 0; b < 20; ++b)
    {
        auto dimmed = buffer (2, 4800, 1.0f);
        stages::applyMonitorMode (*e.engine, dimmed, valuesFor (dimmed, 1));
    }
    const float stopped = ramp.getCurrentValue();
    // Without this, a ramp that had never left 1 would also pass the checks that Off applies no
    // gain and leaves the ramp alone.
    ASSERT_LT (stopped, 1.0f);
    auto off = buffer (2, 4800, 1.0f);
    stages::applyMonitorMode (*e.engine, off, valuesFor (off, 0));
    for (int i = 0; i < 4800; i += 97)
        ASSERT_EQ (off.getReadPointer (0)[i], 1.0f);
    EXPECT_EQ (ramp.getCurrentValue(), stopped);
}

TEST (LegacyMonitorModes, BandKeepsSilenceAndMatchesSox)
{
    Engine e (48000.0, 480);
    auto silence = buffer (2, 480);
    stages::applyMonitorMode (*e.engine, silence, valuesFor (silence, 3));
    for (int i = 0; i < 480; ++i)
        ASSERT_EQ (silence.getReadPointer (0)[i], 0.0f);

    // The noise has to start from zero filter state, as it does in sox, or the first samples would
    // differ.
    e.engine->reset();
    const auto input = noise (2, 48000, 0.25f, 5);
    const auto output = copyOf (input);
    e.run (output, 480, [&] (const DspBuffer& b) { stages::applyMonitorMode (*e.engine, b, valuesFor (b, 3)); });

    const t2test::TemporaryFolder folder;
    writeInterleaved (folder.path() / "in.f32", input);
    // The raw file carries no format, so type, rate and channels are given for the input. The band
    // is a 400 Hz high-pass followed by a 3 kHz low-pass, both with a Q of 0.7071.
    ASSERT_EQ (runProgram ({ "sox", "-t", "f32", "-r", "48000", "-c", "2", (folder.path() / "in.f32").string(), "-t", "f32",
                             (folder.path() / "out.f32").string(), "highpass", "400", "0.7071q", "lowpass", "3000", "0.7071q" }),
               "");
    EXPECT_LT (relativeError (output, readInterleaved (folder.path() / "out.f32", 2, 48000)), 5.0e-5);
}

TEST (LegacyMonitorModes, AUnitImpulseResponseLeavesTheTrimAndTheWetGain)
{
    const auto wav = unitImpulseWav (48000, 64);
    Responses responses { wav.data(), wav.size(), wav.data(), wav.size() };
    struct Case
    {
        int mode;
        double expectedDb;
    };
    // 1.2 * 0.3981 = 0.4777 is -6.42 dB for the phone, and 1.2 * 0.2512 = 0.3014 is -10.42 dB for
    // the near field.
    for (const auto c : { Case { 4, 20.0 * std::log10 (1.2 * phoneTrim) }, Case { 5, 20.0 * std::log10 (1.2 * nearFieldTrim) } })
    {
        SCOPED_TRACE (c.mode);
        Engine e (48000.0, 512, 2, 0, true, responses);
        auto& convolution = e.engine->monitorConvolverStereo.convolution->getConvolver();
        // Remembered so that the wait below can tell that a new response has replaced the one in
        // use, even when the pending and crossfading states have already passed.
        const auto* before = convolution.getCurrent();
        auto first = buffer (2, 512);
        // The first block in a mode only queues the load. The response is prepared on the loader's
        // thread, so the test must wait before it can expect to hear it.
        stages::applyMonitorMode (*e.engine, first, valuesFor (first, c.mode));
        EXPECT_EQ (e.engine->loadedMonitorMode, c.mode);
        // The loader's response may already have been taken over.
        ASSERT_TRUE (t2test::waitUntil ([&] { return convolution.hasPending() || convolution.isCrossfading() || convolution.getCurrent() != before; },
                                        std::chrono::seconds (30)));
        for (int b = 0; b < 100; ++b) // the response's crossfade and the 10 ms wet ramp end
        {
            auto settle = buffer (2, 512);
            stages::applyMonitorMode (*e.engine, settle, valuesFor (settle, c.mode));
        }
        const auto input = sine (2, 512, 48000.0, 997.0, 0.5);
        // The impulse sits at frame 0 and adds no delay, so output and input can be compared at
        // the same index.
        auto block = copyOf (input);
        stages::applyMonitorMode (*e.engine, block, valuesFor (block, c.mode));
        for (int i = 0; i < 512; i += 7)
            ASSERT_NEAR (block.getReadPointer (1)[i], input.getReadPointer (1)[i] * std::pow (10.0, c.expectedDb / 20.0), 1.0e-6);
        // The expected value is computed from this file's trim constants. Checking it against
        // written-out decibels keeps a change to those constants from going unnoticed.
        EXPECT_NEAR (c.expectedDb, c.mode == 4 ? -6.42 : -10.42, 0.005);
    }
}

// The reference: the response as the loader keeps it (leading and trailing samples below 1e-4 in
// every channel dropped), each channel convolved with its own response channel.
constexpr const char* convolutionScript = R"(
import sys
import numpy as np
from scipy.io import wavfile
from scipy.signal import fftconvolve
rate, ir = wavfile.read(sys.argv[1])
assert ir.dtype == np.int32 and ir.shape[1] == 2, ir.dtype
ir = ir.astype(np.float64) / 2147483648.0
loud = np.flatnonzero((np.abs(ir) >= 1e-4).any(axis=1))
ir = ir[loud[0]:loud[-1] + 1]
x = np.fromfile(sys.argv[2], dtype='<f4').reshape(-1, 2).astype(np.float64)
y = np.stack([fftconvolve(x[:, c], ir[:, c])[:len(x)] for c in range(2)], axis=1)
y.astype('<f4').tofile(sys.argv[3])
)";

TEST (LegacyMonitorModes, PhoneAndNearFieldMatchScipysConvolutionOfTheEmbeddedResponses)
{
    for (const int mode : { 4, 5 })
    {
        SCOPED_TRACE (mode);
        // The script convolves the response as stored and converts no sample rate, so the
        // comparison holds only at an engine rate where the loader does not convert either.
        Engine e (96000.0, 512);
        auto& convolution = e.engine->monitorConvolverStereo.convolution->getConvolver();
        auto first = buffer (2, 512);
        stages::applyMonitorMode (*e.engine, first, valuesFor (first, mode));
        ASSERT_TRUE (t2test::waitUntil ([&] { return convolution.hasPending(); }, std::chrono::seconds (60)));
        // 96 silent blocks are 49,152 samples, about half a second. They let the new response and
        // the wet gain settle before the noise, because the script models neither transition.
        for (int b = 0; b < 96; ++b)
        {
            auto settle = buffer (2, 512);
            stages::applyMonitorMode (*e.engine, settle, valuesFor (settle, mode));
        }
        const auto input = noise (2, 16384, 0.25f, 9);
        const auto output = copyOf (input);
        e.run (output, 512, [&] (const DspBuffer& b) { stages::applyMonitorMode (*e.engine, b, valuesFor (b, mode)); });

        const t2test::TemporaryFolder folder;
        const auto response = folder.path() / "response.wav";
        {
            // The inner scope closes the file, so all of it is written before Python opens it.
            std::ofstream file (response, std::ios::binary);
            if (mode == 4)
                file.write (BinaryData::phone_wav, BinaryData::phone_wavSize);
            else
                file.write (BinaryData::NS10NEWShort_wav, BinaryData::NS10NEWShort_wavSize);
        }
        writeInterleaved (folder.path() / "in.f32", input);
        ASSERT_EQ (runProgram ({ "/usr/bin/python3", "-c", convolutionScript, response.string(), (folder.path() / "in.f32").string(),
                                 (folder.path() / "out.f32").string() }),
                   "");
        auto expected = readInterleaved (folder.path() / "out.f32", 2, 16384);
        // The script returns the bare convolution, so the wet gain and the mode's trim are applied
        // to the reference here: 0.4777 for the phone and 0.3014 for the near field.
        const float scale = 1.2f * (mode == 4 ? phoneTrim : nearFieldTrim);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 16384; ++i)
                expected.getWritePointer (ch)[i] *= scale;
        EXPECT_LT (relativeError (output, expected), 1.0e-5);
    }
}

TEST (LegacyMonitorModes, SwitchingPhoneNearFieldPhoneQueuesThePhoneResponseAgain)
{
    Engine e (48000.0, 256);
    auto& stereo = e.engine->monitorConvolverStereo;
    auto& mono = e.engine->monitorConvolverMono;
    // Only a change of mode queues a load: the first 4, the 5 and the 4 after it make three, and
    // the repeats add none. Both convolvers are loaded each time, although the blocks are all
    // stereo.
    for (const int mode : { 4, 4, 5, 4, 4 })
    {
        auto block = buffer (2, 256);
        stages::applyMonitorMode (*e.engine, block, valuesFor (block, mode));
    }
    EXPECT_EQ (stereo.queuedLoads, 3u);
    EXPECT_EQ (mono.queuedLoads, 3u);
    EXPECT_EQ (stereo.queuedMonitorMode, 4);
    EXPECT_EQ (e.engine->loadedMonitorMode, 4);
}

TEST (LegacyMonitorModes, FullRequestRingsQueueNothingUntilTheyHaveRoomThenOnce)
{
    Engine e (48000.0, 256);
    auto& stereo = e.engine->monitorConvolverStereo;
    auto& mono = e.engine->monitorConvolverMono;
    // These bytes are no WAV file. They only have to take up places in the request rings.
    const unsigned char junk[4] = { 1, 2, 3, 4 };
    {
        // Holding the loader's lock keeps its thread from draining the rings; a load on this
        // thread would wait for it.
        const std::scoped_lock hold (e.engine->convolutionLoader->getMutex());
        // Requests are pushed until one is refused, which means the ring is full. They go to the
        // convolution directly, so queuedLoads, which counts the stage's own loads, stays at 0.
        for (auto* convolver : { &stereo, &mono })
            while (convolver->convolution->loadImpulseResponse (junk, sizeof (junk)))
            {
            }
        for (int b = 0; b < 3; ++b)
        {
            auto block = buffer (2, 256);
            stages::applyMonitorMode (*e.engine, block, valuesFor (block, 4));
        }
        EXPECT_EQ (stereo.queuedLoads, 0u);
        EXPECT_EQ (mono.queuedLoads, 0u);
        // The mode must not be marked as loaded while its request could not be queued. Otherwise
        // later blocks would take the response as loaded and never ask for it again.
        EXPECT_EQ (e.engine->loadedMonitorMode, 0);
        EXPECT_FALSE (stereo.convolution->hasFreeRequestSlot());
    }
    // The lock ended with the scope above, so the loader's thread can drain the rings. Both need a
    // free place before the stage is expected to queue.
    ASSERT_TRUE (t2test::waitUntil ([&] { return stereo.convolution->hasFreeRequestSlot() && mono.convolution->hasFreeRequestSlot(); },
                                    std::chrono::seconds (30)));
    // The first of these blocks queues the load that was held back, and the other four find the
    // mode already loaded.
    for (int b = 0; b < 5; ++b)
    {
        auto block = buffer (2, 256);
        stages::applyMonitorMode (*e.engine, block, valuesFor (block, 4));
    }
    EXPECT_EQ (stereo.queuedLoads, 1u);
    EXPECT_EQ (mono.queuedLoads, 1u);
    EXPECT_EQ (e.engine->loadedMonitorMode, 4);
}

TEST (LegacyMonitorModes, ABusyConvolverOrNoScratchLeavesOnlyTheTrim)
{
    struct Case
    {
        bool busy, pools;
        int mode;
    };
    // The first two cases mark the convolvers as busy, and the last two build the engine without a
    // pool. In each of them the block must still get its trim.
    for (const auto c : { Case { true, true, 4 }, Case { true, true, 5 }, Case { false, false, 4 }, Case { false, false, 5 } })
    {
        SCOPED_TRACE (std::to_string (c.mode) + (c.busy ? " busy" : " without a pool"));
        Engine e (48000.0, 256, 2, 0, c.pools);
        // A stereo and a mono block are both run below, so both convolvers are marked and the
        // result does not depend on which one a block uses.
        e.engine->monitorConvolverStereo.busy = c.busy;
        e.engine->monitorConvolverMono.busy = c.busy;
        for (const int channels : { 2, 1 })
        {
            const auto input = noise (channels, 256, 0.5f, 4);
            auto block = copyOf (input);
            stages::applyMonitorMode (*e.engine, block, valuesFor (block, c.mode));
            const float trim = c.mode == 4 ? phoneTrim : nearFieldTrim;
            // The match is exact because one float multiplication by the trim is all that may
            // happen: no wet gain of 1.2 and no convolved signal mixed in.
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < 256; ++i)
                    ASSERT_EQ (block.getReadPointer (ch)[i], input.getReadPointer (ch)[i] * trim);
        }
    }
}

//==============================================================================
// Output metering and the bypass crossfade.

struct MeterReadouts
{
    // A plain copy of the engine's atomic readouts, so that two moments can be compared as a
    // whole. The comparison is exact, as the hidden-editor test needs.
    float integrated, shortTerm, peak0, peak1;
    bool operator== (const MeterReadouts&) const = default;
};

MeterReadouts readouts (const Processors& e)
{
    return { e.outputIntegratedLufs.load(), e.outputShortTermLufs.load(), e.outputPeakHold[0].load(), e.outputPeakHold[1].load() };
}

TEST (LegacyOutputMetering, WithTheEditorHiddenNothingChangesAndTheBypassStillMoves)
{
    Engine e (48000.0, 480);
    setPlain (*e.parameters.pass, 1.0f);
    const auto before = readouts (*e.engine);
    // The fade is set to the fully processed end while bypass is on, so it has to travel to 1, the
    // dry end. 20 blocks of 480 last 200 ms, far longer than the 10 ms fade.
    e.engine->bypassFade.position = 0.0f;
    for (int b = 0; b < 20; ++b)
    {
        auto block = noise (2, 480, 0.5f, static_cast<unsigned> (b));
        const auto dry = buffer (2, 480, 0.25f);
        stages::BlockViews views { block, dry, nullptr };
        stages::BlockValues values = valuesFor (block);
        stages::process (*e.engine, views, values);
        if (b == 19)
        {
            EXPECT_NEAR (block.getReadPointer (0)[479], 0.25f, 1.0e-7f);
        }
    }
    EXPECT_EQ (readouts (*e.engine), before);
    EXPECT_EQ (e.engine->bypassFade.position, 1.0f);
}

TEST (LegacyOutputMetering, MetersRestartWhenTheEditorShowsAgain)
{
    Engine e (48000.0, 480);
    stages::BlockValues shown;
    shown.stereo = true;
    shown.metering = true;
    stages::BlockValues hidden = shown;
    hidden.metering = false;
    const auto loud = sine (2, 480, 48000.0, 1000.0, 0.5);
    for (int b = 0; b < 300; ++b)
        stages::measureOutput (*e.engine, loud, shown);
    const float loudReading = e.engine->outputIntegratedLufs.load();
    // A single hidden block has to be enough to make the meters start again at the next shown one.
    stages::measureOutput (*e.engine, loud, hidden);

    const auto quiet = sine (2, 480, 48000.0, 1000.0, 0.05);
    // 300 blocks of 480 are 3 s, which just fills the short-term window. If the loud part still
    // counted, the integrated loudness gate would drop the quiet part, 20 dB below, and the
    // reading would stay near the loud one.
    for (int b = 0; b < 300; ++b)
        stages::measureOutput (*e.engine, quiet, shown);
    // Only the quiet part counts: 20 dB below the loud reading, as a fresh meter reads it.
    auto all = buffer (2, 480 * 300);
    for (int b = 0; b < 300; ++b)
        for (int ch = 0; ch < 2; ++ch)
            std::copy_n (quiet.getReadPointer (ch), 480, all.getWritePointer (ch) + b * 480);
    EXPECT_NEAR (e.engine->outputIntegratedLufs.load(), loudReading - 20.0f, 0.05);
    EXPECT_NEAR (e.engine->outputIntegratedLufs.load(), ebur128Loudness (all, 48000, Loudness::integrated), 0.1);
    EXPECT_NEAR (e.engine->outputShortTermLufs.load(), ebur128Loudness (all, 48000, Loudness::shortTerm), 0.1);
}

TEST (LegacyOutputMetering, WithoutTruePeakTheHoldsAreSamplePeaksAndMonoLeavesChannelOne)
{
    Engine e (48000.0, 480);
    stages::BlockValues values;
    values.metering = true;
    values.stereo = true;
    auto block = buffer (2, 480);
    // A negative sample shows that the hold keeps the magnitude. The two channels peak at
    // different places and levels, so swapped channels would show.
    block.getWritePointer (0)[17] = -0.75f;
    block.getWritePointer (1)[300] = 0.5f;
    stages::measureOutput (*e.engine, block, values);
    EXPECT_EQ (e.engine->outputPeakHold[0].load(), 0.75f);
    EXPECT_EQ (e.engine->outputPeakHold[1].load(), 0.5f);

    values.stereo = false;
    auto mono = buffer (1, 480);
    // 0.9 exceeds the 0.75 already held, so channel 0 has to move, while channel 1 keeps the 0.5
    // from the stereo block.
    mono.getWritePointer (0)[3] = 0.9f;
    stages::measureOutput (*e.engine, mono, values);
    EXPECT_EQ (e.engine->outputPeakHold[0].load(), 0.9f);
    EXPECT_EQ (e.engine->outputPeakHold[1].load(), 0.5f);

    // The holds only grow.
    stages::measureOutput (*e.engine, buffer (1, 480, 0.1f), values);
    EXPECT_EQ (e.engine->outputPeakHold[0].load(), 0.9f);
}

TEST (LegacyOutputMetering, TheLoudnessReadoutsFollowLibebur128OnTheMeterView)
{
    for (const int channels : { 2, 1 })
    {
        SCOPED_TRACE (channels);
        Engine e (44100.0, 441);
        stages::BlockValues values;
        values.metering = true;
        values.stereo = channels == 2;
        // 500 blocks of 441 samples are 5 s at 44.1 kHz, longer than the 3 s short-term window.
        const auto signal = noise (channels, 441 * 500, 0.3f, 21);
        e.run (signal, 441, [&] (const DspBuffer& b) { stages::measureOutput (*e.engine, b, values); });
        EXPECT_NEAR (e.engine->outputIntegratedLufs.load(), ebur128Loudness (signal, 44100, Loudness::integrated), 0.1);
        EXPECT_NEAR (e.engine->outputShortTermLufs.load(), ebur128Loudness (signal, 44100, Loudness::shortTerm), 0.1);
    }
}

TEST (LegacyBypass, TheCrossfadeReachesTheDrySignalAfterTenMilliseconds)
{
    Engine e (44100.0, 147);
    setPlain (*e.parameters.pass, 1.0f);
    e.engine->bypassFade.position = 0.0f;
    auto aux = buffer (2, 147, 3.0f);
    std::vector<float> out;
    // 10 ms at 44.1 kHz are 441 samples, or three blocks of 147. The fade ends on the last sample
    // of the third block, index 440, and the fourth block is dry throughout.
    for (int b = 0; b < 4; ++b)
    {
        auto block = buffer (2, 147, 1.0f);
        const auto dry = buffer (2, 147, 0.5f);
        stages::BlockViews views { block, dry, &aux };
        stages::applyBypassCrossfade (*e.engine, views);
        out.insert (out.end(), block.getReadPointer (0), block.getReadPointer (0) + 147);
    }
    EXPECT_GT (out[439], 0.5f);
    EXPECT_NEAR (out[440], 0.5f, 1.0e-6);
    EXPECT_EQ (out.back(), 0.5f);
    // aux started at 3.0, so finding the dry level there shows that the crossfade writes to the
    // aux view as well as to the block.
    EXPECT_EQ (aux.getReadPointer (1)[146], 0.5f);
}

//==============================================================================
// The EQ-curve message.

using Section = Tessel2::LegacyDisplaySection;

std::complex<double> response (const Section& s, double hz)
{
    // z1 is one sample of delay at this frequency, a unit vector turned by minus the angle per
    // sample. The denominator includes a0, so sections that are not normalised evaluate correctly.
    const auto z1 = std::polar (1.0, -2.0 * std::numbers::pi * hz / s.sampleRate);
    return (s.b0 + s.b1 * z1 + s.b2 * z1 * z1) / (s.a0 + s.a1 * z1 + s.a2 * z1 * z1);
}

void setAllSwitches (Parameters& p, bool on)
{
    // Written as normalised values, where 1 is on and 0 is off. Tape, loudness and multiband are
    // not among these, since tests set them through BlockValues.
    for (juce::RangedAudioParameter* s : { p.calm.get(), p.calm2.get(), p.wideOn.get(), p.highOn.get(), p.clean.get() })
        s->setValue (on ? 1.0f : 0.0f);
}

TEST (LegacyEqCurve, EverySwitchOffAtTheHostRateHoldsFiveSections)
{
    Engine e (48000.0, 256);
    setAllSwitches (e.parameters, false);
    Tessel2::LegacyDisplayFields message;
    stages::resetEqCurve (message);
    stages::BlockValues values;
    values.stereo = true;
    stages::buildEqCurve (*e.engine, values, message);
    ASSERT_EQ (message.sectionCount, 5u);
    const auto& lowShelf = e.engine->lowShelfFilters[0];
    // The shelf section is expected without division by a0, so b0 and a1 follow directly from the
    // filter's own g, A and k. Dividing the whole section by a0 would keep its response but fail
    // these checks.
    const double g = lowShelf.g, A = lowShelf.A, k = lowShelf.k;
    EXPECT_DOUBLE_EQ (message.eqSections[0].b0, 1.0 + A * k * g + A * A * g * g);
    EXPECT_DOUBLE_EQ (message.eqSections[0].a1, 2.0 * (g * g - 1.0));
    // The fixed pre-EQ bells read -0.5 dB at 207.33 Hz and +0.5 dB at 3035.8 Hz.
    EXPECT_NEAR (20.0 * std::log10 (std::abs (response (message.eqSections[2], 207.33))), -0.5, 1.0e-6);
    EXPECT_NEAR (20.0 * std::log10 (std::abs (response (message.eqSections[3], 3035.8))), 0.5, 1.0e-6);
    // The DC blocker: zero at DC.
    EXPECT_EQ (message.eqSections[4].b1, -1.0);
    EXPECT_NEAR (std::abs (response (message.eqSections[4], 0.0)), 0.0, 1.0e-12);
    EXPECT_FALSE (message.crossover);
    // The places after the count have to read b0 = 1. The message has a fixed number of sections,
    // so the unused ones need a defined content.
    for (std::size_t i = 5; i < 32; ++i)
        EXPECT_EQ (message.eqSections[i].b0, 1.0);
}

TEST (LegacyEqCurve, TheFullestConfigurationHoldsTwentyFourAndAMonoBlockNoWideBells)
{
    // A factorLog2 of 3 means 8 * 48,000 = 384,000 Hz, well over the 200 kHz asserted below.
    Engine e (48000.0, 256, 2, 3);
    setAllSwitches (e.parameters, true);
    Tessel2::LegacyDisplayFields message;
    stages::resetEqCurve (message);
    stages::BlockValues values;
    values.stereo = true;
    values.tapeApplied = true;
    values.loudActive = true;
    values.multiband = true;
    ASSERT_GT (e.engine->oversampledSpec->sampleRate, 200000.0);
    stages::buildEqCurve (*e.engine, values, message);
    EXPECT_EQ (message.sectionCount, 24u);
    EXPECT_TRUE (message.crossover);

    values.stereo = false;
    // The same message is built again without a reset, so the count has to start over on each
    // build. Mono leaves out two sections, 24 - 2 = 22.
    stages::buildEqCurve (*e.engine, values, message);
    EXPECT_EQ (message.sectionCount, 22u);
}

TEST (LegacyEqCurve, TheCrossoverRecordsCombineToAnAllPassWithTheMidBandHalfAtThreeKilohertz)
{
    Engine e (48000.0, 256);
    Tessel2::LegacyDisplayFields message;
    stages::resetEqCurve (message);
    stages::BlockValues values;
    values.stereo = true;
    values.multiband = true;
    stages::buildEqCurve (*e.engine, values, message);
    ASSERT_TRUE (message.crossover);
    const auto& x = message.crossoverSections;
    auto bands = [&] (double hz) {
        const auto A = response (x[0], hz), B = response (x[1], hz), C = response (x[2], hz), D = response (x[3], hz);
        // The low band passes through C so that its phase matches the two upper bands. The D terms
        // cancel in the sum, which leaves A * A * C + (B - A * A) * C = B * C. The test expects
        // that product to have unit gain.
        const auto low = A * A * C;
        const auto mid = (B - A * A) * D * D;
        const auto high = (B - A * A) * (C - D * D);
        return std::array<std::complex<double>, 3> { low, mid, high };
    };
    // Steps of 5 percent put 142 points between 20 Hz and 20 kHz, evenly spaced on a logarithmic
    // scale.
    for (double hz = 20.0; hz <= 20000.0; hz *= 1.05)
    {
        const auto b = bands (hz);
        ASSERT_NEAR (20.0 * std::log10 (std::abs (b[0] + b[1] + b[2])), 0.0, 0.01) << hz;
    }
    // At the upper crossover frequency the mid band has fallen to half its amplitude, and 20 *
    // log10 (0.5) is -6.02 dB.
    EXPECT_NEAR (20.0 * std::log10 (std::abs (bands (3000.0)[1])), -6.02, 0.1);
}

/** A sink that records the late stages' calls. */
class RecordingSink final : public Tessel2::legacy::TelemetrySink
{
public:
    void publishStereoScope (const DspBuffer&) noexcept override {}
    void beginSaturationCapture (const DspBuffer&, int, bool) noexcept override {}
    void endSaturationCapture (const DspBuffer&) noexcept override {}
    // Keeps one sample and a count and no reference to the block, which the output gain changes in
    // place afterwards.
    void recordSamplePeaks (const DspBuffer& block) noexcept override
    {
        ++outputs;
        lastOutputSample = block.getReadPointer (0)[0];
    }
    void setMeterValue (int, float, float) noexcept override {}
    void publishDisplayRecord (const Tessel2::LegacyDisplayFields* fields) noexcept override
    {
        ++curves;
        // Only the count is copied out, so the sink does not rely on the message after the call
        // returns.
        lastCount = fields->sectionCount;
    }
    void writeStageGain (const DspBuffer&, int) noexcept override {}
    DspBuffer gainScratch (int, int) noexcept override { return {}; }
    void recordDecimatedGain (const DspBuffer&, int, float) noexcept override {}
    void recordClipperGain (const DspBuffer&, int, float) noexcept override {}
    void recordGain (const DspBuffer&) noexcept override {}
    void setTruePeakReadouts (const Tessel2::TruePeakReadouts&) noexcept override {}

    int outputs = 0, curves = 0;
    float lastOutputSample = 0.0f;
    std::uint64_t lastCount = 0;
};

TEST (LegacyEqCurve, TheSinkGetsTheBlockBeforeTheOutputGainAndTheMessageOnce)
{
    Engine e (48000.0, 256);
    setAllSwitches (e.parameters, false);
    setPlain (*e.parameters.outputGain, -12.0f);
    e.engine->reset();
    RecordingSink sink;
    Tessel2::LegacyDisplayFields message;
    stages::resetEqCurve (message);
    auto block = buffer (2, 256, 0.5f);
    const auto dry = buffer (2, 256);
    stages::BlockViews views { block, dry, nullptr, &sink, &message };
    stages::process (*e.engine, views, valuesFor (block));
    EXPECT_EQ (sink.outputs, 1);
    EXPECT_EQ (sink.lastOutputSample, 0.5f);
    EXPECT_EQ (sink.curves, 1);
    EXPECT_EQ (sink.lastCount, 5u);
    // -12 dB turns 0.5 into about 0.126, while the sink saw the full 0.5. That places the sink's
    // call ahead of the gain.
    EXPECT_LT (block.getReadPointer (0)[0], 0.2f);
}

//==============================================================================

TEST (LegacyOutputStages, NothingIsAllocatedOverBlocksThatSwitchEveryMonitorMode)
{
#ifdef T2_SANITIZED
    constexpr int blocks = 600;
#else
    constexpr int blocks = 10000;
#endif
    Engine e (48000.0, 64);
    setPlain (*e.parameters.truePeak, 0.0f);
    e.engine->unityActive = true;
    // All buffers, the sink and the message are created before the counter, so what is counted
    // comes from the loop and not from the setup.
    auto block = buffer (2, 64);
    auto aux = buffer (2, 64);
    const auto dry = noise (2, 64, 0.1f, 3);
    const auto input = noise (2, 64, 0.3f, 8);
    RecordingSink sink;
    Tessel2::LegacyDisplayFields message;
    t2test::AllocationCounter counter;
    for (int b = 0; b < blocks; ++b)
    {
        // The block is refilled in place, because creating a new buffer here would itself
        // allocate.
        for (int ch = 0; ch < 2; ++ch)
            std::copy_n (input.getReadPointer (ch), 64, block.getWritePointer (ch));
        stages::resetEqCurve (message);
        stages::BlockViews views { block, dry, &aux, &sink, &message };
        // Each mode lasts 16 blocks, so a round through modes 0 to 5 takes 96. 600 blocks make
        // just over six rounds and 10,000 make about 104, each round changing between the two
        // convolution modes.
        auto values = valuesFor (block, (b / 16) % 6);
        values.metering = true;
        // Alternates from block to block, so the EQ curve is built both with and without the
        // crossover in each monitor mode.
        values.multiband = b % 2 == 0;
        stages::process (*e.engine, views, values);
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
    // Shows that the loop did queue monitor responses more than once. Without it, a run that never
    // reached the loading path would also count no allocations.
    EXPECT_GT (e.engine->monitorConvolverStereo.queuedLoads, 1u);
}
} // namespace

} // namespace late_stages_test
