/*
 * Drives the smooth stage with constant, noise and burst signals and checks its output, compressor
 * state, telemetry and allocations. `Rig` owns one compressor with its telemetry and feeds signals
 * through `processSmooth` in blocks of 16, overwriting them in place, so tests that need the input
 * copy it or compute from it first. The compressor's state carries over from block to block, which
 * is why a test that varies the amount builds a fresh rig for each value. `modelOutput` is an
 * independent version of the gain law for sample-by-sample comparison.
 */
#include "chain/SmoothStage.h"
#include "dsp/filters/SpecWrapper.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace smooth_stage_test
{

using Tessel2::processSmooth;
using Tessel2::SmoothStage;

namespace
{
constexpr double fs = 48000.0;
constexpr int blockSize = 16;

struct Rig
{
    // Declared before `compressor`, whose initializer uses it; members are initialized in
    // declaration order.
    std::shared_ptr<core::SpecWrapper> spec = std::make_shared<core::SpecWrapper> (blockSize, 2, fs);
    core::dsp::Compressor<float> compressor { spec };
    Tessel2::ChainTelemetry telemetry;

    /** Runs whole signals through the stage, block by block, in place. */
    void run (std::vector<float>& left, std::vector<float>& right, float amount, float on = 1.0f, int channels = 2)
    {
        // Only whole blocks are processed; a remainder below 16 samples would stay unprocessed, so
        // signal lengths are multiples of 16. `right` must be at least as long as `left`, whose
        // size sets the loop.
        for (std::size_t start = 0; start + blockSize <= left.size(); start += blockSize)
        {
            float* table[2] { left.data() + start, right.data() + start };
            processSmooth (compressor, core::dsp::DspBuffer (table, channels, blockSize), on, amount, telemetry, true, 0);
        }
    }
};

/** The stage's gain law in double precision, one channel: the instantaneous level, the quadratic
    knee, attack/release smoothing of a state stored in single precision, the floor, make-up. */
std::vector<double> modelOutput (const std::vector<float>& x, double amount)
{
    const double spm = fs / 1000.0;
    // One-pole coefficients for time constants of 25 ms and 350 ms. At 48 samples per millisecond
    // these are exp(-1/1200) and exp(-1/16800).
    const double attack = std::exp (-1.0 / (25.0 * spm)), release = std::exp (-1.0 / (350.0 * spm));
    // The amount is also the largest reduction in dB: 0.3 allows 0.3 dB, and values above 1 still
    // allow 1 dB.
    const double floorDb = -std::clamp (amount, 0.0, 1.0);
    const double makeup = std::pow (10.0, std::min (2.0 * std::clamp (amount, 0.0, 1.0), 1.0) * 0.1 / 20.0);
    float state = 0.0f;
    std::vector<double> y (x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        // The lower limit turns silence into -120 dB instead of minus infinity, well below the
        // knee, so the target gain is 0.
        const double level = 20.0 * std::log10 (std::max (std::abs (double (x[i])), 1.0e-6));
        // Distance above the -5 dB threshold. The knee spans -9 to +9 around it, so levels from
        // -14 to +4 dB.
        const double o = level + 5.0;
        double g = 0.0;
        // Both branches meet at o = 9: the line gives -0.75 x 9 = -6.75 dB and the knee gives
        // -0.75 x 0.5 x 18^2 / 18 = -6.75 dB.
        if (o > 9.0)
            g = -0.75 * o;
        else if (o > -9.0)
            g = -0.75 * 0.5 * (o + 9.0) * (o + 9.0) / 18.0;
        // Gains are negative, so a target above the state means less reduction is wanted and the
        // slow release applies.
        const double c = g > state ? release : attack;
        state = static_cast<float> (g * (1.0 - c) + state * c);
        // The limit applies to the gain and not to the state. The state can sink below the floor,
        // and the gain then stays there until the release has brought the state back above it.
        const double gain = std::clamp (double (state), floorDb, 0.0);
        y[i] = x[i] * std::pow (10.0, gain * 0.05) * makeup;
    }
    return y;
}

std::vector<float> constant (std::size_t n, float v) { return std::vector<float> (n, v); }
} // namespace

TEST (SmoothStage, FullScaleComputesMinus408DbAndSettlesAtTheFloor)
{
    for (const float amount : { 0.3f, 1.0f })
    {
        Rig rig;
        // One second is 40 attack time constants, enough for the state to settle within the
        // tolerance.
        auto left = constant (48000, 1.0f), right = constant (48000, 1.0f);
        rig.run (left, right, amount);
        // The state follows the knee's -0.75 x 0.5 x 14^2 / 18 dB; the gain stops at the floor.
        EXPECT_NEAR (rig.compressor.getGainState (0), -0.75 * 0.5 * 196.0 / 18.0, 1.0e-3);
        // At amount 1 this is -1 dB of reduction plus 0.1 dB of make-up, so -0.9 dB; at 0.3 it is
        // -0.3 + 0.06 = -0.24 dB.
        const double expected = std::pow (10.0, -amount / 20.0) * SmoothStage::makeupGain (amount);
        EXPECT_NEAR (left.back(), expected, 1.0e-6) << amount;
        EXPECT_NEAR (rig.telemetry.gainReductionReadouts[3], amount, 1.0e-6);
    }
}

TEST (SmoothStage, MinusFourteenDbSitsAtTheLowerKneeEdge)
{
    Rig rig;
    const auto level = static_cast<float> (std::pow (10.0, -14.0 / 20.0));
    // The right channel is negated to show that the level depends on magnitude and not on sign.
    auto left = constant (9600, level), right = constant (9600, -level);
    rig.run (left, right, 1.0f);
    EXPECT_EQ (rig.compressor.getGainState (0), 0.0f);
    EXPECT_EQ (rig.compressor.getGainState (1), 0.0f);
    // Make-up does not depend on reduction: the signal still rises by 0.1 dB here.
    EXPECT_FLOAT_EQ (left.back(), level * SmoothStage::makeupGain (1.0f));
    EXPECT_EQ (rig.telemetry.gainReductionReadouts[3], 0.0f);
}

TEST (SmoothStage, AmountZeroIsBitIdentical)
{
    Rig rig;
    std::mt19937 rng (1);
    std::uniform_real_distribution<float> u (-1.5f, 1.5f);
    std::vector<float> left (4800), right (4800);
    for (auto& v : left)
        v = u (rng);
    for (auto& v : right)
        v = u (rng);
    // At amount 0 the floor and the make-up are both 0 dB, so the factor is exactly 1 even for
    // these samples above full scale. `memcmp` is stricter than `==`, as it also tells -0 from +0.
    const auto l0 = left, r0 = right;
    rig.run (left, right, 0.0f);
    EXPECT_EQ (0, std::memcmp (l0.data(), left.data(), left.size() * sizeof (float)));
    EXPECT_EQ (0, std::memcmp (r0.data(), right.data(), right.size() * sizeof (float)));
}

TEST (SmoothStage, MakeupIsATenthOfADbFromHalfAmountAndHalfThatAtAQuarter)
{
    struct Case
    {
        float amount;
        double makeupDb;
    };
    // Make-up is min(2 x amount, 1) x 0.1 dB with the amount limited to 1, so 0.25 gives 0.05 dB
    // and 2.0 gives the same as 1.0.
    for (const Case c : { Case { 0.25f, 0.05 }, Case { 0.5f, 0.1 }, Case { 0.8f, 0.1 }, Case { 1.0f, 0.1 }, Case { 2.0f, 0.1 } })
    {
        Rig rig;
        // 0.01 is -40 dB, far below the knee, so the measured gain is make-up alone.
        auto left = constant (1600, 0.01f), right = constant (1600, 0.01f);
        rig.run (left, right, c.amount);
        EXPECT_NEAR (20.0 * std::log10 (left.back() / 0.01), c.makeupDb, 1.0e-5) << c.amount;
    }
}

TEST (SmoothStage, HardPannedSignalIsReducedOnItsOwnChannelOnly)
{
    Rig rig;
    std::vector<float> left (24000), right (24000, 0.0f);
    for (std::size_t i = 0; i < left.size(); ++i)
        left[i] = static_cast<float> (0.99 * std::sin (0.05 * double (i)));
    rig.run (left, right, 1.0f);
    EXPECT_LT (rig.compressor.getGainState (0), -0.5f);
    // The channels are not linked: a loud left leaves the right state at exactly zero.
    EXPECT_EQ (rig.compressor.getGainState (1), 0.0f);
    for (const float v : right)
        ASSERT_EQ (v, 0.0f);
}

TEST (SmoothStage, GainsMatchADoublePrecisionModelOfTheLaw)
{
    for (const float amount : { 0.2f, 0.7f, 1.0f })
    {
        Rig rig;
        std::mt19937 rng (7);
        std::normal_distribution<float> noise (0.0f, 1.0f);
        const std::size_t n = 24000;
        std::vector<float> left (n), right (n);
        for (std::size_t i = 0; i < n; ++i)
        {
            // Bursts from -40 to +3 dBFS so the knee, both slopes and the floor are crossed.
            const double envelope = std::pow (10.0, (-40.0 + 43.0 * (0.5 + 0.5 * std::sin (double (i) * 0.0009))) / 20.0);
            left[i] = static_cast<float> (envelope * std::sin (double (i) * 0.07));
            right[i] = static_cast<float> (0.5 * envelope * noise (rng));
        }
        // The model has to run first, since `rig.run` replaces the input with the output.
        const auto modelLeft = modelOutput (left, amount), modelRight = modelOutput (right, amount);
        rig.run (left, right, amount);
        for (std::size_t i = 0; i < n; ++i)
        {
            ASSERT_NEAR (left[i], modelLeft[i], 1.0e-6) << amount << " at " << i;
            ASSERT_NEAR (right[i], modelRight[i], 1.0e-6) << amount << " at " << i;
        }
    }
}

TEST (SmoothStage, OffClearsBothStatesAndTheGainBuffer)
{
    Rig rig;
    auto left = constant (4800, 1.0f), right = constant (4800, 0.9f);
    rig.run (left, right, 1.0f);
    ASSERT_LT (rig.compressor.getGainState (0), -1.0f);
    ASSERT_LT (rig.compressor.getGainState (1), -1.0f);
    float* table[2] { left.data(), right.data() };
    const core::dsp::DspBuffer block (table, 2, blockSize);
    // Leaves non-zero gains in the buffer, so the zeros checked later show that switching off
    // cleared them.
    const auto gains = rig.compressor.computeGains (block, 2, blockSize); // a view of the gain buffer
    ASSERT_NE (gains.getReadPointer (0)[0], 0.0f);

    const auto before = left;
    // Created after the copy above, so that copy's allocation is not counted.
    const t2test::AllocationCounter counter;
    processSmooth (rig.compressor, block, 0.0f, 1.0f, rig.telemetry, true, 0);
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (rig.compressor.getGainState (0), 0.0f);
    EXPECT_EQ (rig.compressor.getGainState (1), 0.0f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < blockSize; ++i)
            EXPECT_EQ (gains.getReadPointer (c)[i], 0.0f);
    // Off means untouched: neither reduction nor make-up reaches the samples.
    EXPECT_EQ (0, std::memcmp (before.data(), left.data(), before.size() * sizeof (float)));
}

TEST (SmoothStage, AudioPathAllocatesNothingAndFeedsTheCapture)
{
    Rig rig;
    rig.telemetry.prepare (blockSize, fs);
    auto left = constant (blockSize, 1.0f), right = constant (blockSize, 1.0f);
    float* table[2] { left.data(), right.data() };
    const core::dsp::DspBuffer block (table, 2, blockSize);
    auto& capture = rig.telemetry.grCapture;
    const t2test::AllocationCounter counter;
    // 3000 blocks of 16 samples make one second, long enough for the reductions to settle. The
    // signals are refilled because each pass overwrites them.
    for (int b = 0; b < 3000; ++b)
    {
        std::fill (left.begin(), left.end(), 1.0f);
        std::fill (right.begin(), right.end(), 1.0f);
        capture.start (true, blockSize);
        processSmooth (rig.compressor, block, 1.0f, 1.0f, rig.telemetry, true, 0);
        // A second pass over the left channel alone, between the same `start` and `advance`, so
        // its reduction adds to the first. Its input is about -0.9 dB, still loud enough to reach
        // the 1 dB floor.
        processSmooth (rig.compressor, block.getChannelRange (0, 1), 1.0f, 1.0f, rig.telemetry, true, 0);
        capture.advance (false);
    }
    EXPECT_EQ (counter.allocations(), 0u);
    // The combined trace carries the two passes' reductions: 1 dB each, once settled.
    EXPECT_NEAR (20.0 * std::log10 (capture.blockGains[0].back()), -2.0, 1.0e-3);
}

} // namespace smooth_stage_test
