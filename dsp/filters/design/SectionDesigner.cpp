/*
 * Turns a filter request into the coefficients of one state-variable section. designSections sends
 * nonlinear structures, special methods and the classic section to their own designers and leaves
 * the other families to designFromPrototype. There a low-pass prototype, held as lists of poles
 * and zeros, is moved to the wanted response and frequency by mapResponse, grouped into analog
 * sections by pairSections, scaled in gain, cut down to one section and converted. The order
 * matters, because grouping, gain and choice all work at the final frequency w. The only state
 * kept between calls is the elliptic cache, which the caller supplies.
 */
#include "dsp/filters/design/SectionDesigner.h"

#include "dsp/filters/design/DesignMath.h"
#include "dsp/filters/design/EllipticFunctions.h"
#include "dsp/filters/design/FrequencyWarp.h"
#include "dsp/filters/design/MatchedDesigns.h"
#include "dsp/filters/design/NonlinearSectionDesign.h"
#include "dsp/filters/design/SectionDesignCore.h"
#include "dsp/filters/design/SecondOrderDesign.h"
#include "dsp/filters/design/SvfConversions.h"
#include "dsp/filters/design/TransformedDesigns.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

namespace core::dsp::modern_filter_detail
{
namespace
{
    using cf = std::complex<float>;
    using cld = std::complex<long double>;

    constexpr float realTolerance = 1.0e-5f;   // |Im| below this is a real root
    // Partners come from separate float evaluations of sine and cosine, so they agree only to
    // rounding; an exact test would split a pair.
    constexpr float pairTolerance = 1.0e-4f;   // conjugate partners lie this close

    // Silently drops a pole on or to the right of the imaginary axis, one whose real part is NaN
    // (the comparison is then false) and one beyond the array's capacity. Callers must therefore
    // read poleCount instead of assuming the order they asked for.
    void addPole (PrototypeRoots& roots, const cf p) noexcept
    {
        if (p.real() < 0.0f && roots.poleCount < roots.poles.size())
            roots.poles[roots.poleCount++] = p;
    }

    // Unlike addPole, accepts a root anywhere in the plane, since notches need zeros on the
    // imaginary axis and high-passes need them at the origin. Zeros past the capacity are dropped.
    void addZero (PrototypeRoots& roots, const cf z) noexcept
    {
        if (roots.zeroCount < roots.zeros.size())
            roots.zeros[roots.zeroCount++] = z;
    }

    // For n = 2 the angles of 135 and 225 degrees give -0.7071 +/- 0.7071j, that is s^2 + 1.4142 s
    // + 1. An n other than 1 yields this same pair.
    PrototypeRoots butterworthPrototype (const int n) noexcept
    {
        PrototypeRoots roots;
        if (n == 1)
        {
            addPole (roots, cf (-1.0f, 0.0f));
            return roots;
        }
        for (const float angle : { 3.0f * pi / 4.0f, 5.0f * pi / 4.0f })
            addPole (roots, cf (std::cos (angle), std::sin (angle)));
        return roots;
    }

    /** Roots of the reverse Bessel polynomial of degree n (1 or 2) by the Durand-Kerner
        (Weierstrass) iteration, in extended precision. */
    PrototypeRoots besselPrototype (const int n, const bool delayNormalised) noexcept
    {
        std::array<cld, 2> z {};
        section_core::reverseBesselRoots (n, z);

        PrototypeRoots roots;
        for (int k = 0; k < n; ++k)
            addPole (roots, cf (static_cast<float> (z[static_cast<std::size_t> (k)].real()),
                                static_cast<float> (z[static_cast<std::size_t> (k)].imag())));
        // The raw roots have unit delay, not their half-power point at 1. For n = 2 the polynomial
        // s^2 + 3 s + 3 reaches half power near 1.3617, so the roots are rescaled by the frequency
        // found. Without poles there is nothing to search.
        if (! delayNormalised && roots.poleCount > 0)
            scaleRoots (roots, halfPowerFrequency (roots, 0.01f, 100.0f, 32));
        return roots;
    }

    // Places the poles on an ellipse with half-axes sinh (mu) and cosh (mu). A ripple of 1 dB with
    // n = 2 gives epsilon = 0.5088 and mu = 0.7140, hence poles near -0.5489 +/- 0.8951j.
    PrototypeRoots chebyshevIPrototype (const int n, const float rippleDb) noexcept
    {
        const float r = atLeast (rippleDb, 0.001f);
        // 10^(r/10) - 1 through expm1, which keeps small ripples accurate in single precision.
        const float epsilon = std::sqrt (std::expm1 (r * 0.23025851f));
        const float mu = std::asinh (1.0f / epsilon) / static_cast<float> (n);
        PrototypeRoots roots;
        for (int k = 1; k <= n; ++k)
        {
            const double theta = (2 * k - 1) * 3.14159265358979323846 / (2 * n);
            addPole (roots, cf (-std::sinh (mu) * static_cast<float> (std::sin (theta)),
                                std::cosh (mu) * static_cast<float> (std::cos (theta))));
        }
        return roots;
    }

    PrototypeRoots chebyshevIIPrototype (const int n, const float attenuationDb) noexcept
    {
        // At least 12 dB of attenuation at the stopband edge keeps the half-power point below that
        // edge, inside the search range that ends at 1.
        const float a = atLeast (attenuationDb, 12.0f);
        const float mu = std::asinh (std::sqrt (std::expm1 (a * 0.23025851f))) / static_cast<float> (n);
        PrototypeRoots roots;
        for (int k = 1; k <= n; ++k)
        {
            // The angles in double, so that cos (pi / 2) of the first-order prototype is seen as 0.
            const double theta = (2 * k - 1) * 3.14159265358979323846 / (2 * n);
            const float sinTheta = static_cast<float> (std::sin (theta));
            const float cosTheta = static_cast<float> (std::cos (theta));
            addPole (roots, 1.0f / cf (-std::sinh (mu) * sinTheta, std::cosh (mu) * cosTheta));
            // The angles pair up with opposite cosines, and each pair shares one conjugate zero
            // pair: it is added once, from the angle of positive cosine, so that the half-power
            // search below sees every zero once.
            if (std::cos (theta) > 1.0e-8)
            {
                // For n = 2 the angle pi / 4 gives zeros at +/-1.4142j. For n = 1 the only cosine
                // is about 6e-17, so the test above leaves the prototype without zeros.
                addZero (roots, cf (0.0f, 1.0f / cosTheta));
                addZero (roots, cf (0.0f, -1.0f / cosTheta));
            }
        }
        scaleRoots (roots, halfPowerFrequency (roots, 1.0e-6f, 1.0f, 72));
        return roots;
    }

    // The cache holds a single design, the latest one, so alternating between two settings
    // recomputes each time. Reads and writes take no lock: one cache must not serve two threads at
    // once.
    PrototypeRoots ellipticPrototype (const FilterDesignSpec& spec, EllipticPrototypeCache* cache) noexcept
    {
        const float r = atLeast (spec.passbandRippleDb, 0.001f);
        const float s = limited (spec.selectivity, 1.05f, 32.0f);

        PrototypeRoots roots;
        // The key is compared exactly, and after limiting, so requests that limit to the same
        // ripple and selectivity share the entry. A hit skips both the elliptic solve and the
        // half-power search.
        if (cache != nullptr && cache->valid != 0 && cache->order == 2 && cache->rippleDb == r && cache->selectivity == s)
        {
            section_core::restoreCachedRoots (*cache, roots);
            return roots;
        }

        const float k = designEllipticPrototype (2, r, s);
        roots = ellipticSecondOrderRoots (k, ellipticRippleFactor (r));
        // The response falls to nothing at its lowest zero, so the half-power point must lie below
        // it. That makes this zero the upper end of the search; a higher end could take in the
        // rise beyond the zero.
        float smallestZero = INFINITY;
        for (std::size_t i = 0; i < roots.zeroCount; ++i)
            smallestZero = std::min (smallestZero, std::abs (roots.zeros[i]));
        scaleRoots (roots, halfPowerFrequency (roots, 1.0e-6f, std::max (0.001f, smallestZero), 72));

        // Stored after scaling, because a hit returns these roots as they are. A further input to
        // the design would have to join the key as well, or stale roots would be returned.
        if (cache != nullptr)
        {
            cache->valid = 1;
            cache->order = 2;
            cache->rippleDb = r;
            cache->selectivity = s;
            cache->zeros = roots.zeros;
            cache->poles = roots.poles;
            cache->zeroCount = roots.zeroCount;
            cache->poleCount = roots.poleCount;
        }
        return roots;
    }

    /** Moves the lowpass prototype to the response type at the analog frequency w. */
    PrototypeRoots mapResponse (const PrototypeRoots& proto, const std::int32_t type, const float w, const float q) noexcept
    {
        // The floors keep a q of 0 from dividing by zero and the band from shrinking to nothing.
        // With w = 0.5 and q = 2 the bandwidth is 0.25.
        const float bandwidth = std::max (w / atLeast (q, 1.0e-6f), 1.0e-8f);
        PrototypeRoots mapped;
        switch (type)
        {
            // Replaces s by 1 / s, so a prototype zero at 1.4142j moves to -0.7071j.
            case ResponseType::highpass:
                for (const cf z : proto.zeroSpan())
                    addZero (mapped, 1.0f / z);
                for (const cf p : proto.poleSpan())
                    addPole (mapped, 1.0f / p);
                // Prototype zeros at infinity are not in the list, yet land at the origin under 1
                // / s. They are added until zeros match poles: an all-pole pair gets s^2 as its
                // numerator, without which low frequencies would pass.
                while (mapped.zeroCount < mapped.poleCount)
                    addZero (mapped, cf (0.0f, 0.0f));
                break;

            // Each prototype pole p becomes the two roots of s^2 - p * bandwidth * s + w^2. With p
            // = -1, w = 1 and q = 1 they are -0.5 +/- 0.866j; with q = 0.25 both are real, -0.268
            // and -3.732.
            case ResponseType::bandpass:
                for (const cf p : proto.poleSpan())
                {
                    const cf pb = p * bandwidth;
                    const cf root = std::sqrt (pb * pb - 4.0f * w * w);
                    addPole (mapped, 0.5f * (pb + root));
                    addPole (mapped, 0.5f * (pb - root));
                    addZero (mapped, cf (0.0f, 0.0f));
                }
                // These roots already stand at w. Falling through to the loops below would apply w
                // a second time.
                return mapped;

            // Solves the same quadratic as the band-pass, with bandwidth / p in place of p *
            // bandwidth. The zeros at +/-jw belong to the whole section, so they are added once,
            // after the loop.
            case ResponseType::notch:
                for (const cf p : proto.poleSpan())
                {
                    // The negated comparison also skips a NaN pole, along with one too close to
                    // zero to divide by.
                    if (! (std::abs (p) > 1.0e-12f))
                        continue;
                    const cf bp = bandwidth / p;
                    const cf root = std::sqrt (bp * bp - 4.0f * w * w);
                    addPole (mapped, 0.5f * (bp + root));
                    addPole (mapped, 0.5f * (bp - root));
                }
                addZero (mapped, cf (0.0f, w));
                addZero (mapped, cf (0.0f, -w));
                return mapped;

            default:
                mapped = proto;
                break;
        }
        // Low-pass, high-pass and shelf roots are still relative to a corner at 1; this moves them
        // to w.
        for (std::size_t i = 0; i < mapped.zeroCount; ++i)
            mapped.zeros[i] *= w;
        for (std::size_t i = 0; i < mapped.poleCount; ++i)
            mapped.poles[i] *= w;
        return mapped;
    }

    bool isReal (const cf z) noexcept { return std::fabs (z.imag()) < realTolerance; }

    // Compares magnitudes only, as a ratio, so the result does not depend on the frequency scale.
    // The floor keeps a zero at the origin finite: against a pole of magnitude 1 it costs ln (1e8)
    // = 18.4. pairSections relies on that, since it reads an infinite best cost as having no
    // candidate.
    float logDistance (const cf a, const cf b) noexcept
    {
        return std::fabs (std::log (std::max (std::abs (a), 1.0e-8f) / std::max (std::abs (b), 1.0e-8f)));
    }

    // Holds one section per denominator, so at most two. Entries from count onward are still
    // defaults.
    struct SectionSet
    {
        std::array<AnalogSection, 2> sections {};
        std::size_t count = 0;
    };

    /** Groups poles into denominators (conjugate pairs, real poles) and gives each the zeros that
        fit it best: a conjugate pair for a second-order denominator, else the nearest real zeros. */
    SectionSet pairSections (const PrototypeRoots& roots) noexcept
    {
        // The pole only steers the choice of zeros; the section itself is built from a1 and a0.
        struct Denominator
        {
            int order;
            cf pole;          // a representative pole
            float a1, a0;     // s^2 + a1 s + a0, or s - p as (1, a0) with a1 unused
        };
        std::array<Denominator, 2> denominators {};
        std::size_t denominatorCount = 0;
        std::array<bool, 2> poleTaken {};

        const bool twoRealPoles = roots.poleCount == 2 && isReal (roots.poles[0]) && isReal (roots.poles[1]);
        if (twoRealPoles)
        {
            // Only one section leaves the designer: two first-order sections would lose a pole,
            // so two real poles (a wide band-pass or notch) share one denominator.
            const float p1 = roots.poles[0].real(), p2 = roots.poles[1].real();
            // Poles at -0.268 and -3.732 give s^2 + 4 s + 1.
            denominators[denominatorCount++] = { 2, roots.poles[0], -(p1 + p2), p1 * p2 };
        }
        else
        {
            for (std::size_t i = 0; i < roots.poleCount; ++i)
            {
                if (poleTaken[i])
                    continue;
                poleTaken[i] = true;
                const cf p = roots.poles[i];
                if (isReal (p))
                {
                    denominators[denominatorCount++] = { 1, p, 0.0f, -p.real() };
                    continue;
                }
                // A pole without a partner still gets a full conjugate-pair denominator, because
                // the coefficients below come from p alone. This can happen when the band-pass
                // mapping splits a complex prototype pole into two roots that are not conjugates
                // of each other.
                for (std::size_t j = 0; j < roots.poleCount; ++j)
                {
                    if (! poleTaken[j] && std::abs (roots.poles[j] - std::conj (p)) <= pairTolerance)
                    {
                        poleTaken[j] = true;
                        break;
                    }
                }
                denominators[denominatorCount++] = { 2, p, -2.0f * p.real(), std::norm (p) };
            }
        }

        SectionSet set;
        std::array<bool, 2> zeroTaken {};
        for (std::size_t d = 0; d < denominatorCount; ++d)
        {
            const auto& den = denominators[d];
            // Coefficients run from s^2 down to the constant. The starting value, a bare constant,
            // suits a section whose zeros all lie at infinity.
            std::array<float, 3> num { 0.0f, 0.0f, 1.0f };
            bool numeratorSet = false;

            if (den.order == 2)
            {
                float bestCost = INFINITY;
                std::size_t best = 0, partner = 0;
                // Only a zero whose conjugate is also free may be taken, which keeps the numerator
                // coefficients real. The strict comparison keeps the first of equally good pairs.
                for (std::size_t i = 0; i < roots.zeroCount; ++i)
                {
                    if (zeroTaken[i] || isReal (roots.zeros[i]))
                        continue;
                    for (std::size_t j = 0; j < roots.zeroCount; ++j)
                    {
                        if (j != i && ! zeroTaken[j] && std::abs (roots.zeros[j] - std::conj (roots.zeros[i])) <= pairTolerance)
                        {
                            const float cost = logDistance (roots.zeros[i], den.pole);
                            if (cost < bestCost)
                            {
                                bestCost = cost;
                                best = i;
                                partner = j;
                            }
                            break;
                        }
                    }
                }
                if (std::isfinite (bestCost))
                {
                    zeroTaken[best] = zeroTaken[partner] = true;
                    const cf z = roots.zeros[best];
                    num = { 1.0f, -2.0f * z.real(), std::norm (z) };
                    numeratorSet = true;
                }
            }

            if (! numeratorSet)
            {
                // Real zeros, shared out evenly over the denominators still to come.
                std::size_t freeReal = 0;
                for (std::size_t i = 0; i < roots.zeroCount; ++i)
                    freeReal += (! zeroTaken[i] && isReal (roots.zeros[i])) ? 1u : 0u;
                const std::size_t remaining = denominatorCount - d;
                // The division rounds up and the order caps it. A high-pass pair with two zeros at
                // the origin takes both and gets s^2; a band-pass with one takes it and gets s;
                // two denominators sharing two zeros take one each.
                const std::size_t wanted = std::min<std::size_t> (static_cast<std::size_t> (den.order), (freeReal + remaining - 1) / remaining);

                std::array<float, 2> chosen {};
                std::size_t chosenCount = 0;
                while (chosenCount < wanted)
                {
                    float bestCost = INFINITY;
                    std::size_t best = 0;
                    for (std::size_t i = 0; i < roots.zeroCount; ++i)
                    {
                        if (zeroTaken[i] || ! isReal (roots.zeros[i]))
                            continue;
                        const float cost = logDistance (roots.zeros[i], den.pole);
                        if (cost < bestCost)
                        {
                            bestCost = cost;
                            best = i;
                        }
                    }
                    if (! std::isfinite (bestCost))
                        break;
                    zeroTaken[best] = true;
                    chosen[chosenCount++] = roots.zeros[best].real();
                }
                if (chosenCount == 2)
                    num = { 1.0f, -(chosen[0] + chosen[1]), chosen[0] * chosen[1] };
                else if (chosenCount == 1)
                    num = { 0.0f, 1.0f, -chosen[0] };
            }

            // A first-order denominator wants at most one zero, so its num[0] is still 0 and can
            // be left out of the first-order call.
            if (den.order == 2)
                set.sections[set.count++] = makeSecondOrderSection (num[0], num[1], num[2], 1.0f, den.a1, den.a0);
            else
                set.sections[set.count++] = makeFirstOrderSection (num[1], num[2], 1.0f, den.a0);
        }
        return set;
    }

    // Works in place and only on the filled sections, as the span ends at count.
    void normaliseGain (SectionSet& set, const std::int32_t type, const float w) noexcept
    {
        section_core::normaliseCascadeGain (std::span<AnalogSection> (set.sections.data(), set.count), type, w, analogSectionMagnitude);
    }

    // Returns a reference into the set, so the set must outlive its use; designFromPrototype
    // copies the section at once. A tie goes to the first section. An empty set has to be ruled
    // out beforehand.
    const AnalogSection& selectSection (const SectionSet& set, const float w) noexcept
    {
        if (set.count < 2)
            return set.sections[0];
        const auto& first = set.sections[0];
        const auto& second = set.sections[1];
        return section_core::compareSections (first, second, w, sectionReferenceGain) <= 0 ? first : second;
    }

    // Serves the requests that designSections has not sent elsewhere. A stage that leaves no poles
    // or sections ends in the pass-through set. The plain flag switches off both warp steps, the
    // compression of w here and the correction of the finished section further down.
    SvfCoefficients designFromPrototype (const FilterDesignSpec& spec, EllipticPrototypeCache* cache, const double sampleRate) noexcept
    {
        const std::int32_t type = normalisedResponseType (spec.responseType);
        const bool plain = spec.method == DesignMethod::plainBilinear;
        float w = mapFrequency (spec.frequencyHz, sampleRate).w;
        if (! plain)
            w = compressWarp (w, spec.prewarpConstant);

        AnalogSection section;
        if (spec.family == PrototypeFamily::butterworthSection)
        {
            if (type != ResponseType::lowpass && type != ResponseType::highpass)
                return SvfCoefficients::passThrough();
            const bool high = type == ResponseType::highpass;
            // Dividing by 0.70710677 multiplies w by sqrt (2), so w = 0.5 gives the denominator
            // s^2 + 0.7071 s + 0.25. With w^2 or s^2 on top the passband gain is already 1, which
            // is why this branch needs no normaliseGain.
            section = makeSecondOrderSection (high ? 1.0f : 0.0f, 0.0f, high ? 0.0f : w * w, 1.0f, w / 0.70710677f, w * w);
        }
        else
        {
            // Band-pass and notch mapping turn each pole into two, so they start from first order
            // to end as one second-order section. The elliptic family ignores n.
            const int n = (spec.order >= 2 && type != ResponseType::bandpass && type != ResponseType::notch) ? 2 : 1;
            const auto prototype = designLowpassPrototype (spec, n, cache);
            if (prototype.poleCount == 0)
                return SvfCoefficients::passThrough();

            auto sections = pairSections (mapResponse (prototype, type, w, spec.q));
            if (sections.count == 0)
                return SvfCoefficients::passThrough();
            normaliseGain (sections, type, w);
            section = selectSection (sections, w);
            // Up to this point a shelf travels as a low-pass, since mapResponse keeps its
            // prototype; the shelf is formed only once the gain is settled.
            if (type == ResponseType::lowShelf || type == ResponseType::highShelf)
                section = section_core::shelfFromSection (section, type, spec.gainDb, 1);
        }

        const bool firstOrder = section.order == 1;
        if (! plain)
            section = firstOrder ? warpCorrectFirstOrder (section, spec.warpConstant)
                                 : warpCorrectSecondOrder (section, spec.warpConstant);

        if (spec.structureKind == StructureKind::linearStateSpace)
            return firstOrder ? svfFromFirstOrderSection (section) : svfFromAnalogSection (section);
        return firstOrder ? tptFromFirstOrderSection (section) : tptFromSecondOrderSection (section);
    }
} // namespace

PrototypeRoots designLowpassPrototype (const FilterDesignSpec& spec, int sectionOrder, EllipticPrototypeCache* cache) noexcept
{
    // besselPrototype indexes a two-element array by this order, so it must stay at 1 or 2: a
    // request for 0 becomes 1, one for 5 becomes 2. A family not listed below falls back to
    // Butterworth.
    sectionOrder = sectionOrder >= 2 ? 2 : 1;
    switch (spec.family)
    {
        case PrototypeFamily::bessel:      return besselPrototype (sectionOrder, spec.besselDelayNormalised != 0);
        case PrototypeFamily::chebyshevI:  return chebyshevIPrototype (sectionOrder, spec.passbandRippleDb);
        case PrototypeFamily::chebyshevII: return chebyshevIIPrototype (sectionOrder, spec.stopbandAttenuationDb);
        case PrototypeFamily::elliptic:    return ellipticPrototype (spec, cache);
        default:                           return butterworthPrototype (sectionOrder);
    }
}

// The tests run in order of precedence: structure kind before method, method before family. A
// nonlinear two-pole request that also asks for magnitudeMatched therefore goes to
// designNonlinearTwoPole. Only the last path receives the cache.
SvfCoefficients designSections (const FilterDesignSpec& spec, EllipticPrototypeCache* cache, const double sampleRate) noexcept
{
    switch (spec.structureKind)
    {
        case StructureKind::nonlinearTwoPole:
        case StructureKind::nonlinearTwoPoleVariant: return designNonlinearTwoPole (spec, sampleRate);
        case StructureKind::nonlinearFourPole:       return designNonlinearFourPole (spec, sampleRate);
        default: break;
    }
    if (spec.method == DesignMethod::magnitudeMatched)
        return designMatchedSections (spec, sampleRate);
    if (spec.method == DesignMethod::transformed)
        return designTransformedSections (spec, sampleRate);
    if (spec.family == PrototypeFamily::classicSecondOrder)
        return designSecondOrder (spec.responseType, spec.method, spec.structureKind, spec.frequencyHz, spec.q,
                                  spec.gainDb, sampleRate, spec.warpConstant);
    return designFromPrototype (spec, cache, sampleRate);
}
} // namespace core::dsp::modern_filter_detail
