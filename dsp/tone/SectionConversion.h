#pragma once

#include "dsp/filters/design/AnalogSection.h"
#include "dsp/filters/design/DigitalBiquad.h"
#include "dsp/filters/design/SvfCoefficients.h"

#include <cstdint>
#include <optional>

/** Turns one analog section of the prototype section designer into one state-variable coefficient
    set for a tone band stage: an optional magnitude-preserving frequency warp, then either a
    digital design (bilinear with matched magnitudes, matched highpass, allpass, the magnitude-
    matched designs or the imaginary-axis zero matching) converted to the state-variable form, or
    the plain bilinear mapping of the section itself.

    Every failure gives the pass-through set, so a failing section drops out of a cascade instead
    of silencing it. Pure functions; no allocation; any thread (the audio thread included). */
namespace Tessel2::tone_design
{
using core::dsp::modern_filter_detail::AnalogSection;
using core::dsp::modern_filter_detail::DigitalBiquad;
using core::dsp::modern_filter_detail::SvfCoefficients;

/** What the conversion reads of a stage design. */
struct SectionConversionRequest
{
    std::int32_t responseType = 0;
    std::int32_t prototype = 0;
    std::int32_t method = 0;
    std::int32_t structure = 0;
    std::int32_t warpMode = 0;      ///< 1: the methods path re-fits sections to the warped magnitude
    std::int32_t matchedVariant = 0;
    float warpConstant = 0.15f;     ///< c of the methods path's warp
    float prototypeWarp = 0.15f;    ///< c of the section-designer path's warp
    float frequencyHz = 1000.0f;
    float gainDb = 0.0f;
};

/** The section whose magnitude at W equals this one's at W / sqrt (1 + c W^2). The rewritten
    leading and middle coefficients of a second-order section come out non-negative (the phase
    becomes minimum phase); a radicand below -1e-6 gives NaN, which later checks turn into the
    pass-through set. */
[[nodiscard]] AnalogSection warpSectionMagnitude (const AnalogSection& section, float c) noexcept;

/** A first-order section (b1 s + b0) / (a1 s + a0) as the second-order section with the same
    response and a double pole at -2p, p = a0 / (2 a1); nothing when p is not positive or a
    value is not finite. */
[[nodiscard]] std::optional<AnalogSection> liftFirstOrderSection (const AnalogSection& section) noexcept;

/** The plain bilinear mapping of a second-order section (kind 0). */
[[nodiscard]] SvfCoefficients bilinearSectionToSet (const AnalogSection& section) noexcept;

/** A digital biquad as a kind-0 set. */
[[nodiscard]] SvfCoefficients biquadToSet (const DigitalBiquad& biquad) noexcept;

/** Method 1 for a second-order section (allpass, matched highpass, or the magnitude-matched
    bilinear lowpass); the identity biquad when it fails. */
[[nodiscard]] DigitalBiquad transformedSectionBiquad (const AnalogSection& section, const SectionConversionRequest& request) noexcept;

/** Method 3 for a second-order section: the digital design, or nothing when the response type has
    none (notch, shelves, types above 9) and the section goes to the bilinear mapping. */
[[nodiscard]] std::optional<DigitalBiquad> matchedSectionBiquad (const AnalogSection& section, const SectionConversionRequest& request,
                                                                 double sampleRate) noexcept;

/** The methods path (methods 1 and 3) for one section. */
[[nodiscard]] SvfCoefficients convertMethodsSection (const AnalogSection& section, const SectionConversionRequest& request,
                                                     double sampleRate) noexcept;

/** The section-designer path (plain bilinear mapping, or kind-1 sets for structure 1). */
[[nodiscard]] SvfCoefficients convertDesignerSection (const AnalogSection& section, const SectionConversionRequest& request) noexcept;
} // namespace Tessel2::tone_design
