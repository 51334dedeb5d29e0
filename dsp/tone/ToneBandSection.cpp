/*
 * Turns a second-order filter's frequency, Q, gain and shape into digital coefficients in two
 * stages. The design stage maps the analog pole pair, and for several types the zero pair too,
 * through one closed-form function, then picks a gain that fixes the level. The realisation stage
 * converts such a design into state-variable coefficients, plus a rotation form when that
 * structure is requested and the poles allow it. Both stages work only from their arguments and
 * constants. A false result from the second means the previous coefficients still stand.
 */
#include "dsp/tone/ToneBandSection.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
    constexpr double pi = 3.141592653589793;
    constexpr double piSquared = 9.869604401089358;
    constexpr double twoPiSquared = 19.739208802178716;
    constexpr double piRootTwo = 4.442882938158366;
    constexpr double fourPiSquared = 39.47841760435743;
    constexpr double twoPi = 6.283185307179586;
    constexpr double defaultShape = 2.565099660323728;

    /** sqrt ((1 - a1 + a2) / (1 + a1 + a2)), or 1 when the denominator pair does not allow it. */
    double frequencyTermOf (const double a1, const double a2) noexcept
    {
        const double i = 1.0 + a1 + a2;
        const double j = 1.0 - a1 + a2;
        // Zero, subnormal, infinite and NaN denominators all fail here, so the division below
        // cannot blow up. The 1e-9 floor matters because the realisation later divides by this
        // term.
        if (std::isnormal (i) && i > 0.0 && std::isfinite (j) && j >= 0.0)
            return std::max (1e-9, std::sqrt (j / i));
        return 1.0;
    }
} // namespace

// The pair satisfies 1 + p1 + p2 = 4 pi^2 / den and 1 - p1 + p2 = 4 s / den, so its frequency term
// is sqrt (s) / pi. With c = -1 and x >= v, t is 0 and p2 is exactly 1, which puts the roots on
// the unit circle: x = 2304 and v = 6.58 give p1 of about -1.983.
std::array<double, 2> matchedSectionPair (const double x, const double c, const double shapeSquared) noexcept
{
    const double v = shapeSquared;
    // The argument order matters: std::max (0.0, NaN) returns 0.0, so rounding below zero and NaN
    // both end as 0 under the root.
    const double s = std::sqrt (std::max (0.0, x * x + 2.0 * x * v * c + v * v));
    const double t = std::sqrt (std::max (0.0, x * c + v + s));
    const double den = piSquared + piRootTwo * t + s;
    return { (twoPiSquared - 2.0 * s) / den, (piSquared - piRootTwo * t + s) / den };
}

MatchedSectionDesign designMatchedSection (const int type, const double sampleRate, double frequencyHz, double q,
                                           double gainDb, double x, double shape) noexcept
{
    MatchedSectionDesign d;
    d.kind = type;

    if (! std::isfinite (shape))
        shape = defaultShape;
    if (! std::isfinite (frequencyHz))
        frequencyHz = 1000.0;
    if (! std::isfinite (q))
        q = 0.7071067811865476;
    // A gain that is not a number designs the neutral 0 dB section rather than NaN coefficients.
    if (! std::isfinite (gainDb))
        gainDb = 0.0;

    const double s = std::max (shape, 1e-9);
    const double v = s * s;
    // k is the sample rate over the frequency, so a larger x = k * k means a lower frequency: 1000
    // Hz at 48 kHz gives k = 48 and u = 2304.
    const double k = sampleRate / std::max (frequencyHz, 1e-6);
    const double zeta = 0.5 / std::max (q, 1e-6);
    const double u = k * k;
    const double c0 = 2.0 * zeta * zeta - 1.0;
    const double g = std::pow (10.0, gainDb / 20.0);

    auto [a1, a2] = matchedSectionPair (u, c0, v);
    d.a1 = a1;
    d.a2 = a2;
    d.frequencyTerm = frequencyTermOf (d.a1, d.a2);

    double dampingZeta = zeta;
    // Types above 9, and negative ones through the default case, keep b1 = b2 = 0 and gain 1, an
    // all-pole low-pass with unity gain at DC.
    if (type <= 9)
    {
        const double p = std::sqrt (std::max (g, 1e-12));
        const double r = std::sqrt (p);
        // w places a zero at z = -w. The default shape gives w of about 0.101, so the low-pass has
        // b1 = 0.202, b2 = 0.0102 and gain 0.825.
        const double w = (pi - s) / (s + pi);
        const double xw = w - 1.0;
        const double y = (k / twoPi) * (2.0 * zeta) / std::max (1e-9, xw + 2.0);

        const auto setNumerator = [&d] (const std::array<double, 2>& pair) {
            d.b1 = pair[0];
            d.b2 = pair[1];
        };
        // Replacing the poles must also refresh the frequency term, which was computed from the
        // unshifted pair.
        const auto setDenominator = [&d] (const std::array<double, 2>& pair) {
            d.a1 = pair[0];
            d.a2 = pair[1];
            d.frequencyTerm = frequencyTermOf (d.a1, d.a2);
        };

        switch (type)
        {
            case 0:
                d.b1 = 2.0 * w;
                d.b2 = w * w;
                d.gain = 1.0 / std::max (1e-9, 1.0 + 2.0 * w + w * w);
                break;
            case 1:
                d.b1 = -2.0;
                d.b2 = 1.0;
                // At Nyquist this gain leaves u / s, with s the root inside the pair function,
                // which is close to 1 when u is far above v.
                d.gain = u / fourPiSquared;
                d.zeroAtDc = true;
                break;
            case 2:
            case 9:
                // The numerator factors as (1 - z^-1)(1 + w z^-1), so both band-pass types cancel
                // at DC; only type 2 carries the flag that forces an exact zero later.
                d.b1 = xw;
                d.b2 = -w;
                d.gain = y;
                d.zeroAtDc = type == 2;
                break;
            case 3:
                setNumerator (matchedSectionPair (u, -1.0, v));
                d.gain = 1.0 / std::max (1e-9, 1.0 + d.b1 + d.b2);
                break;
            case 6:
            {
                // Since k is inverse to frequency, the poles move to f / r and the zeros to f * r.
                // A 12 dB shelf at 1000 Hz has r = 1.413, so poles near 708 Hz and zeros near 1413
                // Hz.
                const double kr = k * r;
                const double kOverR = k / std::max (r, 1e-9);
                setDenominator (matchedSectionPair (kr * kr, c0, v));
                setNumerator (matchedSectionPair (kOverR * kOverR, c0, v));
                d.gain = g / std::max (1e-9, 1.0 + d.b1 + d.b2);
                break;
            }
            case 7:
            {
                const double kr = k * r;
                const double kOverR = k / std::max (r, 1e-9);
                setDenominator (matchedSectionPair (kOverR * kOverR, c0, v));
                setNumerator (matchedSectionPair (kr * kr, c0, v));
                d.gain = 1.0 / std::max (1e-9, 1.0 + d.b1 + d.b2);
                break;
            }
            case 8:
            {
                // The numerator is the denominator with its coefficients reversed, divided by a2,
                // which gives equal magnitude at every frequency while a2 is above the floor.
                const double z2 = std::max (1e-9, d.a2);
                d.b1 = d.a1 / z2;
                d.b2 = 1.0 / z2;
                d.gain = 1.0 / std::max (1e-9, 1.0 + (d.a1 + 1.0) / z2);
                break;
            }
            case 4:
            case 5:
            {
                // The ratio of zero to pole damping is p * p = g, the gain at the centre, while DC
                // stays at unity.
                const double zetaPole = zeta / std::max (p, 1e-9);
                const double zetaZero = zeta * p;
                setDenominator (matchedSectionPair (u, 2.0 * zetaPole * zetaPole - 1.0, v));
                setNumerator (matchedSectionPair (u, 2.0 * zetaZero * zetaZero - 1.0, v));
                d.gain = 1.0 / std::max (1e-9, 1.0 + d.b1 + d.b2);
                dampingZeta = zetaPole;
                break;
            }
            default:
                break;
        }
    }

    if (! std::isfinite (x))
        x = 0.0;
    // The limit follows the poles actually used, so a boosted bell allows less. With zeta 0.7071
    // the limit is 1.414 and x = 2 is cut to that.
    d.damping = x < 0.0 ? 0.0 : std::min (x, 2.0 * std::max (dampingZeta, 0.0));
    return d;
}

bool ToneBandSection::setCoefficients (ToneBandSectionCoefficients& out, const MatchedSectionDesign& source, const int structure) noexcept
{
    const MatchedSectionDesign in = source; // `source` may be out.head

    if (structure == 2)
    {
        // Only complex poles strictly inside the unit circle, with margins to the real axis and
        // to DC and Nyquist, give a well-conditioned rotation.
        if (! std::isfinite (in.b1) || ! std::isfinite (in.a1) || ! std::isfinite (in.a2) || ! std::isfinite (in.b2)
            || ! std::isfinite (in.gain))
            return false;
        if (! (in.a2 > 0.0 && in.a2 < 1.0))
            return false;
        const double f = 1.0 + in.a1 + in.a2;
        const double j = 1.0 - in.a1 + in.a2;
        if (! (f > 0.0) || ! (j > 0.0))
            return false;
        // g is the real part of the pole pair and h the square of its imaginary part, so h must be
        // clearly positive before the root and the division by it.
        const double g = -in.a1 / 2.0;
        const double h = in.a2 - g * g;
        if (! (h > std::max (g * g, 1.0) * 1.4210854715202004e-14) || ! (h >= j * f * 0.0009765625))
            return false;
        const double direct = f * in.gain;
        // direct + c1 equals the DC gain (1 + b1 + b2) * gain. For a1 = -1.8, a2 = 0.85, no zeros
        // and gain 1, that is 0.05 + 0.95.
        const double c1 = (in.b2 - in.a2 + (in.b1 - in.a1)) * in.gain;
        const double rootH = std::sqrt (h);
        const double c2 = (c1 * (1.0 - g) - direct * (in.b1 - in.a1)) / rootH;
        if (! std::isfinite (direct) || ! std::isfinite (c1) || ! std::isfinite (c2))
            return false;
        // All rejections come before this first write, which is what keeps out unchanged on
        // failure.
        out.a22 = g;
        out.a12 = rootH;
        out.a11 = 1.0 - g;
        out.d0 = direct;
        out.c1 = c1;
        out.c2 = c2;
    }

    out.head = in;
    out.fb = std::max (in.frequencyTerm, 1e-9);
    out.cross = std::max (in.damping, 0.0);
    out.fbPlusCross = out.fb + out.cross;
    out.g1 = 0.5;
    out.g2 = out.fb / 2.0;
    out.g2x = (out.fb + out.cross) / 2.0;
    out.k2 = 2.0 * out.cross;
    out.mix2 = (1.0 - in.b1 + in.b2) / out.fb;
    out.outHp = in.gain;
    // The flagged types get an exact 0 here, because the sum could leave a rounding residue that
    // passes DC.
    out.out1 = in.zeroAtDc ? 0.0 : (1.0 + in.b1 + in.b2) * in.gain;
    out.hpGain = 1.0 + in.a1 + in.a2;
    out.svfA1 = in.a1;
    out.svfA2 = in.a2;
    out.svfZeroAtDc = in.zeroAtDc;
    out.coupled = out.cross > 1e-12 && structure == 1;
    // For example, a flagged high-pass with structure 1 and damping 0.2 gets form 3.
    out.form = structure == 2 ? 4 : (in.zeroAtDc ? 1 : 0) + (out.coupled ? 2 : 0);
    return true;
}
} // namespace Tessel2
