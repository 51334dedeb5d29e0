#include "dsp/filters/eqkernel/EqSectionDesignDouble.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core::dsp::modern_filter_detail
{
namespace
{
    using cd = std::complex<double>;

    constexpr double realTolerance = 1.0e-5;  // |Im| below this is a real root
    constexpr double pairTolerance = 1.0e-4;  // conjugate partners lie this close
    constexpr std::size_t sectionRoom = maximumEqSections + 1; // formed before the four are kept

    [[nodiscard]] double atLeast (const double x, const double floor) noexcept { return x > floor ? x : floor; }

    [[nodiscard]] double guardedRoot (const double x) noexcept
    {
        if (x < -1.0e-6)
            return std::nan ("");
        return x < 0.0 ? 0.0 : std::sqrt (x);
    }

    [[nodiscard]] std::int32_t normalisedType (const std::int32_t type) noexcept
    {
        return type >= 1 && type <= 9 ? type : ResponseType::lowpass;
    }

    [[nodiscard]] std::int32_t normalisedFamily (const std::int32_t family) noexcept
    {
        return family >= 0 && family <= 6 ? family : PrototypeFamily::butterworth;
    }

    [[nodiscard]] bool isReal (const cd z) noexcept { return std::fabs (z.imag()) < realTolerance; }

    /** |H (j omega)| of a zero / pole set normalised to 1 at DC. */
    [[nodiscard]] double normalisedMagnitude (std::span<const cd> zeros, std::span<const cd> poles, const double omega) noexcept
    {
        const cd jw (0.0, omega);
        cd h (1.0, 0.0);
        for (const cd& z : zeros)
            h *= (jw - z) / (-z);
        for (const cd& p : poles)
            h *= (-p) / (jw - p);
        return std::abs (h);
    }

    void scaleRoots (PrecisePrototypeRoots& roots, const double divisor) noexcept
    {
        for (std::size_t i = 0; i < roots.zeroCount; ++i)
            roots.zeros[i] /= divisor;
        for (std::size_t i = 0; i < roots.poleCount; ++i)
            roots.poles[i] /= divisor;
    }

    PrecisePrototypeRoots butterworthPrototype (const int n) noexcept
    {
        PrecisePrototypeRoots roots;
        for (int k = 0; k < n; ++k)
        {
            const double angle = std::numbers::pi * (2 * k + n + 1) / (2.0 * n);
            const cd p = std::polar (1.0, angle);
            // The real pole of odd orders sits exactly on the axis.
            roots.addPole (2 * k + 1 == n ? cd (-1.0, 0.0) : p);
        }
        return roots;
    }

    /** Roots of the reverse Bessel polynomial of degree n by the Durand-Kerner (Weierstrass)
        iteration in extended precision, normalised to -3 dB at 1 rad/s unless delay-normalised. */
    PrecisePrototypeRoots besselPrototype (const int n, const bool delayNormalised) noexcept
    {
        using cld = std::complex<long double>;
        const auto factorial = [] (const int m) {
            long double f = 1.0L;
            for (int i = 2; i <= m; ++i)
                f *= static_cast<long double> (i);
            return f;
        };
        std::array<long double, PrecisePrototypeRoots::capacity + 1> coefficient {};
        for (int k = 0; k <= n; ++k)
            coefficient[static_cast<std::size_t> (k)] = factorial (2 * n - k)
                                                        / (std::pow (2.0L, static_cast<long double> (n - k)) * factorial (k) * factorial (n - k));

        const auto polynomial = [&] (const cld z) {
            cld value (0.0L, 0.0L);
            for (int k = n; k >= 0; --k)
                value = value * z + coefficient[static_cast<std::size_t> (k)];
            return value / coefficient[static_cast<std::size_t> (n)];
        };

        std::array<cld, PrecisePrototypeRoots::capacity> z {};
        for (int k = 0; k < n; ++k)
            z[static_cast<std::size_t> (k)] = std::polar (0.4L, 2.0L * std::numbers::pi_v<long double> * k / n + 0.17L);

        for (int sweep = 0; sweep < 96; ++sweep)
        {
            for (int i = 0; i < n; ++i)
            {
                cld product (1.0L, 0.0L);
                for (int j = 0; j < n; ++j)
                    if (j != i)
                        product *= z[static_cast<std::size_t> (i)] - z[static_cast<std::size_t> (j)];
                if (std::abs (product) > 1.0e-20L)
                    z[static_cast<std::size_t> (i)] -= polynomial (z[static_cast<std::size_t> (i)]) / product;
            }
        }

        PrecisePrototypeRoots roots;
        for (int k = 0; k < n; ++k)
        {
            const cd p (static_cast<double> (z[static_cast<std::size_t> (k)].real()),
                        static_cast<double> (z[static_cast<std::size_t> (k)].imag()));
            if (p.real() < 0.0)
                roots.addPole (isReal (p) ? cd (p.real(), 0.0) : p);
        }
        if (! delayNormalised && roots.poleCount > 0)
        {
            double lo = 0.01, hi = 100.0;
            for (int i = 0; i < 61; ++i)
            {
                const double mid = std::sqrt (lo * hi);
                if (normalisedMagnitude (roots.zeroSpan(), roots.poleSpan(), mid) > std::numbers::sqrt2 / 2.0)
                    lo = mid;
                else
                    hi = mid;
            }
            scaleRoots (roots, std::sqrt (lo * hi));
        }
        return roots;
    }

    PrecisePrototypeRoots chebyshevIPrototype (const int n, const double rippleDb) noexcept
    {
        const double r = atLeast (rippleDb, 0.001);
        const double epsilon = std::sqrt (std::expm1 (r * std::numbers::ln10 / 10.0));
        const double mu = std::asinh (1.0 / epsilon) / n;
        PrecisePrototypeRoots roots;
        for (int k = 1; k <= n; ++k)
        {
            const double theta = (2 * k - 1) * std::numbers::pi / (2.0 * n);
            const double im = 2 * k - 1 == n ? 0.0 : std::cosh (mu) * std::cos (theta);
            roots.addPole (cd (-std::sinh (mu) * std::sin (theta), im));
        }
        return roots;
    }

    PrecisePrototypeRoots chebyshevIIPrototype (const int n, const double attenuationDb) noexcept
    {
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
        scaleRoots (roots, solveCascadeFrequency (roots, 1.0));
        return roots;
    }

    double smallestZeroMagnitude (const PrecisePrototypeRoots& roots) noexcept
    {
        double smallest = INFINITY;
        for (const cd& z : roots.zeroSpan())
            smallest = std::min (smallest, std::abs (z));
        return roots.zeroCount > 0 ? smallest : 1.0;
    }

    PrecisePrototypeRoots ellipticPrototype (const SarkkaEqDesign& design, const int n, EllipticPrototypeCacheDouble& cache) noexcept
    {
        const int order = std::clamp (n, 2, 8);
        const double r = atLeast (design.passbandRippleDb, 0.001);
        const double s = std::clamp (atLeast (design.selectivity, 1.05), 1.05, 32.0);

        PrecisePrototypeRoots roots;
        if (cache.valid != 0 && cache.order == order && cache.rippleDb == r && cache.selectivity == s)
        {
            roots.zeroCount = std::min (cache.zeroCount, roots.zeros.size());
            roots.poleCount = std::min (cache.poleCount, roots.poles.size());
            std::copy_n (cache.zeros.begin(), roots.zeroCount, roots.zeros.begin());
            std::copy_n (cache.poles.begin(), roots.poleCount, roots.poles.begin());
            return roots;
        }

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
        scaleRoots (roots, solveCascadeFrequency (roots, smallestZeroMagnitude (roots)));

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
        const cd root = std::sqrt (a * a - 4.0 * w * w);
        return { 0.5 * (a + root), 0.5 * (a - root) };
    }

    /** Moves the lowpass prototype to the response type at Omega with bandwidth B. */
    PrecisePrototypeRoots mapResponse (const PrecisePrototypeRoots& proto, const std::int32_t type, const double omega, const double q) noexcept
    {
        const double bandwidth = std::max (omega / atLeast (q, 1.0e-6), 1.0e-8);
        PrecisePrototypeRoots mapped;
        const std::size_t excess = proto.poleCount > proto.zeroCount ? proto.poleCount - proto.zeroCount : 0;
        switch (type)
        {
            case ResponseType::highpass:
                for (const cd z : proto.zeroSpan())
                    mapped.addZero (omega / z);
                for (const cd p : proto.poleSpan())
                    mapped.addPole (omega / p);
                while (mapped.zeroCount < mapped.poleCount)
                    mapped.addZero (cd (0.0, 0.0));
                return mapped;

            case ResponseType::bandpass:
                for (const cd p : proto.poleSpan())
                {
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
                for (std::size_t i = 0; i < excess; ++i)
                    mapped.addZero (cd (0.0, 0.0));
                return mapped;

            case ResponseType::notch:
                for (const cd p : proto.poleSpan())
                {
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
                for (std::size_t i = 0; i < excess; ++i)
                {
                    mapped.addZero (cd (0.0, omega));
                    mapped.addZero (cd (0.0, -omega));
                }
                return mapped;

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
                PreciseAnalogSection section = makePreciseFirstOrder (0.0, 1.0, 1.0, -p.real());
                if (best < roots.zeroCount)
                {
                    zeroUsed[best] = true;
                    section.num = { 1.0, -roots.zeros[best].real(), 0.0 };
                }
                list.sections[list.count++] = section;
                continue;
            }

            for (std::size_t j = 0; j < roots.poleCount; ++j)
            {
                if (! poleUsed[j] && std::abs (roots.poles[j] - std::conj (p)) <= pairTolerance)
                {
                    poleUsed[j] = true;
                    break;
                }
            }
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
                const double cost = std::fabs (std::log (std::max (std::abs (zero), 1.0e-8) / std::max (std::abs (p), 1.0e-8)))
                                    + 0.05 * std::log (std::max (sectionReferenceGainDouble (candidate, omega), 1.0e-8));
                if (cost < bestCost)
                {
                    bestCost = cost;
                    best = z;
                }
            }

            PreciseAnalogSection section = makePreciseSecondOrder (0.0, 0.0, a0, 1.0, a1, a0);
            if (best < roots.zeroCount)
            {
                zeroUsed[best] = true;
                const cd zero = roots.zeros[best];
                for (std::size_t z = 0; z < roots.zeroCount; ++z)
                {
                    if (! zeroUsed[z] && std::abs (roots.zeros[z] - std::conj (zero)) <= pairTolerance)
                    {
                        zeroUsed[z] = true;
                        break;
                    }
                }
                section.num = { 1.0, -2.0 * zero.real(), std::norm (zero) };
            }
            else
            {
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

    [[nodiscard]] double dcGain (const PreciseAnalogSection& s) noexcept
    {
        const double a0 = s.order == 1 ? s.den[1] : s.den[2];
        const double b0 = s.order == 1 ? s.num[1] : s.num[2];
        return std::fabs (a0) > 1.0e-12 ? b0 / a0 : 1.0;
    }

    void scaleNumerator (PreciseAnalogSection& s, const double factor) noexcept
    {
        for (double& b : s.num)
            b *= factor;
    }

    void normaliseGain (SectionList& list, const std::int32_t type, const double omega) noexcept
    {
        const auto product = [&list] (auto&& term) {
            double p = 1.0;
            for (std::size_t i = 0; i < list.count; ++i)
                p *= term (list.sections[i]);
            return p;
        };
        const auto leading = [&] { return product ([] (const PreciseAnalogSection& s) { return s.num[0]; }); };
        const auto dc = [&] { return product (dcGain); };
        const auto centre = [&] {
            const double at = std::max (omega, 1.0e-8);
            return product ([at] (const PreciseAnalogSection& s) { return std::abs (analogSectionResponse (s, at)); });
        };

        double reference = 1.0;
        if (type == ResponseType::highpass)
        {
            reference = leading();
            if (! (std::fabs (reference) > 1.0e-12))
                reference = dc();
        }
        else
        {
            reference = type == ResponseType::bandpass ? centre() : dc();
            if (! (std::fabs (reference) > 1.0e-12))
                reference = leading();
        }
        if (! (std::fabs (reference) > 1.0e-12))
            reference = 1.0;

        const double scale = 1.0 / reference;
        if (! std::isfinite (scale) || list.count == 0)
            return;
        if (std::fabs (scale) <= 1.0e-30)
        {
            scaleNumerator (list.sections[0], scale);
            return;
        }
        const double root = std::pow (std::fabs (scale), 1.0 / static_cast<double> (list.count));
        if (! std::isnormal (root))
        {
            scaleNumerator (list.sections[0], scale);
            return;
        }
        for (std::size_t i = 0; i < list.count; ++i)
            scaleNumerator (list.sections[i], root);
        if (scale < 0.0)
            scaleNumerator (list.sections[0], -1.0);
    }

    [[nodiscard]] double quality (const PreciseAnalogSection& s) noexcept
    {
        return s.order == 1 ? 0.5 : std::sqrt (s.den[2] * s.den[0]) / std::fabs (s.den[1]);
    }

    [[nodiscard]] double naturalFrequency (const PreciseAnalogSection& s) noexcept
    {
        return s.order == 1 ? std::fabs (s.den[1] / s.den[0]) : std::sqrt (s.den[2] / s.den[0]);
    }

    /** -1 when a is clearly smaller, 1 when clearly larger, 0 within a relative 1e-6. */
    [[nodiscard]] int compareClearly (const double a, const double b) noexcept
    {
        constexpr double tieRatio = 1.0 - 1.0e-6;
        if (a < b * tieRatio)
            return -1;
        if (b < a * tieRatio)
            return 1;
        return 0;
    }

    void sortSections (SectionList& list, const double omega) noexcept
    {
        const auto before = [omega] (const PreciseAnalogSection& a, const PreciseAnalogSection& b) {
            int order = compareClearly (sectionReferenceGainDouble (a, omega), sectionReferenceGainDouble (b, omega));
            if (order == 0)
                order = compareClearly (quality (a), quality (b));
            if (order == 0)
                order = compareClearly (naturalFrequency (a), naturalFrequency (b));
            return order < 0;
        };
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

    PreciseAnalogSection shelfFromSection (const PreciseAnalogSection& section, const std::int32_t type,
                                           const double gainDb, const std::size_t count) noexcept
    {
        const double a = std::sqrt (std::pow (10.0, gainDb / (20.0 * static_cast<double> (count))));
        const bool firstOrder = section.order == 1;
        const double omega = firstOrder ? section.den[1] : std::sqrt (section.den[2]);
        const double q = atLeast (firstOrder ? 0.5 : omega / atLeast (section.den[1], 1.0e-6), 1.0e-6);
        if (type == ResponseType::highShelf)
        {
            const double t = std::sqrt (a) * omega;
            return makePreciseSecondOrder (a * a, (a / q) * t, t * t, 1.0, t / q, t * t);
        }
        const double t = omega / std::sqrt (a);
        return makePreciseSecondOrder (1.0, (a / q) * t, a * a * t * t, 1.0, t / q, t * t);
    }

    PreciseAnalogSection classicSection (const std::int32_t type, const double w, const double q, const double gainDb) noexcept
    {
        const double bigA = std::pow (10.0, gainDb / 20.0);
        const double a = std::sqrt (bigA);
        const double r = std::sqrt (a);
        const double w2 = w * w;
        const double wq = w / q;
        switch (type)
        {
            case ResponseType::highpass:        return makePreciseSecondOrder (1.0, 0.0, 0.0, 1.0, wq, w2);
            case ResponseType::bandpass:
            case ResponseType::bandpassVariant: return makePreciseSecondOrder (0.0, wq, 0.0, 1.0, wq, w2);
            case ResponseType::notch:           return makePreciseSecondOrder (1.0, 0.0, w2, 1.0, wq, w2);
            case ResponseType::bell:
            case ResponseType::bellVariant:     return makePreciseSecondOrder (1.0, a * wq, w2, 1.0, w / (a * q), w2);
            case ResponseType::lowShelf:        return makePreciseSecondOrder (1.0, r * wq, a * w2, 1.0, w / (r * q), w2 / a);
            case ResponseType::highShelf:       return makePreciseSecondOrder (bigA, a * r * wq, a * w2, 1.0, r * wq, a * w2);
            case ResponseType::allpass:         return makePreciseSecondOrder (1.0, -wq, w2, 1.0, wq, w2);
            default:                            return makePreciseSecondOrder (0.0, 0.0, w2, 1.0, wq, w2);
        }
    }

    void warpCorrectPolynomial (double& p2, double& p1, const double p0, const double c) noexcept
    {
        const double cp0MinusP2 = c * p0 - p2;
        const double newP2 = guardedRoot (c * p1 * p1 + cp0MinusP2 * cp0MinusP2);
        const double newP1 = guardedRoot (p1 * p1 + 2.0 * p0 * (cp0MinusP2 + newP2));
        p2 = newP2;
        // Only |p1'| is fixed by the magnitude; keeping the sign keeps an allpass an allpass.
        p1 = std::copysign (newP1, p1);
    }

    void warpCorrect (PreciseAnalogSection& s, const double c) noexcept
    {
        if (s.order == 1)
        {
            for (auto* poly : { &s.num, &s.den })
                (*poly)[0] = std::copysign (guardedRoot ((*poly)[0] * (*poly)[0] + c * (*poly)[1] * (*poly)[1]), (*poly)[0]);
            return;
        }
        warpCorrectPolynomial (s.num[0], s.num[1], s.num[2], c);
        warpCorrectPolynomial (s.den[0], s.den[1], s.den[2], c);
    }
} // namespace

cd analogSectionResponse (const PreciseAnalogSection& s, const double omega) noexcept
{
    cd num, den;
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
    if (! (std::abs (den) > 1.0e-20))
        return { 1.0, 0.0 };
    return num / den;
}

double sectionReferenceGainDouble (const PreciseAnalogSection& s, const double omega) noexcept
{
    double natural = 1.0;
    if (s.order == 1)
    {
        if (std::fabs (s.den[0]) > 1.0e-12)
            natural = std::fabs (s.den[1] / s.den[0]);
    }
    else if (s.den[2] > 0.0 && s.den[0] > 0.0)
    {
        natural = std::sqrt (s.den[2] / s.den[0]);
    }
    if (! (natural >= 1.0e-8))
        natural = std::isfinite (natural) ? 1.0e-8 : 1.0;

    double best = -1.0;
    const auto consider = [&best] (const double value) {
        if (std::isfinite (value))
            best = std::max (best, value);
    };
    const auto magnitude = [&s] (const double w) { return std::abs (analogSectionResponse (s, w)); };
    consider (magnitude (1.0e-8));
    consider (magnitude (natural));
    consider (magnitude (std::max (1.0e-8, 0.5 * natural)));
    consider (magnitude (std::max (1.0e-8, 2.0 * natural)));
    if (std::fabs (s.den[0]) > 1.0e-20)
        consider (std::fabs (s.num[0] / s.den[0]));
    if (omega > 0.0)
        consider (magnitude (std::max (omega, 1.0e-8)));
    return best >= 0.0 ? best : 1.0;
}

double solveHalfPowerFrequency (const std::span<const cd> zeros, const std::span<const cd> poles, const double upper) noexcept
{
    double lo = 1.0e-6, hi = std::max (upper, 0.001);
    for (int i = 0; i < 72; ++i)
    {
        const double mid = std::sqrt (lo * hi);
        if (normalisedMagnitude (zeros, poles, mid) > std::numbers::sqrt2 / 2.0)
            lo = mid;
        else
            hi = mid;
    }
    return std::sqrt (lo * hi);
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
    if (! std::isfinite (f))
        f = 1000.0;
    f = std::clamp (f, 0.001, 0.49 * fs);
    const int n = std::clamp (static_cast<int> (design.order), 1, 8);
    const std::int32_t type = normalisedType (design.responseType);
    const std::int32_t family = normalisedFamily (design.family);
    const double q = atLeast (design.q, 1.0e-6);
    const double c = design.warpConstant;

    double omega = 2.0 * std::numbers::pi * f / fs;
    if (design.warpMode != 0)
    {
        const double w = 2.0 * std::tan (std::numbers::pi * f / fs);
        const double radicand = 1.0 + c * w * w;
        omega = std::isfinite (radicand) && radicand > 0.0 ? w / std::sqrt (radicand) : w;
    }
    omega = atLeast (omega, 1.0e-8);

    SectionList list;
    if (family == PrototypeFamily::butterworthSection)
    {
        if (type != ResponseType::lowpass && type != ResponseType::highpass)
            return 0;
        const bool high = type == ResponseType::highpass;
        const auto section = makePreciseSecondOrder (high ? 1.0 : 0.0, 0.0, high ? 0.0 : omega * omega,
                                                     1.0, omega / 0.7071067811865476, omega * omega);
        list.count = static_cast<std::size_t> (std::max (1, n / 2));
        std::fill_n (list.sections.begin(), list.count, section);
    }
    else if (family == PrototypeFamily::classicSecondOrder)
    {
        list.sections[0] = classicSection (type, omega, q, design.gainDb);
        list.count = 1;
    }
    else
    {
        const int protoOrder = (type == ResponseType::bandpass || type == ResponseType::notch) ? (n + 1) / 2 : n;
        PrecisePrototypeRoots prototype;
        switch (family)
        {
            case PrototypeFamily::bessel:      prototype = besselPrototype (protoOrder, design.besselDelayNormalised != 0); break;
            case PrototypeFamily::chebyshevI:  prototype = chebyshevIPrototype (protoOrder, design.passbandRippleDb); break;
            case PrototypeFamily::chebyshevII: prototype = chebyshevIIPrototype (protoOrder, design.stopbandAttenuationDb); break;
            case PrototypeFamily::elliptic:    prototype = ellipticPrototype (design, protoOrder, cache); break;
            default:                           prototype = butterworthPrototype (protoOrder); break;
        }
        if (prototype.poleCount == 0)
            return 0;

        list = pairSections (mapResponse (prototype, type, omega, q), omega);
        normaliseGain (list, type, omega);
        sortSections (list, omega);
        list.count = std::min (list.count, maximumEqSections);
        if (type == ResponseType::lowShelf || type == ResponseType::highShelf)
            for (std::size_t i = 0; i < list.count; ++i)
                list.sections[i] = shelfFromSection (list.sections[i], type, design.gainDb, list.count);
    }

    if (design.warpMode == 2)
        for (std::size_t i = 0; i < list.count; ++i)
            warpCorrect (list.sections[i], c);

    const std::size_t count = std::min (list.count, maximumEqSections);
    std::copy_n (list.sections.begin(), count, out.begin());
    return static_cast<int> (count);
}
} // namespace core::dsp::modern_filter_detail
