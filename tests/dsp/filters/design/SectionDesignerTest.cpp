/*
 * Exercises designSections, which turns a FilterDesignSpec, an optional elliptic cache and a
 * sample rate into one SvfCoefficients set. Specs come from familySpec and are then adjusted field
 * by field. Since different coefficients can describe the same filter, results are mostly judged
 * by their response at chosen digital angles, often against designSecondOrder; exact equality is
 * kept for fallbacks, limits and ignored fields. The cache holds roots keyed by order, ripple and
 * selectivity, and passing null gives the same design without it. The last test runs a grid of
 * specs under an allocation counter.
 */
#include "dsp/filters/design/SecondOrderDesign.h"
#include "dsp/filters/design/SectionDesigner.h"

#include "tests/dsp/filters/design/DesignTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace section_designer_test
{

using namespace core::dsp::modern_filter_detail;
using namespace t2test::design;

namespace
{
constexpr double sampleRate = 48000.0;

// Fields not set here keep the defaults of FilterDesignSpec, so a test that depends on ripple,
// order or selectivity sets it itself. Method 2 is compared with warp mode 2 of designSecondOrder,
// and method 0 with warp mode 0.
FilterDesignSpec familySpec (const int family, const int type, const float hz, const int method = 2)
{
    FilterDesignSpec spec;
    spec.family = family;
    spec.responseType = type;
    spec.frequencyHz = hz;
    spec.method = method;
    return spec;
}

// Compares complex values, so a phase or sign error fails as well. The bound is absolute near zero
// and relative for large responses: where b is 0 it is 1e-5, and where b has magnitude 4 it is
// 5e-5. The angles stop short of pi, where 2 tan (omega / 2) diverges.
void expectSameResponse (const SvfCoefficients& a, const SvfCoefficients& b, const char* label, const double tolerance = 1e-5)
{
    for (const double omega : { 0.0, 0.02, 0.1, 0.4, 1.0, 2.0, 3.0, 3.14 })
    {
        const cd expected = svfResponse (b, omega);
        EXPECT_LT (std::abs (svfResponse (a, omega) - expected), tolerance * (1.0 + std::abs (expected))) << label << " at " << omega;
    }
}
} // namespace

TEST (SectionDesigner, ButterworthFamilyIsTheClassicSection)
{
    // 42 stands for an unknown family and must behave as family 1 does; 6 and 7 give the same
    // low-pass and high-pass too.
    for (const int family : { 1, 6, 7, 42 })
    {
        for (const int type : { 0, 1 })
        {
            const auto designed = designSections (familySpec (family, type, 3000.0f), nullptr, sampleRate);
            const auto classic = designSecondOrder (type, 2, 0, 3000.0f, 0.70710677f, 0.0f, sampleRate, 0.15f);
            // The bound is scaled by the expected value, about 0.199 at 3000 Hz, so it stays a
            // relative error.
            EXPECT_NEAR (designed.g, classic.g, 1e-6 * classic.g) << family;
            EXPECT_NEAR (designed.k, classic.k, 1e-5) << family;
            expectSameResponse (designed, classic, "butterworth");
        }
    }
}

TEST (SectionDesigner, BandpassComesFromTheFirstOrderPrototype)
{
    // The poles of S^2 + S / q + 1 are real up to q = 0.5, where they coincide, and complex above
    // it. The list covers the three situations.
    for (const float q : { 0.3f, 0.5f, 0.9f, 4.0f })
    {
        auto spec = familySpec (1, 2, 2000.0f);
        spec.q = q;
        const auto butterworth = designSections (spec, nullptr, sampleRate);
        // The constant-peak band-pass of Q = q; the wide ones (real poles) included.
        expectSameResponse (butterworth, designSecondOrder (2, 2, 0, 2000.0f, q, 0.0f, sampleRate, 0.15f), "butterworth band-pass");
        EXPECT_NEAR (std::abs (svfResponse (butterworth, angleOf (2000.0, sampleRate))), 1.0, 1e-5) << q;

        for (const int family : { 2, 3, 4 })
        {
            spec.family = family;
            const auto c = designSections (spec, nullptr, sampleRate);
            // A pass-through set also has magnitude 1 at the centre frequency, so a refused design
            // would satisfy the next check; it is ruled out first.
            EXPECT_NE (c, SvfCoefficients::passThrough()) << family;
            EXPECT_NEAR (std::abs (svfResponse (c, angleOf (2000.0, sampleRate))), 1.0, 1e-5) << "family " << family << " q " << q;
            EXPECT_NEAR (std::abs (svfResponse (c, 0.0)), 0.0, 1e-6);
            EXPECT_NEAR (std::abs (svfResponse (c, 3.14159)), 0.0, 1e-3);
        }
    }
}

TEST (SectionDesigner, WideNotchKeepsBothPoles)
{
    auto spec = familySpec (1, 3, 2000.0f);
    // With q = 0.3 the denominator S^2 + 3.333 S + 1 has the real roots -3 and -1/3. A
    // transformation that treated the poles as a conjugate pair, or kept just one of them, would
    // change the width of the notch.
    spec.q = 0.3f;
    expectSameResponse (designSections (spec, nullptr, sampleRate), designSecondOrder (3, 2, 0, 2000.0f, 0.3f, 0.0f, sampleRate, 0.15f),
                        "wide notch");
}

TEST (SectionDesigner, HighpassFamiliesPassHighFrequenciesAtUnity)
{
    for (const int family : { 1, 2, 3, 4, 5 })
    {
        auto spec = familySpec (family, 1, 1000.0f);
        spec.passbandRippleDb = 1.0f;
        const auto c = designSections (spec, nullptr, sampleRate);
        // S grows without bound towards Nyquist, so the S^2 terms dominate and mixHigh alone is
        // the gain there.
        EXPECT_NEAR (c.mixHigh, 1.0f, 1e-5) << family;
        EXPECT_NEAR (std::abs (svfResponse (c, 3.14159)), 1.0, 1e-4) << family;
        // Chebyshev II and elliptic sections keep finite zeros: their DC gain is the stop-band level.
        if (family <= 3)
        {
            EXPECT_NEAR (std::abs (svfResponse (c, 0.0)), 0.0, 1e-6) << family;
        }
        else
        {
            EXPECT_LT (std::abs (svfResponse (c, 0.0)), 0.2) << family;
        }
    }
}

TEST (SectionDesigner, LowpassFamiliesHaveTheirNormalisation)
{
    const double cutoff = angleOf (1000.0, sampleRate);
    // -3 dB at the cutoff for Butterworth, Bessel, Chebyshev II and elliptic; the ripple band edge for Chebyshev I.
    for (const int family : { 1, 2, 4, 5 })
        EXPECT_NEAR (decibels (std::abs (svfResponse (designSections (familySpec (family, 0, 1000.0f), nullptr, sampleRate), cutoff))),
                     decibels (std::sqrt (0.5)), 1e-3)
            << family;
    // The second-order Chebyshev I is normalised at DC, the bottom of its ripple: it rises by the
    // ripple in between and is back at 0 dB at the band edge.
    auto chebyshev = familySpec (3, 0, 1000.0f);
    // A 2 dB ripple is large enough to separate the levels. The second-order Chebyshev polynomial
    // 2 x^2 - 1 is -1 at x = 0 and +1 at x = 1, which gives DC and band edge the same level, and
    // it is 0 at x = 0.707, where the response peaks 2 dB higher.
    chebyshev.passbandRippleDb = 2.0f;
    const auto section = designSections (chebyshev, nullptr, sampleRate);
    EXPECT_NEAR (decibels (std::abs (svfResponse (section, cutoff))), 0.0, 1e-3);
    EXPECT_NEAR (std::abs (svfResponse (section, 0.0)), 1.0, 1e-5);
    double peak = 0.0;
    // The scan runs in 1001 points from DC to the cutoff, and the peak is expected near i = 707.
    // Starting from 0 dB loses nothing, as the section sits at 0 dB at DC.
    for (int i = 0; i <= 1000; ++i)
        peak = std::max (peak, decibels (std::abs (svfResponse (section, cutoff * i / 1000.0))));
    EXPECT_NEAR (peak, 2.0, 1e-3);
}

TEST (SectionDesigner, BellsAllpassesAndTypeNineDesignTheLowpass)
{
    for (const int family : { 1, 2, 3, 4, 5 })
    {
        const auto lowpass = designSections (familySpec (family, 0, 1500.0f), nullptr, sampleRate);
        // Type 9 is the low-pass here, whereas designSecondOrder takes 9 as the band-pass. The two
        // numberings must not be merged without care.
        for (const int type : { 4, 5, 8, 9, 12 })
        {
            auto spec = familySpec (family, type, 1500.0f);
            // A gain that would be plainly audible in a bell shows, through the exact comparison,
            // that the low-pass path ignores it.
            spec.gainDb = 6.0f;
            EXPECT_EQ (designSections (spec, nullptr, sampleRate), lowpass) << "family " << family << " type " << type;
        }
    }
}

TEST (SectionDesigner, FamilyShelvesReachTheirGain)
{
    for (const int family : { 1, 2, 3 })
    {
        // Cut and boost are both covered, because the gain moves poles and zeros in opposite
        // directions.
        for (const float gainDb : { -9.0f, 6.0f })
        {
            auto low = familySpec (family, 6, 800.0f);
            low.gainDb = gainDb;
            const auto lowShelf = designSections (low, nullptr, sampleRate);
            EXPECT_NEAR (decibels (std::abs (svfResponse (lowShelf, 0.0))), gainDb, 1e-3) << family;
            // The far end is checked just below Nyquist with a wider bound than at DC.
            EXPECT_NEAR (decibels (std::abs (svfResponse (lowShelf, 3.14159))), 0.0, 0.02) << family;

            auto high = familySpec (family, 7, 800.0f);
            high.gainDb = gainDb;
            const auto highShelf = designSections (high, nullptr, sampleRate);
            EXPECT_NEAR (decibels (std::abs (svfResponse (highShelf, 0.0))), 0.0, 1e-3) << family;
            EXPECT_NEAR (decibels (std::abs (svfResponse (highShelf, 3.14159))), gainDb, 0.02) << family;
        }
    }
}

TEST (SectionDesigner, ButterworthSectionFamilyRefusesOtherTypes)
{
    // Family 6 accepts just types 0 and 1. Other types give the pass-through set, unlike families
    // 1 to 5, which turn unsupported types into the low-pass.
    for (const int type : { 2, 3, 4, 6, 7, 8 })
        EXPECT_EQ (designSections (familySpec (6, type, 1000.0f), nullptr, sampleRate), SvfCoefficients::passThrough()) << type;
}

TEST (SectionDesigner, WarpCorrectedFamiliesMatchTheClassicWarpedSection)
{
    // 9000 Hz is high enough for the compression to matter: W = 2 tan (omega / 2) is 1.336, and
    // dividing by sqrt (1 + 0.15 * W * W) = 1.126 leaves about 1.187.
    auto spec = familySpec (1, 0, 9000.0f, 0);
    const auto classic = designSecondOrder (0, 0, 0, 9000.0f, 0.70710677f, 0.0f, sampleRate, 0.15f);
    expectSameResponse (designSections (spec, nullptr, sampleRate), classic, "warp corrected");
    // The prototype path compresses with its own constant.
    spec.prewarpConstant = 0.0f;
    // With the constant at 0 the divisor is 1, so W stays at its full value and the gain must
    // exceed that of the compressed section.
    EXPECT_GT (designSections (spec, nullptr, sampleRate).g, classic.g);
}

TEST (SectionDesigner, EllipticCacheIsFilledAndReused)
{
    auto spec = familySpec (5, 0, 1000.0f);
    spec.passbandRippleDb = 0.5f;
    spec.selectivity = 3.0f;
    EllipticPrototypeCache cache;
    const auto first = designSections (spec, &cache, sampleRate);
    // A fatal assertion, because the checks below read cache fields that mean nothing unless the
    // first design filled them.
    ASSERT_EQ (cache.valid, 1);
    EXPECT_EQ (cache.order, 2);
    EXPECT_EQ (cache.rippleDb, 0.5f);
    EXPECT_EQ (cache.selectivity, 3.0f);
    EXPECT_EQ (cache.zeroCount, 2u);
    EXPECT_EQ (cache.poleCount, 2u);
    // Exact equality: going through the cache must not change a single coefficient.
    EXPECT_EQ (first, designSections (spec, nullptr, sampleRate));

    // A retune reads the cached prototype: doubled cached roots design the section whose analog
    // frequency W = 2 tan (omega / 2) is twice as high.
    for (auto& z : cache.zeros)
        z *= 2.0f;
    for (auto& p : cache.poles)
        p *= 2.0f;
    // Order, ripple and selectivity are untouched, so the altered roots must be used as they are.
    // A repeated search would restore them and give the 1000 Hz section again.
    const auto fromCache = designSections (spec, &cache, sampleRate);
    auto doubled = spec;
    // Solves W' = 2 W for the frequency. At 1000 Hz the tangent is 0.06554; doubled, its
    // arctangent is 0.13034, which is about 1991.5 Hz. Plain 2000 Hz would be wrong because the
    // bilinear mapping is not linear.
    doubled.frequencyHz = float (sampleRate / std::numbers::pi * std::atan (2.0 * std::tan (std::numbers::pi * 1000.0 / sampleRate)));
    expectSameResponse (fromCache, designSections (doubled, nullptr, sampleRate), "cached prototype", 1e-4);

    // A new ripple searches again and refills the cache.
    spec.passbandRippleDb = 1.0f;
    [[maybe_unused]] const auto redesigned = designSections (spec, &cache, sampleRate);
    EXPECT_EQ (cache.rippleDb, 1.0f);
    // The refill also has to overwrite the roots doubled above, not merely update the stored
    // ripple.
    EXPECT_NEAR (std::abs (cache.zeros[0]), 3.0f, 1e-4);
}

TEST (SectionDesigner, EllipticSelectivityIsLimited)
{
    auto spec = familySpec (5, 0, 1000.0f);
    // The design limits are 1.05 and 32. Requests of 0.5 and 100 must give exactly the sets of the
    // nearer limit, so the value is limited before it influences anything else.
    spec.selectivity = 1.05f;
    const auto narrowest = designSections (spec, nullptr, sampleRate);
    spec.selectivity = 0.5f;
    EXPECT_EQ (designSections (spec, nullptr, sampleRate), narrowest);
    spec.selectivity = 32.0f;
    const auto widest = designSections (spec, nullptr, sampleRate);
    spec.selectivity = 100.0f;
    EXPECT_EQ (designSections (spec, nullptr, sampleRate), widest);
}

TEST (SectionDesigner, StateSpaceKindAndFirstOrderSections)
{
    auto spec = familySpec (3, 0, 4000.0f);
    spec.structureKind = 1;
    const auto kind1 = designSections (spec, nullptr, sampleRate);
    EXPECT_EQ (kind1.structureKind, 1);
    spec.structureKind = 0;
    expectSameResponse (kind1, designSections (spec, nullptr, sampleRate), "kind 1");

    // order 1: a first-order Butterworth lowpass, Omega_c / (s + Omega_c) under the bilinear transform.
    spec.family = 1;
    spec.order = 1;
    const auto firstOrder = designSections (spec, nullptr, sampleRate);
    // With k = 2 the denominator is (S + 1)^2. One factor cancels against the numerator, which is
    // how a second-order structure carries a first-order filter.
    EXPECT_EQ (firstOrder.k, 2.0f);
    const double w = 2.0 * std::tan (0.5 * angleOf (4000.0, sampleRate));
    for (const double omega : { 0.0, 0.3, 1.0, 2.5 })
    {
        const cd expected = w / (cd (0.0, 2.0 * std::tan (0.5 * omega)) + w);
        EXPECT_LT (std::abs (svfResponse (firstOrder, omega) - expected), 1e-5) << omega;
    }
}

TEST (SectionDesigner, UnusableInputDesignsTheFallbackOrPassesThrough)
{
    auto spec = familySpec (2, 0, std::numeric_limits<float>::quiet_NaN());
    auto reference = familySpec (2, 0, 1000.0f);
    EXPECT_EQ (designSections (spec, nullptr, 96000.0), designSections (reference, nullptr, 44100.0));
    // The frequency is made valid again so that only the zero sample rate can trigger the
    // fallback.
    spec.frequencyHz = 1000.0f;
    EXPECT_EQ (designSections (spec, nullptr, 0.0), designSections (reference, nullptr, 44100.0));
    auto shelf = familySpec (1, 6, 1000.0f);
    // An unusable gain has no substitute value, so the shelf becomes a pass-through instead of a
    // fallback design.
    shelf.gainDb = std::numeric_limits<float>::infinity();
    EXPECT_EQ (designSections (shelf, nullptr, sampleRate), SvfCoefficients::passThrough());
}

TEST (SectionDesigner, DesignsAllocateNothing)
{
    // The list is completed before counting starts, since push_back allocates. It holds 4 * 7 * 8
    // * 4 = 896 specs.
    std::vector<FilterDesignSpec> specs;
    for (const int method : { 0, 1, 2, 3 })
        for (const int family : { 0, 1, 2, 3, 4, 5, 6 })
            for (const int type : { 0, 1, 2, 3, 4, 6, 7, 8 })
                for (const int kind : { 0, 1, 2, 4 })
                {
                    auto spec = familySpec (family, type, 1234.0f, method);
                    spec.structureKind = kind;
                    spec.gainDb = 5.0f;
                    specs.push_back (spec);
                }
    // Shared by the whole run and empty at the start, so the first elliptic design has to search
    // for its roots while allocations are being counted.
    EllipticPrototypeCache cache;
    float sink = 0.0f;
    t2test::AllocationCounter counter;
    // Summing a coefficient makes the results observable, and a NaN or infinity in any addend
    // would carry through to the final check.
    for (const auto& spec : specs)
        sink += designSections (spec, &cache, sampleRate).g;
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_TRUE (std::isfinite (sink));
}

} // namespace section_designer_test
