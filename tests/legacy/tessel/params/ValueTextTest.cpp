/*
 * Checks how parameter values turn into display text, how typed text turns back into values, and
 * the square-law range behind one of the parameters. Text is produced from a normalised value and
 * read back to a normalised value, as a host does it, so both directions also pass through the
 * range and its clamping. A few checks call the reading functions directly to show what they
 * return before any clamping.
 */
#include "legacy/core/dsp/SquareRange.h"
#include "legacy/tessel/params/Parameters.h"
#include "legacy/tessel/params/ValueText.h"

#include <gtest/gtest.h>

#include <cmath>

namespace value_text_test
{

namespace
{
using tessel2_legacy_tessel::params::Parameters;
} // namespace

TEST (LegacyValueText, ValuesShowAsTheFirstEditionShowedThem)
{
    const Parameters p;
    struct Case
    {
        juce::AudioParameterFloat* param;
        float value;
        const char* text;
    };
    // The percentages follow the linear place in the range: cleanMix at 1.0 in 0.1 to 2 is 0.9 /
    // 1.9 = 47.37%, and satFilter at 1.16 in 0.6 to 2 is 0.56 / 1.4 = 40%, although its normalised
    // value is about 0.632. For tapeMix the warm share is cut to a whole percent and tight takes
    // the rest: 0.999 gives 99 and 1. The factor shown for wide is the value plus 1.
    const Case cases[] {
        { p.saturationMix.get(), 0.659f, "65.87%" },
        { p.calmMix.get(), 1.5f, "50.00%" },
        { p.cleanMix.get(), 1.0f, "47.37%" },
        { p.thickMix.get(), 0.156f, "13.00%" },
        { p.satFilter.get(), 1.16f, "40.00%" },
        { p.calmMix.get(), 9.0f, "100.00%" },
        { p.tapeMix.get(), 0.0f, "100% tight, 0% warm" },
        { p.tapeMix.get(), 1.0f, "0% tight, 100% warm" },
        { p.tapeMix.get(), 0.999f, "1% tight, 99% warm" },
        { p.tapeMix.get(), 0.157f, "85% tight, 15% warm" },
        { p.tapeMix.get(), 0.5f, "50% tight, 50% warm" },
        { p.outputGain.get(), -0.1f, "-0.10dB" },
        { p.inputGain.get(), 0.0f, "0.00dB" },
        { p.peakLevel.get(), 12.345f, "12.35dB" },
        { p.wide.get(), 0.0f, "1.00x" },
        { p.wide.get(), 1.0f, "2.00x" },
    };
    for (const auto& c : cases)
    {
        // Values outside the range are limited here, which is why 9.0 on calmMix shows 100.00%.
        const auto normalised = c.param->convertTo0to1 (c.value);
        // The call goes through the base class because AudioParameterFloat declares its getText
        // override private.
        for (const int maximumLength : { 0, 2, 100 }) // the maximum length never shortens a text
            EXPECT_EQ (static_cast<juce::AudioProcessorParameter*> (c.param)->getText (normalised, maximumLength), juce::String (c.text))
                << c.param->getParameterID() << " at " << c.value << ", length " << maximumLength;
    }
    EXPECT_EQ (p.outputGain->getLabel(), "dB");
    EXPECT_EQ (p.calmMix->getLabel(), "%");
    EXPECT_EQ (p.wide->getLabel(), "x");
    EXPECT_EQ (p.tapeMix->getLabel(), "");
    EXPECT_EQ (p.smoothAmount->getLabel(), "");
}

TEST (LegacyValueText, TextsReadBackAsTheFirstEditionReadThem)
{
    const Parameters p;
    struct Case
    {
        juce::AudioParameterFloat* param;
        const char* text;
        float plain;
    };
    // A percentage is spread over the range: 50% of calmMix's 0 to 3 is 1.5, and 150% stops at 3.
    // Text without a number counts as 0, so an empty text puts cleanMix at its lower end, 0.1.
    // Characters between digits are dropped, so "1 x 5" reads as 15, which peakLevel can hold and
    // inputGain cannot.
    const Case cases[] {
        { p.wide.get(), "2.00x", 1.0f },
        { p.wide.get(), "1.5x", 0.5f },
        { p.wide.get(), "none", 0.0f }, // -1, clamped by the range
        { p.inputGain.get(), " -3.5 dB ", -3.5f },
        { p.inputGain.get(), "1 x 5", 6.0f }, // 15, clamped by the range
        { p.peakLevel.get(), "1 x 5", 15.0f },
        { p.peakLevel.get(), "+3", 3.0f },
        { p.inputGain.get(), "loud", 0.0f },
        { p.calmMix.get(), "50%", 1.5f },
        { p.calmMix.get(), "150%", 3.0f },
        { p.calmMix.get(), "-20%", 0.0f },
        { p.cleanMix.get(), "", 0.1f },
        { p.cleanMix.get(), "100 %", 2.0f },
        { p.tapeMix.get(), "nothing", 0.0f },
        { p.tapeMix.get(), "25% tight", 0.25f },
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (c.param->convertFrom0to1 (static_cast<juce::AudioProcessorParameter*> (c.param)->getValueForText (c.text)), c.plain)
            << c.param->getParameterID() << " \"" << c.text << "\"";

    EXPECT_EQ (Parameters::wideValueFromText ("nothing"), -1.0f) << "the function itself does not clamp";
    // Reading stops at a second decimal point, a doubled sign yields 0, and a missing digit before
    // the point is accepted.
    EXPECT_EQ (tessel2_legacy_tessel::params::readNumber ("1.2.3"), 1.2f);
    EXPECT_EQ (tessel2_legacy_tessel::params::readNumber ("--4"), 0.0f);
    EXPECT_EQ (tessel2_legacy_tessel::params::readNumber ("-.5"), -0.5f);
    // The first call returns a reader, which is then applied to the text; with 2 as its second
    // argument, "1dB" comes out as 3.
    EXPECT_EQ (tessel2_legacy_tessel::params::doubleDigitValue ("dB", 2.0f) ("1dB"), 3.0f);
}

TEST (LegacyValueText, SquareLawRange)
{
    const Parameters p;
    // The normalised value is the square root of the linear position: (1.16 - 0.6) / 1.4 = 0.4,
    // whose root is 0.6324555.
    EXPECT_NEAR (p.satFilter->convertTo0to1 (1.16f), 0.6324555f, 1e-6f);
    EXPECT_NEAR (static_cast<juce::AudioProcessorParameter*> (p.satFilter.get())->getValue(), 0.6324555f, 1e-6f);
    // The way back squares the position: 0.6 + 1.4 * 0.5 * 0.5 = 0.95.
    EXPECT_FLOAT_EQ (p.satFilter->convertFrom0to1 (0.5f), 0.95f);

    const auto range = tessel2_legacy_core::dsp::getSquareRange (0.6f, 2.0f);
    // 0.125 is exact in binary, so the sum reaches 1 without drift and both ends are part of the
    // round trip.
    for (float x = 0.0f; x <= 1.0f; x += 0.125f)
        EXPECT_NEAR (range.convertTo0to1 (range.convertFrom0to1 (x)), x, 1e-6f);
    // Snapping only limits to the two ends; a value inside, such as 1.5, passes unchanged because
    // there is no step grid.
    EXPECT_EQ (range.snapToLegalValue (0.1f), 0.6f);
    EXPECT_EQ (range.snapToLegalValue (3.0f), 2.0f);
    EXPECT_EQ (range.snapToLegalValue (1.5f), 1.5f);
    // Out-of-range values give the ends of the travel, never NaN.
    EXPECT_EQ (range.convertTo0to1 (0.0f), 0.0f);
    EXPECT_EQ (range.convertTo0to1 (5.0f), 1.0f);
}

} // namespace value_text_test
