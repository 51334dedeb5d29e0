/*
 * Designs first- and second-order shelf biquads in double precision. Requests pass through
 * shelf(), which checks them and picks the order, except in designSecondOrderHighShelf, which goes
 * straight to the fit. Only high shelves are solved; a low shelf is a high shelf of opposite gain
 * with its numerator scaled. A failed step travels up as an empty optional, which the public
 * functions turn into the identity.
 */
#include "dsp/filters/design/ShelfDesigns.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace core::dsp::modern_filter_detail
{
namespace
{
    // Single-precision limits of the fit's conditioning tests.
    constexpr double smallestNormal = 1.1754944e-38;
    constexpr double separationRatio = 1.9073486e-6;

    using MaybeBiquad = std::optional<PreciseBiquad>;

    // A gain of practically 0 dB is refused because the target is then flat and the second-order
    // fit would divide zero by zero. The frequency need only be finite: zero or negative values
    // are raised to a small floor later.
    bool validRequest (const float frequencyHz, const float gainDb, const double sampleRate) noexcept
    {
        return std::isfinite (frequencyHz) && std::isfinite (gainDb) && std::fabs (gainDb) > 1.0e-6f
               && std::isfinite (sampleRate) && sampleRate > 0.0;
    }

    MaybeBiquad finished (const PreciseBiquad& c) noexcept
    {
        if (std::isfinite (c.b0) && std::isfinite (c.b1) && std::isfinite (c.b2) && std::isfinite (c.a1) && std::isfinite (c.a2))
            return c;
        return std::nullopt;
    }

    // Leaves the denominator, and so the poles, untouched. The result is checked again because the
    // scaling can overflow.
    MaybeBiquad scaledNumerator (MaybeBiquad c, const double factor) noexcept
    {
        if (! c)
            return c;
        c->b0 *= factor;
        c->b1 *= factor;
        c->b2 *= factor;
        return finished (*c);
    }

    /** The first-order high shelf for a linear gain (DC gain 1). */
    MaybeBiquad firstOrderHighShelf (const double nu, const double gain, const double slope) noexcept
    {
        constexpr double twoOverPiSquared = 2.0 / (std::numbers::pi * std::numbers::pi);
        const double h = std::clamp (slope, 1.0e-4, 0.999999);
        const double kappa = 1.0 / (1.0 - std::cos (std::numbers::pi * h));
        const double wp = twoOverPiSquared * (1.0 / (h * h) + 1.0 / (gain * nu * nu)) - kappa;
        const double wz = twoOverPiSquared * (1.0 / (h * h) + gain / (nu * nu)) - kappa;
        // Above -0.5 the square roots are real and positive, and p and z lie strictly between -1
        // and 1, so the pole is stable. For wp = 4, p = -4 / (5 + 3) = -0.5.
        if (! (std::isfinite (wp) && std::isfinite (wz) && wp > -0.5 && wz > -0.5))
            return std::nullopt;
        const double p = -wp / (wp + 1.0 + std::sqrt (2.0 * wp + 1.0));
        const double z = -wz / (wz + 1.0 + std::sqrt (2.0 * wz + 1.0));
        // Makes f (1 + z) / (1 + p) equal to 1, the gain at DC.
        const double f = (1.0 + p) / (1.0 + z);
        return finished ({ f, z * f, 0.0, p, 0.0 });
    }

    /** The second-order high shelf: a biquad fitted in the squared-magnitude domain at DC, at
        Nyquist and at two probe frequencies of the analog target. */
    MaybeBiquad secondOrderHighShelf (const float frequencyHz, const float gainDb, const double sampleRate) noexcept
    {
        const double nu = std::max (frequencyHz / (0.5 * sampleRate), 1.0e-12);
        const double gain = std::pow (10.0, gainDb / 20.0);
        const double nu4 = nu * nu * nu * nu;
        // A squared magnitude: 1 at DC and equal to the linear gain at the corner, which is half
        // the shelf in dB. For gain = 4, x = nu gives 5 / 1.25 = 4, a magnitude of 2.
        const auto target = [gain, nu4] (const double x) {
            const double x4 = x * x * x * x;
            return (gain * x4 + nu4) / (x4 / gain + nu4);
        };
        const double o = target (1.0);

        // The probes follow the corner but stay below Nyquist, under about 0.81 and 0.52. For nu =
        // 0.1 they fall near 0.239 and 0.101.
        const double x1 = nu / std::sqrt (1.543 * nu * nu + 0.16);
        const double x2 = nu / std::sqrt (3.806 * nu * nu + 0.947);
        const double s1 = std::sin (0.5 * std::numbers::pi * x1), s2 = std::sin (0.5 * std::numbers::pi * x2);
        const double phi1 = s1 * s1, phi2 = s2 * s2;
        const double u1 = target (x1), u2 = target (x2);

        // With phi = sin^2 (pi x / 2), the fit is ((1 - phi)(1 + J phi) + o K phi^2) / ((1 -
        // phi)(1 + J phi) + K phi^2), which is 1 at DC and o at Nyquist for any J and K. The two
        // probes then fix bigJ and bigK.
        const double bigA = (u1 - 1.0) * (1.0 - phi1);
        const double bigD = phi1 * phi1 * (o - u1);
        const double bigC = (1.0 - phi2) * (u2 - 1.0);
        const double tq = (o - u2) * phi2 * phi2;
        const double bigE = -phi2 * bigC * bigD;
        const double bigF = -phi1 * bigA * tq;
        const double delta = bigF - bigE;
        if (! std::isfinite (delta) || ! std::isfinite (bigD) || std::fabs (bigD) <= smallestNormal)
            return std::nullopt;
        // When the two products nearly cancel, delta keeps few correct digits and bigJ would be
        // noise, so the fit is given up.
        const double largest = std::max (std::fabs (bigE), std::fabs (bigF));
        const bool separated = largest < smallestNormal ? std::fabs (delta) > smallestNormal
                                                        : std::fabs (delta) > separationRatio * largest;
        if (! separated)
            return std::nullopt;

        const double bigJ = (tq * bigA - bigC * bigD) / delta;
        const double bigK = bigA * (1.0 + phi1 * bigJ) / bigD;
        if (! (bigK >= 0.0 && o * bigK >= 0.0))
            return std::nullopt;

        // Turns the squared fit back into coefficients that sum to 1 at DC. For bigK = 4, oa is
        // 1.5 and the unscaled a1 is -0.5, so the denominator is 2 = sqrt (bigK) at Nyquist.
        const double ob = 0.5 * (std::sqrt (o * bigK) + 1.0);
        const double nb = 0.25 * (bigJ - o * bigK);
        const double pb = ob * ob + nb;
        const double oa = 0.5 * (std::sqrt (bigK) + 1.0);
        const double na = 0.25 * (bigJ - bigK);
        const double pa = oa * oa + na;
        if (! (pb >= 0.0 && pa >= 0.0))
            return std::nullopt;

        // The unscaled a0, by which the rest is divided. Taking the larger root keeps |a2| from
        // exceeding 1.
        const double s = 0.5 * (std::sqrt (pa) + oa);
        if (! (std::fabs (s) > 1.0e-12))
            return std::nullopt;
        const double b0 = (std::sqrt (pb) + ob) / (2.0 * s);
        if (! (std::fabs (b0) > 1.0e-12))
            return std::nullopt;
        return finished ({ b0, (1.0 - ob) / s, -nb / (4.0 * b0 * s * s), (1.0 - oa) / s, -na / (4.0 * s * s) });
    }

    MaybeBiquad shelf (const ShelfDesignInput& input, const double sampleRate) noexcept
    {
        if (! validRequest (input.frequencyHz, input.gainDb, sampleRate) || ! std::isfinite (input.slope))
            return std::nullopt;
        const double gain = std::pow (10.0, input.gainDb / 20.0);
        const bool high = input.isHigh == 1;

        // For a low shelf of +6 dB, the -6 dB high shelf runs from 1 at DC towards 0.5; multiplied
        // by about 2, it starts at 2 and ends near 1.
        if (input.order >= 2)
            return high ? secondOrderHighShelf (input.frequencyHz, input.gainDb, sampleRate)
                        : scaledNumerator (secondOrderHighShelf (input.frequencyHz, -input.gainDb, sampleRate), gain);

        const double nu = std::max (input.frequencyHz / (0.5 * sampleRate), 1.0e-8);
        return high ? firstOrderHighShelf (nu, gain, input.slope)
                    : scaledNumerator (firstOrderHighShelf (nu, 1.0 / gain, input.slope), gain);
    }
} // namespace

ShelfCoefficients designShelf (const ShelfDesignInput& input, const double sampleRate) noexcept
{
    const auto result = shelf (input, sampleRate);
    return result ? ShelfCoefficients::fromBiquad (*result) : ShelfCoefficients {};
}

PreciseBiquad designShelfPrecise (const ShelfDesignInput& input, const double sampleRate) noexcept
{
    return shelf (input, sampleRate).value_or (PreciseBiquad::identity());
}

// Bypasses shelf(), so it has to check the request itself.
ShelfCoefficients designSecondOrderHighShelf (const float frequencyHz, const float gainDb, const double sampleRate) noexcept
{
    if (! validRequest (frequencyHz, gainDb, sampleRate))
        return {};
    const auto result = secondOrderHighShelf (frequencyHz, gainDb, sampleRate);
    return result ? ShelfCoefficients::fromBiquad (*result) : ShelfCoefficients {};
}
} // namespace core::dsp::modern_filter_detail
