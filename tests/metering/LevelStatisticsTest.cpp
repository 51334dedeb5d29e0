// Power and peak extraction and the gated look-back meter as the processor configures it:
// the -80 dB floor, the 300 ms gate hold against a direct simulation of the gate, and quiet
// material right after a loud passage.

#include "metering/LevelStatistics.h"

#include "dsp/filters/SpecWrapper.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace level_statistics_test
{

using core::dsp::LookbackGainMeter;
using namespace Tessel2;

namespace
{
constexpr double rate = 48000.0;

struct Stereo
{
    std::vector<float> left, right;
    std::vector<float*> table;

    core::dsp::DspBuffer view (std::size_t start, std::size_t length)
    {
        table = { left.data() + start, right.data() + start };
        return { table.data(), 2, static_cast<int> (length) };
    }
    [[nodiscard]] std::size_t size() const { return left.size(); }
};

/** A 997 Hz sine (in both channels) in pieces of {peak dBFS, seconds}; -inf dBFS = silence. */
Stereo pieces (const std::vector<std::pair<double, double>>& levelsAndSeconds)
{
    Stereo s;
    std::size_t n = 0;
    for (const auto& [levelDb, seconds] : levelsAndSeconds)
    {
        const double a = std::isfinite (levelDb) ? std::pow (10.0, levelDb / 20.0) : 0.0;
        for (auto i = std::llround (seconds * rate); i > 0; --i, ++n)
        {
            const auto v = static_cast<float> (a * std::sin (2.0 * std::numbers::pi * 997.0 * static_cast<double> (n) / rate));
            s.left.push_back (v);
            s.right.push_back (v);
        }
    }
    return s;
}

void feedAll (LookbackGainMeter& meter, Stereo& s, std::size_t from, std::size_t to, int blockSize = 480)
{
    for (auto p = from; p < to; p += static_cast<std::size_t> (blockSize))
        processLookbackBlock (meter, s.view (p, std::min<std::size_t> (static_cast<std::size_t> (blockSize), to - p)));
}

/** A direct simulation of the gate: which samples it accepts. */
std::vector<bool> acceptedByGate (const Stereo& s)
{
    const double coefficient = std::exp (-1.0 / (rate * 0.01));
    const auto hold = static_cast<std::uint64_t> (std::floor (rate * 0.001 * 300.0));
    double smoothed = 1.0e-8;
    bool previous = true;
    std::uint64_t silent = 0;
    std::vector<bool> accepted (s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
    {
        const double p = (static_cast<double> (s.left[i]) * s.left[i] + static_cast<double> (s.right[i]) * s.right[i]) / 2.0;
        smoothed = smoothed * coefficient + (1.0 - coefficient) * p;
        bool take = true;
        if (smoothed > 1.0e-5)
            silent = 0;
        else
            take = previous && ++silent <= hold;
        accepted[i] = previous = take;
    }
    return accepted;
}

/** The RMS in dB of the last 4 s of accepted samples (missing ones count as the floor). */
double expectedRmsDb (const Stereo& s, const std::vector<bool>& accepted, std::size_t end)
{
    const auto window = static_cast<std::size_t> (4.0 * rate);
    double sum = 0.0;
    std::size_t taken = 0;
    for (std::size_t i = end; i-- > 0 && taken < window;)
        if (accepted[i])
        {
            sum += (static_cast<double> (s.left[i]) * s.left[i] + static_cast<double> (s.right[i]) * s.right[i]) / 2.0;
            ++taken;
        }
    sum += static_cast<double> (window - taken) * 1.0e-8;
    return std::max (10.0 * std::log10 (sum / static_cast<double> (window)), -80.0);
}
} // namespace

TEST (LevelStatistics, PowerAndPeakOfStereoMonoAndNonFiniteSamples)
{
    std::vector<float> l { 0.5f, -0.25f, std::numeric_limits<float>::quiet_NaN(), 1.0f };
    std::vector<float> r { -0.5f, 0.75f, 0.5f, std::numeric_limits<float>::infinity() };
    float* table[2] = { l.data(), r.data() };
    float power[4], peak[4];

    computePowerAndPeak ({ table, 2, 4 }, 0, 4, power, peak);
    const float expectedPower[4] = { 0.25f, (0.0625f + 0.5625f) / 2.0f, 0.125f, 0.5f };
    const float expectedPeak[4] = { 0.5f, 0.75f, 0.5f, 1.0f };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_FLOAT_EQ (power[i], expectedPower[i]) << i;
        EXPECT_FLOAT_EQ (peak[i], expectedPeak[i]) << i;
    }

    // One channel: x^2 and |x|, here from an offset and without a peak output.
    computePowerAndPeak ({ table, 1, 4 }, 1, 3, power, nullptr);
    EXPECT_FLOAT_EQ (power[0], 0.0625f);
    EXPECT_FLOAT_EQ (power[1], 0.0f);
    EXPECT_FLOAT_EQ (power[2], 1.0f);
}

TEST (LevelStatistics, AResetGatedMeterReadsTheMinus80FloorOnSilence)
{
    auto spec = std::make_shared<core::SpecWrapper> (512, 2, rate);
    LookbackGainMeter meter (spec);
    configureGatedLookbackMeter (meter);
    for (const float v : { lookbackFirstPeakDb (meter), lookbackFirstRmsDb (meter), lookbackSecondPeakDb (meter), lookbackSecondRmsDb (meter) })
        EXPECT_FLOAT_EQ (v, -80.0f);

    auto silence = pieces ({ { -INFINITY, 2.0 } });
    feedAll (meter, silence, 0, silence.size());
    EXPECT_FLOAT_EQ (lookbackFirstPeakDb (meter), -80.0f);
    EXPECT_FLOAT_EQ (lookbackFirstRmsDb (meter), -80.0f);
}

TEST (LevelStatistics, TheGateKeepsAcceptingSilenceFor300MsThenStops)
{
    auto spec = std::make_shared<core::SpecWrapper> (512, 2, rate);
    LookbackGainMeter meter (spec);
    configureGatedLookbackMeter (meter);
    EXPECT_EQ (meter.getHoldLength(), 14400u);

    // Tone, silence long enough for the gate to close, tone again, silence.
    auto s = pieces ({ { -12.0, 1.0 }, { -INFINITY, 1.5 }, { -30.0, 0.5 }, { -INFINITY, 1.0 } });
    const auto accepted = acceptedByGate (s);
    std::size_t position = 0;
    for (const double ms : { 1000.0, 1030.0, 1100.0, 1300.0, 1360.0, 1400.0, 2000.0, 2500.0, 2600.0, 3000.0, 3300.0, 4000.0 })
    {
        const auto end = static_cast<std::size_t> (ms * 0.001 * rate);
        feedAll (meter, s, position, end);
        position = end;
        EXPECT_NEAR (lookbackFirstRmsDb (meter), expectedRmsDb (s, accepted, end), 0.01) << ms;
    }
    // Once the gate has closed, more silence changes nothing.
    const float closed = lookbackFirstRmsDb (meter);
    auto silence = pieces ({ { -INFINITY, 1.0 } });
    feedAll (meter, silence, 0, silence.size());
    EXPECT_EQ (lookbackFirstRmsDb (meter), closed);
    // The simulation's own count: the gate took exactly 300 ms of silence after closing time.
    std::size_t silentTaken = 0;
    for (auto i = static_cast<std::size_t> (rate); i < static_cast<std::size_t> (2.5 * rate); ++i)
        silentTaken += accepted[i] ? 1 : 0;
    EXPECT_GT (silentTaken, 14400u);
    EXPECT_LT (silentTaken, 14400u + static_cast<std::size_t> (0.1 * rate));
}

TEST (LevelStatistics, QuietMaterialReadsCorrectlyRightAfterALoudPassage)
{
    auto spec = std::make_shared<core::SpecWrapper> (512, 2, rate);
    LookbackGainMeter meter (spec);
    configureGatedLookbackMeter (meter);
    // Full scale for 10 s, then 4.1 s 45 dB down (still above the gate): the 4-second window
    // must read the quiet level alone, in RMS and in peak.
    auto s = pieces ({ { 0.0, 10.0 }, { -45.0, 4.1 } });
    feedAll (meter, s, 0, s.size(), 512);
    EXPECT_NEAR (lookbackFirstRmsDb (meter), -45.0 - 3.0103, 0.02);
    EXPECT_NEAR (lookbackFirstPeakDb (meter), -45.0, 0.01);
}

TEST (LevelStatistics, TwoSignalBlocksAllocateNothing)
{
    auto spec = std::make_shared<core::SpecWrapper> (512, 2, rate);
    LookbackGainMeter meter (spec);
    configureGatedLookbackMeter (meter);
    auto a = pieces ({ { -6.0, 0.5 } });
    auto b = pieces ({ { -20.0, 0.5 } });
    auto first = a.view (0, 4096);
    auto second = b.view (0, 4096);
    t2test::AllocationCounter counter;
    for (int i = 0; i < 50; ++i) // more than the 4-second window
        processLookbackBlock (meter, first, second, second);
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_NEAR (lookbackSecondRmsDb (meter), -23.01, 0.05);
    EXPECT_NEAR (lookbackFirstPeakDb (meter), -6.0, 0.01);
}

} // namespace level_statistics_test
