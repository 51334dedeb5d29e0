/*
 * Pins down how completeParameterDocument turns raw JSON bytes and a GUI parameter map into the
 * document given to the page. Entries whose key is bound in the map gain an id, an index and a
 * normalised default, while the others pass through. DocumentPlugin supplies the bindings and the
 * table constant supplies defaults in several JSON shapes. Later tests cover a table without a
 * parameters member, input that does not parse, and the document a real host ends up holding.
 */
#include "editor/host/WebBasedEditor.h"
#include "plugin/params/GUIParameter.h"
#include "runtime/json/JsonReader.h"
#include "tests/editor/host/HostTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace parameter_document_test
{

namespace
{
std::vector<char> bytesOf (const std::string& text) { return { text.begin(), text.end() }; }

std::vector<char> fileBytes (const char* path)
{
    std::ifstream in (path, std::ios::binary);
    // Stream buffer iterators copy raw bytes, whitespace included. A file that cannot be opened
    // gives an empty vector rather than an error.
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

/** A test plug-in with linear 0..1 parameters described as knobs, so that the default
    createGuiParameters binds a GUI parameter to each, and one parameter without a widget. */
struct DocumentPlugin final : t2test::TestPlugin
{
    DocumentPlugin()
    {
        for (const char* id : { "a", "b", "c", "d", "e", "f", "skewed", "plain" })
        {
            auto range = juce::NormalisableRange<float> (0.0f, 1.0f);
            // An interval of 0 means no snapping, and the skew of 0.3 makes the mapping
            // non-linear, so a default that was merely scaled linearly would be noticed.
            if (juce::String (id) == "skewed")
                range = juce::NormalisableRange<float> (20.0f, 20000.0f, 0.0f, 0.3f);
            auto* p = new juce::AudioParameterFloat (juce::ParameterID { id, 1 }, id, range, range.start);
            // The processor takes ownership of the parameter here; the pointer kept in the id map
            // does not own it.
            addParameter (p);
            parameterIdMap[id] = p;
            auto& d = descriptions[id];
            d.id = id;
            d.typeCode = plugins::ParameterType::Float;
            d.widgetKind = juce::String (id) == "plain" ? plugins::WidgetKind::Slider : plugins::WidgetKind::Knob;
        }
        // The descriptions are filled and hooked up before createGuiParameters runs, because the
        // binding is decided from them.
        parameterDescriptions = &descriptions;
        createGuiParameters();
    }

    // This body runs before the descriptions member and the base class are destroyed, so the GUI
    // parameters go while everything they were built from still exists.
    ~DocumentPlugin() override { guiParameterMap.clear(); }

    plugins::ParameterDescriptions descriptions;
};

const char* const table = R"({
  "version": 3,
  "parameters": {
    "a": { "default": "0.5", "label": "A" },
    "b": { "default": true },
    "c": { "default": [1, 2] },
    "d": { "default": "2" },
    "e": { "default": "0.25dB" },
    "f": { "default": "x" },
    "skewed": { "default": 1000 },
    "plain": { "default": 0.75 },
    "ghost": { "default": 0.5 }
  }
})";
} // namespace

TEST (ParameterDocument, CompletesTheEntriesOfGuiParameters)
{
    DocumentPlugin plugin;
    ASSERT_EQ (plugin.guiParameterMap.size(), 7u);
    ASSERT_EQ (plugin.guiParameterMap.count ("plain"), 0u);

    const auto document = semacro::WebBasedEditor::completeParameterDocument (bytesOf (table), plugin.guiParameterMap);
    const auto& parameters = document.at ("parameters");
    // Text is read up to its first non-numeric character, so "0.25dB" gives 0.25 and "x" gives 0.
    // True counts as 1, an array as 0, and "2" is clamped to the top of the range. The expected
    // values are exact in binary, so plain equality works even through float.
    const std::pair<const char*, double> normalised[] {
        { "a", 0.5 }, { "b", 1.0 }, { "c", 0.0 }, { "d", 1.0 }, { "e", 0.25 }, { "f", 0.0 },
    };
    for (const auto& [id, expected] : normalised)
    {
        const auto& entry = parameters.at (id);
        EXPECT_EQ (entry.at ("normalizedDefault").asDouble(), expected) << id;
        EXPECT_TRUE (entry.at ("normalizedDefault").isDouble());
        EXPECT_EQ (entry.at ("id").asString(), id);
        auto* parameter = plugin.guiParameterMap.at (id)->getParameter();
        EXPECT_EQ (entry.at ("index").asInt64(), parameter->getParameterIndex());
        EXPECT_EQ (entry.at ("normalizedDefault").asDouble(),
                   static_cast<double> (parameter->getNormalisableRange().convertTo0to1 (static_cast<float> (expected))));
    }
    // JUCE's own skewed mapping: ((1000 - 20) / 19980) ^ 0.3.
    const auto& skewed = parameters.at ("skewed");
    // The expected value is about 0.405. The comparison needs a tolerance because the range
    // calculates in float.
    EXPECT_NEAR (skewed.at ("normalizedDefault").asDouble(), std::pow (980.0 / 19980.0, 0.3), 1e-6);
    EXPECT_EQ (parameters.at ("a").at ("label").asString(), "A") << "other members stay";

    // "plain" is a real parameter without a GUI binding and "ghost" is no parameter at all; both
    // must come back without the added members.
    for (const char* id : { "plain", "ghost" })
    {
        const auto& entry = parameters.at (id);
        EXPECT_EQ (entry.find ("id"), nullptr) << id;
        EXPECT_EQ (entry.find ("index"), nullptr) << id;
        EXPECT_EQ (entry.find ("normalizedDefault"), nullptr) << id;
    }
    EXPECT_EQ (document.at ("version").asInt64(), 3);
}

TEST (ParameterDocument, ATableWithoutParametersMemberIsTheDocumentItself)
{
    DocumentPlugin plugin;
    // With no "parameters" member the top-level object is treated as the table. "b" is bound in
    // the map, yet its value 3 is not an object that could take members, so it stays a number.
    const auto document = semacro::WebBasedEditor::completeParameterDocument (bytesOf (R"({"a": {"default": 0.5}, "b": 3})"),
                                                                              plugin.guiParameterMap);
    EXPECT_EQ (document.at ("a").at ("normalizedDefault").asDouble(), 0.5);
    EXPECT_EQ (document.at ("b").asInt64(), 3);

    const auto list = semacro::WebBasedEditor::completeParameterDocument (bytesOf ("[1, 2]"), plugin.guiParameterMap);
    EXPECT_EQ (list, Miro::Json::parse ("[1, 2]"));
}

TEST (ParameterDocument, AMissingOrInvalidTableGivesNull)
{
    DocumentPlugin plugin;
    for (const char* text : { "", "{", "not json", "{\"parameters\": }" })
        EXPECT_TRUE (semacro::WebBasedEditor::completeParameterDocument (bytesOf (text), plugin.guiParameterMap).isNull()) << text;

    // The same rule seen through a host: one gets no table bytes, the other an array that is never
    // closed.
    t2test::HostFixture f ({}, {}, true);
    EXPECT_TRUE (f.host->parameterDocument.isNull());
    t2test::HostFixture g ({}, bytesOf ("{\"parameters\": [}"), true);
    EXPECT_TRUE (g.host->parameterDocument.isNull());
}

TEST (ParameterDocument, TheProductsTableStaysAsItIs)
{
    // The product binds no GUI parameters, so the embedded table goes to the page unchanged.
    t2test::HostFixture f;
    // Both temporary vectors live until the end of this full expression, so the view stays valid
    // while parse runs. The path is relative, so the test depends on its working directory.
    const auto expected = Miro::Json::parse (std::string_view (fileBytes ("web/common/Parameters.json").data(),
                                                               fileBytes ("web/common/Parameters.json").size()));
    ASSERT_TRUE (expected.isObject());
    EXPECT_EQ (f.host->parameterDocument, expected);
    EXPECT_TRUE (f.plugin.guiParameterMap.empty());
}

} // namespace parameter_document_test
