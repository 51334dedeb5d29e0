/*
 * Tests the conversion between JSON documents and the XML text that a plug-in's state is stored
 * as. Writing goes from a JSON value through an XML element to text, and reading goes back the
 * same way, but the trip is not symmetric: scalars return as strings, and some content is dropped
 * so that the rest can be read. Further tests cover cutting the XML out of a raw block of bytes
 * and deciding from the root element whether a document is a plug-in state at all.
 */
#include "plugin/base/PluginStateBlob.h"

#include "runtime/json/Json.h"
#include "runtime/xml/XmlReader.h"
#include "runtime/xml/XmlWriter.h"

#include <juce_data_structures/juce_data_structures.h>

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace plugin_state_blob_test
{

using Miro::Json::Value;

namespace
{
Value json (const char* text) { return Miro::Json::parse (text); }

std::string xmlText (const Value& document) { return Miro::Xml::toString (core::jsonToXmlElement (document, "Root")); }

Value readBack (const std::string& text) { return core::xmlElementToJson (Miro::Xml::parse (text)); }
} // namespace

TEST (PluginStateBlob, WritesScalarsAsAttributesAndStructuresAsChildrenAndReadsScalarsBackAsStrings)
{
    const auto document = json (R"({"A": true, "B": 2, "C": 2.5, "D": "x", "E": {"F": null}, "G": [1, {"H": "y"}]})");
    const auto text = xmlText (document);
    // Scalars of an object become attributes, but array items have no name to use, so each becomes
    // an Element child. The bare 1 in G leaves an empty Element, which reads back as null, while
    // the object beside it keeps its H.
    EXPECT_EQ (text, R"(<Root A="1" B="2" C="2.5" D="x"><E><F/></E><G><Element/><Element H="y"/></G></Root>)");
    EXPECT_EQ (readBack (text), json (R"({"A": "1", "B": "2", "C": "2.5", "D": "x", "E": {"F": null}, "G": [null, {"H": "y"}]})"));
}

TEST (PluginStateBlob, WritesIntegersWholeWhateverTheirSizeAndDoublesAsJuceDoes)
{
    struct Case
    {
        Value value;
        std::string attribute;
    };
    // 4294967301 is 2^32 + 5, so a detour through 32 bits would give 5. The smallest 64-bit
    // integer is written as a subtraction because its digits without the sign do not fit a signed
    // 64-bit literal. The last case needs quotes, line break and tab to survive inside an
    // attribute.
    const Case cases[] = {
        { Value (std::int64_t { 4294967301 }), "4294967301" },
        { Value (std::int64_t { -9223372036854775807 - 1 }), "-9223372036854775808" },
        { Value (std::int64_t { 2147483647 }), "2147483647" },
        { Value (false), "0" },
        { Value (0.1), juce::var (0.1).toString().toStdString() },
        { Value (-1.0e-7), juce::var (-1.0e-7).toString().toStdString() },
        { Value ("a & <b> \"c\" 'd'\n\t"), "a & <b> \"c\" 'd'\n\t" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.attribute);
        Value document;
        document.ensureObject()["n"] = c.value;
        const auto read = readBack (xmlText (document));
        EXPECT_EQ (read, Value (Miro::Json::Object { { "n", Value (c.attribute) } }));
    }
}

TEST (PluginStateBlob, LeavesOutMembersThatXmlCannotCarrySoTheRestStaysReadable)
{
    // Names with a space, a leading digit, no characters, an accented letter or a NUL are dropped,
    // as is a text value with a NUL. "x y" takes its subtree with it, while its sibling "w" stays.
    // An object named Element is dropped from "inner" because, as first child beside the attribute
    // "a", it would make the parent unreadable; the scalar Element is a mere attribute and stays.
    const auto document = json (R"({"ok": 1, "two words": 2, "1st": 3, "": 4, "caf\u00e9": 5, "n\u0000ul": 6,
                                    "text": "a\u0000b", "nested": {"x y": {"z": 1}, "w": true}, "a-b.c_d:e": 7,
                                    "inner": {"a": 1, "Element": {"b": 2}}, "Element": 3})");
    const auto text = xmlText (document);
    EXPECT_EQ (readBack (text), json (R"({"ok": "1", "nested": {"w": "1"}, "a-b.c_d:e": "7", "inner": {"a": "1"}, "Element": "3"})"));
}

TEST (PluginStateBlob, ParsesTheTextBetweenAByteOrderMarkAndTheFirstNul)
{
    const std::string root = R"(<Root A="1"/>)";
    struct Case
    {
        const char* name;
        std::string blob;
        bool parses;
    };
    // The NULs are added as one-character strings because a C string literal would end at them.
    // The truncated case keeps seven characters, "<Root A", and the NUL inside the element leaves
    // only the text before its closing bracket.
    const Case cases[] = {
        { "plain", root, true },
        { "with its terminator", root + std::string (1, '\0'), true },
        { "mark, terminator and trailing bytes", "\xEF\xBB\xBF" + root + std::string (1, '\0') + "<garbage \x01\xFF", true },
        { "mark only at the start", root + "\xEF\xBB\xBF", false },
        { "two bytes of a mark", "\xEF\xBB", false },
        { "a NUL inside the element", "<Root A=\"1\"" + std::string (1, '\0') + "/>", false },
        { "empty", "", false },
        { "truncated", root.substr (0, 7), false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto element = core::parseStateXml (c.blob.data(), c.blob.size());
        // Has to stop the test on a mismatch, since the element is dereferenced below.
        ASSERT_EQ (element.has_value(), c.parses);
        if (c.parses)
        {
            EXPECT_EQ (core::xmlElementToJson (*element), json (R"({"A": "1"})"));
        }
    }
}

TEST (PluginStateBlob, ReadsChildrenAsAnArrayWhenTheFirstIsAnElementAndKeepsTheLastOfRepeatedTags)
{
    struct Case
    {
        const char* xml;
        Value expected;
    };
    // The first child alone decides the shape. After a leading Element, even Other becomes an
    // array item and its tag is lost; after a leading T, a later Element is an ordinary member.
    // Text content is ignored, which leaves null.
    const Case cases[] = {
        { "<Root><Element a=\"1\"/><Other/><Element/></Root>", json (R"([{"a": "1"}, null, null])") },
        { "<Root><T a=\"1\"/><T a=\"2\"/></Root>", json (R"({"T": {"a": "2"}})") },
        { "<Root><T a=\"1\"/><Element/></Root>", json (R"({"T": {"a": "1"}, "Element": null})") },
        { "<Root>some text</Root>", Value() },
        { "<Root/>", Value() },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.xml);
        EXPECT_EQ (readBack (c.xml), c.expected);
    }
}

TEST (PluginStateBlob, AnElementWithAttributesAndElementChildrenCannotBeRead)
{
    // The attribute calls for an object and the leading Element child for an array, and one value
    // cannot be both. Callers must expect this exception from XML that parsed without error.
    EXPECT_THROW ((void) readBack ("<Root a=\"1\"><Element/></Root>"), std::bad_variant_access);
}

TEST (PluginStateBlob, ReadsAnOldValueTreeStateThroughJuce)
{
    // What older versions stored: a value tree with a memory block, written by JUCE.
    juce::ValueTree tree ("STATE");
    tree.setProperty ("name", "old", nullptr);
    tree.setProperty ("count", 3, nullptr);
    tree.setProperty ("blob", juce::var (juce::MemoryBlock ("abc", 3)), nullptr);
    juce::ValueTree child ("Params");
    child.setProperty ("gain", "1.5", nullptr);
    tree.appendChild (child, nullptr);
    const auto text = tree.createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()).toStdString();
    // JUCE marks a memory block by putting "base64:" before the attribute name. The root check
    // below depends on that prefix, so the sample must really contain it.
    ASSERT_NE (text.find ("base64:blob"), std::string::npos) << text;

    const auto root = Miro::Xml::parse (text);
    EXPECT_TRUE (core::isPluginStateRoot (root));
    EXPECT_EQ (core::xmlElementToJson (root), json (R"({"blob": null, "count": "3", "name": "old", "Params": {"gain": "1.5"}})"));
}

TEST (PluginStateBlob, RecognisesOurRootAndOldValueTreeStatesOnly)
{
    struct Case
    {
        const char* xml;
        bool ours;
    };
    // The tag Root is enough by itself and is case-sensitive. With another tag, it is the base64:
    // attribute that counts: STATE with a plain data attribute is refused.
    const Case cases[] = {
        { "<Root/>", true },
        { "<Root><Anything/></Root>", true },
        { "<STATE base64:data=\"YWJj\"/>", true },
        { "<STATE data=\"abc\"/>", false },
        { "<html><body/></html>", false },
        { "<root/>", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.xml);
        EXPECT_EQ (core::isPluginStateRoot (Miro::Xml::parse (c.xml)), c.ours);
    }
}

} // namespace plugin_state_blob_test
