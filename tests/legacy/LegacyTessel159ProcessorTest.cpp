// The first-edition chain: its build (the spec, its "block" pool, the engine on the request's rate,
// block and channels, and half a second of silence run through it in host-sized blocks), the
// parameter push, its reset and its readouts.

#include "legacy/LegacyTessel159Processor.h"
#include "legacy/core/dsp/BufferPoolCollection.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace legacy_tessel159_processor_test
{

namespace
{
using Tessel2::ChainPrepareRequest;
using Tessel2::legacy::LegacyTessel159Processor;

// The built state keeps these very addresses, as a later test compares the pointers, so the arrays
// must outlive each chain built from them. Their lengths differ, 4 and 2, so that a mix-up of the
// monitor and phone responses fails the size checks too.
const std::array<unsigned char, 4> monitorBytes { 'R', 'I', 'F', 'F' };
const std::array<unsigned char, 2> phoneBytes { 'R', 'I' };

// The last argument picks the oversampling row and goes to build() first; callers that leave it
// out get row 1. Settings are default-constructed, so a test that needs others writes them into
// the chain afterwards and calls pushParameters().
std::shared_ptr<LegacyTessel159Processor> buildFor (double rate, int block, int channels, int factor = 1)
{
    ChainPrepareRequest request;
    request.sampleRate = rate;
    request.blockSize = block;
    request.numChannels = channels;
    request.generation = 1;
    request.valid = true;
    const Tessel2::legacy::MonitorResponses responses { monitorBytes.data(), monitorBytes.size(), phoneBytes.data(), phoneBytes.size() };
    return LegacyTessel159Processor::build (factor, request, Tessel2::LegacySettings {}, responses);
}

// One host setup with the warm-up length it must lead to. The count is written out by hand instead
// of being computed, so that it can be checked against both the chain and the formula at the end
// of the test.
struct WarmUpCase
{
    double rate;
    int block;
    std::int64_t blocks;
};

class LegacyWarmUp : public ::testing::TestWithParam<WarmUpCase>
{
};

TEST_P (LegacyWarmUp, RunsHalfASecondOfSilenceInHostBlocks)
{
    const auto [rate, block, blocks] = GetParam();
    const auto chain = buildFor (rate, block, 2);
    ASSERT_NE (chain, nullptr);
    EXPECT_EQ (chain->getWarmUpBlocks(), blocks);
    const auto& engine = *chain->getState().engine;
    EXPECT_EQ (engine.getProcessedBlocks(), static_cast<std::uint64_t> (blocks));
    // The warm-up runs whole blocks and does not shorten the last one: 44 blocks of 512 are 22528
    // samples, a little over the 22050 that make half a second at 44.1 kHz.
    EXPECT_EQ (engine.getProcessedSamples(), static_cast<std::uint64_t> (blocks * block));
    // The total alone would also be right if the silence went through in one large call; this
    // shows that no call exceeded the host's block.
    EXPECT_EQ (engine.getLargestBlock(), block);
    // An independent count: ceil(0.5 s x rate / block).
    EXPECT_EQ (blocks, static_cast<std::int64_t> (std::ceil (0.5 * rate / block)));
}

// 22050 / 512 is 43.07 and rounds up to 44, while 24000 / 480 and 48000 / 1000 divide evenly and
// must not gain an extra block. The block of 1 is the smallest size and gives one block per
// sample.
INSTANTIATE_TEST_SUITE_P (Rates, LegacyWarmUp,
                          ::testing::Values (WarmUpCase { 44100.0, 512, 44 }, WarmUpCase { 48000.0, 480, 50 },
                                             WarmUpCase { 44100.0, 1, 22050 }, WarmUpCase { 96000.0, 1000, 48 }));

TEST (LegacyChainBuild, TakesTheRequestsRateBlockAndChannelsClamped)
{
    // 0 and 3 lie just outside the supported one or two channels and must land on the nearer end.
    for (const int asked : { 0, 1, 2, 3 })
    {
        SCOPED_TRACE (asked);
        const auto chain = buildFor (48000.0, 300, asked);
        const auto& spec = *chain->getState().spec;
        const int expected = asked <= 1 ? 1 : 2;
        EXPECT_EQ (spec.numChannels, expected);
        EXPECT_EQ (spec.maxBlockSize, 300);
        EXPECT_DOUBLE_EQ (spec.sampleRate, 48000.0);
        EXPECT_DOUBLE_EQ (spec.samplesPerMs, 48.0);
        // The warm-up buffer has the chain's channels.
        EXPECT_EQ (chain->getState().engine->getLastChannelCount(), expected);
        EXPECT_EQ (chain->getState().engine->getPreparedChannels(), expected);
    }
    // A block of 0 is one sample.
    const auto single = buildFor (8000.0, 0, 2);
    // Half a second at 8 kHz is 4000 samples, so 4000 warm-up blocks show that the count is worked
    // out from the corrected size of 1 and not from the 0 in the request.
    EXPECT_EQ (single->getState().spec->maxBlockSize, 1);
    EXPECT_EQ (single->getWarmUpBlocks(), 4000);
}

TEST (LegacyChainBuild, TheBlockPoolFollowsTheHostBlockEvenBelow48Samples)
{
    // Registered while the spec held its placeholder 512 samples, the pool follows the block.
    for (const int block : { 32, 300, 2048 })
    {
        SCOPED_TRACE (block);
        // 32 and 300 are below the placeholder length and 2048 is above it, so the buffers are
        // seen both to shrink and to grow.
        const auto chain = buildFor (44100.0, block, 2);
        const auto* pool = chain->getState().spec->pools->lookup ("block");
        ASSERT_NE (pool, nullptr);
        EXPECT_EQ (pool->getCount(), 10);
        EXPECT_EQ (pool->getLengthSamples(), block);
    }
}

TEST (LegacyChainBuild, KeepsTheOversamplingRowTheResponsesAndASettledState)
{
    // The argument is a row and not an exponent: row 1 gives exponent 2. The values -1 and 7 fall
    // outside rows 0 to 2 and are limited to the ends, giving exponent 0 with quality 1 and
    // exponent 3 with quality 0.
    const auto off = buildFor (44100.0, 512, 2, -1);
    const auto on = buildFor (44100.0, 512, 2, 1);
    const auto ultra = buildFor (44100.0, 512, 2, 7);
    EXPECT_EQ (off->getState().engine->getOversamplingExponent(), 0);
    EXPECT_EQ (off->getState().engine->getOversamplingQuality(), 1);
    EXPECT_EQ (on->getState().engine->getOversamplingExponent(), 2);
    EXPECT_EQ (on->getState().engine->getOversamplingQuality(), 0);
    EXPECT_EQ (ultra->getState().oversamplingExponent, 3);
    EXPECT_EQ (ultra->getState().engine->getOversamplingQuality(), 0);

    const auto& state = on->getState();
    EXPECT_EQ (state.monitorIr, monitorBytes.data());
    EXPECT_EQ (state.monitorIrSize, monitorBytes.size());
    EXPECT_EQ (state.phoneIr, phoneBytes.data());
    EXPECT_EQ (state.phoneIrSize, phoneBytes.size());
    EXPECT_FALSE (state.engine->meteringOn.load());
    EXPECT_EQ (on->getLatencySamples(), state.engine->latencySamples);
    EXPECT_GT (on->getLatencySamples(), 0);
    EXPECT_EQ (on->getFixedBlockLength(), 0);
}

TEST (LegacyChainBuild, PushesItsSettingsIntoItsOwnParameterSet)
{
    auto chain = buildFor (44100.0, 64, 2);
    auto& parameters = chain->getState().parameters;
    chain->settings.outputGain = -6.0f;
    chain->settings.truePeak = true;
    chain->settings.pass = true;
    chain->pushParameters();
    EXPECT_NEAR (parameters.outputGain->get(), -6.0f, 1.0e-5f);
    EXPECT_TRUE (parameters.truePeak->get());
    EXPECT_TRUE (parameters.pass->get());
}

TEST (LegacyChainBuild, ChoiceIndicesAreLimitedToTheirSteps)
{
    auto chain = buildFor (44100.0, 64, 2);
    // Bound once to the parameter object itself, so the checks below hold only if each push writes
    // into that same object and does not put a new one in its place.
    auto& midEqSelect = *chain->getState().parameters.midEqSelect;
    const int last = midEqSelect.choices.size() - 1;
    // The table below is written for three choices, with 2 as the highest index. If the list of
    // choices changes, the test stops here and the table has to be adapted.
    ASSERT_EQ (last, 2);
    struct Case
    {
        std::int32_t index;
        int pushed;
    };
    for (const auto [index, pushed] : { Case { 1, 1 }, Case { 2, 2 }, Case { 3, 2 }, Case { 1000, 2 }, Case { -1, 0 }, Case { -70000, 0 } })
    {
        SCOPED_TRACE (index);
        chain->settings.midEqSelect = index;
        chain->pushParameters();
        EXPECT_EQ (midEqSelect.getIndex(), pushed);
    }
}

TEST (LegacyChainBuild, TheMonitorModeArrivesAsZeroAndUnityOffWhateverTheSettingsHold)
{
    auto chain = buildFor (44100.0, 64, 2);
    auto& parameters = chain->getState().parameters;
    auto& engine = *chain->getState().engine;
    // Unity goes from true to false so that the engine's flag has to be cleared as well as set.
    // The trace names only the mode; the unity value of a failing pass shows in the last check.
    for (const bool unity : { true, false })
        for (const std::int32_t mode : { 0, 1, 3, 5, 9, -2 })
        {
            SCOPED_TRACE (mode);
            chain->settings.monitorMode = mode;
            chain->settings.unity = unity;
            chain->pushParameters();
            // The push deliberately parts from the settings here: these two parameters stay at
            // rest, so neither can be read to learn the current mode or unity.
            EXPECT_EQ (parameters.monitorMode->getIndex(), 0);
            EXPECT_FALSE (parameters.unity->get());
            // The settings' unity goes to the engine's own flag.
            EXPECT_EQ (engine.unityActive, unity);
        }
}

TEST (LegacyChainBuild, AResetRestartsTheReadoutsAndTheNextBlockClearsTheLoudnessMeters)
{
    auto chain = buildFor (48000.0, 480, 2);
    auto& engine = *chain->getState().engine;
    // Written straight into the engine, with a different value in each field, so that a swap of
    // left and right or of the two loudness values would show. The readouts must return them
    // unconverted, hence the exact comparisons.
    engine.outputIntegratedLufs = -14.0f;
    engine.outputShortTermLufs = -12.0f;
    engine.outputPeakHold[0] = 0.5f;
    engine.outputPeakHold[1] = 0.25f;
    engine.loudLimiterGain[0] = 0.7f;
    engine.loudLimiterGain[1] = 0.8f;
    auto first = chain->readLegacyMeterReadouts();
    EXPECT_EQ (first.integratedLufs, -14.0f);
    EXPECT_EQ (first.shortTermLufs, -12.0f);
    EXPECT_EQ (first.outputPeakL, 0.5f);
    EXPECT_EQ (first.outputPeakR, 0.25f);
    EXPECT_EQ (first.gainReductionL, 0.7f);
    EXPECT_EQ (first.gainReductionR, 0.8f);

    // Both meters hold a reading before the reset.
    core::dsp::DspBuffer loud;
    loud.setSize (2, 480);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 480; ++i)
            loud.getWritePointer (ch)[i] = static_cast<float> (0.5 * std::sin (0.1 * i));
    // 400 blocks of 480 samples are 4 s at 48 kHz, longer than the 3 s window over which
    // short-term loudness is commonly measured.
    for (int block = 0; block < 400; ++block)
    {
        engine.outputLoudnessStereo.process (loud);
        engine.outputLoudnessMono.process (loud.getChannelRange (0, 1));
    }
    ASSERT_GT (engine.outputLoudnessStereo.shortTermLufs, -100.0f);
    ASSERT_GT (engine.outputLoudnessMono.shortTermLufs, -100.0f);

    // Called through the base type, as a caller that knows only a PreparedChain would do it.
    static_cast<Tessel2::PreparedChain&> (*chain).reset();
    const auto readouts = chain->readLegacyMeterReadouts();
    EXPECT_EQ (readouts.integratedLufs, -120.0f);
    EXPECT_EQ (readouts.shortTermLufs, -120.0f);
    EXPECT_EQ (readouts.outputPeakL, 0.0f);
    EXPECT_EQ (readouts.outputPeakR, 0.0f);
    EXPECT_EQ (readouts.gainReductionL, 0.0f);
    EXPECT_EQ (readouts.gainReductionR, 0.0f);
    // The reset itself only raises this flag for the meters; clearing them is left to the next
    // processed block. The readouts above are already at their rest values before that block runs.
    EXPECT_TRUE (engine.loudnessResetPending.load());

    core::dsp::DspBuffer quiet, metering;
    quiet.setSize (2, 480);
    metering.setSize (2, 480);
    quiet.clear();
    // Silence goes in so that nothing new is measured in the block that carries out the clearing.
    // The meters then show their own floor of -300, which differs from the -120 the readouts were
    // given by the reset.
    chain->processLegacy (quiet, nullptr, metering);
    EXPECT_FALSE (engine.loudnessResetPending.load());
    EXPECT_EQ (engine.outputLoudnessStereo.shortTermLufs, -300.0f);
    EXPECT_EQ (engine.outputLoudnessMono.shortTermLufs, -300.0f);
    EXPECT_EQ (engine.outputLoudnessStereo.integratedLufs, -300.0f);
}

TEST (LegacyChainBuild, AChainWithoutReadoutsReadsZeros)
{
    // Overrides only these three methods, so the readouts come from the base class's default.
    struct Plain final : Tessel2::PreparedChain
    {
        std::int32_t getLatencySamples() const noexcept override { return 0; }
        std::int32_t getFixedBlockLength() const noexcept override { return 16; }
        void resetChain() noexcept override {}
    } plain;
    // Loudness reads 0 here as well, unlike the -120 of a legacy chain after a reset.
    const auto r = plain.readLegacyMeterReadouts();
    for (const float v : { r.integratedLufs, r.shortTermLufs, r.outputPeakL, r.outputPeakR, r.gainReductionL, r.gainReductionR })
        EXPECT_EQ (v, 0.0f);
}

TEST (LegacyChainBuild, AtEachOversamplingSettingAnImpulseComesOutAtTheReportedLatency)
{
    // A host compensates the latency the chain reports: through the wrapper, after its warm-up,
    // the output must come exactly that late ("Off", "On" and "Ultra").
    constexpr int block = 256;
    for (const int row : { 0, 1, 2 })
    {
        SCOPED_TRACE (row);
        auto chain = buildFor (44100.0, block, 2, row);
        const int latency = chain->getLatencySamples();
        ASSERT_GT (latency, 0);
        core::dsp::DspBuffer audio, metering;
        audio.setSize (2, block);
        metering.setSize (2, block);
        int peakAt = -1;
        float peak = 0.0f;
        // Runs far enough to include the expected sample with at least one block to spare. With a
        // latency of 300, for example, the blocks start at 0, 256, 512 and 768, which covers
        // samples 0 to 1023.
        for (int start = 0; start < latency + 2 * block; start += block)
        {
            // The chain writes its output over its input, so without this the previous block's
            // output would be fed in again.
            audio.clear();
            if (start == 0)
                audio.getWritePointer (0)[0] = audio.getWritePointer (1)[0] = 0.1f;
            chain->processLegacy (audio, nullptr, metering);
            // The strict comparison keeps the earliest of equal peaks, and start + i counts from
            // the impulse at sample 0, so peakAt is directly the delay in samples.
            for (int i = 0; i < block; ++i)
                if (std::abs (audio.getReadPointer (1)[i]) > peak)
                {
                    peak = std::abs (audio.getReadPointer (1)[i]);
                    peakAt = start + i;
                }
        }
        EXPECT_EQ (peakAt, latency);
        // Half the impulse's height of 0.1: a peak found in mere residue would not pass.
        EXPECT_GT (peak, 0.05f);
    }
}
} // namespace

} // namespace legacy_tessel159_processor_test
