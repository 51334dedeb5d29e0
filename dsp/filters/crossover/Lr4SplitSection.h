#pragma once

#include "dsp/filters/Float4.h"
#include "dsp/filters/design/SvfCoefficients.h"
#include "dsp/filters/svf/SvfCoefficientBank.h"

#include <array>

namespace core::dsp
{
/** One second-order Butterworth section of a fourth-order Linkwitz-Riley split: its coefficient
    record broadcast to four lanes, the integrator states of each lane for the two-lane (stereo)
    path and one scalar pair for the one-channel path. */
struct Lr4SplitSection
{
    modern_filter_detail::SvfCoefficients coefficients = modern_filter_detail::SvfCoefficients::passThrough();
    modern_filter_detail::SvfCoefficientBank primaryBank = modern_filter_detail::SvfCoefficientBank::broadcast (coefficients);
    modern_filter_detail::SvfCoefficientBank secondaryBank = primaryBank;
    Float4 laneS1 {}, laneS2 {};
    float s1 = 0.0f, s2 = 0.0f;

    void clearState() noexcept
    {
        laneS1 = Float4 {};
        laneS2 = Float4 {};
        s1 = s2 = 0.0f;
    }
};

/** Sections 0 and 1 lowpass, section 2 highpass, all at the split frequency. */
using Lr4SplitSections = std::array<Lr4SplitSection, 3>;

/** A split frequency as the splits accept it: a non-finite value becomes 1000 Hz, and nothing
    lies below 30 Hz. */
[[nodiscard]] float lr4SplitFrequency (float requestedHz) noexcept;

/** Designs the three sections at hz (already accepted by lr4SplitFrequency) and the rate:
    second-order Butterworth (Q 0.70710677) with the plain bilinear pre-warp. States are kept. */
void designLr4Sections (Lr4SplitSections& sections, float hz, double sampleRate) noexcept;
} // namespace core::dsp
