#include "dsp/filters/design/FilterPrototypeTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <span>

namespace filter_prototype_tables_test
{

using namespace core::dsp::filter_prototypes;

namespace
{
/** Magnitude of a cascade of lowpass sections 1 / (s^2 / w^2 + s / (w Q) + 1) at omega. */
double cascadeMagnitude (std::span<const PrototypeSection> sections, const double omega)
{
    double m = 1.0;
    for (const auto& s : sections)
    {
        const std::complex<double> x (0.0, omega / s.frequencyMultiplier);
        m *= std::abs (1.0 / (x * x + x / double (s.q) + 1.0));
    }
    return m;
}

/** Q of section k of an order-n Butterworth: 1 / (2 sin ((2k - 1) pi / (2n))). */
double butterworthQ (const int n, const int k)
{
    return 1.0 / (2.0 * std::sin ((2 * k - 1) * std::numbers::pi / (2 * n)));
}
} // namespace

TEST (FilterPrototypeTables, FourthOrderButterworthIsThreeDecibelsDownAtTheCutoff)
{
    const double db = 20.0 * std::log10 (cascadeMagnitude (butterworthOrder4, 1.0));
    EXPECT_NEAR (db, -10.0 * std::log10 (2.0), 0.002);
}

TEST (FilterPrototypeTables, ButterworthQValuesAreRoundedClosedForms)
{
    EXPECT_EQ (butterworthOrder2[0].q, float (1.0 / std::numbers::sqrt2));
    EXPECT_EQ (first_edition::butterworthOrder2[0].q, 0.7071f);
    // The tables list the sections from the lowest Q up, cut to four digits (not always to the
    // nearest: 0.5177 stands for 0.517638).
    const auto expectFourDigits = [] (const float stored, const double exact) { EXPECT_NEAR (stored, exact, 2e-4 * exact) << exact; };
    expectFourDigits (butterworthOrder4[0].q, butterworthQ (4, 2));
    expectFourDigits (butterworthOrder4[1].q, butterworthQ (4, 1));
    expectFourDigits (butterworthOrder6[0].q, butterworthQ (6, 3));
    expectFourDigits (butterworthOrder6[1].q, butterworthQ (6, 2));
    expectFourDigits (butterworthOrder6[2].q, butterworthQ (6, 1));
    // The second-order Bessel section: Q = 1 / sqrt 3.
    EXPECT_NEAR (besselOrder2[0].q, 1.0 / std::sqrt (3.0), 1e-5);
}

} // namespace filter_prototype_tables_test
