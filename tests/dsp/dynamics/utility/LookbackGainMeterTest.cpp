#include "dsp/dynamics/utility/LookbackGainMeter.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace lookback_gain_meter_test
{

using core::dsp::LookbackGainMeter;

namespace
{
constexpr double rate = 48000.0;

std::shared_ptr<core::SpecWrapper> makeSpec()
{
    return std::make_shared<core::SpecWrapper> (512, 2, rate);
}

/** Feeds a mono signal as its owner does: x^2 and |x| per sample, in chunks of 64. */
void feed (LookbackGainMeter& meter, const std::vector<float>& x, std::size_t from, std::size_t to)
{
    float power[64], peak[64];
    for (std::size_t start = from; start < to; start += 64)
    {
        const auto n = std::min<std::size_t> (64, to - start);
        for (std::size_t i = 0; i < n; ++i)
        {
            power[i] = x[start + i] * x[start + i];
            peak[i] = std::abs (x[start + i]);
        }
        meter.pushSingle (power, peak, static_cast<int> (n));
    }
}

/** The level over the last N samples summed directly in double, missing history at the floor. */
double bruteForceDb (const std::vector<float>& x, std::size_t end, std::size_t window)
{
    double sum = 0.0;
    const std::size_t first = end >= window ? end - window : 0;
    for (std::size_t i = first; i < end; ++i)
        sum += static_cast<double> (x[i] * x[i]);
    sum += static_cast<double> (window - (end - first)) * 1e-8;
    return std::max (20.0 * std::log10 (std::sqrt (sum / static_cast<double> (window))), -80.0);
}

std::vector<float> sine (std::size_t length, double hz, double amplitude)
{
    std::vector<float> x (length);
    for (std::size_t i = 0; i < length; ++i)
        x[i] = static_cast<float> (amplitude * std::sin (2.0 * M_PI * hz * static_cast<double> (i) / rate));
    return x;
}
} // namespace

TEST (LookbackGainMeter, AFreshMeterReadsTheFloorAndAFullScaleSineReadsMinus3Point01)
{
    LookbackGainMeter meter (makeSpec());
    EXPECT_EQ (meter.getWindowLength(), 192000u);
    EXPECT_FLOAT_EQ (meter.getLevelDb(), -80.0f);

    const auto x = sine (192000, 997.0, 1.0);
    feed (meter, x, 0, x.size());
    EXPECT_NEAR (meter.getLevelDb(), -3.0103, 0.005);
    EXPECT_NEAR (meter.getFirstLevelDb(), -3.0103, 0.005);
}

// After a loud passage the prefix sums are large; quiet samples must still count, so the
// reading follows the direct sum over the window all the way down to the quiet level.
TEST (LookbackGainMeter, ReadsQuietMaterialRightAfterALoudPassage)
{
    struct Case { double loudAmplitude, quietAmplitude; };
#ifdef T2_SANITIZED
    // Under the sanitizers each passage just outlasts the 4 s window, read half as often.
    constexpr std::size_t loudLength = 5 * 48000, quietLength = 9 * 24000, step = 24000;
#else
    constexpr std::size_t loudLength = 10 * 48000, quietLength = 6 * 48000, step = 12000;
#endif
    for (const auto& c : { Case { 1.0, 0.01 }, Case { 1.0, 0.001 }, Case { 30.0, 0.003 } })
    {
        LookbackGainMeter meter (makeSpec());
        auto x = sine (loudLength, 440.0, c.loudAmplitude);
        const auto quiet = sine (quietLength, 1000.0, c.quietAmplitude);
        x.insert (x.end(), quiet.begin(), quiet.end());

        feed (meter, x, 0, loudLength);
        for (std::size_t at = loudLength; at < x.size();)
        {
            const std::size_t next = std::min (x.size(), at + step);
            feed (meter, x, at, next);
            at = next;
            const double expected = bruteForceDb (x, at, 192000);
            ASSERT_NEAR (meter.getLevelDb(), expected, 0.01) << "loud " << c.loudAmplitude << ", " << (at - loudLength) << " samples after";
        }
        EXPECT_NEAR (meter.getLevelDb(), 20.0 * std::log10 (c.quietAmplitude / std::sqrt (2.0)), 0.01);
    }
}

TEST (LookbackGainMeter, NonFiniteAndNegativeInputsCountAsSilence)
{
    LookbackGainMeter meter (makeSpec());
    std::vector<float> power (64, 0.5f), peak (64, 1.0f);
    power[3] = std::numeric_limits<float>::quiet_NaN();
    power[4] = std::numeric_limits<float>::infinity();
    power[5] = -1.0f;
    peak[6] = std::numeric_limits<float>::infinity();
    for (int b = 0; b < 3000; ++b)
        meter.pushSingle (power.data(), peak.data(), 64);
    EXPECT_TRUE (std::isfinite (meter.getLevelDb()));
    EXPECT_NEAR (meter.getLevelDb(), 10.0 * std::log10 (0.5 * 61.0 / 64.0), 0.01);
    EXPECT_EQ (meter.getSecondPeakMax (1000), 1.0f);
}

TEST (LookbackGainMeter, PeakMaximumOfTheLastSamplesMatchesADirectScan)
{
    auto spec = std::make_shared<core::SpecWrapper> (64, 2, 1000.0); // a 4000-sample window
    LookbackGainMeter meter (spec);
    ASSERT_EQ (meter.getWindowLength(), 4000u);
    std::mt19937 generator (12);
    std::exponential_distribution<float> distribution (3.0f);
    std::vector<float> peaks;
    std::vector<float> zeros (64, 0.0f);
    for (int b = 0; b < 150; ++b)
    {
        std::vector<float> block (64);
        for (auto& p : block)
            p = distribution (generator);
        peaks.insert (peaks.end(), block.begin(), block.end());
        meter.push (zeros.data(), zeros.data(), block.data(), zeros.data(), block.data(), 64);
        for (const std::uint64_t m : { 1u, 7u, 64u, 1000u, 3999u, 4000u, 9000u })
        {
            const auto k = std::min<std::size_t> ({ m, 4000u, peaks.size() });
            const float expected = *std::max_element (peaks.end() - static_cast<std::ptrdiff_t> (k), peaks.end());
            ASSERT_EQ (meter.getFirstPeakMax (m), expected) << "block " << b << " m " << m;
            ASSERT_EQ (meter.getSecondPeakMax (m, 100.0f), 100.0f);
        }
    }
}

// Once the smoothed gate power falls to the threshold, exactly the hold length more samples
// are accumulated; gating resumes when the power rises again.
TEST (LookbackGainMeter, GateHoldsForExactlyTheHoldLength)
{
    struct Case { float holdMs, smoothingMs; std::uint64_t holdLength; };
    for (const auto& c : { Case { 1.0f, 10.0f, 48 }, Case { 20.0f, 2.0f, 960 }, Case { 0.001f, 10.0f, 1 } })
    {
        LookbackGainMeter meter (makeSpec());
        const float threshold = 0.01f;
        meter.setGate (true, threshold, c.holdMs, c.smoothingMs);
        ASSERT_EQ (meter.getHoldLength(), c.holdLength);
        const float coefficient = static_cast<float> (std::exp (-1.0 / (rate * c.smoothingMs * 0.001)));
        EXPECT_FLOAT_EQ (meter.getSmoothingCoefficient(), coefficient);

        // Gate power 1 for 2000 samples, then silence; the metered power is 1 throughout.
        const std::size_t length = 20000;
        std::vector<float> gate (length, 0.0f), ones (length, 1.0f);
        std::fill_n (gate.begin(), 2000, 1.0f);
        meter.push (gate.data(), ones.data(), ones.data(), ones.data(), ones.data(), static_cast<int> (length));

        // The smoothed power written out, to find where it first falls to the threshold.
        float h = 1.0e-8f;
        std::size_t falls = 0;
        bool rose = false;
        for (std::size_t i = 0; i < length; ++i)
        {
            h = coefficient * h + (1.0f - coefficient) * gate[i];
            if (h > threshold)
            {
                rose = true;
            }
            else if (rose)
            {
                falls = i;
                break;
            }
        }
        // Before the smoothed power first rises above the threshold nothing counts either, except
        // that the gate starts open and holds.
        std::size_t firstAbove = 0;
        h = 1.0e-8f;
        while ((h = coefficient * h + (1.0f - coefficient) * gate[firstAbove]) <= threshold)
            ++firstAbove;
        const auto openAtStart = std::min<std::uint64_t> (firstAbove, c.holdLength);
        EXPECT_EQ (meter.getHistoryLength(), openAtStart + (falls - firstAbove) + c.holdLength) << c.holdMs << " ms";
        EXPECT_FALSE (meter.isAbove());
    }
}

TEST (LookbackGainMeter, HoldModeReportsTheHeldLevel)
{
    LookbackGainMeter meter (makeSpec());
    meter.setHold (true, -12.5f);
    EXPECT_FLOAT_EQ (meter.getLevelDb(), -12.5f);
    meter.setHold (true, -100.0f);
    EXPECT_FLOAT_EQ (meter.getLevelDb(), -80.0f);
    meter.setHold (false, 0.0f);
    EXPECT_FLOAT_EQ (meter.getLevelDb(), -80.0f);
}

TEST (LookbackGainMeter, SpecChangeClearsTheHistoryAndPushingAllocatesNothing)
{
    auto spec = makeSpec();
    LookbackGainMeter meter (spec);
    const auto x = sine (48000 * 6, 100.0, 20.0); // large sums: the prefix sums are rebased
    t2test::AllocationCounter counter;
    feed (meter, x, 0, x.size());
    meter.setGate (true, 0.1f, 5.0f);
    feed (meter, x, 0, 48000);
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
    EXPECT_GT (meter.getLevelDb(), 20.0f);

    spec->prepare (512, 2, true, rate);
    EXPECT_FLOAT_EQ (meter.getLevelDb(), -80.0f);
    EXPECT_EQ (meter.getHistoryLength(), 0u);
}

// A reset on the audio thread must leave nothing of the past: after it the meter reads exactly
// like a fresh one with the same settings fed the same signal, and it allocates nothing.
TEST (LookbackGainMeter, AResetMeterReadsExactlyLikeAFreshOneWithoutAllocating)
{
    const float threshold = 1.0e-5f, holdMs = 300.0f;
    LookbackGainMeter used (makeSpec());
    used.setGate (true, threshold, holdMs);
    used.setLevelFloor (1.0e-6f);

    // A loud, gated history longer than the window (so the rings wrap and the sums are rebased),
    // ending in silence so the gate is closed and its hold spent.
    auto loud = sine (48000 * 5, 440.0, 30.0);
    loud.resize (loud.size() + 48000, 0.0f);
    feed (used, loud, 0, loud.size());
    ASSERT_FALSE (used.isAbove());

    {
        t2test::AllocationCounter counter;
        used.reset();
        EXPECT_EQ (counter.allocations(), 0u);
        EXPECT_EQ (counter.deallocations(), 0u);
    }
    EXPECT_FLOAT_EQ (used.getLevelDb(), -80.0f);
    EXPECT_EQ (used.getFirstPeakMax (1ull << 20), 0.0f);
    EXPECT_EQ (used.getHistoryLength(), 0u);
    EXPECT_TRUE (used.isAbove());

    LookbackGainMeter fresh (makeSpec());
    fresh.setGate (true, threshold, holdMs);

    // Quiet noise with gaps, so the gate opens, holds and closes again after the reset.
    std::mt19937 random (7);
    std::uniform_real_distribution<float> noise (-0.05f, 0.05f);
    std::vector<float> after (48000 * 3);
    for (std::size_t i = 0; i < after.size(); ++i)
        after[i] = (i / 24000) % 2 == 0 ? noise (random) : 0.0f;

    for (std::size_t from = 0, end = 4096; from < after.size(); from = end, end = std::min (end + 24000 - 3, after.size()))
    {
        feed (used, after, from, end);
        feed (fresh, after, from, end);
        ASSERT_EQ (used.getHistoryLength(), fresh.getHistoryLength()) << end;
        EXPECT_EQ (used.isAbove(), fresh.isAbove());
        EXPECT_EQ (used.getLevelDb(), fresh.getLevelDb());
        EXPECT_EQ (used.getFirstLevelDb(), fresh.getFirstLevelDb());
        for (const std::uint64_t m : { 1ull, 63ull, 1000ull, 20000ull, 1ull << 20 })
            {
            EXPECT_EQ (used.getFirstPeakMax (m), fresh.getFirstPeakMax (m)) << m;
            EXPECT_EQ (used.getSecondPeakMax (m), fresh.getSecondPeakMax (m)) << m;
        }
    }
}

// 48 and 44.1 kHz round the 4 s window up to the same power of two, so a change between them
// keeps the rings and trees with the old rate's entries in them, past the new capacity too. After
// it the meter must read exactly like one made at the new rate, through wrapping of its rings.
TEST (LookbackGainMeter, ARateChangeThatKeepsTheStorageReadsLikeAFreshMeterAtTheNewRate)
{
    auto spec = makeSpec();
    LookbackGainMeter used (spec);
    const auto loud = sine (48000 * 5, 440.0, 30.0);
    feed (used, loud, 0, loud.size());
    {
        t2test::AllocationCounter counter;
        spec->prepare (512, 2, true, 44100.0);
        EXPECT_EQ (counter.allocations(), 0u) << "the storage was not kept";
    }
    LookbackGainMeter fresh (std::make_shared<core::SpecWrapper> (512, 2, 44100.0));
    ASSERT_EQ (used.getWindowLength(), fresh.getWindowLength());

    // Decaying, so the largest peak of a long stretch is its oldest sample and a window one
    // sample too long reads differently.
    std::vector<float> after (44100 * 5);
    for (std::size_t i = 0; i < after.size(); ++i)
        after[i] = (i % 2 == 0 ? 0.5f : -0.5f) * (1.0f - static_cast<float> (i) / static_cast<float> (after.size()));
    for (std::size_t from = 0, end = 3000; from < after.size(); from = end, end = std::min (end + 44100, after.size()))
    {
        feed (used, after, from, end);
        feed (fresh, after, from, end);
        ASSERT_EQ (used.getHistoryLength(), fresh.getHistoryLength()) << end;
        EXPECT_EQ (used.getLevelDb(), fresh.getLevelDb()) << end;
        for (const std::uint64_t m : { 1ull, 1000ull, 176400ull, 1ull << 20 })
            EXPECT_EQ (used.getFirstPeakMax (m), fresh.getFirstPeakMax (m)) << end << " " << m;
    }
}

} // namespace lookback_gain_meter_test
