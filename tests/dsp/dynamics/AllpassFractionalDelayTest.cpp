/*
 * Checks a fractional delay line that splits its delay into whole samples D and a fraction f, with
 * the fraction made by a first-order allpass of coefficient eta. Helpers build a prepared delay,
 * make repeatable noise and run stereo audio through it in chosen block sizes. The output is held
 * against a double-precision recursion, or its phase is measured from a sine. Other tests cover
 * the split itself, ring sizes, block independence, reset and refused settings.
 */
#include "dsp/dynamics/AllpassFractionalDelay.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace allpass_fractional_delay_test
{

using core::dsp::AllpassFractionalDelay;
using core::dsp::DspBuffer;

namespace
{
// The maximum is set before the delay because setDelay clamps to it: a request of 5 with maximum 0
// ends up as 2.
AllpassFractionalDelay makeDelay (unsigned maximum, int channels, float delay)
{
    AllpassFractionalDelay d;
    d.setMaximumDelayInSamples (maximum);
    EXPECT_TRUE (d.prepare (channels));
    d.setDelay (delay);
    return d;
}

std::vector<float> noise (std::size_t n, unsigned seed)
{
    // A fixed seed makes the samples repeatable, and the references are computed from the same
    // samples, so no test depends on their exact values.
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    std::vector<float> samples (n);
    for (auto& s : samples)
        s = distribution (generator);
    return samples;
}

/** The difference equation y[n] = eta x[n-D] + x[n-D-1] - eta y[n-1], in double. */
std::vector<double> referenceAllpass (const std::vector<float>& in, std::size_t d, double eta)
{
    std::vector<double> out (in.size());
    double previous = 0.0;
    // Input from before the start counts as zero, like an empty ring. The comparison comes first
    // because i - back is unsigned and would wrap.
    const auto x = [&] (std::size_t i, std::size_t back) { return i >= back ? static_cast<double> (in[i - back]) : 0.0; };
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        // With eta = 0 this is a plain delay of D + 1 samples; with eta = 1 and D = 0 it gives
        // back the input.
        previous = eta * x (i, d) + x (i, d + 1) - eta * previous;
        out[i] = previous;
    }
    return out;
}

/** Runs a stereo signal through `process` in blocks of the given sizes, cycling through them. */
std::vector<std::vector<float>> runStereo (AllpassFractionalDelay& delay, const std::vector<float>& left,
                                           const std::vector<float>& right, const std::vector<int>& blocks, bool inPlace)
{
    std::vector<std::vector<float>> out { std::vector<float> (left.size()), std::vector<float> (left.size()) };
    // The input is copied so that an in-place run leaves the caller's vectors alone for the next
    // comparison.
    std::vector<std::vector<float>> in { left, right };
    std::size_t pos = 0;
    for (std::size_t b = 0; pos < left.size(); ++b)
    {
        // The last block is cut to what remains: 1000 samples in blocks of 3 and 61 end with 3 and
        // then 37.
        const auto n = std::min<std::size_t> (static_cast<std::size_t> (blocks[b % blocks.size()]), left.size() - pos);
        float* inTable[] = { in[0].data() + pos, in[1].data() + pos };
        float* outTable[] = { out[0].data() + pos, out[1].data() + pos };
        const DspBuffer inView (inTable, 2, static_cast<int> (n));
        // In place means that both views use the same sample pointers, so the delay must read each
        // input sample before overwriting it.
        const DspBuffer outView (inPlace ? inTable : outTable, 2, static_cast<int> (n));
        delay.process (inView, outView);
        pos += n;
    }
    return inPlace ? in : out;
}

/** Phase delay in samples of a steady sine of angular frequency w, from a least-squares fit of
    the output to sin and cos over the samples after the transient. */
double measurePhaseDelay (const std::vector<float>& out, double w, std::size_t skip)
{
    // These sums form the 2x2 normal equations for out[n] = a sin(wn) + b cos(wn). The fit needs
    // no whole number of periods, since the cross term sc is kept.
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t n = skip; n < out.size(); ++n)
    {
        const double s = std::sin (w * static_cast<double> (n)), c = std::cos (w * static_cast<double> (n));
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += out[n] * s;
        yc += out[n] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det; // A cos (w tau)
    const double b = (yc * ss - ys * sc) / det; // -A sin (w tau)
    // The angle is w * tau wrapped to within half a turn, so the result holds only while w * tau
    // is below pi. The largest here is 2 pi * 0.05 * 2.7, about 0.85.
    return std::atan2 (-b, a) / w;
}
} // namespace

TEST (AllpassFractionalDelay, SplitsTheDelayKeepingTheFractionAwayFromZero)
{
    // A fraction below 0.618 borrows one sample from D when D is at least 1, then eta = (1 - f) /
    // (1 + f). A request of 3.5 splits into 3 and 0.5, becomes 2 and 1.5, and gives eta = -0.5 /
    // 2.5 = -0.2.
    struct Case { unsigned maximum; float requested; std::size_t whole; float fraction; float eta; };
    const Case cases[] = {
        { 8, 0.0f, 0, 0.0f, 1.0f },
        { 8, 0.5f, 0, 0.5f, 1.0f / 3.0f },              // D is 0 already: nothing to borrow
        { 8, 1.3f, 0, 1.3f, -0.3f / 2.3f },             // 0.3 < 0.618 borrows a sample from D = 1
        { 8, 2.7f, 2, 0.7f, 0.3f / 1.7f },
        { 8, 3.5f, 2, 1.5f, -0.5f / 2.5f },
        { 8, 1.0f, 0, 1.0f, 0.0f },
        { 0, 5.0f, 1, 1.0f, 0.0f },                     // clamped to 2, then borrowed
        { 8, -3.0f, 0, 0.0f, 1.0f },
    };
    for (const auto& c : cases)
    {
        const auto d = makeDelay (c.maximum, 2, c.requested);
        EXPECT_EQ (d.getDelayInteger(), c.whole) << c.requested;
        EXPECT_NEAR (d.getDelayFraction(), c.fraction, 1.0e-6f) << c.requested;
        EXPECT_NEAR (d.getCoefficient(), c.eta, 1.0e-6f) << c.requested;
    }

    // Over the whole range D + f is the delay and f stays in [0.618, 1.618) from one sample on.
    auto d = makeDelay (64, 1, 0.0f);
    for (int k = 0; k <= 6400; ++k)
    {
        const float wanted = static_cast<float> (k) * 0.01f;
        d.setDelay (wanted);
        const float f = d.getDelayFraction();
        // The sum is compared with getDelay, the delay actually held, rather than with the
        // request.
        ASSERT_NEAR (static_cast<float> (d.getDelayInteger()) + f, d.getDelay(), 1.0e-5f) << wanted;
        // Within this range eta stays within about 0.236 of zero, so the allpass's own memory
        // fades within a few samples. Below one sample there is nothing to borrow, and eta can
        // rise to 1.
        if (d.getDelay() >= 1.0f)
            ASSERT_TRUE (f >= 0.618f && f < 1.618f) << wanted << " gives " << f;
        else
            ASSERT_EQ (d.getDelayInteger(), 0u) << wanted;
        ASSERT_FLOAT_EQ (d.getCoefficient(), (1.0f - f) / (1.0f + f));
    }
}

TEST (AllpassFractionalDelay, MaximumDelaySizesTheRing)
{
    // Ring lengths are powers of two with room beyond the maximum: 57 already takes 128, and 2048
    // takes 4096. A maximum of 0 is raised to 2.
    struct Case { unsigned n; int maximum; std::size_t ring; };
    for (const auto& c : { Case { 0, 2, 64 }, Case { 2, 2, 64 }, Case { 57, 57, 128 }, Case { 2048, 2048, 4096 } })
    {
        const auto d = makeDelay (c.n, 2, 0.0f);
        EXPECT_EQ (d.getMaximumDelay(), c.maximum) << c.n;
        EXPECT_EQ (d.getRingLength(), c.ring) << c.n;
    }
    AllpassFractionalDelay d;
    // An oversized request has to throw from the setter itself, before any prepare.
    EXPECT_THROW (d.setMaximumDelayInSamples (1u << 30), std::bad_alloc);
}

TEST (AllpassFractionalDelay, PhaseDelayMeasuredFromTheOutputMatchesTheDelayUpToAFifthOfNyquist)
{
    constexpr std::size_t length = 4096;
    for (const float delay : { 0.5f, 1.3f, 2.7f })
    {
        for (const double cycles : { 0.005, 0.01, 0.02, 0.05 })
        {
            const double w = 2.0 * std::numbers::pi * cycles;
            std::vector<float> in (length);
            for (std::size_t n = 0; n < length; ++n)
                in[n] = static_cast<float> (std::sin (w * static_cast<double> (n)));

            auto d = makeDelay (8, 1, delay);
            std::vector<float> out (length);
            d.delayChannel (0, in.data(), out.data(), static_cast<int> (length));
            // Skipping 256 samples removes the start-up: the largest eta here is 1/3, for a delay
            // of 0.5, and its powers vanish long before that.
            EXPECT_NEAR (measurePhaseDelay (out, w, 256), delay, 0.01) << delay << " samples at " << cycles << " fs";
        }
    }
}

TEST (AllpassFractionalDelay, OutputFollowsTheAllpassDifferenceEquation)
{
    const auto left = noise (3000, 1), right = noise (3000, 2);
    struct Case { unsigned maximum; float delay; int block; };
    // Blocks longer than the 64-sample ring of a short delay are worked in several chunks.
    for (const auto& c : { Case { 2, 0.5f, 1000 }, Case { 2, 1.3f, 1000 }, Case { 2, 2.0f, 3000 }, Case { 8, 2.7f, 100 },
                           Case { 8, 8.0f, 61 }, Case { 56, 55.5f, 300 }, Case { 2048, 100.25f, 512 }, Case { 2048, 2047.9f, 3000 } })
    {
        auto d = makeDelay (c.maximum, 2, c.delay);
        // D and eta are taken from the delay under test, so this checks the filtering alone; a
        // wrong split would not show here.
        const auto reference = referenceAllpass (left, d.getDelayInteger(), d.getCoefficient());
        const auto referenceRight = referenceAllpass (right, d.getDelayInteger(), d.getCoefficient());
        const auto out = runStereo (d, left, right, { c.block }, false);
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            // The tolerance covers the gap between the float output and the double reference.
            ASSERT_NEAR (out[0][i], reference[i], 1.0e-5) << c.delay << " at " << i;
            ASSERT_NEAR (out[1][i], referenceRight[i], 1.0e-5) << c.delay << " at " << i;
        }
    }
}

TEST (AllpassFractionalDelay, SplittingBlocksOrWorkingInPlaceChangesNothing)
{
    const auto left = noise (1000, 5), right = noise (1000, 6);
    for (const float delay : { 0.0f, 0.5f, 1.3f, 2.0f })
    {
        auto whole = makeDelay (2, 2, delay);
        const auto expected = runStereo (whole, left, right, { 1000 }, false);
        // With a maximum of 2 the ring is 64 long. The sizes cover single samples, pairs that add
        // up to 64, exactly 64, and 200, which is longer than the ring.
        for (const std::vector<int>& blocks : { std::vector<int> { 1 }, { 3, 61 }, { 64 }, { 200, 7 } })
        {
            for (const bool inPlace : { false, true })
            {
                // Each run needs a new delay, because history left from the previous one would
                // change the first samples.
                auto split = makeDelay (2, 2, delay);
                EXPECT_EQ (runStereo (split, left, right, blocks, inPlace), expected)
                    << delay << " in blocks of " << blocks[0] << (inPlace ? " in place" : "");
            }
        }
    }
}

TEST (AllpassFractionalDelay, ZeroDelayIsIdentityAndConstantsPassAtUnityGain)
{
    const auto left = noise (300, 9), right = noise (300, 10);
    auto identity = makeDelay (2, 2, 0.0f);
    const auto same = runStereo (identity, left, right, { 100 }, false);
    // Exact equality is asked for, although with eta = 1 the sum x[n] + x[n-1] - y[n-1] equals
    // x[n] only up to rounding.
    EXPECT_EQ (same[0], left);
    EXPECT_EQ (same[1], right);

    // For a constant input the gain is (eta + 1) / (1 + eta) = 1. The last of 400 samples is used
    // because the start-up must fade first; the slowest case, 0.3, has eta of about 0.54.
    for (const float delay : { 0.3f, 1.3f, 1.9f })
    {
        auto d = makeDelay (2, 1, delay);
        std::vector<float> in (400, 0.75f), out (400);
        d.delayChannel (0, in.data(), out.data(), 400);
        EXPECT_NEAR (out.back(), 0.75f, 1.0e-6f) << delay;
    }
}

TEST (AllpassFractionalDelay, ResetClearsTheHistoryAndTheAllpassMemory)
{
    auto d = makeDelay (8, 1, 2.7f);
    // Filling the line with ones means that anything the reset leaves behind shows up in the
    // impulse response.
    std::vector<float> ones (50, 1.0f), out (50);
    d.delayChannel (0, ones.data(), out.data(), 50);
    d.reset();
    std::vector<float> impulse (50, 0.0f);
    impulse[0] = 1.0f;
    d.delayChannel (0, impulse.data(), out.data(), 50);
    const auto expected = referenceAllpass (impulse, d.getDelayInteger(), d.getCoefficient());
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_NEAR (out[i], expected[i], 1.0e-6) << i;
    // A delay of 2.7 has D = 2, so the impulse first appears at sample 2, scaled by eta = 0.3 /
    // 1.7; the two samples before it must be exactly zero.
    EXPECT_EQ (out[0], 0.0f);
    EXPECT_EQ (out[1], 0.0f);
}

TEST (AllpassFractionalDelay, RefusedSettingsChangeNothing)
{
    auto d = makeDelay (8, 2, 1.3f);
    for (const float bad : { std::nanf (""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() })
    {
        // A NaN or infinite request is ignored, so both the delay and its coefficient keep their
        // values for 1.3.
        d.setDelay (bad);
        EXPECT_FLOAT_EQ (d.getDelay(), 1.3f);
        EXPECT_NEAR (d.getCoefficient(), -0.3f / 2.3f, 1.0e-6f);
    }
    // A failed prepare must also keep the earlier channel count.
    EXPECT_FALSE (d.prepare (0));
    EXPECT_EQ (d.getNumChannels(), 2);

    // Without two prepared channels the stereo path passes audio through.
    AllpassFractionalDelay mono;
    mono.setMaximumDelayInSamples (8);
    ASSERT_TRUE (mono.prepare (1));
    // The delay is set to 3.5 so that audio passed through unchanged cannot be mistaken for
    // delayed audio.
    mono.setDelay (3.5f);
    const auto left = noise (64, 3), right = noise (64, 4);
    const auto out = runStereo (mono, left, right, { 64 }, false);
    EXPECT_EQ (out[0], left);
    EXPECT_EQ (out[1], right);
}

} // namespace allpass_fractional_delay_test
