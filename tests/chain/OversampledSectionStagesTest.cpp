/*
 * Runs whole signals block by block through a chain's oversampled section and checks both the
 * audio and the chain's own state. A SectionRunner feeds the chain; its optional hooks change
 * parameters and start the gain capture before a block, and read gains, compressor settings or
 * readouts after it. The chain keeps its smoothers, filters and delays from one block to the next,
 * so the expected values depend on the block at which a change was made. The last test leaves the
 * chain out and compares thickToneFocus with a blend computed from a second crossover.
 */
#include "chain/NormalProcessor.h"
#include "chain/ThickToneFocus.h"
#include "tests/chain/OversampledSectionTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace oversampled_section_stages_test
{

namespace
{
using t2test::section::SectionRunner;

// The chains are locals of the test bodies, so they are already destroyed when TearDown runs, and
// the message thread's delete queue is worked off after that and before the next test.
class OversampledSectionStages : public testing::Test
{
protected:
    void TearDown() override { t2test::section::flushDeleteQueue(); }
};

std::vector<float> sine (std::size_t length, double rate, double hz, float amplitude)
{
    // The phase is computed afresh from the sample index in double precision, so no rounding error
    // builds up over a long signal.
    std::vector<float> x (length);
    for (std::size_t i = 0; i < length; ++i)
        x[i] = amplitude * static_cast<float> (std::sin (2.0 * std::numbers::pi * hz * static_cast<double> (i) / rate));
    return x;
}

struct CapturedRun
{
    // Both vectors share one index only when the input is a whole number of blocks: the output has
    // the input's length, while the trace grows by one block length per block.
    std::vector<float> output;
    std::vector<float> trace;
};

// Runs the section with the capture on and, as the chain does with true peak on, the strict
// limiter after it; collects the output and the combined capture trace.
CapturedRun runCaptured (Tessel2::NormalProcessor& chain, const std::vector<float>& input, const std::function<void (int)>& beforeBlock)
{
    CapturedRun result;
    SectionRunner runner (chain, 2, true);
    auto& capture = chain.telemetry.grCapture;
    runner.beforeBlock = [&] (int b) {
        // Capturing starts before the caller's hook, so a change made in that hook falls into a
        // block that is already being captured.
        capture.start (true, runner.blockLength);
        if (beforeBlock)
            beforeBlock (b);
    };
    // The limiter works on the runner's own buffer, and the runner copies that buffer to its
    // output only after this hook, so the collected output includes the limiter. The block's gains
    // are read once advance has been called.
    runner.afterBlock = [&] (const core::dsp::DspBuffer& block, int) {
        chain.strictLimiter->process (block);
        capture.advance (false);
        const auto& gains = capture.blockGains[Tessel2::GainReductionCapture::combinedTrace];
        result.trace.insert (result.trace.end(), gains.begin(), gains.begin() + runner.blockLength);
    };
    result.output = runner.run (input);
    return result;
}

// The first sample at which the change shows: in the output as the ratio to an unchanged run,
// in the trace as a gain away from 1.
std::ptrdiff_t firstChangeInOutput (const std::vector<float>& changed, const std::vector<float>& reference)
{
    // Samples whose reference is 0.05 or smaller are skipped, because a tiny divisor would turn
    // rounding noise into a large ratio. A reference of 0.4 against 0.401 gives 1.0025 and counts
    // as a change; 0.4005 gives 1.00125 and does not. Both vectors must have the same length, and
    // -1 means that no change was found.
    for (std::size_t i = 0; i < changed.size(); ++i)
        if (std::abs (reference[i]) > 0.05f && std::abs (changed[i] / reference[i] - 1.0f) > 2.0e-3f)
            return static_cast<std::ptrdiff_t> (i);
    return -1;
}

std::ptrdiff_t firstChangeInTrace (const std::vector<float>& trace)
{
    for (std::size_t i = 0; i < trace.size(); ++i)
        if (std::abs (trace[i] - 1.0f) > 2.0e-3f)
            return static_cast<std::ptrdiff_t> (i);
    return -1;
}

// Changes one gain stage in one of two otherwise equal chains and finds the change twice: in the
// audio, by dividing the two outputs, and in the capture trace, as a gain that leaves 1. Both must
// point at the same moment, which shows that the trace is delayed by as much as the audio.
TEST_F (OversampledSectionStages, BodyAndLoudGainsLineUpInTheCaptureWithTheOutputsLevelChange)
{
    constexpr double rate = 48000.0;
    // Sanitizer builds change one stage in each chain (the Normal chain's Body, the Pristine
    // chain's loud Climiter), sooner, and stop a little after the change has come out: the
    // section's latency is 59 blocks at 4x and 122 at 8x.
#ifdef T2_SANITIZED
    constexpr int changeBlock = 40;
#else
    constexpr int changeBlock = 100; // well after the output carries the signal
#endif
    for (const int choice : { 1, 2 })
        for (const bool loud : { false, true })
        {
#ifdef T2_SANITIZED
            // Leaves two of the four combinations: choice 1 with loud off and choice 2 with loud
            // on.
            if (loud != (choice == 2))
                continue;
            // The change at block 40 plus the latency gives 40 + 59 = 99 of 120 blocks, and 40 +
            // 122 = 162 of 180, so the change has come out before the run ends.
            const int blocks = choice == 1 ? 120 : 180;
#else
            constexpr int blocks = 220;
#endif
            auto changed = Tessel2::NormalProcessor::createForTesting (choice, rate, 2, false);
            auto reference = Tessel2::NormalProcessor::createForTesting (choice, rate, 2, false);
            for (auto* chain : { changed.get(), reference.get() })
            {
                chain->sectionParams.dcFilter = 0.0f;
                chain->loudParams.loudOn = loud; // the loud Climiter applies its gain only then
            }
            // Both choices used here have 64-sample blocks, so this is a whole number of blocks
            // and no tail stays unprocessed.
            const auto input = sine (64 * blocks, rate, 997.0, 0.5f);
            // The hook acts on a single block. Earlier blocks are therefore processed alike in
            // both chains, and the ratio of their outputs stays at 1 until the change comes
            // through.
            const auto a = runCaptured (*changed, input, [&] (int b) {
                if (b != changeBlock)
                    return;
                if (loud)
                {
                    // A compressor curve that reaches the sine (the chain keeps it out of clip mode).
                    changed->loudLimiterOversampled->setGainComputerThreshold (-20.0);
                    changed->loudLimiterOversampled->setGainComputerRatio (4.0);
                }
                else
                    changed->bodyAmountSmoother->setTargetValue (1.0f);
            });
            const auto b = runCaptured (*reference, input, {});
            const auto inOutput = firstChangeInOutput (a.output, b.output);
            const auto inTrace = firstChangeInTrace (a.trace);
            // The change cannot be heard before the block that made it, which starts at 100 * 64 =
            // 6400, or at 2560 with sanitizers. The -1 for no change at all fails here too.
            ASSERT_GE (inOutput, changeBlock * 64) << "choice " << choice << (loud ? ", loud" : ", body");
            ASSERT_GE (inTrace, 0) << "choice " << choice << (loud ? ", loud" : ", body");
            EXPECT_LE (std::abs (inOutput - inTrace), 1) << "choice " << choice << (loud ? ", loud" : ", body") << ": output "
                                                          << inOutput << ", trace " << inTrace;
            // This is the control: the unchanged chain's trace stays at 1 throughout, so the gain
            // found in the other trace comes from the change and not from the sine itself.
            EXPECT_EQ (firstChangeInTrace (b.trace), -1);
        }
}

// Follows the fast chain's Body compressor through one ramp of the body amount, and then reads the
// ratios that settled body amounts lead to on all three choices.
TEST_F (OversampledSectionStages, FastBodyReleasesQuicklyWhileItsHoldRunsAndTakesTheRatioOfTheBodyAmount)
{
    auto chain = Tessel2::NormalProcessor::createForTesting (0, 48000.0, 2, false);
    auto& compressor = *chain->bodyFastCompressor;
    SectionRunner runner (*chain, 2, false);
    bool quickAtStart = false;
    int quickBlocks = 0;
    runner.beforeBlock = [&] (int b) {
        if (b == 2)
            chain->bodyAmountSmoother->setTargetValue (1.0f);
        // The state is sampled before the section runs, since processing the block moves the
        // smoother and the counter on. What holds at the block's start decides which release time
        // the block is expected to use.
        quickAtStart = chain->bodyAmountSmoother->isSmoothing() || chain->bodyHoldCounter > 0;
    };
    runner.afterBlock = [&] (const core::dsp::DspBuffer&, int b) {
        EXPECT_EQ (compressor.getReleaseTime(), quickAtStart ? 1.0 : 1000.0) << "block " << b;
        // Counts the blocks with the short release: 90 blocks for the ramp and 74 more for the
        // hold, 164 in all. The run's 400 blocks leave ample room for the return to the long
        // release.
        quickBlocks += quickAtStart ? 1 : 0;
    };
    static_cast<void> (runner.run (sine (16 * 400, 48000.0, 440.0, 0.3f)));
    // 30 ms of ramp (1439 samples) and 25 ms of hold (1200 samples) in 16-sample blocks.
    // The hold starts on the ramp's last block, which already counts against it.
    EXPECT_EQ (quickBlocks, (1439 + 15) / 16 + (1200 - 16) / 16);
    EXPECT_EQ (compressor.getRatio(), 1.5);

    struct Case
    {
        int choice;
        float body;
        double ratio;
    };
    // The expected ratios fit 1 + body * body / 2 with the body amount capped at 1: 0.5 gives
    // 1.125, and 2.0 gives the same 1.5 as 1.0.
    for (const auto& c : { Case { 0, 0.0f, 1.0 }, Case { 0, 0.5f, 1.125 }, Case { 0, 1.0f, 1.5 }, Case { 1, 0.5f, 1.125 },
                           Case { 2, 1.0f, 1.5 }, Case { 1, 2.0f, 1.5 } })
    {
        auto body = Tessel2::NormalProcessor::createForTesting (c.choice, 48000.0, 2, false);
        // Setting the current value together with the target leaves no ramp to wait for, so four
        // blocks are enough.
        body->bodyAmountSmoother->setCurrentAndTargetValue (c.body);
        SectionRunner r (*body, 2, false);
        static_cast<void> (r.run (std::vector<float> (static_cast<std::size_t> (r.blockLength) * 4, 0.1f)));
        // Choice 0 has its ratio in the fast compressor, while the other choices have it in the
        // second gain computer of the Body Climiter.
        const double ratio = c.choice == 0 ? body->bodyFastCompressor->getRatio() : body->bodyClimiter->getGainComputer2().getRatio();
        EXPECT_DOUBLE_EQ (ratio, c.ratio) << "choice " << c.choice << ", body " << c.body;
        if (c.choice != 0)
        {
            EXPECT_NEAR (body->bodyClimiter->getReleaseMs(), 3.5561f, 1e-4f);
        }
    }
}

TEST_F (OversampledSectionStages, ABodyClimiterInARampReadsItsProgressRisingAndZeroWhenIdle)
{
    auto chain = Tessel2::NormalProcessor::createForTesting (1, 48000.0, 2, false);
    chain->bodyAmountSmoother->setCurrentAndTargetValue (1.0f);
    SectionRunner runner (*chain, 2, false);
    std::vector<float> progress;
    runner.afterBlock = [&] (const core::dsp::DspBuffer&, int) { progress.push_back (chain->telemetry.stageReadouts[0]); };
    // After 100 blocks of a loud sine the resize appends 1500 blocks of zeros, two seconds at 48
    // kHz, which gives the stage time to fall idle.
    auto input = sine (64 * 100, 48000.0, 200.0, 0.9f);
    input.resize (64 * 1600, 0.0f);
    static_cast<void> (runner.run (input));

    bool rising = false;
    for (std::size_t i = 0; i + 1 < progress.size(); ++i)
    {
        EXPECT_GE (progress[i], 0.0f);
        EXPECT_LE (progress[i], 1.0f);
        // Needs two neighbouring readouts that are above 0, below 1 and growing. A readout that
        // merely jumps between 0 and 1 would not set the flag.
        rising |= progress[i] > 0.0f && progress[i + 1] > progress[i] && progress[i + 1] < 1.0f;
    }
    EXPECT_TRUE (rising);
    EXPECT_EQ (progress.back(), 0.0f);
    EXPECT_EQ (chain->telemetry.stageReadouts[1], 0.0f);
}

TEST_F (OversampledSectionStages, TheDcFilterRunsAtTheOversampledRateAndRestartsFromZeroAfterBeingSwitchedOff)
{
    struct Case
    {
        int choice;
        double rate;
        double oversampledRate;
    };
    for (const auto& c : { Case { 0, 44100.0, 44100.0 }, Case { 1, 48000.0, 192000.0 }, Case { 2, 96000.0, 768000.0 } })
    {
        auto chain = Tessel2::NormalProcessor::createForTesting (c.choice, c.rate, 2, false);
        // For 48 kHz at four times the rate this is 1 - 44100 / (3950 * 192000), about 0.99994185,
        // the same figure that is checked as a literal further down.
        const double closedForm = 1.0 - 44100.0 / (3950.0 * c.oversampledRate);
        EXPECT_NEAR (chain->dcFilters[0]->getCoefficient(), closedForm, 1e-7);
        EXPECT_NEAR (chain->dcFilters[1]->getCoefficient(), closedForm, 1e-7);
    }
    auto normal = Tessel2::NormalProcessor::createForTesting (1, 48000.0, 2, false);
    EXPECT_FLOAT_EQ (normal->dcFilters[0]->getCoefficient(), 0.99994185f);

    auto chain = Tessel2::NormalProcessor::createForTesting (0, 48000.0, 2, false);
    SectionRunner runner (*chain, 2, false);
    // The filter is on for every block but number 20, so a single run shows it working, bypassed
    // and restarted.
    runner.beforeBlock = [&] (int b) { chain->sectionParams.dcFilter = b == 20 ? 0.0f : 1.0f; };
    std::vector<float> input (16 * 30, 0.5f);
    const auto out = runner.run (input);
    // On: the constant decays away; off for one block: it passes as it is; on again: the filter
    // starts from zero state, so its first output is the input itself.
    EXPECT_LT (out[16 * 20 - 1], 0.49f);
    // Sample 328 lies in the middle of block 20, where the filter is off. Sample 336 opens block
    // 21, and 337 already shows the decay beginning again.
    EXPECT_FLOAT_EQ (out[16 * 20 + 8], 0.5f);
    EXPECT_FLOAT_EQ (out[16 * 21], 0.5f);
    EXPECT_LT (out[16 * 21 + 1], 0.5f);
}

// Counts heap use while blocks are processed, for each choice in mono and stereo, with the
// capture, a body ramp and a switch of the DC filter taking part.
TEST_F (OversampledSectionStages, TheAudioPathAllocatesNothing)
{
    for (const int choice : { 0, 1, 2 })
        for (const int channels : { 1, 2 })
        {
            auto chain = Tessel2::NormalProcessor::createForTesting (choice, 48000.0, channels, false);
            SectionRunner runner (*chain, channels, true);
            auto& capture = chain->telemetry.grCapture;
            runner.beforeBlock = [&] (int b) {
                capture.start (true, runner.blockLength);
                // The warm-up run covers only blocks 0 to 9, so this ramp and the filter switch at
                // block 15 first happen inside the counted loop, where they have to manage without
                // the heap.
                if (b == 10)
                    chain->bodyAmountSmoother->setTargetValue (1.0f);
                chain->sectionParams.dcFilter = b == 15 ? 0.0f : 1.0f;
            };
            runner.afterBlock = [&] (const core::dsp::DspBuffer&, int) { capture.advance (false); };
            const auto input = sine (static_cast<std::size_t> (runner.blockLength) * 10, 48000.0, 1000.0, 0.8f);
            static_cast<void> (runner.run (input)); // warm up
            std::vector<float> longer = sine (static_cast<std::size_t> (runner.blockLength) * 40, 48000.0, 1000.0, 0.8f);
            std::vector<float> output;
            output.reserve (longer.size());
            runner.afterBlock = [&] (const core::dsp::DspBuffer&, int) { capture.advance (false); };
            {
                // The loop below calls the section directly, because SectionRunner::run allocates
                // its output vector and would spoil the count. The input has been built beforehand
                // for the same reason.
                const t2test::AllocationCounter counter;
                for (int b = 0; b < 40; ++b)
                {
                    runner.beforeBlock (b);
                    for (int c = 0; c < channels; ++c)
                        std::copy_n (longer.data() + b * runner.blockLength, runner.blockLength, runner.buffer.getWritePointer (c));
                    chain->processOversampledSection (runner.buffer, choice, runner.context);
                    capture.advance (false);
                    static_cast<void> (chain->getPostSaturationLatency() + chain->getTruePeakLatency() + chain->getOversampledSectionLatency());
                }
                EXPECT_EQ (counter.allocations(), 0u) << "choice " << choice << ", " << channels << " channels";
                EXPECT_EQ (counter.deallocations(), 0u) << "choice " << choice << ", " << channels << " channels";
            }
        }
}

TEST (ThickToneFocus, BlendsTheViewTowardsTheCrossoversMidBand)
{
    auto spec = std::make_shared<core::SpecWrapper> (32, 2, 192000.0);
    // Two instances, so that each has filter state of its own. Both receive the same signal in the
    // same order through all three blends, which keeps their states comparable.
    core::dsp::ModernSimpleAllpassThreeWayCrossover<2> focus (spec);
    core::dsp::ModernSimpleAllpassThreeWayCrossover<2> reference (spec);
    core::dsp::DspBuffer view, copy;
    view.setSize (2, 32);
    copy.setSize (2, 32);
    for (const float blend : { 0.0f, 0.5f, 1.0f })
    {
        // The second channel is shifted by one radian, so mixed-up channels would show in the
        // comparison.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 32; ++i)
                view.getWritePointer (c)[i] = copy.getWritePointer (c)[i] = static_cast<float> (std::sin (0.3 * i + c));
        Tessel2::thickToneFocus (focus, view, 300.0f, 5000.0f, blend);
        const auto bands = reference.split (copy, 300.0, 5000.0, 0.0);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 32; ++i)
            {
                // The copy serves as the dry signal after it has been split, so the expectation
                // relies on split leaving its input as it was. With blend 0.5, a dry 0.2 and a mid
                // band of 0.1 give 0.15.
                const float x = copy.getReadPointer (c)[i];
                const float expected = blend > 0.0f ? (1.0f - blend) * x + blend * bands.mid.getReadPointer (c)[i] : x;
                EXPECT_NEAR (view.getReadPointer (c)[i], expected, 1e-6f) << "blend " << blend;
            }
    }
}
} // namespace

} // namespace oversampled_section_stages_test
