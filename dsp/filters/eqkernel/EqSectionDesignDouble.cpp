/*
 * Turns the settings of one EQ band into at most four analog sections. The frequency becomes an
 * angular frequency per sample, and most families then pass through a chain: a lowpass prototype
 * is built as zeros and poles, mapped to the response type, paired into sections, gain normalised
 * and sorted. Two families skip that chain and write second-order sections directly. The order of
 * the steps matters, because shelves are made from sections already normalised and counted, and
 * the warp correction acts on finished coefficients. The caller's elliptic cache is the only state
 * that outlives a call.
 */
#include "dsp/filters/eqkernel/EqSectionDesignDouble.h"

#include "dsp/filters/design/SectionDesignCore.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core::dsp::modern_filter_detail
{
namespace
{
    using cd = std::complex<double>;

    constexpr double preciseRealTolerance = 1.0e-5;  // |Im| below this is a real root
    constexpr double precisePairTolerance = 1.0e-4;  // conjugate partners lie this close
    constexpr std::size_t sectionRoom = maximumEqSections + 1; // formed before the four are kept

    // A NaN x fails the comparison and yields the floor, so this also cleans NaN out of settings,
    // which std::max (x, floor) would let through.
    [[nodiscard]] double atLeast (const double x, const double floor) noexcept { return x > floor ? x : floor; }

    [[nodiscard]] std::int32_t normalisedType (const std::int32_t type) noexcept
    {
        // Types outside 1 .. 9 become lowpass, so the later switches and comparisons see only
        // values from that range.
        return type >= 1 && type <= 9 ? type : ResponseType::lowpass;
    }

    [[nodiscard]] std::int32_t normalisedFamily (const std::int32_t family) noexcept
    {
        return family >= 0 && family <= 6 ? family : PrototypeFamily::butterworth;
    }

    [[nodiscard]] bool isReal (const cd z) noexcept { return std::fabs (z.imag()) < preciseRealTolerance; }

    PrecisePrototypeRoots preciseButterworthPrototype (const int n) noexcept
    {
        PrecisePrototypeRoots roots;
        for (int k = 0; k < n; ++k)
        {
            // For n = 2 the angles are 3 pi / 4 and 5 pi / 4, giving the poles -0.707 +/- j 0.707.
            // All angles lie strictly between pi / 2 and 3 pi / 2, which keeps every pole in the
            // left half-plane.
            const double angle = std::numbers::pi * (2 * k + n + 1) / (2.0 * n);
            const cd p = std::polar (1.0, angle);
            // The real pole of odd orders sits exactly on the axis.
            roots.addPole (2 * k + 1 == n ? cd (-1.0, 0.0) : p);
        }
        return roots;
    }

    /** Roots of the reverse Bessel polynomial of degree n by the Durand-Kerner (Weierstrass)
        iteration in extended precision, normalised to -3 dB at 1 rad/s unless delay-normalised. */
    PrecisePrototypeRoots preciseBesselPrototype (const int n, const bool delayNormalised) noexcept
    {
        std::array<std::complex<long double>, PrecisePrototypeRoots::capacity> z {};
        section_core::reverseBesselRoots (n, z);

        PrecisePrototypeRoots roots;
        for (int k = 0; k < n; ++k)
        {
            const cd p (static_cast<double> (z[static_cast<std::size_t> (k)].real()),
                        static_cast<double> (z[static_cast<std::size_t> (k)].imag()));
            // Roots that are not strictly in the left half-plane, NaN included, are dropped, so
            // the pole count can end below n. A tiny imaginary part is cleared so that pairing
            // later sees a clean real pole.
            if (p.real() < 0.0)
                roots.addPole (isReal (p) ? cd (p.real(), 0.0) : p);
        }
        // The search for the half-power frequency needs at least one pole. With delay
        // normalisation the roots keep their own scale, and the -3 dB point then moves with the
        // order.
        if (! delayNormalised && roots.poleCount > 0)
            section_core::scaleRootSet (roots, section_core::halfPowerBisection (roots.zeroSpan(), roots.poleSpan(), 0.01, 100.0, 61));
        return roots;
    }

    PrecisePrototypeRoots preciseChebyshevIPrototype (const int n, const double rippleDb) noexcept
    {
        const double r = atLeast (rippleDb, 0.001);
        // expm1 keeps precision when the ripple is small: 10^(r / 10) - 1 is only about 0.00023 at
        // the 0.001 dB floor, and subtracting 1 from a rounded power would lose digits. The floor
        // also keeps 1 / epsilon finite.
        const double epsilon = std::sqrt (std::expm1 (r * std::numbers::ln10 / 10.0));
        const double mu = std::asinh (1.0 / epsilon) / n;
        PrecisePrototypeRoots roots;
        for (int k = 1; k <= n; ++k)
        {
            const double theta = (2 * k - 1) * std::numbers::pi / (2.0 * n);
            // The middle angle of an odd order is pi / 2, whose computed cosine is not exactly
            // zero. The integer test forces a truly real pole, as for n = 3 at k = 2.
            const double im = 2 * k - 1 == n ? 0.0 : std::cosh (mu) * std::cos (theta);
            roots.addPole (cd (-std::sinh (mu) * std::sin (theta), im));
        }
        return roots;
    }

    PrecisePrototypeRoots preciseChebyshevIIPrototype (const int n, const double attenuationDb) noexcept
    {
        // With at least 12 dB of attenuation at the stop band edge of 1 rad/s, the -3 dB point
        // must lie below that edge, which the rescaling at the end relies on for its upper limit.
        const double a = atLeast (attenuationDb, 12.0);
        const double mu = std::asinh (std::sqrt (std::expm1 (a * std::numbers::ln10 / 10.0))) / n;
        PrecisePrototypeRoots roots;
        for (int k = 1; k <= n; ++k)
        {
            const double theta = (2 * k - 1) * std::numbers::pi / (2.0 * n);
            const bool middle = 2 * k - 1 == n;
            const double cosTheta = middle ? 0.0 : std::cos (theta);
            roots.addPole (1.0 / cd (-std::sinh (mu) * std::sin (theta), std::cosh (mu) * cosTheta));
            // One zero per angle: the angles come in pairs with opposite cosines, so the zeros form
            // conjugate pairs j / cos (theta_k); the middle angle of odd orders has none.
            if (std::fabs (cosTheta) > 1.0e-8)
                roots.addZero (cd (0.0, 1.0 / cosTheta));
        }
        // Until here 1 rad/s is the stop band edge. Rescaling by the half-power frequency makes 1
        // rad/s the -3 dB point, so the band frequency means the same as it does for the
        // Butterworth prototype.
        section_core::scaleRootSet (roots, solveCascadeFrequency (roots, 1.0));
        return roots;
    }

    double smallestZeroMagnitude (const PrecisePrototypeRoots& roots) noexcept
    {
        double smallest = INFINITY;
        for (const cd& z : roots.zeroSpan())
            smallest = std::min (smallest, std::abs (z));
        // Without zeros the loop leaves infinity, which could not serve as a search limit, so 1 is
        // returned instead.
        return roots.zeroCount > 0 ? smallest : 1.0;
    }

    PrecisePrototypeRoots ellipticPrototype (const SarkkaEqDesign& design, const int n, EllipticPrototypeCacheDouble& cache) noexcept
    {
        // The minimum is 2 because a first-order prototype has no finite zero to place. A request
        // for order 1 therefore gives two poles.
        const int order = std::clamp (n, 2, 8);
        const double r = atLeast (design.passbandRippleDb, 0.001);
        // atLeast comes first because std::clamp would pass a NaN selectivity through. A NaN would
        // also never compare equal to the cached value.
        const double s = std::clamp (atLeast (design.selectivity, 1.05), 1.05, 32.0);

        PrecisePrototypeRoots roots;
        // The key holds the limited values, so requests of 40 and 50 for the selectivity both
        // match a cached 32. Frequency and Q are absent because they enter only when the prototype
        // is mapped.
        if (cache.valid != 0 && cache.order == order && cache.rippleDb == r && cache.selectivity == s)
        {
            section_core::restoreCachedRoots (cache, roots);
            return roots;
        }

        // Bisects the modulus until the ratio of the first zero to the -3 dB frequency meets the
        // selectivity. A larger modulus brings the zeros closer to the pass band: with s = 2, a
        // ratio of 2.5 is still too wide and raises lo. After 56 halvings the interval is below
        // double resolution near its upper end.
        double lo = 1.0e-4, hi = 0.999;
        for (int step = 0; step < 56; ++step)
        {
            const double mid = 0.5 * (lo + hi);
            const auto candidate = designEllipticPrototypeDouble (order, mid, r);
            const double smallestZero = smallestZeroMagnitude (candidate);
            if (smallestZero / solveCascadeFrequency (candidate, smallestZero) > s)
                lo = mid;
            else
                hi = mid;
        }
        roots = designEllipticPrototypeDouble (order, 0.5 * (lo + hi), r);
        // The response is zero at the first transmission zero, so the half-power crossing is
        // sought below it and not among the stop band lobes.
        section_core::scaleRootSet (roots, solveCascadeFrequency (roots, smallestZeroMagnitude (roots)));

        // Stored after the rescaling, so that a hit returns roots ready for mapping without
        // another search.
        cache.valid = 1;
        cache.order = order;
        cache.rippleDb = r;
        cache.selectivity = s;
        cache.zeroCount = roots.zeroCount;
        cache.poleCount = roots.poleCount;
        cache.zeros = roots.zeros;
        cache.poles = roots.poles;
        return roots;
    }

    /** The roots of s^2 - a s + w^2 = 0 for a complex a. */
    std::pair<cd, cd> quadraticRoots (const cd a, const double w) noexcept
    {
        // With a = -1 and w = 1 this is sqrt (-3), and the roots are -0.5 +/- j 0.866. The product
        // of the two roots is always w^2, which centres a mapped pair geometrically on w.
        const cd root = std::sqrt (a * a - 4.0 * w * w);
        return { 0.5 * (a + root), 0.5 * (a - root) };
    }

    /** Moves the lowpass prototype to the response type at Omega with bandwidth B. */
    PrecisePrototypeRoots mapResponse (const PrecisePrototypeRoots& proto, const std::int32_t type, const double omega, const double q) noexcept
    {
        // Q = 2 at omega = 0.2 gives a bandwidth of 0.1. Only the band-pass and notch cases use
        // it.
        const double bandwidth = std::max (omega / atLeast (q, 1.0e-6), 1.0e-8);
        PrecisePrototypeRoots mapped;
        // Counts the prototype zeros at infinity. They are not stored, yet some mappings bring
        // them to finite places, where they must be added explicitly.
        const std::size_t excess = proto.poleCount > proto.zeroCount ? proto.poleCount - proto.zeroCount : 0;
        switch (type)
        {
            case ResponseType::highpass:
                for (const cd z : proto.zeroSpan())
                    mapped.addZero (omega / z);
                for (const cd p : proto.poleSpan())
                    mapped.addPole (omega / p);
                // s becomes omega / s, so zeros at infinity land at the origin. A second-order
                // Butterworth prototype thus gains two zeros at 0.
                while (mapped.zeroCount < mapped.poleCount)
                    mapped.addZero (cd (0.0, 0.0));
                return mapped;

            case ResponseType::bandpass:
                for (const cd p : proto.poleSpan())
                {
                    // Substituting (s^2 + omega^2) / (B s) for s turns each root p into the two
                    // solutions of s^2 - p B s + omega^2 = 0, which doubles the order.
                    const auto [r1, r2] = quadraticRoots (p * bandwidth, omega);
                    mapped.addPole (r1);
                    mapped.addPole (r2);
                }
                for (const cd z : proto.zeroSpan())
                {
                    const auto [r1, r2] = quadraticRoots (z * bandwidth, omega);
                    mapped.addZero (r1);
                    mapped.addZero (r2);
                }
                // A zero at infinity splits into one at the origin and one that stays at infinity,
                // so only one is added for each.
                for (std::size_t i = 0; i < excess; ++i)
                    mapped.addZero (cd (0.0, 0.0));
                return mapped;

            case ResponseType::notch:
                for (const cd p : proto.poleSpan())
                {
                    // The reciprocal below needs a root away from zero. Written as a negated
                    // comparison, the test also skips NaN.
                    if (! (std::abs (p) > 1.0e-12))
                        continue;
                    const auto [r1, r2] = quadraticRoots (bandwidth / p, omega);
                    mapped.addPole (r1);
                    mapped.addPole (r2);
                }
                for (const cd z : proto.zeroSpan())
                {
                    if (! (std::abs (z) > 1.0e-12))
                        continue;
                    const auto [r1, r2] = quadraticRoots (bandwidth / z, omega);
                    mapped.addZero (r1);
                    mapped.addZero (r2);
                }
                // The notch mapping sends infinity to s = +/- j omega, so each missing zero
                // becomes a conjugate pair on the axis, and this gives the null at the centre
                // frequency.
                for (std::size_t i = 0; i < excess; ++i)
                {
                    mapped.addZero (cd (0.0, omega));
                    mapped.addZero (cd (0.0, -omega));
                }
                return mapped;

            // Shelves come through here too: they start as lowpass sections and are reshaped after
            // pairing.
            default:
                for (const cd z : proto.zeroSpan())
                    mapped.addZero (z * omega);
                for (const cd p : proto.poleSpan())
                    mapped.addPole (p * omega);
                return mapped;
        }
    }

    struct SectionList
    {
        std::array<PreciseAnalogSection, sectionRoom> sections {};
        std::size_t count = 0;
    };

    /** Pairs poles into first- and second-order denominators and gives each the zeros that fit it. */
    SectionList pairSections (const PrecisePrototypeRoots& roots, const double omega) noexcept
    {
        SectionList list;
        std::array<bool, PrecisePrototypeRoots::capacity> poleUsed {};
        std::array<bool, PrecisePrototypeRoots::capacity> zeroUsed {};

        for (std::size_t i = 0; i < roots.poleCount && list.count < sectionRoom; ++i)
        {
            if (poleUsed[i])
                continue;
            poleUsed[i] = true;
            const cd p = roots.poles[i];

            if (isReal (p))
            {
                // An index equal to zeroCount means that no zero has been found. The search takes
                // the unused real zero whose magnitude is nearest to that of the pole.
                std::size_t best = roots.zeroCount;
                double bestDistance = INFINITY;
                for (std::size_t z = 0; z < roots.zeroCount; ++z)
                {
                    if (zeroUsed[z] || ! isReal (roots.zeros[z]))
                        continue;
                    const double distance = std::fabs (std::abs (roots.zeros[z]) - std::abs (p));
                    if (distance < bestDistance)
                    {
                        bestDistance = distance;
                        best = z;
                    }
                }
                // Without a zero the section is 1 / (s - p), so p = -0.5 gives 1 / (s + 0.5). A
                // zero at the origin changes the numerator to s.
                PreciseAnalogSection section = makePreciseFirstOrder (0.0, 1.0, 1.0, -p.real());
                if (best < roots.zeroCount)
                {
                    zeroUsed[best] = true;
                    section.num = { 1.0, -roots.zeros[best].real(), 0.0 };
                }
                list.sections[list.count++] = section;
                continue;
            }

            // Marks the conjugate partner as used, since the denominator below already contains
            // both poles. Otherwise the partner would form the same section again.
            for (std::size_t j = 0; j < roots.poleCount; ++j)
            {
                if (! poleUsed[j] && std::abs (roots.poles[j] - std::conj (p)) <= precisePairTolerance)
                {
                    poleUsed[j] = true;
                    break;
                }
            }
            // (s - p)(s - conj p) = s^2 - 2 Re (p) s + |p|^2: the pole -0.3 + j 0.4 gives s^2 +
            // 0.6 s + 0.25.
            const double a1 = -2.0 * p.real();
            const double a0 = std::norm (p);

            std::size_t best = roots.zeroCount;
            double bestCost = INFINITY;
            for (std::size_t z = 0; z < roots.zeroCount; ++z)
            {
                if (zeroUsed[z] || isReal (roots.zeros[z]))
                    continue;
                const cd zero = roots.zeros[z];
                const auto candidate = makePreciseSecondOrder (1.0, -2.0 * zero.real(), std::norm (zero), 1.0, a1, a0);
                // The logarithm makes distance a frequency ratio: a zero at twice or at half the
                // pole's magnitude costs 0.693 either way. The small gain term mostly decides
                // between nearly equal distances, in favour of the lower peak. The 1e-8 limits
                // keep log away from zero.
                const double cost = std::fabs (std::log (std::max (std::abs (zero), 1.0e-8) / std::max (std::abs (p), 1.0e-8)))
                                    + 0.05 * std::log (std::max (sectionReferenceGainDouble (candidate, omega), 1.0e-8));
                if (cost < bestCost)
                {
                    bestCost = cost;
                    best = z;
                }
            }

            // With a0 as numerator the section has unity gain at DC, and this form stays when no
            // zero is left for it.
            PreciseAnalogSection section = makePreciseSecondOrder (0.0, 0.0, a0, 1.0, a1, a0);
            if (best < roots.zeroCount)
            {
                zeroUsed[best] = true;
                const cd zero = roots.zeros[best];
                for (std::size_t z = 0; z < roots.zeroCount; ++z)
                {
                    if (! zeroUsed[z] && std::abs (roots.zeros[z] - std::conj (zero)) <= precisePairTolerance)
                    {
                        zeroUsed[z] = true;
                        break;
                    }
                }
                section.num = { 1.0, -2.0 * zero.real(), std::norm (zero) };
            }
            else
            {
                // With no complex zero left, up to two real zeros are taken. Two zeros at the
                // origin give the numerator s^2 and one gives s. A fourth-order Butterworth
                // band-pass has two such zeros: the first pole pair takes both, and the second
                // keeps its constant numerator.
                std::array<double, 2> chosen {};
                std::size_t chosenCount = 0;
                for (std::size_t z = 0; z < roots.zeroCount && chosenCount < 2; ++z)
                {
                    if (zeroUsed[z] || ! isReal (roots.zeros[z]))
                        continue;
                    zeroUsed[z] = true;
                    chosen[chosenCount++] = roots.zeros[z].real();
                }
                if (chosenCount == 2)
                    section.num = { 1.0, -(chosen[0] + chosen[1]), chosen[0] * chosen[1] };
                else if (chosenCount == 1)
                    section.num = { 0.0, 1.0, -chosen[0] };
            }
            list.sections[list.count++] = section;
        }
        return list;
    }

    [[nodiscard]] double sectionMagnitude (const PreciseAnalogSection& s, const double omega) noexcept
    {
        return std::abs (analogSectionResponse (s, omega));
    }

    void normaliseGain (SectionList& list, const std::int32_t type, const double omega) noexcept
    {
        // The span covers only the sections in use, so the unused entries of the array do not
        // enter the gain.
        section_core::normaliseCascadeGain (std::span<PreciseAnalogSection> (list.sections.data(), list.count), type, omega, sectionMagnitude);
    }

    void sortSections (SectionList& list, const double omega) noexcept
    {
        const auto before = [omega] (const PreciseAnalogSection& a, const PreciseAnalogSection& b) {
            return section_core::compareSections (a, b, omega, sectionReferenceGainDouble) < 0;
        };
        // Insertion sort works in place without allocating. Because before() is strict, sections
        // that compare equal keep their order.
        for (std::size_t i = 1; i < list.count; ++i)
        {
            const PreciseAnalogSection moving = list.sections[i];
            std::size_t j = i;
            while (j > 0 && before (moving, list.sections[j - 1]))
            {
                list.sections[j] = list.sections[j - 1];
                --j;
            }
            list.sections[j] = moving;
        }
    }

    void warpCorrect (PreciseAnalogSection& s, const double c) noexcept
    {
        if (s.order == 1)
            section_core::warpCorrectFirstOrder (s, c);
        else
            section_core::warpCorrectSecondOrder (s, c);
    }
} // namespace

cd analogSectionResponse (const PreciseAnalogSection& s, const double omega) noexcept
{
    cd num, den;
    // A first-order section keeps its s coefficient at index 0 and its constant at index 1, so the
    // orders need separate formulas. Setting s = j omega makes s^2 equal to -omega^2, which puts
    // the even terms in the real part and the odd term in the imaginary part.
    if (s.order == 1)
    {
        num = cd (s.num[1], s.num[0] * omega);
        den = cd (s.den[1], s.den[0] * omega);
    }
    else
    {
        const double w2 = omega * omega;
        num = cd (s.num[2] - s.num[0] * w2, s.num[1] * omega);
        den = cd (s.den[2] - s.den[0] * w2, s.den[1] * omega);
    }
    // The negated comparison also catches a NaN denominator, so the result is then 1 and not NaN.
    if (! (std::abs (den) > 1.0e-20))
        return { 1.0, 0.0 };
    return num / den;
}

double sectionReferenceGainDouble (const PreciseAnalogSection& s, const double omega) noexcept
{
    return section_core::referenceGain (s, omega, sectionMagnitude);
}

double solveHalfPowerFrequency (const std::span<const cd> zeros, const std::span<const cd> poles, const double upper) noexcept
{
    return section_core::halfPowerBisection (zeros, poles, 1.0e-6, std::max (upper, 0.001), 72);
}

double solveCascadeFrequency (const PrecisePrototypeRoots& prototype, const double upper) noexcept
{
    return solveHalfPowerFrequency (prototype.zeroSpan(), prototype.poleSpan(), upper);
}

int designEqSectionsDouble (const SarkkaEqDesign& design, EllipticPrototypeCacheDouble& cache,
                            const std::span<PreciseAnalogSection, maximumEqSections> out, double fs) noexcept
{
    if (! (std::isfinite (fs) && fs > 0.0))
        fs = 44100.0;
    double f = design.frequencyHz;
    // Must come before the clamp, which would pass NaN through.
    if (! std::isfinite (f))
        f = 1000.0;
    // Staying below half the sample rate keeps the tangent below finite and positive: at 48000 Hz
    // a request for 30000 Hz becomes 23520 Hz.
    f = std::clamp (f, 0.001, 0.49 * fs);
    const int n = std::clamp (static_cast<int> (design.order), 1, 8);
    const std::int32_t type = normalisedType (design.responseType);
    const std::int32_t family = normalisedFamily (design.family);
    const double q = atLeast (design.q, 1.0e-6);
    const double c = design.warpConstant;

    double omega = 2.0 * std::numbers::pi * f / fs;
    if (design.warpMode != 0)
    {
        // At a quarter of the sample rate w = 2. A constant c of 0 leaves omega at 2, while c = 1
        // / 12 gives 2 / sqrt (4 / 3) = 1.732, against 1.571 without warping. For c = -0.25 the
        // radicand is 0, and w is used unchanged.
        const double w = 2.0 * std::tan (std::numbers::pi * f / fs);
        const double radicand = 1.0 + c * w * w;
        omega = std::isfinite (radicand) && radicand > 0.0 ? w / std::sqrt (radicand) : w;
    }
    omega = atLeast (omega, 1.0e-8);

    SectionList list;
    if (family == PrototypeFamily::butterworthSection)
    {
        // This family knows only lowpass and highpass. Other types return 0 and leave the output
        // untouched.
        if (type != ResponseType::lowpass && type != ResponseType::highpass)
            return 0;
        const bool high = type == ResponseType::highpass;
        const auto section = makePreciseSecondOrder (high ? 1.0 : 0.0, 0.0, high ? 0.0 : omega * omega,
                                                     1.0, omega / 0.7071067811865476, omega * omega);
        // All sections are identical, each with a Q of 0.7071. Order 8 gives four, order 5 gives
        // two, and order 1 still gives one second-order section.
        list.count = static_cast<std::size_t> (std::max (1, n / 2));
        std::fill_n (list.sections.begin(), list.count, section);
    }
    else if (family == PrototypeFamily::classicSecondOrder)
    {
        list.sections[0] = section_core::classicSecondOrder<PreciseAnalogSection> (type, omega, q, design.gainDb);
        list.count = 1;
    }
    else
    {
        // Band-pass and notch mappings double the order, so the prototype gets half of it, rounded
        // up: order 5 uses three poles and ends with six, and order 8 ends with eight, which just
        // fills the root arrays.
        const int protoOrder = (type == ResponseType::bandpass || type == ResponseType::notch) ? (n + 1) / 2 : n;
        PrecisePrototypeRoots prototype;
        switch (family)
        {
            case PrototypeFamily::bessel:      prototype = preciseBesselPrototype (protoOrder, design.besselDelayNormalised != 0); break;
            case PrototypeFamily::chebyshevI:  prototype = preciseChebyshevIPrototype (protoOrder, design.passbandRippleDb); break;
            case PrototypeFamily::chebyshevII: prototype = preciseChebyshevIIPrototype (protoOrder, design.stopbandAttenuationDb); break;
            case PrototypeFamily::elliptic:    prototype = ellipticPrototype (design, protoOrder, cache); break;
            default:                           prototype = preciseButterworthPrototype (protoOrder); break;
        }
        if (prototype.poleCount == 0)
            return 0;

        list = pairSections (mapResponse (prototype, type, omega, q), omega);
        normaliseGain (list, type, omega);
        sortSections (list, omega);
        list.count = std::min (list.count, maximumEqSections);
        // The count must be final here, because each shelf section is built from the total gain
        // and the number of sections.
        if (type == ResponseType::lowShelf || type == ResponseType::highShelf)
            for (std::size_t i = 0; i < list.count; ++i)
                list.sections[i] = section_core::shelfFromSection (list.sections[i], type, design.gainDb, list.count);
    }

    // Mode 1 only moves the design frequency, while mode 2 also corrects the coefficients. This
    // runs for all families, after every step that writes coefficients.
    if (design.warpMode == 2)
        for (std::size_t i = 0; i < list.count; ++i)
            warpCorrect (list.sections[i], c);

    // Entries of out beyond the returned count keep what they held, so the caller must go by the
    // count.
    const std::size_t count = std::min (list.count, maximumEqSections);
    std::copy_n (list.sections.begin(), count, out.begin());
    return static_cast<int> (count);
}
} // namespace core::dsp::modern_filter_detail
