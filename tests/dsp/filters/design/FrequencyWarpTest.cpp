/*
 * Pins down the frequency mapping that filter design starts from, then the correction that
 * compresses the analog frequency axis. Mapping is checked against closed-form half-angles,
 * including the values that replace unusable input. The correction is checked by evaluating each
 * corrected section at one frequency and its original at the compressed one, where the magnitudes
 * must agree. Because magnitudes say nothing about signs, separate checks cover the signs of the
 * coefficients.
 */
#include "dsp/filters/design/FrequencyWarp.h"

#include "tests/dsp/filters/design/DesignTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace frequency_warp_test
{

using namespace core::dsp::modern_filter_detail;
using t2test::design::analogResponse;

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
}

TEST (FrequencyWarp, MapsFrequenciesAndFallsBackForUnusableInput)
{
    struct Case
    {
        float hz;
        double sampleRate;
        double halfAngle;
    };
    // If either the frequency or the rate is unusable, both are replaced: infinite Hz at 96000
    // gives pi * 1000 / 44100, about 0.0712, and not pi / 96.
    const double fallback = std::numbers::pi * 1000.0 / 44100.0;
    // The half-angle is kept strictly between 0 and pi / 2, so its tangent is neither zero nor
    // unbounded, even for a negative frequency or one above Nyquist.
    const Case cases[] = {
        { 1000.0f, 48000.0, std::numbers::pi / 48.0 },
        { 1000.0f, 96000.0, std::numbers::pi / 96.0 },
        { notANumber, 48000.0, fallback },
        { std::numeric_limits<float>::infinity(), 96000.0, fallback },
        { 1000.0f, 0.0, fallback },
        { 1000.0f, -48000.0, fallback },
        { 1000.0f, std::numeric_limits<double>::quiet_NaN(), fallback },
        { 30000.0f, 48000.0, 0.5 * 3.1415918 },    // above Nyquist: just below pi
        { 0.0f, 48000.0, 5.0e-9 },                 // DC: the smallest half-angle
        { -200.0f, 48000.0, 5.0e-9 },
    };
    for (const auto& c : cases)
    {
        const auto m = mapFrequency (c.hz, c.sampleRate);
        // The tolerance is relative because an absolute 1e-6 would accept almost anything near the
        // 5.0e-9 floor.
        EXPECT_NEAR (m.halfAngle, c.halfAngle, 1e-6 * c.halfAngle) << c.hz << " Hz at " << c.sampleRate;
        EXPECT_FLOAT_EQ (m.t, std::tan (m.halfAngle)) << c.hz;
        EXPECT_FLOAT_EQ (m.w, 2.0f * m.t);
    }
}

TEST (FrequencyWarp, CompressionNeedsAPositiveConstant)
{
    // With these numbers 2 / sqrt (1.6) is about 1.581.
    EXPECT_FLOAT_EQ (compressWarp (2.0f, 0.15f), 2.0f / std::sqrt (1.0f + 0.15f * 4.0f));
    for (const float c : { 0.0f, -0.15f, notANumber })
        EXPECT_EQ (compressWarp (2.0f, c), 2.0f) << c;
    // Infinity would pass a plain test for a positive constant, and the formula would then give 0;
    // the input has to come back unchanged instead.
    EXPECT_EQ (compressWarp (2.0f, std::numeric_limits<float>::infinity()), 2.0f);
    // The compressed angle of an angle is the angle of the compressed W.
    EXPECT_NEAR (compressAngle (1.0f, 0.15f), 2.0 * std::atan (compressWarp (2.0f * std::tan (0.5f), 0.15f) / 2.0), 1e-6);
}

TEST (FrequencyWarp, GuardedSquareRootToleratesOnlyRounding)
{
    EXPECT_EQ (guardedSqrt (4.0f), 2.0f);
    // A radicand of -1.0e-7 counts as rounding and gives 0, while -1.0e-5 is a real failure and
    // gives NaN, so the limit lies between the two.
    EXPECT_EQ (guardedSqrt (-1.0e-7f), 0.0f);
    EXPECT_TRUE (std::isnan (guardedSqrt (-1.0e-5f)));
}

// The corrected section at Omega has the magnitude of the original at Omega / sqrt (1 + c Omega^2).
TEST (FrequencyWarp, CorrectionMovesTheMagnitudeResponse)
{
    // The last entry has a leading denominator coefficient of 2, so the correction cannot assume a
    // denominator normalised to 1.
    const AnalogSection sections[] = {
        makeSecondOrderSection (0.0f, 0.0f, 0.04f, 1.0f, 0.28f, 0.04f),       // lowpass
        makeSecondOrderSection (1.0f, 0.0f, 0.0f, 1.0f, 0.5f, 1.3f),          // highpass
        makeSecondOrderSection (1.0f, 0.9f, 2.2f, 1.0f, 0.3f, 2.2f),          // bell
        makeSecondOrderSection (1.0f, 0.0f, 0.7f, 1.0f, 0.2f, 0.7f),          // notch
        makeSecondOrderSection (1.0f, -1.1f, 3.0f, 1.0f, 1.1f, 3.0f),         // allpass
        makeSecondOrderSection (0.3f, 2.0f, 0.5f, 2.0f, 1.5f, 0.9f),          // arbitrary
    };
    for (const float c : { 0.15f, 0.05f, 0.5f })
    {
        for (const auto& section : sections)
        {
            const auto corrected = warpCorrectSecondOrder (section, c);
            for (const double omega : { 0.0, 0.1, 0.7, 1.5, 3.0, 10.0, 100.0 })
            {
                // The mapped frequency levels off at 1 / sqrt (c). For c = 0.15 and omega = 100 it
                // is about 2.581, against a limit of 2.582, so a corrected lowpass no longer falls
                // to zero at high frequencies.
                const double mapped = omega / std::sqrt (1.0 + c * omega * omega);
                EXPECT_NEAR (std::abs (analogResponse (corrected, omega)), std::abs (analogResponse (section, mapped)),
                             2e-5 * (1.0 + std::abs (analogResponse (section, mapped))))
                    << "c " << c << " omega " << omega << " den " << section.den[1];
            }
        }
    }

    for (const float c : { 0.15f, 0.5f })
    {
        for (const auto& section : { makeFirstOrderSection (0.0f, 0.3f, 1.0f, 0.3f), makeFirstOrderSection (1.0f, 0.0f, 1.0f, 2.0f),
                                     makeFirstOrderSection (-1.0f, 0.8f, 1.0f, 0.8f) })
        {
            const auto corrected = warpCorrectFirstOrder (section, c);
            // The magnitude check below cannot see this sign: -s + 0.8 and s + 0.8 are equally
            // large on the j omega axis, yet only the first makes an allpass over s + 0.8.
            EXPECT_EQ (std::signbit (corrected.num[0]), std::signbit (section.num[0]));
            for (const double omega : { 0.0, 0.2, 1.0, 4.0, 50.0 })
            {
                const double mapped = omega / std::sqrt (1.0 + c * omega * omega);
                EXPECT_NEAR (std::abs (analogResponse (corrected, omega)), std::abs (analogResponse (section, mapped)), 2e-5)
                    << "c " << c << " omega " << omega;
            }
        }
    }
}

// The correction formula fixes only the magnitude of the middle coefficient; taking it positive
// would turn an allpass into a flat wire, so its sign is kept.
TEST (FrequencyWarp, CorrectionKeepsAnAllpassAnAllpass)
{
    const auto allpass = makeSecondOrderSection (1.0f, -0.9f, 0.8f, 1.0f, 0.9f, 0.8f);
    const auto corrected = warpCorrectSecondOrder (allpass, 0.15f);
    // An allpass needs a numerator equal to the denominator with the middle sign flipped. The
    // checks below therefore compare the coefficients directly, since a flat wire would also have
    // magnitude 1.
    EXPECT_LT (corrected.num[1], 0.0f);
    EXPECT_FLOAT_EQ (corrected.num[1], -corrected.den[1]);
    EXPECT_FLOAT_EQ (corrected.num[0], corrected.den[0]);
    EXPECT_FLOAT_EQ (corrected.num[2], corrected.den[2]);
}

TEST (FrequencyWarp, CorrectionOfAnImpossibleSectionFails)
{
    // p1^2 + 2 p0 (c p0 - p2 + p2') far below zero cannot be rounding: NaN marks the failure.
    const auto corrected = warpCorrectSecondOrder (makeSecondOrderSection (-0.5f, 1.0f, -4.0f, 1.0f, 1.0f, 1.0f), 0.15f);
    EXPECT_TRUE (std::isnan (corrected.num[1]));
}

} // namespace frequency_warp_test
