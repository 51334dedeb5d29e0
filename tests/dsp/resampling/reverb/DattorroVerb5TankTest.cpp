/*
 * Checks the plate's stereo tank on its own, without the surrounding reverb: its delay lengths,
 * decay time, modulation, DC removal, parameter ramps and limits, and freedom from allocation.
 * Signal tests build a fresh tank, set parameters, then push a mono signal through it in blocks
 * and judge the left output. A tank keeps its state between blocks, so parameters are set before
 * the run and no two runs being compared share a tank. The decay test compares a measured impulse
 * response with a figure computed separately from the loop's delay lengths and gains.
 */
#include "dsp/filters/SpecWrapper.h"
#include "dsp/resampling/reverb/DattorroVerb5Tank.h"

#include "tests/dsp/resampling/reverb/ReverbTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <memory>
#include <vector>

namespace dattorro_verb5_tank_test
{

using Tank = core::dsp::reverb::DattorroVerb5::Tank;
using Plate = core::dsp::reverb::DattorroVerb5::PlateParameter;

namespace
{
std::unique_ptr<Tank> makeTank (double rate, int block = 64)
{
    return std::make_unique<Tank> (std::make_shared<core::SpecWrapper> (block, 2, rate));
}

/** Runs a mono input into both tank inputs in blocks; returns the left output. */
std::vector<float> run (Tank& tank, const std::vector<float>& input, int block = 64)
{
    std::vector<float> out (input.size()), right (input.size()), earlyL (input.size()), earlyR (input.size());
    for (std::size_t start = 0; start < input.size(); start += static_cast<std::size_t> (block))
    {
        // The last block takes what is left: 1000 samples in blocks of 64 give 15 full blocks and
        // one of 40.
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (block), input.size() - start));
        tank.process (input.data() + start, input.data() + start, earlyL.data() + start, earlyR.data() + start,
                      out.data() + start, right.data() + start, n);
    }
    return out;
}

// The position must lie inside the signal, as the write is unchecked; a length of zero is
// therefore not allowed.
std::vector<float> impulse (std::size_t length, std::size_t at = 0)
{
    std::vector<float> x (length, 0.0f);
    x[at] = 1.0f;
    return x;
}

/** The plate as a plain loop: modulation off, damping transparent, lows at the common rate. */
void makeLossless (Tank& tank, float decay)
{
    // The decay measurement needs these values in force from the first sample. Going through
    // setParameter would put a 100 ms decay ramp into the response.
    tank.snapParameter (Plate::modDepth, 0.0f);
    tank.snapParameter (Plate::shelfGainDb, 0.0f);
    tank.snapParameter (Plate::bassMultiplier, 1.0f);
    tank.snapParameter (Plate::decay, decay);
}
} // namespace

TEST (DattorroVerb5Tank, LengthsFollowTheReferenceTable)
{
    struct Case { double rate; float size; };
    for (const auto c : { Case { 29761.0, 0.7254124283790588f }, Case { 20000.0, 0.7254124283790588f },
                          Case { 29761.0, 2.0f }, Case { 29761.0, 0.5f }, Case { 48000.0, 1.3f }, Case { 10000.0, 2.0f } })
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, size " << c.size);
        auto tank = makeTank (c.rate);
        // The lengths are read back with no processing in between, so a new size has to reach the
        // delay lines within this call.
        tank->setParameter (Plate::size, c.size);
        const double k = c.rate / 29761.0;
        // The divisor is exactly the float used in the cases, so s is exactly 1 at the reference
        // size. A quotient just below 1 would make the truncation lose a sample from every
        // whole-number length.
        const double s = static_cast<double> (c.size) / 0.7254124283790588;

        for (int line = 0; line < Tank::numLines; ++line)
        {
            const auto& buffer = tank->getLine (line);
            const double base = Tank::baseLengths[static_cast<std::size_t> (line)];
            // This relies on the input diffusers having the lowest line indices; reordering the
            // enumeration would apply the wrong rule to some lines.
            const bool input = line <= Tank::rightInputAllpass4;
            // Input diffusers round and ignore the size; the tank lines truncate and follow it.
            const auto expected = static_cast<std::uint32_t> (input ? std::lround (base * k) : std::trunc (base * k * s));
            EXPECT_EQ (buffer.tapLength (0), expected) << "line " << line;
            // A ring indexed through a mask smaller than the delay would wrap the read onto a
            // newer sample.
            EXPECT_GE (buffer.mask, expected) << "line " << line;
            // Tap 0 is the line's full length, so the three table taps sit one index higher in the
            // buffer.
            for (int t = 0; t < 3; ++t)
            {
                const double tapBase = Tank::baseTaps[static_cast<std::size_t> (line)][static_cast<std::size_t> (t)];
                if (tapBase > 0)
                {
                    EXPECT_EQ (buffer.tapLength (t + 1), static_cast<std::uint32_t> (std::trunc (tapBase * k * s))) << "line " << line;
                }
            }
        }
    }

    // The figures the network is known by.
    auto reference = makeTank (29761.0);
    EXPECT_EQ (reference->getLine (Tank::leftDelay1).tapLength(), 4453u);
    EXPECT_EQ (reference->getModulatedAllpassLength (1), 908u);
    auto twentyKilohertz = makeTank (20000.0);
    // 4453 * 20000 / 29761 is 2992.5, so this figure also tells truncation from rounding, which
    // would give 2993.
    EXPECT_EQ (twentyKilohertz->getLine (Tank::leftDelay1).tapLength(), 2992u);
    EXPECT_EQ (twentyKilohertz->getLine (Tank::leftInputAllpass1).tapLength(), 95u);
}

namespace
{
/** The reverberation time the plate's modes give, with modulation off and the damping
    transparent: the plate is then one loop through its eight lines with gain decay^4, so a mode
    at frequency w decays by decay^4 per loop group delay tau(w) (delays plus the four allpasses'
    group delays L (1 - g^2) / (1 + g^2 -+ 2 g cos (w L))). The energy decay curve is the average
    over w of the modes' decays, integrated backwards; it is fitted over the same range as the
    measurement. */
double modalRt60 (double decay, double rate, double fromDb, double toDb)
{
    using L = Tank;
    // These are the unscaled lengths, so the result holds only for a tank at 29761 Hz and the
    // reference size. The rate argument merely turns seconds into samples.
    const auto length = [] (int line) { return static_cast<double> (Tank::baseLengths[static_cast<std::size_t> (line)]); };
    const double g1 = 0.7;
    // Each decay tested here, 0.6 and up, reaches the upper clamp and gives 0.5.
    const double g2 = std::clamp (decay + 0.15, 0.25, 0.5);
    // The sign tells where the delay peaks: at w L = 0 for -1, at w L = pi for +1. With g = 0.7 it
    // swings between about 0.18 and 5.7 times the line length.
    const auto allpassDelay = [] (double l, double g, double w, double sign) {
        return l * (1.0 - g * g) / (1.0 + g * g + sign * 2.0 * g * std::cos (w * l));
    };

    constexpr int points = 100000;
    std::vector<double> energyRates (points);
    for (int i = 0; i < points; ++i)
    {
        // Midpoints keep w off both 0 and pi.
        const double w = std::numbers::pi * (i + 0.5) / points;
        const double tau = allpassDelay (length (L::leftModulatedAllpass), g1, w, -1.0) + length (L::leftDelay1)
                           + allpassDelay (length (L::leftAllpass2), g2, w, 1.0) + length (L::leftDelay2)
                           + allpassDelay (length (L::rightModulatedAllpass), g1, w, -1.0) + length (L::rightDelay1)
                           + allpassDelay (length (L::rightAllpass2), g2, w, 1.0) + length (L::rightDelay2);
        // Amplitude falls by decay^4 per trip round the loop, so energy falls by decay^8, hence
        // the factor 8. The rate is negative only for a decay between 0 and 1, which the integral
        // below depends on.
        energyRates[static_cast<std::size_t> (i)] = 8.0 * std::log (decay) / tau; // per sample
    }

    // Each term is the integral of exp (r u) from t to infinity, the energy that mode still has to
    // give at time t.
    const auto curve = [&] (double t) {
        double sum = 0.0;
        for (const double r : energyRates)
            sum += std::exp (r * t) / -r;
        return sum;
    };
    const double start = curve (0.0);
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    int count = 0;
    // The loop has no end of its own: it stops because the level keeps falling until it passes
    // toDb. Points above fromDb are skipped but still advance the time.
    for (double seconds = 0.0;; seconds += 0.02)
    {
        const double level = 10.0 * std::log10 (curve (seconds * rate) / start);
        if (level > fromDb)
            continue;
        if (level < toDb)
            break;
        sx += seconds;
        sy += level;
        sxx += seconds * seconds;
        sxy += seconds * level;
        ++count;
    }
    // The fraction is the least-squares slope in dB per second; a slope of -20 gives 3 s. It needs
    // at least two points in the range, or the divisor is zero.
    return -60.0 / ((count * sxy - sx * sy) / (count * sxx - sx * sx));
}
} // namespace

TEST (DattorroVerb5Tank, DecayTimeFollowsTheModes)
{
    const double rate = 29761.0;
    double previous = 0.0;
    for (const float decay : { 0.6f, 0.75f, 0.9f })
    {
        auto tank = makeTank (rate);
        makeLossless (*tank, decay);
        const double expected = modalRt60 (decay, rate, -10.0, -50.0);
        // At one and a half times the expected decay time the response is roughly 90 dB down, so
        // cutting it there hardly bends the backward integral above -50 dB.
        const auto response = run (*tank, impulse (static_cast<std::size_t> (rate * 1.5 * expected)));
        const auto measured = t2test::reverb::schroederRt60 (response, rate, -10.0, -50.0);
        ASSERT_TRUE (measured.has_value()) << decay;
        EXPECT_NEAR (*measured, expected, 0.03 * expected) << "decay " << decay;
        EXPECT_GT (*measured, previous);
        previous = *measured;
    }
}

TEST (DattorroVerb5Tank, ModulationOffIsTimeInvariant)
{
    // 777 is 12 blocks of 64 plus 9, so the delayed impulse also lands at a different place within
    // its block.
    const std::size_t shift = 777, length = 40000;
    // The modulated pass is the control: it shows that the comparison does notice a response that
    // depends on when the impulse arrives.
    for (const bool modulated : { false, true })
    {
        auto early = makeTank (20000.0);
        auto late = makeTank (20000.0);
        if (! modulated)
        {
            early->snapParameter (Plate::modDepth, 0.0f);
            late->snapParameter (Plate::modDepth, 0.0f);
        }
        const auto first = run (*early, impulse (length));
        // The extra length keeps second[n + shift] inside the signal for every n compared.
        const auto second = run (*late, impulse (length + shift, shift));
        double difference = 0.0, energy = 0.0;
        for (std::size_t n = 0; n < length; ++n)
        {
            difference += std::pow (static_cast<double> (first[n]) - second[n + shift], 2.0);
            energy += std::pow (static_cast<double> (first[n]), 2.0);
        }
        if (modulated)
        {
            EXPECT_GT (difference, 1e-6 * energy);
        }
        else
        {
            EXPECT_LT (difference, 1e-12 * energy);
        }
    }
}

TEST (DattorroVerb5Tank, ConstantInputLeavesNoDC)
{
    auto tank = makeTank (20000.0);
    const auto out = run (*tank, std::vector<float> (100000, 1.0f));
    double sum = 0.0;
    // The first 4 s are left for the step at the start to die away; the mean is then taken over
    // the last second, where ripple averages out.
    for (std::size_t n = 80000; n < out.size(); ++n)
        sum += out[n];
    EXPECT_LT (std::abs (sum / 20000.0), 1e-4);
}

// The longest decay with the bass multiplier at its top: the low band's loop gain stays at
// 0.998, so the response keeps falling.
TEST (DattorroVerb5Tank, LongestBassDecayStaysBounded)
{
    auto tank = makeTank (10000.0);
    tank->snapParameter (Plate::decay, 0.998f);
    tank->snapParameter (Plate::bassMultiplier, 2.0f);
    const auto out = run (*tank, impulse (400000));
    for (const float x : out)
        ASSERT_TRUE (std::isfinite (x));
    // Both windows last 2 s at 10 kHz, one starting at 2 s and the other at 38 s, so their
    // energies compare directly.
    EXPECT_LT (t2test::reverb::energyOf (out, 380000, 400000), t2test::reverb::energyOf (out, 20000, 40000));
}

TEST (DattorroVerb5Tank, RampsMoveOverOneHundredMilliseconds)
{
    auto tank = makeTank (20000.0);
    tank->setParameter (Plate::decay, 0.9f);
    // 100 ms at 20 kHz is 2000 samples. The countdown runs in samples rather than blocks: the 1000
    // processed next, which end in a partial block, take off exactly 1000.
    EXPECT_EQ (tank->getRamp (Plate::decay).getCountdown(), 2000);
    (void) run (*tank, std::vector<float> (1000, 0.0f));
    EXPECT_EQ (tank->getRamp (Plate::decay).getCountdown(), 1000);
    tank->setParameter (Plate::decay, 0.9f); // the same target starts nothing
    EXPECT_EQ (tank->getRamp (Plate::decay).getCountdown(), 1000);
    (void) run (*tank, std::vector<float> (1000, 0.0f));
    EXPECT_FLOAT_EQ (tank->getRamp (Plate::decay).getCurrentValue(), 0.9f);
}

TEST (DattorroVerb5Tank, ParameterLimits)
{
    struct Case { Plate which; float value; double rate; float expected; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The shelf's ceiling depends on the rate: 9000 Hz at 20 kHz, but 15000 Hz at 48 kHz. At a
    // rate of zero the floor of 200 Hz wins. NaN cannot be clamped, so it yields the fallback,
    // here 0.25.
    for (const auto c : { Case { Plate::decay, 1.5f, 20000.0, 0.998f }, Case { Plate::shelfGainDb, -40.0f, 20000.0, -24.0f },
                          Case { Plate::shelfHz, 20000.0f, 20000.0, 9000.0f }, Case { Plate::shelfHz, 20000.0f, 48000.0, 15000.0f },
                          Case { Plate::shelfHz, 20000.0f, 0.0, 200.0f }, Case { Plate::crossoverHz, 5000.0f, 20000.0, 1000.0f },
                          Case { Plate::crossoverHz, 10.0f, 20000.0, 80.0f }, Case { Plate::size, 3.0f, 20000.0, 2.0f },
                          Case { Plate::modRandomness, -1.0f, 20000.0, 0.0f }, Case { Plate::decay, nan, 20000.0, 0.25f } })
        EXPECT_FLOAT_EQ (Tank::limitParameter (c.which, c.value, 0.25f, c.rate), c.expected) << static_cast<int> (c.which);
}

TEST (DattorroVerb5Tank, ProcessingAllocatesNothing)
{
    // The spec's block is 16 while each call passes 64 samples, so blocks longer than the spec are
    // covered too.
    auto tank = makeTank (20000.0, 16);
    std::vector<float> in (64, 0.1f), a (64), b (64), c (64), d (64);
    // Counting starts after the tank and buffers exist, so only the parameter changes, processing
    // and reset are measured.
    t2test::AllocationCounter counter;
    for (int i = 0; i < 100; ++i)
    {
        // Alternating targets make each decay call a real change; repeating one target would start
        // no ramp and leave that path untested.
        tank->setParameter (Plate::decay, i % 2 == 0 ? 0.3f : 0.8f);
        tank->setParameter (Plate::size, i % 3 == 0 ? 2.0f : 0.6f);
        tank->process (in.data(), in.data(), a.data(), b.data(), c.data(), d.data(), 64);
    }
    tank->reset();
    EXPECT_EQ (counter.allocations(), 0u);
}

} // namespace dattorro_verb5_tank_test
