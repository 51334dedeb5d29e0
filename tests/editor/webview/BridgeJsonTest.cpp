#include "editor/webview/BridgeJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace bridge_json_test
{

namespace
{
using semacro::BridgeJson;

std::string nested (int depth)
{
    return std::string (static_cast<std::size_t> (depth), '[') + std::string (static_cast<std::size_t> (depth), ']');
}

/** What Python's strict JSON reader makes of a text, written back with sorted keys in ASCII. */
std::string pythonReading (const std::string& json)
{
    const auto file = juce::File::createTempFile (".json");
    file.replaceWithText (juce::String::fromUTF8 (json.data(), static_cast<int> (json.size())), false, false, nullptr);

    juce::ChildProcess python;
    const juce::StringArray command { "/usr/bin/python3", "-c",
                                      "import json,sys; print(json.dumps(json.loads(open(sys.argv[1], encoding='utf-8').read()), sort_keys=True))",
                                      file.getFullPathName() };
    if (! python.start (command))
        return "/usr/bin/python3 is missing (Debian python3)";
    const auto output = python.readAllProcessOutput().trim().toStdString();
    python.waitForProcessToFinish (10000);
    file.deleteFile();
    return output;
}

TEST (BridgeJson, RefusesWhatIsNotAJsonObjectOrArray)
{
    const std::string cases[] = {
        "", "   ", "{", "{\"a\": }", "[1, 2", "12", "\"text\"", "true", "null",
        std::string ("{\"a\": \"\xff\xfe\"}"), // not UTF-8
        nested (BridgeJson::maximumDepth + 1),
    };
    for (const auto& text : cases)
        EXPECT_FALSE (BridgeJson::parse (text).has_value()) << text.substr (0, 40);

    // Brackets inside strings do not count as nesting.
    EXPECT_TRUE (BridgeJson::parse ("{\"a\": \"" + std::string (1000, '[') + "\"}").has_value());
    EXPECT_TRUE (BridgeJson::parse (nested (BridgeJson::maximumDepth)).has_value());
}

TEST (BridgeJson, ParsesValuesOfEveryKind)
{
    const auto value = BridgeJson::parse (R"({"i": 9007199254740993, "d": -2.5e-3, "t": "\u00e9\ud83c\udfb5 \"q\"", "b": false, "n": null, "a": [1, {"x": []}]})");
    ASSERT_TRUE (value.has_value());
    EXPECT_EQ (static_cast<juce::int64> ((*value)["i"]), 9007199254740993LL);
    EXPECT_DOUBLE_EQ (static_cast<double> ((*value)["d"]), -2.5e-3);
    EXPECT_EQ ((*value)["t"].toString(), juce::String::fromUTF8 ("\xc3\xa9\xf0\x9f\x8e\xb5 \"q\""));
    EXPECT_FALSE (static_cast<bool> ((*value)["b"]));
    EXPECT_TRUE ((*value)["n"].isVoid());
    EXPECT_TRUE ((*value)["a"][1]["x"].isArray());

    // A surrogate without its partner stands for no character; it becomes U+FFFD.
    const auto lone = BridgeJson::parse (R"(["\ud800x", "\udc00", "a\\ud800"])");
    ASSERT_TRUE (lone.has_value());
    EXPECT_EQ ((*lone)[0].toString(), juce::String::fromUTF8 ("\xef\xbf\xbdx"));
    EXPECT_EQ ((*lone)[1].toString(), juce::String::fromUTF8 ("\xef\xbf\xbd"));
    EXPECT_EQ ((*lone)[2].toString(), "a\\ud800"); // an escaped backslash, then text
}

// Found by the page message fuzz target: JUCE's reader overflowed a 64-bit integer on numbers of
// 19 integer digits or more, and an int on exponents of 10 digits, and read a wrapped value (a
// page writes 1e20 as 21 digits).
TEST (BridgeJson, NumbersOfManyIntegerOrExponentDigitsReadAsDoubles)
{
    struct Case
    {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        { "[1111111111111111111111111V", 0.0 }, // the fuzzer's input: still refused, and no overflow
        { "[1111111111111111111111111]", 1111111111111111111111111.0 },
        { "[100000000000000000000]", 1e20 },
        { "[-18446744073709551616]", -18446744073709551616.0 },
        { "[12345678901234567890.5e-3]", 12345678901234567890.5e-3 },
        { "[9223372036854775807]", 9223372036854775807.0 },
        { "[1, \r\r922337E-2036854775808H", 0.0 }, // the fuzzer's second input: refused, and no overflow
        { "[92233E-09223372036854775808ent\",\"eventId\":", 0.0 }, // and its third
        { "[1, \"\\\x12\\u00e9\", -\", --.5e-322337203685477, {\"k\": 1}]", 0.0 }, // and a fourth: JUCE reads -" as a number
        { "['11111111111111111111111']", 0.0 }, // long digits in what only JUCE takes for a string
        { "[1e00005, 1] trailing", 0.0 }, // nothing may follow a value with such numbers
        { "[1, \"u00e9\", -=223372036856855808", 0.0 }, // a fifth: JUCE reads "-=" as the number 13...
        { "[922337E-00000000000000000000000000000003]", 922.337 },
        { "[1.5e+000000000000000000000000000000000000010]", 1.5e10 },
    };
    for (const auto& c : cases)
    {
        const auto value = BridgeJson::parse (c.text);
        if (c.expected == 0.0)
        {
            EXPECT_FALSE (value.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE (value.has_value()) << c.text;
        EXPECT_TRUE ((*value)[0].isDouble()) << c.text;
        EXPECT_DOUBLE_EQ (static_cast<double> ((*value)[0]), c.expected) << c.text;
    }

    // Digits in strings stay as they are, shorter integers stay integers, and a number beyond
    // the range of a double is refused.
    const auto mixed = BridgeJson::parse (R"({"s": "11111111111111111111111", "i": 922337203685477580, "d": 100000000000000000000})");
    ASSERT_TRUE (mixed.has_value());
    EXPECT_EQ ((*mixed)["s"].toString(), "11111111111111111111111");
    EXPECT_EQ (static_cast<juce::int64> ((*mixed)["i"]), 922337203685477580LL);
    EXPECT_DOUBLE_EQ (static_cast<double> ((*mixed)["d"]), 1e20);
    EXPECT_FALSE (BridgeJson::parse ("[" + std::string (400, '9') + "]").has_value());
    EXPECT_FALSE (BridgeJson::parse ("[1e2147483648]").has_value());
    // JUCE would read these as numbers or strings; none of them is JSON.
    for (const char* lenient : { "[-\"a\"]", "[-x]", "[- 5]", "['text']", "{\"a\": -}" })
        EXPECT_FALSE (BridgeJson::parse (lenient).has_value()) << lenient;
    const auto signs = BridgeJson::parse (R"({"a-b": "-x", "n": -5, "e": 1e-5})");
    ASSERT_TRUE (signs.has_value());
    EXPECT_EQ (static_cast<int> ((*signs)["n"]), -5);
    EXPECT_FALSE (BridgeJson::parse ("[1e-99999999999]").has_value());
    // Ordinary exponents are left to JUCE.
    const auto ordinary = BridgeJson::parse ("[1e300, 2.5E-3, 7e0010]");
    ASSERT_TRUE (ordinary.has_value());
    EXPECT_DOUBLE_EQ (static_cast<double> ((*ordinary)[0]), 1e300);
    EXPECT_DOUBLE_EQ (static_cast<double> ((*ordinary)[1]), 2.5e-3);
    EXPECT_DOUBLE_EQ (static_cast<double> ((*ordinary)[2]), 7e10);
}

TEST (BridgeJson, WritesStrictJsonOnOneLine)
{
    juce::String controls;
    for (juce::juce_wchar c = 1; c < 32; ++c)
        controls += juce::String::charToString (c);

    auto object = new juce::DynamicObject();
    object->setProperty ("controls", controls);
    object->setProperty ("quotes", "say \"hi\" \\ \\a it's");
    object->setProperty ("unicode", juce::String::fromUTF8 ("\xc3\xa9\xf0\x9f\x8e\xb5"));
    object->setProperty ("notFinite", juce::Array<juce::var> { std::nan (""), INFINITY, 1.5 });
    object->setProperty ("undefined", juce::var::undefined());
    object->setProperty ("method", juce::var (juce::var::NativeFunction ([] (const juce::var::NativeFunctionArgs&) { return juce::var(); })));
    object->setProperty ("binary", juce::var (juce::MemoryBlock ("ab", 2)));
    object->setProperty ("big", static_cast<juce::int64> (1) << 40);

    const auto text = BridgeJson::write (juce::var (object));
    EXPECT_EQ (text.find ('\n'), std::string::npos);

    std::string expectedControls;
    for (int c = 1; c < 32; ++c)
    {
        char escaped[8];
        std::snprintf (escaped, sizeof (escaped), "\\u%04x", c);
        expectedControls += c == 8 ? "\\b" : c == 9 ? "\\t" : c == 10 ? "\\n" : c == 12 ? "\\f" : c == 13 ? "\\r" : escaped;
    }
    EXPECT_EQ (pythonReading (text),
               "{\"big\": 1099511627776, \"binary\": null, \"controls\": \"" + expectedControls
                   + "\", \"method\": null, \"notFinite\": [null, null, 1.5], \"quotes\": \"say \\\"hi\\\" \\\\ \\\\a it's\", "
                     "\"undefined\": null, \"unicode\": \"\\u00e9\\ud83c\\udfb5\"}");

    // What was written reads back as it was.
    const auto back = BridgeJson::parse (text);
    ASSERT_TRUE (back.has_value());
    EXPECT_EQ ((*back)["controls"].toString(), controls);
    EXPECT_EQ ((*back)["quotes"].toString(), "say \"hi\" \\ \\a it's");
}

TEST (BridgeJson, CutsNestingThatNeverEnds)
{
    juce::var list (juce::Array<juce::var> {});
    list.append (list); // the array holds itself

    const auto text = BridgeJson::write (list);
    EXPECT_TRUE (BridgeJson::parse (text).has_value());
    EXPECT_NE (text.find ("null"), std::string::npos);

    list.getArray()->clear(); // breaks the cycle so that the array can go
}
} // namespace

} // namespace bridge_json_test
