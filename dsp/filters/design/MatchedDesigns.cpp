/*
 * Designs biquads whose poles are the analog poles mapped by z = exp (s) and whose numerators are
 * solved so that the magnitude follows the analog response at chosen frequencies. Apart from the
 * shelves, which go to designShelfPrecise(), the designs start from matchedPoles(). Lowpass,
 * highpass and bandpass match at the centre frequency, and switch to their Nyquist forms, which
 * match at half the sample rate, when the variant is 1 or the centre match fails. The work runs in
 * double precision, and a design that fails here ends as the identity. designMatchedSections()
 * picks the design by response type and converts the result to SvfCoefficients.
 */
#include "dsp/filters/design/MatchedDesigns.h"

#include "dsp/filters/design/DesignMath.h"
#include "dsp/filters/design/FrequencyWarp.h"
#include "dsp/filters/design/ShelfDesigns.h"
#include "dsp/filters/design/SvfConversions.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace core::dsp::modern_filter_detail
{
namespace
{
    constexpr double piD = std::numbers::pi;
    constexpr double maximumAngleD = 3.1415918;

    bool finite (const PreciseBiquad& q) noexcept
    {
        return std::isfinite (q.b0) && std::isfinite (q.b1) && std::isfinite (q.b2) && std::isfinite (q.a1) && std::isfinite (q.a2);
    }

    PreciseBiquad finished (const PreciseBiquad& q) noexcept { return finite (q) ? q : PreciseBiquad::identity(); }

    /** The matched poles and the quantities of Vicanek's magnitude formulation
        |H|^2 = (B0 phi0 + B1 phi1 + B2 phi2) / (A0 phi0 + A1 phi1 + A2 phi2). */
    struct MatchedPoles
    {
        double q;                 // max (Q, 1e-6)
        double omega;
        double a1, a2;
        double phi0, phi1, phi2;
        double p, m;              // 1 + a1 + a2 and 1 - a1 + a2
        double bigA0, bigA1, bigA2;

        [[nodiscard]] double denominatorAtCentre() const noexcept { return bigA0 * phi0 + bigA1 * phi1 + bigA2 * phi2; }
    };

    // Returns nothing when no usable pole pair exists, which callers turn into the identity or a
    // fallback. omega is in radians per sample, and zetaDivisor scales the Q that sets the
    // damping. For omega 1 and Q 0.7071, zeta is 0.7071 and r is 0.493, which gives a1 = -0.750
    // and a2 = 0.243.
    std::optional<MatchedPoles> matchedPoles (double omega, const double q, const double zetaDivisor = 1.0) noexcept
    {
        MatchedPoles mp {};
        mp.q = q > 1.0e-6 ? q : 1.0e-6;
        double zeta = 0.5 / (mp.q * zetaDivisor);
        // An infinite Q gives zeta 0, which means poles on the unit circle, and is refused here;
        // tiny nonzero values are raised to 1e-8 below.
        if (! std::isfinite (zeta) || zeta == 0.0)
            return std::nullopt;
        zeta = std::max (zeta, 1.0e-8);
        if (! std::isfinite (omega) || ! (omega > 0.0))
            return std::nullopt;
        omega = std::clamp (omega, 1.0e-8, maximumAngleD);
        mp.omega = omega;

        if (zeta <= 1.0)
        {
            const double r = std::exp (-zeta * omega);
            mp.a1 = -2.0 * r * std::cos (omega * std::sqrt (1.0 - zeta * zeta));
            mp.a2 = r * r;
        }
        else
        {
            // A zeta above 1 gives two real poles. Joining the exponents before exp keeps both
            // results at or below 1, where a separate exp (sigma * omega) could overflow.
            const double sigma = std::sqrt (zeta * zeta - 1.0);
            const double e1 = std::exp ((sigma - zeta) * omega);
            const double e2 = std::exp ((-zeta - sigma) * omega);
            mp.a1 = -(e1 + e2);
            mp.a2 = e1 * e2;
        }
        const double s = std::sin (0.5 * omega);
        mp.phi1 = s * s;
        // The designs divide by phi1 or its square. This bound means that angles below about 2e-6
        // yield no poles, although the clamp above admits 1e-8.
        if (! (mp.phi1 > 1.0e-12))
            return std::nullopt;
        mp.phi0 = 1.0 - mp.phi1;
        mp.phi2 = 4.0 * mp.phi0 * mp.phi1;
        mp.p = 1.0 + mp.a1 + mp.a2;
        mp.m = 1.0 - mp.a1 + mp.a2;
        // p and m are the denominator at z = 1 and z = -1. Both must stay positive: their squares
        // become A0 and A1, and a zero would put a pole on the unit circle.
        if (! (mp.p > 1.0e-12 && mp.m > 1.0e-12) || ! std::isfinite (mp.a1) || ! std::isfinite (mp.a2))
            return std::nullopt;
        mp.bigA0 = mp.p * mp.p;
        mp.bigA1 = mp.m * mp.m;
        mp.bigA2 = -4.0 * mp.a2;
        return mp;
    }

    /** sqrt (nu^2 / Q^2 + (1 - nu^2)^2): the analog resonator's denominator at Nyquist over pi^2. */
    double nyquistDenominator (const double nu, const double q) noexcept
    {
        const double oneMinus = 1.0 - nu * nu;
        return std::sqrt (nu * nu / (q * q) + oneMinus * oneMinus);
    }

    double nyquistRatio (const double omega) noexcept { return std::clamp (omega / piD, 1.0e-6, 0.999999); }

    PreciseBiquad lowpassNyquist (const double omega, const double q) noexcept
    {
        const auto mp = matchedPoles (omega, q);
        if (! mp)
            return PreciseBiquad::identity();
        const double nu = nyquistRatio (mp->omega);
        // The sum b0 + b1 = p sets the gain at DC to 1, and the difference b0 - b1 = r sets the
        // gain at Nyquist to the analog value: omega = pi/2 and Q 0.7071 give 0.25 / 1.031, about
        // 0.243.
        const double r = mp->m * nu * nu / nyquistDenominator (nu, mp->q);
        return finished ({ 0.5 * (mp->p + r), 0.5 * (mp->p - r), 0.0, mp->a1, mp->a2 });
    }

    PreciseBiquad highpassNyquist (const double omega, const double q) noexcept
    {
        const auto mp = matchedPoles (omega, q);
        if (! mp)
            return PreciseBiquad::identity();
        const double nu = nyquistRatio (mp->omega);
        // The numerator b0 (1 - z^-1)^2 is 0 at DC and 4 b0 at Nyquist, hence the division by 4
        // that makes the gain there 1 / nyquistDenominator().
        const double b0 = mp->m / (4.0 * nyquistDenominator (nu, mp->q));
        return finished ({ b0, -2.0 * b0, b0, mp->a1, mp->a2 });
    }

    PreciseBiquad bandpassNyquist (const double omega, const double q) noexcept
    {
        const auto mp = matchedPoles (omega, q);
        if (! mp)
            return PreciseBiquad::identity();
        const double nu = nyquistRatio (mp->omega);
        // With b0 + b1 + b2 = 0 the numerator at Nyquist is -2 b1, which fixes b1 from the analog
        // gain there; b0 then matches the analog slope at DC, 1 / (omega Q).
        const double b1 = -0.5 * (nu / mp->q) * mp->m / nyquistDenominator (nu, mp->q);
        const double b0 = 0.5 * (mp->p / (piD * nu * mp->q) - b1);
        return finished ({ b0, b1, -b0 - b1, mp->a1, mp->a2 });
    }

    PreciseBiquad lowpass (const std::int32_t variant, const double omega, const double q) noexcept
    {
        if (variant == 1)
            return lowpassNyquist (omega, q);
        const auto mp = matchedPoles (omega, q);
        if (! mp)
            return lowpassNyquist (omega, q);
        // B0 = A0 gives gain 1 at DC, and B1 follows from |H|^2 = Q^2 at omega. For omega 1 and Q
        // 0.7071, B1 is about 0.080, b0 0.388 and b1 0.105. A negative B1 has no real root, hence
        // the fallback.
        const double bigB0 = mp->bigA0;
        const double r1 = mp->denominatorAtCentre() * mp->q * mp->q;
        const double bigB1 = (r1 - bigB0 * mp->phi0) / mp->phi1;
        if (! (std::isfinite (bigB1) && bigB1 >= 0.0))
            return lowpassNyquist (omega, q);
        const double b0 = 0.5 * (std::sqrt (bigB1) + mp->p);
        const PreciseBiquad bq { b0, mp->p - b0, 0.0, mp->a1, mp->a2 };
        return finite (bq) ? bq : lowpassNyquist (omega, q);
    }

    PreciseBiquad highpass (const std::int32_t variant, const double omega, const double q) noexcept
    {
        if (variant == 1)
            return highpassNyquist (omega, q);
        const auto mp = matchedPoles (omega, q);
        if (! mp)
            return highpassNyquist (omega, q);
        // At omega the double zero at DC gives the numerator the magnitude 4 b0 phi1, so this b0
        // makes the gain there equal to Q.
        const double b0 = mp->q * std::sqrt (std::max (0.0, mp->denominatorAtCentre())) / (4.0 * mp->phi1);
        if (! std::isfinite (b0))
            return highpassNyquist (omega, q);
        return { b0, -2.0 * b0, b0, mp->a1, mp->a2 };
    }

    PreciseBiquad bandpass (const std::int32_t variant, const double omega, const double q) noexcept
    {
        if (variant == 1)
            return bandpassNyquist (omega, q);
        const auto mp = matchedPoles (omega, q);
        if (! mp)
            return bandpassNyquist (omega, q);
        const double r1 = mp->denominatorAtCentre();
        // r2 is the slope of the denominator with respect to phi1. Matching value and slope at
        // omega puts the peak, with gain 1, at the centre; B0 is zero because the numerator
        // vanishes at DC.
        const double r2 = 4.0 * (mp->phi0 - mp->phi1) * mp->bigA2 + mp->bigA1 - mp->bigA0;
        const double bigB2 = (r1 - r2 * mp->phi1) / (4.0 * mp->phi1 * mp->phi1);
        const double bigB1 = 4.0 * (mp->phi1 - mp->phi0) * bigB2 + r2;
        if (! (std::isfinite (bigB2) && std::isfinite (bigB1) && bigB1 >= 0.0))
            return bandpassNyquist (omega, q);
        const double b1 = -0.5 * std::sqrt (bigB1);
        const double radicand = b1 * b1 + bigB2;
        if (! (radicand >= 0.0))
            return bandpassNyquist (omega, q);
        // The larger root of b0^2 + b0 b1 = B2 / 4, which comes from B2 = -4 b0 b2 with b2 = -b0 -
        // b1.
        const double b0 = 0.5 * (std::sqrt (radicand) - b1);
        const PreciseBiquad bq { b0, b1, -b0 - b1, mp->a1, mp->a2 };
        return finite (bq) ? bq : bandpassNyquist (omega, q);
    }

    PreciseBiquad bell (const double omega, const double q, const double gainDb) noexcept
    {
        if (! (std::fabs (gainDb) > 1.0e-6))
            return PreciseBiquad::identity();
        const double gain = std::pow (10.0, gainDb / 20.0);
        // Dividing zeta by the root of the gain narrows the poles for a boost: +6 dB at Q 1 gives
        // 0.5 / 1.41, about 0.354.
        const auto mp = matchedPoles (omega, q, std::sqrt (std::max (gain, 1.0e-8)));
        if (! mp)
            return PreciseBiquad::identity();

        const double g2 = gain * gain;
        const double bigB0 = mp->bigA0;
        const double r1 = mp->denominatorAtCentre() * g2;
        const double r2 = (4.0 * (mp->phi0 - mp->phi1) * mp->bigA2 + mp->bigA1 - mp->bigA0) * g2;
        // The same match of value and slope as in bandpass(), but with the bell's gain at the
        // centre and B0 = A0 holding DC at 1.
        const double bigB2 = (r1 - r2 * mp->phi1 - bigB0) / (4.0 * mp->phi1 * mp->phi1);
        const double bigB1 = 4.0 * (mp->phi1 - mp->phi0) * bigB2 + bigB0 + r2;
        if (! (std::isfinite (bigB1) && bigB1 >= -1.0e-6))
            return PreciseBiquad::identity();
        const double rootB0 = std::sqrt (bigB0);
        const double rootB1 = std::sqrt (std::max (0.0, bigB1));
        const double w = 0.5 * (rootB0 + rootB1);
        const double e = w * w + bigB2;
        if (! (e >= -1.0e-6))
            return PreciseBiquad::identity();
        const double b0 = 0.5 * (w + std::sqrt (std::max (0.0, e)));
        if (! (std::fabs (b0) > 1.0e-12))
            return PreciseBiquad::identity();
        return finished ({ b0, 0.5 * (rootB0 - rootB1), -bigB2 / (4.0 * b0), mp->a1, mp->a2 });
    }

    /** A cut is the boost of the same magnitude turned upside down, so that +g and -g cancel. */
    PreciseBiquad cut (const double omega, const double q, const double gainDb) noexcept
    {
        const auto boost = bell (omega, q, -gainDb);
        if (! (std::fabs (boost.b0) > 1.0e-12))
            return PreciseBiquad::identity();
        const PreciseBiquad inverse { 1.0 / boost.b0, boost.a1 / boost.b0, boost.a2 / boost.b0, boost.b1 / boost.b0, boost.b2 / boost.b0 };
        // The boost's zeros become poles here, so the denominator must be positive at z = 1 and z
        // = -1, as matchedPoles() demands of its own poles.
        if (! finite (inverse) || ! (1.0 + inverse.a1 + inverse.a2 > 1.0e-12 && 1.0 - inverse.a1 + inverse.a2 > 1.0e-12))
            return PreciseBiquad::identity();
        return inverse;
    }

    PreciseBiquad allpass (const double omega, const double q) noexcept
    {
        const auto mp = matchedPoles (omega, q);
        if (! mp)
            return PreciseBiquad::identity();
        // The numerator is the denominator with its coefficients reversed, which gives magnitude 1
        // at every frequency.
        return finished ({ mp->a2, mp->a1, 1.0, mp->a1, mp->a2 });
    }
} // namespace

DigitalBiquad designMatchedLowpass (const std::int32_t variant, const float omega, const float q) noexcept { return lowpass (variant, omega, q).rounded(); }
DigitalBiquad designMatchedHighpass (const std::int32_t variant, const float omega, const float q) noexcept { return highpass (variant, omega, q).rounded(); }
DigitalBiquad designMatchedBandpass (const std::int32_t variant, const float omega, const float q) noexcept { return bandpass (variant, omega, q).rounded(); }
DigitalBiquad designMatchedLowpassNyquist (const float omega, const float q) noexcept { return lowpassNyquist (omega, q).rounded(); }
DigitalBiquad designMatchedHighpassNyquist (const float omega, const float q) noexcept { return highpassNyquist (omega, q).rounded(); }
DigitalBiquad designMatchedBandpassNyquist (const float omega, const float q) noexcept { return bandpassNyquist (omega, q).rounded(); }
DigitalBiquad designMatchedBell (const float omega, const float q, const float gainDb) noexcept { return bell (omega, q, gainDb).rounded(); }
DigitalBiquad designMatchedAllpass (const float omega, const float q) noexcept { return allpass (omega, q).rounded(); }

SvfCoefficients designMatchedSections (const FilterDesignSpec& spec, const double sampleRate) noexcept
{
    float omega = mappedAngle (spec.frequencyHz, sampleRate);
    if (spec.compressAngle == 1 && spec.warpConstant > 0.0f)
        omega = limited (compressAngle (omega, spec.warpConstant), 1.0e-8f, maximumAngle);
    const double q = spec.q;

    PreciseBiquad biquad;
    switch (spec.responseType)
    {
        case ResponseType::lowpass:  biquad = lowpass (spec.matchedVariant, omega, q); break;
        case ResponseType::highpass: biquad = highpass (spec.matchedVariant, omega, q); break;
        case ResponseType::bandpass:
        case ResponseType::bandpassVariant: biquad = bandpass (spec.matchedVariant, omega, q); break;
        case ResponseType::bell:
        case ResponseType::bellVariant:
            biquad = spec.gainDb >= 0.0f ? bell (omega, q, spec.gainDb) : cut (omega, q, spec.gainDb);
            break;
        case ResponseType::lowShelf:
        case ResponseType::highShelf:
        {
            ShelfDesignInput input;
            input.isHigh = spec.responseType == ResponseType::highShelf ? 1 : 0;
            // The shelf designer takes Hz, so the angle, compressed or not, is converted back:
            // pi/2 at 48000 Hz gives 12000.
            input.frequencyHz = static_cast<float> (omega * sampleRate / (2.0 * piD));
            input.gainDb = spec.gainDb;
            input.slope = spec.shelfSlope;
            input.order = spec.order > 1 ? 2 : 1;
            biquad = designShelfPrecise (input, sampleRate);
            break;
        }
        case ResponseType::allpass: biquad = allpass (omega, q); break;
        default: return SvfCoefficients::passThrough();
    }
    return tptFromPreciseBiquad (biquad);
}
} // namespace core::dsp::modern_filter_detail
