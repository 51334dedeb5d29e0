#include "dsp/filters/design/AnalogEvaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace analog_evaluation_test
{

using namespace core::dsp::modern_filter_detail;

TEST (AnalogEvaluation, MagnitudeOfSectionsAndItsGuards)
{
    // Resonant lowpass: |H(j1)| = Q.
    const auto lowpass = makeSecondOrderSection (0.0f, 0.0f, 1.0f, 1.0f, 0.2f, 1.0f);
    EXPECT_NEAR (analogSectionMagnitude (lowpass, 1.0f), 5.0f, 1e-5);
    EXPECT_NEAR (analogSectionMagnitude (lowpass, 0.0f), 1.0f, 1e-7);
    // First order (s + 2) / (s + 1) at omega = 1: sqrt (5 / 2).
    EXPECT_NEAR (analogSectionMagnitude (makeFirstOrderSection (1.0f, 2.0f, 1.0f, 1.0f), 1.0f), std::sqrt (2.5), 1e-6);
    // A vanishing denominator, and a non-finite result, count as 1.
    EXPECT_EQ (analogSectionMagnitude (makeSecondOrderSection (1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f), 1.0f), 1.0f);
    EXPECT_EQ (analogSectionMagnitude (makeSecondOrderSection (INFINITY, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f), 1.0f), 1.0f);
}

TEST (AnalogEvaluation, ReferenceGainEstimatesThePeak)
{
    struct Case
    {
        AnalogSection section;
        float omega;
        float expected;
    };
    const Case cases[] = {
        { makeSecondOrderSection (0.0f, 0.0f, 4.0f, 1.0f, 0.2f, 4.0f), 0.0f, 10.0f },     // resonance Q 10 at its natural frequency 2
        { makeSecondOrderSection (3.0f, 0.0f, 0.0f, 1.0f, 2.0f, 1.0f), 0.0f, 3.0f },      // highpass: the high-frequency ratio
        { makeFirstOrderSection (0.0f, 0.5f, 1.0f, 0.25f), 0.0f, 2.0f },                  // first-order lowpass: its DC gain
        { makeSecondOrderSection (0.0f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f), 0.0f, 1.0f },      // band-pass peak at the natural frequency
    };
    for (const auto& c : cases)
        EXPECT_NEAR (sectionReferenceGain (c.section, c.omega), c.expected, 1e-4 * c.expected) << c.expected;
}

TEST (AnalogEvaluation, HalfPowerFrequencyOfAPrototype)
{
    PrototypeRoots butterworth;
    butterworth.poles = { std::polar (1.0f, 0.75f * float (std::numbers::pi)), std::polar (1.0f, -0.75f * float (std::numbers::pi)) };
    butterworth.poleCount = 2;
    EXPECT_NEAR (prototypeMagnitude ({}, butterworth.poleSpan(), 1.0f), std::sqrt (0.5), 1e-6);
    scaleRoots (butterworth, 0.5f);
    EXPECT_NEAR (halfPowerFrequency (butterworth, 1.0e-6f, 10.0f, 72), 2.0f, 1e-5);
}

} // namespace analog_evaluation_test
