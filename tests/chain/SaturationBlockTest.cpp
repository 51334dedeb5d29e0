/*
 * Checks a chain's saturation block, in which the signal passes the Aura drive and then the Thick
 * stage, at one, two, four and eight times the base rate. BlockRunner writes the settings into the
 * chain, processes a block in place and collects the result, while the Python scripts recompute
 * the Aura curves in double precision. Other tests read what the block leaves beside the audio:
 * the power traces in the gain capture and the buffers handed to a residual sink. Delays matter
 * throughout, because the Thick stage adds two samples and the Aura drive one more from k = 2 on,
 * and the comparisons shift their indices accordingly.
 */
#include "chain/NormalProcessor.h"
#include "tests/chain/OversampledSectionTestSupport.h"
#include "tests/chain/SaturationTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

namespace saturation_block_test
{

namespace
{
using namespace t2test::saturation;
using Tessel2::NormalProcessor;

// As the chains are locals of the test bodies, TearDown runs after they are gone and can work off
// what their destruction queued.
class SaturationBlock : public testing::Test
{
protected:
    void TearDown() override { t2test::section::flushDeleteQueue(); }
};

struct Settings
{
    // The defaults leave both colours without effect: Aura is off, the drive is 0, and the tone
    // sits at 0.5, the value makeChain starts the tone stage with.
    float toneOn = 0.0f, boxTone = 0.0f, mood = 0.0f, drive = 0.0f, tone = 0.5f, smooth = 0.0f;
    bool thickOn = false;
};

void apply (NormalProcessor& chain, const Settings& s)
{
    // Covers every field but thickOn, which is no section parameter here and goes to
    // processSaturationBlock as an argument.
    auto& p = chain.sectionParams;
    p.toneOn = s.toneOn;
    p.boxTone = s.boxTone;
    p.thickMood = s.mood;
    p.thickDrive = s.drive;
    p.thickTone = s.tone;
    p.smooth = s.smooth;
}

/** Runs signals through a chain's saturation block in blocks of the chain's fixed length times
    2^k, as the oversampled section hands them over. */
struct BlockRunner
{
    NormalProcessor& chain;
    int k;
    int blockLength;
    core::dsp::DspBuffer buffer;
    std::function<void (int block)> beforeBlock;
    std::function<void (const core::dsp::DspBuffer& block, int index)> afterBlock;

    // Choice 0 has a base block of 16, so exponent 1 gives 32 samples; choice 2 with its 64 gives
    // 512 at exponent 3.
    BlockRunner (NormalProcessor& c, int exponent, int channels = 2)
        : chain (c), k (exponent), blockLength (t2test::section::blockLengthFor (c.chainFactorIndex) << exponent)
    {
        buffer.setSize (channels, blockLength);
    }

    Signals run (const Signals& input, const Settings& s)
    {
        // The input decides the number of channels and may have fewer than the buffer, but not
        // more. All its channels need the length of the first.
        const int channels = static_cast<int> (input.size());
        const auto view = buffer.getChannelRange (0, channels);
        Signals output (input.size(), std::vector<float> (input[0].size(), 0.0f));
        int index = 0;
        // Stops before an incomplete last block, whose outputs stay 0. The chain keeps its state
        // between calls, so two runs in a row behave like one continuous signal.
        for (std::size_t start = 0; start + static_cast<std::size_t> (blockLength) <= input[0].size();
             start += static_cast<std::size_t> (blockLength), ++index)
        {
            if (beforeBlock)
                beforeBlock (index);
            // The settings are written again for each block and after the hook, so a hook cannot
            // change these six parameters through the chain.
            apply (chain, s);
            for (int c = 0; c < channels; ++c)
                std::copy_n (input[static_cast<std::size_t> (c)].data() + start, blockLength, view.getWritePointer (c));
            chain.processSaturationBlock (view, k, s.thickOn);
            // The hook sees the finished block in the view before it is copied out.
            if (afterBlock)
                afterBlock (view, index);
            for (int c = 0; c < channels; ++c)
                std::copy_n (view.getReadPointer (c), blockLength, output[static_cast<std::size_t> (c)].data() + start);
        }
        return output;
    }
};

std::unique_ptr<NormalProcessor> makeChain (int choice, double rate = 48000.0)
{
    auto chain = NormalProcessor::createForTesting (choice, rate, 2, false);
    // Starts the tone stage at 0.5 and empties the Aura states, so each test begins from a known
    // state.
    chain->thickStage->resetSaturationToneStage (0.5f);
    chain->auraDrive->clearStates();
    return chain;
}

/** The chain whose oversampled spec runs at 2^k times 48 kHz. */
int choiceFor (int k) { return k <= 1 ? 0 : k == 2 ? 1 : 2; }

std::vector<float> interleave (const Signals& s)
{
    // Writes frame after frame, left then right for stereo, which is the layout the scripts read
    // back with reshape(-1, 2).
    std::vector<float> out;
    for (std::size_t i = 0; i < s[0].size(); ++i)
        for (const auto& channel : s)
            out.push_back (channel[i]);
    return out;
}

//==============================================================================
TEST_F (SaturationBlock, NeutralSettingsDelayTheBlockByTwoSamplesAndThreeWhenOversampledByFourOrMore)
{
    struct Case
    {
        const char* name;
        Settings settings;
        Settings before; // the first 100 ms, when it differs
        bool settleFirst = false;
    };
    // Drive and mood are deliberately not neutral here: the Thick switch alone has to keep them
    // out of the signal.
    Settings off;
    off.drive = 100.0f;
    off.mood = 0.6f;
    // The opposite case: the Thick stage and the Aura switch are on, but drive and box tone are 0,
    // so mood and smooth must have nothing to act on.
    Settings noDrive;
    noDrive.thickOn = true;
    noDrive.toneOn = 1.0f;
    noDrive.boxTone = 0.0f;
    noDrive.mood = 0.8f;
    noDrive.smooth = 1.0f;
    Settings offDark = off;
    offDark.tone = 0.2f;
    // Serves only as the earlier setting of the last case, where the drive has to fade out
    // completely after the switch.
    Settings loud;
    loud.thickOn = true;
    loud.drive = 100.0f;
    loud.mood = 0.3f;
    const std::vector<Case> cases {
        { "thick off", off, off },
        { "drive 0, Aura 0", noDrive, noDrive },
        { "thick off, dark tone", offDark, offDark },
        { "thick off after full drive", off, loud, true },
    };

    for (int k = 0; k <= 3; ++k)
        for (const auto& c : cases)
        {
            auto chain = makeChain (choiceFor (k));
            BlockRunner runner (*chain, k);
            const std::size_t rate = static_cast<std::size_t> (48000) << k;
            // 100 ms of audio, after 100 ms of the earlier settings where they differ; sanitizer
            // builds run 20 ms, or 40 ms after 40 ms (the 20 ms drive ramp completes in both).
            // Every length is a whole number of blocks.
#ifdef T2_SANITIZED
            const std::size_t first = c.settleFirst ? rate / 25 : 0;
            const std::size_t length = first + (c.settleFirst ? rate / 25 : rate / 50);
#else
            // At k = 2 the rate is 192000, so 100 ms are 19200 samples, or 75 blocks of 256.
            const std::size_t first = c.settleFirst ? rate / 10 : 0;
            const std::size_t length = first + rate / 10;
#endif
            // The channels carry different noise, so a mix-up between them could not pass.
            const Signals input { noise (length, 21, 0.9f), noise (length, 22, 0.9f) };

            Signals output;
            if (c.settleFirst)
            {
                // Head and tail go through the same runner and chain, so the tail meets the
                // smoothers and delay lines as the head left them.
                const Signals head { std::vector<float> (input[0].begin(), input[0].begin() + static_cast<std::ptrdiff_t> (first)),
                                     std::vector<float> (input[1].begin(), input[1].begin() + static_cast<std::ptrdiff_t> (first)) };
                runner.run (head, c.before);
                const Signals tail { std::vector<float> (input[0].begin() + static_cast<std::ptrdiff_t> (first), input[0].end()),
                                     std::vector<float> (input[1].begin() + static_cast<std::ptrdiff_t> (first), input[1].end()) };
                output = runner.run (tail, c.settings);
            }
            else
            {
                output = runner.run (input, c.settings);
            }

            // The delay stays even when the colours do nothing: two samples from the Thick stage,
            // and one from the Aura drive from k = 2 on.
            const std::size_t delay = k >= 2 ? 3 : 2;
            // After the 20 ms drive ramp (and a block) the colours add nothing at all.
            const std::size_t from = c.settleFirst ? rate / 50 + static_cast<std::size_t> (runner.blockLength) + delay : 0;
            // In the settling case at k = 2 the comparison starts at 3840 + 256 + 3 = 4099,
            // counted from the start of the tail.
            for (std::size_t ch = 0; ch < 2; ++ch)
                for (std::size_t i = from; i < output[ch].size(); ++i)
                {
                    // The index runs over the whole input, so the first outputs after a head would
                    // be the head's last samples. Without a head, k = 2 gives zeros for samples 0
                    // to 2 and the first input at sample 3. The comparison is exact, so even a
                    // rounding difference in the last bit fails.
                    const float expected = i + first >= delay ? input[ch][i + first - delay] : 0.0f;
                    ASSERT_EQ (output[ch][i], expected) << c.name << ", k " << k << ", channel " << ch << ", sample " << i;
                }
        }
}

//==============================================================================
// The Aura drive's curves evaluated directly (k <= 1), in double precision: arguments input file
// (interleaved stereo), output file, d.
constexpr const char* directAuraScript = R"(
import sys
import numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
d = float(sys.argv[3])
odd = np.tanh(0.7 * x) * 0.985 / np.tanh(0.7)
even = 2 * odd ** 2
y = (1 - d) * x + d * (0.341 * x + 0.659 * (odd + 0.015 * even))
y.astype(np.float32).tofile(sys.argv[2])
)";

// The anti-aliased Aura drive (k >= 2), in double precision: arguments input file (interleaved
// stereo), output file, d. F = log cosh and G = 2x^3 / 3 with the midpoint below 1e-5; the odd
// part is averaged over two samples and the dry signal delayed by one.
constexpr const char* antiderivativeAuraScript = R"(
import sys
import numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64).reshape(-1, 2).T
d = float(sys.argv[3])
tol = float(np.float32(1e-5))
def adaa(u, F, fallback):
    up = np.concatenate([[0.0], u[:-1]])
    dx = u - up
    safe = np.where(np.abs(dx) < tol, 1.0, dx)
    return np.where(np.abs(dx) < tol, fallback(0.5 * (u + up)), (F(u) - F(up)) / safe)
logcosh = lambda u: np.logaddexp(u, -u) - np.log(2.0)
cube = lambda u: 2.0 / 3.0 * u ** 3
out = np.zeros_like(x)
for ch in range(2):
    s = x[ch]
    odd = adaa(0.7 * s, logcosh, np.tanh) * 0.985 / np.tanh(0.7)
    even = adaa(odd, cube, lambda m: 2 * m * m)
    oddAligned = 0.5 * (odd + np.concatenate([[0.0], odd[:-1]]))
    dry = np.concatenate([[0.0], s[:-1]])
    out[ch] = (1 - d) * dry + d * (0.341 * dry + 0.659 * (oddAligned + 0.015 * even))
out.T.astype(np.float32).tofile(sys.argv[2])
)";

/** Sine, noise, a held value and a slow ramp whose steps fall below the tolerance. */
Signals auraTestSignal (std::size_t length, double rate)
{
    // Amplitudes above 1 drive the curves well into their bend, and the channels differ in
    // frequency, phase and noise.
    Signals s { sine (length, rate, 440.0, 1.2f), sine (length, rate, 1250.0, 1.6f, 0.5) };
    const auto n0 = noise (length, 31, 0.3f);
    const auto n1 = noise (length, 32, 0.3f);
    for (std::size_t i = 0; i < length; ++i)
    {
        s[0][i] += n0[i];
        s[1][i] += n1[i];
        // The held stretch makes neighbouring samples equal, where a difference quotient would
        // divide by zero. The ramp's steps of 5e-6 are small but not zero. In a signal of 10240
        // samples the hold covers 2560 to 3259 and the ramp 3260 to 4259; in one of 640 the loop
        // ends during the hold and there is no ramp.
        if (i >= length / 4 && i < length / 4 + 700)
            s[0][i] = s[1][i] = 0.5f; // held
        else if (i >= length / 4 + 700 && i < length / 4 + 1700)
            s[0][i] = s[1][i] = 0.5f + 5.0e-6f * static_cast<float> (i - length / 4 - 700); // below the tolerance
    }
    return s;
}

// Sends the same signal through the chain and through a script and compares them sample by sample.
// The cases at k = 0 and 1 use the directly evaluated curves, those at k = 2 and 3 the
// anti-aliased form, some at partial amounts so that the blend with the dry signal counts too.
TEST_F (SaturationBlock, AuraDriveMatchesItsTranscriptions)
{
    const t2test::TemporaryFolder folder;
    struct Case
    {
        int k;
        float boxTone;
    };
    for (const auto& c : std::vector<Case> { { 0, 100.0f }, { 1, 100.0f }, { 0, 50.0f }, { 2, 100.0f }, { 3, 100.0f }, { 2, 50.0f }, { 3, 30.0f } })
    {
        auto chain = makeChain (choiceFor (c.k));
        BlockRunner runner (*chain, c.k);
        const double rate = 48000.0 * static_cast<double> (1 << c.k);
        const std::size_t length = static_cast<std::size_t> (runner.blockLength) * 40;
        const auto input = auraTestSignal (length, rate);
        // The Thick switch stays off, so that stage only delays the Aura drive's output.
        Settings s;
        s.toneOn = 1.0f;
        s.boxTone = c.boxTone;
        const auto output = runner.run (input, s);

        // Maps the box tone to the blend on an exponential curve from 0 to 1: 50 gives (e - 1) /
        // (e * e - 1), about 0.269, 30 gives about 0.129, and 100 or more gives 1.
        const double d = (std::exp (2.0 * std::min (c.boxTone / 100.0, 1.0)) - 1.0) / (std::exp (2.0) - 1.0);
        writeFloats (folder.path() / "in.f32", interleave (input));
        const auto result = runPython (c.k >= 2 ? antiderivativeAuraScript : directAuraScript,
                                       { (folder.path() / "in.f32").string(), (folder.path() / "out.f32").string(), juce::String (d, 12) });
        // Stops here if the script failed, since the output file would then be missing or
        // incomplete; the script's own message goes into the report.
        ASSERT_TRUE (result.ok) << result.output;
        const auto expected = readFloats (folder.path() / "out.f32", 2 * length);

        // The Thick stage adds its two samples.
        float worst = 0.0f;
        // Output sample i belongs to script sample i - 2. The extra sample of delay at k >= 2 is
        // already in the script's result, so the shift is the same for every k.
        for (std::size_t i = 2; i < length; ++i)
            for (std::size_t ch = 0; ch < 2; ++ch)
                worst = std::max (worst, std::abs (output[ch][i] - expected[2 * (i - 2) + ch]));
        EXPECT_LT (worst, 1.0e-6f) << "k " << c.k << ", box_tone " << c.boxTone;
    }
}

TEST_F (SaturationBlock, AuraDriveAtFullAmountIsTheFixedBlendOfTheCurves)
{
    // d = 1 exactly at "box_tone" 100, and nothing at 0 or with "tone_on" off.
    EXPECT_NEAR (Tessel2::AuraDrive::amountFor (1.0f, 100.0f), 1.0f, 1.0e-7f);
    // Values above 100 are capped, so 150 gives no more than the full amount.
    EXPECT_NEAR (Tessel2::AuraDrive::amountFor (1.0f, 150.0f), 1.0f, 1.0e-7f);
    EXPECT_EQ (Tessel2::AuraDrive::amountFor (1.0f, 0.0f), 0.0f);
    EXPECT_EQ (Tessel2::AuraDrive::amountFor (0.0f, 100.0f), 0.0f);
    // A negative box tone must give exactly 0, where the bare exponential formula would give a
    // negative blend.
    EXPECT_EQ (Tessel2::AuraDrive::amountFor (1.0f, -10.0f), 0.0f);
    EXPECT_NEAR (Tessel2::AuraDrive::amountFor (1.0f, 50.0f), (std::exp (1.0) - 1.0) / (std::exp (2.0) - 1.0), 1.0e-7);
}

// Runs the same sine through both forms of the curve and compares how much of the output's energy
// lies away from the harmonics of 9 kHz.
TEST_F (SaturationBlock, AntiderivativeAuraDriveAliasesLessThanPlainTanh)
{
    // A 9 kHz sine repeats every 64 samples at 4 x 48 kHz, so a 512-point DFT of the steady state
    // holds only multiples of 3 kHz: those of 9 kHz are the harmonics, the others are aliases.
    constexpr int period = 64;
    constexpr int blocks = 40;
    const auto input = sine (static_cast<std::size_t> (period * blocks), 192000.0, 9000.0, 2.5f);
    const auto offHarmonicShare = [&] (int k) {
        Tessel2::AuraDrive drive;
        // The block of 2560 samples is longer than the 256 prepared here, so the drive has to work
        // through it in pieces.
        drive.prepare (256);
        core::dsp::DspBuffer block;
        block.setSize (1, static_cast<int> (input.size()));
        std::copy (input.begin(), input.end(), block.getWritePointer (0));
        drive.process (block, k, 1.0f);
        // Only the last 512 samples are analysed, eight whole periods of 64, so the start-up is
        // left out and no window is needed.
        const float* y = block.getReadPointer (0) + input.size() - 512;
        double harmonic = 0.0, other = 0.0;
        // A bin is 192000 / 512 = 375 Hz wide, so 9 kHz is bin 24 and its harmonics are multiples
        // of 24. Taking the smaller of bin and 512 - bin folds the negative frequencies over. The
        // eleventh harmonic, 99 kHz, folds to 93 kHz at bin 248, which is no multiple of 24 and
        // counts as an alias. Bin 0 counts as harmonic.
        for (int bin = 0; bin < 512; ++bin)
        {
            std::complex<double> sum;
            for (int i = 0; i < 512; ++i)
                sum += static_cast<double> (y[i]) * std::polar (1.0, -2.0 * std::numbers::pi * bin * i / 512.0);
            (std::min (bin, 512 - bin) % 24 == 0 ? harmonic : other) += std::norm (sum);
        }
        return other / (harmonic + other);
    };
    // The exponent only selects the form of the curve here: 2 the antiderivative one, 1 the direct
    // one. The samples and their rate are the same in both calls.
    const double antiAliased = offHarmonicShare (2);
    const double plain = offHarmonicShare (1);
    EXPECT_LT (antiAliased, plain);
    std::printf ("[ measured ] off-harmonic energy: antiderivative %.2f dB, plain tanh %.2f dB of the total\n", 10.0 * std::log10 (antiAliased),
                 10.0 * std::log10 (plain));
}

// Puts one NaN and one infinity into the signal and requires each to spoil only the samples that
// directly contain it. The samples after that must be finite again, which fails if a state holds
// on to the bad value.
TEST_F (SaturationBlock, ASampleThatIsNotFiniteLeavesNoStateInTheAntiderivativeStages)
{
    // Before the mend a NaN stayed in the anti-aliasing states and every later sample of its
    // channel came out NaN, Aura on or off.
    for (const float d : { 0.0f, 1.0f })
    {
        Tessel2::AuraDrive drive;
        drive.prepare (256);
        auto input = auraTestSignal (2048, 192000.0);
        // The two bad samples sit in different channels and at different places, so the check also
        // shows that neither one spreads to the other channel.
        input[0][300] = std::nanf ("");
        input[1][700] = -std::numeric_limits<float>::infinity();
        core::dsp::DspBuffer block;
        block.setSize (2, 256);
        Signals output (2, std::vector<float> (2048));
        // Working in blocks of 256 puts the bad samples into the second and third block, with
        // later blocks left to show whether anything was carried over.
        for (int start = 0; start < 2048; start += 256)
        {
            for (int c = 0; c < 2; ++c)
                std::copy_n (input[static_cast<std::size_t> (c)].data() + start, 256, block.getWritePointer (c));
            drive.process (block, 2, d);
            for (int c = 0; c < 2; ++c)
                std::copy_n (block.getReadPointer (c), 256, output[static_cast<std::size_t> (c)].data() + start);
        }
        for (std::size_t ch = 0; ch < 2; ++ch)
        {
            const std::size_t at = ch == 0 ? 300 : 700;
            for (std::size_t i = 0; i < 2048; ++i)
            {
                // It reaches the output one sample late (and, blended, the sample before too);
                // with d = 0 the block is exactly the input one sample late.
                const bool spoilt = i == at + 1 || (d > 0.0f && i == at);
                EXPECT_EQ (std::isfinite (output[ch][i]), ! spoilt) << "d " << d << ", channel " << ch << ", sample " << i;
                // Sample 0 is left out because it comes from the empty delay and has no input
                // sample before it.
                if (d == 0.0f && ! spoilt && i > 0)
                {
                    EXPECT_EQ (output[ch][i], input[ch][i - 1]);
                }
            }
        }
    }
}

// Processes one long block with small and with large internal buffers and expects identical
// samples, so the states must carry over exactly from piece to piece.
TEST_F (SaturationBlock, AuraDriveLongerThanItsBuffersRunsInPiecesWithTheSameResult)
{
    const auto input = auraTestSignal (4096, 192000.0);
    // Pieces of at most 100 samples cannot divide 4096 evenly, so at least one piece is shorter
    // than the capacity.
    const auto process = [&] (int capacity, int k) {
        Tessel2::AuraDrive drive;
        drive.prepare (capacity);
        core::dsp::DspBuffer block;
        block.setSize (2, 4096);
        for (int c = 0; c < 2; ++c)
            std::copy (input[static_cast<std::size_t> (c)].begin(), input[static_cast<std::size_t> (c)].end(), block.getWritePointer (c));
        // A partial blend makes the dry signal count as well, including its delay across the joins
        // at k = 2.
        drive.process (block, k, 0.8f);
        return Signals { { block.getReadPointer (0), block.getReadPointer (0) + 4096 }, { block.getReadPointer (1), block.getReadPointer (1) + 4096 } };
    };
    for (int k : { 0, 2 })
        EXPECT_EQ (process (100, k), process (4096, k)) << k;
}

//==============================================================================
TEST_F (SaturationBlock, PowerTracesHoldTheGroupMeansAtTheSaturationOffset)
{
    // Recomputes the mean power before and after the saturation for each base-rate sample and
    // compares it with what the block wrote into the capture's ring. One pass has a NaN in the
    // input, to show that it is left out of the means.
    for (const int choice : { 0, 1, 2 })
        for (const bool withNaN : { false, true })
        {
            auto chain = makeChain (choice);
            // Choices 0, 1 and 2 run at one, four and eight times the base rate, so a group holds
            // 1, 4 or 8 samples.
            const int k = choice == 0 ? 0 : choice == 1 ? 2 : 3;
            const int factor = 1 << k;
            const int baseBlock = t2test::section::blockLengthFor (choice);
            BlockRunner runner (*chain, k);
            auto& capture = chain->telemetry.grCapture;
            // The write position depends on the look-ahead of the Body stage, which is the fast
            // compressor or the Climiter depending on the chain.
            const int bodyDelay = chain->fastFlag ? chain->bodyFastCompressor->getLatencySamples() : chain->bodyClimiter->getLatencySamples();
            const int offset = chain->getPostSaturationLatency (bodyDelay);
            if (chain->fastFlag)
            {
                EXPECT_EQ (offset, chain->getPostSaturationLatency()); // the look-ahead is 0
            }

            const std::size_t length = static_cast<std::size_t> (runner.blockLength) * 12;
            Signals input { noise (length, 41, 0.8f), noise (length, 42, 0.5f) };
            // Only one channel is spoilt, in the middle of the run, so its group can still be
            // measured from the other channel.
            if (withNaN)
                input[1][static_cast<std::size_t> (runner.blockLength) * 5 + 7] = std::nanf ("");
            // Before the mix the block is the input delayed by the Aura drive (1 at k >= 2) and
            // the Thick stage (2); the colours only run without the NaN, which they would carry.
            const std::size_t delay = k >= 2 ? 3 : 2;
            Settings s;
            s.thickOn = ! withNaN;
            s.drive = 90.0f;
            s.mood = 0.4f;
            s.tone = 0.7f;

            // Averages first over the channels and then over the group. With factor 4, group 2
            // covers samples 8 to 11. Channel values of 0.6 and 0.8 give (0.36 + 0.64) / 2 = 0.5
            // for one sample; if the second is not finite, the first alone gives 0.36.
            const auto groupMean = [&] (const std::function<float (int c, std::size_t i)>& sample, std::size_t start, int g) {
                double sum = 0.0;
                for (int j = 0; j < factor; ++j)
                {
                    double square = 0.0;
                    int count = 0;
                    for (int c = 0; c < 2; ++c)
                    {
                        const float v = sample (c, start + static_cast<std::size_t> (g * factor + j));
                        if (std::isfinite (v))
                        {
                            square += static_cast<double> (v) * v;
                            ++count;
                        }
                    }
                    // A sample with no finite channel adds 0 but still counts in the division by
                    // the factor, so the group's mean drops instead of becoming NaN.
                    sum += count > 0 ? square / count : 0.0;
                }
                return sum / factor;
            };

            runner.beforeBlock = [&] (int) { capture.start (true, baseBlock); };
            runner.afterBlock = [&] (const core::dsp::DspBuffer& block, int index) {
                ASSERT_TRUE (capture.active);
                const auto start = static_cast<std::size_t> (index * runner.blockLength);
                for (int g = 0; g < baseBlock; ++g)
                {
                    // The first group of the block belongs at the offset, not at 0, because the
                    // trace is aligned with the delayed audio. It is looked up before advance is
                    // called, while the offset still refers to this block.
                    const auto at = capture.ringIndex (offset + g);
                    const float before = static_cast<float> (groupMean (
                        [&] (int c, std::size_t i) { return i >= delay ? input[static_cast<std::size_t> (c)][i - delay] : 0.0f; }, start, g));
                    // The sample index counts from the start of the signal, whereas the block
                    // holds only its own samples, hence the subtraction.
                    const float after = static_cast<float> (groupMean ([&] (int c, std::size_t i) { return block.getReadPointer (c)[i - start]; }, start, g));
                    // The tolerance is 1e-5 in absolute terms for powers up to 1 and grows in
                    // proportion above that.
                    ASSERT_NEAR (capture.amountHistories[0][at], before, 1.0e-5f * std::max (1.0f, before)) << "choice " << choice << " block " << index << " group " << g;
                    ASSERT_NEAR (capture.amountHistories[1][at], after, 1.0e-5f * std::max (1.0f, after)) << "choice " << choice << " block " << index << " group " << g;
                }
                capture.advance (false);
            };
            runner.run (input, s);
        }
}

TEST_F (SaturationBlock, NothingIsWrittenIntoTheTracesWhileTheCaptureIsInactive)
{
    auto chain = makeChain (1);
    BlockRunner runner (*chain, 2);
    auto& capture = chain->telemetry.grCapture;
    // Started once with the capture switched off and not again, so it stays inactive for all four
    // blocks.
    capture.start (false, 64);
    Settings s;
    s.thickOn = true;
    s.drive = 80.0f;
    runner.run ({ noise (1024, 1, 0.5f), noise (1024, 2, 0.5f) }, s);
    // The histories are searched in full, not just near the write position, so a value stored at a
    // wrong offset would be found too.
    for (const auto& trace : capture.amountHistories)
        EXPECT_TRUE (std::all_of (trace.begin(), trace.end(), [] (float v) { return v == 0.0f; }));
}

//==============================================================================
TEST_F (SaturationBlock, TheHandOffTakesTheThickStagesInputAndCompletesWithTheFinishedBlock)
{
    // Covers the direct and the anti-aliased Aura forms, with the Thick stage on and off, since
    // the hand-off is expected in either state.
    for (const int k : { 0, 2, 3 })
        for (const bool thickOn : { true, false })
        {
            auto chain = makeChain (choiceFor (k));
            RecordingSink sink;
            chain->residualSink = &sink;
            // The sink alone is not enough; this switch has to be on as well before anything is
            // handed over.
            chain->saturationCaptureWanted = true;
            BlockRunner runner (*chain, k);
            const auto length = static_cast<std::size_t> (runner.blockLength) * 3;
            const Signals input { noise (length, 51, 0.8f), noise (length, 52, 0.8f) };
            Settings s;
            s.thickOn = thickOn;
            s.drive = 100.0f;
            s.toneOn = 1.0f;
            s.boxTone = 70.0f;

            // What enters the Thick stage is the Aura drive's output: a second chain without the
            // Thick stage shows it, two samples later.
            auto reference = makeChain (choiceFor (k));
            // The second chain gets the same input, so its Aura drive produces the same samples as
            // the one under test.
            BlockRunner referenceRunner (*reference, k);
            Settings auraOnly = s;
            auraOnly.thickOn = false;
            auraOnly.drive = 0.0f;
            const auto auraOutput = referenceRunner.run (input, auraOnly);

            const auto output = runner.run (input, s);
            // Three blocks with two calls each, first the acquire and then the commit, so block b
            // has the entries 2 * b and 2 * b + 1.
            ASSERT_EQ (sink.calls.size(), 6u);
            for (std::size_t b = 0; b < 3; ++b)
            {
                const auto& acquire = sink.calls[2 * b];
                const auto& commit = sink.calls[2 * b + 1];
                ASSERT_EQ (acquire.kind, RecordingSink::Call::acquire);
                EXPECT_EQ (acquire.exponent, k);
                EXPECT_EQ (acquire.tag, chain.get());
                EXPECT_FALSE (acquire.legacy);
                EXPECT_EQ (acquire.stageActive, thickOn);
                ASSERT_EQ (commit.kind, RecordingSink::Call::commitDelayed);
                // The slot number returned by the acquire has to come back unchanged with the
                // commit.
                EXPECT_EQ (commit.slot, sink.nextSlot);
                const auto start = b * static_cast<std::size_t> (runner.blockLength);
                for (std::size_t ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < runner.blockLength; ++i)
                    {
                        const auto at = start + static_cast<std::size_t> (i);
                        // The reference shows the Aura output two samples late, so the counterpart
                        // of the last two samples lies beyond its end. With 48 samples, 46 and 47
                        // are not compared.
                        if (at + 2 < length)
                        {
                            ASSERT_EQ (acquire.samples[ch][static_cast<std::size_t> (i)], auraOutput[ch][at + 2]);
                        }
                        // The committed block is compared without a shift: it is the finished
                        // output at the same position, two samples behind what was acquired.
                        ASSERT_EQ (commit.samples[ch][static_cast<std::size_t> (i)], output[ch][at]);
                    }
            }
        }
}

// Goes through three reasons for handing nothing over, one after another on the same chain: the
// switch is off, the sink has no slot, and there is no sink.
TEST_F (SaturationBlock, WithoutASinkOrItsSwitchOrASlotNothingIsCommitted)
{
    auto chain = makeChain (1);
    BlockRunner runner (*chain, 2);
    const Signals input { noise (512, 1, 0.5f), noise (512, 2, 0.5f) };
    Settings s;
    s.thickOn = true;
    s.drive = 50.0f;

    RecordingSink sink;
    chain->residualSink = &sink;
    chain->saturationCaptureWanted = false;
    runner.run (input, s);
    EXPECT_TRUE (sink.calls.empty());

    chain->saturationCaptureWanted = true;
    sink.nextSlot = -1; // the analyser has no slot
    runner.run (input, s);
    // 512 samples make two blocks of 256, and each one asks for a slot. As the answer is negative,
    // no commit may follow.
    ASSERT_EQ (sink.calls.size(), 2u);
    EXPECT_TRUE (std::all_of (sink.calls.begin(), sink.calls.end(), [] (const auto& c) { return c.kind == RecordingSink::Call::acquire; }));

    // With the switch still on and no sink, the block must check the pointer before using it.
    chain->residualSink = nullptr;
    EXPECT_NO_FATAL_FAILURE (runner.run (input, s));
}

TEST_F (SaturationBlock, TheHandOffRunsOnEmptyBlocksToo)
{
    auto chain = makeChain (1);
    RecordingSink sink;
    chain->residualSink = &sink;
    chain->saturationCaptureWanted = true;
    core::dsp::DspBuffer buffer;
    buffer.setSize (2, 16);
    // The view has channels but no samples. The acquired slot must still be completed, so the
    // calls stay in pairs whatever the block's length.
    chain->processSaturationBlock (buffer.getSubRange (0, 0), 2, true);
    ASSERT_EQ (sink.calls.size(), 2u);
    EXPECT_EQ (sink.calls[0].kind, RecordingSink::Call::acquire);
    EXPECT_EQ (sink.calls[1].kind, RecordingSink::Call::commitDelayed);
    EXPECT_EQ (sink.calls[1].slot, sink.nextSlot);
}

// Leaves the tone in the middle of a ramp and then lets the section take over, which must set the
// tone at once instead of letting the ramp go on.
TEST_F (SaturationBlock, TheSectionResetsTheThickStageWhenTheExponentChanges)
{
    auto chain = makeChain (1);
    BlockRunner runner (*chain, 2);
    Settings s;
    s.thickOn = true;
    s.drive = 60.0f;
    s.tone = 0.1f;
    // These 2048 samples last about 10.7 ms at 192 kHz, roughly a fifth of the tone's ramp from
    // 0.5 to 0.1.
    runner.run ({ noise (2048, 1, 0.5f), noise (2048, 2, 0.5f) }, s);
    ASSERT_LT (chain->thickStage->driveSmoothers.tone.getCurrentValue(), 0.45f); // on its 50 ms way down

    // The section's first block (a new exponent) starts the tone at "thick_tone", without a ramp.
    chain->sectionParams.thickTone = 0.9f;
    // So far the saturation block was called directly and the section has not run on this chain,
    // so its first block still has to take up an exponent.
    t2test::section::SectionRunner section (*chain, 2, false);
    section.context.thickOn = true;
    // For choice 1 these 64 samples are exactly one block, so the values below are those right
    // after the change.
    section.run (std::vector<float> (64, 0.25f));
    EXPECT_EQ (chain->thickStage->driveSmoothers.tone.getCurrentValue(), 0.9f);
    EXPECT_FALSE (chain->thickStage->driveSmoothers.tone.isSmoothing());
}

//==============================================================================
/** Takes every slot and completes it, allocating nothing. */
class SilentSink final : public Tessel2::SaturationResidualTelemetrySink
{
public:
    // A fixed slot that is not negative counts as granted, so every block goes on to its commit.
    std::int32_t acquireSlot (const core::dsp::DspBuffer&, int, const void*, bool, bool) noexcept override { return 3; }
    void commitSlot (std::int32_t, const core::dsp::DspBuffer&) noexcept override {}
    // Counting is all that happens here, so heap use seen during the test does not come from the
    // sink.
    void commitDelayedSlot (std::int32_t, const core::dsp::DspBuffer&) noexcept override { ++commits; }
    void abandonSlot (std::int32_t) noexcept override {}
    int commits = 0;
};

// Runs the saturation block at every exponent while all its parameters move, and requires that no
// heap allocation happens once the first blocks are through.
TEST_F (SaturationBlock, BlocksOfEveryExponentAllocateNothing)
{
    for (int k = 0; k <= 3; ++k)
    {
        auto chain = makeChain (choiceFor (k));
        SilentSink sink;
        chain->residualSink = &sink;
        chain->saturationCaptureWanted = true;
        const int baseBlock = t2test::section::blockLengthFor (chain->chainFactorIndex);
        const int n = baseBlock << k;
        // The section prepares its oversampled spec for the factor it adopts; a Fast chain built
        // with true peak off runs at 1x, so the 2x blocks here need the spec the 2x engine gets.
        chain->oversampledSpec->prepare (n, 2, true, 48000.0 * static_cast<double> (1 << k));
        core::dsp::DspBuffer buffer;
        buffer.setSize (2, n);
        const auto input = noise (static_cast<std::size_t> (n), 61, 0.9f);
        // Each call counts its blocks from 0 again, so the longer run repeats the settings of the
        // warm-up before it reaches new ones.
        const auto runBlocks = [&] (int count) {
            for (int b = 0; b < count; ++b)
            {
                // Smooth toggles every 7 blocks (its ramp moves most of the time), and every
                // parameter sweeps.
                Settings s;
                // The Thick stage is off for blocks 0, 23, 46 and so on, which brings in its
                // switching as well.
                s.thickOn = b % 23 != 0;
                s.toneOn = 1.0f;
                s.boxTone = static_cast<float> (b % 100);
                s.mood = static_cast<float> (b % 41) / 40.0f;
                // As 7 and 101 have no common factor, the drive takes each whole value from 0 to
                // 100 once in 101 blocks, in steps of 7 that wrap round.
                s.drive = static_cast<float> ((b * 7) % 101);
                s.tone = static_cast<float> (b % 17) / 16.0f;
                s.smooth = (b / 7) % 2 == 0 ? 1.0f : 0.0f;
                apply (*chain, s);
                chain->telemetry.grCapture.start (true, baseBlock);
                // The block is processed in place, so the noise is copied in afresh each time;
                // otherwise the saturated output would be fed back in.
                for (int c = 0; c < 2; ++c)
                    std::copy (input.begin(), input.end(), buffer.getWritePointer (c));
                chain->processSaturationBlock (buffer, k, s.thickOn);
                chain->telemetry.grCapture.advance (false);
            }
        };
        runBlocks (20);
        // Counting starts after 20 blocks, so allocations on first use are not held against the
        // audio path.
        const t2test::AllocationCounter counter;
        runBlocks (400);
        EXPECT_EQ (counter.allocations(), 0u) << "k " << k;
        // 20 warm-up blocks and 400 counted ones, each with one commit, which shows that the
        // hand-off really took part.
        EXPECT_EQ (sink.commits, 420);
    }
}
} // namespace

} // namespace saturation_block_test
