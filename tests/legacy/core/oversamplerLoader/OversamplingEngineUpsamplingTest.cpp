// The first edition's oversampling engine on the way up: block-exact output counts, the mono path,
// the pass-through at factorLog2 0, the delay of an impulse against the delay the resampler
// reports, and the recovery from a FIFO that came out of step.

#include "legacy/core/SpecWrapper.h"
#include "legacy/core/oversamplerLoader/OversamplingEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace oversampling_engine_upsampling_test
{

namespace
{
using tessel2_legacy_core::SpecWrapper;
using tessel2_legacy_core::oversamplerLoader::OversamplingEngine;

std::shared_ptr<SpecWrapper> specAt (double rate, int block, int channels = 2)
{
    // The spec is handed out as a shared pointer, so one spec can serve two engines that a test
    // compares.
    auto spec = std::make_shared<SpecWrapper>();
    spec->update (rate, block, channels);
    return spec;
}

/** A block of `channels` x `n` samples owned by the test. */
core::dsp::DspBuffer blockOf (int channels, int n, float value = 0.0f)
{
    core::dsp::DspBuffer block;
    block.setSize (channels, n);
    for (int c = 0; c < channels; ++c)
        std::fill_n (block.getWritePointer (c), n, value);
    return block;
}

/** Upsamples `total` input samples holding a unit impulse at `at`, in blocks of `block`, and
    returns the oversampled samples of channel 0. */
std::vector<float> impulseResponse (OversamplingEngine& engine, int block, int total, int at, int channels = 1)
{
    std::vector<float> out;
    auto input = blockOf (channels, block);
    for (int start = 0; start < total; start += block)
    {
        // The buffer is reused for every block, so without the clear the impulse would sound again
        // in each later block.
        input.clear();
        // Exactly one block holds the impulse: with `at` 200 and blocks of 128 it is the second
        // (start 128), at index 72.
        if (at >= start && at < start + block)
            input.getWritePointer (0)[at - start] = 1.0f;
        const auto up = engine.processSamplesUp (input);
        // The result is a view, so its samples are copied out before the next call can overwrite
        // them.
        out.insert (out.end(), up.getReadPointer (0), up.getReadPointer (0) + up.getNumSamples());
    }
    return out;
}

// Index of the sample with the largest magnitude, so a negative peak counts too; of equal peaks
// the first wins, and an empty vector gives 0.
std::size_t peakIndex (const std::vector<float>& v)
{
    return static_cast<std::size_t> (
        std::max_element (v.begin(), v.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }) - v.begin());
}

TEST (LegacyOversamplingEngineUp, BeforeTheResamplersExistTheInputViewComesBack)
{
    OversamplingEngine engine ({ specAt (48000.0, 64), 2, 2, 0 });
    // The constructor has already built the resamplers, so channel 0's is taken away to put the
    // engine back in the state before preparation.
    engine.upsamplers[0].reset();
    auto input = blockOf (2, 64, 0.25f);
    const auto out = engine.processSamplesUp (input);
    // Comparing pointers rather than values shows that the very same memory comes back, not a copy
    // of it.
    EXPECT_EQ (out.getReadPointer (0), input.getReadPointer (0));
    EXPECT_EQ (out.getReadPointer (1), input.getReadPointer (1));
    EXPECT_EQ (out.getNumSamples(), 64);
    EXPECT_EQ (out.getNumChannels(), 2);
}

TEST (LegacyOversamplingEngineUp, AStereoBlockWithoutTheSecondResamplerComesBackAsItIs)
{
    OversamplingEngine engine ({ specAt (48000.0, 64), 3, 2, 0 });
    // Channel 0 keeps its resampler, so only the block's channel count decides between upsampling
    // and handing the input back.
    engine.upsamplers[1].reset();
    auto stereo = blockOf (2, 64, 0.25f);
    EXPECT_EQ (engine.processSamplesUp (stereo).getReadPointer (0), stereo.getReadPointer (0));
    // A mono block needs only the first.
    auto mono = blockOf (1, 64, 0.25f);
    EXPECT_EQ (engine.processSamplesUp (mono).getNumSamples(), 8 * 64);
}

TEST (LegacyOversamplingEngineUp, EveryCallReturnsExactlyNTimesTheFactor)
{
    constexpr int largest = 1024;
    for (const std::uint64_t factorLog2 : { 2u, 3u })
        for (const int channels : { 1, 2 })
        {
            OversamplingEngine engine ({ specAt (44100.0, largest, channels), factorLog2, 2, 0 });
            const int factor = 1 << factorLog2;
            // The sizes rise to the largest block and fall again, so samples left over from a long
            // block would show up in the short ones after it.
            for (const int n : { 1, 17, 512, largest, 17, 1 })
            {
                SCOPED_TRACE (testing::Message() << "factor " << factor << ", " << channels << " channels, n " << n);
                auto input = blockOf (channels, n, 0.5f);
                const auto up = engine.processSamplesUp (input);
                // The filter's delay must never shorten a block, not even the first: 17 samples at
                // 8x give 136 at once.
                EXPECT_EQ (up.getNumSamples(), n * factor);
                EXPECT_EQ (up.getNumChannels(), channels);
                for (int c = 0; c < channels; ++c)
                    EXPECT_EQ (engine.upFifo[c].getFill(), 0) << "nothing stays behind in the FIFO";
            }
            // A block that hits a FIFO fault still has the full length, so the lengths above prove
            // nothing about faults; the count has to be checked as well.
            EXPECT_EQ (engine.getFifoFaultCount(), 0u);
        }
}

TEST (LegacyOversamplingEngineUp, AOneChannelBlockUsesOnlyChannelZerosResamplerAndFifo)
{
    auto spec = specAt (48000.0, 256);
    OversamplingEngine engine ({ spec, 2, 2, 0 });
    // Built from the same spec but left unused until the end, as the reference for a channel 1
    // without history.
    OversamplingEngine fresh ({ spec, 2, 2, 0 });

    std::mt19937 rng (7);
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
    auto mono = blockOf (1, 256);
    for (int b = 0; b < 5; ++b)
    {
        for (int i = 0; i < 256; ++i)
            mono.getWritePointer (0)[i] = noise (rng);
        const auto up = engine.processSamplesUp (mono);
        EXPECT_EQ (up.getNumChannels(), 1);
        EXPECT_EQ (up.getNumSamples(), 4 * 256);
    }
    // The fill would not tell the channels apart, since it is back at 0 after each call on a used
    // FIFO too; the indices show whether anything passed through.
    EXPECT_EQ (engine.upFifo[1].getWriteIndex(), 0);
    EXPECT_EQ (engine.upFifo[1].getReadIndex(), 0);
    EXPECT_NE (engine.upFifo[0].getWriteIndex(), 0);

    // Channel 1's resampler has no history: a stereo block now gives on channel 1 what a fresh
    // engine gives.
    auto stereo = blockOf (2, 256);
    // Only channel 1 gets noise. Channel 0 has different histories in the two engines, so it is
    // left silent and not compared.
    for (int i = 0; i < 256; ++i)
        stereo.getWritePointer (1)[i] = noise (rng);
    const auto used = engine.processSamplesUp (stereo);
    std::vector<float> fromUsed (used.getReadPointer (1), used.getReadPointer (1) + used.getNumSamples());
    const auto unused = fresh.processSamplesUp (stereo);
    // Exact equality is fair here: both engines run the same arithmetic from the same empty state,
    // and any trace of the mono blocks would change the first samples.
    for (int i = 0; i < unused.getNumSamples(); ++i)
        ASSERT_EQ (fromUsed[static_cast<std::size_t> (i)], unused.getReadPointer (1)[i]) << i;
}

TEST (LegacyOversamplingEngineUp, AtFactorLog2ZeroTheBlockKeepsItsLengthAndRate)
{
    OversamplingEngine engine ({ specAt (48000.0, 128), 0, 2, 1 });
    // Mode 2 was asked for, but factorLog2 0 turns it into mode 0.
    ASSERT_EQ (engine.getMode(), 0);
    for (const int channels : { 1, 2 })
    {
        auto input = blockOf (channels, 100);
        // Each sample has its own value (channel 1, sample 3 is 1003), so a shift by one sample or
        // a swap of the channels would be seen.
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < 100; ++i)
                input.getWritePointer (c)[i] = static_cast<float> (i + 1000 * c);
        const auto out = engine.processSamplesUp (input);
        ASSERT_EQ (out.getNumSamples(), 100);
        ASSERT_EQ (out.getNumChannels(), channels);
        // The flag follows the width of the latest block: false after the mono pass, true after
        // the stereo one.
        EXPECT_EQ (engine.stereoActive, channels == 2);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < 100; ++i)
                EXPECT_EQ (out.getReadPointer (c)[i], input.getReadPointer (c)[i]);
    }
}

struct DelayCase
{
    double rate;
    std::uint64_t factorLog2;
    int block;
    // Position of the impulse in the input, in base-rate samples counted from the first block.
    int at;
};

class LegacyOversamplingEngineUpDelay : public ::testing::TestWithParam<DelayCase>
{
};

TEST_P (LegacyOversamplingEngineUpDelay, AnImpulseAppearsTheReportedDelayLater)
{
    const auto c = GetParam();
    OversamplingEngine engine ({ specAt (c.rate, c.block), c.factorLog2, 2, 0 });
    const int factor = 1 << c.factorLog2;
    const int u = engine.upsamplers[0]->getLatencyInOutputSamples();
    ASSERT_GT (u, 0);
    EXPECT_EQ (u % factor, 0) << "a whole number of base-rate samples";

    // The peak is due at base-rate sample at + u / factor. Dividing by the block size gives the
    // index of the block that holds it, and the 3 adds that block itself and two more after it.
    const int total = ((c.at * factor + u) / factor / c.block + 3) * c.block;
    const auto out = impulseResponse (engine, c.block, total, c.at);
    // This must hold before the lookup below, which indexes the output without a bounds check.
    ASSERT_EQ (out.size(), static_cast<std::size_t> (total * factor));
    EXPECT_EQ (peakIndex (out), static_cast<std::size_t> (c.at * factor + u));
    EXPECT_NEAR (out[static_cast<std::size_t> (c.at * factor + u)], 1.0f, 0.01f) << "about unit gain at the impulse's own samples";

    // After a reset the history is silent again: the same impulse gives the same response.
    engine.reset();
    // The whole response is compared bit for bit, so the smallest remainder of the first run in a
    // resampler or FIFO would fail.
    EXPECT_EQ (impulseResponse (engine, c.block, total, c.at), out);
}

// The impulses fall at different places in their blocks: 1000 in blocks of 64 is the sixteenth
// block at offset 40, 333 in blocks of 100 the fourth at offset 33. The last case is the only 2x
// one, with an odd block size.
INSTANTIATE_TEST_SUITE_P (Table, LegacyOversamplingEngineUpDelay,
                          ::testing::Values (DelayCase { 44100.0, 2, 512, 0 }, DelayCase { 44100.0, 2, 64, 1000 },
                                             DelayCase { 48000.0, 3, 512, 77 }, DelayCase { 96000.0, 3, 100, 333 },
                                             DelayCase { 48000.0, 1, 17, 5 }));

TEST (LegacyOversamplingEngineUp, AnOverflowingFifoResetsTheEngineAndTheNextBlocksKeepTheDelay)
{
    constexpr int block = 128;
    OversamplingEngine engine ({ specAt (48000.0, block), 2, 2, 0 });
    const int u = engine.upsamplers[0]->getLatencyInOutputSamples();

    // Some signal first, so that the reset has history to clear.
    auto noise = blockOf (2, block, 0.3f);
    for (int b = 0; b < 4; ++b)
        (void) engine.processSamplesUp (noise);
    EXPECT_FALSE (engine.logFifoFaults()) << "nothing to tell yet";

    engine.injectUpFifoOverflowForTesting();
    const auto faulted = engine.processSamplesUp (noise);
    // One faulty call counts once, although the block has two channels.
    EXPECT_EQ (engine.getFifoFaultCount(), 1u);
    // The length stays 512 even for the faulty block, so a caller that counts samples does not
    // lose its place.
    EXPECT_EQ (faulted.getNumSamples(), 4 * block);
    for (int c = 0; c < 2; ++c)
    {
        // Both FIFOs must be empty again; a sample left in either would delay that channel from
        // here on.
        EXPECT_EQ (engine.upFifo[c].getFill(), 0);
        for (int i = 0; i < faulted.getNumSamples(); ++i)
            ASSERT_EQ (faulted.getReadPointer (c)[i], 0.0f) << "a block out of step is not passed on";
    }
    EXPECT_TRUE (engine.logFifoFaults());
    // Reporting a fault marks it as told but does not lower the count, which is still 1 at the end
    // of the test.
    EXPECT_FALSE (engine.logFifoFaults()) << "one line per fault";

    // From the next block on an impulse comes out exactly u oversampled samples late.
    const int at = 200;
    const int total = ((4 * at + u) / 4 / block + 3) * block;
    const auto out = impulseResponse (engine, block, total, at, 2);
    EXPECT_EQ (peakIndex (out), static_cast<std::size_t> (4 * at + u));
    // An unchanged count shows that the reset left the FIFOs usable, not that each block was
    // rescued by another reset.
    EXPECT_EQ (engine.getFifoFaultCount(), 1u);
}
} // namespace

} // namespace oversampling_engine_upsampling_test
