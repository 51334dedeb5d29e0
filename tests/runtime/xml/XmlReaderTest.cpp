/*
 * Tests an XML parser that turns bytes into a tree of elements. One table of broken documents
 * fixes the exact message and byte offset of each failure, and separate tests cover what valid
 * input gives. The reader takes a narrow dialect: it refuses DOCTYPE and CDATA, keeps an element's
 * text only when it has no children, and does not validate raw bytes.
 */
#include "runtime/xml/XmlReader.h"
#include "runtime/xml/XmlWriter.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace xml_reader_test
{

namespace
{
using Miro::Xml::Element;

struct ErrorCase
{
    std::string text;
    // Byte offset from 0 at which the parser gives up, which may be the end of the text: "<a>"
    // fails at 3.
    std::size_t position;
    std::string detail;
};

// Names the case in test listings by the start of its text.
void PrintTo (const ErrorCase& c, std::ostream* os)
{
    static const char digits[] = "0123456789ABCDEF";
    *os << "text_";
    // unsigned char keeps isalnum defined and the digit indexes in range for bytes above 127. As
    // an example, "<a/>" becomes "text__3Ca_2F_3E".
    for (const unsigned char ch : c.text.substr (0, 32))
    {
        if (std::isalnum (ch))
            *os << ch;
        else
            *os << '_' << digits[ch >> 4] << digits[ch & 15];
    }
}

class XmlReaderErrors : public testing::TestWithParam<ErrorCase> {};

// Each opening tag takes three bytes, so nested (513) has its 513th tag at 512 * 3 = 1536, the
// offset expected for the depth error.
std::string nested (int depth)
{
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<a>";
    for (int i = 0; i < depth; ++i)
        s += "</a>";
    return s;
}
} // namespace

TEST_P (XmlReaderErrors, FailsWithDetailAndPosition)
{
    const auto& c = GetParam();
    try
    {
        (void) Miro::Xml::parse (c.text);
        FAIL() << "parsed: " << c.text;
    }
    catch (const Miro::Xml::ParseError& e)
    {
        EXPECT_EQ (e.detail(), c.detail) << c.text;
        EXPECT_EQ (e.position(), c.position) << c.text;
        EXPECT_EQ (std::string (e.what()), "XML parse error at position " + std::to_string (c.position) + ": " + c.detail);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Cases, XmlReaderErrors,
    testing::Values (
        ErrorCase { "", 0, "expected root element" },
        ErrorCase { " \t\r\n", 4, "expected root element" },
        ErrorCase { "<!-- only a comment -->", 23, "expected root element" },
        ErrorCase { "<?xml version=\"1.0\"?>", 21, "expected root element" },
        ErrorCase { "<!DOCTYPE a><a/>", 1, "expected name" },
        ErrorCase { "<a><![CDATA[x]]></a>", 4, "expected name" },
        ErrorCase { "<a/><b/>", 4, "unexpected trailing content" },
        ErrorCase { "<a/>x", 4, "unexpected trailing content" },
        ErrorCase { "\xEF\xBB\xBF<a/>", 0, "expected '<' but got '\xEF'" },
        ErrorCase { "text", 0, "expected '<' but got 't'" },
        ErrorCase { "<1/>", 1, "expected name" },
        ErrorCase { "<a", 2, "expected name" },
        ErrorCase { "<a/", 3, "expected '>' but reached end of input" },
        ErrorCase { "<a b></a>", 4, "expected '=' but got '>'" },
        ErrorCase { "<a b=1/>", 5, "expected quoted attribute value" },
        ErrorCase { "<a b=\"1/>", 9, "unterminated attribute value" },
        ErrorCase { "<a b=\"x<y\"/>", 7, "'<' is not allowed in attribute value" },
        ErrorCase { "<a>", 3, "unterminated element" },
        ErrorCase { "<a><b/>", 7, "unterminated element" },
        ErrorCase { "<a></b>", 6, "mismatched closing tag </b>, expected </a>" },
        ErrorCase { "<a><b></a></b>", 9, "mismatched closing tag </a>, expected </b>" },
        ErrorCase { "<a></a x>", 7, "expected '>' but got 'x'" },
        ErrorCase { "<a></a", 6, "expected '>' but reached end of input" },
        ErrorCase { "<a><!-- x</a>", 13, "unterminated comment" },
        ErrorCase { "<?pi", 4, "unterminated processing instruction" },
        ErrorCase { "<?" "?><a/>", 2, "expected name" },
        ErrorCase { "<a>&amp</a>", 11, "unterminated entity reference" },
        ErrorCase { "<a>&copy;</a>", 8, "unknown entity '&copy;'" },
        ErrorCase { "<a>&;</a>", 4, "unknown entity '&;'" },
        ErrorCase { "<a b=\"&nbsp;\"/>", 11, "unknown entity '&nbsp;'" },
        ErrorCase { "<a>&#;</a>", 5, "empty character reference" },
        ErrorCase { "<a>&#x;</a>", 6, "empty character reference" },
        ErrorCase { "<a>&#12a;</a>", 7, "invalid digit 'a' in character reference" },
        ErrorCase { "<a>&#xG;</a>", 6, "invalid digit 'G' in character reference" },
        ErrorCase { "<a>&#0;</a>", 6, "character reference to an invalid XML character" },
        ErrorCase { "<a>&#x1F;</a>", 8, "character reference to an invalid XML character" },
        ErrorCase { "<a>&#xD800;</a>", 10, "character reference to an invalid XML character" },
        ErrorCase { "<a>&#1114112;</a>", 11, "character reference out of range" },
        ErrorCase { "<a>&#x110000;</a>", 11, "character reference out of range" },
        ErrorCase { "<a>&#99999999999999999999999999;</a>", 11, "character reference out of range" },
        ErrorCase { nested (513), 512 * 3, "elements nested deeper than 512 levels" }));

TEST (XmlReader, NestingUpToTheLimitReads)
{
    auto root = Miro::Xml::parse (nested (512));
    // Starts at 1 for the root. With 512 accepted here and 513 refused above, the limit is tested
    // on both sides.
    int depth = 1;
    for (const Element* e = &root; ! e->children.empty(); e = &e->children.front())
        ++depth;
    EXPECT_EQ (depth, 512);
}

TEST (XmlReader, ReadsTheDataModel)
{
    const auto root = Miro::Xml::parse (
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!-- c --><?pi x?>"
        "<root y='2' x=\"1\" x=\"dup\"\tz = \"a&amp;b&#x41;&#66;\"w='\t\n'>"
        "<empty/><pair></pair><space> </space>"
        "<mixed>before<child/>after</mixed>"
        "<text>a&lt;b&gt;c&quot;&apos;&#xe9;&#X1F600;<!-- gone -->d<?pi?>e</text>"
        "<colon:name_x.y-z/>"
        "</root >\n<!-- trailer -->\n");

    EXPECT_EQ (root.name, "root");
    const std::map<std::string, std::string> attributes { { "w", "\t\n" }, { "x", "1" }, { "y", "2" }, { "z", "a&bAB" } };
    EXPECT_EQ (root.attributes, attributes);
    EXPECT_EQ (root.text, "");
    ASSERT_EQ (root.children.size(), 6u);

    EXPECT_EQ (root.children[0].name, "empty");
    EXPECT_EQ (root.children[0].text, "");
    EXPECT_EQ (root.children[1].name, "pair");
    EXPECT_EQ (root.children[1].text, "");
    EXPECT_EQ (root.children[2].text, " ");
    // "before" and "after" are dropped because the element has a child.
    EXPECT_EQ (root.children[3].text, "");
    ASSERT_EQ (root.children[3].children.size(), 1u);
    EXPECT_EQ (root.children[3].children[0].name, "child");
    // U+00E9 becomes C3 A9 and U+1F600 becomes F0 9F 98 80. The comment and the processing
    // instruction vanish, which joins "d" and "e". The literal is split so that "de" is not read
    // as more hex digits of \x80.
    EXPECT_EQ (root.children[4].text, "a<b>c\"'\xC3\xA9\xF0\x9F\x98\x80" "de");
    EXPECT_EQ (root.children[5].name, "colon:name_x.y-z");
}

TEST (XmlReader, TakesOtherBytesUnchanged)
{
    // Neither line ends nor encodings are touched: the reader works on bytes.
    const std::string text = "<a b=\"\r\n\xFF\">\r\n\x01\xC3\x28</a>";
    // 0xFF and C3 28 are not valid UTF-8, and the raw byte 1 passes too, although a reference such
    // as "&#x1F;" is refused.
    const auto root = Miro::Xml::parse (text);
    EXPECT_EQ (root.attributes.at ("b"), "\r\n\xFF");
    EXPECT_EQ (root.text, "\r\n\x01\xC3\x28");
}

TEST (XmlReader, AllowsTheNoncharactersFffeAndFfff)
{
    // XML 1.0 excludes these two code points, but here they pass; tab, line feed and carriage
    // return are accepted as references too.
    EXPECT_EQ (Miro::Xml::parse ("<a>&#xFFFE;&#xFFFF;&#x9;&#xA;&#xD;</a>").text, "\xEF\xBF\xBE\xEF\xBF\xBF\t\n\r");
}

TEST (XmlReader, ReadsOnlyTheGivenRange)
{
    const std::string text = "<a/>trailing";
    // Four bytes cover just "<a/>"; parsing the whole string would fail with trailing content.
    EXPECT_EQ (Miro::Xml::parse (text.data(), 4).name, "a");
}

TEST (XmlReader, AcceptsWhatTheNarrowDialectAllows)
{
    // Places where this reader is more lenient than XML 1.0, kept because stored documents rely on them.
    EXPECT_EQ (Miro::Xml::parse ("<a><!-- a -- b --></a>").text, "");
    EXPECT_EQ (Miro::Xml::parse ("<a>]]></a>").text, "]]>");
    // No space is needed between a closing quote and the next attribute.
    EXPECT_EQ (Miro::Xml::parse ("<a b=\"1\"c='2'/>").attributes.size(), 2u);
    EXPECT_EQ (Miro::Xml::parse ("<!-- first --><?xml version=\"1.0\"?><a/>").name, "a");
    EXPECT_EQ (Miro::Xml::parse ("<a>&#X41;</a>").text, "A");
}

} // namespace xml_reader_test
