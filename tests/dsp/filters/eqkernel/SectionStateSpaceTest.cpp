#include "dsp/filters/eqkernel/SarkkaSection.h"
#include "dsp/filters/eqkernel/SectionStateSpace.h"
#include "tests/dsp/filters/eqkernel/EqKernelTestHelpers.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace section_state_space_test
{

using namespace core::dsp::modern_filter_detail;
using namespace t2test::eqkernel;

namespace
{
std::vector<double> impulseResponse (const SarkkaStateSpaceSet& set, const int length)
{
    StateSpaceChannelState state;
    std::vector<double> out;
    for (int n = 0; n < length; ++n)
        out.push_back (stepStateSpaceSet (state, set, n == 0 ? 1.0 : 0.0));
    return out;
}

const std::array<PreciseAnalogSection, 1> unitySection { makePreciseSecondOrder (2.0, 0.0, 0.0, 2.0, 0.0, 0.0) };
} // namespace

// A unity section is a pure delay of b - 1 samples; the half-width and the interval count are
// clamped.
TEST (SectionStateSpace, UnitySectionIsADelayOfHalfTapsMinusOne)
{
    struct Case
    {
        int halfTaps, intervals, expectedHalfTaps;
    };
    for (const auto& [halfTaps, intervals, expected] : { Case { 12, 10, 12 }, Case { 0, 10, 1 }, Case { -3, 3, 1 },
                                                        Case { 25, 2, 20 }, Case { 7, 1, 7 } })
    {
        const auto set = buildSectionStateSpace (unitySection, halfTaps, intervals, 48000.0);
        ASSERT_EQ (set.valid, 1);
        EXPECT_EQ (set.halfTaps, expected);
        EXPECT_EQ (set.latency, expected - 1);
        const auto response = impulseResponse (set, 50);
        for (int n = 0; n < 50; ++n)
            EXPECT_EQ (response[static_cast<std::size_t> (n)], n == expected - 1 ? 1.0 : 0.0) << "half-width " << halfTaps;
    }
    // Three intervals integrate as four.
    const auto three = buildSectionStateSpace (std::array { makePreciseSecondOrder (0, 0, 0.04, 1, 0.2, 0.04) }, 12, 3, 48000.0);
    const auto four = buildSectionStateSpace (std::array { makePreciseSecondOrder (0, 0, 0.04, 1, 0.2, 0.04) }, 12, 4, 48000.0);
    EXPECT_EQ (three.gamma, four.gamma);
}

// First-order sections (odd-order designs) and second-order records without s^2 terms are
// realised with one state: the cascade is neither silent nor wrong.
TEST (SectionStateSpace, FirstOrderSectionsAreRealised)
{
    const double fs = 48000.0;
    const double omega = 2.0 * pi * 2000.0 / fs;
    // (s + omega / 4) / (s + omega) and the same section written with zero s^2 coefficients.
    const std::array first { makePreciseFirstOrder (1.0, omega / 4.0, 1.0, omega) };
    const std::array asSecond { makePreciseSecondOrder (0.0, 1.0, omega / 4.0, 1.0e-40, 1.0, omega) };
    for (const auto& sections : { std::span<const PreciseAnalogSection> (first), std::span<const PreciseAnalogSection> (asSecond) })
    {
        const auto set = buildSectionStateSpace (sections, 12, 10, fs);
        ASSERT_EQ (set.valid, 1);
        EXPECT_EQ (set.order, 1);
        // The DC gain of the discretised system: d plus c (I - phi)^-1 sum gamma.
        double tapSum = 0.0;
        for (int k = 0; k <= 24; ++k)
            tapSum += set.gamma[static_cast<std::size_t> (k * 8)];
        EXPECT_NEAR (set.d + set.c[0] * tapSum / (1.0 - set.phi[0]), 0.25, 1.0e-3);
    }

    // A numerator of higher degree than its denominator cannot be realised: no set at all.
    const std::array improper { makePreciseSecondOrder (1.0, 0.0, 0.0, 0.0, 1.0, 1.0) };
    EXPECT_EQ (buildSectionStateSpace (improper, 12, 10, fs).valid, 0);
    EXPECT_EQ (buildSectionStateSpace ({}, 12, 10, fs).valid, 0);
    const std::array notFinite { makePreciseSecondOrder (0.0, 0.0, NAN, 1.0, 1.0, 1.0) };
    EXPECT_EQ (buildSectionStateSpace (notFinite, 12, 10, fs).valid, 0);
}

// The direct-mode section against the double-precision set of the same section.
TEST (SectionStateSpace, DirectSectionFollowsTheStateSpaceSet)
{
    const double fs = 44100.0;
    const double w = 2.0 * pi * 3000.0 / fs;
    const AnalogSection bell = makeSecondOrderSection (1.0f, static_cast<float> (2.0 * w / 1.5), static_cast<float> (w * w),
                                                       1.0f, static_cast<float> (w / (2.0 * 1.5)), static_cast<float> (w * w));
    const AnalogSection firstOrder = makeFirstOrderSection (0.0f, static_cast<float> (w), 1.0f, static_cast<float> (w));
    for (const auto& section : { bell, firstOrder })
    {
        const auto record = designSarkkaSection (section, 12, 10, fs);
        ASSERT_EQ (record.valid, 1);
        PreciseAnalogSection precise { section.order, {}, {} };
        for (std::size_t i = 0; i < 3; ++i)
        {
            precise.num[i] = section.num[i];
            precise.den[i] = section.den[i];
        }
        const auto set = buildSectionStateSpace (std::array { precise }, 12, 10, fs);
        SarkkaSectionState direct;
        StateSpaceChannelState reference;
        double largest = 0.0, error = 0.0;
        for (int n = 0; n < 2000; ++n)
        {
            const float x = static_cast<float> (std::sin (0.05 * n) + (n == 100 ? 1.0 : 0.0));
            const double expected = stepStateSpaceSet (reference, set, x);
            largest = std::max (largest, std::fabs (expected));
            error = std::max (error, std::fabs (stepSarkkaSection (direct, record, x) - expected));
        }
        EXPECT_LT (error, 1.0e-4 * largest) << "order " << section.order;
    }
    EXPECT_EQ (designSarkkaSection (makeSecondOrderSection (1, 0, 0, 0, 1, 1), 12, 10, fs).valid, 0);
}

} // namespace section_state_space_test
