// The preset file writer: byte for byte against the format's rules, and read back by
// independent XML readers (xmllint, Python's ElementTree).

#include "presets/PresetLibrary.h"
#include "runtime/json/Json.h"
#include "tests/presets/PresetTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace preset_file_test
{

namespace
{
using Miro::Json::Value;

// The parameters go in as wide, glow, Zeta, while the expected texts list them in byte order,
// where the capital "Z" comes before the small letters.
Value stateDocument (const std::string& parameterText)
{
    Miro::Json::Object params;
    params["wide"] = Miro::Json::Object { { "RealWorld", "0.5" } };
    params["glow"] = Miro::Json::Object { { "RealWorld", parameterText } };
    params["Zeta"] = Miro::Json::Object { { "RealWorld", "On" } };
    Miro::Json::Object document;
    document["Version"] = "0.9.12";
    // The snapshots are JSON held as a string, so their quotes have to be escaped once they stand
    // in an attribute.
    document["ModeSnapshots"] = R"({"glow":[0.5,0.25,0]})";
    document["Params"] = std::move (params);
    return Value (std::move (document));
}
} // namespace

TEST (PresetFile, IsWrittenByteForByteWithTheFiveEscapes)
{
    // The initialisers are name, category and author, in that order; the file lists the same
    // attributes alphabetically.
    const core::presets::MetaData meta { "Tom & \"Jerry\" <'s>", "a<b>&'c\"", "" };
    const auto text = core::presets::presetFileText (stateDocument ("40 & <\"'>"), meta);
    const std::string expected =
        R"(<Root ModeSnapshots="{&quot;glow&quot;:[0.5,0.25,0]}" Version="0.9.12" version="1">)"
        R"(<Params><Zeta RealWorld="On"/><glow RealWorld="40 &amp; &lt;&quot;&apos;&gt;"/><wide RealWorld="0.5"/></Params>)"
        R"(<Meta author="" category="a&lt;b&gt;&amp;&apos;c&quot;" name="Tom &amp; &quot;Jerry&quot; &lt;&apos;s&gt;"/>)"
        R"(</Root>)";
    EXPECT_EQ (text, expected);
}

TEST (PresetFile, WritesControlBytesAndOtherTextUnchanged)
{
    // XML readers turn these bytes into blanks or refuse them, so only the bytes are compared.
    const core::presets::MetaData meta { "tab\there\nline\rcr\x01" "end", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xb5", "" };
    const auto text = core::presets::presetFileText (stateDocument ("x"), meta);
    // The literal is split after \x01 because the "e" of "end" is a hex digit and would become
    // part of the escape.
    const std::string tail = "<Meta author=\"\" category=\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xb5\" name=\"tab\there\nline\rcr\x01"
                             "end\"/></Root>";
    // Without this check a shorter text would make the unsigned subtraction below wrap round, and
    // substr would throw.
    ASSERT_GE (text.size(), tail.size());
    EXPECT_EQ (text.substr (text.size() - tail.size()), tail);
}

TEST (PresetFile, ReadsBackThroughIndependentXmlReaders)
{
    t2test::PresetHome h;
    const core::presets::MetaData meta { "Tom & \"Jerry\" <'s> \xc3\xa9", "a<b>&'c\"", "" };
    const auto file = h.root / "written.xml";
    t2test::PresetHome::writeBytes (file, core::presets::presetFileText (stateDocument ("40 & <\"'>"), meta));

    // This reader only judges whether the file is well-formed; the script below compares the
    // values after the escapes are undone. The name here holds a valid two-byte character but no
    // control bytes, which XML readers would not hand back unchanged.
    const auto lint = t2test::runProgram ({ "/usr/bin/xmllint", "--noout", file.string() });
    EXPECT_EQ (lint.exitCode, 0) << lint.output;

    const auto python = t2test::runPython (R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == 'Root', root.tag
assert [c.tag for c in root] == ['Params', 'Meta'], [c.tag for c in root]
meta = root.find('Meta').attrib
assert meta == {'author': '', 'category': "a<b>&'c\"", 'name': "Tom & \"Jerry\" <'s> \u00e9"}, meta
params = {c.tag: c.attrib for c in root.find('Params')}
assert params == {'Zeta': {'RealWorld': 'On'}, 'glow': {'RealWorld': "40 & <\"'>"}, 'wide': {'RealWorld': '0.5'}}, params
assert root.attrib == {'ModeSnapshots': '{"glow":[0.5,0.25,0]}', 'Version': '0.9.12', 'version': '1'}, root.attrib
print('ok')
)",
                                           { file.string() });
    // A failed assert in the script ends Python with a non-zero code, and its message is shown
    // through the output.
    EXPECT_EQ (python.exitCode, 0) << python.output;
    // The word is printed after the last assert, so it proves that the script ran to its end.
    EXPECT_EQ (python.output, "ok\n");
}

} // namespace preset_file_test
