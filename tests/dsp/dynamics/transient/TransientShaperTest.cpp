#include "dsp/dynamics/transient/TransientDetectors.h"
#include "dsp/dynamics/transient/TransientShaper.h"

#include "tests/dsp/dynamics/transient/TransientTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

namespace transient_shaper_test
{

using core::TransientShaper;
using namespace t2test::transient;

namespace
{
std::vector<float> sine (double rate, double hz, double amplitude, std::size_t length)
{
    std::vector<float> x (length);
    for (std::size_t i = 0; i < length; ++i)
        x[i] = static_cast<float> (amplitude * std::sin (2.0 * std::numbers::pi * hz * static_cast<double> (i) / rate));
    return x;
}

/** The smoothed envelope recovered from an output with tension t > 0. */
double untension (double y, double t)
{
    return y * (1.0 + 3.0 * t) / (1.0 + 3.0 * t * y);
}
} // namespace

// Window, mean, smoother, envelope and lock-out lengths for the rate: floor of the times in
// samples, the mean over 3.5 % of the averaging window, and the smoother's three moving averages
// sharing 3.5 % of its window by largest remainder (worked out separately).
TEST (TransientShaper, DerivesItsLengthsFromTheRate)
{
    struct Case
    {
        double rate;
        int averaging, smoother, mean;
        std::array<int, 3> stages;
        int envelope, lockout, calmLockout;
    };
    const Case cases[] = {
        { 44100.0, 22050, 1323, 771, { 19, 16, 13 }, 2205, 440, 5071 },
        { 48000.0, 24000, 1440, 840, { 21, 17, 14 }, 2400, 479, 5520 },
        { 96000.0, 48000, 2880, 1680, { 41, 34, 27 }, 4800, 959, 11040 },
        { 8000.0, 4000, 240, 140, { 4, 3, 3 }, 400, 79, 920 },
        { 192000.0, 96000, 5760, 3360, { 82, 68, 53 }, 9600, 1919, 22080 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.rate);
        const auto spec = makeSpec (c.rate);
        TransientShaper shaper (spec);
        EXPECT_EQ (shaper.getName(), "");
        EXPECT_EQ (shaper.getAveragingWindowLength(), c.averaging);
        EXPECT_EQ (shaper.getSmootherWindowLength(), c.smoother);
        EXPECT_EQ (shaper.getMeanLength(), c.mean);
        ASSERT_EQ (shaper.getNumSmootherStages(), 3u);
        double weights = 0.0;
        for (std::size_t s = 0; s < 3; ++s)
        {
            EXPECT_EQ (shaper.getSmootherStageLength (s), c.stages[s]) << s;
            weights += shaper.getSmootherStageWeight (s);
        }
        EXPECT_NEAR (weights, 1.0, 1e-15);
        EXPECT_EQ (shaper.getEnvelopeLength(), c.envelope);
        EXPECT_EQ (shaper.getLockoutLength(), c.lockout);

        Melvora::TransientDetectors detectors (spec);
        for (auto* calm : { &detectors.left, &detectors.right })
        {
            EXPECT_EQ (calm->getLockoutLength(), c.calmLockout);
            EXPECT_EQ (calm->getEnvelopeLength(), c.envelope);
            EXPECT_FLOAT_EQ (calm->getSensitivity(), 0.6f);
            EXPECT_FLOAT_EQ (calm->getTension(), 0.9f);
        }
    }
}

// The largest-remainder rule: every stage within one sample of its share, shares summing to the
// total support, and the leftover samples going to the largest rounding losses, first on ties.
TEST (TransientShaper, ApportionsTheSmootherByLargestRemainder)
{
    const std::array<double, 3> weights { 0.5, 0.3, 0.2 };
    for (int total = 1; total <= 300; ++total)
    {
        std::array<int, 3> lengths {};
        TransientShaper::apportionLengths (weights, total, lengths);
        int support = 0;
        for (std::size_t i = 0; i < 3; ++i)
        {
            EXPECT_GE (lengths[i], 1);
            EXPECT_LT (std::abs ((lengths[i] - 1) - weights[i] * (total - 1)), 1.0) << total;
            support += lengths[i] - 1;
        }
        EXPECT_EQ (support + 1, total);
    }
    std::array<int, 3> tie {};
    const std::array<double, 3> equal { 1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0 };
    TransientShaper::apportionLengths (equal, 3, tie); // two samples to share: the first stages win ties
    EXPECT_EQ (tie, (std::array<int, 3> { 2, 2, 1 }));
}

// An impulse after silence triggers at once; the envelope jumps to 1 and falls linearly to 0 over
// the hold time, seen through the smoother (checked against direct convolution of the analytic
// envelope with the moving averages) and the tension curve; nothing is left a little later.
TEST (TransientShaper, ClickEnvelopeFallsOverTheHoldTime)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        const auto spec = makeSpec (rate);
        Melvora::TransientDetectors detectors (spec);
        TransientShaper& shaper = detectors.left;

        const std::size_t click = static_cast<std::size_t> (rate * 0.3);
        std::vector<float> input (static_cast<std::size_t> (rate * 0.5), 0.0f);
        input[click] = 1.0f;
        const Detection result = run (shaper, input);
        ASSERT_EQ (result.triggers.size(), 1u);
        EXPECT_EQ (result.triggers[0], click);

        const int hold = shaper.getEnvelopeLength();
        std::vector<double> envelope (input.size(), 0.0);
        for (int k = 0; k <= hold; ++k)
            envelope[click + static_cast<std::size_t> (k)] = 1.0 - static_cast<double> (k) / hold;
        const std::vector<double> expected = convolve (envelope, smootherResponse (shaper));

        for (std::size_t i = 0; i < input.size(); ++i)
        {
            if (i < click)
                ASSERT_EQ (result.output[i], 0.0f) << i;
            else
                ASSERT_NEAR (untension (result.output[i], 0.9), expected[i], 2e-4) << i;
        }
        const std::size_t quiet = click + static_cast<std::size_t> (hold) + 2 * static_cast<std::size_t> (shaper.getSmootherWindowLength());
        for (std::size_t i = quiet; i < input.size(); ++i)
            ASSERT_LT (result.output[i], 1e-6f) << i;
    }
}

// One click triggers once: a second click inside the 115 ms lock-out does nothing, a third one
// after it triggers again.
TEST (TransientShaper, ClickTriggersOnceWithinTheLockout)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        Melvora::TransientDetectors detectors (makeSpec (rate));
        const auto at = [rate] (double seconds) { return static_cast<std::size_t> (rate * seconds); };
        std::vector<float> input (at (0.8), 0.0f);
        input[at (0.2)] = 1.0f;
        input[at (0.3)] = 1.0f;  // 100 ms later: locked out
        input[at (0.32)] = 1.0f; // 120 ms after the first: free again
        input[at (0.5)] = -0.7f;
        const Detection result = run (detectors.right, input);
        EXPECT_EQ (result.triggers, (std::vector<std::size_t> { at (0.2), at (0.32), at (0.5) }));
        for (std::size_t i = at (0.3); i < at (0.32); ++i)
            ASSERT_LT (result.output[i], 1e-6f) << i;
    }
}

// Under a hostile click train (one click a millisecond) the detector fires again only after the
// whole lock-out has passed, at the next click.
TEST (TransientShaper, ClickTrainRetriggersOnlyAfterTheLockout)
{
    constexpr double rate = 48000.0;
    Melvora::TransientDetectors detectors (makeSpec (rate));
    constexpr std::size_t period = 48;
    std::vector<float> input (48000, 0.0f);
    for (std::size_t i = 1000; i < input.size(); i += period)
        input[i] = 1.0f;
    const Detection result = run (detectors.left, input);
    const auto lockout = static_cast<std::size_t> (detectors.left.getLockoutLength());
    ASSERT_GE (result.triggers.size(), 5u);
    EXPECT_EQ (result.triggers[0], 1000u);
    for (std::size_t t = 1; t < result.triggers.size(); ++t)
    {
        const std::size_t gap = result.triggers[t] - result.triggers[t - 1];
        EXPECT_GT (gap, lockout) << t;
        EXPECT_LE (gap, lockout + 1 + period) << t;
    }
}

// With a hold shorter than a sample the envelope is 1 for the trigger sample only, so with no
// tension the output is the smoother's impulse response: moving averages of unit area, the same
// for every trigger however long the rings have run.
TEST (TransientShaper, ZeroHoldGivesTheSmootherImpulseResponse)
{
    Melvora::TransientDetectors detectors (makeSpec (48000.0));
    TransientShaper& shaper = detectors.left;
    shaper.setHoldTime (0.0f);
    shaper.setTension (0.0f);
    EXPECT_EQ (shaper.getEnvelopeLength(), 0);

    const std::vector<double> h = smootherResponse (shaper);
    ASSERT_EQ (h.size(), 50u);
    std::vector<float> input (48000 * 3, 0.0f);
    const std::vector<std::size_t> clicks { 1000, 30000, 100000, 143000 };
    for (const std::size_t c : clicks)
        input[c] = 1.0f;
    const Detection result = run (shaper, input);
    ASSERT_EQ (result.triggers, clicks);
    for (const std::size_t c : clicks)
    {
        double area = 0.0;
        for (std::size_t j = 0; j < 200; ++j)
        {
            const double expected = j < h.size() ? h[j] : 0.0;
            ASSERT_NEAR (result.output[c + j], expected, 1e-7) << c << " + " << j;
            area += result.output[c + j];
        }
        EXPECT_NEAR (area, 1.0, 1e-6);
    }
}

// Tension 0 leaves the smoothed envelope as it is; a positive tension bends it below the
// diagonal, more for larger tensions; a negative one bends it above.
TEST (TransientShaper, TensionBendsTheCurve)
{
    for (int i = 0; i <= 20; ++i)
    {
        const float n = static_cast<float> (i) / 20.0f;
        EXPECT_NEAR (TransientShaper::applyTension (n, 0.0f), n, 1e-7);
        EXPECT_FLOAT_EQ (TransientShaper::applyTension (n, 0.9f), n / (1.0f + 2.7f * (1.0f - n)));
        if (i > 0 && i < 20)
        {
            EXPECT_LT (TransientShaper::applyTension (n, 3.0f), TransientShaper::applyTension (n, 0.9f));
            EXPECT_LT (TransientShaper::applyTension (n, 0.9f), n);
            EXPECT_GT (TransientShaper::applyTension (n, -1.0f), n);
        }
    }
    EXPECT_FLOAT_EQ (TransientShaper::applyTension (0.5f, 3.0f), 0.5f / 5.5f);
    EXPECT_FLOAT_EQ (TransientShaper::applyTension (0.5f, -1.0f), 0.8f);
    EXPECT_EQ (TransientShaper::applyTension (1.0f, 0.9f), 1.0f);
    EXPECT_EQ (TransientShaper::applyTension (0.0f, -2.0f), 0.0f);

    // The curve is applied after the smoother: two detectors that differ only in tension.
    const auto spec = makeSpec (48000.0);
    Melvora::TransientDetectors detectors (spec);
    detectors.right.setTension (0.0f);
    std::vector<float> input (24000, 0.0f);
    input[3000] = 0.8f;
    input[15000] = -1.0f;
    const Detection bent = run (detectors.left, input);
    const Detection straight = run (detectors.right, input);
    for (std::size_t i = 0; i < input.size(); ++i)
        ASSERT_NEAR (bent.output[i], TransientShaper::applyTension (straight.output[i], 0.9f), 1e-6) << i;
}

// A steady sine triggers at its onset and never again once the mean has settled: its envelope
// stays within the factor of its own mean.
TEST (TransientShaper, SteadySineNeverTriggersOnceSettled)
{
    constexpr double rate = 48000.0;
    for (const double hz : { 50.0, 440.0, 1000.0, 8000.0 })
        for (const double amplitude : { 0.01, 0.5, 1.0 })
        {
            SCOPED_TRACE (testing::Message() << hz << " Hz at " << amplitude);
            Melvora::TransientDetectors detectors (makeSpec (rate));
            const Detection result = run (detectors.left, sine (rate, hz, amplitude, 72000));
            ASSERT_FALSE (result.triggers.empty());
            EXPECT_LT (result.triggers.back(), 12000u);
            for (std::size_t i = 24000; i < result.output.size(); ++i)
                ASSERT_LT (result.output[i], 1e-6f) << i;
        }
}

// The trigger compares the envelope with five times its mean (sensitivity 0.6): after two
// seconds of a steady tone (the mean's ring has wrapped several times) a jump to four or ten
// times the level fires at once, a jump to twice the level never does.
TEST (TransientShaper, LevelJumpTriggersAgainstTheMean)
{
    constexpr double rate = 48000.0;
    struct Case
    {
        double factor;
        bool fires;
    };
    for (const Case& c : { Case { 2.0, false }, Case { 4.0, true }, Case { 10.0, true } })
    {
        SCOPED_TRACE (c.factor);
        Melvora::TransientDetectors detectors (makeSpec (rate));
        std::vector<float> input = sine (rate, 1000.0, 0.05, 144000);
        for (std::size_t i = 96000; i < input.size(); ++i)
            input[i] *= static_cast<float> (c.factor);
        const Detection result = run (detectors.left, input);
        std::vector<std::size_t> late;
        for (const std::size_t t : result.triggers)
            if (t >= 12000)
                late.push_back (t);
        if (c.fires)
        {
            ASSERT_EQ (late.size(), 1u);
            EXPECT_GE (late[0], 96000u);
            EXPECT_LT (late[0], 96000u + 16u); // within the first quarter period and the filter's delay
        }
        else
        {
            EXPECT_TRUE (late.empty());
        }
    }
}

TEST (TransientShaper, BandLimitCutoffsAreHeldInRange)
{
    struct Case
    {
        double rate;
        float highIn, lowIn, highOut, lowOut;
    };
    const float nan = std::nanf ("");
    const Case cases[] = {
        { 48000.0, nan, nan, 2000.0f, 10000.0f },
        { 48000.0, 5.0f, 20.0f, 10.0f, 20.0f },
        { 48000.0, 3000.0f, 1000.0f, 3000.0f, 3001.0f },
        { 48000.0, 30000.0f, 40000.0f, 22344.0f, 23520.0f },
        { 8000.0, 2000.0f, 10000.0f, 2000.0f, 3920.0f },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " " << c.highIn << " " << c.lowIn);
        TransientShaper shaper (makeSpec (c.rate));
        shaper.setBandLimitCutoffs (c.highIn, c.lowIn);
        EXPECT_FLOAT_EQ (shaper.getHighPassCutoff(), c.highOut);
        EXPECT_FLOAT_EQ (shaper.getLowPassCutoff(), c.lowOut);
    }

    // The detectors' tuning: high-pass min (0.95 R, 2000), low-pass within [high-pass + 1, R],
    // band limiting off.
    struct Tuning
    {
        double rate;
        float lowIn, highOut, lowOut;
    };
    for (const Tuning& t : { Tuning { 48000.0, 10000.0f, 2000.0f, 10000.0f }, Tuning { 8000.0, 3920.0f, 2000.0f, 3920.0f },
                             Tuning { 48000.0, nan, 2000.0f, 10000.0f }, Tuning { 48000.0, 500.0f, 2000.0f, 2001.0f },
                             Tuning { 48000.0, 1.0e6f, 2000.0f, 23520.0f }, Tuning { 8000.0, 1500.0f, 2000.0f, 2001.0f },
                             Tuning { 44100.0, 10000.0f, 2000.0f, 10000.0f } })
    {
        SCOPED_TRACE (testing::Message() << t.rate << " " << t.lowIn);
        Melvora::TransientDetectors detectors (makeSpec (t.rate));
        detectors.left.setBandLimiting (true);
        detectors.tuneBandLimit (t.lowIn);
        for (auto* shaper : { &detectors.left, &detectors.right })
        {
            EXPECT_FALSE (shaper->isBandLimiting());
            EXPECT_FLOAT_EQ (shaper->getHighPassCutoff(), t.highOut);
            EXPECT_FLOAT_EQ (shaper->getLowPassCutoff(), t.lowOut);
        }
    }
}

// With band limiting a quiet high-frequency attack under a loud low tone is found: the
// high-pass takes the low tone out of the mean. Without it the low tone's mean hides the attack.
TEST (TransientShaper, BandLimitingFindsAttacksUnderALowTone)
{
    constexpr double rate = 48000.0;
    const auto spec = makeSpec (rate);
    Melvora::TransientDetectors detectors (spec);
    detectors.left.setBandLimiting (true);
    detectors.left.setBandLimitCutoffs (2000.0f, 10000.0f);
    EXPECT_TRUE (detectors.left.isBandLimiting());

    std::vector<float> input = sine (rate, 100.0, 0.5, 96000);
    const std::vector<float> high = sine (rate, 5000.0, 0.005, 96000);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] += high[i] * (i >= 48000 ? 10.0f : 1.0f);

    const auto lateTriggers = [] (const Detection& r) {
        return std::count_if (r.triggers.begin(), r.triggers.end(), [] (std::size_t t) { return t >= 24000; });
    };
    const Detection limited = run (detectors.left, input);
    const Detection plain = run (detectors.right, input);
    EXPECT_EQ (lateTriggers (limited), 1);
    EXPECT_EQ (lateTriggers (plain), 0);
    ASSERT_FALSE (limited.triggers.empty());
    EXPECT_GE (limited.triggers.back(), 48000u);
    EXPECT_LT (limited.triggers.back(), 48000u + 48u);
}

TEST (TransientShaper, ResetClearsEveryState)
{
    const auto spec = makeSpec (48000.0);
    Melvora::TransientDetectors detectors (spec);
    std::vector<float> input = sine (48000.0, 300.0, 0.7, 3000);
    input[2000] = 1.0f;
    const Detection first = run (detectors.left, input);
    ASSERT_TRUE (detectors.left.isLockedOut());
    detectors.reset();
    EXPECT_FALSE (detectors.left.isLockedOut());
    const Detection second = run (detectors.left, input);
    EXPECT_EQ (first.output, second.output);
    EXPECT_EQ (first.triggers, second.triggers);
}

// A spec change re-derives everything for the new rate and clears the states; the detectors
// keep their Calm settings.
TEST (TransientShaper, SpecChangeRebuildsForTheNewRate)
{
    const auto spec = makeSpec (48000.0);
    Melvora::TransientDetectors detectors (spec);
    std::vector<float> input (2000, 0.0f);
    input[100] = 1.0f;
    run (detectors.left, input);
    ASSERT_TRUE (detectors.left.isLockedOut());

    spec->prepare (512, 2, false, 96000.0);
    EXPECT_FALSE (detectors.left.isLockedOut());
    EXPECT_EQ (detectors.left.getLockoutLength(), 11040);
    EXPECT_EQ (detectors.left.getEnvelopeLength(), 4800);
    EXPECT_EQ (detectors.left.getMeanLength(), 1680);
    EXPECT_EQ (detectors.left.getSmootherStageLength (0), 41);
    EXPECT_FLOAT_EQ (detectors.left.getTension(), 0.9f);

    Melvora::TransientDetectors fresh (spec);
    std::vector<float> later (96000, 0.0f);
    later[20000] = 1.0f;
    later[40000] = 0.5f;
    const Detection rebuilt = run (detectors.left, later);
    const Detection reference = run (fresh.left, later);
    EXPECT_EQ (rebuilt.output, reference.output);
}

TEST (TransientShaper, ProcessingAllocatesNothing)
{
    Melvora::TransientDetectors detectors (makeSpec (48000.0));
    std::vector<float> block (512);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = i % 97 == 0 ? 1.0f : 0.01f * std::sin (0.05f * static_cast<float> (i));
    std::vector<float> out (block.size());

    t2test::AllocationCounter counter;
    for (int b = 0; b < 200; ++b)
    {
        detectors.left.process (block.data(), out.data(), static_cast<int> (block.size()));
        detectors.right.process (block.data(), out.data(), static_cast<int> (block.size()));
        if (b % 50 == 49)
        {
            detectors.reset();
            detectors.tuneBandLimit (static_cast<float> (5000 + b));
            detectors.left.setBandLimiting (b % 100 == 49);
        }
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

} // namespace transient_shaper_test
