// The page's preset documents over real folders: names, scopes, the two copies of each family,
// the reserved names, and contents that come back byte for byte.

#include "editor/resources/NamedResourceLookup.h"
#include "presets/PresetDocuments.h"
#include "runtime/core/GlobalBinaryDataHolder.h"
#include "runtime/json/Json.h"
#include "tests/presets/PresetTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace preset_documents_test
{

namespace
{
using Miro::Json::Value;
using t2test::PresetHome;

// Builds the two-member object that both read functions are compared with. A copy that does not
// exist is expected as an empty string, so answer ("", "") stands for a document that neither
// place holds.
Value answer (const std::string& system, const std::string& user)
{
    return Miro::Json::Object { { "system", system }, { "user", user } };
}

/** Every file below the root with its bytes; folders are left out. */
std::map<std::string, std::string> filesOf (const PresetHome& h)
{
    // The tree maps each path to a text that begins with its kind. The prefix "file: " is six
    // characters long, so substr (6) leaves exactly the file's bytes, and an empty file gives an
    // empty string.
    std::map<std::string, std::string> files;
    for (const auto& [path, entry] : h.tree())
        if (entry.starts_with ("file: "))
            files[path] = entry.substr (6);
    return files;
}
} // namespace

TEST (PresetDocuments, NamesKeepOnlyAsciiLettersDigitsUnderscoreAndHyphen)
{
    // The home comes before any call into the preset code, because the folders those calls answer
    // with are the ones inside it.
    PresetHome h;
    EXPECT_EQ (core::presets::reducedDocumentName ("my preset!"), "mypreset");
    EXPECT_EQ (core::presets::reducedDocumentName ("my-preset_2"), "my-preset_2");
    // Dots and slashes are dropped instead of being resolved, so a name that climbs out of the
    // folder becomes one plain file name inside it.
    EXPECT_EQ (core::presets::reducedDocumentName ("../../etc/passwd"), "etcpasswd");
    // The explicit length carries the text past its NUL: three letters, two bytes of one accented
    // character, the NUL and "x" make 7. The accented character and the NUL go, which leaves
    // "cafx".
    EXPECT_EQ (core::presets::reducedDocumentName (std::string ("caf\xc3\xa9\0x", 7)), "cafx");
    // When nothing of the name is left the path is empty, not "/f/.json", so callers can tell that
    // there is no document to open.
    EXPECT_EQ (core::presets::presetDocumentPath ("/f", "!?./ "), "");

    const auto scoped = core::presets::scopedPresetPaths ("a b");
    EXPECT_EQ (scoped.system, (h.systemProduct() / "PresetData" / "ab.json").string());
    // The user copies of the two families live at different depths: this one below the product's
    // folder, the frontend one directly in the maker's folder. The system copies share the
    // product's folder.
    EXPECT_EQ (scoped.user, (h.makerData() / "Tessel2" / "PresetData" / "ab.json").string());
    const auto frontend = core::presets::frontendPresetPaths ("a b");
    EXPECT_EQ (frontend.system, (h.systemProduct() / "FrontendPresets" / "ab.json").string());
    EXPECT_EQ (frontend.user, (h.makerData() / "FrontendPresets" / "ab.json").string());
}

TEST (PresetDocuments, SavesUnderTheReducedNameAndLoadsBothCopies)
{
    PresetHome h;
    core::presets::writeScopedPresetFile ("my preset!", "user", "{\"a\": 1}");
    EXPECT_EQ (PresetHome::readBytes (h.makerData() / "Tessel2" / "PresetData" / "mypreset.json"), "{\"a\": 1}");
    EXPECT_EQ (core::presets::readScopedPresetFiles ("my preset!"), answer ("", "{\"a\": 1}"));
    // The hyphen survives, so this is another document.
    EXPECT_EQ (core::presets::readScopedPresetFiles ("my-preset"), answer ("", ""));
    // This name reduces to nothing. Reading it gives the same pair of empty strings as a document
    // that was never saved, not an error.
    EXPECT_EQ (core::presets::readScopedPresetFiles ("!!! ..."), answer ("", ""));

    // The installed copy is deliberately not JSON: the contents are handed over as text, so the
    // reader must not parse or refuse them.
    PresetHome::writeBytes (h.systemProduct() / "PresetData" / "mypreset.json", "installed");
    EXPECT_EQ (core::presets::readScopedPresetFiles ("mypreset"), answer ("installed", "{\"a\": 1}"));
}

TEST (PresetDocuments, TheScopeChoosesTheCopyAndAnythingElseWritesNothing)
{
    struct Case
    {
        std::string scope;
        const char* written; // "user", "system" or nothing
    };
    // White space around the word goes, including U+00A0 and U+3000, and ASCII case is ignored. A
    // blank inside the word stays, so "us er" matches neither scope, and other non-ASCII
    // characters or invalid UTF-8 match nothing either.
    const std::vector<Case> cases {
        { " USER ", "user" },
        { "\t\xc2\xa0User\xe3\x80\x80", "user" },
        { "SYSTEM", "system" },
        { "System\n", "system" },
        { "us er", nullptr },
        { "us\xc3\xa9r", nullptr },
        { "user\xff", nullptr },
        { "", nullptr },
        { "   ", nullptr },
        { "users", nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.scope);
        // Each case gets a new home, since a file left by an earlier case would spoil the count of
        // files below.
        PresetHome h;
        core::presets::writeFrontendPresetFile ("panel", c.scope, "contents");
        const auto files = filesOf (h);
        if (c.written == nullptr)
        {
            EXPECT_TRUE (files.empty());
            // The checks below use the expected scope as a string and as a member name, which a
            // null pointer cannot be.
            continue;
        }
        // Exactly one file proves that the other copy was not written too, and it guards the
        // begin() below.
        ASSERT_EQ (files.size(), 1u);
        const auto expected = std::string (c.written) == "user" ? "data/Orvane/FrontendPresets/panel.json"
                                                                : "sys/Orvane/Tessel2/FrontendPresets/panel.json";
        EXPECT_EQ (files.begin()->first, expected);
        EXPECT_EQ (core::presets::readFrontendPresetFiles ("panel").at (c.written), Value ("contents"));
    }
}

TEST (PresetDocuments, ReservedNamesAreNeverWrittenButLoad)
{
    PresetHome h;
    const auto store = h.makerData() / "FrontendPresets" / "tessel2-material-studio.json";
    PresetHome::writeBytes (store, R"({"themes": []})");
    const auto before = h.tree();
    core::presets::writeFrontendPresetFile ("tessel2-material-studio", "user", "replaced");
    // The "!" is dropped before the name is compared with the reserved ones. If the raw name were
    // compared, this spelling would pass and then be written to the reserved file.
    core::presets::writeFrontendPresetFile ("tessel2-material-studio!", "system", "replaced");
    core::presets::writeScopedPresetFile ("tessel2-visual-theme", "user", "replaced");
    // Comparing the whole tree also catches a new folder or a stray file, not just a change to the
    // stored document.
    EXPECT_EQ (h.tree(), before);
    EXPECT_EQ (core::presets::readFrontendPresetFiles ("tessel2-material-studio"), answer ("", R"({"themes": []})"));
    // No embedded resource has the fallback's form of name.
    EXPECT_EQ (core::presets::readFrontendPresetFiles ("Parameters"), answer ("", ""));
}

TEST (PresetDocuments, ContentsComeBackByteForByte)
{
    PresetHome h;
    // One-, two-, three- and four-byte characters, controls and quotes; no NUL, no byte-order
    // mark and no invalid bytes, which the text reader would change.
    const std::string contents = "{\"t\": \"a \xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\"}\r\n\t'\"\\\x01\x7f end";
    // Both scopes are written under one name in turn, so a save that mixed up the two copies would
    // show in the read of its own scope.
    for (const char* scope : { "user", "system" })
    {
        core::presets::writeScopedPresetFile ("doc", scope, contents);
        core::presets::writeFrontendPresetFile ("doc", scope, contents);
        EXPECT_EQ (core::presets::readScopedPresetFiles ("doc").at (scope), Value (contents));
        EXPECT_EQ (core::presets::readFrontendPresetFiles ("doc").at (scope), Value (contents));
    }
    // Reading the file directly matters because a writer and a reader that changed the bytes in
    // opposite ways would still agree with each other above.
    EXPECT_EQ (PresetHome::readBytes (h.systemProduct() / "FrontendPresets" / "doc.json"), contents);
}

TEST (PresetDocuments, AFailedSaveIsSilentAndChangesNothing)
{
    PresetHome h;
    // A file where the folder would be.
    PresetHome::writeBytes (h.makerData() / "FrontendPresets", "not a folder");
    const auto before = h.tree();
    core::presets::writeFrontendPresetFile ("x", "user", "contents");
    EXPECT_EQ (h.tree(), before);
    // A path that leads through a plain file counts as an absent document, so the read answers two
    // empty strings.
    EXPECT_EQ (core::presets::readFrontendPresetFiles ("x"), answer ("", ""));
}

TEST (PresetDocuments, ScopesNormaliseAsAnIndependentRenderingOfTheRules)
{
    // The byte sequences include a lone lead byte, a surrogate, an overlong form and a value above
    // U+10FFFF, which a strict UTF-8 decoder refuses. U+200B is valid but not in the white-space
    // list, so it also gives an empty result. The literal before "A" is split because "A" would
    // continue the hex escape.
    const std::vector<std::string> inputs {
        "user", " USER ", "User\t\t", "\n\nSystem", "sy stem", "sy  stem ", "S\xc2\xa0Y", "\xe2\x80\xa8user\xe2\x80\xa9",
        "\xc2\x85x\xe1\x9a\x80y\xe2\x80\x8a", "\xe2\x80\x8b" "user", "caf\xc3\xa9", "user\xc3", "\xed\xa0\x80", "\xc0\xaf",
        "\xf4\x90\x80\x80", "ABC-def_1!", "", "\x1c\x1dX", "\xe3\x80\x80\xe2\x81\x9f" "A\xe2\x80\xaf",
    };
    // The rules written out in Python with the white-space list given for scopes (not
    // str.isspace, which also counts U+001C..U+001F and differs elsewhere).
    const auto script = R"(
import sys
WS = set([9, 10, 11, 12, 13, 32, 0x85, 0xA0, 0x1680] + list(range(0x2000, 0x200B)) + [0x2028, 0x2029, 0x202F, 0x205F, 0x3000])
def normalise(raw):
    try:
        text = raw.decode('utf-8')
    except UnicodeDecodeError:
        return b''
    out = ''
    for ch in text:
        cp = ord(ch)
        if cp in WS:
            if out:
                out += ' '
        elif cp < 128:
            out += ch.lower() if 'A' <= ch <= 'Z' else ch
        else:
            return b''
    return out.rstrip(' ').encode('utf-8')
for arg in sys.argv[1:]:
    sys.stdout.write(normalise(bytes.fromhex(arg)).hex() + '\n')
)";
    // The inputs travel as hex digits, so invalid UTF-8 reaches the script unchanged by the
    // command line or by Python's decoding of its arguments.
    std::vector<std::string> hexInputs;
    for (const auto& input : inputs)
    {
        std::string hex;
        // The byte must be unsigned: as a negative char, 0xc3 would give a negative index into the
        // digits. Here it gives 12 and 3, so "c3".
        for (const unsigned char c : input)
        {
            static const char digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        hexInputs.push_back (hex.empty() ? std::string() : hex);
    }
    const auto python = t2test::runPython (script, hexInputs);
    ASSERT_EQ (python.exitCode, 0) << python.output;
    std::vector<std::string> expected;
    std::istringstream lines (python.output);
    // An input the rules refuse prints an empty line, which becomes an empty string here and so
    // keeps the later results at their inputs' positions.
    for (std::string line; std::getline (lines, line);)
    {
        std::string bytes;
        // Each pair of digits is one byte: "75" is read in base 16 as 0x75, the letter "u".
        for (std::size_t i = 0; i + 1 < line.size(); i += 2)
            bytes += static_cast<char> (std::stoi (line.substr (i, 2), nullptr, 16));
        expected.push_back (bytes);
    }
    // The loop below indexes both lists together, so a missing line has to stop the test first.
    ASSERT_EQ (expected.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ (core::presets::normalizeScope (inputs[i]), expected[i]) << "input " << i;
    // These two answers are written out by hand and so do not depend on the script.
    EXPECT_EQ (core::presets::normalizeScope (" USER "), "user");
    EXPECT_EQ (core::presets::normalizeScope ("SYSTEM"), "system");
}

TEST (PresetDocuments, AFallbackNameThatSharesAResourcesHashFindsNothing)
{
    PresetHome h;
    int size = 0;
    // The resource has to be there, or the empty answers below would prove nothing about the
    // shared hash.
    ASSERT_NE (core::GlobalBinaryDataHolder::getInstance()->getNamedResource ("phone.wav", size), nullptr);
    EXPECT_GT (size, 0);
    // The two names collide, so a lookup that compared hashes alone would answer this preset name
    // with the bytes of "phone.wav".
    ASSERT_EQ (semacro::detail::namedResourceHash ("aicjpmww_json"), semacro::detail::namedResourceHash ("phone_wav"));
    EXPECT_EQ (core::presets::readFrontendPresetFiles ("aicjpmww"), answer ("", ""));
    EXPECT_EQ (core::presets::readFrontendPresetFiles ("aicjpmww/x"), answer ("", ""));
}

} // namespace preset_documents_test
