/*
 * Checks the analog prototype roots, the section cascades built from them and the prewarped
 * cutoff, partly against scipy and mpmath and partly against closed-form properties. The
 * comparisons with scipy collect one text line per design, send the whole batch to the embedded
 * script in one run and pair the answer rows with the designs purely by position, so requests and
 * checks must be looped in the same order. The designers work in float, while the expected
 * responses are evaluated in double from the returned roots. The other tests look at cache reuse,
 * section order, pole counts and the fallbacks for unusable input.
 */
#include "dsp/filters/design/AnalogEvaluation.h"
#include "dsp/filters/design/EllipticFunctions.h"
#include "dsp/tone/PrototypeSectionDesign.h"
#include "dsp/tone/SectionConversion.h"
#include "dsp/tone/ToneBand.h"

#include "ToneDesignTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <sstream>

namespace prototype_section_design_test
{

using namespace Tessel2;
using namespace Tessel2::tone_design;
using namespace tone_test;

namespace
{
// The references: scipy.signal's analog prototypes, moved to this designer's normalisation
// (-3 dB at 1 rad/s for the magnitude-normalised Bessel and for Chebyshev II, unity gain at DC or,
// for highpasses, at Nyquist), scipy.special's elliptic functions, and for the digital cascades
// lp2lp / lp2hp with W = 2 tan (pi f / fs) followed by the bilinear transform at fs = 1.
constexpr const char* referenceScript = R"(
import sys
try:
    import numpy as np
    import scipy.signal as ss
    import scipy.special as sp
    from scipy.optimize import brentq
    import mpmath
except ImportError as error:
    print(f"scipy missing ({error}): install python3-scipy, python3-numpy and python3-mpmath", file=sys.stderr)
    sys.exit(2)

def prototype(kind, n, parameter):
    if kind == "butter":
        return ss.buttap(n)
    if kind == "bessel_mag":
        return ss.besselap(n, norm="mag")
    if kind == "bessel_delay":
        return ss.besselap(n, norm="delay")
    if kind == "cheb1":
        return ss.cheb1ap(n, parameter)
    if kind == "cheb2":
        z, p, k = ss.cheb2ap(n, parameter)
        dc = abs(k * np.prod(-z) / np.prod(-p)) if len(z) else abs(k / np.prod(-p))
        mag = lambda w: abs(k * np.prod(1j * w - z) / np.prod(1j * w - p)) / dc - 2 ** -0.5
        w3 = brentq(mag, 1e-6, 1.0, xtol=1e-15)
        return z / w3, p / w3, k * w3 ** (len(z) - len(p))
    raise ValueError(kind)

def numbers(values):
    return " ".join(repr(float(v)) for v in values)

def roots_line(z, p):
    out = [len(z), len(p)]
    for r in list(z) + list(p):
        out += [r.real, r.imag]
    return numbers(out)

for line in open(sys.argv[1]):
    f = line.split()
    if not f:
        continue
    if f[0] == "proto":
        z, p, k = prototype(f[1], int(f[2]), float(f[3]))
        print(roots_line(z, p))
    elif f[0] == "ellipzeros":
        n, k = int(f[1]), float(f[2])
        m = k * k
        big_k = sp.ellipk(m)
        out = []
        for i in range(n // 2):
            u = (2 * i + 1) / n
            sn, cn, dn, ph = sp.ellipj(u * big_k, m)
            out.append(1.0 / (k * cn / dn))
        # k1 of the degree equation K'(k1) / K(k1) = n K'(k) / K(k), through the nome q1 = q^n.
        mpmath.mp.dps = 40
        q = mpmath.exp(-mpmath.pi * mpmath.ellipk(1 - mpmath.mpf(m)) / mpmath.ellipk(mpmath.mpf(m)))
        q1 = q ** n
        out.append(float((mpmath.jtheta(2, 0, q1) / mpmath.jtheta(3, 0, q1)) ** 2))
        print(numbers(out))
    elif f[0] == "cascade":
        kind, n, parameter, highpass, hz, fs = f[1], int(f[2]), float(f[3]), f[4] == "hp", float(f[5]), float(f[6])
        z, p, k = prototype(kind, n, parameter)
        big_w = 2 * np.tan(np.pi * hz / fs)
        z, p, k = (ss.lp2hp_zpk if highpass else ss.lp2lp_zpk)(z, p, k, big_w)
        z, p, k = ss.bilinear_zpk(z, p, k, 1.0)
        w = np.array([float(x) for x in f[7:]])
        _, h = ss.freqz_zpk(z, p, k, worN=np.concatenate(([np.pi if highpass else 0.0], w)))
        print(numbers(20 * np.log10(np.abs(h[1:]) / abs(h[0]))))
    else:
        raise ValueError(line)
)";

// A failure is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value. The test therefore carries on after a failed run, and callers must assert the row count
// before they index into the rows.
ScriptAnswer askReference (const std::string& requests)
{
    auto answer = runReferenceScript (referenceScript, requests);
    EXPECT_EQ (answer.error, "") << "the scipy reference failed";
    return answer;
}

/** The largest relative distance from each of `ours` to the nearest unused reference root. */
double worstRootDistance (std::vector<cd> ours, std::vector<cd> reference)
{
    // Infinity fails any EXPECT_LT bound. This check also keeps the loop from running out of
    // reference roots, since one is erased per root of ours. Two empty lists give 0, which is how
    // the all-pole families pass their comparison of zeros.
    if (ours.size() != reference.size())
        return INFINITY;
    double worst = 0.0;
    for (const cd r : ours)
    {
        // Greedy matching: start from the first remaining root and keep the nearest. This avoids
        // depending on the order in which the designer and scipy list their roots.
        auto best = reference.begin();
        for (auto it = reference.begin(); it != reference.end(); ++it)
            if (std::abs (*it - r) < std::abs (*best - r))
                best = it;
        // The distance is relative to the reference root, but the divisor never drops below 1e-3,
        // so a root close to the origin cannot blow up the ratio.
        worst = std::max (worst, std::abs (*best - r) / std::max (std::abs (*best), 1.0e-3));
        // A used reference root is removed, so two of our roots cannot both match the same one and
        // hide a missing root.
        reference.erase (best);
    }
    return worst;
}

// Widens the designer's float roots so that the distances are computed in double; the precision
// lost in the float design remains and is covered by the 1e-4 tolerance.
std::vector<cd> toDouble (std::span<const std::complex<float>> roots)
{
    std::vector<cd> out;
    for (const auto r : roots)
        out.emplace_back (r.real(), r.imag());
    return out;
}

// One family setting as both sides see it. ripple and stopband go to the designer,
// referenceParameter goes to scipy; they are separate because the designer may limit its input, as
// in the case where 6 dB is requested and 12 dB is expected.
struct PrototypeCase
{
    const char* name;
    std::int32_t family;
    std::int32_t besselScaling;
    float ripple;
    float stopband;
    const char* referenceKind;
    double referenceParameter;
};

// Butterworth and Bessel ignore the reference parameter, but the script still parses that field,
// so 0.0 is sent to keep the line complete. Family 0 is expected to give the same roots as family
// 1.
constexpr std::array prototypeCases {
    PrototypeCase { "butter", 1, 0, 0.1f, 80.0f, "butter", 0.0 },
    PrototypeCase { "butter (family 0)", 0, 0, 0.1f, 80.0f, "butter", 0.0 },
    PrototypeCase { "bessel magnitude", 2, 0, 0.1f, 80.0f, "bessel_mag", 0.0 },
    PrototypeCase { "bessel delay", 2, 1, 0.1f, 80.0f, "bessel_delay", 0.0 },
    PrototypeCase { "chebyshev I 0.5 dB", 3, 0, 0.5f, 80.0f, "cheb1", 0.5 },
    PrototypeCase { "chebyshev I 2 dB", 3, 0, 2.0f, 80.0f, "cheb1", 2.0 },
    PrototypeCase { "chebyshev II 40 dB", 4, 0, 0.1f, 40.0f, "cheb2", 40.0 },
    PrototypeCase { "chebyshev II 6 dB is designed as 12", 4, 0, 0.1f, 6.0f, "cheb2", 12.0 },
};

/** The prototype response H (s) normalised to 1 at DC, in double. */
cd prototypeResponse (const PrototypeRoots& r, const cd s)
{
    // Every factor below equals 1 at s = 0, so the product needs no separate gain. This requires
    // that no root lies at the origin, where the division would fail.
    cd h (1.0, 0.0);
    for (std::size_t i = 0; i < r.zeroCount; ++i)
    {
        const cd z (r.zeros[i].real(), r.zeros[i].imag());
        h *= (s - z) / (-z);
    }
    for (std::size_t i = 0; i < r.poleCount; ++i)
    {
        const cd p (r.poles[i].real(), r.poles[i].imag());
        h *= (-p) / (s - p);
    }
    return h;
}

// The cache is local, so each call computes its roots afresh. The default ripple and stop band
// equal those set in design(), which lets the cascade test compare both against the same
// prototype; design() leaves the selectivity at its parameter default, so the elliptic comparison
// also relies on that default agreeing with 2.
PrototypeRoots prototypeFor (const std::int32_t family, const int order, const float ripple = 0.5f, const float stopband = 40.0f,
                             const float selectivity = 2.0f)
{
    PrototypeRoots roots;
    EllipticPrototypeCache cache;
    designPrototype (roots, family, order, cache, 0, ripple, stopband, selectivity);
    return roots;
}

// Runs the section designer with the fixed 0.5 dB ripple and 40 dB stop band and a fresh cache,
// and returns the number of sections written. The plain prewarp is the default, so the expected
// cutoff is simply 2 tan (pi f / fs).
std::size_t design (std::array<AnalogSection, 4>& out, const std::int32_t type, const std::int32_t family, const int order,
                    const float hz, const double fs, const float gainDb = 0.0f, const float q = 0.70710677f,
                    const std::int32_t warpMode = plainPrewarp)
{
    ToneBandPrototypeParams p;
    p.order = order;
    p.rippleDb = 0.5f;
    p.stopbandDb = 40.0f;
    EllipticPrototypeCache cache;
    return designAnalogSections (type, family, p, cache, out, warpMode, hz, gainDb, fs, q);
}

// For a denominator s^2 + (w / Q) s + w^2, sqrt (den[0] den[2]) / |den[1]| is w / (w / Q) = Q. It
// is meant for second-order sections with a damping term.
double naturalQ (const AnalogSection& s)
{
    return std::sqrt (double (s.den[0]) * s.den[2]) / std::fabs (s.den[1]);
}
} // namespace

TEST (TonePrototypeDesign, PrototypeRootsMatchScipyForOrdersOneToEight)
{
    std::ostringstream requests;
    for (const auto& c : prototypeCases)
        for (int n = 1; n <= 8; ++n)
            requests << "proto " << c.referenceKind << ' ' << n << ' ' << c.referenceParameter << '\n';
    const auto answer = askReference (requests.str());
    // Indexing by row is valid only if each of the 8 cases got its 8 orders answered, 64 rows in
    // all.
    ASSERT_EQ (answer.rows.size(), prototypeCases.size() * 8);

    std::size_t row = 0;
    for (const auto& c : prototypeCases)
        for (int n = 1; n <= 8; ++n, ++row)
        {
            SCOPED_TRACE (std::string (c.name) + ", order " + std::to_string (n));
            const auto& ref = answer.rows[row];
            // A row holds the zero count, the pole count and then real and imaginary parts, zeros
            // first. With 2 zeros and 2 poles the row has 10 numbers, and the first pole (i = 2)
            // sits at ref[6] and ref[7].
            const auto zeroCount = static_cast<std::size_t> (ref[0]), poleCount = static_cast<std::size_t> (ref[1]);
            std::vector<cd> zeros, poles;
            for (std::size_t i = 0; i < zeroCount + poleCount; ++i)
                (i < zeroCount ? zeros : poles).emplace_back (ref[2 + 2 * i], ref[3 + 2 * i]);

            PrototypeRoots roots;
            EllipticPrototypeCache cache;
            designPrototype (roots, c.family, n, cache, c.besselScaling, c.ripple, c.stopband, 2.0f);
            EXPECT_EQ (roots.zeroCount, zeroCount);
            EXPECT_EQ (roots.poleCount, poleCount);
            EXPECT_LT (worstRootDistance (toDouble (roots.poleSpan()), poles), 1.0e-4);
            EXPECT_LT (worstRootDistance (toDouble (roots.zeroSpan()), zeros), 1.0e-4);
        }
}

TEST (TonePrototypeDesign, EllipticPrototypesAreEquirippleWithTheirZerosWhereTheModulusPutsThem)
{
    constexpr float ripple = 0.5f, selectivity = 1.5f;
    const std::array orders { 2, 3, 4, 5, 6, 7, 8 };
    std::ostringstream requests;
    std::vector<float> moduli;
    for (const int n : orders)
    {
        // The modulus the designer settles on is fed to the reference, so the zeros are checked
        // for that modulus. Nine significant digits are enough for a float to survive the trip
        // through text.
        moduli.push_back (core::dsp::modern_filter_detail::designEllipticPrototype (n, ripple, selectivity));
        requests << "ellipzeros " << n << ' ' << std::setprecision (9) << moduli.back() << '\n';
    }
    const auto answer = askReference (requests.str());
    ASSERT_EQ (answer.rows.size(), orders.size());

    // The ripple factor: a dip of 0.5 dB gives sqrt (10^0.05 - 1), about 0.349.
    const double epsilon = std::sqrt (std::pow (10.0, ripple / 10.0) - 1.0);
    for (std::size_t o = 0; o < orders.size(); ++o)
    {
        const int n = orders[o];
        SCOPED_TRACE ("order " + std::to_string (n));
        const auto roots = prototypeFor (5, n, ripple, 40.0f, selectivity);
        ASSERT_EQ (roots.poleCount, static_cast<std::size_t> (n));
        // Clearing the lowest bit gives the even number of finite zeros: order 5 has 4 and order 6
        // has 6. An odd order has its remaining zero at infinity.
        ASSERT_EQ (roots.zeroCount, static_cast<std::size_t> (n & ~1));

        // Zeros: on the imaginary axis, in the ratios of 1 / (k cd (u K, k)).
        std::vector<double> ours;
        for (std::size_t i = 0; i < roots.zeroCount; ++i)
        {
            EXPECT_LT (std::fabs (roots.zeros[i].real()), 1.0e-5f * std::abs (roots.zeros[i]));
            ours.push_back (std::abs (roots.zeros[i]));
        }
        // After sorting by magnitude, the two zeros of a conjugate pair are neighbours at 2i and
        // 2i + 1, in the same rising order as the reference, which lists one value per pair.
        std::sort (ours.begin(), ours.end());
        const auto& reference = answer.rows[o];
        // The last entry of the row is k1, not a zero. Order 5 has 4 zeros of ours against 2
        // reference values plus k1, so the loop below stops one short of the end.
        ASSERT_EQ (reference.size(), ours.size() / 2 + 1);
        for (std::size_t i = 0; i + 1 < reference.size(); ++i)
        {
            // Only ratios to the first zero are compared, because placing the -3 dB point at 1
            // rad/s rescales all root frequencies by a common factor that the reference does not
            // apply.
            EXPECT_NEAR (ours[2 * i] / ours[0], reference[i] / reference[0], 1.0e-4 * reference[i] / reference[0]);
            EXPECT_NEAR (ours[2 * i + 1], ours[2 * i], 1.0e-5 * ours[2 * i]);
        }
        EXPECT_NEAR (std::abs (prototypeResponse (roots, cd (0.0, 1.0))), std::sqrt (0.5), 1.0e-5);
        if (n % 2 == 0) // the modulus search works on even orders
        {
            EXPECT_NEAR (ours[0], selectivity, 2.0e-3 * selectivity);
        }

        // Pass band: every extremum below 1 rad/s at the peak or at the peak minus the ripple.
        std::vector<double> gains;
        for (int i = 0; i <= 20000; ++i)
            gains.push_back (db (std::abs (prototypeResponse (roots, cd (0.0, i / 20000.0)))));
        // The response is 1 at DC, which is a maximum for odd orders but a minimum for even ones.
        // The peak is thus near 0 dB for order 3 and near +0.5 dB for order 4, and has to be
        // measured.
        const double peak = *std::max_element (gains.begin(), gains.end());
        int maxima = 0, minima = 0;
        for (std::size_t i = 0; i + 1 < gains.size(); ++i)
        {
            // One comparison allows equality and the other does not, so a flat top of two equal
            // samples counts once. DC has no left neighbour and may count as an extremum by
            // itself.
            const bool isMax = (i == 0 || gains[i] >= gains[i - 1]) && gains[i] > gains[i + 1];
            const bool isMin = (i == 0 || gains[i] <= gains[i - 1]) && gains[i] < gains[i + 1];
            // Ignores points more than 1 dB below the ripple floor, which belong to the fall
            // towards the stop band.
            if (gains[i] < peak - ripple - 1.0)
                continue;
            if (isMax)
            {
                ++maxima;
                EXPECT_NEAR (gains[i], peak, 0.02) << "pass-band maximum at " << i / 20000.0;
            }
            if (isMin)
            {
                ++minima;
                EXPECT_NEAR (gains[i], peak - ripple, 0.02) << "pass-band minimum at " << i / 20000.0;
            }
        }
        // Counting DC, an order n ripple has n extrema: order 3 has a maximum at DC, then a
        // minimum and another maximum. The pass-band edge is not one, as the curve simply falls
        // through it.
        EXPECT_EQ (maxima + minima, n);

        // Stop band: every maximum 10 log10 (1 + (eps / k1)^2) below the pass-band peak.
        const double k1 = reference.back();
        const double expected = peak - 10.0 * std::log10 (1.0 + (epsilon / k1) * (epsilon / k1));
        const double first = ours.front();
        std::vector<double> stop;
        // The sweep starts on the first zero, which leaves out the transition band, and runs in
        // logarithmic steps to 1000 times that frequency, far enough for an even order to settle.
        for (int i = 0; i <= 40000; ++i)
            stop.push_back (db (std::abs (prototypeResponse (roots, cd (0.0, first * std::pow (1000.0, i / 40000.0))))));
        int stopMaxima = 0;
        for (std::size_t i = 1; i + 1 < stop.size(); ++i)
            if (stop[i] >= stop[i - 1] && stop[i] > stop[i + 1])
            {
                ++stopMaxima;
                EXPECT_NEAR (stop[i], expected, 0.05);
            }
        if (n % 2 == 0) // an even order levels off at the stop-band maximum
        {
            EXPECT_NEAR (stop.back(), expected, 0.05);
        }
        // There is one maximum between neighbouring zeros, and odd orders add one after their last
        // zero before falling away. Orders 5 and 6 both have 2; the level an even order approaches
        // at high frequency is not a local maximum.
        EXPECT_EQ (stopMaxima, n / 2 - 1 + (n % 2));
    }
}

// The steps share one cache entry and build on each other: each depends on what the previous call
// left there, so they cannot be reordered.
TEST (TonePrototypeDesign, AnUnchangedEllipticRequestIsServedFromTheCache)
{
    PrototypeRoots roots;
    EllipticPrototypeCache cache;
    designPrototype (roots, 5, 6, cache, 0, 0.5f, 40.0f, 1.5f);
    ASSERT_EQ (cache.valid, 1);
    EXPECT_EQ (cache.order, 6);
    EXPECT_EQ (cache.poleCount, 6u);

    // A marked cache entry comes back as it is: nothing was recomputed.
    cache.poles[0] = { -123.0f, 4.0f };
    PrototypeRoots again;
    designPrototype (again, 5, 6, cache, 0, 0.5f, 40.0f, 1.5f);
    EXPECT_EQ (again.poles[0], std::complex<float> (-123.0f, 4.0f));

    // The selectivity is compared after limiting: 40 and 32 are the same request.
    designPrototype (again, 5, 6, cache, 0, 0.5f, 40.0f, 40.0f);
    // The entry stores the limited value, which is why a later request for 40 can match one made
    // with 32.
    EXPECT_EQ (cache.selectivity, 32.0f);
    designPrototype (again, 5, 6, cache, 0, 0.5f, 40.0f, 32.0f);
    cache.poles[0] = { -7.0f, 0.0f };
    designPrototype (again, 5, 6, cache, 0, 0.5f, 40.0f, 40.0f);
    EXPECT_EQ (again.poles[0], std::complex<float> (-7.0f, 0.0f));

    // A different ripple misses and replaces the entry.
    designPrototype (again, 5, 6, cache, 0, 0.25f, 40.0f, 32.0f);
    EXPECT_NE (again.poles[0], std::complex<float> (-7.0f, 0.0f));
    EXPECT_EQ (cache.rippleDb, 0.25f);
}

TEST (TonePrototypeDesign, SectionCascadesEqualTheTransformedPrototype)
{
    constexpr double fs = 48000.0;
    struct Case
    {
        std::int32_t type;
        const char* name;
    };
    for (const auto c : { Case { 0, "lowpass" }, Case { 1, "highpass" }, Case { 2, "band-pass" }, Case { 3, "band-stop" },
                          Case { 6, "low shelf" }, Case { 7, "high shelf" } })
        for (const std::int32_t family : { 1, 2, 3, 4, 5 })
            for (int order = 1; order <= 8; ++order)
            {
                SCOPED_TRACE (std::string (c.name) + ", family " + std::to_string (family) + ", order " + std::to_string (order));
                constexpr float hz = 2000.0f, q = 1.3f, gainDb = 7.5f;
                std::array<AnalogSection, 4> sections {};
                const auto count = design (sections, c.type, family, order, hz, fs, gainDb, q);
                // The band-pass and band-stop mappings turn each prototype pole into two, so the
                // prototype has half the order, rounded up: order 5 uses a prototype of order 3
                // and ends with 6 poles.
                const bool doubling = c.type == 2 || c.type == 3;
                const int prototypeOrder = doubling ? (order + 1) / 2 : order;
                const auto roots = prototypeFor (family, prototypeOrder);
                // The elliptic family has a minimum order of 2, so an elliptic request of order 1
                // is expected to have two poles.
                const int n = std::max (family == 5 ? 2 : 1, prototypeOrder);
                int poles = 0;
                for (std::size_t k = 0; k < count; ++k)
                    poles += sections[k].order;
                // Shelves are checked by section count instead of pole count, because a real
                // prototype pole fills a whole second-order section: order 3 gives 2 sections.
                if (c.type == 6 || c.type == 7)
                    ASSERT_EQ (count, static_cast<std::size_t> ((n + 1) / 2));
                else
                    ASSERT_EQ (poles, doubling ? 2 * n : n);

                const double w = 2.0 * std::tan (std::numbers::pi * hz / fs);
                // The linear gain of one shelf section, as the total in dB is shared equally. At
                // order 8, 7.5 dB over 4 sections is 1.875 dB each, a factor of about 1.241. The
                // other types do not use it.
                const double g = std::pow (10.0, gainDb / (20.0 * double (count)));
                for (int i = 0; i < 50; ++i)
                {
                    // Fifty points from w / 100 to 100 w. The even number of points keeps x from
                    // landing on w itself, where the band-stop mapping below would divide by zero.
                    const double x = w * std::pow (10.0, -2.0 + 4.0 * i / 49.0);
                    const cd s (0.0, x);
                    cd ours (1.0, 0.0);
                    for (std::size_t k = 0; k < count; ++k)
                        ours *= sectionResponse (sections[k], s);

                    cd expected;
                    switch (c.type)
                    {
                        case 0: expected = prototypeResponse (roots, s / w); break;
                        case 1: expected = prototypeResponse (roots, w / s); break;
                        // At s = jw the numerator s^2 + w^2 vanishes, so the band centre takes the
                        // prototype's DC gain; the band-stop mapping is the reciprocal and sends
                        // DC there instead.
                        case 2: expected = prototypeResponse (roots, (s * s + w * w) / (s * (w / q))); break;
                        case 3: expected = prototypeResponse (roots, (s * (w / q)) / (s * s + w * w)); break;
                        default:
                        {
                            // Each pole p of the prototype (a real one twice, as a shelf of Q 0.5)
                            // gives (s - p W g^(1/4)) / (s - p W g^-(1/4)), the high shelf the inverse
                            // times g^(1/2).
                            expected = 1.0;
                            // A low-shelf factor at DC is r / (1 / r) = r^2 = g^(1/2), so the two
                            // poles of a section together give g. Taking a real pole twice keeps
                            // that true for odd orders. Only the poles enter; the prototype's
                            // zeros play no part in a shelf.
                            const double r = std::pow (g, 0.25);
                            for (std::size_t k = 0; k < roots.poleCount; ++k)
                            {
                                const cd p (roots.poles[k].real(), roots.poles[k].imag());
                                const int repeat = std::fabs (p.imag()) < 1.0e-5 ? 2 : 1;
                                for (int t = 0; t < repeat; ++t)
                                    expected *= c.type == 6 ? (s - p * w * r) / (s - p * w / r) : std::sqrt (g) * (s - p * w / r) / (s - p * w * r);
                            }
                        }
                    }
                    // The magnitude is what the cascade defines (the normalisation may carry
                    // the sign on one section).
                    EXPECT_NEAR (std::abs (ours), std::abs (expected), 1.0e-4 * std::abs (expected) + 1.0e-7) << "at W = " << x;
                }
            }
}

TEST (TonePrototypeDesign, PlainBilinearCascadesMatchScipy)
{
    constexpr double fs = 48000.0;
    struct Family
    {
        std::int32_t family;
        const char* kind;
        double parameter;
    };
    const std::array families { Family { 1, "butter", 0.0 }, Family { 2, "bessel_mag", 0.0 }, Family { 3, "cheb1", 0.5 },
                                Family { 4, "cheb2", 40.0 } };
    std::vector<double> frequencies;
    // Digital angular frequencies in radians per sample, spaced logarithmically from 20 Hz to 23
    // kHz, just below the Nyquist frequency of 24 kHz.
    for (int i = 0; i < 40; ++i)
        frequencies.push_back (2.0 * std::numbers::pi * 20.0 * std::pow (23000.0 / 20.0, i / 39.0) / fs);

    struct Design
    {
        std::int32_t family, type;
        int order;
        float hz;
    };
    std::vector<Design> designs;
    std::ostringstream requests;
    // Seventeen significant digits carry a double through text unchanged, so both sides evaluate
    // the response at the same frequencies.
    requests << std::setprecision (17);
    for (const auto& f : families)
        for (const std::int32_t type : { 0, 1 })
            for (int order = 1; order <= 8; ++order)
                for (const float hz : { 100.0f, 1000.0f, 10000.0f })
                {
                    // The design is stored in the same step as its request line is written, so
                    // that row d of the answer belongs to designs[d].
                    designs.push_back ({ f.family, type, order, hz });
                    requests << "cascade " << f.kind << ' ' << order << ' ' << f.parameter << ' ' << (type == 1 ? "hp" : "lp") << ' '
                             << hz << ' ' << fs;
                    for (const double w : frequencies)
                        requests << ' ' << w;
                    requests << '\n';
                }
    const auto answer = askReference (requests.str());
    ASSERT_EQ (answer.rows.size(), designs.size());

    SectionConversionRequest conversion;
    conversion.method = 2;
    conversion.structure = 0;
    for (std::size_t d = 0; d < designs.size(); ++d)
    {
        const auto& design = designs[d];
        SCOPED_TRACE ("family " + std::to_string (design.family) + (design.type == 1 ? " highpass" : " lowpass") + ", order "
                      + std::to_string (design.order) + " at " + std::to_string (design.hz) + " Hz");
        std::array<AnalogSection, 4> sections {};
        // The qualified name is needed because the local variable design hides the helper
        // function.
        const auto count = prototype_section_design_test::design (sections, design.type, design.family, design.order, design.hz, fs);
        ASSERT_GT (count, 0u);
        conversion.responseType = design.type;
        for (std::size_t i = 0; i < frequencies.size(); ++i)
        {
            const double reference = answer.rows[d][i];
            // Deep in the stop band, and near a Chebyshev II zero, small float rounding turns into
            // large differences in dB, so the tight 0.01 dB tolerance is applied only down to -60
            // dB.
            if (reference < -60.0)
                continue;
            cd h (1.0, 0.0);
            for (std::size_t k = 0; k < count; ++k)
                h *= setResponse (convertDesignerSection (sections[k], conversion), frequencies[i]);
            // Our response is not divided by its own DC or Nyquist gain, while the reference is,
            // so this also checks that the cascade has unity gain there.
            EXPECT_NEAR (db (std::abs (h)), reference, 0.01) << "at " << frequencies[i] * fs / (2.0 * std::numbers::pi) << " Hz";
        }
    }
}

TEST (TonePrototypeDesign, CascadedButterworthPairsAreIdenticalSections)
{
    constexpr double fs = 48000.0;
    const double w = 2.0 * std::tan (std::numbers::pi * 1000.0 / fs);
    // The section count is half the order rounded down, but at least one: 5 gives 2, 1 gives 1 and
    // 8 gives 4.
    for (const auto& [order, expected] : { std::pair { 5, 2u }, std::pair { 1, 1u }, std::pair { 8, 4u } })
    {
        std::array<AnalogSection, 4> sections {};
        ASSERT_EQ (design (sections, 1, 6, order, 1000.0f, fs), expected);
        for (std::size_t i = 0; i < expected; ++i)
        {
            EXPECT_EQ (sections[i].order, 2);
            // The numerator is s^2 alone, a second-order highpass; the denominator below has a Q
            // of sqrt (0.5) in each section, unlike a true higher-order Butterworth, whose
            // sections differ in Q.
            EXPECT_EQ (sections[i].num, (std::array { 1.0f, 0.0f, 0.0f }));
            EXPECT_FLOAT_EQ (sections[i].den[0], 1.0f);
            EXPECT_NEAR (sections[i].den[1], w / std::sqrt (0.5), 1.0e-6);
            EXPECT_NEAR (sections[i].den[2], w * w, 1.0e-7);
        }
    }
    std::array<AnalogSection, 4> sections {};
    // A marker value that a successful design would overwrite.
    sections[0].num[0] = 42.0f;
    EXPECT_EQ (design (sections, 2, 6, 4, 1000.0f, fs), 0u) << "pairs are lowpass and highpass only";
    EXPECT_EQ (sections[0].num[0], 42.0f) << "a failed design leaves the output alone";
}

TEST (TonePrototypeDesign, TheDesignersOwnCases)
{
    constexpr double fs = 48000.0;
    {
        SCOPED_TRACE ("Butterworth lowpass, order 3, 1 kHz");
        std::array<AnalogSection, 4> s {};
        ASSERT_EQ (design (s, 0, 1, 3, 1000.0f, fs), 2u);
        EXPECT_EQ (s[0].order + s[1].order, 3);
        // Sorting decides whether the real pole or the pair comes first, so the second-order
        // section is picked by its order. Its Q is 1 / (2 cos 60°) = 1.
        EXPECT_NEAR (naturalQ (s[0].order == 2 ? s[0] : s[1]), 1.0, 1.0e-5);
        EXPECT_NEAR (std::abs (sectionResponse (s[0], 0.0) * sectionResponse (s[1], 0.0)), 1.0, 1.0e-6);
    }
    {
        SCOPED_TRACE ("band-pass, order 4");
        std::array<AnalogSection, 4> s {};
        ASSERT_EQ (design (s, 2, 1, 4, 1000.0f, fs, 0.0f, 2.0f), 2u);
        const double w = 2.0 * std::tan (std::numbers::pi * 1000.0 / fs);
        EXPECT_EQ (s[0].order + s[1].order, 4) << "four poles";
        EXPECT_NEAR (std::abs (sectionResponse (s[0], cd (0.0, w)) * sectionResponse (s[1], cd (0.0, w))), 1.0, 1.0e-5);
    }
    {
        SCOPED_TRACE ("low shelf, order 4, +6 dB");
        std::array<AnalogSection, 4> s {};
        ASSERT_EQ (design (s, 6, 1, 4, 1000.0f, fs, 6.0f), 2u);
        std::array<double, 2> qs { naturalQ (s[0]), naturalQ (s[1]) };
        std::sort (qs.begin(), qs.end());
        // The Butterworth values for order 4, 1 / (2 cos 22.5°) and 1 / (2 cos 67.5°). The shelf
        // scales poles by real factors only, which leaves their Q unchanged.
        EXPECT_NEAR (qs[0], 0.5412, 1.0e-4);
        EXPECT_NEAR (qs[1], 1.3066, 1.0e-4);
        for (int i = 0; i < 2; ++i)
            EXPECT_NEAR (db (std::abs (sectionResponse (s[i], 0.0))), 3.0, 1.0e-4);
    }
    {
        SCOPED_TRACE ("elliptic lowpass, order 3: the real pole completes the response");
        std::array<AnalogSection, 4> s {};
        ASSERT_EQ (design (s, 0, 5, 3, 1000.0f, fs), 2u);
        EXPECT_EQ (s[0].order + s[1].order, 3);
    }
    {
        SCOPED_TRACE ("a frequency that is not finite or a rate of 0: 1 kHz at 44.1 kHz");
        // The argument is pi * 1000 / 44100. An unusable frequency replaces the rate as well: NAN
        // at 48 kHz gives the 44.1 kHz result, not 1 kHz at 48 kHz.
        const float expected = 2.0f * std::tan (0.07123793f);
        EXPECT_FLOAT_EQ (prewarpedCutoff (NAN, 48000.0), expected);
        EXPECT_FLOAT_EQ (prewarpedCutoff (INFINITY, 48000.0), expected);
        EXPECT_FLOAT_EQ (prewarpedCutoff (1000.0f, 0.0), expected);
        EXPECT_FLOAT_EQ (prewarpedCutoff (1000.0f, -5.0), expected);
        EXPECT_FLOAT_EQ (prewarpedCutoff (1000.0f, 44100.0), expected);
        // Zero is limited to a tiny positive cutoff of about 1e-8, and 30 kHz, above Nyquist, to
        // just under pi / 2, where the tangent is still finite.
        EXPECT_FLOAT_EQ (prewarpedCutoff (0.0f, 48000.0), 2.0f * std::tan (5.0e-9f));
        EXPECT_FLOAT_EQ (prewarpedCutoff (30000.0f, 48000.0), 2.0f * std::tan (0.5f * 3.1415918f));
        std::array<AnalogSection, 4> a {}, b {};
        ASSERT_EQ (design (a, 0, 1, 2, NAN, 48000.0), 1u);
        ASSERT_EQ (design (b, 0, 1, 2, 1000.0f, 44100.0), 1u);
        EXPECT_EQ (a[0].den, b[0].den);
    }
    {
        SCOPED_TRACE ("the warp compresses the cutoff unless the mode is the plain prewarp");
        std::array<AnalogSection, 4> plain {}, warped {};
        ASSERT_EQ (design (plain, 0, 1, 2, 10000.0f, fs, 0.0f, 0.7f, plainPrewarp), 1u);
        ASSERT_EQ (design (warped, 0, 1, 2, 10000.0f, fs, 0.0f, 0.7f, 0), 1u);
        const double w = 2.0 * std::tan (std::numbers::pi * 10000.0 / fs);
        EXPECT_NEAR (std::sqrt (double (plain[0].den[2])), w, 1.0e-5 * w);
        // den[2] is the squared cutoff, so its root can be compared directly. At 10 kHz w is about
        // 1.535, and dividing by sqrt (1 + 0.15 w^2), about 1.163, lowers it to about 1.319.
        EXPECT_NEAR (std::sqrt (double (warped[0].den[2])), w / std::sqrt (1.0 + 0.15 * w * w), 1.0e-5 * w);
    }
}

TEST (TonePrototypeDesign, SectionsComeSortedByPeakGain)
{
    // An order-8 Chebyshev I: the sections' peak gains rise through the cascade, so that the
    // highest resonance comes last.
    std::array<AnalogSection, 4> s {};
    ASSERT_EQ (design (s, 0, 3, 8, 1000.0f, 48000.0), 4u);
    const float w = 2.0f * std::tan (std::numbers::pi_v<float> * 1000.0f / 48000.0f);
    // Comparing neighbours is enough to prove the whole order. The factor of 1.000001 lets nearly
    // equal gains differ by float rounding.
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_LE (core::dsp::modern_filter_detail::sectionReferenceGain (s[i - 1], w),
                   core::dsp::modern_filter_detail::sectionReferenceGain (s[i], w) * 1.000001f);
}

} // namespace prototype_section_design_test
