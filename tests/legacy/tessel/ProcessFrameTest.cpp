// The first edition's block frame: an empty block, a passed engine that reports nothing, the dry
// copy's delay (and its silence after a latency change), blocks longer than the preparation, and
// no allocation over many automated blocks.

#include "tests/legacy/tessel/LegacyEngineTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <random>
#include <utility>
#include <vector>

namespace process_frame_test
{

namespace
{
using legacytest::Chain;
using legacytest::RecordingSink;

TEST (LegacyBlockFrame, AnEmptyBlockChangesNothing)
{
    Chain c;
    auto& e = c.engine();
    RecordingSink sink;
    // Taken before the call, so that the block counter and the delay line's write position can be
    // compared afterwards.
    const auto blocks = e.getProcessedBlocks();
    const int writePosition = e.dryDelay.writePos;
    // A ducked switch moved: a block that ran the ducker would start a fade.
    Chain::set (*c.parameters().tapeOn, true);

    core::dsp::DspBuffer audio;
    audio.setSize (2, 16);
    core::dsp::DspBuffer metering;
    metering.setSize (2, 16);
    // Empty ranges of real 16-sample buffers keep their channels, so it is the zero length alone
    // that process has to notice.
    const auto empty = audio.getSubRange (0, 0);
    const auto emptyAux = metering.getSubRange (0, 0);
    e.process (empty, &sink, &emptyAux);

    EXPECT_EQ (sink.total(), 0);
    EXPECT_EQ (e.getProcessedBlocks(), blocks);
    EXPECT_EQ (e.dryDelay.writePos, writePosition);
    // A fade would have moved the target away from 1, and a switch change that was picked up would
    // have left tapeOn's pending value at something other than 0.
    EXPECT_EQ (e.ducker.ramp.getTargetValue(), 1.0f);
    EXPECT_EQ (e.ducker.find (*c.parameters().tapeOn)->pending, 0.0f);
}

TEST (LegacyBlockFrame, APassedEngineReportsNothingWhileItsStagesRun)
{
    // Both runs use the same settings and signal and differ only in the pass switch, so a
    // difference in what the sink hears comes from that switch.
    for (const bool pass : { false, true })
    {
        SCOPED_TRACE (pass);
        Chain c;
        auto& e = c.engine();
        Chain::set (*c.parameters().pass, pass);
        Chain::set (*c.parameters().inputGain, 6.0f);
        Chain::set (*c.parameters().smooth, true);
        RecordingSink sink;
        auto audio = legacytest::filled (2, 512, [] (int ch, int i) { return 0.5 * std::sin (0.05 * i + ch); });
        auto metering = legacytest::filled (2, 512, [] (int, int) { return 0.0; });
        // Read before the block because the smoother moves during it; a passed engine must still
        // advance it, or its gain would be out of date when pass is switched off.
        const double before = e.gainSmoothers.y[0];
        e.process (audio, &sink, &metering);

        // The input gain moved toward +6 dB either way.
        EXPECT_GT (e.gainSmoothers.y[0], before);
        if (pass)
            EXPECT_EQ (sink.total(), 0);
        else
        {
            EXPECT_EQ (sink.calls[RecordingSink::stageGain], 1);
            EXPECT_EQ (sink.calls[RecordingSink::stereoScope], 1);
            EXPECT_GE (sink.calls[RecordingSink::decimatedGain], 1);
            EXPECT_EQ (sink.lastStageGainSamples, 512);
            EXPECT_EQ (sink.lastStageGainOffset, e.latencySamples);
            // Samples become milliseconds at the chain's 48 kHz: a latency of 480 samples would be
            // reported as 10 ms.
            EXPECT_FLOAT_EQ (sink.lastDecimatedDelayMs, static_cast<float> (e.latencySamples * 1000.0 / 48000.0));
        }
    }
}

/** Runs `total` samples of a numbered signal in blocks of `block` and checks that the dry view of
    each block is the input `latency` samples earlier (silence before it). */
void expectDryLagsByTheLatency (Chain& c, int block, int total, double offset)
{
    auto& e = c.engine();
    // Read once, so the latency must stay fixed during the run. The dry line must also be silent
    // on entry, since the first latency samples are expected to be zero.
    const int latency = e.latencySamples;
    ASSERT_GT (latency, 0);
    // The input is a function of channel and time, so the expected value can be recomputed later.
    // The offset gives a second run a different signal, which makes samples left over from the
    // first one show up.
    const auto input = [offset] (int ch, long t) { return static_cast<float> (std::sin (0.01 * static_cast<double> (t) + ch + offset)); };
    core::dsp::DspBuffer audio;
    audio.setSize (2, block);
    for (long start = 0; start < total; start += block)
    {
        // Runs whole blocks only, so a total that is not a multiple of block is rounded up.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
                audio.getWritePointer (ch)[i] = input (ch, start + i);
        // The engine works in place, so audio no longer holds the input after this call.
        e.process (audio, nullptr, nullptr);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
            {
                const long t = start + i;
                // With a latency of 100, sample 99 must be silent and sample 100 must equal input
                // sample 0.
                const float expected = t < latency ? 0.0f : input (ch, t - latency);
                // Compared for exact equality, because a pure delay must hand the samples through
                // unchanged. An ASSERT here leaves only this helper, not the test that called it.
                ASSERT_EQ (e.threeBandScratch.block.getReadPointer (ch)[i], expected) << "channel " << ch << " sample " << t;
            }
    }
}

TEST (LegacyBlockFrame, TheDryViewLagsTheInputByTheLatencyAndStartsSilentAfterAChange)
{
    Chain c (48000.0, 256);
    c.engine().reset();
    const int before = c.engine().latencySamples;
    // The total covers the silent stretch and then four blocks' worth of delayed signal.
    expectDryLagsByTheLatency (c, 256, before + 4 * 256, 0.0);

    // A new rate changes the latency; the dry line starts again from silence.
    c.chain->getState().spec->update (44100.0, 256, 2);
    // If the latency had stayed the same, the second run would say nothing about a change. The
    // engine is not reset by the test here, so the silence has to come from the spec update
    // itself.
    ASSERT_NE (c.engine().latencySamples, before);
    expectDryLagsByTheLatency (c, 256, c.engine().latencySamples + 3 * 256, 1.0);
}

TEST (LegacyBlockFrame, TheMeteringHalfReceivesTheEnginesOutput)
{
    Chain c;
    auto audio = legacytest::filled (2, 300, [] (int ch, int i) { return 0.25 * std::cos (0.03 * i + ch); });
    // 7.0 lies far outside the quarter-scale signal, so leftover filler cannot be mistaken for the
    // engine's output.
    auto metering = legacytest::filled (2, 300, [] (int, int) { return 7.0; });
    c.chain->processLegacy (audio, nullptr, metering);
    EXPECT_TRUE (legacytest::sameSamples (audio, metering));
}

TEST (LegacyBlockFrame, AMonoBlockRunsTheOneChannelPaths)
{
    Chain c (48000.0, 128, 1);
    EXPECT_EQ (c.chain->getState().spec->numChannels, 1);
    Chain::set (*c.parameters().wideOn, true);
    Chain::set (*c.parameters().wide, 1.0f);
    Chain::set (*c.parameters().multiCompOn, true);
    // The reset makes the multiband switch take effect at once instead of through a fade.
    c.engine().reset();
    // Needed for the checks below: with multiband off neither split would run, and the stereo one
    // would be silent for the wrong reason.
    ASSERT_TRUE (c.engine().multibandActive);
    RecordingSink sink;
    auto audio = legacytest::filled (1, 128, [] (int, int i) { return 0.5 * std::sin (0.2 * i); });
    c.engine().process (audio, &sink, nullptr);
    EXPECT_EQ (sink.lastScopeChannels, 1);
    // The stereo split was never used.
    const auto& stereoLow = c.engine().bandSplitStereo.standalone->crossover.lowBand;
    // The stereo split's low band must still hold zeros over the whole block, while the mono split
    // must have been written.
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ (stereoLow.getReadPointer (0)[i], 0.0f);
    // Sample 5 is read because the sine starts at zero: input sample 0 is 0, while sample 5 is 0.5
    // x sin(1), about 0.42.
    EXPECT_NE (c.engine().bandSplitMono.standalone->crossover.lowBand.getReadPointer (0)[5], 0.0f);
}

TEST (LegacyBlockFrame, AnInputSampleThatIsNotFiniteIsTakenAsSilence)
{
    // Left in, a NaN or an infinity would stay in every filter and limiter state; the output
    // would never be finite again. The engine given zeros in their place is the reference.
    for (const int factor : { 0, 1, 2 })
    {
        SCOPED_TRACE (factor);
        Chain bad (48000.0, 256, 2, factor), clean (48000.0, 256, 2, factor);
        const int latency = bad.engine().latencySamples;
        // Long enough for the faulty block to come out again. With a latency of 600 this gives 2 +
        // 4 = 6 blocks; the last fault, at sample 256 + 200 = 456, emerges around 1056, inside the
        // fifth.
        const int blocks = latency / 256 + 4;
        for (int block = 0; block < blocks; ++block)
        {
            // The phase runs on from block to block, so there is no jump at the boundaries.
            const auto signal = [block] (int ch, int i) { return 0.5 * std::sin (0.013 * (256 * block + i) + ch); };
            auto withFaults = legacytest::filled (2, 256, signal);
            auto withZeros = legacytest::filled (2, 256, signal);
            // Block 0 is clean, so the faults meet filters and limiters that already hold signal.
            // They cover NaN and both infinities, on both channels.
            if (block == 1)
                for (const auto& [ch, i, value] : { std::tuple { 0, 3, std::numeric_limits<float>::quiet_NaN() },
                                                    std::tuple { 1, 3, std::numeric_limits<float>::infinity() },
                                                    std::tuple { 0, 200, -std::numeric_limits<float>::infinity() } })
                {
                    withFaults.getWritePointer (ch)[i] = value;
                    withZeros.getWritePointer (ch)[i] = 0.0f;
                }
            bad.engine().process (withFaults, nullptr, nullptr);
            clean.engine().process (withZeros, nullptr, nullptr);
            // Checked after every block, so a failure names the first block in which the two
            // engines part.
            ASSERT_TRUE (legacytest::sameSamples (withFaults, withZeros)) << "block " << block;
        }
    }
}

#ifdef NDEBUG
TEST (LegacyBlockFrame, ABlockLongerThanThePreparationRunsInPieces)
{
    // The driver never sends one (release builds only: debug builds assert).
    Chain a (48000.0, 100), b (48000.0, 100);
    for (auto* chain : { &a, &b })
        Chain::set (*chain->parameters().inputGain, 3.0f);
    auto whole = legacytest::filled (2, 250, [] (int ch, int i) { return std::sin (0.07 * i + ch); });
    // Copied before either engine runs, because processing overwrites its input.
    auto pieces = legacytest::copyOf (whole);
    a.engine().process (whole, nullptr, nullptr);
    // The split expected of the engine: two full pieces of 100 and a remainder of 50. Matching
    // samples show that state carries over between the pieces.
    for (const auto& [start, length] : { std::pair { 0, 100 }, std::pair { 100, 100 }, std::pair { 200, 50 } })
        b.engine().process (pieces.getSubRange (start, length), nullptr, nullptr);
    EXPECT_TRUE (legacytest::sameSamples (whole, pieces));
}
#endif

TEST (LegacyBlockFrame, AllocatesNothingOverAutomatedBlocksOfRandomLengths)
{
#ifdef T2_SANITIZED
    constexpr int blockCount = 400;
#else
    constexpr int blockCount = 10000;
#endif
    constexpr int maximum = 512;
    Chain c (48000.0, maximum);
    auto& chain = *c.chain;
    auto& p = c.parameters();
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    // Both ends are included, so empty blocks and blocks of the full prepared size turn up as
    // well.
    std::uniform_int_distribution<int> length (0, maximum);
    auto audio = legacytest::filled (2, maximum, [] (int, int) { return 0.0; });
    auto metering = legacytest::filled (2, maximum, [] (int, int) { return 0.0; });
    RecordingSink sink;
    std::normal_distribution<float> noise (0.0f, 0.3f);

    // Created after the chain, buffers and sink, so only the loop is counted, including the push
    // of the settings into the parameters.
    t2test::AllocationCounter counter;
    for (int block = 0; block < blockCount; ++block)
    {
        auto& s = chain.settings;
        // Every setting moves now and then, the ducked switches among them.
        s.wide = unit (rng);
        s.peakLevel = 12.0f * unit (rng);
        // Flipped with a chance of one in ten rather than drawn anew, so the switch usually holds
        // for several blocks and a fade can run on before the next change.
        s.tapeOn = unit (rng) < 0.1f ? ! s.tapeOn : s.tapeOn;
        s.tapeMix = unit (rng);
        s.outputGain = 12.0f * unit (rng) - 6.0f;
        s.inputGain = 12.0f * unit (rng) - 6.0f;
        s.calm = unit (rng) < 0.5f;
        s.calm2 = unit (rng) < 0.5f;
        s.calmMix = 3.0f * unit (rng);
        s.clean = unit (rng) < 0.5f;
        s.cleanMix = unit (rng);
        s.pass = unit (rng) < 0.05f ? ! s.pass : s.pass;
        s.unity = unit (rng) < 0.5f;
        s.thick = unit (rng) < 0.5f;
        s.thickMix = unit (rng);
        s.highEq = 12.0f * unit (rng) - 6.0f;
        s.midEq = 12.0f * unit (rng) - 6.0f;
        s.lowEq = 12.0f * unit (rng) - 6.0f;
        s.smooth = unit (rng) < 0.5f;
        s.smoothAmount = unit (rng);
        s.multiCompOn = unit (rng) < 0.1f ? ! s.multiCompOn : s.multiCompOn;
        s.multiCompL = 6.0f * unit (rng);
        s.multiCompM = 6.0f * unit (rng);
        s.multiCompH = 6.0f * unit (rng);
        s.lowOn = unit (rng) < 0.8f;
        s.midOn = unit (rng) < 0.8f;
        s.highOn = unit (rng) < 0.8f;
        s.loudOn = unit (rng) < 0.1f ? ! s.loudOn : s.loudOn;
        s.wideOn = unit (rng) < 0.8f;
        s.truePeak = unit (rng) < 0.5f;
        // The cast truncates, so the draw gives -1 to 3: 0.1 becomes 0 - 1 = -1 and 0.9 becomes 4
        // - 1 = 3.
        s.midEqSelect = static_cast<std::int32_t> (5.0f * unit (rng)) - 1;
        // Must come before the monitor mode is set below, since the push would put that parameter
        // back to 0.
        chain.pushParameters();
        // The monitor mode is ducked too; the wrapper keeps it at 0, so it is moved here.
        if (unit (rng) < 0.05f)
            Chain::set (*p.monitorMode, static_cast<float> (static_cast<int> (4.0f * unit (rng))));

        const int n = length (rng);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                audio.getWritePointer (ch)[i] = noise (rng);
        const auto a = audio.getSubRange (0, n);
        const auto m = metering.getSubRange (0, n);
        // Every third block runs without a sink, so the paths with and without reporting are both
        // counted.
        chain.processLegacy (a, block % 3 == 0 ? nullptr : &sink, m);
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
    // Shows that the sink was really called, so the zero counts above include reporting blocks.
    EXPECT_GT (sink.total(), 0);
}
} // namespace

} // namespace process_frame_test
