/*
 * Designs digital biquads whose gain is prescribed at selected frequencies, and hands them to the
 * state-variable conversion. designTransformedSections() chooses the route by response type:
 * lowpass, highpass and allpass start from an analog prototype, bells use a closed form, shelves
 * place the corner so that the edge gain is met, and other types go to designSecondOrder(). The
 * internal designers work on PreciseBiquad and the public single-section functions round their
 * results. Guards are written as negated comparisons, so that a NaN takes the identity exit too.
 * Frequency compression must happen exactly once on each route, either in the dispatcher or inside
 * transformedSection().
 */
#include "dsp/filters/design/TransformedDesigns.h"

#include "dsp/filters/design/AnalogEvaluation.h"
#include "dsp/filters/design/DesignMath.h"
#include "dsp/filters/design/FrequencyWarp.h"
#include "dsp/filters/design/SecondOrderDesign.h"
#include "dsp/filters/design/SvfConversions.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>

namespace core::dsp::modern_filter_detail
{
namespace
{
    constexpr double piD = std::numbers::pi;
    // Slightly below pi, so that the tangent of half the angle stays finite and positive.
    constexpr double maximumAngleD = 3.1415918;
    constexpr double epsilonD = 1.1920929e-7;

    struct Poles
    {
        double a1, a2;
    };

    // The stability triangle of z^2 + a1 z + a2. For example a1 = -1.8 with a2 = 0.81 passes,
    // since 0.81 > 0.8, while a2 = 0.79 fails.
    bool stable (const double a1, const double a2) noexcept
    {
        return std::fabs (a1) < 2.0 && a2 < 1.0 && a2 > std::fabs (a1) - 1.0;
    }

    /** Bilinear transform (T = 1) of a second-order denominator a2 s^2 + a1 s + a0. */
    std::optional<Poles> bilinearPoles (const double a2, const double a1, const double a0) noexcept
    {
        // Each s becomes 2 (1 - z^-1) / (1 + z^-1), and x is the resulting constant term that
        // normalises the others. For s^2 + 1.4142 s + 1, x = 7.8284, which gives a1 = -0.766 and
        // a2 = 0.277.
        const double x = 4.0 * a2 + 2.0 * a1 + a0;
        if (! std::isfinite (x) || ! (std::fabs (x) > epsilonD))
            return std::nullopt;
        const Poles p { (2.0 * a0 - 8.0 * a2) / x, (4.0 * a2 - 2.0 * a1 + a0) / x };
        if (! stable (p.a1, p.a2))
            return std::nullopt;
        return p;
    }

    bool finite (const PreciseBiquad& q) noexcept
    {
        return std::isfinite (q.b0) && std::isfinite (q.b1) && std::isfinite (q.b2) && std::isfinite (q.a1) && std::isfinite (q.a2);
    }

    PreciseBiquad finiteOrIdentity (const PreciseBiquad& q) noexcept { return finite (q) ? q : PreciseBiquad::identity(); }

    double biquadMagnitude (const PreciseBiquad& bq, const double omega) noexcept
    {
        const std::complex<double> z1 = std::polar (1.0, -omega);
        const std::complex<double> z2 = z1 * z1;
        return std::abs ((bq.b0 + bq.b1 * z1 + bq.b2 * z2) / (1.0 + bq.a1 * z1 + bq.a2 * z2));
    }

    /** f -> omega -> W -> W / sqrt (1 + c W^2) -> f, as a frequency in Hz. */
    float compressFrequency (const float frequencyHz, const float c, const double sampleRate) noexcept
    {
        const float omega = compressAngle (mappedAngle (frequencyHz, sampleRate), c);
        return static_cast<float> (omega * sampleRate / (2.0 * piD));
    }

    // Takes the poles from the bilinear transform, then solves for the numerator from three
    // squared magnitudes: DC, Nyquist and omegaN. omegaN is the digital angle where the gain is
    // met, bigOmegaN the analog frequency at which that gain is read.
    PreciseBiquad bilinear (const AnalogSection& section, const double omegaN, const double bigOmegaN) noexcept
    {
        double a1 = 0.0, a2 = 0.0;
        if (section.order == 1)
        {
            // A first-order section has one pole; a2 stays 0, so the numerator steps below serve
            // both orders.
            const double x = 2.0 * double (section.den[0]) + section.den[1];
            if (! std::isfinite (x) || ! (std::fabs (x) > epsilonD))
                return PreciseBiquad::identity();
            a1 = (double (section.den[1]) - 2.0 * section.den[0]) / x;
            if (! (std::fabs (a1) < 1.0))
                return PreciseBiquad::identity();
        }
        else
        {
            const auto poles = bilinearPoles (section.den[0], section.den[1], section.den[2]);
            if (! poles)
                return PreciseBiquad::identity();
            a1 = poles->a1;
            a2 = poles->a2;
        }

        const double e = analogSectionMagnitude (section, 0.0f);
        const double d = analogSectionMagnitude (section, float (piD));
        double c = analogSectionMagnitude (section, float (bigOmegaN));
        c = std::isfinite (c) ? std::clamp (c, 1.0e-6, 1.0e6) : 1.0;

        // With phi1 = sin^2 (omega / 2), a squared magnitude of the numerator is phi0 B0 + phi1 B1
        // + phi2 B2, where B0 = (b0 + b1 + b2)^2, B1 = (b0 - b1 + b2)^2 and B2 = -4 b0 b2. The
        // denominator follows the same pattern.
        const double s = std::sin (0.5 * omegaN);
        const double phi1 = s * s;
        const double phi0 = 1.0 - phi1;
        const double phi2 = 4.0 * phi0 * phi1;
        // phi2 vanishes at DC and at Nyquist, where a third independent condition no longer exists
        // and the division for bigB2 would fail.
        if (! (phi2 > 1.0e-12))
            return PreciseBiquad::identity();
        const double bigA0 = (1.0 + a1 + a2) * (1.0 + a1 + a2);
        const double bigA1 = (1.0 - a1 + a2) * (1.0 - a1 + a2);
        // A gain that is not finite is replaced by 1 at that frequency.
        const double bigB0 = std::isfinite (e) ? bigA0 * e * e : bigA0;
        const double bigB1 = std::isfinite (d) ? bigA1 * d * d : bigA1;
        // Sets the squared numerator at omegaN to c^2 times the squared denominator and solves for
        // the one unknown left, B2.
        const double bigB2 = ((-4.0 * a2 * phi2 + bigA0 * phi0 + bigA1 * phi1) * c * c - phi0 * bigB0 - phi1 * bigB1) / phi2;
        const double rootB0 = std::sqrt (bigB0), rootB1 = std::sqrt (bigB1);
        // w is b0 + b2, and b0 b2 is -B2 / 4, so both are roots of one quadratic. The plus sign
        // gives b0 the larger root, which keeps the zeros inside or on the unit circle. Check with
        // flat gain 1: w = 1 + a2 and bigE = (1 - a2)^2, hence b0 = 1, b1 = a1 and b2 = a2.
        const double w = 0.5 * (rootB0 + rootB1);
        const double bigE = w * w + bigB2;
        // A slightly negative value counts as rounding and is raised to zero below; anything lower
        // has no real solution.
        if (! (bigE >= -1.0e-6))
            return PreciseBiquad::identity();
        const double b0 = 0.5 * (w + std::sqrt (std::max (0.0, bigE)));
        if (! (std::fabs (b0) > 1.0e-12))
            return PreciseBiquad::identity();
        return finiteOrIdentity ({ b0, 0.5 * (rootB0 - rootB1), -bigB2 / (4.0 * b0), a1, a2 });
    }

    // Searches one parameter for the pole pair while the double zero at DC and the Nyquist gain
    // stay fixed. If no bracket is found, or its end point is unusable, bilinear() designs the
    // section instead.
    PreciseBiquad matched (const AnalogSection& section, const double omegaN, const double bigOmegaN) noexcept
    {
        const double y = std::max (bigOmegaN, 1.0e-8);
        double target = analogSectionMagnitude (section, float (y));
        target = std::isfinite (target) ? std::clamp (target, 1.0e-6, 1.0e6) : 1.0;
        // Kept above zero because b0 is proportional to it; a zero would silence every candidate
        // and leave the search nothing to compare.
        const double nyquist = std::clamp (double (analogSectionMagnitude (section, float (piD))), 0.001, 2.0);

        struct Candidate
        {
            bool valid = false;
            PreciseBiquad biquad {};
            double error = 0.0;
        };
        // The bilinear highpass of s^2 + (Y / u) s + Y^2 with the analog section's Nyquist gain.
        const auto candidate = [&] (const double damping) {
            Candidate c;
            // The value divides the s term, so despite its name a larger one damps less.
            const double u = std::max (damping, 1.0e-6);
            const double bigK = 2.0 * y / u + 4.0 + y * y;
            if (! std::isfinite (bigK) || ! (std::fabs (bigK) > epsilonD))
                return c;
            const double a1 = (2.0 * y * y - 8.0) / bigK;
            const double a2 = (4.0 - 2.0 * y / u + y * y) / bigK;
            if (! stable (a1, a2))
                return c;
            // At z = -1 the numerator sums to 4 b0 and the denominator to 1 - a1 + a2, so this b0
            // gives exactly the wanted Nyquist gain for any poles.
            const double b0 = (1.0 - a1 + a2) * nyquist / 4.0;
            c.biquad = { b0, -2.0 * b0, b0, a1, a2 };
            c.error = biquadMagnitude (c.biquad, omegaN) - target;
            c.valid = std::isfinite (c.error);
            return c;
        };

        // Dampings from 0.05 to 64 on a geometric grid of 24 points.
        const auto gridPoint = [] (const int k) { return std::exp (-2.9957323 + 7.1546154 * k / 23.0); };
        Candidate previous = candidate (gridPoint (0));
        for (int k = 1; k < 24; ++k)
        {
            const Candidate current = candidate (gridPoint (k));
            // Both neighbours must be valid, so a bracket never spans a point where the design
            // failed. An error of exactly zero counts as not negative.
            if (previous.valid && current.valid && (previous.error < 0.0) != (current.error < 0.0))
            {
                double lo = gridPoint (k - 1), hi = gridPoint (k);
                const bool loNegative = previous.error < 0.0;
                for (int step = 0; step < 32; ++step)
                {
                    // The geometric mean halves the interval in the logarithm, matching the grid.
                    // Neighbouring points differ by a factor of about 1.36, so 32 halvings leave a
                    // negligible width.
                    const double mid = std::sqrt (lo * hi);
                    const Candidate m = candidate (mid);
                    // lo keeps the sign it started with; an invalid midpoint pulls hi down,
                    // towards the end known to work.
                    if (m.valid && (m.error < 0.0) == loNegative)
                        lo = mid;
                    else
                        hi = mid;
                }
                const Candidate result = candidate (std::sqrt (lo * hi));
                if (result.valid)
                    return finiteOrIdentity (result.biquad);
                break;
            }
            previous = current;
        }
        return bilinear (section, omegaN, bigOmegaN);
    }

    PreciseBiquad transformedSection (const FilterDesignSpec& spec, const double sampleRate) noexcept
    {
        const bool compress = spec.compressAngle == 1;
        float w = mapFrequency (spec.frequencyHz, sampleRate).w;
        if (compress)
            w = compressWarp (w, spec.warpConstant);
        AnalogSection section = classicSecondOrderPrototype (spec.responseType, w, spec.q, spec.gainDb);
        // Must precede the reading of the denominator, so that bigOmegaN belongs to the corrected
        // section.
        if (compress)
            section = warpCorrectSecondOrder (section, spec.warpConstant);

        const double a2 = section.den[0], a1 = section.den[1], a0 = section.den[2];
        const double bigOmegaN = (a0 > 0.0 && a2 > 0.0) ? std::sqrt (a0 / a2) : 1.0;
        // The bilinear image of the analog frequency for T = 1: bigOmegaN = 2, for example, lands
        // at 2 atan (1) = pi / 2.
        const double omegaN = std::clamp (2.0 * std::atan (0.5 * std::max (bigOmegaN, 1.0e-8)), 1.0e-8, maximumAngleD);

        switch (normalisedResponseType (spec.responseType))
        {
            case ResponseType::lowpass:  return bilinear (section, omegaN, bigOmegaN);
            case ResponseType::highpass: return matched (section, omegaN, bigOmegaN);
            case ResponseType::allpass:
            {
                const auto poles = bilinearPoles (a2, a1, a0);
                if (! poles)
                    return PreciseBiquad::identity();
                // The numerator is the denominator in reverse order, which makes the magnitude 1
                // at every frequency.
                return finiteOrIdentity ({ poles->a2, poles->a1, 1.0, poles->a1, poles->a2 });
            }
            default: return PreciseBiquad::identity();
        }
    }

    PreciseBiquad nyquistBell (const FilterDesignSpec& spec, const float frequencyHz, const double sampleRate) noexcept
    {
        // Near 0 dB the differences between the squared gains vanish, and the formulas below
        // divide by them.
        if (! (std::fabs (spec.gainDb) > 1.0e-6f))
            return PreciseBiquad::identity();
        const double omega0 = mappedAngle (frequencyHz, sampleRate);
        const double g = std::pow (10.0, spec.gainDb / 20.0);
        const double g1 = std::sqrt (g);

        double gb = 1.0;
        if (spec.bandEdgeMode == 1)
            gb = std::pow (g1, double (limited (spec.bandEdgeFraction, 1.0e-4f, 0.9999f)));
        else if (spec.bandEdgeMode == 0)
            gb = std::pow (10.0, spec.bandEdgeGainDb / 20.0);
        // The band-edge gain has to lie strictly between 1 and the Nyquist gain g1. Otherwise it
        // becomes a quarter of the gain in dB: for +12 dB, g1 is 6 dB and gb 3 dB. Modes other
        // than 0 and 1 leave gb at 1 and so end here as well.
        const bool inside = g1 > 1.0 ? (gb > 1.0 && gb < g1) : (gb < 1.0 && gb > g1);
        if (! inside)
            gb = std::sqrt (g1);

        const double bandwidth = std::min (omega0 / std::max (double (atLeast (spec.q, 1.0e-6f)), 1.0e-6), maximumAngleD);

        // Orfanidis' design with reference gain G0 = 1 and Nyquist gain G1 = g1.
        const double g2 = g * g, gb2 = gb * gb, g12 = g1 * g1;
        const double bigF = std::fabs (g2 - gb2);
        const double g00 = std::fabs (g2 - 1.0);
        const double f00 = std::fabs (gb2 - 1.0);
        const double g01 = std::fabs (g2 - g1);
        const double g11 = std::fabs (g2 - g12);
        const double f01 = std::fabs (gb2 - g1);
        const double f11 = std::fabs (gb2 - g12);
        if (! (bigF > 1.0e-12 && g00 > 1.0e-12 && f11 > 1.0e-12))
            return PreciseBiquad::identity();

        // Small negative arguments are rounding and give zero. Larger ones give NaN, which spreads
        // to norm or the coefficients and is caught by the checks that follow.
        const auto root = [] (const double x) { return x < -1.0e-6 ? std::nan ("") : std::sqrt (std::max (x, 0.0)); };
        const double tanHalf = std::tan (0.5 * omega0);
        const double w2 = root (g11 / g00) * tanHalf * tanHalf;
        const double dw = (1.0 + root (f00 / f11) * w2) * std::tan (0.5 * bandwidth);
        const double bigC = f11 * dw * dw - 2.0 * w2 * (f01 - root (f00 * f11));
        const double bigD = 2.0 * w2 * (g01 - root (g00 * g11));
        const double bigA = root ((bigC + bigD) / bigF);
        const double bigB = root ((g2 * bigC + gb2 * bigD) / bigF);
        const double norm = 1.0 + w2 + bigA;
        if (! (norm > 1.0e-12))
            return PreciseBiquad::identity();

        // The sums at z = 1 are 4 w2 / norm above and below, so the DC gain is 1. At z = -1 they
        // are 4 g1 / norm and 4 / norm, so the Nyquist gain is g1.
        const PreciseBiquad bq { (g1 + w2 + bigB) / norm, -2.0 * (g1 - w2) / norm, (g1 - bigB + w2) / norm,
                                 -2.0 * (1.0 - w2) / norm, (1.0 + w2 - bigA) / norm };
        // These are the limits tptFromPreciseBiquad() sets on the same two sums.
        if (! finite (bq) || ! (1.0 + bq.a1 + bq.a2 > 1.0e-12 && 1.0 - bq.a1 + bq.a2 > 1.0e-12))
            return PreciseBiquad::identity();
        return bq;
    }

    /** The low-shelf biquad for the corner W (DC gain G, Nyquist gain 1); the high shelf mirrors it. */
    PreciseBiquad edgeShelfBiquad (const double gain, const double shape, const double w, const bool high) noexcept
    {
        const double c1 = 2.0 * shape * std::sqrt (gain);
        const double w2 = w * w;
        const double a0 = w2 + 2.0 * shape * w + 1.0;
        PreciseBiquad bq { (gain * w2 + c1 * w + 1.0) / a0, 2.0 * (gain * w2 - 1.0) / a0, (gain * w2 - c1 * w + 1.0) / a0,
                           2.0 * (w2 - 1.0) / a0, (w2 - 2.0 * shape * w + 1.0) / a0 };
        // Negating the odd coefficients replaces z by -z, which reflects the response about half
        // of Nyquist: gain G moves to Nyquist and gain 1 to DC.
        if (high)
        {
            bq.b1 = -bq.b1;
            bq.a1 = -bq.a1;
        }
        return bq;
    }

    PreciseBiquad edgeShelf (const FilterDesignSpec& spec, const float frequencyHz, const float edgeHz, const double sampleRate) noexcept
    {
        const double gainDb = spec.gainDb;
        // The sample rate is checked before use because it sets the upper bound of the clamp on
        // the edge.
        if (! (std::isfinite (sampleRate) && sampleRate > 0.0) || ! std::isfinite (gainDb) || ! (std::fabs (gainDb) > 1.0e-6))
            return PreciseBiquad::identity();
        const bool high = spec.responseType == ResponseType::highShelf;
        const double q = atLeast (spec.q, 1.0e-6f);

        double edge = (spec.shelfEdgeMode != 0 && edgeHz > 0.0f) ? double (edgeHz) : (high ? frequencyHz / q : frequencyHz * q);
        edge = std::clamp (edge, 1.0e-6, 0.999 * 0.5 * sampleRate);
        const double omegaEdge = std::clamp (2.0 * piD * edge / sampleRate, 1.0e-8, maximumAngleD);

        const double tolerance = std::min (0.001, 0.001 * std::fabs (gainDb));
        double edgeDb = (spec.shelfEdgeMode == 1 && std::isfinite (spec.shelfEdgeGainDb)) ? double (spec.shelfEdgeGainDb) : 0.5 * gainDb;
        // Keeps the edge gain strictly between 0 dB and the shelf gain, where a corner can exist.
        // For +6 dB the range is 0.001 to 5.999 dB, and the default is 3 dB.
        if (2.0 * tolerance < std::fabs (gainDb))
            edgeDb = std::clamp (edgeDb, std::min (0.0, gainDb) + tolerance, std::max (0.0, gainDb) - tolerance);

        const double g = std::pow (10.0, gainDb / 20.0);
        const double ge = std::pow (10.0, edgeDb / 20.0);
        // At shape 1 / sqrt (2) the cross terms cancel and the squared gain is (g^2 + r) / (1 + r)
        // with r = (t / w)^4. Setting this to ge^2 gives r = x. With the default edge gain, ge^2 =
        // g and x is simply g.
        const double x = (g * g - ge * ge) / (ge * ge - 1.0);
        if (! (std::isfinite (x) && x > 0.0))
            return PreciseBiquad::identity();

        const double shape = std::isnan (spec.shelfShape) ? 0.70710677 : double (limited (spec.shelfShape, 0.125f, 16.0f));
        double w = 0.0;
        if (std::fabs (shape - 0.70710677) <= 1.0e-6)
        {
            const double t = std::tan (0.5 * omegaEdge);
            // The fourth root turns x back into t / w. The high shelf is the mirrored low shelf,
            // so its edge tangent is 1 / t.
            const double root = std::sqrt (std::sqrt (x));
            w = high ? 1.0 / (t * root) : t / root;
        }
        else
        {
            const double target = ge * ge;
            const auto error = [&] (const double corner) {
                const double m = biquadMagnitude (edgeShelfBiquad (g, shape, corner, high), omegaEdge);
                return m * m - target;
            };
            // Other shapes have no such shortcut, so the corner is bisected on a logarithmic
            // scale. A very small corner leaves gain 1 at the edge and a very large one gives the
            // full gain, with the target in between.
            double lo = 1.0e-8, hi = 1.0e8;
            // The starting sign depends on boost or cut, so it is measured once and lo keeps it
            // throughout.
            const bool loNegative = error (lo) < 0.0;
            for (int step = 0; step < 48; ++step)
            {
                const double mid = std::sqrt (lo * hi);
                if ((error (mid) < 0.0) == loNegative)
                    lo = mid;
                else
                    hi = mid;
            }
            w = std::sqrt (lo * hi);
        }
        return finiteOrIdentity (edgeShelfBiquad (g, shape, w, high));
    }
} // namespace

DigitalBiquad bilinearTransformSection (const AnalogSection& section, const float omegaN, const float bigOmegaN) noexcept
{
    return bilinear (section, omegaN, bigOmegaN).rounded();
}

DigitalBiquad matchedTransformSection (const AnalogSection& section, const float omegaN, const float bigOmegaN) noexcept
{
    return matched (section, omegaN, bigOmegaN).rounded();
}

DigitalBiquad designTransformedSection (const FilterDesignSpec& spec, const double sampleRate) noexcept
{
    return transformedSection (spec, sampleRate).rounded();
}

DigitalBiquad designPrescribedNyquistBell (const FilterDesignSpec& spec, const float frequencyHz, const double sampleRate) noexcept
{
    return nyquistBell (spec, frequencyHz, sampleRate).rounded();
}

DigitalBiquad designPrescribedEdgeShelf (const FilterDesignSpec& spec, const float frequencyHz, const float edgeHz, const double sampleRate) noexcept
{
    return edgeShelf (spec, frequencyHz, edgeHz, sampleRate).rounded();
}

SvfCoefficients designTransformedSections (const FilterDesignSpec& spec, const double sampleRate) noexcept
{
    float f = spec.frequencyHz;
    float edge = spec.shelfEdgeHz;
    if (spec.compressAngle == 1 && spec.warpConstant > 0.0f)
    {
        f = compressFrequency (f, spec.warpConstant, sampleRate);
        // An edge of zero or less means that none was given; it passes through unchanged, so that
        // edgeShelf() derives one from the frequency and q.
        if (edge > 0.0f)
            edge = compressFrequency (edge, spec.warpConstant, sampleRate);
    }

    switch (spec.responseType)
    {
        case ResponseType::lowpass:
        case ResponseType::highpass:
        // f is deliberately not passed here: transformedSection() compresses the request's own
        // frequency, and using f would compress it twice. The bell and shelf designers do not
        // compress, so they receive the converted values.
        case ResponseType::allpass:     return tptFromPreciseBiquad (transformedSection (spec, sampleRate));
        case ResponseType::bell:
        case ResponseType::bellVariant: return tptFromPreciseBiquad (nyquistBell (spec, f, sampleRate));
        case ResponseType::lowShelf:
        case ResponseType::highShelf:   return tptFromPreciseBiquad (edgeShelf (spec, f, edge, sampleRate));
        default:
            return designSecondOrder (spec.responseType, DesignMethod::plainBilinear, spec.structureKind, f, spec.q,
                                      spec.gainDb, sampleRate, spec.warpConstant);
    }
}
} // namespace core::dsp::modern_filter_detail
