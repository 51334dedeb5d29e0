/*
 * Drives SilkStage and MultiStage with synthetic stereo material in blocks of 16 samples and
 * checks settings, gains, telemetry and state. Signal supplies the samples and hands out blocks
 * over its own vectors, so a test copies them first when it needs the input for comparison.
 * MultiRig joins a MultiStage with the three compressors and the telemetry it is called with, and
 * keeps their state across runs. Several tests depend on that carry-over: they first bring a stage
 * into a known condition, then change one setting and look at the difference.
 */
#include "chain/BandStages.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace band_stages_test
{

using Tessel2::MultiSettings;
using Tessel2::MultiStage;
using Tessel2::SilkStage;

namespace
{
constexpr int blockSize = 16;

std::shared_ptr<core::SpecWrapper> makeSpec (double fs = 48000.0)
{
    return std::make_shared<core::SpecWrapper> (blockSize, 2, fs);
}

/** The tone controls' Mid frequency for "midEqSelect" m: 800 x 2^(4m) up to 0.5, then
    3200 x 3.125^(2 (m - 0.5)). */
float midFrequencyFor (double m)
{
    m = std::clamp (m, 0.0, 1.0);
    // Both branches meet at 3200 Hz: 800 x 2^2 at m = 0.5 from below and 3200 x 3.125^0 from
    // above. The top, m = 1, gives 3200 x 3.125 = 10000 Hz.
    return static_cast<float> (m <= 0.5 ? 800.0 * std::pow (2.0, 4.0 * m) : 3200.0 * std::pow (3.125, 2.0 * (m - 0.5)));
}

// Noise on a slow sine at the left and on a faster one at the right, so the channels differ. The
// seed is fixed, so repeated runs get the same samples; a second seed gives a test fresh material.
struct Signal
{
    std::vector<float> left, right;
    explicit Signal (std::size_t n, unsigned seed = 1) : left (n), right (n)
    {
        std::mt19937 rng (seed);
        std::normal_distribution<float> noise (0.0f, 0.2f);
        for (std::size_t i = 0; i < n; ++i)
        {
            left[i] = 0.5f * std::sin (0.01f * float (i)) + noise (rng);
            right[i] = 0.4f * std::sin (0.2f * float (i)) + noise (rng);
        }
    }
    // The buffer is built on pointers into the vectors, so start + 16 must not exceed their
    // length. The pointer table is a member so that it outlives this call; the next call
    // overwrites it.
    core::dsp::DspBuffer block (std::size_t start, int channels = 2)
    {
        table[0] = left.data() + start;
        table[1] = right.data() + start;
        return core::dsp::DspBuffer (table, channels, blockSize);
    }
    float* table[2] {};
};

struct MultiRig
{
    // Must stay the first member: stage and compressors are initialised from it, and members are
    // initialised in declaration order.
    std::shared_ptr<core::SpecWrapper> spec;
    MultiStage stage;
    core::dsp::Compressor<float> low, mid, high;
    Tessel2::ChainTelemetry telemetry;
    explicit MultiRig (double fs = 48000.0) : spec (makeSpec (fs)), stage (spec), low (spec), mid (spec), high (spec) {}
    MultiStage::BandCompressors compressors() { return { &low, &mid, &high }; }
    void run (Signal& signal, const MultiSettings& settings, int channels = 2)
    {
        // Takes whole blocks only; a remainder shorter than 16 samples stays unprocessed.
        for (std::size_t start = 0; start + blockSize <= signal.left.size(); start += blockSize)
            stage.processMulti (signal.block (start, channels), settings, compressors(), telemetry, true);
    }
};
} // namespace

//==============================================================================
TEST (SilkStage, OffLeavesTheBlockUnchangedAndUnsplit)
{
    SilkStage stage (makeSpec());
    Tessel2::ChainTelemetry telemetry;
    Signal signal (1600);
    const auto left = signal.left, right = signal.right;
    for (std::size_t start = 0; start < 1600; start += blockSize)
        stage.processSilk (signal.block (start), 0.0f, telemetry, true);
    // Compares bytes rather than values, so even a zero that changed its sign would fail.
    EXPECT_EQ (0, std::memcmp (left.data(), signal.left.data(), left.size() * sizeof (float)));
    EXPECT_EQ (0, std::memcmp (right.data(), signal.right.data(), right.size() * sizeof (float)));
    // Unchanged output alone could also come from a split that recombines perfectly. No counted
    // path and a still-zero filter state show that the crossover was not run.
    const auto paths = stage.silkCrossover.getPathCounts();
    EXPECT_EQ (paths.interpolated + paths.perSample, 0u);
    EXPECT_EQ (stage.silkCrossover.getAnalysisSection (0, 0).s1, 0.0f);
    EXPECT_EQ (stage.getSwitchResetCount(), 0u);
}

TEST (SilkStage, DepthsAndMakeupsFollowTheChoice)
{
    struct Case
    {
        float choice;
        double depth, makeup;
    };
    // 2.6 rounds to 3 and 7 is capped at 3, so the last three cases share one result. For choice 1
    // the amount is 0.01 and the model gives 0.3 x log10 (1.084375) = 0.010554. The literals check
    // the model first, then the model checks the stage.
    for (const Case c : { Case { 1.0f, 0.010554, 1.0423 }, Case { 2.0f, 0.020316, 1.0815 }, Case { 3.0f, 0.029398, 1.1179 },
                          Case { 2.6f, 0.029398, 1.1179 }, Case { 7.0f, 0.029398, 1.1179 } })
    {
        // Independent of the stage: 0.3 log10 (1 + 0.375 x 9 x 2.5 x amount), in double.
        const double amount = 0.01 * std::min (3.0, double (std::round (c.choice)));
        const double model = 0.3 * std::log10 (1.0 + 0.375 * 9.0 * 2.5 * amount);
        EXPECT_NEAR (model, c.depth, 1.0e-6);
        SilkStage stage (makeSpec());
        Tessel2::ChainTelemetry telemetry;
        Signal signal (blockSize);
        stage.processSilk (signal.block (0), c.choice, telemetry, true);
        EXPECT_NEAR (stage.silk.getDepth(), model, 1.0e-7) << c.choice;
        EXPECT_NEAR (SilkStage::makeupFor (stage.silk.getDepth()), c.makeup, 1.0e-4) << c.choice;
        EXPECT_NEAR (stage.silk.getBandGain (2), 1.0 + 4.01187229 * model, 1.0e-6);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ (stage.silk.getBandCompressor (i).getRatio(), 1.01) << i;
    }
}

TEST (SilkStage, LowBandGainIsExactlyOneWhileTheOthersCarryGain)
{
    SilkStage stage (makeSpec());
    Tessel2::ChainTelemetry telemetry;
    Signal signal (9600);
    bool midMoved = false, highMoved = false;
    for (std::size_t start = 0; start < 9600; start += blockSize)
    {
        stage.processSilk (signal.block (start), 3.0f, telemetry, true);
        ASSERT_EQ (telemetry.silkBandGains[0], 1.0f);
        ASSERT_EQ (telemetry.silkBandGains[1], 1.0f);
        // Collected over all 600 blocks, because a single block may well carry a gain of exactly
        // 1; one departure is enough. The low band's two values, by contrast, must hold in every
        // block.
        midMoved = midMoved || telemetry.silkBandGains[2] != 1.0f;
        highMoved = highMoved || telemetry.silkBandGains[4] != 1.0f;
    }
    EXPECT_TRUE (midMoved);
    EXPECT_TRUE (highMoved);
    EXPECT_TRUE (std::isfinite (signal.left.back()));
}

// Ten blocks in each state show that the count follows changes of state, not blocks: 1 after
// switching on, 2 after switching off. The zero filter state at the end shows that the second
// reset cleared the crossover.
TEST (SilkStage, SwitchingOffAfter3xResetsOnce)
{
    SilkStage stage (makeSpec());
    Tessel2::ChainTelemetry telemetry;
    Signal signal (blockSize * 20);
    for (int b = 0; b < 10; ++b)
        stage.processSilk (signal.block (0), 3.0f, telemetry, false);
    EXPECT_EQ (stage.getSwitchResetCount(), 1u); // the switch on
    EXPECT_TRUE (stage.silkActive);
    for (int b = 0; b < 10; ++b)
        stage.processSilk (signal.block (0), 0.0f, telemetry, false);
    EXPECT_EQ (stage.getSwitchResetCount(), 2u);
    EXPECT_FALSE (stage.silkActive);
    EXPECT_EQ (stage.silkCrossover.getAnalysisSection (0, 0).s1, 0.0f);
}

//==============================================================================
TEST (MultiStage, CrossoverFollowsTheMidFrequency)
{
    struct Case
    {
        double select, fs;
        float lowMid, midHigh;
    };
    // The edges are the mid frequency divided and multiplied by 2.75: 800 Hz gives 290.909 and
    // 2200 Hz. At 10000 Hz the upper edge would be 27500 Hz, but it is capped at 0.499 of the
    // sample rate, taken as at least 24000. So 48 kHz gives 23952 Hz, 96 kHz keeps 27500 Hz, and
    // 22.05 kHz gives 11976 Hz.
    for (const Case c : { Case { 0.0, 48000.0, 290.90909f, 2200.0f }, Case { 0.5, 48000.0, 1163.6364f, 8800.0f },
                          Case { 1.0, 48000.0, 3636.3635f, 0.499f * 48000.0f }, Case { 1.0, 44100.0, 3636.3635f, 0.499f * 44100.0f },
                          Case { 1.0, 96000.0, 3636.3635f, 27500.0f }, Case { 1.0, 22050.0, 3636.3635f, 0.499f * 24000.0f } })
    {
        MultiRig rig (c.fs);
        MultiSettings settings;
        settings.midFrequencyHz = midFrequencyFor (c.select);
        Signal signal (blockSize);
        rig.run (signal, settings);
        EXPECT_NEAR (rig.stage.multiCrossover.getRequestedLowMidHz(), c.lowMid, c.lowMid * 2.0e-6f) << c.select << " " << c.fs;
        EXPECT_NEAR (rig.stage.multiCrossover.getRequestedMidHighHz(), c.midHigh, c.midHigh * 2.0e-6f) << c.select << " " << c.fs;
        const auto expected = std::min (0.499 * std::max (c.fs, 24000.0), 27500.0);
        if (c.select == 1.0)
        {
            EXPECT_NEAR (rig.stage.multiCrossover.getRequestedMidHighHz(), expected, expected * 2.0e-6);
        }
    }
}

TEST (MultiStage, UnchangedMidFrequencyDoesNotRedesignTheCrossover)
{
    MultiRig rig;
    MultiSettings settings;
    settings.midFrequencyHz = 3200.0f; // the construction edges
    Signal signal (1600);
    rig.run (signal, settings);
    EXPECT_EQ (rig.stage.getCrossoverDesignCount(), 0u);
    settings.midFrequencyHz = 1600.0f;
    rig.run (signal, settings);
    EXPECT_EQ (rig.stage.getCrossoverDesignCount(), 1u);
    settings.midFrequencyHz = std::nextafter (1600.0f, 2000.0f); // within the float tolerance
    rig.run (signal, settings);
    EXPECT_EQ (rig.stage.getCrossoverDesignCount(), 1u);
    settings.midFrequencyHz = 400.0f; // clamped to 800 Hz
    rig.run (signal, settings);
    settings.midFrequencyHz = 700.0f; // the same clamped edges
    rig.run (signal, settings);
    // Covers both runs above: 400 Hz causes one new design and 700 Hz none. Comparing the
    // requested frequencies instead of the clamped ones would make it 3.
    EXPECT_EQ (rig.stage.getCrossoverDesignCount(), 2u);
}

TEST (MultiStage, BandSwitchedOffPassesWithAZeroReadout)
{
    MultiRig rig;
    MultiSettings settings;
    settings.thresholdsDb = { -24.0f, -24.0f, -45.2f };
    Signal loud (9600);
    rig.run (loud, settings);
    // The mid band must really be compressing before it is switched off, or the zeros expected
    // afterwards would prove nothing. The readout is a positive amount of reduction, the gain
    // state a negative gain.
    ASSERT_GT (rig.telemetry.gainReductionReadouts[1], 0.5f);
    ASSERT_LT (rig.mid.getGainState (0), -0.5f);

    settings.bandOn = { true, false, true };
    // A single block, so the readout, the gains and the compressor state must be back at rest at
    // once, without a fade over several blocks. The low band's readout staying above 0 shows that
    // only the mid band was affected.
    Signal more (blockSize, 4);
    rig.run (more, settings);
    EXPECT_EQ (rig.telemetry.gainReductionReadouts[1], 0.0f);
    EXPECT_EQ (rig.telemetry.multiBandGains[2], 1.0f);
    EXPECT_EQ (rig.telemetry.multiBandGains[3], 1.0f);
    EXPECT_EQ (rig.mid.getGainState (0), 0.0f);
    EXPECT_EQ (rig.mid.getGainState (1), 0.0f);
    EXPECT_GT (rig.telemetry.gainReductionReadouts[0], 0.0f);

    // All bands off: the block is split and recombined with unity gains, which is the identity.
    settings.bandOn = { false, false, false };
    Signal quiet (3200, 9);
    const auto left = quiet.left, right = quiet.right;
    rig.run (quiet, settings);
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        ASSERT_EQ (quiet.left[i], left[i]) << i;
        ASSERT_EQ (quiet.right[i], right[i]) << i;
    }
    for (int b = 0; b < 3; ++b)
        EXPECT_EQ (rig.telemetry.gainReductionReadouts[static_cast<std::size_t> (b)], 0.0f);
}

TEST (MultiStage, ThresholdsAreClampedPerBand)
{
    struct Case
    {
        std::array<float, 3> requested, applied;
    };
    // One case below the range, one above it and one inside it, which must pass unchanged. The
    // lower limit is -24 for the low and mid bands and -45.2 for the high band; the upper limit is
    // 10 for all three.
    for (const Case c : { Case { { -30.0f, -30.0f, -50.0f }, { -24.0f, -24.0f, -45.2f } }, Case { { 15.0f, 20.0f, 11.0f }, { 10.0f, 10.0f, 10.0f } },
                          Case { { -3.0f, -20.0f, -40.0f }, { -3.0f, -20.0f, -40.0f } } })
    {
        MultiRig rig;
        MultiSettings settings;
        settings.thresholdsDb = c.requested;
        Signal signal (blockSize);
        rig.run (signal, settings);
        EXPECT_FLOAT_EQ (static_cast<float> (rig.low.getThreshold()), c.applied[0]);
        EXPECT_FLOAT_EQ (static_cast<float> (rig.mid.getThreshold()), c.applied[1]);
        EXPECT_FLOAT_EQ (static_cast<float> (rig.high.getThreshold()), c.applied[2]);
        EXPECT_EQ (rig.low.getKneeWidth(), 18.0);
        EXPECT_EQ (rig.low.getRatio(), 2.5);
        // Follows from the ratio: 1 / 2.5 - 1 = -0.6.
        EXPECT_DOUBLE_EQ (rig.low.getSlope(), -0.6);
        EXPECT_EQ (rig.high.getGainFloor(), -60.0);
        EXPECT_EQ (rig.mid.getAttackTime(), 15.0);
        EXPECT_EQ (rig.high.getReleaseTime(), 80.0);
    }
}

TEST (MultiStage, SteadyBandAtItsThresholdSettlesAtTheKneeReduction)
{
    // DC stays in the low band: at the threshold level the knee's reduction is -0.6 x 81 / 36.
    MultiRig rig;
    MultiSettings settings;
    // Only the low threshold is within reach of the signal; 10 keeps the other two bands idle.
    settings.thresholdsDb = { -20.0f, 10.0f, 10.0f };
    const auto level = static_cast<float> (std::pow (10.0, -20.0 / 20.0));
    // 96000 samples are 2 seconds at 48 kHz, long enough for the gain to settle within the
    // tolerance.
    Signal signal (96000);
    std::fill (signal.left.begin(), signal.left.end(), level);
    std::fill (signal.right.begin(), signal.right.end(), level);
    rig.run (signal, settings);
    EXPECT_NEAR (rig.low.getGainState (0), -1.35, 2.0e-3);
    EXPECT_NEAR (rig.low.getGainState (1), -1.35, 2.0e-3);
    EXPECT_NEAR (rig.telemetry.gainReductionReadouts[0], 1.35, 2.0e-3);
    EXPECT_NEAR (rig.telemetry.multiBandGains[0], std::pow (10.0, -1.35 / 20.0), 1.0e-4);
    // The level is 0.1 and a gain of -1.35 dB is a factor of about 0.856, so the last sample
    // should be near 0.0856.
    EXPECT_NEAR (signal.left.back(), level * std::pow (10.0, -1.35 / 20.0), 1.0e-4);
    EXPECT_EQ (rig.telemetry.gainReductionReadouts[1], 0.0f);
}

TEST (MultiStage, MonoBlockLeavesTheRightBandValuesAtOne)
{
    MultiRig rig;
    MultiSettings settings;
    settings.thresholdsDb = { -24.0f, -24.0f, -45.2f };
    Signal signal (9600);
    rig.run (signal, settings, 1);
    // The gains are stored as left and right pairs per band, low to high: index 0 is low left, 1
    // low right and 5 high right. With one channel the odd entries have nothing to report and stay
    // at 1.
    EXPECT_LT (rig.telemetry.multiBandGains[0], 1.0f);
    EXPECT_EQ (rig.telemetry.multiBandGains[1], 1.0f);
    EXPECT_EQ (rig.telemetry.multiBandGains[5], 1.0f);
    EXPECT_TRUE (std::isfinite (signal.left.back()));
}

TEST (BandStages, AudioPathsAllocateNothing)
{
    auto spec = makeSpec();
    SilkStage silk (spec);
    MultiRig rig;
    Signal signal (blockSize * 200);
    MultiSettings settings;
    settings.thresholdsDb = { -24.0f, -24.0f, -45.2f };
    // Created after the stages, the signal and the settings, so that their own allocations stay
    // out of the count that must be zero.
    const t2test::AllocationCounter counter;
    for (int b = 0; b < 200; ++b)
    {
        // The differing periods mix the conditions: mono every third block, silk toggled every 50
        // blocks, the crossover moved every 40 and the mid band switched every 30. Resets and
        // crossover redesigns thus happen while allocations are counted, not only steady
        // processing.
        const auto block = signal.block (static_cast<std::size_t> (b) * blockSize, (b % 3) == 0 ? 1 : 2);
        silk.processSilk (block, (b / 50) % 2 == 0 ? 3.0f : 0.0f, rig.telemetry, true);
        settings.midFrequencyHz = (b / 40) % 2 == 0 ? 3200.0f : 1000.0f;
        settings.bandOn[1] = (b / 30) % 2 == 0;
        rig.stage.processMulti (block, settings, rig.compressors(), rig.telemetry, (b % 2) == 0);
    }
    silk.reset();
    rig.stage.reset();
    EXPECT_EQ (counter.allocations(), 0u);
}

} // namespace band_stages_test
