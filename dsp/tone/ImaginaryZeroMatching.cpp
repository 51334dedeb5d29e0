/*
 * Turns a second-order analog section with zeros on the imaginary axis into a digital biquad whose
 * magnitude agrees with the analog one at chosen frequencies. The poles are mapped first and then
 * stay fixed. Two numerators are built over them, a notch on the unit circle and a three-point
 * magnitude fit, and the notch's distance from DC and Nyquist decides how they are mixed. Steps
 * that can fail return an empty optional, and the main routine then falls back to a simpler
 * numerator. The sorting and zero-finding routines work on analog sections alone. No state is kept
 * between calls.
 */
#include "dsp/tone/ImaginaryZeroMatching.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

namespace Tessel2::tone_design
{
namespace
{
    /** |A (e^jw)|^2 below which the denominator counts as vanished. The matching runs in double,
        where a low-frequency, high-Q pole pair legitimately gives |A|^2 far below the float
        epsilon (about 9e-8 at 100 Hz and 48 kHz for Q 0.8): a float-sized threshold there would
        drop the denominator and misjudge the gain by tens of dB. */
    constexpr double vanishingPower = 1.0e-30;
    // Just below pi, so that tan (w / 2) stays finite and positive: at this angle it is about
    // 2.3e6.
    constexpr double maximumAngle = 3.1415918;
    // Slightly above pi, which does no harm because it goes through the linear mapping of
    // magnitudeAt and not through a tangent.
    constexpr double nyquist = 3.1415927;
    // The largest finite float: sections without a notch sort behind those with one, and two of
    // them compare as equal.
    constexpr double noNotch = 3.4028235e38;

    /** The arithmetic of the matching runs in double: the notch must come out exactly on the unit
        circle, which the power-parameter solve only keeps to about sqrt of the working precision. */
    struct Biquad
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

        static Biquad from (const DigitalBiquad& q) noexcept { return { q.b0, q.b1, q.b2, q.a1, q.a2 }; }

        PreciseBiquad precise() const noexcept { return { b0, b1, b2, a1, a2 }; }

        DigitalBiquad rounded() const noexcept
        {
            // Narrowing can destroy a low-frequency denominator: a sum 1 + a1 + a2 of 1e-8 in
            // double may come out as 0 from the float coefficients. Hence the second test in
            // usableRounded.
            return { static_cast<float> (b0), static_cast<float> (b1), static_cast<float> (b2),
                     static_cast<float> (a1), static_cast<float> (a2) };
        }
    };

    bool finite (const double x) noexcept { return std::isfinite (x); }

    double limitedAngle (const double w) noexcept
    {
        // A NaN passes through both comparisons unchanged, so callers test for finite values after
        // limiting.
        return std::min (std::max (w, 1.0e-8), maximumAngle);
    }

    bool usable (const Biquad& q) noexcept
    {
        if (! (finite (q.b0) && finite (q.b1) && finite (q.b2) && finite (q.a1) && finite (q.a2)))
            return false;
        // The denominator at z = 1 and at z = -1. This does not bound a2, so it is no complete
        // stability test.
        return 1.0 + q.a1 + q.a2 > 1.0e-12 && 1.0 - q.a1 + q.a2 > 1.0e-12;
    }

    /** The rounded biquad must pass as well, since the float record is what the stage receives. */
    bool usableRounded (const Biquad& q) noexcept
    {
        return usable (q) && isBiquadUsable (q.rounded());
    }

    // Evaluates the section at s = jW, with coefficients stored highest power first. For num {1,
    // 0, 4}, den {1, 2, 4} and W = 1 the numerator is 3 and the denominator 3 + 2j, which gives 3
    // / sqrt (13), about 0.83. Unusable input gives 1, which a caller cannot tell from a real gain
    // of 1.
    double magnitudeAt (const AnalogSection& s, const double w, const double x, const double y) noexcept
    {
        if (! (finite (w) && finite (x) && finite (y) && y > 1.0e-12 && x > 1.0e-12))
            return 1.0;
        // The DC reading passes w = 0 and is therefore taken at W = 1e-8.
        const double bigW = std::max (1.0e-8, w * x / y);
        using cd = std::complex<double>;
        cd num, den;
        if (s.order == 1)
        {
            den = cd (s.den[1], bigW * s.den[0]);
            num = cd (s.num[1], bigW * s.num[0]);
        }
        else
        {
            // s^2 = -W^2 makes the outer coefficients the real part and the middle one the
            // imaginary part.
            den = cd (s.den[2] - bigW * bigW * s.den[0], bigW * s.den[1]);
            num = cd (s.num[2] - bigW * bigW * s.num[0], bigW * s.num[1]);
        }
        // Written as a negated comparison so that a NaN denominator is caught as well.
        if (! (std::abs (den) > 1.0e-20))
            return 1.0;
        const double m = std::abs (num / den);
        return finite (m) ? m : 1.0;
    }

    /** |P (e^jw)|^2 of p0 + p1 z^-1 + p2 z^-2. */
    double powerAt (const double p0, const double p1, const double p2, const double w) noexcept
    {
        const double re = p0 + p1 * std::cos (w) + p2 * std::cos (2.0 * w);
        // The true imaginary part has the opposite sign, since z^-1 = cos w - j sin w; squaring
        // makes that irrelevant.
        const double im = p1 * std::sin (w) + p2 * std::sin (2.0 * w);
        return re * re + im * im;
    }

    // Compares the biquad's own magnitude at w with the analog one and scales the numerator by the
    // quotient, so zeros and poles keep their places. With a biquad power of 0.25 and an analog
    // magnitude of 0.8 the gain is 0.8 / 0.5 = 1.6.
    std::optional<Biquad> matchGain (const AnalogSection& section, const double w, const double x, const double y,
                                     const Biquad& q) noexcept
    {
        if (! usable (q))
            return std::nullopt;
        const double denominator = powerAt (1.0, q.a1, q.a2, w);
        double r = 1.0;
        if (finite (denominator) && denominator > vanishingPower)
            r = powerAt (q.b0, q.b1, q.b2, w) / denominator;
        // Power this low means that w sits on or next to the notch, where the gain would explode.
        // The empty result lets the caller try another frequency.
        if (! (finite (r) && r > 1.0e-12))
            return std::nullopt;
        const double m = magnitudeAt (section, w, x, y);
        const double g = m / std::max (std::sqrt (r), 1.0e-12);
        if (! (finite (m) && finite (g)))
            return std::nullopt;
        const Biquad scaled { g * q.b0, g * q.b1, g * q.b2, q.a1, q.a2 };
        if (! (finite (scaled.b0) && finite (scaled.b1) && finite (scaled.b2)))
            return std::nullopt;
        return scaled;
    }

    /** The power parameters (B(1)^2, B(-1)^2, -4 b0 b2) of a numerator. */
    struct Power
    {
        // The power at w is linear in these three: cos^2 (w/2) p1 + sin^2 (w/2) pm1 + sin^2 (w) x.
        // Both the fit and the blend rest on this.
        double p1, pm1, x;
    };

    Power powerOf (const double b0, const double b1, const double b2) noexcept
    {
        // {1, -1, 1} has B(1) = 1 and B(-1) = 3, hence the parameters {1, 9, -4}; solvePower turns
        // them back into the same numerator.
        const double plus = b0 + b1 + b2, minus = b0 - b1 + b2;
        return { plus * plus, minus * minus, -4.0 * b0 * b2 };
    }

    /** The numerator with the given power parameters (f0 the larger root of its constant term). */
    std::optional<std::array<double, 3>> solvePower (const Power& p) noexcept
    {
        // Slightly negative powers, down to -1e-6, count as rounding and are clamped to zero
        // below; anything lower has no real numerator.
        if (! (finite (p.p1) && finite (p.pm1) && finite (p.x)) || p.p1 < -1.0e-6 || p.pm1 < -1.0e-6)
            return std::nullopt;
        // The non-negative roots are taken, so the sign of B(1) and B(-1) is lost and the
        // magnitude alone survives the round trip.
        const double r1 = std::sqrt (std::max (p.p1, 0.0));
        const double rm1 = std::sqrt (std::max (p.pm1, 0.0));
        const double s = 0.5 * (r1 + rm1);
        // s is f0 + f2 and -x / 4 is f0 f2, so f0 solves f^2 - s f - x / 4 = 0 and v is its
        // discriminant. Zeros on the unit circle mean f0 = f2 and v = 0: {1, 9, -4} gives s = 2, v
        // = 0 and f0 = 1.
        const double v = s * s + p.x;
        if (! (finite (v) && v >= -1.0e-6))
            return std::nullopt;
        const double f0 = 0.5 * (s + std::sqrt (std::max (v, 0.0)));
        // f0 divides x below, so a vanishing value has to be refused here.
        if (! (finite (f0) && std::fabs (f0) > 1.0e-12))
            return std::nullopt;
        const double f1 = 0.5 * (r1 - rm1);
        const double f2 = p.x / (-4.0 * f0);
        if (! (finite (f1) && finite (f2)))
            return std::nullopt;
        return std::array<double, 3> { f0, f1, f2 };
    }

    struct PoleData
    {
        double wc = 0.0;  ///< digital cutoff
        double t = 0.0;   ///< its prewarped analog value
        double ws = 0.0;  ///< the section's pole frequency, radians per sample
        double a1 = 0.0, a2 = 0.0;
    };

    // Maps the section's natural frequency and damping to digital poles through z = e^s. The
    // numerator plays no part, so the result serves whichever numerator is chosen later.
    std::optional<PoleData> matchedPoles (const AnalogSection& s, const float frequencyHz, const double sampleRate) noexcept
    {
        PoleData d;
        constexpr double twoPi = 6.283185307179586;
        if (sampleRate > 0.0 && std::isfinite (frequencyHz))
        {
            // 1 kHz at 48 kHz gives wc of about 0.1309 and t of about 0.1311; their quotient is
            // the linear frequency map used from here on.
            d.wc = limitedAngle (twoPi * frequencyHz / sampleRate);
            d.t = 2.0 * std::tan (0.5 * d.wc);
        }
        else
        {
            // The section designer designs such requests at 1 kHz for 44.1 kHz: map back with the
            // same pair (a rate that is not positive counts as 44.1 kHz).
            const double rate = sampleRate > 0.0 ? sampleRate : 44100.0;
            d.wc = limitedAngle (twoPi * 1000.0 / rate);
            d.t = 2.0 * std::tan (static_cast<double> (0.07123793f));
        }
        if (! (finite (d.t) && d.t > 1.0e-12 && d.wc > 1.0e-12))
            return std::nullopt;

        // The local names count powers of s, so they run opposite to the array index. For den {1,
        // 0.2, 4} the natural frequency is 2 and Q is 2 / 0.2 = 10.
        const double a2 = s.den[0], a1 = s.den[1], a0 = s.den[2];
        const double w0 = a2 > 0.0 && a0 > 0.0 ? std::sqrt (a0 / a2) : 1.0;
        // Stays at 0.5, critical damping, when the middle coefficient is about zero or the outer
        // product is not positive.
        double q = 0.5;
        if (const double p = a2 * a0; finite (p) && p > 0.0 && std::fabs (a1) > 1.0e-12)
            if (const double quotient = std::sqrt (p) / std::fabs (a1); finite (quotient) && quotient > 0.0)
                q = quotient;
        const double wcPole = std::max (w0, 1.0e-8);
        d.ws = finite (wcPole) ? d.wc * wcPole / d.t : 0.0;
        d.ws = limitedAngle (d.ws);
        const double zeta = 0.5 / std::max (q, 1.0e-6);
        if (! finite (d.ws) || ! finite (zeta) || zeta == 0.0)
            return std::nullopt;

        const double w = std::max (d.ws, 1.0e-8);
        const double z = std::max (zeta, 1.0e-8);
        if (z <= 1.0)
        {
            // A complex pair with radius e^(-z w) and angle w sqrt (1 - z^2). For w = 0.1 and z =
            // 0.5 the radius is 0.9512, a1 about -1.8953 and a2 about 0.9048.
            const double r = std::exp (-z * w);
            d.a1 = -2.0 * r * std::cos (w * std::sqrt (std::max (0.0, 1.0 - z * z)));
            d.a2 = r * r;
        }
        else
        {
            // Overdamped: two real poles. The root is smaller than z, so both exponents are
            // negative and both poles lie between 0 and 1.
            const double root = std::sqrt (z * z - 1.0);
            const double p1 = std::exp ((root - z) * w);
            const double p2 = std::exp ((-z - root) * w);
            d.a1 = -(p1 + p2);
            d.a2 = p1 * p2;
        }
        // For small angles 1 + a1 + a2 is about ws^2, so pole frequencies of roughly 1e-6 radians
        // per sample and below are declined.
        if (! (finite (d.a1) && finite (d.a2) && 1.0 + d.a1 + d.a2 > 1.0e-12 && 1.0 - d.a1 + d.a2 > 1.0e-12))
            return std::nullopt;
        return d;
    }

    double sineSquared (const double w) noexcept
    {
        // sin^2 (w) from the half angle, the same quantity the three-point fit later divides by.
        const double s = std::sin (0.5 * w);
        const double s2 = s * s;
        return 4.0 * s2 * (1.0 - s2);
    }

    double poleFrequency (const AnalogSection& s) noexcept
    {
        if (s.order == 1)
            return std::fabs (s.den[0]) > 1.0e-12f ? std::fabs (static_cast<double> (s.den[1]) / s.den[0]) : 1.0;
        return s.den[0] > 0.0f && s.den[2] > 0.0f ? std::sqrt (static_cast<double> (s.den[2]) / s.den[0]) : 1.0;
    }

    double notchFrequency (const AnalogSection& s) noexcept
    {
        const auto zero = imaginaryZeroFrequency (s);
        return zero.found ? zero.frequency : noNotch;
    }

    double poleQ (const AnalogSection& s) noexcept
    {
        if (s.order == 1)
            return 0.5;
        const double p = static_cast<double> (s.den[0]) * s.den[2];
        if (finite (p) && p > 0.0 && std::fabs (s.den[1]) > 1.0e-12f)
            if (const double q = std::sqrt (p) / std::fabs (s.den[1]); finite (q) && q > 0.0)
                return q;
        return 0.5;
    }

    /** True when section e must follow section s; 0 = equal, 1 = e follows, -1 = stop. */
    int ordering (const double e, const double s) noexcept
    {
        // A relative dead band: 1.0000005 against 1 counts as equal, 1.00001 against 1 does not.
        if (0.999999 * e > s)
            return 1;
        if (0.999999 * s > e)
            return -1;
        return 0;
    }

    // A later key is consulted only when the earlier ones tie. Ties within a tolerance are not
    // transitive, so this predicate must not be handed to std::sort, which needs a strict weak
    // ordering.
    bool mustFollow (const AnalogSection& e, const AnalogSection& s) noexcept
    {
        if (const int o = ordering (poleFrequency (e), poleFrequency (s)); o != 0)
            return o > 0;
        if (const int o = ordering (notchFrequency (e), notchFrequency (s)); o != 0)
            return o > 0;
        return 0.999999 * poleQ (e) > poleQ (s);
    }
} // namespace

void sortAnalogSections (const std::span<AnalogSection> sections) noexcept
{
    for (std::size_t i = 1; i < sections.size(); ++i)
    {
        // Copied out because the shifting below overwrites its slot. Full ties make mustFollow
        // false, which ends the shifting and keeps the order stable.
        const AnalogSection moving = sections[i];
        std::size_t j = i;
        while (j > 0 && mustFollow (sections[j - 1], moving))
        {
            sections[j] = sections[j - 1];
            --j;
        }
        sections[j] = moving;
    }
}

bool isBiquadUsable (const DigitalBiquad& q) noexcept
{
    if (! (std::isfinite (q.b0) && std::isfinite (q.b1) && std::isfinite (q.b2) && std::isfinite (q.a1) && std::isfinite (q.a2)))
        return false;
    // Deliberately evaluated in float: for poles near z = 1 the sum moves in steps of about 6e-8,
    // so the small limit in effect asks for more than zero.
    return 1.0f + q.a1 + q.a2 > 1.0e-12f && 1.0f - q.a1 + q.a2 > 1.0e-12f;
}

float analogMagnitudeAt (const AnalogSection& section, const float w, const float x, const float y) noexcept
{
    const float m = static_cast<float> (magnitudeAt (section, w, x, y));
    return std::isfinite (m) ? m : 1.0f;
}

std::optional<DigitalBiquad> matchBiquadGain (const AnalogSection& section, const float w, const float x, const float y,
                                              const DigitalBiquad& biquad) noexcept
{
    if (! isBiquadUsable (biquad))
        return std::nullopt;
    // Tested again after scaling, because a numerator that is finite in double can exceed the
    // float range.
    if (const auto matched = matchGain (section, w, x, y, Biquad::from (biquad)); matched && usableRounded (*matched))
        return matched->rounded();
    return std::nullopt;
}

double notchBlendWeight (const double wz, const double sampleRate) noexcept
{
    // 31.415928 is 2 pi times 5 Hz, so at 48 kHz the low edge is about 6.5e-4 radians per sample.
    // A notch at 2.5 Hz gives x0 of about 0.5 and a weight of about 0.5.
    const double lowEdge = std::max (31.415928 / std::max (sampleRate, 1.0), 6.4e-7);
    const double x0 = std::clamp ((wz - 1.0e-8) / lowEdge, 0.0, 1.0);
    const double x1 = std::clamp ((maximumAngle - wz) / 0.0942477807, 0.0, 1.0);
    return (3.0 - 2.0 * x0) * x0 * x0 * (3.0 - 2.0 * x1) * x1 * x1;
}

std::optional<DigitalBiquad> matchImaginaryZeroSection (const AnalogSection& section, const float frequencyHz,
                                                        const double sampleRate) noexcept
{
    // A section whose float denominator fails the test is declined here even though the precise
    // variant delivers it.
    if (const auto q = matchImaginaryZeroSectionPrecise (section, frequencyHz, sampleRate); q && isBiquadUsable (q->rounded()))
        return q->rounded();
    return std::nullopt;
}

std::optional<PreciseBiquad> matchImaginaryZeroSectionPrecise (const AnalogSection& section, const float frequencyHz,
                                                               const double sampleRate) noexcept
{
    if (section.order != 2)
        return std::nullopt;
    const auto poles = matchedPoles (section, frequencyHz, sampleRate);
    if (! poles)
        return std::nullopt;
    const double wc = poles->wc, t = poles->t, ws = poles->ws, a1 = poles->a1, a2 = poles->a2;

    const auto zero = imaginaryZeroFrequency (section);
    if (! zero.found)
        return std::nullopt;
    // A notch at infinity has no digital angle. Zero stands in for it, which gives blend weight 0
    // and leaves the result to the fit.
    const double wz = std::isinf (zero.frequency) ? 0.0 : zero.frequency * wc / t;
    if (! finite (wz))
        return std::nullopt;
    // 1 + bz z^-1 + z^-2 has its zeros at e^(+-j wz): an angle of pi / 3 gives bz = -1, pi / 2
    // gives 0.
    const double bz = wz < 1.0e-8 ? -2.0 : -2.0 * std::cos (std::min (wz, maximumAngle));

    // The notch numerator, scaled to the analog magnitude at the first frequency that allows it.
    const Biquad notch { 1.0, bz, 1.0, a1, a2 };
    const double w = std::max (ws, 1.0e-8);
    // The pole frequency first, then its half, double and quarter: for ws = 0.2 these are 0.2,
    // 0.1, 0.4 and 0.05. A candidate on the notch fails in matchGain and the next one is tried.
    const std::array<double, 4> candidates { w, limitedAngle (0.5 * ws), limitedAngle (2.0 * ws), limitedAngle (0.25 * ws) };
    std::optional<Biquad> n;
    double wm = 0.0;
    for (const double candidate : candidates)
    {
        // Drops angles within about 1e-6 of DC or Nyquist, including those limited to
        // maximumAngle; the fit would divide by nearly zero there.
        if (! (sineSquared (candidate) > 1.0e-12))
            continue;
        if ((n = matchGain (section, candidate, t, wc, notch)))
        {
            wm = candidate;
            break;
        }
    }
    if (! n)
    {
        // 3 pi / 4, a fixed last choice, well away from DC and Nyquist.
        wm = 2.3561945;
        if (! (n = matchGain (section, wm, t, wc, notch)))
            return std::nullopt;
    }

    // The three-point fit: the numerator with the analog magnitude at DC, at Nyquist and at wm.
    const double s2 = std::sin (0.5 * wm) * std::sin (0.5 * wm);
    const double c2 = 1.0 - s2;
    const double s4 = 4.0 * c2 * s2;
    const double aPlus = 1.0 + a1 + a2, aMinus = 1.0 - a1 + a2;
    // The power formula of the numerator parameters, applied to the denominator 1, a1, a2.
    const double denominatorPower = c2 * aPlus * aPlus + s2 * aMinus * aMinus - 4.0 * a2 * s4;
    const double m0 = magnitudeAt (section, 0.0, t, wc);
    const double mpi = magnitudeAt (section, nyquist, t, wc);
    const double mm = magnitudeAt (section, wm, t, wc);
    const bool denominatorUsable = finite (denominatorPower) && denominatorPower > vanishingPower;

    std::optional<std::array<double, 3>> fit;
    {
        const double p1 = m0 * m0 * aPlus * aPlus;
        const double pm1 = mpi * mpi * aMinus * aMinus;
        // Solves the power formula at wm for the third parameter. With a1 = a2 = 0, wm = pi / 2
        // and magnitudes 1, 0 and 0.5 at DC, Nyquist and wm, p1 is 1, pm1 is 0 and x is 0.25 - 0.5
        // = -0.25, which solvePower turns into {0.25, 0.5, 0.25}.
        const double x = (mm * mm * denominatorPower - c2 * p1 - s2 * pm1) / std::max (s4, 1.0e-12);
        if (const auto f = solvePower ({ p1, pm1, x }))
        {
            const double r = denominatorUsable ? powerAt ((*f)[0], (*f)[1], (*f)[2], wm) / denominatorPower : 1.0;
            if (finite (r) && r > 1.0e-12)
            {
                // Clamping inside solvePower can shift the response, so the level at wm is set
                // again.
                const double g = mm / std::max (std::sqrt (r), 1.0e-12);
                const std::array<double, 3> scaled { g * (*f)[0], g * (*f)[1], g * (*f)[2] };
                if (finite (g) && finite (scaled[0]) && finite (scaled[1]) && finite (scaled[2]))
                    fit = scaled;
            }
        }
    }
    if (! fit)
    {
        // No real numerator fits: a constant one takes over, still with the right level at wm, or
        // 1 if even that is degenerate. From here on `fit` holds a value.
        const double inverse = denominatorUsable ? 1.0 / denominatorPower : 1.0;
        const double g = mm / std::max (std::sqrt (inverse), 1.0e-12);
        if (finite (inverse) && inverse > 1.0e-12 && finite (g))
            fit = std::array<double, 3> { g, 0.0, 0.0 };
        else
            fit = std::array<double, 3> { 1.0, 0.0, 0.0 };
    }
    const auto& f = *fit;

    const double weight = notchBlendWeight (wz, sampleRate);
    const Power pn = powerOf (n->b0, n->b1, n->b2);
    const Power pf = powerOf (f[0], f[1], f[2]);
    // Blending the parameters averages the two power responses at every frequency, which blending
    // coefficients would not: powers 4 (fit) and 8 (notch) at weight 0.25 give 5.
    const Power blended { pf.p1 + weight * (pn.p1 - pf.p1), pf.pm1 + weight * (pn.pm1 - pf.pm1), pf.x + weight * (pn.x - pf.x) };
    if (const auto solved = solvePower (blended))
        if (const auto q = matchGain (section, wm, t, wc, { (*solved)[0], (*solved)[1], (*solved)[2], a1, a2 }))
            return q->precise();

    // Second choice, when the blended parameters have no solution or no usable gain: mix the
    // coefficients directly.
    const Biquad mixed { f[0] + weight * (n->b0 - f[0]), f[1] + weight * (n->b1 - f[1]), f[2] + weight * (n->b2 - f[2]), a1, a2 };
    if (const auto q = matchGain (section, wm, t, wc, mixed))
        return q->precise();

    // Last choice: the fit without the notch. Its level was settled above, so no further gain
    // match is made.
    const Biquad plain { f[0], f[1], f[2], a1, a2 };
    if (usable (plain))
        return plain.precise();
    return std::nullopt;
}
} // namespace Tessel2::tone_design

namespace Tessel2
{
ImaginaryZero imaginaryZeroFrequency (const core::dsp::modern_filter_detail::AnalogSection& section) noexcept
{
    if (section.order != 2)
        return {};
    // Names again count powers of s. Without an s^2 term the numerator has no zero pair to find.
    const double b2 = section.num[0], b1 = section.num[1], b0 = section.num[2];
    if (! (std::isfinite (b2) && std::isfinite (b1) && std::isfinite (b0)) || ! (std::fabs (b2) > 1.0e-12))
        return {};

    using cd = std::complex<double>;
    const double d = b1 * b1 - 4.0 * b2 * b0;
    cd r;
    if (d == INFINITY)
        r = cd (INFINITY, 0.0);
    else if (d == -INFINITY)
        r = cd (0.0, INFINITY);
    else
    {
        // The square root in polar form: a negative d has angle pi, so its root is turned by pi /
        // 2 onto the imaginary axis. cos (pi / 2) leaves a tiny real part, which the tolerance
        // below absorbs.
        const double magnitude = std::sqrt (std::fabs (d));
        const double half = 0.5 * std::arg (cd (d, 0.0));
        double re = magnitude * std::cos (half), im = magnitude * std::sin (half);
        if (std::isnan (re)) re = 0.0;
        if (std::isnan (im)) im = 0.0;
        r = cd (re, im);
    }
    const cd first = (-b1 + r) / (2.0 * b2);
    const cd second = (-b1 - r) / (2.0 * b2);
    const double w = std::max (std::fabs (first.imag()), std::fabs (second.imag()));
    // num {1, 0, 4} gives roots +-2j and W = 2. With a middle term of 0.1 the real parts are
    // -0.05, far beyond the tolerance of 2e-5, and there is no notch.
    const double tol = 1.0e-5 * std::max (w, 1.0);
    const bool opposite = (first.imag() > 0.0 && second.imag() < 0.0) || (first.imag() < 0.0 && second.imag() > 0.0);
    // A double zero at the origin gives w = 0 and is not reported as a notch.
    if (w > 1.0e-8 && std::isfinite (w) && opposite && std::fabs (first.real()) <= tol && std::fabs (second.real()) <= tol)
        return { true, static_cast<float> (w) };
    return {};
}
} // namespace Tessel2

