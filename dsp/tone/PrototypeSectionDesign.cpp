/*
 * Designs cascades of analog first- and second-order sections from classic filter families. The
 * cutoff is prewarped, a low-pass prototype is built as a set of poles and zeros around frequency
 * 1, the set is transformed to the wanted response, and its roots are then paired into sections,
 * normalised in gain and sorted. Shelves are derived last, from finished low-pass sections. The
 * roots live on the stack and are rewritten in place from step to step. The elliptic cache belongs
 * to the caller and is both read and written here, so concurrent calls need separate caches.
 */
#include "dsp/tone/PrototypeSectionDesign.h"

#include "dsp/tone/ToneBand.h"

#include "dsp/filters/design/AnalogEvaluation.h"
#include "dsp/filters/design/DesignMath.h"
#include "dsp/filters/design/EllipticFunctions.h"
#include "dsp/filters/design/SectionDesignCore.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace Tessel2::tone_design
{
namespace
{
    namespace mfd = core::dsp::modern_filter_detail;
    namespace sc = core::dsp::modern_filter_detail::section_core;
    using cf = std::complex<float>;

    constexpr float halfPower = 0.70710677f;
    constexpr float realTolerance = 1.0e-5f;
    constexpr float defaultHalfAngle = 0.07123793f; // 1 kHz at 44.1 kHz

    // Compares representations, not values: a NaN matches an identical NaN, while 0 and -0 differ.
    // A cache hit thus means the same request.
    bool sameBits (const float a, const float b) noexcept
    {
        return std::memcmp (&a, &b, sizeof (float)) == 0;
    }

    bool isReal (const cf z) noexcept { return std::fabs (z.imag()) < realTolerance; }

    /** Conjugate partners are found within 1e-4, relative to the root's size once it exceeds 1,
        so that sections near Nyquist (where W grows without bound) still pair their roots. */
    bool isConjugateOf (const cf candidate, const cf root) noexcept
    {
        return std::abs (candidate - std::conj (root)) <= 1.0e-4f * std::max (1.0f, std::abs (root));
    }

    /** sqrt (10^(dB / 10) - 1), through expm1 so that small ripples keep their digits. */
    float rippleFactor (const float db) noexcept
    {
        // 0.23025851 is ln (10) / 10. A ripple of 3 dB gives expm1 (0.6908) = 0.995 and a factor
        // of about 0.998.
        return std::sqrt (std::max (0.0f, std::expm1 (db * 0.23025851f)));
    }

    // Bisects on a logarithmic frequency scale. It expects the magnitude to be above half power at
    // lo and below it at hi; without a crossing in between it converges on one end of the bracket.
    float geometricHalfPower (const PrototypeRoots& roots, float lo, float hi, const int steps) noexcept
    {
        float mid = std::sqrt (lo * hi);
        for (int i = 0; i < steps; ++i)
        {
            mid = std::sqrt (lo * hi);
            if (prototypeMagnitude (roots, mid) > halfPower)
                lo = mid;
            else
                hi = mid;
        }
        return mid;
    }

    void divideRoots (PrototypeRoots& roots, const float divisor) noexcept
    {
        sc::scaleRootSet (roots, divisor);
    }

    void addPole (PrototypeRoots& r, const cf p) noexcept
    {
        // A root beyond the capacity is dropped without notice; addZero does the same.
        if (r.poleCount < PrototypeRoots::capacity)
            r.poles[r.poleCount++] = p;
    }

    void addZero (PrototypeRoots& r, const cf z) noexcept
    {
        if (r.zeroCount < PrototypeRoots::capacity)
            r.zeros[r.zeroCount++] = z;
    }

    void besselPrototype (PrototypeRoots& roots, const int n, const std::int32_t besselScaling) noexcept
    {
        std::array<std::complex<long double>, PrototypeRoots::capacity> z {};
        sc::reverseBesselRoots (n, z);
        for (int i = 0; i < n; ++i)
        {
            const auto& root = z[static_cast<std::size_t> (i)];
            // The array starts at zero and a zero real part fails this test, so entries left
            // unfilled do not become poles.
            if (root.real() < 0.0L)
                addPole (roots, cf (static_cast<float> (root.real()), static_cast<float> (root.imag())));
        }
        // A nonzero scaling keeps the roots as they come, so the cutoff is then not the -3 dB
        // point.
        if (besselScaling != 0)
            return;

        // The -3 dB frequency of the all-pole set, by 32 geometric halvings of [0.01, 100].
        float lo = 0.01f, hi = 100.0f, mid = 1.0f;
        // The bracket spans a ratio of 1e4; after 32 halvings its relative width is about 2e-9,
        // finer than a float resolves.
        for (int step = 0; step < 32; ++step)
        {
            mid = std::sqrt (lo * hi);
            if (prototypeMagnitude (roots, mid) > halfPower)
                lo = mid;
            else
                hi = mid;
        }
        divideRoots (roots, mid);
    }

    // An all-pole set on an ellipse. Unlike the other families it is not rescaled to half power,
    // so frequency 1 remains the edge of the ripple band. For n = 2 and 3 dB the poles are about
    // -0.322 +- 0.777j.
    void chebyshevIPrototype (PrototypeRoots& roots, const int n, const float rippleDb) noexcept
    {
        const float epsilon = rippleFactor (rippleDb);
        // epsilon is positive because designPrototype keeps the ripple at 0.001 dB or more.
        const float mu = std::asinh (1.0f / epsilon) / static_cast<float> (n);
        for (int k = 0; k < n; ++k)
        {
            const float theta = static_cast<float> (2 * k + 1) * mfd::pi / static_cast<float> (2 * n);
            addPole (roots, cf (-std::sinh (mu) * std::sin (theta), std::cosh (mu) * std::cos (theta)));
        }
    }

    void chebyshevIIPrototype (PrototypeRoots& roots, const int n, const float stopbandDb) noexcept
    {
        // The comparison also turns a NaN into 12 dB.
        const float attenuation = stopbandDb > 12.0f ? stopbandDb : 12.0f;
        const float mu = std::asinh (rippleFactor (attenuation)) / static_cast<float> (n);
        for (int k = 0; k < n; ++k)
        {
            const float theta = static_cast<float> (2 * k + 1) * mfd::pi / static_cast<float> (2 * n);
            addPole (roots, 1.0f / cf (-std::sinh (mu) * std::sin (theta), std::cosh (mu) * std::cos (theta)));
            // The angle's cosine in double: the middle angle of an odd order is pi / 2, whose
            // single-precision cosine (-4.4e-8) would pass the test and add a lone zero near
            // infinity.
            const double c = std::cos (static_cast<double> (2 * k + 1) * std::numbers::pi / static_cast<double> (2 * n));
            if (std::fabs (c) > 1.0e-8)
                addZero (roots, cf (0.0f, static_cast<float> (1.0 / c)));
        }
        // Before scaling, the stopband starts at 1 with at least 12 dB of attenuation, so the
        // half-power point must lie below 1 and the bracket holds it.
        divideRoots (roots, geometricHalfPower (roots, 1.0e-6f, 1.0f, 72));
    }

    void ellipticPrototype (PrototypeRoots& roots, const int requestedOrder, EllipticPrototypeCache& cache,
                            const float rippleDb, const float selectivity) noexcept
    {
        // Order 1 is raised to 2, so this family can return more poles than were asked for.
        const int n = std::clamp (requestedOrder, 2, 8);
        const float s = mfd::limited (selectivity, 1.05f, 32.0f);
        // The key holds the limited selectivity, so requests for 32 and 40 share one entry.
        if (cache.valid != 0 && cache.order == n && sameBits (cache.rippleDb, rippleDb) && sameBits (cache.selectivity, s))
        {
            // Stored after the half-power scaling, so a hit needs no further work. The counts are
            // bounded by both arrays before copying.
            roots.zeroCount = std::min ({ cache.zeroCount, roots.zeros.size(), cache.zeros.size() });
            roots.poleCount = std::min ({ cache.poleCount, roots.poles.size(), cache.poles.size() });
            std::copy_n (cache.zeros.begin(), roots.zeroCount, roots.zeros.begin());
            std::copy_n (cache.poles.begin(), roots.poleCount, roots.poles.begin());
            return;
        }

        const float k = mfd::designEllipticPrototype (n, rippleDb, s);
        const float epsilon = rippleFactor (rippleDb);
        const float k1 = mfd::ellipticDegreeModulus (n, k);
        const cf j (0.0f, 1.0f);
        const float order = static_cast<float> (n);
        // The pole offset in the elliptic argument, set by the ripple; dividing by the order
        // spreads it over the full degree.
        const cf nu = -j * mfd::jacobiComplexInverseSn (cf (0.0f, 1.0f / epsilon), k1) / order;

        // Mirrors a right-half-plane pole across the imaginary axis. This makes it stable and
        // leaves the magnitude on that axis unchanged.
        const auto leftHalf = [] (const cf p) { return p.real() > 0.0f ? cf (-p.real(), p.imag()) : p; };
        // One pass yields a conjugate pair of zeros and of poles. Order 5 runs twice, with u = 1/5
        // and 3/5, and leaves one real pole for the branch below.
        for (int i = 0; 2 * i < (n & ~1); ++i)
        {
            const float u = static_cast<float> (2 * i + 1) / order;
            const cf zero = j / (k * mfd::jacobiCd (cf (u, 0.0f), k));
            const cf pole = leftHalf (j * mfd::jacobiCd (cf (u, 0.0f) - j * nu, k));
            addZero (roots, zero);
            addZero (roots, std::conj (zero));
            addPole (roots, pole);
            addPole (roots, std::conj (pole));
        }
        if ((n & 1) != 0)
        {
            // The real pole that completes an odd order: cd ((1 - j nu) K) is purely imaginary.
            const cf p0 = j * mfd::jacobiCd (cf (1.0f, 0.0f) - j * nu, k);
            addPole (roots, cf (-std::fabs (p0.real()), 0.0f));
        }

        float smallestZero = 1.0f;
        if (roots.zeroCount > 0)
        {
            smallestZero = INFINITY;
            for (std::size_t i = 0; i < roots.zeroCount; ++i)
                smallestZero = std::min (smallestZero, std::abs (roots.zeros[i]));
        }
        // The search stops at the lowest zero because the response rises again beyond it, and a
        // bisection needs a single crossing.
        divideRoots (roots, geometricHalfPower (roots, 1.0e-6f, std::max (0.001f, smallestZero), 72));

        cache.valid = 1;
        cache.order = n;
        cache.rippleDb = rippleDb;
        cache.selectivity = s;
        cache.zeroCount = roots.zeroCount;
        cache.poleCount = roots.poleCount;
        std::copy_n (roots.zeros.begin(), roots.zeroCount, cache.zeros.begin());
        std::copy_n (roots.poles.begin(), roots.poleCount, cache.poles.begin());
    }

    void butterworthPrototype (PrototypeRoots& roots, const int n) noexcept
    {
        for (int k = 0; k < n; ++k)
        {
            // Evenly spaced angles in the left half of the unit circle: n = 2 gives 3 pi / 4 and 5
            // pi / 4, thus poles at -0.707 +- 0.707j. Half power already falls at 1, so no scaling
            // follows.
            const float theta = static_cast<float> (n + 1 + 2 * k) * mfd::pi / static_cast<float> (2 * n);
            const cf p (std::cos (theta), std::sin (theta));
            if (p.real() < 0.0f)
                addPole (roots, p);
        }
    }

    std::int32_t normalisedType (const std::int32_t type) noexcept
    {
        // 1 is high-pass, 2 band-pass, 3 band-stop, and 6 and 7 are shelves; other codes count as
        // low-pass.
        switch (type)
        {
            case 1: case 2: case 3: case 6: case 7: return type;
            default: return 0;
        }
    }

    // Substitutes w / s for s. Zeros at infinity, present in the low-pass as a surplus of poles,
    // land at the origin and have to be added explicitly.
    void lowpassToHighpass (PrototypeRoots& roots, const float w) noexcept
    {
        for (std::size_t i = 0; i < roots.poleCount; ++i)
            roots.poles[i] = w / roots.poles[i];
        for (std::size_t i = 0; i < roots.zeroCount; ++i)
            roots.zeros[i] = w / roots.zeros[i];
        // Ends because poleCount is bounded by the same capacity as zeroCount.
        while (roots.zeroCount < roots.poleCount)
            addZero (roots, cf (0.0f, 0.0f));
    }

    void scaleToCutoff (PrototypeRoots& roots, const float w) noexcept
    {
        for (std::size_t i = 0; i < roots.poleCount; ++i)
            roots.poles[i] *= w;
        for (std::size_t i = 0; i < roots.zeroCount; ++i)
            roots.zeros[i] *= w;
    }

    float sectionPoleQ (const AnalogSection& s) noexcept
    {
        if (s.order == 1)
            return 0.5f;
        const float a2a0 = s.den[0] * s.den[2];
        // isnormal also turns away a subnormal product, whose few remaining digits would spoil the
        // square root.
        if (std::isnormal (a2a0) && a2a0 > 0.0f && std::fabs (s.den[1]) > 1.0e-12f)
            return std::sqrt (a2a0) / std::fabs (s.den[1]);
        return 0.5f;
    }

    float naturalFrequency (const AnalogSection& s) noexcept
    {
        if (s.order == 1)
            return std::fabs (s.den[0]) > 1.0e-12f ? std::fabs (s.den[1] / s.den[0]) : 1.0f;
        return s.den[0] > 0.0f && s.den[2] > 0.0f ? std::sqrt (s.den[2] / s.den[0]) : 1.0f;
    }

    /** Negative when a must come before b: ascending peak gain, then Q, then natural frequency,
        each only where they differ by more than a relative 1e-6. */
    int compareForOrder (const AnalogSection& a, const AnalogSection& b, const float w) noexcept
    {
        int order = sc::compareClearly (mfd::sectionReferenceGain (a, w), mfd::sectionReferenceGain (b, w));
        if (order == 0)
            order = sc::compareClearly (sectionPoleQ (a), sectionPoleQ (b));
        if (order == 0)
            order = sc::compareClearly (naturalFrequency (a), naturalFrequency (b));
        return order;
    }
} // namespace

float prototypeMagnitude (const PrototypeRoots& roots, const float x) noexcept
{
    return sc::normalisedMagnitude (roots.zeroSpan(), roots.poleSpan(), x);
}

void designPrototype (PrototypeRoots& roots, const std::int32_t family, const std::int32_t order, EllipticPrototypeCache& cache,
                      const std::int32_t besselScaling, float rippleDb, const float stopbandDb, const float selectivity) noexcept
{
    // Clearing matters because the family functions append to the set.
    roots = {};
    const int n = std::clamp (order, 1, 8);
    // Keeps the ripple factor away from zero, at about 0.015 or more; the Chebyshev and elliptic
    // designs divide by it.
    rippleDb = mfd::atLeast (rippleDb, 0.001f);
    switch (family)
    {
        case PrototypeFamilyCode::bessel:      besselPrototype (roots, n, besselScaling); break;
        case PrototypeFamilyCode::chebyshevI:  chebyshevIPrototype (roots, n, rippleDb); break;
        case PrototypeFamilyCode::chebyshevII: chebyshevIIPrototype (roots, n, stopbandDb); break;
        case PrototypeFamilyCode::elliptic:    ellipticPrototype (roots, n, cache, rippleDb, selectivity); break;
        // Unknown family codes end up here too.
        default:                               butterworthPrototype (roots, n); break;
    }
}

// Substitutes (s^2 + w0^2) / (b s) for s, so a root x becomes the two solutions of s^2 - b x s +
// w0^2 = 0. For x = -1, b = 0.5 and w0 = 1 they are -0.25 +- 0.968j, at distance w0 from the
// origin.
void lowpassToBandPass (PrototypeRoots& roots, const float w0, const float b) noexcept
{
    const PrototypeRoots prototype = roots;
    roots = {};
    const auto split = [&] (const cf x, auto&& add) {
        const cf bx = b * x;
        const cf d = std::sqrt (bx * bx - 4.0f * w0 * w0);
        add ((bx + d) * 0.5f);
        add ((bx - d) * 0.5f);
    };
    for (std::size_t i = 0; i < prototype.poleCount; ++i)
        split (prototype.poles[i], [&] (const cf r) { addPole (roots, r); });
    for (std::size_t i = 0; i < prototype.zeroCount; ++i)
        split (prototype.zeros[i], [&] (const cf r) { addZero (roots, r); });
    // A low-pass zero at infinity maps to one at the origin and one at infinity; the first alone
    // needs an entry.
    for (std::size_t i = prototype.zeroCount; i < prototype.poleCount; ++i)
        addZero (roots, cf (0.0f, 0.0f));
}

// Substitutes b s / (s^2 + w0^2) for s, which gives the same quadratic as the band-pass with b / x
// in place of b x.
void lowpassToBandStop (PrototypeRoots& roots, const float w0, const float b) noexcept
{
    const PrototypeRoots prototype = roots;
    roots = {};
    const auto split = [&] (const cf x, auto&& add) {
        // b / x would overflow for a root at the origin, so such a root is left out.
        if (! (std::abs (x) > 1.0e-12f))
            return;
        const cf c = b / x;
        const cf d = std::sqrt (c * c - 4.0f * w0 * w0);
        add ((c + d) * 0.5f);
        add ((c - d) * 0.5f);
    };
    for (std::size_t i = 0; i < prototype.poleCount; ++i)
        split (prototype.poles[i], [&] (const cf r) { addPole (roots, r); });
    for (std::size_t i = 0; i < prototype.zeroCount; ++i)
        split (prototype.zeros[i], [&] (const cf r) { addZero (roots, r); });
    for (std::size_t i = prototype.zeroCount; i < prototype.poleCount; ++i)
    {
        // Here a zero at infinity maps to the pair +-j w0, the notch at the centre.
        addZero (roots, cf (0.0f, w0));
        addZero (roots, cf (0.0f, -w0));
    }
}

// Walks through the poles and gives each section its pole or pole pair plus the best zeros still
// free. The flags ensure that no root is used twice. Gains are provisional until the cascade is
// normalised near the end.
std::size_t groupPrototypeSections (const PrototypeRoots& roots, const std::span<AnalogSection, 5> sections,
                                    const std::int32_t normalisation, const float w) noexcept
{
    std::array<bool, PrototypeRoots::capacity> poleUsed {}, zeroUsed {};
    std::size_t count = 0;

    const auto takeRealZero = [&] (std::size_t& index) {
        for (std::size_t i = 0; i < roots.zeroCount; ++i)
            if (! zeroUsed[i] && isReal (roots.zeros[i]))
            {
                zeroUsed[i] = true;
                index = i;
                return true;
            }
        return false;
    };

    for (std::size_t i = 0; i < roots.poleCount && count < sections.size(); ++i)
    {
        if (poleUsed[i])
            continue;
        poleUsed[i] = true;
        const cf p = roots.poles[i];
        AnalogSection& section = sections[count];

        if (isReal (p))
        {
            // 1 / (s - p), with the constant numerator standing until a real zero is found.
            section = mfd::makeFirstOrderSection (0.0f, 1.0f, 1.0f, -p.real());
            std::size_t best = roots.zeroCount;
            float bestDistance = INFINITY;
            for (std::size_t z = 0; z < roots.zeroCount; ++z)
            {
                if (zeroUsed[z] || ! isReal (roots.zeros[z]))
                    continue;
                // The nearest real zero by magnitude wins, and the first one on a tie.
                const float distance = std::fabs (std::abs (roots.zeros[z]) - std::abs (p));
                if (best == roots.zeroCount || distance < bestDistance)
                {
                    best = z;
                    bestDistance = distance;
                }
            }
            if (best < roots.zeroCount)
            {
                zeroUsed[best] = true;
                section.num = { 1.0f, -roots.zeros[best].real(), 0.0f };
            }
            ++count;
            continue;
        }

        // The partner is marked so that it does not start a section of its own. The coefficients
        // come from p alone, so a missing partner changes nothing.
        for (std::size_t j = i + 1; j < roots.poleCount; ++j)
            if (! poleUsed[j] && isConjugateOf (roots.poles[j], p))
            {
                poleUsed[j] = true;
                break;
            }

        const float magnitude = std::abs (p);
        // s^2 - 2 Re (p) s + |p|^2: a pole at -0.25 + 0.968j gives s^2 + 0.5 s + 1.
        if (std::isfinite (p.real()) && std::isfinite (p.imag()))
            section = mfd::makeSecondOrderSection (0.0f, 0.0f, magnitude * magnitude, 1.0f, -2.0f * p.real(), magnitude * magnitude);
        else
            section = mfd::makeSecondOrderSection (0.0f, 0.0f, INFINITY, 1.0f, INFINITY, INFINITY);

        std::size_t best = roots.zeroCount;
        float bestScore = INFINITY;
        for (std::size_t z = 0; z < roots.zeroCount; ++z)
        {
            const cf zero = roots.zeros[z];
            if (zeroUsed[z] || isReal (zero))
                continue;
            AnalogSection candidate = section;
            const float zm = std::abs (zero);
            candidate.num = { 1.0f, -2.0f * zero.real(), zm * zm };
            const float gain = mfd::sectionReferenceGain (candidate, w);
            // Lowest score wins. Distance on a logarithmic scale dominates and the peak gain
            // weighs lightly: a zero at twice the pole's magnitude costs 0.69, a gain of 10 adds
            // 0.12.
            const float score = std::fabs (std::log (std::max (1.0e-8f, zm) / std::max (1.0e-8f, magnitude)))
                                + 0.05f * std::log (std::max (1.0e-8f, gain));
            if (best == roots.zeroCount || score < bestScore)
            {
                best = z;
                bestScore = score;
            }
        }

        if (best < roots.zeroCount)
        {
            const cf zero = roots.zeros[best];
            zeroUsed[best] = true;
            for (std::size_t z = 0; z < roots.zeroCount; ++z)
                if (! zeroUsed[z] && isConjugateOf (roots.zeros[z], zero))
                {
                    zeroUsed[z] = true;
                    break;
                }
            const float zm = std::abs (zero);
            section.num = { 1.0f, -2.0f * zero.real(), zm * zm };
        }
        else
        {
            // No complex zero is left, so up to two real ones are taken. In a band-pass from a
            // two-pole prototype without zeros, the first complex pair takes both origin zeros and
            // becomes s^2, while the second keeps its constant numerator; the band-pass shape
            // belongs to the cascade, not to the single section.
            std::size_t first = 0, second = 0;
            if (takeRealZero (first))
            {
                const float z1 = roots.zeros[first].real();
                if (takeRealZero (second))
                {
                    const float z2 = roots.zeros[second].real();
                    section.num = { 1.0f, -(z1 + z2), z1 * z2 };
                }
                else
                {
                    // A single zero gives s - z1, one degree below the denominator.
                    section.num = { 0.0f, 1.0f, -z1 };
                }
            }
        }
        ++count;
    }

    if (count == 0)
        return 0;

    const std::span<AnalogSection> designed (sections.data(), count);
    // Band-stop and shelf designs arrive with 0 and use the low-pass reference.
    const std::int32_t referenceType = normalisation == 1 ? mfd::ResponseType::highpass
                                       : normalisation == 2 ? mfd::ResponseType::bandpass
                                                            : mfd::ResponseType::lowpass;
    // Must run before the sort, whose first key is a gain computed from the finished sections.
    sc::normaliseCascadeGain (designed, referenceType, w, [] (const AnalogSection& s, const float x) {
        return mfd::analogSectionMagnitude (s, x);
    });

    // Stable insertion sort.
    for (std::size_t i = 1; i < count; ++i)
    {
        const AnalogSection moving = designed[i];
        std::size_t j = i;
        // The strict comparison stops at equal neighbours, which keeps their order.
        while (j > 0 && compareForOrder (moving, designed[j - 1], w) < 0)
        {
            designed[j] = designed[j - 1];
            --j;
        }
        designed[j] = moving;
    }
    return count;
}

// Returns 2 tan (w / 2), the analog frequency the bilinear transform maps back to w. 12 kHz at 48
// kHz gives w = pi / 2 and a result of 2. Zero and negative frequencies are raised to a tiny
// angle, and those near or above Nyquist are limited.
float prewarpedCutoff (const float frequencyHz, const double sampleRate) noexcept
{
    float halfAngle = defaultHalfAngle;
    if (std::isfinite (frequencyHz) && sampleRate > 0.0)
    {
        const float w = mfd::twoPi * frequencyHz / static_cast<float> (sampleRate);
        // Reached, for example, when a tiny sample rate becomes 0 in float.
        if (! std::isfinite (w))
            halfAngle = defaultHalfAngle;
        else if (w < 1.0e-8f)
            halfAngle = 5.0e-9f;
        else
            halfAngle = 0.5f * std::min (w, mfd::maximumAngle);
    }
    return 2.0f * std::tan (halfAngle);
}

} // namespace Tessel2::tone_design

namespace Tessel2
{
using tone_design::AnalogSection;

std::size_t designAnalogSections (const int responseType, const int family, const ToneBandPrototypeParams& parameters,
                                  ToneBandEllipticPrototypeCache& cache, const std::span<AnalogSection, 4> out, const int warpMode,
                                  const float frequencyHz, const float gainDb, const double sampleRate, const float q) noexcept
{
    using namespace tone_design;

    float w = prewarpedCutoff (frequencyHz, sampleRate);
    const float c = parameters.prototypeWarp;
    if (warpMode != plainPrewarp && std::isfinite (c) && c > 0.0f)
    {
        // Compresses high cutoffs and hardly touches low ones: c = 0.25 and w = 2 give 2 / sqrt
        // (2) = 1.41, and w stays below 1 / sqrt (c) = 2 however high the request.
        const float radicand = 1.0f + c * w * w;
        if (std::isnormal (radicand) && radicand > 0.0f)
            w /= std::sqrt (radicand);
    }
    return designAnalogSectionsAtCutoff (responseType, family, parameters, cache, out, w, gainDb, q);
}

// Fills `out` from the front and returns the number of entries written; the rest stay untouched.
// The cutoff w is already prewarped and is not warped again here.
std::size_t designAnalogSectionsAtCutoff (const int responseType, const int family, const ToneBandPrototypeParams& parameters,
                                          ToneBandEllipticPrototypeCache& cache, const std::span<AnalogSection, 4> out,
                                          const float w, const float gainDb, const float q) noexcept
{
    using namespace tone_design;
    namespace mfd = core::dsp::modern_filter_detail;
    namespace sc = core::dsp::modern_filter_detail::section_core;
    constexpr float halfPower = 0.70710677f;

    const std::int32_t type = normalisedType (responseType);

    const int n = std::clamp (parameters.order, 1, 8);
    const bool doubling = type == 2 || type == 3;
    // Band transforms double the number of poles, so half the order is designed, rounded up: order
    // 5 uses a prototype of 3 and ends with 6 poles.
    const int prototypeOrder = doubling ? (n + 1) / 2 : n;

    if (family == PrototypeFamilyCode::butterworthPairs)
    {
        if (type != 0 && type != 1)
            return 0;
        // Order 8 gives four pairs, which just fill `out`; odd orders round down, and order 1
        // still gets one pair.
        const std::size_t pairs = static_cast<std::size_t> (std::max (1, n / 2));
        // Identical sections with Q = 0.707, each at -3 dB at w, so two of them together are at -6
        // dB there.
        const AnalogSection section = type == 1 ? mfd::makeSecondOrderSection (1.0f, 0.0f, 0.0f, 1.0f, w / halfPower, w * w)
                                                : mfd::makeSecondOrderSection (0.0f, 0.0f, w * w, 1.0f, w / halfPower, w * w);
        for (std::size_t i = 0; i < pairs; ++i)
            out[i] = section;
        return pairs;
    }

    PrototypeRoots roots;
    designPrototype (roots, family, prototypeOrder, cache, parameters.besselScaling, parameters.rippleDb,
                     parameters.stopbandDb, parameters.selectivity);

    // Bandwidth is centre over Q: w = 0.2 and Q = 4 give 0.05. The lower limits keep both values
    // above zero for the transforms.
    const float bandwidth = std::max (1.0e-8f, w / mfd::atLeast (q, 1.0e-6f));
    const float centre = std::max (1.0e-8f, w);
    switch (type)
    {
        case 1: lowpassToHighpass (roots, w); break;
        case 2: lowpassToBandPass (roots, centre, bandwidth); break;
        case 3: lowpassToBandStop (roots, centre, bandwidth); break;
        // Shelves take the low-pass path as well and differ from it only in the final conversion.
        default: scaleToCutoff (roots, w); break;
    }

    // One slot more than `out` offers, because real poles occupy a section each; the copy below is
    // bounded by the smaller size.
    std::array<AnalogSection, 5> grouped {};
    const std::int32_t normalisation = type == 1 ? 1 : (type == 2 ? 2 : 0);
    const std::size_t count = groupPrototypeSections (roots, grouped, normalisation, w);
    if (count == 0)
        return 0;

    const std::size_t used = std::min<std::size_t> (count, out.size());
    // gainDb takes effect here, for the two shelf types; the other responses ignore it.
    for (std::size_t i = 0; i < used; ++i)
        out[i] = type == 6 || type == 7 ? sc::shelfFromSection (grouped[i], type, gainDb, used) : grouped[i];
    return used;
}
} // namespace Tessel2
