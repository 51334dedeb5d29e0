#include "dsp/filters/eqkernel/EqSectionDesignDouble.h"
#include "tests/dsp/filters/eqkernel/EqKernelTestHelpers.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace eq_section_design_double_test
{

using namespace core::dsp::modern_filter_detail;
using namespace t2test::eqkernel;

namespace
{
struct Designed
{
    std::array<PreciseAnalogSection, maximumEqSections> sections {};
    int count = 0;

    [[nodiscard]] std::span<const PreciseAnalogSection> span() const { return { sections.data(), static_cast<std::size_t> (count) }; }
    [[nodiscard]] double magnitude (const double f, const double fs) const { return std::abs (cascadeResponse (span(), f, fs)); }
};

Designed design (const SarkkaEqDesign& d, const double fs)
{
    Designed result;
    EllipticPrototypeCacheDouble cache;
    result.count = designEqSectionsDouble (d, cache, result.sections, fs);
    return result;
}

double chebyshevPolynomial (const int n, const double x)
{
    return std::fabs (x) <= 1.0 ? std::cos (n * std::acos (x)) : std::cosh (n * std::acosh (std::fabs (x))) * (x < 0 && (n & 1) ? -1.0 : 1.0);
}

constexpr double fs = 48000.0;
constexpr double halfPower = 0.70710678118654752;
} // namespace

TEST (EqSectionDesignDouble, ButterworthMatchesItsClosedFormAtEveryOrder)
{
    for (const int order : { 1, 2, 3, 4, 5, 6, 7, 8 })
        for (const int type : { 0, 1 })
        {
            const auto d = design (familyDesign (1, type, order, 2000.0f), fs);
            ASSERT_EQ (d.count, (order + 1) / 2) << "order " << order;
            for (double f = 50.0; f < 0.49 * fs; f *= 1.31)
                EXPECT_NEAR (d.magnitude (f, fs), butterworthMagnitude (f, 2000.0, order, type == 1), 1.0e-9)
                    << "order " << order << (type == 1 ? " highpass" : " lowpass") << " at " << f << " Hz";
        }
}

// Chebyshev I: |H|^2 = 1 / (1 + eps^2 T_n^2 (f / fc)) for odd orders; even orders are normalised
// to unity at DC, which scales that by (1 + eps^2).
TEST (EqSectionDesignDouble, ChebyshevTypeOneMatchesItsClosedForm)
{
    for (const int order : { 3, 4, 5, 8 })
    {
        auto request = familyDesign (3, 0, order, 3000.0f);
        request.passbandRippleDb = 1.0f;
        const auto d = design (request, fs);
        const double eps2 = std::pow (10.0, 0.1) - 1.0;
        const double dc = (order & 1) ? 1.0 : std::sqrt (1.0 + eps2);
        for (double f = 30.0; f < 0.49 * fs; f *= 1.17)
        {
            const double t = chebyshevPolynomial (order, f / 3000.0);
            EXPECT_NEAR (d.magnitude (f, fs), dc / std::sqrt (1.0 + eps2 * t * t), 1.0e-7) << "order " << order << " at " << f;
        }
    }
}

// The families normalised to -3 dB at the cutoff (Bessel, Chebyshev II, elliptic) reach it there,
// and the elliptic design puts its lowest stop-band zero at the selectivity times the cutoff.
TEST (EqSectionDesignDouble, NormalisedFamiliesHalfPowerAtTheCutoff)
{
    struct Case
    {
        int family, order;
    };
    for (const auto& [family, order] : { Case { 2, 3 }, Case { 2, 4 }, Case { 2, 8 }, Case { 4, 4 }, Case { 4, 5 },
                                        Case { 5, 3 }, Case { 5, 4 }, Case { 5, 6 } })
    {
        auto request = familyDesign (family, 0, order, 1500.0f);
        request.stopbandAttenuationDb = 50.0f;
        request.selectivity = 1.6f;
        const auto d = design (request, fs);
        ASSERT_GT (d.count, 0);
        EXPECT_NEAR (d.magnitude (1e-3, fs), 1.0, 1.0e-6) << "family " << family << " order " << order;
        EXPECT_NEAR (d.magnitude (1500.0, fs), halfPower, 1.0e-6) << "family " << family << " order " << order;
        if (family == 4)
        {
            for (double f = 4500.0; f < 0.49 * fs; f *= 1.05)
                EXPECT_LE (d.magnitude (f, fs), std::pow (10.0, -50.0 / 20.0) * 1.001) << "order " << order << " at " << f;
        }
        if (family == 5)
        {
            // Lowpass elliptic sections with zeros have numerators s^2 + |z|^2 (times a gain).
            double smallest = INFINITY;
            for (const auto& s : d.span())
                if (s.order == 2 && s.num[0] != 0.0 && std::fabs (s.num[1]) < 1.0e-12 * std::fabs (s.num[2]))
                    smallest = std::min (smallest, std::sqrt (s.num[2] / s.num[0]));
            EXPECT_NEAR (smallest * fs / (2.0 * pi), 1.6 * 1500.0, 1.0e-3 * 1500.0) << "order " << order;
        }
    }
}

// A delay-normalised Bessel lowpass has a group delay of 1 / Omega at DC.
TEST (EqSectionDesignDouble, DelayNormalisedBesselHasUnitGroupDelay)
{
    for (const int order : { 2, 5, 8 })
    {
        auto request = familyDesign (2, 0, order, 1000.0f);
        request.besselDelayNormalised = 1;
        const auto d = design (request, fs);
        const double omega = 2.0 * pi * 1000.0 / fs;
        const double step = 1.0e-6;
        const double f1 = step * fs / (2.0 * pi);
        const double delay = -std::arg (cascadeResponse (d.span(), f1, fs)) / step;
        EXPECT_NEAR (delay * omega, 1.0, 1.0e-5) << "order " << order;
    }
}

// Band-pass and band-stop mappings: the centre is at unity (or a null), the band edges, whose
// product is the centre squared and whose difference is the bandwidth centre / Q, at -3 dB.
TEST (EqSectionDesignDouble, BandMappingsPlaceTheirEdges)
{
    for (const int order : { 2, 4, 6 })
        for (const int type : { 2, 3 })
        {
            auto request = familyDesign (1, type, order, 2000.0f);
            request.q = 1.5f;
            const auto d = design (request, fs);
            const double bandwidth = 2000.0 / 1.5;
            const double lower = std::sqrt (bandwidth * bandwidth / 4.0 + 2000.0 * 2000.0) - bandwidth / 2.0;
            const double upper = lower + bandwidth;
            EXPECT_NEAR (d.magnitude (2000.0, fs), type == 2 ? 1.0 : 0.0, 1.0e-9) << "order " << order << " type " << type;
            EXPECT_NEAR (d.magnitude (lower, fs), halfPower, 1.0e-9) << "order " << order << " type " << type;
            EXPECT_NEAR (d.magnitude (upper, fs), halfPower, 1.0e-9) << "order " << order << " type " << type;
        }
}

TEST (EqSectionDesignDouble, FamilyShelvesSpreadTheirGain)
{
    for (const int type : { 6, 7 })
    {
        auto request = familyDesign (1, type, 4, 1000.0f);
        request.gainDb = -9.0f;
        const auto d = design (request, fs);
        ASSERT_EQ (d.count, 2);
        const double low = decibels (d.magnitude (1.0, fs)), high = decibels (d.magnitude (0.49 * fs, fs));
        EXPECT_NEAR (type == 6 ? low : high, -9.0, 0.05);
        EXPECT_NEAR (type == 6 ? high : low, 0.0, 0.05);
    }
}

TEST (EqSectionDesignDouble, EdgeCases)
{
    // Cascaded Butterworth pairs: order 4 and order 5 both give two identical Q 1/sqrt 2 sections.
    for (const int order : { 4, 5 })
    {
        const auto d = design (familyDesign (6, 0, order, 1000.0f), fs);
        ASSERT_EQ (d.count, 2);
        EXPECT_EQ (d.sections[0], d.sections[1]);
        const auto& s = d.sections[0];
        EXPECT_NEAR (std::sqrt (s.den[2] * s.den[0]) / s.den[1], 0.70710678, 1.0e-8);
    }
    EXPECT_EQ (design (familyDesign (6, 2, 4, 1000.0f), fs).count, 0);

    // A 0 dB bell has its numerator equal to its denominator.
    const auto flat = design (bellDesign (1000.0f, 0.7f, 0.0f), fs);
    ASSERT_EQ (flat.count, 1);
    EXPECT_EQ (flat.sections[0].num, flat.sections[0].den);

    // Sample rates <= 0 design at 44.1 kHz.
    const auto reference = design (familyDesign (3, 1, 5, 1000.0f), 44100.0);
    for (const double rate : { 0.0, -48000.0 })
    {
        const auto d = design (familyDesign (3, 1, 5, 1000.0f), rate);
        ASSERT_EQ (d.count, reference.count);
        for (int i = 0; i < d.count; ++i)
            EXPECT_EQ (d.sections[static_cast<std::size_t> (i)], reference.sections[static_cast<std::size_t> (i)]);
    }

    // The elliptic selectivity is limited to [1.05, 32].
    for (const auto& [given, used] : { std::pair { 1.0f, 1.05f }, std::pair { 40.0f, 32.0f } })
    {
        auto a = familyDesign (5, 0, 4, 1000.0f), b = a;
        a.selectivity = given;
        b.selectivity = used;
        const auto da = design (a, fs), db = design (b, fs);
        ASSERT_EQ (da.count, db.count);
        for (int i = 0; i < da.count; ++i)
            EXPECT_EQ (da.sections[static_cast<std::size_t> (i)], db.sections[static_cast<std::size_t> (i)]);
    }
}

TEST (EqSectionDesignDouble, EllipticCacheIsFilledAndReused)
{
    EllipticPrototypeCacheDouble cache;
    std::array<PreciseAnalogSection, maximumEqSections> first {}, second {};
    auto request = familyDesign (5, 0, 6, 1000.0f);
    ASSERT_EQ (designEqSectionsDouble (request, cache, first, fs), 3);
    ASSERT_EQ (cache.valid, 1);
    EXPECT_EQ (cache.order, 6);
    EXPECT_EQ (cache.poleCount, 6u);

    // A poisoned cache entry shows that a matching cache is read instead of searching again.
    auto poisoned = cache;
    for (auto& p : poisoned.poles)
        p *= 2.0;
    ASSERT_EQ (designEqSectionsDouble (request, poisoned, second, fs), 3);
    EXPECT_NE (first[0], second[0]);

    request.selectivity = 3.0f; // no longer matching: a new search refills it
    ASSERT_EQ (designEqSectionsDouble (request, poisoned, second, fs), 3);
    EXPECT_EQ (poisoned.selectivity, 3.0);
}

} // namespace eq_section_design_double_test
