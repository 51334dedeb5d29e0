/*
 * Checks the two-knee gain curve of GainComputer, a map from level in dB to gain change in dB.
 * Fixed figures pin the curve at its default knees, and integratedCurve gives a second answer at
 * many levels by summing the slope. The remaining tests shift the curve so that its loud end sits
 * at 0 dB, and feed in settings that must be refused. Each test builds its own Computer, so
 * settings never carry over between tests.
 */
#include "dsp/dynamics/climiter/GainComputer.h"
#include "dsp/filters/SpecWrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace gain_computer_test
{

namespace
{
using Computer = core::dsp::GainComputer<float, 2>;

std::shared_ptr<core::SpecWrapper> makeSpec()
{
    return std::make_shared<core::SpecWrapper> (64, 2, 48000.0);
}

/** Reference: the curve is the integral of its slope, which rises linearly from 0 to s across
    the first knee, stays s up to the second knee and returns linearly to 0 across it. Integrated
    numerically from far below the first knee, independently of the closed form. */
double integratedCurve (double x, double threshold, double s, double w1 = 0.5, double w2 = 24.0, double span = 3.0)
{
    // With threshold 0 and the default arguments the four corners fall at -0.25, 0.25, 3.25 and
    // 27.25 dB.
    const double k1s = threshold - w1 / 2, k1e = threshold + w1 / 2;
    const double k2s = k1e + span, k2e = k2s + w2;
    const auto slope = [&] (double u) {
        if (u < k1s || u >= k2e)
            return 0.0;
        if (u < k1e)
            return s * (u - k1s) / w1;
        if (u < k2s)
            return s;
        return s * (1.0 - (u - k2s) / w2);
    };
    const double from = k1s - 1.0;
    if (x <= from)
        return 0.0;
    const int steps = 200000;
    const double h = (x - from) / steps;
    double sum = 0.5 * (slope (from) + slope (x));
    for (int i = 1; i < steps; ++i)
        sum += slope (from + i * h);
    return sum * h;
}
} // namespace

TEST (GainComputer, RatioTwoFollowsTheFiguresOfTheCurve)
{
    auto spec = makeSpec();
    Computer computer (spec);
    EXPECT_EQ (computer.getName(), "GainComputer");
    EXPECT_DOUBLE_EQ (computer.getSlope(), -1.0); // infinite ratio until the owner sets one
    // The second knee runs from 3.25 to 27.25 dB, hence the centre. For the maximum, each knee
    // adds half its width times the slope and the straight part adds its span: 0.25 + 3 + 12 =
    // 15.25, here times -1.
    EXPECT_DOUBLE_EQ (computer.getSecondKneeCentre(), 15.25);
    EXPECT_DOUBLE_EQ (computer.getMaximumChange(), -15.25);

    computer.setRatio (2.0);
    EXPECT_DOUBLE_EQ (computer.getSlope(), -0.5);
    EXPECT_DOUBLE_EQ (computer.getMaximumChange(), -7.625);

    struct Case
    {
        double level, expected;
    };
    const Case cases[] = {
        { -60.0, 0.0 }, { -0.26, 0.0 }, { 0.25, -0.125 }, { 1.0, -0.5 }, { 3.0, -1.5 }, { 3.2499, -1.62495 },
        { 27.25, -7.625 }, { 40.0, -7.625 }, { 200.0, -7.625 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (computer.gainChangeDb (c.level), c.expected, 1e-12) << "level " << c.level;
}

TEST (GainComputer, MatchesTheIntegratedSlopeAcrossBothKnees)
{
    auto spec = makeSpec();
    struct Case
    {
        double threshold, ratio;
    };
    // Ratio 1.0e9 comes close to slope -1, and ratio 0.5 gives slope +1, a curve that raises loud
    // levels.
    const Case cases[] = { { 0.0, 2.0 }, { -18.0, 4.0 }, { -6.0, 1.5 }, { 3.0, 1.0e9 }, { -30.0, 0.5 } };
    for (const auto& c : cases)
    {
        Computer computer (spec);
        computer.setThreshold (c.threshold);
        computer.setRatio (c.ratio);
        const double s = 1.0 / c.ratio - 1.0;
        for (double x = c.threshold - 3.0; x < c.threshold + 32.0; x += 0.173)
            EXPECT_NEAR (computer.gainChangeDb (x), integratedCurve (x, c.threshold, s), 1e-6)
                << "threshold " << c.threshold << " ratio " << c.ratio << " level " << x;
    }
}

TEST (GainComputer, ReferencedToItsMaximumTheCurveBoostsQuietLevels)
{
    auto spec = makeSpec();
    Computer computer (spec);
    // With the reference on, the largest change is subtracted from the curve: quiet levels gain
    // 15.25 / 3 = 5.0833 dB and the result is 0 from 27.25 dB up. getMaximumChange still reports
    // the unshifted figure.
    computer.setReferenceToMaximum (true);
    computer.setRatio (1.5);
    EXPECT_NEAR (computer.getSlope(), -1.0 / 3.0, 1e-15);
    EXPECT_NEAR (computer.getMaximumChange(), -5.083333333, 1e-9);
    EXPECT_NEAR (computer.gainChangeDb (-40.0), 5.083333333, 1e-9);
    EXPECT_NEAR (computer.gainChangeDb (1.0), 5.083333333 - 1.0 / 3.0, 1e-9);
    EXPECT_NEAR (computer.gainChangeDb (27.25), 0.0, 1e-12);
    EXPECT_NEAR (computer.gainChangeDb (60.0), 0.0, 1e-12);

    // A ratio of 1 is flat everywhere, referenced or not.
    computer.setRatio (1.0);
    for (double x : { -100.0, 0.0, 10.0, 30.0 })
        EXPECT_EQ (computer.gainChangeDb (x), 0.0);
}

TEST (GainComputer, UnusableSettingsLeaveTheCurveAsItWas)
{
    auto spec = makeSpec();
    Computer computer (spec);
    computer.setRatio (2.0);
    computer.setThreshold (-10.0);
    // Level 0 lies 10 dB over the threshold, inside the second knee from -6.75 to 17.25 dB. There
    // the threshold, ratio, span and both widths all enter the value, about -4.525 dB, so taking
    // over one of the settings below would alter it.
    const double before = computer.gainChangeDb (0.0);

    computer.setRatio (0.0);
    computer.setRatio (-3.0);
    computer.setRatio (std::nan (""));
    computer.setThreshold (std::nan (""));
    computer.setThreshold (INFINITY);
    computer.setKneeWidth1 (-1.0);
    computer.setKneeWidth2 (std::nan (""));
    computer.setLinearSpan (-2.0);
    EXPECT_EQ (computer.gainChangeDb (0.0), before);
    EXPECT_EQ (computer.getRatio(), 2.0);

    // An infinite ratio is a limiter: slope -1.
    computer.setRatio (INFINITY);
    EXPECT_EQ (computer.getSlope(), -1.0);

    // Zero-width knees give hard corners.
    computer.setKneeWidth1 (0.0);
    computer.setKneeWidth2 (0.0);
    EXPECT_EQ (computer.gainChangeDb (-10.0001), 0.0);
    EXPECT_NEAR (computer.gainChangeDb (-9.0), -1.0, 1e-12);
    // The threshold is still -10, since the refused values left it alone. The default span of 3 dB
    // now ends the slope at -7, so louder levels stay at -3 dB.
    EXPECT_NEAR (computer.gainChangeDb (100.0), -3.0, 1e-12);
}

} // namespace gain_computer_test
