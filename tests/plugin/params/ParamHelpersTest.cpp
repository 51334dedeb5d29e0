/*
 * Checks the text conversions that an attribute name gives a float parameter: value to shown text,
 * typed text back to value, and the unit label. getFloatAttrs supplies the conversions, makeFloat
 * puts them into a real JUCE parameter, and textAt and valueOf go through that parameter's
 * normalised 0 to 1 value as a host would. An attribute it does not know leaves JUCE's own
 * behaviour in place.
 */
#include "plugin/params/ParamHelpers.h"

#include <gtest/gtest.h>

#include <string>

namespace param_helpers_test
{

namespace
{
using core::gui::paramHelpers::getFloatAttrs;

// The default value is the start of the range. JUCE parameters cannot be copied, so the object has
// to be returned straight from the expression that creates it.
juce::AudioParameterFloat makeFloat (const char* attribute, float start, float end)
{
    return juce::AudioParameterFloat (juce::ParameterID { "p", 1 }, "P", juce::NormalisableRange<float> (start, end),
                                      start, getFloatAttrs (attribute, false));
}

/** The text the host shows for a real value. */
std::string textAt (juce::AudioParameterFloat& p, float real)
{
    // AudioParameterFloat overrides the text functions privately, so they are reached through the
    // base class, where they are public.
    const juce::AudioProcessorParameter& parameter = p;
    return parameter.getText (p.convertTo0to1 (real), 0).toStdString();
}

/** The real value a typed text gives. */
float valueOf (juce::AudioParameterFloat& p, const char* text)
{
    const juce::AudioProcessorParameter& parameter = p;
    return p.convertFrom0to1 (parameter.getValueForText (text));
}
} // namespace

TEST (ParamHelpers, ShowValuesWithTheirUnits)
{
    struct Case
    {
        const char* attribute;
        float start, end, real;
        const char* text;
    };
    // Percentages are cut, not rounded: 49.9 shows 49%. The colour names sit around quarter
    // points, pure at 0.25, raise at 0.5 and juice at 0.75, each reaching an eighth to either
    // side. What is left at both ends is dense, so 0.124 and 0.875 both show it while 0.125 is
    // already pure.
    const Case cases[] {
        { "DB", -24.0f, 24.0f, -0.1f, "-0.10 dB" },
        { "DB", -24.0f, 24.0f, 3.0f, "3.00 dB" },
        { "DB", -45.2f, 10.0f, -45.2f, "-45.20 dB" },
        { "PCT", 0.0f, 100.0f, 50.0f, "50%" },
        { "PCT", 0.0f, 100.0f, 49.9f, "49%" },
        // A percentage over 0..1 (the tape character) shows the plain value truncated.
        { "PCT", 0.0f, 1.0f, 0.5f, "0%" },
        { "PCT", 0.0f, 1.0f, 1.0f, "1%" },
        { "SEC", 0.0f, 10.0f, 1.5f, "1.50 s" },
        { "SAT_COLOR", 0.0f, 1.0f, 0.3f, "pure" },
        { "SAT_COLOR", 0.0f, 1.0f, 0.4f, "raise" },
        { "SAT_COLOR", 0.0f, 1.0f, 0.9f, "dense" },
        { "SAT_COLOR", 0.0f, 1.0f, 0.875f, "dense" },
        { "SAT_COLOR", 0.0f, 1.0f, 1.0f, "dense" },
        { "SAT_COLOR", 0.0f, 1.0f, 0.125f, "pure" },
        { "SAT_COLOR", 0.0f, 1.0f, 0.124f, "dense" },
        { "SAT_COLOR", 0.0f, 1.0f, 0.75f, "juice" },
        // Unknown attributes keep JUCE's own texts: seven decimals for a continuous range.
        { "FREQ", 0.0f, 1.0f, 0.5f, "0.5000000" },
        { "", 0.0f, 1.0f, 0.25f, "0.2500000" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.attribute) + " at " + std::to_string (c.real));
        auto p = makeFloat (c.attribute, c.start, c.end);
        EXPECT_EQ (textAt (p, c.real), c.text);
    }
}

TEST (ParamHelpers, ReadTypedTextsBack)
{
    struct Case
    {
        const char* attribute;
        const char* text;
        float real;
    };
    // Text without a number reads as 0 for DB. Colour names tolerate case, blanks and near misses
    // such as "juce". A pair gives the middle of its two names: pure and raise make (0.25 + 0.5) /
    // 2 = 0.375. In these cases dense counts as 0 when it stands first and as 1 when second, so
    // "juice <-> dense" is (0.75 + 1) / 2 = 0.875. Plain numbers are held within 0 to 1.
    const Case cases[] {
        { "DB", "-3 dB", -3.0f },
        { "DB", "+2.5dB", 2.5f },
        { "DB", "abc", 0.0f },
        // The letter e is dropped before reading, so the exponent is no exponent.
        { "DB", "1e3 dB", 13.0f },
        { "DB", "  -0.10 dB ", -0.1f },
        { "PCT", "75 %", 75.0f },
        { "SEC", "2.25 s", 2.25f },
        { "SAT_COLOR", "Juicy", 0.75f },
        { "SAT_COLOR", "  RAISE  ", 0.5f },
        { "SAT_COLOR", "raise", 0.5f },
        { "SAT_COLOR", "juce", 0.75f },
        { "SAT_COLOR", "pure <-> raise", 0.375f },
        { "SAT_COLOR", "dense <-> pure", 0.125f },
        { "SAT_COLOR", "juice <-> dense", 0.875f },
        { "SAT_COLOR", "dense<->raise", 0.25f },
        { "SAT_COLOR", "0.6", 0.6f },
        { "SAT_COLOR", "2", 1.0f },
        { "SAT_COLOR", "-1", 0.0f },
        { "FREQ", "0.3", 0.3f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.attribute) + " reading \"" + c.text + "\"");
        // Each attribute gets a range that contains its expected values, because the result passes
        // through the normalised value and could not come back as 13 or 75 from a range of 0 to 1.
        // Comparing with std::string compares the characters rather than the pointers.
        auto p = makeFloat (c.attribute, c.attribute == std::string ("DB") ? -24.0f : 0.0f,
                            c.attribute == std::string ("PCT") ? 100.0f : c.attribute == std::string ("SEC") ? 10.0f
                                                                        : c.attribute == std::string ("DB") ? 24.0f : 1.0f);
        // Normalising and converting back rounds in float, hence the tolerance.
        EXPECT_NEAR (valueOf (p, c.text), c.real, 1e-5f);
    }
}

TEST (ParamHelpers, GiveLabelsAndTheMetaFlag)
{
    EXPECT_EQ (makeFloat ("DB", 0.0f, 1.0f).getLabel(), " dB");
    EXPECT_EQ (makeFloat ("PCT", 0.0f, 1.0f).getLabel(), "%");
    EXPECT_EQ (makeFloat ("SEC", 0.0f, 1.0f).getLabel(), " s");
    EXPECT_EQ (makeFloat ("SAT_COLOR", 0.0f, 1.0f).getLabel(), "");
    EXPECT_EQ (makeFloat ("FREQ", 0.0f, 1.0f).getLabel(), "");

    // Built directly because makeFloat passes false for the meta flag.
    juce::AudioParameterFloat meta (juce::ParameterID { "m", 1 }, "M", juce::NormalisableRange<float> (0.0f, 1.0f), 0.0f,
                                    getFloatAttrs ("DB", true));
    EXPECT_TRUE (meta.isMetaParameter());
    EXPECT_TRUE (meta.isAutomatable());
    EXPECT_FALSE (meta.isOrientationInverted());
    EXPECT_EQ (meta.getCategory(), juce::AudioProcessorParameter::genericParameter);
    EXPECT_FALSE (makeFloat ("DB", 0.0f, 1.0f).isMetaParameter());
}

} // namespace param_helpers_test
