/*
 * Loads the parameter table from its JSON file, builds the real JUCE parameters from it, and
 * checks them against the same document. The fixture repeats this for each test: parse the text,
 * let a reading reflector fill the descriptions, then take ownership of the parameters they point
 * to. The tests then compare names, versions, ranges and defaults with the JSON entries, and send
 * values through the normalised form and through text and back. Because the file is the source of
 * both sides, an edit to it can require new counts or names here.
 */
#include "plugin/params/ParameterDescription.h"

#include "runtime/json/JsonReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

namespace parameter_table_test
{

using plugins::ParameterType;

namespace
{
/** The product's parameter table as the page and the processor read it, created from the file
    in the source tree (the tests run from the repository's root). */
class ParameterTable : public testing::Test
{
protected:
    // The asserts matter here: a fatal failure in SetUp makes GoogleTest skip the test body, so no
    // test runs on an empty table when the file cannot be opened.
    void SetUp() override
    {
        std::ifstream in ("web/common/Parameters.json", std::ios::binary);
        ASSERT_TRUE (in) << "web/common/Parameters.json is missing";
        // The extra parentheses around the first iterator are needed, as without them the line
        // would declare a function named text instead of a string.
        const std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
        document = Miro::Json::parse (text);
        // Bound by reference, so the reflector works on the member inside the document and not on
        // a copy.
        auto& table = document.at ("parameters");
        serializing::Reflector reader (table, serializing::Reflector::read, 0);
        plugins::serializeParameterDescriptions (descriptions, reader);
        // The descriptions hold raw pointers and no processor adopts these parameters, so the
        // fixture must free them. Each pointer may be handed over only once.
        for (auto& [id, d] : descriptions)
            owned.emplace_back (d.parameter);
    }

    Miro::Json::Value document;
    plugins::ParameterDescriptions descriptions;
    // Sole owner of the parameters. The pointers in descriptions are valid only while this vector
    // keeps its elements.
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> owned;
};
} // namespace

TEST_F (ParameterTable, DescribesTheProductsParameters)
{
    // The totals are fixed on purpose: adding or removing a parameter or a dynamic control in the
    // table fails here until the figure is changed too. The assert stops the test before later
    // lookups rely on the table.
    ASSERT_EQ (descriptions.size(), 74u);
    EXPECT_EQ (document.at ("schemaVersion"), Miro::Json::Value (2));
    EXPECT_EQ (document.at ("dynamicStateControls").asArray().size(), 18u);

    // The cast yields null for any other parameter class, so the assert also proves that the entry
    // became a choice before its members are used.
    auto* snapshot = dynamic_cast<juce::AudioParameterChoice*> (descriptions.at ("snapshot_mode").parameter);
    ASSERT_NE (snapshot, nullptr);
    EXPECT_TRUE (snapshot->isMetaParameter());
    EXPECT_EQ (snapshot->choices, (juce::StringArray { "A", "B", "C" }));
    EXPECT_EQ (snapshot->getVersionHint(), 4);
    EXPECT_EQ (descriptions.at ("reference_gain").parameter->getVersionHint(), 4);
    EXPECT_EQ (descriptions.at ("unity").parameter->getVersionHint(), 5);

    // The snapshot parameter was shown to be a meta parameter above, so a total of 1 means that no
    // other entry is one.
    int metaCount = 0;
    for (auto& [id, d] : descriptions)
    {
        SCOPED_TRACE (id.toStdString());
        const auto& entry = document.at ("parameters").at (id.toStdString());
        // An entry may leave out its version, and the parameter must then carry a version hint of
        // 1.
        const auto* version = entry.find ("version");
        EXPECT_EQ (d.parameter->getVersionHint(), version != nullptr ? version->asInt64() : 1);
        // The argument is a maximum length, chosen large enough that a name is not cut before the
        // comparison.
        EXPECT_EQ (d.parameter->getName (1000), juce::String (entry.at ("name").asString()));
        EXPECT_NE (entry.find ("help"), nullptr) << "every entry carries the page's help text";
        EXPECT_EQ (d.helpText, "NO HELP PROVIDED YET") << "the native help text keeps its default";
        EXPECT_TRUE (d.automatable && d.preset && d.session);
        EXPECT_FALSE (d.randomizable);
        metaCount += d.parameter->isMetaParameter() ? 1 : 0;

        if (d.typeCode == ParameterType::Float)
        {
            // Linear: the middle of the normalised range is the middle of the real one.
            const auto& linear = d.parameter->getNormalisableRange();
            EXPECT_NEAR (linear.convertFrom0to1 (0.5f), (linear.start + linear.end) / 2.0f, 1e-5f);
            EXPECT_EQ (linear.start, entry.at ("range")[0].asFloat());
            EXPECT_EQ (linear.end, entry.at ("range")[1].asFloat());
        }
        // The default in real units is the table's default.
        const auto& def = entry.at ("default");
        // Brings the three kinds of default to one scale: true becomes 1 and false 0, while a
        // float or a choice index is already a number in the parameter's real units.
        const float expected = def.isBool() ? (def.asBool() ? 1.0f : 0.0f) : def.asFloat();
        const auto& range = d.parameter->getNormalisableRange();
        // The floor of 1 keeps the tolerance from shrinking with very small bounds. For bounds of
        // -24 and 24 it would be 4 * 1.19e-7 * 24, about 1.1e-5.
        const float tolerance = 4.0f * std::numeric_limits<float>::epsilon() * std::max ({ std::abs (range.start), std::abs (range.end), 1.0f });
        EXPECT_NEAR (d.parameter->convertFrom0to1 (d.parameter->getDefaultValue()), expected, tolerance);
    }
    EXPECT_EQ (metaCount, 1);
}

TEST_F (ParameterTable, EveryParameterReturnsItsRealValueThroughTheNormalisedOne)
{
    // Tolerance of a float round trip through [0, 1]: four float steps at the range's largest
    // bound, which covers the rounding of (x - s) / (e - s) and of s + (e - s) v.
    for (auto& [id, d] : descriptions)
    {
        SCOPED_TRACE (id.toStdString());
        auto& p = *d.parameter;
        const auto& range = p.getNormalisableRange();
        const float tolerance = 4.0f * std::numeric_limits<float>::epsilon() * std::max ({ std::abs (range.start), std::abs (range.end), 1.0f });

        if (d.typeCode == ParameterType::Float)
        {
            for (int i = 0; i <= 200; ++i)
            {
                // Walks 201 evenly spaced real values, both bounds included. The limits of 0 and 1
                // are asserted first, since the way back is only meaningful for a normalised value
                // inside them.
                const float x = range.start + (range.end - range.start) * static_cast<float> (i) / 200.0f;
                const float normalised = p.convertTo0to1 (x);
                ASSERT_GE (normalised, 0.0f);
                ASSERT_LE (normalised, 1.0f);
                EXPECT_NEAR (p.convertFrom0to1 (normalised), x, tolerance) << "at " << x;
            }
        }
        else
        {
            // Bools and choices hold whole numbers, which come back exactly, and so do their texts.
            const int last = d.typeCode == ParameterType::Bool ? 1 : d.choices.size() - 1;
            // With three choices k runs over 0, 1 and 2, which normalise to 0, 0.5 and 1. The text
            // is compared in normalised form, so a name that led to a neighbouring choice would
            // fail.
            for (int k = 0; k <= last; ++k)
            {
                const float normalised = p.convertTo0to1 (static_cast<float> (k));
                EXPECT_EQ (p.convertFrom0to1 (normalised), static_cast<float> (k));
                EXPECT_EQ (p.getValueForText (p.getText (normalised, 0)), normalised) << p.getText (normalised, 0);
            }
        }
    }
}

TEST_F (ParameterTable, FloatTextsReadBackWithinWhatTheyShow)
{
    for (auto& [id, d] : descriptions)
    {
        // The saturation colour prints names instead of numbers, so a numeric tolerance has no
        // meaning for it; the next test covers it.
        if (d.typeCode != ParameterType::Float || d.attributes == "SAT_COLOR")
            continue;
        SCOPED_TRACE (id.toStdString());
        auto& p = *d.parameter;
        // Decibels show two decimals, percentages whole numbers, the rest JUCE's seven decimals.
        const float shown = d.attributes == "DB" ? 0.005f : d.attributes == "PCT" ? 1.0f : 5e-7f;
        for (int i = 0; i <= 50; ++i)
        {
            const float normalised = static_cast<float> (i) / 50.0f;
            const float real = p.convertFrom0to1 (normalised);
            const auto text = p.getText (normalised, 0);
            // The text leads to a normalised value, which is converted again so that the error is
            // measured in real units. The small additions absorb float rounding: for decibels the
            // limit is 0.005005 + 0.00001.
            EXPECT_NEAR (p.convertFrom0to1 (p.getValueForText (text)), real, shown * 1.001f + 1e-5f) << text;
        }
    }
}

TEST_F (ParameterTable, TheSaturationColourShowsItsNames)
{
    // The scale is a circle, with 0 and 1 both named dense. Reading that name can give only one of
    // them, and it gives 0, which is why the expected value for 1 is replaced below. The quarters
    // are exact floats, so equality can be demanded.
    auto& mood = *descriptions.at ("thick_mood").parameter;
    const std::pair<float, const char*> cases[] { { 0.0f, "dense" }, { 0.25f, "pure" }, { 0.5f, "raise" }, { 0.75f, "juice" }, { 1.0f, "dense" } };
    for (const auto& [real, name] : cases)
    {
        EXPECT_EQ (mood.getText (mood.convertTo0to1 (real), 0), name);
        EXPECT_EQ (mood.convertFrom0to1 (mood.getValueForText (name)), real == 1.0f ? 0.0f : real);
    }
}

} // namespace parameter_table_test
