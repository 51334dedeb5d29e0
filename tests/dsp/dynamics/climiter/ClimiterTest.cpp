/*
 * Tests the limiter through its output and the gain it reports for each sample. A typical test
 * builds a spec and a limiter with a look-ahead in milliseconds, applies settings, and passes a
 * whole signal through run() in a chosen pattern of block lengths. An input sample at position i
 * comes out at i + L + 4, where L is the look-ahead in samples; at 48 kHz and 25 ms that is i +
 * 1204, and most position arithmetic rests on it. Some tests use closed-form gains, others the
 * whole-signal model or a second limiter. The table modelCases feeds three of the tests.
 */
#include "dsp/dynamics/climiter/Climiter.h"
#include "dsp/filters/BufferPoolCollection.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/dsp/dynamics/climiter/ClimiterModel.h"
#include "tests/dsp/dynamics/climiter/ClimiterTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace climiter_climiter_test
{

using namespace climiter_test;

namespace
{
/** The root of f(t) = 2/3 on [0, 1] for the release curve of shape a, to full precision. */
double releaseRoot (double a)
{
    // At a = 0 the curve is t itself, at 1 it is t^3 and at -1 it is 1 - (1 - t)^3. It rises over
    // [0, 1] for each a between -1 and 1, which the bisection needs.
    const auto f = [a] (double t) { return a >= 0 ? t + a * (t * t * t - t) : t - a * (1 - std::pow (1 - t, 3.0) - t); };
    double lo = 0, hi = 1;
    // Each pass halves the interval, so 200 passes go well beyond what a double can resolve. The
    // conditional picks the bound to move: the lower one while the curve is still under 2/3.
    for (int i = 0; i < 200; ++i)
        (f (0.5 * (lo + hi)) < 2.0 / 3.0 ? lo : hi) = 0.5 * (lo + hi);
    return 0.5 * (lo + hi);
}

Signal sine (std::size_t n, int channels, double frequency, double rate, double amplitude)
{
    // All channels carry the same sine, so per-channel results can be checked against one expected
    // value.
    Signal out (static_cast<std::size_t> (channels), std::vector<float> (n));
    for (auto& channel : out)
        for (std::size_t i = 0; i < n; ++i)
            channel[i] = static_cast<float> (amplitude * std::sin (2.0 * std::numbers::pi * frequency * static_cast<double> (i) / rate));
    return out;
}

/** Positions q >= from where |x| has a magnitude peak (as the limiter detects them). */
std::vector<std::size_t> peakPositions (const std::vector<float>& x, std::size_t from)
{
    std::vector<std::size_t> peaks;
    // Starts at 1 and stops before the last sample because both neighbours are read. As the left
    // comparison is strict and the right one is not, a plateau is counted at its first sample.
    for (std::size_t i = std::max<std::size_t> (1, from); i + 1 < x.size(); ++i)
        if (std::abs (x[i + 1]) <= std::abs (x[i]) && std::abs (x[i]) > 1e-12f && std::abs (x[i - 1]) < std::abs (x[i]))
            peaks.push_back (i);
    return peaks;
}
} // namespace

TEST (Climiter, ShapeCoefficientIsWhereTheReleaseCurveReachesTwoThirds)
{
    struct Case
    {
        float shape;
        double a;
    };
    // Shapes are percentages: 50 stands for a = 0.5. 250 and -1000 are held at the ends of the
    // range, and a value that is not a number gives the same result as 100.
    const Case cases[] = { { 0.0f, 0.0 },    { 100.0f, 1.0 },   { -100.0f, -1.0 }, { 50.0f, 0.5 },
                           { -37.5f, -0.375 }, { 250.0f, 1.0 }, { -1000.0f, -1.0 }, { NAN, 1.0 } };
    for (const auto& c : cases)
    {
        const double root = releaseRoot (c.a);
        const float coefficient = Limiter::shapeToCoefficient (c.shape);
        // The coefficient is accepted within 2^-13, about 0.00012, of the exact root; later tests
        // that use the coefficient have to allow for that.
        EXPECT_NEAR (coefficient, root, std::ldexp (1.0, -13)) << c.shape;
        EXPECT_GE (coefficient, 1e-4f);
    }
    // Checks the bisection itself at the three shapes whose root has a closed form.
    EXPECT_NEAR (releaseRoot (0.0), 2.0 / 3.0, 1e-12);
    EXPECT_NEAR (releaseRoot (1.0), std::cbrt (2.0 / 3.0), 1e-12);
    EXPECT_NEAR (releaseRoot (-1.0), 1.0 - std::cbrt (1.0 / 3.0), 1e-12);

    auto spec = makeSpec (48000.0, 64);
    Limiter limiter (spec, 25.0f);
    EXPECT_EQ (limiter.getReleaseShapeCoefficient(), Limiter::shapeToCoefficient (0.0f));
    limiter.setReleaseShape (-100.0f);
    EXPECT_EQ (limiter.getReleaseShapeCoefficient(), Limiter::shapeToCoefficient (-100.0f));
    limiter.setReleaseShape (NAN);
    EXPECT_EQ (limiter.getReleaseShapeCoefficient(), Limiter::shapeToCoefficient (100.0f));
}

TEST (Climiter, BusyReleaseCoefficientFollowsItsTwoExponentials)
{
    auto spec = makeSpec (48000.0, 64);
    Limiter limiter (spec, 25.0f);
    EXPECT_FLOAT_EQ (limiter.getBusyCoefficient(), 0.2f);
    struct Case
    {
        float percent;
        double expected;
    };
    // From 0 to 100 % the coefficient falls from 0.2 to 0.012 along 0.2 * 0.06^(p / 100), so 50
    // gives about 0.049. From there to 200 % it drops by a factor of 4, so 150 gives 0.006 and 200
    // gives 0.003. Values outside 0 to 200 act like the nearest end.
    const Case cases[] = { { 0.0f, 0.2 }, { 50.0f, 0.2 * std::pow (0.06, 0.5) }, { 100.0f, 0.012 }, { 150.0f, 0.006 },
                           { 200.0f, 0.003 }, { 500.0f, 0.003 }, { -5.0f, 0.2 } };
    for (const auto& c : cases)
    {
        limiter.setBusyRelease (c.percent);
        // The tolerance is relative, since the expected values differ by a factor of more than 60.
        EXPECT_NEAR (limiter.getBusyCoefficient(), c.expected, c.expected * 2e-6) << c.percent;
    }
}

TEST (Climiter, WithoutGainTheInputComesOutDelayedByTheLookAheadPlusFour)
{
    struct Case
    {
        double rate;
        float lookAheadMs;
        std::size_t lookAhead;
        int channels;
        bool link;
        int maxBlock;
    };
    // The look-ahead in samples is rounded down: 25 ms at 44.1 kHz is 1102.5 and becomes 1102. The
    // cases also cover no look-ahead at all, where the latency is just the 4 extra samples.
    const Case cases[] = {
        { 48000.0, 25.0f, 1200, 2, false, 64 },        { 48000.0, 25.0f, 1200, 2, true, 16 },
        { 44100.0, 2.9138322f, 128, 2, true, 64 },     { 44100.0, 25.0f, 1102, 1, false, 512 },
        { 192000.0, 25.0f, 4800, 2, false, 256 },      { 96000.0, 2.9138322f, 279, 2, true, 64 },
        { 48000.0, 0.0f, 0, 2, false, 8 },             { 48000.0, 150.0f, 7200, 2, false, 64 },
    };
    for (const auto& c : cases)
    {
        auto spec = makeSpec (c.rate, c.maxBlock);
        Limiter limiter (spec, c.lookAheadMs);
        limiter.setStereoLink (c.link);
        EXPECT_EQ (limiter.getLookAheadSamples(), c.lookAhead) << c.rate << " " << c.lookAheadMs;
        EXPECT_EQ (limiter.getLatencySamples(), static_cast<int> (c.lookAhead) + 4);

        // Running 6000 samples past the look-ahead leaves nearly that many delayed samples to
        // compare, even at 7200 samples of look-ahead.
        const auto input = programme (static_cast<std::size_t> (c.lookAhead) + 6000, c.channels, 7, c.rate, 3.0f);
        const auto result = run (limiter, input, randomBlocks (c.maxBlock, 3), false, true);
        const auto expected = delayed (input, c.lookAhead + 4);
        for (int ch = 0; ch < c.channels; ++ch)
            ASSERT_EQ (result.out[static_cast<std::size_t> (ch)], expected[static_cast<std::size_t> (ch)])
                << c.rate << " " << c.lookAheadMs << " channel " << ch;
        // Without applied gain the gain buffer is left alone.
        for (const auto& channel : result.gain)
            for (const float g : channel)
                ASSERT_EQ (g, -1.0f);
    }
}

TEST (Climiter, PeaksAtOrBelowTheThresholdPassUntouched)
{
    // In clip mode with threshold 1 a peak of exactly 1 needs no reduction, so material that never
    // exceeds 1 comes out as the delayed input, sample for sample, with gain 1 reported.
    for (const bool link : { false, true })
        for (const int form : { 0, 2 })
        {
            auto spec = makeSpec (48000.0, 64);
            Limiter limiter (spec, 25.0f);
            limiter.setStereoLink (link);
            limiter.setAttackForm (form);
            limiter.setBusyRelease (80.0f);
            limiter.setReleaseMs (30.0f);
            auto input = programme (20000, 2, 11, 48000.0, 1.0f);
            // Clamping guarantees that no sample exceeds 1, whatever peaks the generated material
            // has.
            for (auto& channel : input)
                for (auto& v : channel)
                    v = std::clamp (v, -1.0f, 1.0f);
            // Places peaks of exactly 1 in both signs, the largest that still need no reduction: 1
            // / max(1, 1) is 1.
            input[0][5000] = 1.0f;
            input[1][7000] = -1.0f;

            const auto result = run (limiter, input, randomBlocks (64, 5));
            const auto expected = delayed (input, 1204);
            EXPECT_EQ (result.out, expected) << "link " << link << " form " << form;
            for (const auto& channel : result.gain)
                for (const float g : channel)
                    ASSERT_EQ (g, 1.0f);
        }
}

TEST (Climiter, ASineOfAmplitudeTwoSettlesWithItsPeaksAtTheThreshold)
{
    struct Case
    {
        double rate, frequency;
        float lookAheadMs;
        bool link;
        int form;
        bool aligned; // the sine's sample peaks are all exactly +-2
    };
    // Aligned frequencies put a sample on each crest: 1000 Hz at 48 kHz has 48 samples per period,
    // so sample 12 of a period is the maximum. 997 Hz and 1234.5 Hz do not, and their sample peaks
    // vary in height.
    const Case cases[] = {
        { 48000.0, 1000.0, 25.0f, false, 0, true },  { 48000.0, 1500.0, 25.0f, true, 2, true },
        { 44100.0, 441.0, 2.9138322f, true, 0, true }, { 44100.0, 441.0, 25.0f, false, 2, true },
        { 192000.0, 1000.0, 25.0f, true, 0, true },  { 48000.0, 997.0, 25.0f, false, 0, false },
        { 44100.0, 1234.5, 2.9138322f, true, 2, false },
    };
    for (const auto& c : cases)
    {
        auto spec = makeSpec (c.rate, 64);
        Limiter limiter (spec, c.lookAheadMs);
        limiter.setStereoLink (c.link);
        limiter.setAttackForm (c.form);
        const auto n = static_cast<std::size_t> (c.rate * 0.5);
        const auto result = run (limiter, sine (n, 2, c.frequency, c.rate, 2.0), randomBlocks (64, 9));

        // The first half is left for the gain to settle; only the second half is measured.
        const std::size_t settled = n / 2;
        for (const auto& channel : result.out)
        {
            float largest = 0.0f;
            for (std::size_t i = settled; i < n; ++i)
                largest = std::max (largest, std::abs (channel[i]));
            EXPECT_LE (largest, 1.0f + 1e-6f) << c.frequency;
            // The lower bound catches a limiter that meets the threshold by turning the signal
            // down too far.
            EXPECT_GE (largest, 0.99f) << c.frequency;

            const auto peaks = peakPositions (channel, settled);
            // Without this the check of each peak below would pass on an empty list.
            ASSERT_GT (peaks.size(), 10u);
            if (c.aligned)
            {
                for (const auto p : peaks)
                    ASSERT_NEAR (std::abs (channel[p]), 1.0f, 1e-6f) << c.frequency << " at " << p;
            }
        }
    }
}

TEST (Climiter, AttackRampsReachTheirTargetAtThePeakSample)
{
    struct Case
    {
        double rate;
        float lookAheadMs;
        float peak;
        int form;
        int width; // half width of the bump that leads up to the peak (0: a single sample)
    };
    const Case cases[] = {
        { 48000.0, 25.0f, 4.0f, 0, 0 },        { 48000.0, 25.0f, -3.0f, 2, 0 },      { 44100.0, 2.9138322f, 1.5f, 0, 0 },
        { 48000.0, 25.0f, 4.0f, 2, 200 },      { 44100.0, 2.9138322f, -2.5f, 2, 40 }, { 48000.0, 2.0f, 8.0f, 0, 30 },
    };
    for (const auto& c : cases)
    {
        auto spec = makeSpec (c.rate, 64);
        Limiter limiter (spec, c.lookAheadMs);
        limiter.setAttackForm (c.form);
        const auto L = limiter.getLookAheadSamples();
        const std::size_t at = 3001; // input position of the peak
        Signal input (1, std::vector<float> (12000, 0.0f));
        input[0][at] = c.peak;
        for (int k = 1; k <= c.width; ++k)
        {
            // A squared cosine falls steadily from the peak to nearly 0 at the edge of the bump,
            // so the peak stays the only one. With a width of 0 the loop does not run.
            const float v = c.peak * std::pow (std::cos (0.5 * std::numbers::pi * k / (c.width + 1)), 2.0f);
            input[0][at - static_cast<std::size_t> (k)] = v;
            input[0][at + static_cast<std::size_t> (k)] = v;
        }
        const auto result = run (limiter, input, randomBlocks (64, 17));
        const auto& gain = result.gain[0];
        const std::size_t p = at + L + 4; // output position of the peak

        const float target = 1.0f / std::abs (c.peak);
        // Exact equality: a straight or curved attack must land on the wanted gain at the peak
        // itself, not near it.
        EXPECT_EQ (gain[p], static_cast<float> (1.0 / std::abs (c.peak))) << c.peak;
        EXPECT_NEAR (std::abs (result.out[0][p]), 1.0f, 1e-6f);
        // The reduction begins no earlier than one look-ahead before the first sample above the
        // threshold and falls steadily to the peak.
        std::size_t first = p;
        // Steps back from the peak while the sample before is above 1. For a single-sample peak
        // first stays at p; for a wide bump it moves to the bump's first sample over the
        // threshold, from where segments may already reduce the gain.
        while (first > 0 && std::abs (input[0][first - 1 - L - 4]) > 1.0f)
            --first;
        // Written as q + L <= first, so the gain at first - L itself must still be 1: a ramp
        // starting there first shows one sample later.
        for (std::size_t q = 0; q + L <= first; ++q)
            ASSERT_EQ (gain[q], 1.0f) << q;
        for (std::size_t q = first - L; q < p; ++q)
        {
            ASSERT_GE (gain[q], gain[q + 1]) << q;
            // A curved ramp may arrive before the peak; a straight one arrives exactly there.
            if (c.form == 2)
            {
                ASSERT_GE (gain[q], target) << q;
            }
            else
            {
                ASSERT_GT (gain[q], target) << q;
            }
        }
    }
}

TEST (Climiter, CurvedAttacksKeepTheOutputOnTheNearSideOfTheStraightLine)
{
    // A bump rising over 300 samples to a peak of 3 at a look-ahead of 25 ms: one segment ends at
    // the peak, starting at the first multiple of L/4 whose look-ahead reaches it.
    auto spec = makeSpec (48000.0, 64);
    const std::size_t at = 6000, width = 300;
    Signal input (1, std::vector<float> (12000, 0.0f));
    // At k = 0 both writes hit the same position and set the peak of 3.
    for (std::size_t k = 0; k <= width; ++k)
    {
        const float v = 3.0f * static_cast<float> (std::pow (std::cos (0.5 * std::numbers::pi * static_cast<double> (k) / width), 2.0));
        input[0][at - k] = v;
        input[0][at + k] = v;
    }

    // Each call builds its own limiter, so the three runs differ only in attack form and curve
    // amount.
    const auto runWith = [&] (int form, float amount) {
        Limiter limiter (spec, 25.0f);
        limiter.setAttackForm (form);
        limiter.setAttackCurveAmount (amount);
        limiter.specChanged(); // settle the amount glide
        return run (limiter, input, randomBlocks (64, 23));
    };
    const auto curved = runWith (2, 1.0f);
    const auto linear = runWith (0, 1.0f);
    const auto noAmount = runWith (2, 0.0f);

    const std::size_t L = 1200, step = 300;
    const std::size_t p = at + L + 4;
    // Rounds p - L up to a multiple of the hop: p is 7204, p - L is 6004, and the first multiple
    // of 300 not below it is 6300. The segment from there is the first whose 1200 samples of
    // look-ahead include the peak.
    const std::size_t start = (p - L + step - 1) / step * step;
    const auto delayedInput = delayed (input, L + 4);
    const auto& x = delayedInput[0];
    const auto& y = curved.out[0];
    const double y0 = y[start], y1 = y[p];
    EXPECT_NEAR (y1, 1.0, 1e-6);

    // Where even the target gain puts a sample beyond the line (near the top of the bump) the
    // curve has arrived at the target; everywhere else it stays on the near side.
    const double target = curved.gain[0][p];
    bool curveDiffers = false, linearCrosses = false;
    for (std::size_t q = start + 1; q < p; ++q)
    {
        const double u = static_cast<double> (q - start) / static_cast<double> (p - start);
        const double bound = std::max (y0 + (y1 - y0) * u, x[q] * target);
        // Samples at or near 0 put no limit on the gain, so they are left out of the comparison
        // with the line.
        if (x[q] > 1e-12f)
        {
            ASSERT_LE (y[q], bound + 1e-6) << q;
            // Shows that the bump is steep enough to matter. If the straight ramp kept to the line
            // as well, the bound on the curved one would prove nothing.
            linearCrosses = linearCrosses || linear.out[0][q] > bound + 1e-4;
        }
        curveDiffers = curveDiffers || std::abs (curved.gain[0][q] - linear.gain[0][q]) > 1e-3f;
    }
    EXPECT_TRUE (curveDiffers);
    EXPECT_TRUE (linearCrosses); // the straight gain ramp would have crossed the line here
    // The curve changes the way to the target, not the target.
    EXPECT_EQ (curved.gain[0][p], linear.gain[0][p]);
    // At curve amount 0 a curved attack is the straight ramp.
    for (std::size_t q = 0; q < y.size(); ++q)
        ASSERT_NEAR (noAmount.gain[0][q], linear.gain[0][q], 1e-6f) << q;
}

TEST (Climiter, LinkedChannelsShareTheSegmentsOfTheLouderChannel)
{
    for (const int form : { 0, 2 })
    {
        auto spec = makeSpec (48000.0, 64);
        // Amplitude 0.4 stays below the threshold, so any reduction on channel 1 must come from
        // the other channel.
        Signal input = sine (24000, 2, 220.0, 48000.0, 0.4);
        const auto loud = programme (24000, 1, 31, 48000.0, 3.0f);
        input[0] = loud[0];

        Limiter linked (spec, 25.0f), separate (spec, 25.0f);
        linked.setStereoLink (true);
        linked.setAttackForm (form);
        separate.setAttackForm (form);
        const auto l = run (linked, input, randomBlocks (64, 41));
        const auto s = run (separate, input, randomBlocks (64, 43));

        // Exact equality holds because both channels run the same ramps from the same starting
        // gain, and busy release, which looks at each channel on its own, is off.
        EXPECT_EQ (l.gain[0], l.gain[1]) << form;
        EXPECT_LT (*std::min_element (l.gain[1].begin(), l.gain[1].end()), 0.5f);
        for (const float g : s.gain[1])
            ASSERT_EQ (g, 1.0f); // on its own the quiet channel needs nothing
        // The loud channel changes too: where the quiet one is momentarily larger its samples
        // enter the shared detection signal and alter the segments.
        EXPECT_NE (s.gain[0], l.gain[0]);
    }
}

namespace
{
// Entries list only what differs from the defaults of Config. Designated initialisers must follow
// the order in which the fields are declared, so a new setting goes at its declared place. The
// name appears in failure messages.
const Config modelCases[] = {
    { .name = "clip" },
    { .name = "clip linked", .link = true },
    { .name = "clip mono 2.9 ms", .rate = 44100.0, .lookAheadMs = 2.9138322f, .channels = 1 },
    { .name = "clip oversampled", .rate = 192000.0, .lookAheadMs = 2.9138322f, .link = true },
    { .name = "curved", .attackForm = 2 },
    { .name = "curved gliding amount", .link = true, .attackForm = 2, .curveAmount = 0.4f },
    { .name = "shaped release", .releaseMs = 40.0f, .releaseShape = -60.0f },
    { .name = "shaped release convex", .lookAheadMs = 2.9138322f, .releaseMs = 5.0f, .releaseShape = 80.0f },
    { .name = "busy", .busy = 60.0f },
    { .name = "busy hard, curved", .link = true, .attackForm = 2, .busy = 170.0f },
    { .name = "everything", .lookAheadMs = 10.0f, .q = 0.4, .attackForm = 2, .curveAmount = 0.7f, .releaseMs = 120.0f, .releaseShape = 30.0f, .busy = 100.0f },
    { .name = "slow attack, floor, low threshold", .threshold = 0.7f, .gainFloor = 0.3f, .q = 0.1, .attack = 0.5, .alwaysSmooth = true },
    { .name = "high threshold, shaped release", .threshold = 1.5f, .q = 0.0, .releaseMs = 20.0f, .releaseShape = -20.0f },
    { .name = "compressor", .clip = false, .gcThreshold = -18.0, .gcRatio = 3.0 },
    { .name = "compressor referenced", .clip = false, .q = 0.6, .gcThreshold = -12.0, .gcRatio = 1.5, .secondComputer = true, .maxChangeDb = 4.0, .releaseDepthDb = 6.0 },
    { .name = "compressor shaped, curved", .link = true, .clip = false, .attack = 0.7, .gcThreshold = -10.0, .gcRatio = 8.0, .attackForm = 2, .releaseMs = 60.0f, .busy = 40.0f },
};
} // namespace

TEST (Climiter, MatchesADirectModelOfItsSegmentsAndRamps)
{
    // The limiter in blocks of every length against the whole-signal model; the gain buffer
    // reports exactly the gain each output sample was multiplied by.
    for (const auto& c : modelCases)
    {
        auto spec = makeSpec (c.rate, 64);
        Limiter limiter (spec, c.lookAheadMs);
        apply (c, limiter);
        const auto input = programme (static_cast<std::size_t> (c.rate * 0.4), c.channels, 53, c.rate, 3.0f);
        const auto result = run (limiter, input, randomBlocks (64, 59));
        const auto expected = climiter_model::gains (input, modelSettings (c, limiter));
        const auto in = delayed (input, limiter.getLookAheadSamples() + 4);

        for (std::size_t ch = 0; ch < input.size(); ++ch)
        {
            // Keeps the largest deviation and its position, so a mismatch is reported once per
            // channel instead of once per sample.
            double worst = 0.0;
            std::size_t where = 0;
            for (std::size_t q = 0; q < input[ch].size(); ++q)
            {
                const double e = std::abs (static_cast<double> (result.gain[ch][q]) - expected[ch][q]);
                if (e > worst)
                {
                    worst = e;
                    where = q;
                }
                // The output must be the exact float product of delayed input and reported gain.
                // Against the model a deviation up to 1e-5 is allowed, since it does its ramp
                // arithmetic in double precision.
                ASSERT_EQ (result.out[ch][q], in[ch][q] * result.gain[ch][q]) << c.name << " at " << q;
                ASSERT_GE (result.gain[ch][q], 0.0f);
            }
            EXPECT_LT (worst, 1e-5) << c.name << " channel " << ch << " at " << where;
        }
    }
}

TEST (Climiter, BlockLengthsDoNotChangeTheResult)
{
    for (const auto& c : modelCases)
    {
        if (c.curveAmount != 1.0f)
            continue; // a gliding amount advances in per-block steps
        const auto input = programme (static_cast<std::size_t> (c.rate * 0.2), c.channels, 61, c.rate, 3.0f);
        Result results[3];
        // Full blocks, single samples and random lengths. Single samples put a block border at
        // each position, so segments and ramps are handed over between blocks at all of them.
        const std::vector<int> patterns[3] = { { 64 }, { 1 }, randomBlocks (64, 67) };
        for (int i = 0; i < 3; ++i)
        {
            // A new spec and limiter for each pattern, so no state carries over from the previous
            // run.
            auto spec = makeSpec (c.rate, 64);
            Limiter limiter (spec, c.lookAheadMs);
            apply (c, limiter);
            results[i] = run (limiter, input, patterns[i]);
        }
        EXPECT_EQ (results[1].out, results[0].out) << c.name;
        EXPECT_EQ (results[2].out, results[0].out) << c.name;
        EXPECT_EQ (results[2].gain, results[0].gain) << c.name;

        // A block longer than the spec's largest goes through in shorter runs with the same result.
        auto spec = makeSpec (c.rate, 64);
        Limiter limiter (spec, c.lookAheadMs);
        apply (c, limiter);
        EXPECT_EQ (run (limiter, input, { 1000, 333 }).out, results[0].out) << c.name;
    }
}

TEST (Climiter, ClipModeNeverSchedulesAGainAboveOne)
{
    for (const auto& c : modelCases)
    {
        // Leaves out settings that may ask for more than 1: with a threshold of 1.5 a quiet
        // segment targets 1.5, and compressor mode takes its gain from a level curve that can
        // boost.
        if (! c.clip || c.threshold != 1.0f)
            continue;
        auto spec = makeSpec (c.rate, 64);
        Limiter limiter (spec, c.lookAheadMs);
        apply (c, limiter);
        const auto input = programme (static_cast<std::size_t> (c.rate * 0.5), c.channels, 71, c.rate, 4.0f);
        const auto result = run (limiter, input, randomBlocks (64, 73));
        float largest = 0.0f;
        for (const auto& channel : result.gain)
            largest = std::max (largest, *std::max_element (channel.begin(), channel.end()));
        EXPECT_LE (largest, 1.0f) << c.name;
        // The gain starts at 1, so the maximum is exactly 1 unless a ramp went above it.
        EXPECT_EQ (largest, 1.0f) << c.name;
    }
}

TEST (Climiter, ShapedReleaseCoversTheCurveOfItsShapeInOneSegment)
{
    // Compressor mode starts segments at peaks only, so a release between two isolated peaks runs
    // undisturbed: a quiet peak, a loud one (reduced to B1 with an infinite ratio at -40 dB) and,
    // n samples later, a quiet one. Without weighting (q = 0) the release from B1 covers the
    // fraction K(g) of the way back to 1, with g = min(1, n / R x coefficient).
    struct Case
    {
        float shape;
        double x; // n / R
    };
    const Case cases[] = { { 0.0f, 1.0 },   { 0.0f, 0.5 },   { 100.0f, 1.0 }, { 100.0f, 0.5 },  { -100.0f, 1.0 },
                           { -100.0f, 0.25 }, { 50.0f, 0.75 }, { -30.0f, 2.0 }, { 100.0f, 1.5 } };
    // The loud peak is at 0 dB, far above the threshold of -40, where the change levels off at
    // 15.25 * (1 - 1 / ratio) dB. An infinite ratio leaves the full 15.25 dB.
    const double b1 = std::pow (10.0, -15.25 / 20.0);
    for (const auto& c : cases)
    {
        auto spec = makeSpec (48000.0, 64);
        Limiter limiter (spec, 25.0f);
        limiter.setClipMode (false);
        limiter.setGainComputerThreshold (-40.0);
        limiter.setGainComputerRatio (INFINITY);
        limiter.setAttackRelease (0.0, 1.0);
        limiter.setReleaseMs (10.0f); // R = 480 samples
        limiter.setReleaseShape (c.shape);

        const auto n = static_cast<std::size_t> (std::lround (c.x * 480.0));
        Signal input (1, std::vector<float> (6000, 0.0f));
        // The quiet peak at 1000 is needed for the attack: segments start at peaks only, so the
        // one that reaches the loud peak has to begin here. At -60 dB it asks for no reduction
        // itself.
        input[0][1000] = 0.001f;
        input[0][1100] = 1.0f;
        // Ends the release segment n samples after the loud peak. Its sign differs on purpose from
        // the others, as only the magnitude counts.
        input[0][1100 + n] = -0.001f;
        const auto result = run (limiter, input, randomBlocks (64, 79));
        const std::size_t d = 1204;

        const double a = std::clamp (0.01 * c.shape, -1.0, 1.0);
        // For shape 0 and x = 1, g is 2/3 and so is k. For shape -30 and x = 2 the product exceeds
        // 1, g is held at 1 and the release arrives fully.
        const double g = std::clamp (c.x * Limiter::shapeToCoefficient (c.shape), 0.0, 1.0);
        const double k = a >= 0 ? g + a * (g * g * g - g) : g - a * (1 - std::pow (1 - g, 3.0) - g);
        EXPECT_NEAR (result.gain[0][1100 + d], b1, 1e-6) << c.shape;
        EXPECT_NEAR (result.gain[0][1100 + n + d], b1 + (1 - b1) * k, 1e-6) << "shape " << c.shape << " x " << c.x;
        // When the segment is as long as the release time, the curve stands at 2/3 for each shape,
        // which is how the coefficient is defined. The wider tolerance makes room for the
        // coefficient's own error.
        if (c.x == 1.0)
        {
            EXPECT_NEAR ((result.gain[0][1100 + n + d] - b1) / (1 - b1), 2.0 / 3.0, 1e-3);
        }
    }

    // With the shaped release off the same segment releases all the way.
    auto spec = makeSpec (48000.0, 64);
    Limiter limiter (spec, 25.0f);
    limiter.setClipMode (false);
    limiter.setGainComputerThreshold (-40.0);
    limiter.setGainComputerRatio (INFINITY);
    limiter.setAttackRelease (0.0, 1.0);
    Signal input (1, std::vector<float> (6000, 0.0f));
    input[0][1000] = 0.001f;
    input[0][1100] = 1.0f;
    // Leaves the release 240 samples, half of the 480 used above. With no release time set that is
    // still enough to reach exactly 1.
    input[0][1340] = 0.001f;
    const auto result = run (limiter, input, { 64 });
    EXPECT_EQ (result.gain[0][1340 + 1204], 1.0f);
}

TEST (Climiter, CompressorModeSettlesOnTheGainOfItsLevelCurve)
{
    struct Case
    {
        double threshold, ratio;
        bool second;
        double amplitude, maxChangeDb, expectedDb;
    };
    // About -6.02 dB. A 1000 Hz sine at 48 kHz has samples exactly on its crests, so this is the
    // level of its peaks.
    const double level = 20.0 * std::log10 (0.5);
    // With ratio 2 and threshold -8 the level is 1.98 dB over and the change is half of that,
    // about -0.99 dB. Far above the threshold it stays at 15.25 * (1 - 1 / 2) = 7.625 dB. The
    // referenced curve gives 15.25 * (1 - 1 / 1.5), about 5.08 dB, as a boost for quiet levels.
    const Case cases[] = {
        { -8.0, 2.0, false, 0.5, 100.0, -0.5 * (level + 8.0) }, // between the knees
        { -40.0, 2.0, false, 0.5, 100.0, -7.625 },             // above the second knee
        { 0.0, 4.0, false, 0.5, 100.0, 0.0 },                  // below the first knee
        { -40.0, 2.0, false, 0.5, 3.0, -3.0 },                 // limited by the largest change
        { 0.0, 1.5, true, 0.25, 100.0, 15.25 / 3.0 },          // referenced: a boost below the knee
        { -60.0, 1.5, true, 0.5, 100.0, 0.0 },                 // referenced: nothing above the knees
    };
    for (const auto& c : cases)
    {
        auto spec = makeSpec (48000.0, 64);
        Limiter limiter (spec, 25.0f);
        limiter.setClipMode (false);
        limiter.setUseSecondGainComputer (c.second);
        limiter.setGainComputerThreshold (c.threshold);
        limiter.setGainComputerRatio (c.ratio);
        limiter.setMaxChangeDb (c.maxChangeDb);
        const auto result = run (limiter, sine (48000, 2, 1000.0, 48000.0, c.amplitude), randomBlocks (64, 83));
        const double expected = std::pow (10.0, c.expectedDb / 20.0);
        for (const auto& gain : result.gain)
            for (std::size_t q = 36000; q < gain.size(); ++q)
                ASSERT_NEAR (gain[q], expected, 1e-5 * expected) << c.threshold << " " << c.ratio << " at " << q;
    }
}

TEST (Climiter, SilenceReleasesInClipModeAndHoldsInCompressorMode)
{
    // Clip mode keeps cutting segments without peaks and recovers towards 1; compressor mode
    // starts segments at peaks only, so over silence the last gain holds.
    Signal input = sine (48000, 2, 500.0, 48000.0, 2.0);
    for (auto& channel : input)
        std::fill (channel.begin() + 6000, channel.end(), 0.0f);

    auto spec = makeSpec (48000.0, 64);
    Limiter clip (spec, 25.0f), compressor (spec, 25.0f);
    // Without smoothing a release segment aims for the full gain at once, so the recovery finishes
    // within the test.
    clip.setAttackRelease (0.0, 1.0);
    compressor.setClipMode (false);
    compressor.setGainComputerThreshold (-20.0);
    compressor.setGainComputerRatio (4.0);
    const auto c = run (clip, input, randomBlocks (64, 97));
    const auto k = run (compressor, input, randomBlocks (64, 101));

    // The silence reaches the output at 6000 + 1204; another look-ahead of 1200 and a few samples
    // later no window contains the sine any more. The clip limiter is still on its way up here, so
    // the rise can be observed.
    const std::size_t quiet = 6000 + 1204 + 1200 + 10;
    for (std::size_t ch = 0; ch < 2; ++ch)
    {
        EXPECT_LT (c.gain[ch][quiet], 1.0f);
        for (std::size_t q = quiet; q + 1 < input[ch].size(); ++q)
        {
            ASSERT_GE (c.gain[ch][q + 1], c.gain[ch][q]) << q;
            // Exact equality: without a new segment the finished ramp keeps returning its target.
            ASSERT_EQ (k.gain[ch][q + 1], k.gain[ch][quiet]) << q;
        }
        EXPECT_GT (c.gain[ch].back(), 0.999f);
        // The held gain is a real reduction; a compressor that had not reacted would also hold,
        // but at 1.
        EXPECT_LT (k.gain[ch][quiet], 0.9f);
    }
}

TEST (Climiter, AnOffPeakSegmentWithTheSameTargetKeepsTheRunningRamp)
{
    // A rising signal has no peaks; with a gain floor of 0.5 every segment asks for 0.5. The ramp
    // that starts at the second segment (L/4 = 16) runs its full look-ahead of 64 samples in a
    // straight line instead of being restarted every 16 samples.
    auto spec = makeSpec (48000.0, 64);
    // 64 / 48 ms at 48 samples per ms makes exactly 64 samples.
    Limiter limiter (spec, 64.0f / 48.0f);
    ASSERT_EQ (limiter.getLookAheadSamples(), 64u);
    limiter.setGainFloor (0.5f);
    Signal input (1, std::vector<float> (2000));
    // Values run from 3 to about 3.2, which would ask for a gain near 1/3; the floor raises this
    // to 0.5 for all of them, so the targets are identical.
    for (std::size_t i = 0; i < input[0].size(); ++i)
        input[0][i] = 3.0f + static_cast<float> (i) * 1e-4f;
    const auto result = run (limiter, input, randomBlocks (64, 103));
    // The signal comes out from position 68 on. The segment at 0 sees positions up to 64, only
    // silence, and keeps 1; the one at 16 sees up to 80 and starts the ramp, which first shows at
    // 17.
    for (std::size_t i = 0; i <= 16; ++i)
        EXPECT_EQ (result.gain[0][i], 1.0f) << i;
    for (std::size_t i = 0; i <= 64; ++i)
        EXPECT_NEAR (result.gain[0][16 + i], 1.0 - 0.5 * static_cast<double> (i) / 64.0, 1e-6) << i;
    // 16 + 64 = 80 is the end of that ramp. Had later segments restarted it, the gain would still
    // be above 0.5 here.
    for (std::size_t i = 80; i < result.gain[0].size(); ++i)
        ASSERT_EQ (result.gain[0][i], 0.5f) << i;
}

TEST (Climiter, ExtendedSegmentsReachOneBlockFurther)
{
    for (const bool extend : { false, true })
    {
        auto spec = makeSpec (48000.0, 256);
        Limiter limiter (spec, 64.0f / 48.0f); // L = 64
        limiter.setExtendSegments (extend);
        Signal input (1, std::vector<float> (4096, 0.0f));
        input[0][1000] = 2.0f;
        const auto result = run (limiter, input, { 256 });
        // The latency is 64 + 4, so the peak leaves at 1068, inside the block that begins at 1024.
        const std::size_t p = 1000 + 68;
        EXPECT_EQ (result.gain[0][p], 0.5f);
        // Without extension nothing moves before p - L; with it the ramp may start up to a block
        // earlier (here at the block start 1024 - 256 = 768 < p - 64).
        if (extend)
            EXPECT_LT (result.gain[0][p - 65], 1.0f);
        else
            EXPECT_EQ (result.gain[0][p - 65], 1.0f);
    }
}

TEST (Climiter, ResetReturnsToTheStateOfAFreshLimiterAndKeepsTheSettings)
{
    Config c { .link = true, .attackForm = 2, .releaseMs = 50.0f, .busy = 30.0f };
    const auto first = programme (20000, 2, 107, 48000.0, 3.0f);
    const auto second = programme (20000, 2, 109, 48000.0, 3.0f);

    // The used limiter first processes other material, filling its history and moving its gain;
    // the fresh one gets the same settings and no signal before the comparison.
    auto spec = makeSpec (48000.0, 64);
    Limiter used (spec, 10.0f), fresh (spec, 10.0f);
    apply (c, used);
    apply (c, fresh);
    run (used, first, randomBlocks (64, 113));
    used.reset();
    EXPECT_EQ (used.getTotalSamples(), 0);
    EXPECT_EQ (used.getCurrentGain (0), 1.0f);
    EXPECT_EQ (used.getLookAheadSamples(), 480u);
    const auto a = run (used, second, randomBlocks (64, 127));
    // Both runs take the same random block seed, so any difference comes from state that outlived
    // the reset.
    const auto b = run (fresh, second, randomBlocks (64, 127));
    EXPECT_EQ (a.out, b.out);
    EXPECT_EQ (a.gain, b.gain);

    // A new look-ahead and a change of the stereo link reset as well.
    used.setLookAheadMs (5.0f, 5.0f * 48.0f);
    EXPECT_EQ (used.getLookAheadSamples(), 240u);
    EXPECT_EQ (used.getLatencySamples(), 244);
    EXPECT_EQ (used.getTotalSamples(), 0);
    // Processes samples again so that a count of 0 after the link change can only come from a
    // reset.
    run (used, first, { 64 });
    used.setStereoLink (false);
    EXPECT_EQ (used.getTotalSamples(), 0);
    used.setStereoLink (false); // unchanged: no reset
    run (used, first, { 64 });
    // Two runs of 20000 samples were made since the look-ahead changed, but the count restarted
    // with the link change between them.
    EXPECT_EQ (used.getTotalSamples(), 20000);

    // The look-ahead is bounded by the capacity fixed at construction.
    used.setLookAheadMs (500.0f, 500.0f * 48.0f);
    EXPECT_EQ (used.getLookAheadSamples(), used.getCapacitySamples());
    EXPECT_EQ (used.getCapacitySamples(), 4800u);
}

TEST (Climiter, TheSlotCallLimitsInPlaceUnlessSkipped)
{
    auto spec = makeSpec (48000.0, 64);
    Limiter slot (spec, 25.0f), direct (spec, 25.0f);
    const auto input = programme (4000, 2, 131, 48000.0, 3.0f);
    core::dsp::DspBuffer a, b, unused;
    a.setSize (2, 64);
    b.setSize (2, 64);
    unused.setSize (2, 64);
    for (std::size_t pos = 0; pos < 4000; pos += 64)
    {
        // 4000 is not a multiple of 64: the last block holds 32 samples.
        const int n = static_cast<int> (std::min<std::size_t> (64, 4000 - pos));
        for (int c = 0; c < 2; ++c)
        {
            std::copy_n (input[static_cast<std::size_t> (c)].begin() + static_cast<std::ptrdiff_t> (pos), n, a.getWritePointer (c));
            std::copy_n (input[static_cast<std::size_t> (c)].begin() + static_cast<std::ptrdiff_t> (pos), n, b.getWritePointer (c));
        }
        const auto va = a.getSubRange (0, n), vb = b.getSubRange (0, n);
        // Calls through the base class, so the process function tested is the one a holder of a
        // plain Proc reference reaches.
        core::Proc<float, 2>& base = slot;
        // The skipped call comes before the real one on the same data. If it advanced any state,
        // the comparison with the direct limiter or the final count of 4000 would fail.
        base.process (va, unused, nullptr, true); // skipped: nothing happens
        for (int c = 0; c < 2; ++c)
            ASSERT_TRUE (std::equal (va.getReadPointer (c), va.getReadPointer (c) + n,
                                     input[static_cast<std::size_t> (c)].begin() + static_cast<std::ptrdiff_t> (pos)));
        base.process (va, unused, nullptr, false);
        direct.process (vb, true);
        for (int c = 0; c < 2; ++c)
            ASSERT_TRUE (std::equal (va.getReadPointer (c), va.getReadPointer (c) + n, vb.getReadPointer (c)));
    }
    EXPECT_EQ (slot.getTotalSamples(), 4000);
}

TEST (Climiter, ARefusedPoolBufferFallsBackToTheLimitersOwnRow)
{
    const auto input = programme (12000, 2, 137, 48000.0, 3.0f);
    auto reference = makeSpec (48000.0, 64);
    // Runs with the pool available to give the reference result; the zero refusals confirm that it
    // did not use the fallback itself.
    Limiter normal (reference, 25.0f);
    normal.setStereoLink (true);
    const auto expected = run (normal, input, randomBlocks (64, 139));
    EXPECT_EQ (normal.getPoolRefusals(), 0u);

    // A spec without a "block" pool gets one when the limiter prepares.
    auto spec = std::make_shared<core::SpecWrapper> (64, 2, 48000.0);
    ASSERT_EQ (spec->bufferPools->find ("block"), nullptr);
    Limiter limiter (spec, 25.0f);
    auto* pool = spec->bufferPools->find ("block");
    ASSERT_NE (pool, nullptr);
    limiter.setStereoLink (true);

    // Another block holds every buffer of the pool: the limiter keeps limiting all the same.
    std::vector<core::dsp::BufferPool::Handle> held;
    // Takes all buffers at once and keeps them through the run, so each request by the limiter has
    // to be refused.
    for (std::size_t i = 0; i < core::dsp::BufferPool::numBuffers; ++i)
        held.push_back (pool->acquire());
    const auto result = run (limiter, input, randomBlocks (64, 139));
    EXPECT_GT (limiter.getPoolRefusals(), 0u);
    EXPECT_EQ (result.out, expected.out);
    EXPECT_EQ (result.gain, expected.gain);
    // The handles are given back by hand. The free count then shows that the limiter neither kept
    // a buffer nor returned one it did not get.
    for (const auto& h : held)
        pool->release (h);
    EXPECT_EQ (pool->getFreeCount(), core::dsp::BufferPool::numBuffers);
}

TEST (Climiter, SwitchingChannelCountsWithTheLinkOnStaysSafe)
{
    // Mono blocks use per-channel detection even with the link on; the linked detection then
    // resumes at the next stereo block instead of reading samples the ring no longer holds.
    auto spec = makeSpec (48000.0, 64);
    Limiter limiter (spec, 25.0f);
    limiter.setStereoLink (true);
    const auto input = programme (48000, 2, 149, 48000.0, 3.0f);
    core::dsp::DspBuffer block;
    block.setSize (2, 64);
    float largest = 0.0f;
    for (std::size_t pos = 0, b = 0; pos + 64 <= input[0].size(); pos += 64, ++b)
    {
        // Changes the channel count after 200 blocks, or 12800 samples, which is longer than the
        // look-ahead, so each stretch has time to replace the history of the one before.
        const int channels = (b / 200) % 2 == 0 ? 2 : 1;
        for (int c = 0; c < 2; ++c)
            std::copy_n (input[static_cast<std::size_t> (c)].begin() + static_cast<std::ptrdiff_t> (pos), 64, block.getWritePointer (c));
        limiter.process (block.getChannelRange (0, channels), true);
        EXPECT_EQ (limiter.isLinkedActive(), channels == 2);
        // Measures from the middle on, when at least one change to mono has happened; the rest of
        // the signal includes a return to stereo and another change to mono.
        if (pos > 48000 / 2)
            for (int i = 0; i < 64; ++i)
                largest = std::max (largest, std::abs (block.getReadPointer (0)[i]));
    }
    EXPECT_TRUE (std::isfinite (largest));
    // A loose bound: it catches runaway gains after a switch without asking for the exact
    // threshold.
    EXPECT_LE (largest, 3.5f);
    EXPECT_GT (limiter.getCurrentGain (0), 0.0f);
}

TEST (Climiter, SettingsThatAreNotNumbersChangeNothing)
{
    auto spec = makeSpec (48000.0, 64);
    Limiter limiter (spec, 25.0f);
    limiter.setAttackRelease (0.5, 0.8);
    limiter.setAttackRelease (NAN, NAN);
    EXPECT_EQ (limiter.getReleaseSmoothing(), 0.5);
    EXPECT_EQ (limiter.getAttackFactor(), 0.8);
    // The release weighting is a fraction; the attack factor is at least 0.
    limiter.setAttackRelease (1.7, -2.0);
    EXPECT_EQ (limiter.getReleaseSmoothing(), 1.0);
    EXPECT_EQ (limiter.getAttackFactor(), 0.0);
    limiter.setAttackRelease (-0.3, 3.0);
    EXPECT_EQ (limiter.getReleaseSmoothing(), 0.0);
    EXPECT_EQ (limiter.getAttackFactor(), 3.0);

    // The time is not a number but the sample count is valid; the whole call is ignored and the
    // look-ahead stays at 1200.
    limiter.setLookAheadMs (NAN, 10.0f);
    EXPECT_EQ (limiter.getLookAheadSamples(), 1200u);
    // Ignored, so the amount stays at its starting value of 1, whereas the finite -4 is taken and
    // held at 0.
    limiter.setAttackCurveAmount (NAN);
    EXPECT_EQ (limiter.getAttackCurveAmount(), 1.0f);
    limiter.setAttackCurveAmount (-4.0f);
    EXPECT_EQ (limiter.getAttackCurveAmount(), 0.0f);

    // An attack factor of 3 overshoots its target but never below a gain of 0.
    const auto result = run (limiter, programme (20000, 2, 151, 48000.0, 3.0f), { 64 });
    for (const auto& channel : result.gain)
        for (const float g : channel)
            ASSERT_GE (g, 0.0f);
}

TEST (Climiter, TheAttackCurveAmountGlidesOverThirtyMilliseconds)
{
    auto spec = makeSpec (48000.0, 64);
    Limiter limiter (spec, 25.0f);
    // Sets the goal only; the amount in use is still 1 until samples are processed.
    limiter.setAttackCurveAmount (0.2f);
    EXPECT_EQ (limiter.getAttackCurveAmountNow(), 1.0f);
    Signal silence (2, std::vector<float> (720, 0.0f));
    // 720 samples cover half of the way from 1 to 0.2, which gives 0.6. The blocks do not divide
    // 720 evenly, so the glide must advance by the samples in a block and not by the number of
    // blocks.
    run (limiter, silence, { 64 }); // half of the 1440-sample glide
    EXPECT_NEAR (limiter.getAttackCurveAmountNow(), 0.6f, 1e-5f);
    run (limiter, silence, { 64 });
    // Exact this time: at its end the glide must land on the goal without leftover rounding.
    EXPECT_EQ (limiter.getAttackCurveAmountNow(), 0.2f);
    // Preparing settles the glide at once.
    limiter.setAttackCurveAmount (0.9f);
    limiter.specChanged();
    EXPECT_EQ (limiter.getAttackCurveAmountNow(), 0.9f);
}

TEST (Climiter, ProcessingAllocatesNothing)
{
    struct Setup
    {
        Config config;
        int maxBlock;
    };
    const Setup setups[] = {
        { { .link = true, .attackForm = 2, .curveAmount = 0.5f, .releaseMs = 30.0f, .busy = 50.0f }, 16 },
        { { .rate = 44100.0, .lookAheadMs = 2.9138322f, .channels = 1 }, 64 },
        { { .rate = 192000.0, .clip = false, .gcThreshold = -20.0, .gcRatio = 4.0, .secondComputer = true }, 256 },
        { { .attackForm = 2, .releaseShape = 40.0f, .busy = 150.0f }, 64 },
    };
    for (const auto& s : setups)
    {
        auto spec = makeSpec (s.config.rate, s.maxBlock);
        Limiter limiter (spec, s.config.lookAheadMs);
        apply (s.config, limiter);
        const auto input = programme (20000, 2, 157, s.config.rate, 3.0f);
        core::dsp::DspBuffer block, gain;
        // Three times the spec's largest block, so the limiter also has to split long blocks while
        // allocations are counted.
        block.setSize (2, 3 * s.maxBlock);
        gain.setSize (2, 3 * s.maxBlock);

        // Starts after the buffers, the limiter and the input exist, so the count covers the
        // views, the processing, the setting changes and the final reset.
        t2test::AllocationCounter counter;
        std::size_t pos = 0;
        for (int b = 0; pos + static_cast<std::size_t> (3 * s.maxBlock) < input[0].size(); ++b)
        {
            const int n = 1 + (b * 37) % (3 * s.maxBlock); // includes blocks longer than the spec's
            for (int c = 0; c < 2; ++c)
                std::copy_n (input[static_cast<std::size_t> (c)].begin() + static_cast<std::ptrdiff_t> (pos), n, block.getWritePointer (c));
            const auto view = block.getSubRange (0, n).getChannelRange (0, s.config.channels);
            const auto gains = gain.getSubRange (0, n);
            // Gain is applied in two of three blocks and reported in every second one, so all four
            // combinations of the two options come up.
            limiter.process (view, b % 3 != 0, b % 2 == 0 ? &gains : nullptr);
            // Settings change in the middle of processing, as they would during playback. With a
            // largest spec block of 16, blocks hold at most 48 samples, so the 20000 samples take
            // more than 400 of them and all three change points are passed.
            if (b == 100)
            {
                limiter.setAttackCurveAmount (0.1f);
                limiter.setReleaseShape (-50.0f);
                limiter.setBusyRelease (20.0f);
                limiter.setAttackRelease (0.3, 1.0);
                limiter.setReleaseMs (200.0f);
            }
            if (b == 200)
                limiter.setLookAheadMs (1.0f, static_cast<float> (s.config.rate * 0.001));
            if (b == 250)
                limiter.setStereoLink (! s.config.link);
            pos += static_cast<std::size_t> (n);
        }
        limiter.reset();
        EXPECT_EQ (counter.allocations(), 0u) << s.config.rate;
        EXPECT_EQ (counter.deallocations(), 0u);
    }
}

} // namespace climiter_climiter_test
