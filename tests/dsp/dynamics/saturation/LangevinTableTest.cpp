#include "dsp/dynamics/saturation/LangevinTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace langevin_table_test
{

using namespace core::dsp;

namespace
{
/** coth z - 1/z in long double, by its series near 0 where the difference cancels. */
long double exactL (long double z)
{
    if (std::fabs (z) < 1.0e-3L)
        return z / 3.0L - z * z * z / 45.0L + 2.0L * std::pow (z, 5.0L) / 945.0L;
    return std::cosh (z) / std::sinh (z) - 1.0L / z;
}

/** 1/z^2 - 1/sinh^2 z in long double, by its series near 0. */
long double exactDerivative (long double z)
{
    if (std::fabs (z) < 1.0e-3L)
        return 1.0L / 3.0L - z * z / 15.0L + 2.0L * std::pow (z, 4.0L) / 189.0L;
    const long double s = std::sinh (z);
    return 1.0L / (z * z) - 1.0L / (s * s);
}
} // namespace

// The grid values and the interpolation between them, against the functions computed in long
// double: L within 1e-6 everywhere; L' within 1e-6 too (its polynomial form is 9.9e-7 off at 0).
TEST (LangevinTable, MatchesTheLangevinFunctionAcrossItsRange)
{
    const LangevinTable& table = langevinTable();
    double worstValue = 0.0;
    double worstDerivative = 0.0;
    for (std::size_t k = 0; k < table.size(); ++k)
    {
        for (int j = 0; j < 64; ++j)
        {
            const double z = (static_cast<double> (k) + j / 64.0) * langevinStep;
            const LangevinValue v = interpolateLangevin (table, z);
            worstValue = std::max (worstValue, static_cast<double> (std::fabs (v.value - exactL (z))));
            worstDerivative = std::max (worstDerivative, static_cast<double> (std::fabs (v.derivative - exactDerivative (z))));
            if (j == 0)
            {
                EXPECT_EQ (v.value, table[k].value);
                EXPECT_EQ (v.derivative, table[k].derivative);
            }
        }
    }
    const LangevinValue end = interpolateLangevin (table, 10.0);
    worstValue = std::max (worstValue, static_cast<double> (std::fabs (end.value - exactL (10.0L))));
    EXPECT_LT (worstValue, 1e-6);
    EXPECT_LT (worstDerivative, 1e-6);
}

TEST (LangevinTable, FirstRecordIsTheSeriesLimit)
{
    const LangevinRecord& first = langevinTable()[0];
    EXPECT_EQ (first.value, 0.0);
    EXPECT_DOUBLE_EQ (first.derivative, 2.0 * 0.16666715932);
    EXPECT_NEAR (first.derivative, 1.0 / 3.0, 1e-6);
    // L is odd, so its central difference at 0 is its slope 1/3 (times the step).
    EXPECT_NEAR (first.slope, langevinStep / 3.0, 1e-7);
}

// Each record's cubic reaches the next record's value and slope at u = 1 (Hermite continuity),
// the stored slopes are the derivative, and the last record ends at L (10).
TEST (LangevinTable, HermiteSegmentsJoinWithTheirNeighbours)
{
    const LangevinTable& table = langevinTable();
    for (std::size_t k = 0; k < table.size(); ++k)
    {
        SCOPED_TRACE (k);
        const LangevinRecord& r = table[k];
        const double endValue = r.value + r.slope + r.quadratic + r.cubic;
        const double endSlope = r.slope + 2.0 * r.quadratic + 3.0 * r.cubic;
        const double endDerivative = r.derivative + r.derivativeSlope + r.derivativeQuadratic + r.derivativeCubic;
        if (k + 1 < table.size())
        {
            const LangevinRecord& next = table[k + 1];
            EXPECT_NEAR (endValue, next.value, 1e-13);
            EXPECT_NEAR (endSlope, next.slope, 1e-12);
            EXPECT_NEAR (endDerivative, next.derivative, 1e-13);
        }
        else
        {
            EXPECT_NEAR (endValue, static_cast<double> (exactL (10.0L)), 1e-6);
            EXPECT_NEAR (endDerivative, static_cast<double> (exactDerivative (10.0L)), 1e-6);
        }
        // The slope column is a central difference of L: it too is L' within 1e-6.
        const long double z = static_cast<long double> (k) * langevinStep;
        EXPECT_NEAR (r.slope / langevinStep, static_cast<double> (exactDerivative (z)), 1e-6);
    }
}

TEST (LangevinTable, BuildsTheSameTableEveryTime)
{
    LangevinTable fresh {};
    buildLangevinTable (fresh);
    const LangevinTable& shared = langevinTable();
    EXPECT_EQ (&shared, &langevinTable());
    for (std::size_t k = 0; k < fresh.size(); ++k)
    {
        EXPECT_EQ (fresh[k].value, shared[k].value);
        EXPECT_EQ (fresh[k].derivativeCubic, shared[k].derivativeCubic);
    }
}

TEST (LangevinTable, ReadsOutsideTheRangeStayAtItsEnds)
{
    const LangevinTable& table = langevinTable();
    const LangevinValue start = interpolateLangevin (table, 0.0);
    const LangevinValue end = interpolateLangevin (table, 10.0);
    for (const double z : { -1.0, -1.0e300, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity() })
    {
        EXPECT_EQ (interpolateLangevin (table, z).value, start.value) << z;
        EXPECT_EQ (interpolateLangevin (table, z).derivative, start.derivative) << z;
    }
    for (const double z : { 10.5, 1.0e300, std::numeric_limits<double>::infinity() })
    {
        EXPECT_EQ (interpolateLangevin (table, z).value, end.value) << z;
        EXPECT_EQ (interpolateLangevin (table, z).derivative, end.derivative) << z;
    }
}

} // namespace langevin_table_test
