/*
 * Tests the XML writer by its exact output and by reading that output back. Hand-written cases fix
 * the escaping, indentation and attribute order, and random trees then check that writer and
 * reader agree. The round trip holds only for trees the format can carry: valid names, and either
 * text or children in one element.
 */
#include "runtime/xml/XmlReader.h"
#include "runtime/xml/XmlWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace xml_writer_test
{

namespace
{
using Miro::Xml::Element;

Element element (std::string name, std::string text = {}, std::vector<Element> children = {})
{
    Element e;
    e.name = std::move (name);
    e.text = std::move (text);
    e.children = std::move (children);
    return e;
}
} // namespace

TEST (XmlWriter, WritesBackWhatWasRead)
{
    // Each pair is an input and its normal form. Double quotes and apostrophes are escaped in
    // attribute values but written as they are in text.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "<a/>", "<a/>" },
        { "<a></a>", "<a/>" },
        { "<a> </a>", "<a> </a>" },
        { "<a>text<b/>more</a>", "<a><b/></a>" },
        { "<a x=\"1\" x=\"2\"/>", "<a x=\"1\"/>" },
        { "<a y=\"1\" x=\"2\"/>", "<a x=\"2\" y=\"1\"/>" },
        { "<a>&#x41;</a>", "<a>A</a>" },
        { "<a v='&quot;&apos;&amp;'>&quot;&apos;&amp;</a>", "<a v=\"&quot;&apos;&amp;\">\"'&amp;</a>" },
        { "<a v=\"&lt;&gt;\">&lt;&gt;</a>", "<a v=\"&lt;&gt;\">&lt;&gt;</a>" },
        { "<a>\t\r\n</a>", "<a>\t\r\n</a>" },
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ (Miro::Xml::toString (Miro::Xml::parse (input)), expected) << input;
}

TEST (XmlWriter, IndentsChildrenButNotText)
{
    const auto tree = element ("a", "ignored", { element ("b", {}, { element ("c") }), element ("d", "t") });
    EXPECT_EQ (Miro::Xml::toString (tree, 0), "<a><b><c/></b><d>t</d></a>");
    EXPECT_EQ (Miro::Xml::toString (tree, -3), "<a><b><c/></b><d>t</d></a>");
    EXPECT_EQ (Miro::Xml::toString (tree, 2), "<a>\n  <b>\n    <c/>\n  </b>\n  <d>t</d>\n</a>");
    EXPECT_EQ (Miro::Xml::toString (element ("leaf", "x"), 4), "<leaf>x</leaf>");
}

TEST (XmlWriter, OrdersAttributesByUnsignedBytesWithPrefixesFirst)
{
    Element e = element ("e");
    // Byte order puts B (0x42) before _ (0x5F) and a (0x61). The accented name starts with 0xC3,
    // which a signed char comparison would place first.
    for (const char* name : { "\xC3\xA9", "b", "ab", "a", "B", "_" })
        e.attributes.emplace (name, "v");
    EXPECT_EQ (Miro::Xml::toString (e), "<e B=\"v\" _=\"v\" a=\"v\" ab=\"v\" b=\"v\" \xC3\xA9=\"v\"/>");

    // Inserting an existing name keeps the first value.
    e.attributes.emplace ("a", "second");
    EXPECT_EQ (e.attributes.at ("a"), "v");
}

TEST (XmlWriter, WritesNamesAndControlBytesUnchecked)
{
    // The length is given because the bytes hold a zero, which would end a plain C string.
    const std::string bytes ("\x01\x00\xFF", 3);
    EXPECT_EQ (Miro::Xml::toString (element ("not a name", bytes)), "<not a name>" + bytes + "</not a name>");
}

TEST (XmlWriter, RandomTreesSurviveWriteAndRead)
{
    // Any bytes in text and attribute values, valid names, children or text but not both:
    // what is written reads back as the same tree, compact or indented.
    std::mt19937 random (20240611);
    const auto pick = [&] (int n) { return static_cast<int> (random() % static_cast<unsigned> (n)); };
    const auto randomBytes = [&] {
        static const std::string special = "&<>\"' \t\r\n;#";
        std::string s (static_cast<std::size_t> (pick (8)), ' ');
        // About a third of the bytes come from the special set, so escaping is exercised often;
        // the rest may take any value, including zero.
        for (auto& c : s)
            c = pick (3) == 0 ? special[static_cast<std::size_t> (pick (static_cast<int> (special.size())))] : static_cast<char> (pick (256));
        return s;
    };
    const auto randomName = [&] {
        static const std::string first = "abcXYZ_:";
        static const std::string rest = "abcXYZ_:09.-";
        std::string s (1, first[static_cast<std::size_t> (pick (static_cast<int> (first.size())))]);
        for (int i = pick (5); i > 0; --i)
            s += rest[static_cast<std::size_t> (pick (static_cast<int> (rest.size())))];
        return s;
    };
    std::function<Element (int)> randomTree = [&] (int depth) {
        Element e = element (randomName());
        for (int i = pick (4); i > 0; --i)
            e.attributes.emplace (randomName(), randomBytes());
        // The depth check ends the recursion: the root is at 0 and elements at 5 get text, so a
        // tree has at most six levels.
        if (depth < 5 && pick (2) == 0)
            for (int i = 1 + pick (3); i > 0; --i)
                e.children.push_back (randomTree (depth + 1));
        else
            e.text = randomBytes();
        return e;
    };

    for (int round = 0; round < 300; ++round)
    {
        const auto tree = randomTree (0);
        for (const int indent : { 0, 3 })
        {
            // With indent 3 the writer adds white space between children; the reader drops it,
            // since it keeps no text for an element with children.
            const auto text = Miro::Xml::toString (tree, indent);
            Element back;
            ASSERT_NO_THROW (back = Miro::Xml::parse (text)) << text;
            ASSERT_EQ (back, tree) << text;
        }
    }
}

} // namespace xml_writer_test
