/*
 * Converts parameter values to display text and typed text back to values. Two small helpers carry
 * the work: twoDecimals writes numbers and readNumber parses them, and the dB, percent and tape
 * attributes wrap them in lambdas that JUCE calls later. Each lambda holds its own copy of the
 * suffix or range, so it outlives the function that made it.
 */
#include "legacy/tessel/params/ValueText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace tessel2_legacy_tessel::params
{
namespace
{
// to_chars ignores the locale, so the decimal separator is always a point, which readNumber
// expects. It writes no terminator, hence the explicit length. The largest float needs 43
// characters with sign and decimals, so 64 are enough.
juce::String twoDecimals (double value)
{
    char text[64];
    const auto result = std::to_chars (text, text + sizeof (text), value, std::chars_format::fixed, 2);
    return juce::String (text, static_cast<std::size_t> (result.ptr - text));
}

juce::NormalisableRange<float> linearRange (float min, float max)
{
    return { min, max, 0.0f, 1.0f, false };
}
} // namespace

float readNumber (const juce::String& text)
{
    // Filtering also drops units and a plus sign, which from_chars would reject: "+3.5 dB" becomes
    // "3.5".
    const auto kept = text.trim().retainCharacters ("1235467890.-").toStdString();

    // The leading number: an optional minus, digits, an optional point and digits.
    std::size_t end = 0;
    if (end < kept.size() && kept[end] == '-')
        ++end;
    std::size_t digits = 0;
    while (end < kept.size() && kept[end] >= '0' && kept[end] <= '9')
        ++end, ++digits;
    if (end < kept.size() && kept[end] == '.')
    {
        ++end;
        while (end < kept.size() && kept[end] >= '0' && kept[end] <= '9')
            ++end, ++digits;
    }
    // Counts digits on both sides of the point, so ".5" is a number while "-" and "." give 0.
    if (digits == 0)
        return 0.0f;

    double value = 0.0;
    const auto [ptr, error] = std::from_chars (kept.data(), kept.data() + end, value);
    juce::ignoreUnused (ptr);
    // On overflow from_chars leaves value unchanged at 0, so infinity with the text's sign is put
    // in for the caller's range to clamp.
    if (error == std::errc::result_out_of_range)
        value = kept[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    else if (error != std::errc())
        value = 0.0;
    return static_cast<float> (value);
}

ValueToText doubleDigitLabel (juce::String suffix, float offset)
{
    return [suffix, offset] (float value, int) { return twoDecimals (static_cast<double> (value + offset)) + suffix; };
}

TextToValue doubleDigitValue (juce::String suffix, float offset)
{
    return [suffix, offset] (const juce::String& text) { return readNumber (text) + offset; };
}

// Built once, on the first call; the reference stays valid for later callers.
const juce::AudioParameterFloatAttributes& getDbAttrs()
{
    static const juce::AudioParameterFloatAttributes attributes = juce::AudioParameterFloatAttributes()
                                                                      .withLabel ("dB")
                                                                      .withStringFromValueFunction (doubleDigitLabel ("dB", 0.0f))
                                                                      .withValueFromStringFunction (doubleDigitValue ("dB", 0.0f));
    return attributes;
}

// min must differ from max, because the display divides by their difference.
juce::AudioParameterFloatAttributes getPercentAttrs (float min, float max)
{
    const auto toText = [range = linearRange (min, max)] (float value, int) {
        const float p = std::clamp ((value - range.start) / (range.end - range.start), 0.0f, 1.0f);
        return twoDecimals (static_cast<double> (p * 100.0f)) + "%";
    };
    const auto fromText = [range = linearRange (min, max)] (const juce::String& text) {
        const float p = std::clamp (readNumber (text) / 100.0f, 0.0f, 1.0f);
        return range.start + (range.end - range.start) * p;
    };
    return juce::AudioParameterFloatAttributes().withLabel ("%").withStringFromValueFunction (toText).withValueFromStringFunction (fromText);
}

juce::AudioParameterFloatAttributes getTapeAttrs()
{
    const auto toText = [range = linearRange (0.0f, 1.0f)] (float value, int) {
        const float p = std::clamp (value, range.start, range.end);
        // The cast cuts off the fraction, so 0.256 gives 25; taking the other share as 100 - n
        // keeps the sum at 100.
        const int n = static_cast<int> (p * 100.0f);
        return juce::String (100 - n) + "% tight, " + juce::String (n) + "% warm";
    };
    const auto fromText = [range = linearRange (0.0f, 1.0f)] (const juce::String& text) {
        return std::clamp (readNumber (text) / 100.0f, range.start, range.end);
    };
    return juce::AudioParameterFloatAttributes().withStringFromValueFunction (toText).withValueFromStringFunction (fromText);
}
} // namespace tessel2_legacy_tessel::params
