/*
 * Tests the curves that map a normalised value from 0 to 1 to real units and back through JUCE's
 * range type. One test compares chosen points with closed forms, one sweeps each curve for order
 * and round trips, one looks at snapping, and one counts heap allocations during conversion. The
 * sweep and the allocation test both draw on the list from everyShape, so a shape added there is
 * covered by both, while the point test keeps its own table.
 */
#include "plugin/params/ParameterRanges.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace parameter_ranges_test
{

namespace
{
struct NamedRange
{
    std::string name;
    juce::NormalisableRange<float> range;
};

// Makes one range per builder, with JUCE's plain linear range beside them. The log ratio appears a
// second time with a start of 0, because a ratio to a bound of 0 has no value and that case takes
// its own path to a usable lower bound.
std::vector<NamedRange> everyShape()
{
    return {
        { "linear", juce::NormalisableRange<float> (-24.0f, 24.0f) },
        { "square", core::dsp::getSquareRange (0.0f, 100.0f) },
        { "cubic", core::dsp::getCubicRange (-10.0f, 30.0f) },
        { "quartic", core::dsp::getQuarticRange (20.0f, 18000.0f) },
        { "logarithmic", core::dsp::getLogRange (1.0f, 50.0f) },
        { "log ratio", core::dsp::getLogRatioRange (20.0f, 20000.0f) },
        { "log ratio from 0", core::dsp::getLogRatioRange (0.0f, 10.0f) },
        { "filterbank q", core::dsp::getFilterbankQRange (0.25f, 8.0f) },
        { "delay high cut", core::dsp::getPiecewiseLogRange (core::dsp::delayHighCutBreakPoints) },
        { "delay low cut", core::dsp::getPiecewiseLogRange (core::dsp::delayLowCutBreakPoints) },
    };
}
} // namespace

TEST (ParameterRanges, MapTheFiguresOfEachShape)
{
    struct Case
    {
        const char* what;
        juce::NormalisableRange<float> range;
        float normalised;
        double real;
        // Applies to the real value alone and is in real units, so it follows the size of the
        // figure: 1e-7 around 0.01, but 1e-2 around 20000. The way back is held to a fixed 1e-5,
        // as its result lies between 0 and 1.
        double tolerance;
    };
    // Worked at 0.5, the square gives 100 * 0.25 = 25, the cubic -10 + 40 / 8 = -5 and the quartic
    // 20 + 17980 / 16 = 1143.75. The filterbank shape is a straight line up to 1 at its centre and
    // a square above it: normalised 0.25 is half of the lower part, 0.25 + 0.75 * 0.5 = 0.625, and
    // 0.75 is half of the upper part, 1 + 7 * 0.5 * 0.5 = 2.75.
    const Case cases[] {
        // Closed forms of each shape, evaluated in double.
        { "square", core::dsp::getSquareRange (0.0f, 100.0f), 0.5f, 25.0, 1e-4 },
        { "cubic", core::dsp::getCubicRange (-10.0f, 30.0f), 0.5f, -10.0 + 40.0 / 8.0, 1e-4 },
        { "quartic", core::dsp::getQuarticRange (20.0f, 18000.0f), 0.5f, 20.0 + (18000.0 - 20.0) / 16.0, 1e-3 },
        { "logarithmic", core::dsp::getLogRange (1.0f, 50.0f), 0.5f, 1.0 + 49.0 * std::log10 (5.5), 1e-4 },
        { "logarithmic top", core::dsp::getLogRange (1.0f, 50.0f), 1.0f, 50.0, 1e-4 },
        // L = 1e-5, H = 10: the geometric middle is sqrt (1e-4) = 0.01.
        { "log ratio from 0", core::dsp::getLogRatioRange (0.0f, 10.0f), 0.5f, 0.01, 1e-7 },
        { "log ratio", core::dsp::getLogRatioRange (20.0f, 20000.0f), 0.5f, std::sqrt (20.0 * 20000.0), 1e-2 },
        { "filterbank q centre", core::dsp::getFilterbankQRange (0.25f, 8.0f), 0.5f, 1.0, 1e-6 },
        { "filterbank q low half", core::dsp::getFilterbankQRange (0.25f, 8.0f), 0.25f, 0.625, 1e-6 },
        { "filterbank q high half", core::dsp::getFilterbankQRange (0.25f, 8.0f), 0.75f, 1.0 + 7.0 * 0.25, 1e-5 },
        { "low cut break point", core::dsp::getPiecewiseLogRange (core::dsp::delayLowCutBreakPoints), 0.47f, 300.0, 1e-3 },
        // Half-way between 100 Hz and 300 Hz in the logarithm: the geometric mean.
        { "low cut mid segment", core::dsp::getPiecewiseLogRange (core::dsp::delayLowCutBreakPoints), 0.275f, std::sqrt (100.0 * 300.0), 1e-2 },
        { "high cut middle", core::dsp::getPiecewiseLogRange (core::dsp::delayHighCutBreakPoints), 0.5f, 1000.0, 1e-2 },
        { "high cut top", core::dsp::getPiecewiseLogRange (core::dsp::delayHighCutBreakPoints), 1.0f, 20000.0, 1e-2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_NEAR (c.range.convertFrom0to1 (c.normalised), c.real, c.tolerance);
        // Starts from the expected real value and not from the result above, so an error made
        // alike in both directions cannot cancel out.
        EXPECT_NEAR (c.range.convertTo0to1 (static_cast<float> (c.real)), c.normalised, 1e-5);
    }
}

TEST (ParameterRanges, EveryShapeRisesAndReturnsItsRealValue)
{
    for (const auto& [name, range] : everyShape())
    {
        SCOPED_TRACE (name);
        // A few float steps at the range's largest bound: near the bottom of a power shape many
        // normalised values share one real value, so the real value is what must come back.
        const float tolerance = 8.0f * std::numeric_limits<float>::epsilon() * std::max (std::abs (range.start), std::abs (range.end));
        float previous = -std::numeric_limits<float>::infinity();
        for (int i = 0; i <= 1000; ++i)
        {
            const float v = static_cast<float> (i) / 1000.0f;
            const float x = range.convertFrom0to1 (v);
            // Equal neighbours are allowed, since a flat stretch rounds to one float: the
            // quartic's first step adds only 17980 * 1e-12 to 20, far less than one float step
            // there.
            EXPECT_GE (x, previous) << "at " << v;
            previous = x;
            EXPECT_NEAR (range.convertFrom0to1 (range.convertTo0to1 (x)), x, tolerance) << "at " << v;
        }
        // The allowance scales with the start but does not drop below 1e-4, which leaves room for
        // the log ratio shape from 0, whose curve works from 1e-5.
        EXPECT_NEAR (range.convertFrom0to1 (0.0f), range.start, 1e-4 * std::max (1.0f, std::abs (range.start)));
    }
}

TEST (ParameterRanges, SnapsClampOrRoundToWholeHertz)
{
    // The quartic range clamps without rounding, so 1234.5 inside the bounds must come back
    // untouched.
    const auto quartic = core::dsp::getQuarticRange (20.0f, 18000.0f);
    EXPECT_EQ (quartic.snapToLegalValue (5.0f), 20.0f);
    EXPECT_EQ (quartic.snapToLegalValue (20000.0f), 18000.0f);
    EXPECT_EQ (quartic.snapToLegalValue (1234.5f), 1234.5f);

    // This range rounds as well as clamps. Its start and end are compared too, because they are
    // taken from the break point table and not passed as arguments.
    const auto lowCut = core::dsp::getPiecewiseLogRange (core::dsp::delayLowCutBreakPoints);
    EXPECT_EQ (lowCut.snapToLegalValue (172.6f), 173.0f);
    EXPECT_EQ (lowCut.snapToLegalValue (172.5f), 172.0f) << "ties go to even";
    EXPECT_EQ (lowCut.snapToLegalValue (173.5f), 174.0f) << "ties go to even";
    EXPECT_EQ (lowCut.snapToLegalValue (3.0f), 20.0f);
    EXPECT_EQ (lowCut.snapToLegalValue (5000.0f), 1000.0f);
    EXPECT_EQ (lowCut.start, 20.0f);
    EXPECT_EQ (lowCut.end, 1000.0f);

    const auto q = core::dsp::getFilterbankQRange (0.25f, 8.0f);
    EXPECT_EQ (q.snapToLegalValue (0.1f), 0.25f);
    EXPECT_EQ (q.snapToLegalValue (9.0f), 8.0f);
}

TEST (ParameterRanges, ConvertWithoutAllocating)
{
    // Built ahead of the counter, since the strings and the ranges' std::function members may use
    // the heap. The loop binds each entry by reference for the same reason: copying a range could
    // allocate and spoil the count.
    const auto ranges = everyShape();
    // Collects the results so that the calls have a use, and an infinity or NaN from any of them
    // would still show in the sum. The step of 0.125 is exact in binary, so v does reach 1.0.
    float sink = 0.0f;
    t2test::AllocationCounter counter;
    for (const auto& [name, range] : ranges)
        for (float v = 0.0f; v <= 1.0f; v += 0.125f)
        {
            const float x = range.convertFrom0to1 (v);
            sink += range.convertTo0to1 (x) + range.snapToLegalValue (x);
        }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_TRUE (std::isfinite (sink));
}

} // namespace parameter_ranges_test
