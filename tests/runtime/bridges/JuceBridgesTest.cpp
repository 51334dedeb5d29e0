/*
 * Pins down the conversions between JUCE's dynamic values, value trees and XML elements on one
 * side and Miro's JSON and XML types on the other. Where a conversion keeps everything, the tests
 * go there and back and compare with the start. Where it cannot, they fix what happens instead:
 * some values become null, some are refused with an exception, and some array contents lose their
 * value. Integers beyond 32 bits get special attention, since they are easily cut short on the
 * way.
 */
#include "runtime/bridges/JuceBridges.h"

#include "runtime/json/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace juce_bridges_test
{

using Miro::Json::Value;

namespace
{
Value json (const char* text) { return Miro::Json::parse (text); }

// The Ptr keeps the new object alive until the returned var has taken its own reference. The
// object is then freed with the last var that refers to it.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    juce::DynamicObject::Ptr o (new juce::DynamicObject());
    for (const auto& [name, value] : properties)
        o->setProperty (name, value);
    return juce::var (o.get());
}

// 4294967301. Cut to 32 bits it would become 5, so a narrowing conversion cannot go unnoticed.
constexpr std::int64_t twoPow32Plus5 = (std::int64_t { 1 } << 32) + 5;
} // namespace

TEST (JuceBridges, ConvertsJuceValuesToJson)
{
    struct Case
    {
        const char* name;
        juce::var in;
        Value expected;
    };
    // JSON has no number for infinity or NaN, so both are expected as null, like a void var. The
    // object case sets b before a while the expected text has a first, so the comparison must not
    // depend on insertion order.
    const Case cases[] = {
        { "void", juce::var(), Value() },
        { "bool", juce::var (true), Value (true) },
        { "int", juce::var (-7), Value (-7) },
        { "64-bit int", juce::var (juce::int64 { 1 } << 40), Value (std::int64_t { 1 } << 40) },
        { "double", juce::var (2.5), Value (2.5) },
        { "infinity", juce::var (std::numeric_limits<double>::infinity()), Value() },
        { "NaN", juce::var (std::numeric_limits<double>::quiet_NaN()), Value() },
        { "string", juce::var (juce::String (juce::CharPointer_UTF8 ("caf\xC3\xA9 \xE2\x82\xAC"))), Value ("caf\xC3\xA9 \xE2\x82\xAC") },
        { "array", juce::var (juce::Array<juce::var> { 1, "two", juce::var() }), json (R"([1, "two", null])") },
        { "object", object ({ { "b", 1 }, { "a", juce::Array<juce::var> { true } } }), json (R"({"a": [true], "b": 1})") },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (core::varToJson (c.in), c.expected);
    }
}

TEST (JuceBridges, RefusesJuceValuesWithoutAJsonForm)
{
    // Reference counted but not a DynamicObject, so a var can hold it although it has no
    // properties to list.
    struct Plain final : juce::ReferenceCountedObject
    {
    };
    // The last case hides an undefined value in an array: one element without a JSON form refuses
    // the whole array. A void element, in contrast, is accepted as null in the test above.
    const juce::var cases[] = {
        juce::var::undefined(),
        juce::var (juce::MemoryBlock ("ab", 2)),
        juce::var (juce::var::NativeFunction ([] (const juce::var::NativeFunctionArgs&) { return juce::var(); })),
        juce::var (new Plain()),
        juce::var (juce::Array<juce::var> { 1, juce::var::undefined() }),
    };
    for (const auto& c : cases)
    {
        try
        {
            (void) core::varToJson (c);
            // Reached when nothing was thrown. ADD_FAILURE does not end the test, so the remaining
            // cases still run.
            ADD_FAILURE() << "converted " << c.toString();
        }
        catch (const Miro::Json::AccessError& e)
        {
            EXPECT_STREQ (e.what(), "JUCE value cannot be represented as JSON");
        }
    }
}

TEST (JuceBridges, ConvertsJsonToJuceValuesWithIntegersInTheSmallestFittingKind)
{
    // 2147483647 is the largest 32-bit integer; one more has to switch to the 64-bit kind.
    const auto small = core::jsonToVar (Value (std::int64_t { 2147483647 }));
    EXPECT_TRUE (small.isInt());
    const auto large = core::jsonToVar (Value (std::int64_t { 2147483648 }));
    EXPECT_TRUE (large.isInt64());
    EXPECT_EQ (static_cast<juce::int64> (large), juce::int64 { 2147483648 });

    // 9007199254740993 is 2^53 + 1, which a double cannot hold. The round trip at the end
    // therefore fails if integers pass through floating point.
    const auto document = json (R"({"a": [1, 2.5, "x\u00e9", null, true], "b": {"c": -9007199254740993}})");
    const auto converted = core::jsonToVar (document);
    ASSERT_NE (converted.getDynamicObject(), nullptr);
    EXPECT_TRUE (converted["a"][3].isVoid());
    EXPECT_EQ (converted["a"][2].toString(), juce::String (juce::CharPointer_UTF8 ("x\xC3\xA9")));
    EXPECT_EQ (core::varToJson (converted), document);
}

TEST (JuceBridges, JsonBecomesAValueTreeOfPropertiesAndChildren)
{
    // In an object, booleans, numbers and strings become properties, while arrays and null become
    // children named after their key. That leaves two children here, a and e, in the order of the
    // document.
    const auto tree = core::jsonToValueTree (json (R"({"a": [1, 2], "b": true, "c": 1.5, "d": "t", "e": null,
                                                       "f": 4294967301, "g": -3})"), "Root");
    EXPECT_EQ (tree.getType().toString(), "Root");
    ASSERT_EQ (tree.getNumChildren(), 2);
    const auto a = tree.getChild (0);
    EXPECT_EQ (a.getType().toString(), "a");
    ASSERT_EQ (a.getNumChildren(), 2);
    EXPECT_EQ (a.getChild (0).getType().toString(), "Element");
    // The Element made for the number 1 has no properties, so a scalar inside an array does not
    // survive as one.
    EXPECT_EQ (a.getChild (0).getNumProperties(), 0);
    EXPECT_EQ (tree.getChild (1).getType().toString(), "e");

    EXPECT_TRUE (tree["b"].isBool());
    EXPECT_TRUE (tree["c"].isDouble());
    EXPECT_TRUE (tree["d"].isString());
    EXPECT_TRUE (tree["g"].isInt());
    // Beyond 32 bits an integer is kept whole as a 64-bit property.
    EXPECT_TRUE (tree["f"].isInt64());
    EXPECT_EQ (static_cast<juce::int64> (tree["f"]), juce::int64 { 4294967301 });

    // A scalar at the top has no key to be stored under, so the tree stays without properties.
    EXPECT_EQ (core::jsonToValueTree (Value ("scalar"), "T").getNumProperties(), 0);
}

TEST (JuceBridges, AValueTreeBecomesJsonWith64BitIntegersKeptWhole)
{
    juce::ValueTree tree ("T");
    tree.setProperty ("big", juce::int64 { twoPow32Plus5 }, nullptr);
    tree.setProperty ("small", 5, nullptr);
    tree.setProperty ("flag", false, nullptr);
    tree.setProperty ("ratio", 0.25, nullptr);
    tree.setProperty ("name", "n", nullptr);
    // Binary data becomes null here, although varToJson throws for the same kind of value.
    tree.setProperty ("bytes", juce::var (juce::MemoryBlock ("ab", 2)), nullptr);
    tree.setProperty ("nothing", juce::var(), nullptr);
    tree.appendChild (juce::ValueTree ("child"), nullptr);
    // Two children share one name but a JSON object has one slot for it: the expected result holds
    // the later child, {"k": 1}, and nothing of the empty first one.
    juce::ValueTree repeated ("child");
    repeated.setProperty ("k", 1, nullptr);
    tree.appendChild (repeated, nullptr);

    EXPECT_EQ (core::valueTreeToJson (tree),
               Value (Miro::Json::Object { { "big", Value (twoPow32Plus5) }, { "small", Value (5) }, { "flag", Value (false) },
                                           { "ratio", Value (0.25) }, { "name", Value ("n") }, { "bytes", Value() },
                                           { "nothing", Value() }, { "child", json (R"({"k": 1})") } }));

    // With a first child named Element the tree turns into an array, and the child named Other is
    // taken in as an element too. Both are empty, hence two nulls.
    juce::ValueTree list ("L");
    list.appendChild (juce::ValueTree ("Element"), nullptr);
    list.appendChild (juce::ValueTree ("Other"), nullptr);
    EXPECT_EQ (core::valueTreeToJson (list), json ("[null, null]"));

    // An array has no place for a named property, so adding one to the same tree makes the
    // conversion throw.
    list.setProperty ("p", 1, nullptr);
    EXPECT_THROW ((void) core::valueTreeToJson (list), std::bad_variant_access);
}

TEST (JuceBridges, ObjectsWithScalarsAndNestedObjectsRoundTripThroughValueTrees)
{
    // Arrays and null are left out on purpose of a full round trip: scalars in arrays lose their
    // value, as shown above. Nested objects keep their names and values.
    const auto document = json (R"({"a": true, "b": 4294967301, "c": -0.5, "d": "text", "e": {"f": 1, "g": {"h": "i"}}})");
    EXPECT_EQ (core::valueTreeToJson (core::jsonToValueTree (document, "Root")), document);
}

TEST (JuceBridges, XmlElementsConvertBothWaysAndMixedContentIsRefused)
{
    Miro::Xml::Element element;
    element.name = "Root";
    // Given as b, a but expected with a at index 0, so the order comes from the names. The markup
    // characters in the value must come back unchanged.
    element.attributes = { { "b", "2" }, { "a", "1 & <x>" } };
    Miro::Xml::Element child;
    child.name = "child";
    child.attributes = { { "k", "v" } };
    Miro::Xml::Element textChild;
    textChild.name = "text";
    textChild.text = "some words";
    element.children = { child, textChild };

    const auto juceElement = core::miroToXmlElement (element);
    EXPECT_EQ (juceElement->getTagName(), "Root");
    EXPECT_EQ (juceElement->getAttributeName (0), "a");
    EXPECT_EQ (core::xmlElementToMiro (*juceElement), element);

    // Child nodes of <a>: text (null for the element <b/>).
    struct Case
    {
        std::vector<const char*> nodes;
        bool accepted;
        std::string text;
    };
    // Text beside a child element is refused whether it comes before or after it, unless it is all
    // whitespace. Accepted text nodes are joined in order without trimming, so "only " and "text"
    // give "only text".
    const Case cases[] = {
        { { "x", nullptr }, false, "" },
        { { nullptr, "tail" }, false, "" },
        { { "\n  ", nullptr, "\n\t\r" }, true, "\n  \n\t\r" },
        { { "only ", "text" }, true, "only text" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        juce::XmlElement a ("a");
        for (const auto* node : c.nodes)
        {
            if (node == nullptr)
                a.createNewChildElement ("b");
            else
                a.addTextElement (node);
        }
        if (! c.accepted)
        {
            EXPECT_THROW ((void) core::xmlElementToMiro (a), std::invalid_argument);
            continue;
        }
        const auto converted = core::xmlElementToMiro (a);
        EXPECT_EQ (converted.text, c.text);
    }
}

} // namespace juce_bridges_test
