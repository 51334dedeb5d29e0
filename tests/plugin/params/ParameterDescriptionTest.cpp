/*
 * Follows a parameter description from its JSON entry to the JUCE parameter made from it, and back
 * to JSON. serializeParameterDescriptions reads the whole table and then creates the parameters as
 * raw pointers, which ReadTable takes over; readOne stops at the fields of a single entry. The
 * tests fix the defaults, the lenient conversions of numbers, flags and arrays, the widget codes,
 * and the errors for entries that cannot be read or cannot make a parameter.
 */
#include "plugin/params/ParameterDescription.h"

#include "runtime/json/JsonError.h"
#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace parameter_description_test
{

using plugins::ParameterDescription;
using plugins::ParameterDescriptions;
using plugins::ParameterType;
using plugins::WidgetKind;

namespace
{
/** Descriptions read from a JSON text, whose created parameters it owns. */
struct ReadTable
{
    // The created parameters belong to nobody until the loop puts them into owned. The
    // descriptions keep plain pointers to them, so these are valid only while this table lives.
    explicit ReadTable (const std::string& json)
    {
        auto document = Miro::Json::parse (json);
        serializing::Reflector reader (document, serializing::Reflector::read, 0);
        plugins::serializeParameterDescriptions (descriptions, reader);
        for (auto& [id, d] : descriptions)
            owned.emplace_back (d.parameter);
    }

    // An unknown ID throws here instead of silently adding an empty description.
    ParameterDescription& operator[] (const char* id) { return descriptions.at (id); }

    ParameterDescriptions descriptions;
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> owned;
};

/** One description read from the JSON text of its entry, without creating a parameter. */
ParameterDescription readOne (const std::string& json)
{
    auto value = Miro::Json::parse (json);
    ParameterDescription d;
    serializing::Reflector reader (value, serializing::Reflector::read, 0);
    d.serialize (reader);
    return d;
}

// A table that reads without trouble gives "no error", so a missing exception shows up as a
// differing text in the caller's comparison.
std::string errorOf (const std::string& table)
{
    try
    {
        ReadTable t (table);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no error";
}
} // namespace

TEST (ParameterDescription, DefaultsOfAFreshDescription)
{
    // The type exists twice, as text and as code, and a fresh description must have both agree on
    // float.
    const ParameterDescription d;
    EXPECT_EQ (d.type, "FLOAT");
    EXPECT_EQ (d.typeCode, ParameterType::Float);
    EXPECT_EQ (d.version, 1);
    EXPECT_EQ (d.helpText, "NO HELP PROVIDED YET");
    EXPECT_EQ (d.range, (plugins::ValueInterval { 0.0f, 1.0f }));
    EXPECT_EQ (d.randomRange, (plugins::ValueInterval { 0.0f, 1.0f }));
    EXPECT_EQ (d.bounds, (plugins::WidgetBounds {}));
    EXPECT_EQ (d.widgetKind, WidgetKind::Slider);
    EXPECT_TRUE (d.automatable && d.preset && d.session);
    EXPECT_FALSE (d.isMeta || d.randomizable);
    EXPECT_EQ (d.parameter, nullptr);
}

TEST (ParameterDescription, CreatesEachTypeAsTheEntrySays)
{
    // Numbers are cut towards zero where an integer is needed: the INT range [0.9, 10.7] becomes 0
    // to 10 and its default 3.9 becomes 3, while the choice default 2.7 selects index 2, "C". Type
    // names are matched by exact case, so "bool" is not BOOL and ends up as a float.
    ReadTable t (R"({
        "b1": {"type": "BOOL", "name": "X", "default": true},
        "b2": {"type": "BOOL", "name": "X", "default": 1},
        "f1": {"type": "FLOAT", "name": "F"},
        "f2": {"type": "FLOAT", "name": "F", "range": [5, 8], "default": 6},
        "i1": {"type": "INT", "name": "I", "range": [0.9, 10.7], "default": 3.9},
        "c1": {"type": "CHOICE", "name": "C", "choices": ["A", "B", "C"], "default": 2.7},
        "lower": {"type": "float", "name": "L"},
        "lowerBool": {"type": "bool", "name": "L"},
        "v": {"type": "BOOL", "name": "V", "version": 5}
    })");

    // A BOOL default may be written as true or as 1.
    for (auto* id : { "b1", "b2" })
    {
        auto* b = dynamic_cast<juce::AudioParameterBool*> (t[id].parameter);
        ASSERT_NE (b, nullptr) << id;
        EXPECT_TRUE (b->get()) << id;
        EXPECT_EQ (b->getVersionHint(), 1);
        EXPECT_EQ (b->getName (100), "X");
    }

    auto* f1 = dynamic_cast<juce::AudioParameterFloat*> (t["f1"].parameter);
    ASSERT_NE (f1, nullptr);
    EXPECT_EQ (f1->range.start, 0.0f);
    EXPECT_EQ (f1->range.end, 1.0f);
    auto* f2 = dynamic_cast<juce::AudioParameterFloat*> (t["f2"].parameter);
    ASSERT_NE (f2, nullptr);
    EXPECT_EQ (f2->range.start, 5.0f);
    EXPECT_EQ (f2->range.end, 8.0f);
    EXPECT_EQ (f2->get(), 6.0f);

    auto* i1 = dynamic_cast<juce::AudioParameterInt*> (t["i1"].parameter);
    ASSERT_NE (i1, nullptr);
    EXPECT_EQ (i1->getRange().getStart(), 0);
    EXPECT_EQ (i1->getRange().getEnd(), 10);
    EXPECT_EQ (i1->get(), 3);

    auto* c1 = dynamic_cast<juce::AudioParameterChoice*> (t["c1"].parameter);
    ASSERT_NE (c1, nullptr);
    EXPECT_EQ (c1->getCurrentChoiceName(), "C");
    EXPECT_FALSE (c1->isMetaParameter());

    EXPECT_EQ (t["lower"].typeCode, ParameterType::Float);
    EXPECT_EQ (t["lowerBool"].typeCode, ParameterType::Float);
    EXPECT_NE (dynamic_cast<juce::AudioParameterFloat*> (t["lowerBool"].parameter), nullptr);
    EXPECT_EQ (t["v"].parameter->getVersionHint(), 5);

    for (auto& [id, d] : t.descriptions)
    {
        // The entries carry no ID of their own; the key in the table becomes both the
        // description's ID and the parameter's.
        EXPECT_EQ (d.id, id);
        EXPECT_EQ (d.parameter->getParameterID(), id);
    }
}

TEST (ParameterDescription, MapsWidgetTextsExactly)
{
    // The codes are written as plain numbers, so reordering the enumeration makes this test fail.
    // Code 5 has no text here, and 9 has two, so a code alone does not tell which text was read.
    const std::pair<const char*, int> cases[] {
        { "SLIDER", 0 }, { "REVEALER", 1 }, { "BUTTON_TWO_STATE", 2 }, { "BUTTON_INVISIBLE_WHEN_OFF", 3 },
        { "BUTTON_INVISIBLE_WHEN_ON", 4 }, { "BUTTON_TEXT", 6 }, { "PILL_BUTTON", 7 }, { "BUTTON_BAR", 8 },
        { "VORTAQ_KNOB", 9 }, { "COLOR_KNOB", 9 }, { "VORTAQ_SLIDER", 10 }, { "VORTAQ_MULTI_RANGE_SLIDER", 11 },
        { "VORTAQ_DUAL_RANGE_SLIDER", 12 }, { "VORTAQ_SNAPPING_SLIDER", 13 }, { "VORTAQ_BUTTON", 14 },
        { "VORTAQ_BUTTONBAR", 15 }, { "VORTAQ_BUTTONBAR_VERTICAL", 16 }, { "VORTAQ_XY", 17 },
        { "VORTAQ_DROPDOWN", 18 }, { "VORTAQ_TOGGLE", 19 }, { "POWER_BUTTON", 20 }, { "TEXT_TOGGLE", 21 },
        { "INCREMENT_CONTROL", 22 }, { "COLOR_INCREMENTER", 23 },
        // Case matters, and unknown texts are sliders without complaint.
        { "slider", 0 }, { "vortaq_knob", 0 }, { "", 0 }, { "NO_SUCH_WIDGET", 0 },
    };
    for (const auto& [text, code] : cases)
    {
        const auto d = readOne (std::string (R"({"guiType": ")") + text + "\"}");
        EXPECT_EQ (static_cast<int> (d.widgetKind), code) << text;
    }
}

TEST (ParameterDescription, ReadsRangesBoundsAndFlagsInBothForms)
{
    // An end below the start is raised to it. Here the end is not given and stays at its default
    // of 1, which is below 3; in the next case [4, 2] becomes 4 to 4.
    auto d = readOne (R"({"range": {"start": 3}})");
    EXPECT_EQ (d.range, (plugins::ValueInterval { 3.0f, 3.0f })) << "the default end is raised to the start";

    d = readOne (R"({"range": [4, 2], "randomRange": {"start": 0.25, "end": 0.75}})");
    EXPECT_EQ (d.range, (plugins::ValueInterval { 4.0f, 4.0f }));
    EXPECT_EQ (d.randomRange, (plugins::ValueInterval { 0.25f, 0.75f }));

    // In numeric fields true counts as 1, and bounds are cut towards zero, so 2.9 gives 2 and -3.9
    // gives -3.
    d = readOne (R"({"range": [true, 7.5], "bounds": [1, 2.9, -3.9, true]})");
    EXPECT_EQ (d.range, (plugins::ValueInterval { 1.0f, 7.5f }));
    EXPECT_EQ (d.bounds, (plugins::WidgetBounds { 1, 2, -3, 1 }));

    // Fields left out of a bounds object stay 0, here y and w. Flags accept the texts "1" and "0"
    // as well as real booleans.
    d = readOne (R"({"bounds": {"x": 5, "h": 9}, "isMeta": "1", "automatable": false, "preset": "0", "session": false,
                     "randomizable": true, "shape": "QUARTIC", "attributes": "DB", "helpText": "Help", "name": "N"})");
    EXPECT_EQ (d.bounds, (plugins::WidgetBounds { 5, 0, 0, 9 }));
    EXPECT_TRUE (d.isMeta);
    EXPECT_FALSE (d.automatable);
    EXPECT_FALSE (d.preset);
    EXPECT_FALSE (d.session);
    EXPECT_TRUE (d.randomizable);
    EXPECT_EQ (d.shape, "QUARTIC");
    EXPECT_EQ (d.attributes, "DB");
    EXPECT_EQ (d.helpText, "Help");
    EXPECT_EQ (d.name, "N");
}

TEST (ParameterDescription, ShortArraysSetOnlyTheFieldsTheyHave)
{
    // Elements are matched by position, and those that are absent leave their field as it was: [7]
    // sets only x, [0.5] keeps the end at 1, and an empty array changes nothing.
    auto d = readOne (R"({"bounds": [7], "range": [0.5], "randomRange": []})");
    EXPECT_EQ (d.bounds, (plugins::WidgetBounds { 7, 0, 0, 0 }));
    EXPECT_EQ (d.range, (plugins::ValueInterval { 0.5f, 1.0f }));
    EXPECT_EQ (d.randomRange, (plugins::ValueInterval { 0.0f, 1.0f }));

    d = readOne (R"({"bounds": [], "range": [2]})");
    EXPECT_EQ (d.bounds, (plugins::WidgetBounds {}));
    EXPECT_EQ (d.range, (plugins::ValueInterval { 2.0f, 2.0f })) << "the kept end 1 is raised to the start";
}

TEST (ParameterDescription, RaisesTheReadersOwnErrors)
{
    // Each message is compared whole. Only some texts convert to a flag: "1" is accepted
    // elsewhere, but "true" in quotes is refused.
    const std::pair<const char*, const char*> cases[] {
        { R"({"p": {"isMeta": "true"}})", "Invalid conversion: true" },
        { R"({"p": {"default": "loud"}})", "Invalid conversion: loud" },
        { R"({"p": {"choices": "A"}})", "expected array but value is string" },
        { R"({"p": {"choices": ["A", 2]}})", "expected string but value is number" },
        { R"({"p": {"range": ["low", 1]}})", "expected number but value is string" },
    };
    for (const auto& [table, message] : cases)
        EXPECT_EQ (errorOf (table), message) << table;
}

TEST (ParameterDescription, RefusesRangesThatCannotMakeAParameter)
{
    struct Case
    {
        const char* entry;
        const char* fragment;
    };
    // The checks apply to the values after conversion. The INT range [3, 3.7] is cut to 3 to 3,
    // and 1e39 is beyond the largest float, about 3.4e38, so it becomes infinite. For FILTERBANK_Q
    // both comparisons are strict: a range that merely touches 1 at either end is refused.
    const Case cases[] {
        { R"({"type": "FLOAT", "range": {"start": 3}})", "from 3 to 3 has no width" },
        { R"({"type": "FLOAT", "range": [2, 2], "shape": "LOG_RATIO"})", "has no width" },
        { R"({"type": "FLOAT", "range": [5, 5], "shape": "QUARTIC"})", "has no width" },
        { R"({"type": "INT", "range": [3, 3.7]})", "holds a single integer" },
        { R"({"type": "FLOAT", "range": [1e39, 1e40]})", "is not finite" },
        { R"({"type": "FLOAT", "range": [0.5, 1], "shape": "FILTERBANK_Q"})", "needs a start below 1 and an end above 1" },
        { R"({"type": "FLOAT", "range": [1, 4], "shape": "FILTERBANK_Q"})", "needs a start below 1 and an end above 1" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.entry);
        // A good entry beside the bad one: nothing is created for either.
        ParameterDescriptions descriptions;
        // In a table ordered by key, "good" comes before "zbad", so a parameter made for it before
        // the bad entry was checked would show up in the loop below.
        auto document = Miro::Json::parse (std::string (R"({"good": {"type": "BOOL"}, "zbad": )") + c.entry + "}");
        serializing::Reflector reader (document, serializing::Reflector::read, 0);
        try
        {
            plugins::serializeParameterDescriptions (descriptions, reader);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        }
        catch (const std::invalid_argument& e)
        {
            // The message has to name the entry at fault as well as the reason, since a table can
            // hold many entries.
            EXPECT_NE (std::string (e.what()).find ("Parameter \"zbad\" cannot be created"), std::string::npos) << e.what();
            EXPECT_NE (std::string (e.what()).find (c.fragment), std::string::npos) << e.what();
        }
        // Null pointers here also mean that there is nothing to free, which is why this test needs
        // no owner for the parameters.
        for (auto& [id, d] : descriptions)
            EXPECT_EQ (d.parameter, nullptr) << id;
    }

    // Bools and choices carry no range; the delay shapes bring their own.
    ReadTable fine (R"({
        "b": {"type": "BOOL", "range": {"start": 3}},
        "c": {"type": "CHOICE", "choices": ["x", "y"], "range": [2, 2]},
        "cut": {"type": "FLOAT", "range": [3, 3], "shape": "DELAY_LOW_CUT"},
        "q": {"type": "FLOAT", "range": [0.5, 4], "shape": "FILTERBANK_Q"}
    })");
    for (auto& [id, d] : fine.descriptions)
        EXPECT_NE (d.parameter, nullptr) << id;
    // The entry's own range of 3 to 3 would be refused for an ordinary float. This shape replaces
    // it with 20 to 1000, so the entry is accepted.
    EXPECT_EQ (fine["cut"].parameter->getNormalisableRange().start, 20.0f);
    EXPECT_EQ (fine["cut"].parameter->getNormalisableRange().end, 1000.0f);
}

TEST (ParameterDescription, UnknownShapesAndAttributesFallBackSilently)
{
    ReadTable t (R"({
        "p": {"type": "FLOAT", "range": [0, 10], "shape": "SPIRAL", "attributes": "FREQ", "default": 5},
        "m": {"type": "FLOAT", "isMeta": true},
        "c": {"type": "CHOICE", "choices": ["A", "B", "C"], "isMeta": true}
    })");
    auto* p = t["p"].parameter;
    // An unknown shape gives a straight line: a quarter of 0 to 10 is 2.5.
    EXPECT_NEAR (p->getNormalisableRange().convertFrom0to1 (0.25f), 2.5f, 1e-6f) << "linear";
    EXPECT_EQ (p->getText (0.5f, 0), "5.0000000");
    EXPECT_EQ (p->getLabel(), "");
    EXPECT_TRUE (t["m"].parameter->isMetaParameter());
    EXPECT_TRUE (t["c"].parameter->isMetaParameter());
}

TEST (ParameterDescription, WritesWhatItReads)
{
    // The flags, the version, the ranges and the bounds all differ from their defaults, so a field
    // that is not written would come back as its default and fail a comparison below.
    ReadTable original (R"({
        "p": {"type": "CHOICE", "name": "P", "version": 3, "choices": ["a", "b"], "randomizable": true,
              "randomRange": [0.1, 0.9], "guiType": "VORTAQ_DROPDOWN", "helpText": "H", "bounds": [1, 2, 3, 4],
              "shape": "CUBIC", "default": 1, "range": [0, 5], "attributes": "PCT", "isMeta": true,
              "preset": false, "automatable": false, "session": false}
    })");

    Miro::Json::Value written;
    serializing::Reflector writer (written, serializing::Reflector::write, 0);
    plugins::serializeParameterDescriptions (original.descriptions, writer);
    // The ranges and bounds were read as arrays but are written as objects, so the second read
    // goes through the other accepted form. The ID is left out because the key already holds it.
    const auto& entry = written.at ("p");
    EXPECT_TRUE (entry.at ("bounds").isObject());
    EXPECT_TRUE (entry.at ("range").isObject());
    EXPECT_EQ (entry.find ("id"), nullptr);

    // The copy is read from text rather than from the written value, so the output must also
    // survive printing and parsing.
    ReadTable copy (Miro::Json::toString (written, 0));
    const auto& a = original["p"];
    const auto& b = copy["p"];
    EXPECT_EQ (a.type, b.type);
    EXPECT_EQ (a.typeCode, b.typeCode);
    EXPECT_EQ (a.name, b.name);
    EXPECT_EQ (a.version, b.version);
    EXPECT_EQ (a.choices, b.choices);
    EXPECT_EQ (a.randomizable, b.randomizable);
    EXPECT_EQ (a.randomRange, b.randomRange);
    EXPECT_EQ (a.guiType, b.guiType);
    EXPECT_EQ (a.widgetKind, b.widgetKind);
    // Checked against the constant too, because two equal but wrong codes would pass the
    // comparison above.
    EXPECT_EQ (b.widgetKind, WidgetKind::Dropdown);
    EXPECT_EQ (a.helpText, b.helpText);
    EXPECT_EQ (a.bounds, b.bounds);
    EXPECT_EQ (a.shape, b.shape);
    EXPECT_EQ (a.defaultValue, b.defaultValue);
    EXPECT_EQ (a.range, b.range);
    EXPECT_EQ (a.attributes, b.attributes);
    EXPECT_EQ (a.isMeta, b.isMeta);
    EXPECT_EQ (a.preset, b.preset);
    EXPECT_EQ (a.automatable, b.automatable);
    EXPECT_EQ (a.session, b.session);
}

TEST (ParameterDescription, AValueThatIsNoObjectKeepsTheMapAndCreatesAgain)
{
    ParameterDescriptions descriptions;
    // Both forms of the type are set by hand, since no entry is read that could derive the code
    // from the text.
    descriptions["kept"].type = "BOOL";
    descriptions["kept"].typeCode = ParameterType::Bool;
    // An array where an object is expected is passed over without an error. The descriptions
    // already in the map stay, and the creation step still runs on them.
    Miro::Json::Value notATable = Miro::Json::Array {};
    serializing::Reflector reader (notATable, serializing::Reflector::read, 0);
    plugins::serializeParameterDescriptions (descriptions, reader);
    ASSERT_EQ (descriptions.size(), 1u);
    // Creation hands out a raw pointer, so the test takes ownership at once.
    std::unique_ptr<juce::RangedAudioParameter> owned (descriptions["kept"].parameter);
    EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (owned.get()), nullptr);
    EXPECT_EQ (owned->getParameterID(), "kept");
}

} // namespace parameter_description_test
