/*
 * Converts float parameter values to display text and typed text back to values. getFloatAttrs
 * chooses the pair of conversions from the attribute text and hands both to JUCE. The numeric
 * units share one parser, while colours go through a table of four names, compared only after the
 * text has been normalised.
 */
#include "plugin/params/ParamHelpers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace core::gui::paramHelpers
{
namespace
{
struct ColourName
{
    juce::String name;
    float value;
};

/** Made once, on first use, and shared by every parameter of the process. */
const std::array<ColourName, 4>& colourNames()
{
    // saturationColourName uses the position as an index, so entry i must hold the value i / 4.
    static const std::array<ColourName, 4> names { { { "dense", 0.0f }, { "pure", 0.25f }, { "raise", 0.5f }, { "juice", 0.75f } } };
    return names;
}

juce::String normaliseColourText (const juce::String& text)
{
    // Spaces, "<", ">" and "-" survive so that a blend can still be split afterwards. Digits and
    // points do not, so numbers have to be read from the original text.
    return text.trim().toLowerCase().retainCharacters ("abcdefghijklmnopqrstuvwxyz<>- ");
}

std::optional<float> colourOfNormalisedName (const juce::String& name)
{
    for (const auto& colour : colourNames())
        if (name == colour.name)
            return colour.value;
    if (name == "juicy" || name == "juce")
        return 0.75f;
    return std::nullopt;
}
} // namespace

std::function<juce::String (float, int)> doubleDigitLabel (juce::String unit)
{
    return [unit = std::move (unit)] (float value, int) { return juce::String (value, 2) + unit; };
}

std::function<juce::String (float, int)> doubleDigitIntLabel (juce::String unit)
{
    return [unit = std::move (unit)] (float value, int) {
        // A value outside the int range (or NaN) would make the cast undefined.
        const double truncated = std::isfinite (value) ? std::trunc (static_cast<double> (value)) : 0.0;
        // The limits are applied in double because a float cannot hold 2147483647 and would round
        // it up, out of the int range.
        const double limited = std::clamp (truncated, -2147483648.0, 2147483647.0);
        return juce::String (static_cast<int> (limited)) + unit;
    };
}

float doubleDigitValue (const juce::String& text)
{
    // Dropping the letters lets the labels made above read back: "-0.10 dB" becomes "-0.10".
    return static_cast<float> (text.trim().retainCharacters ("1235467890.-").getDoubleValue());
}

juce::String saturationColourName (float value)
{
    // std::clamp would let NaN through, and the cast to an index below would then be undefined.
    if (std::isnan (value))
        value = 0.0f;
    value = std::clamp (value, 0.0f, 1.0f);
    if (value == 1.0f)
        value = 0.0f;
    // Rounds to the nearest quarter, halves upward: 0.3 gives floor(1.7) = 1, "pure". 0.9 gives
    // floor(4.1) = 4, which the modulo brings back to 0, "dense".
    const auto index = static_cast<std::size_t> (std::floor (4.0f * value + 0.5f)) % 4;
    return colourNames()[index].name;
}

std::optional<float> saturationColourOfName (const juce::String& text)
{
    return colourOfNormalisedName (normaliseColourText (text));
}

float saturationColourValue (const juce::String& text)
{
    const auto normalised = normaliseColourText (text);
    if (const auto whole = colourOfNormalisedName (normalised))
        return *whole;

    const juce::String separator = normalised.contains (" <-> ") ? " <-> " : "<->";
    if (const int at = normalised.indexOf (separator); at >= 0)
    {
        const auto a = colourOfNormalisedName (normaliseColourText (normalised.substring (0, at)));
        const auto b = colourOfNormalisedName (normaliseColourText (normalised.substring (at + separator.length())));
        if (a && b)
        {
            float distance = *b - *a;
            // A second colour below the first is reached by going on past 1: "juice <-> dense" has
            // distance -0.75 + 1 = 0.25, so its middle is 0.875.
            if (distance < 0.0f)
                distance += 1.0f;
            const float halfWay = std::clamp (*a + distance / 2.0f, 0.0f, 1.0f);
            // 1 and 0 are the same point: "juice <-> pure" lands on 0.75 + 0.25 = 1 and gives 0.
            return halfWay == 1.0f ? 0.0f : halfWay;
        }
    }

    // Also reached by a blend with an unknown name. Text that does not start with a number reads
    // as 0, which is "dense".
    return std::clamp (static_cast<float> (text.getDoubleValue()), 0.0f, 1.0f);
}

juce::AudioParameterFloatAttributes getFloatAttrs (const juce::String& attribute, bool isMeta)
{
    auto attributes = juce::AudioParameterFloatAttributes()
                          .withMeta (isMeta)
                          .withAutomatable (true)
                          .withInverted (false)
                          .withCategory (juce::AudioProcessorParameter::genericParameter);

    // Captures the local attributes by reference, so it must not outlive this call. Each "with"
    // call returns a changed copy, which is why the result is returned.
    const auto withUnit = [&] (const char* label, std::function<juce::String (float, int)> toText) {
        return attributes.withLabel (label).withStringFromValueFunction (std::move (toText)).withValueFromStringFunction (doubleDigitValue);
    };

    if (attribute == "DB")
        return withUnit (" dB", doubleDigitLabel (" dB"));
    if (attribute == "PCT")
        return withUnit ("%", doubleDigitIntLabel ("%"));
    if (attribute == "SEC")
        return withUnit (" s", doubleDigitLabel (" s"));
    if (attribute == "SAT_COLOR")
        return attributes.withStringFromValueFunction ([] (float value, int) { return saturationColourName (value); })
            .withValueFromStringFunction (saturationColourValue);
    return attributes;
}
} // namespace core::gui::paramHelpers
