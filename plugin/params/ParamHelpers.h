#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <optional>

namespace core::gui::paramHelpers
{
/* Value texts of float parameters: what a host shows for a real value and how a typed text
   reads back. Each text function builds one string per call and may run on any thread that
   asks a parameter for its text (never the audio thread). The maximum length a host passes
   is ignored. */

/** The value with exactly two decimals, then the unit: -0.1 with " dB" shows "-0.10 dB". */
[[nodiscard]] std::function<juce::String (float, int)> doubleDigitLabel (juce::String unit);

/** The value truncated toward zero, then the unit: 49.9 with "%" shows "49%". */
[[nodiscard]] std::function<juce::String (float, int)> doubleDigitIntLabel (juce::String unit);

/** The typed text, trimmed and reduced to digits, "." and "-", read as a number as far as it is
    one (an empty remainder reads as 0): "+2.5dB" reads 2.5, "1e3 dB" reads 13. */
[[nodiscard]] float doubleDigitValue (const juce::String& text);

/** The saturation colour at a value in [0, 1]: "dense" 0, "pure" 0.25, "raise" 0.5, "juice"
    0.75, on a circle (0.875 and above, and 1 itself, show "dense"). */
[[nodiscard]] juce::String saturationColourName (float value);

/** The colour value of a name ("juicy" and "juce" read as "juice"), of a blend "a <-> b" (the
    point half-way from a up to b round the circle), or else of the text read as a number and
    clamped to [0, 1]. */
[[nodiscard]] float saturationColourValue (const juce::String& text);

/** The value of a single colour name after the text has been normalised, or nothing. */
[[nodiscard]] std::optional<float> saturationColourOfName (const juce::String& text);

/** The attributes of a float parameter for its unit attribute text ("DB", "PCT", "SEC",
    "SAT_COLOR"; any other text keeps JUCE's default texts), created as a meta parameter when
    `isMeta` is set. Automatable, not inverted, generic category. */
[[nodiscard]] juce::AudioParameterFloatAttributes getFloatAttrs (const juce::String& attribute, bool isMeta);
} // namespace core::gui::paramHelpers
