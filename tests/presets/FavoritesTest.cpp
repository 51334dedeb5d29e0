// Favourites: the document's rules and errors, the file's form against Python's JSON writer,
// and two plug-in processes marking favourites at the same moment.

#include "presets/Favorites.h"
#include "presets/FolderLock.h"
#include "runtime/json/Json.h"
#include "tests/presets/PresetTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace favorites_test
{

namespace
{
using Miro::Json::Value;
using t2test::PresetHome;

Value handle (const std::string& request) { return core::presets::handleFavoritesRequest (Miro::Json::parse (request)); }

// Builds the request as an object and not as text, so the key needs no JSON escaping.
Value set (const std::string& key, bool favorite)
{
    Miro::Json::Object request { { "action", "setPresetFavorite" }, { "key", key }, { "favorite", favorite } };
    return core::presets::handleFavoritesRequest (Value (std::move (request)));
}

Value get() { return handle (R"({"action": "getPresetFavorites"})"); }

// The whole answer to a refused request: comparing with it also rules out further members beside
// "error".
Value error (const std::string& message) { return Miro::Json::Object { { "error", message } }; }

std::filesystem::path favoritesFile (const PresetHome& h) { return h.userPresets() / "favorites.json"; }
} // namespace

TEST (Favorites, WithoutAFileAnswerAnEmptySetAndCreateNothing)
{
    PresetHome h;
    // A snapshot of the home folder. If it is equal afterwards, reading has created neither a file
    // nor a folder.
    const auto before = h.tree();
    EXPECT_EQ (get(), Miro::Json::parse (R"({"favorites": []})"));
    EXPECT_EQ (h.tree(), before);

    // The first mark creates the file, and the answer is the same document that was written.
    EXPECT_EQ (set ("user/B.xml", true), Miro::Json::parse (R"({"favorites": ["user/B.xml"]})"));
    EXPECT_EQ (Miro::Json::parse (PresetHome::readBytes (favoritesFile (h))), Miro::Json::parse (R"({"favorites": ["user/B.xml"]})"));
}

TEST (Favorites, MarksMoveToTheEndAndUnmarkingRemovesEveryOccurrence)
{
    PresetHome h;
    PresetHome::writeBytes (favoritesFile (h), R"({"favorites": ["a", "b", "a", "c", "c"], "note": {"kept": [1, true]}})");
    // Marking "a" removes both of its occurrences and appends one, so a, b, a, c, c becomes b, c,
    // c, a. The double "c" stays, because the request concerns another key.
    EXPECT_EQ (set ("a", true), Miro::Json::parse (R"({"favorites": ["b", "c", "c", "a"], "note": {"kept": [1, true]}})"));
    EXPECT_EQ (set ("c", false), Miro::Json::parse (R"({"favorites": ["b", "a"], "note": {"kept": [1, true]}})"));
    // Unmarking a key that is not in the list is no error and keeps the order of the others.
    EXPECT_EQ (set ("absent", false), Miro::Json::parse (R"({"favorites": ["b", "a"], "note": {"kept": [1, true]}})"));
    // Extra members survive in the file and in both answers.
    EXPECT_EQ (get(), Miro::Json::parse (R"({"favorites": ["b", "a"], "note": {"kept": [1, true]}})"));
    EXPECT_EQ (Miro::Json::parse (PresetHome::readBytes (favoritesFile (h))).at ("note"), Miro::Json::parse (R"({"kept": [1, true]})"));
}

TEST (Favorites, InvalidFilesAnswerTheirErrorAndAreLeftUnchanged)
{
    struct Case
    {
        const char* content;
        const char* error; // empty: the parser's own message
    };
    const Case cases[] = {
        { R"({"favorites": ["a", 3]})", "Invalid preset favorite identity." },
        { R"(["a", "b"])", "Invalid favorites.json; the file has been left unchanged." },
        { R"({"other": []})", "Invalid favorites.json; the file has been left unchanged." },
        { R"({"favorites": "a"})", "Invalid favorites.json; the file has been left unchanged." },
        { "this is no JSON", "" },
        { "{\"favorites\": [", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.content);
        PresetHome h;
        PresetHome::writeBytes (favoritesFile (h), c.content);
        const auto before = h.tree();
        // Marking is tried as well as reading, because a write must not replace an unreadable file
        // with a new list. Both calls have run before the first answer is checked.
        for (const auto& answer : { get(), set ("user/x.xml", true) })
        {
            ASSERT_TRUE (answer.find ("error") != nullptr) << Miro::Json::toString (answer);
            ASSERT_EQ (answer.asObject().size(), 1u);
            // The parser's messages go on with a position that depends on the content, so just
            // their beginning is compared.
            if (*c.error != '\0')
                EXPECT_EQ (answer.at ("error").asString(), c.error);
            else
                EXPECT_TRUE (answer.at ("error").asString().starts_with ("JSON parse error at position ")) << answer.at ("error").asString();
        }
        EXPECT_EQ (h.tree(), before);
    }
}

TEST (Favorites, RefusesInvalidRequestsAndWritesNothing)
{
    PresetHome h;
    const auto limit = core::presets::maxFavoriteKeyBytes;
    // A key of exactly the limit is accepted, and one byte more is refused below. This mark is the
    // single favourite that the reads at the end of the test count.
    EXPECT_EQ (set (std::string (limit, 'k'), true).at ("favorites").asArray().size(), 1u);
    const auto before = h.tree();

    // In turn: a key that is too long, an empty one, one that is no string, a "favorite" given as
    // text, and requests lacking "favorite" or "key".
    const std::string invalid[] = {
        R"({"action": "setPresetFavorite", "key": ")" + std::string (limit + 1, 'k') + R"(", "favorite": true})",
        R"({"action": "setPresetFavorite", "key": "", "favorite": true})",
        R"({"action": "setPresetFavorite", "key": 3, "favorite": true})",
        R"({"action": "setPresetFavorite", "key": "user/a.xml", "favorite": "true"})",
        R"({"action": "setPresetFavorite", "key": "user/a.xml"})",
        R"({"action": "setPresetFavorite", "favorite": true})",
    };
    // The refusals share one message. Cutting the request to 80 characters keeps the very long key
    // out of the failure text.
    for (const auto& request : invalid)
        EXPECT_EQ (handle (request), error ("Invalid preset favorite request.")) << request.substr (0, 80);
    EXPECT_EQ (h.tree(), before);

    // Any other action reads.
    EXPECT_EQ (handle (R"({"action": "somethingElse", "key": "x", "favorite": true})").at ("favorites").asArray().size(), 1u);
    // A missing action reads as well, and the key and the mark given with it are ignored.
    EXPECT_EQ (handle (R"({"key": "x", "favorite": true})").at ("favorites").asArray().size(), 1u);
    EXPECT_EQ (h.tree(), before);
}

TEST (Favorites, WritesTheFileAsPythonsJsonWriterDoesWithTwoSpaces)
{
    PresetHome h;
    // Holds the places where JSON writers tend to differ: empty and nested containers, a negative
    // number, a quote and a backslash, and escaped characters including a surrogate pair.
    PresetHome::writeBytes (favoritesFile (h), R"({"favorites": ["user/a.xml"], "b": {"z": [1, -2, true, false, null, "t"], "a": {}},
                                                 "empty": [], "nested": [[], [{"k": "v\"q\\"}]], "\u00e9t\u00e9": "\u00fc\u20ac\ud83c\udfb5"})");
    (void) set ("user/\xc3\xa9.xml", true);
    // The mark has made the handler write the whole document anew. Python now reads that file and
    // writes it again, so equal bytes mean the same indentation, key order and unescaped non-ASCII
    // text.
    const auto file = favoritesFile (h).string();
    const auto python = t2test::runPython (
        "import json,sys\n"
        "doc = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "sys.stdout.write(json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False))\n",
        { file });
    ASSERT_EQ (python.exitCode, 0) << python.output;
    // Bytes are compared, not parsed values, so a newline at the end would fail too: json.dumps
    // adds none.
    EXPECT_EQ (PresetHome::readBytes (file), python.output);
}

TEST (Favorites, AnotherProcessHoldingTheFolderMakesAWriteWaitThenGiveUp)
{
    PresetHome h;
    PresetHome::writeBytes (favoritesFile (h), R"({"favorites": ["a"]})");
    const auto before = h.tree();
    {
        // A lock through another open file description excludes the handler's as another
        // process's would.
        core::presets::FolderLock other (h.userPresets().string());
        ASSERT_EQ (other.state(), core::presets::FolderLock::State::locked);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ (set ("b", true), error ("favorites.json is in use by another instance; try again"));
        // The refusal must come after a wait of nearly two seconds. There is no upper bound, so a
        // slow machine does not fail the test.
        EXPECT_GE (std::chrono::steady_clock::now() - started, std::chrono::milliseconds (1900));
        // Reading takes no lock.
        EXPECT_EQ (get(), Miro::Json::parse (R"({"favorites": ["a"]})"));
    }
    EXPECT_EQ (h.tree(), before);
    // The lock went with the block above, so the request that was refused before now succeeds, and
    // "b" appears once.
    EXPECT_EQ (set ("b", true), Miro::Json::parse (R"({"favorites": ["a", "b"]})"));
}

TEST (FolderLock, ReportsAMissingFolderAsUnavailable)
{
    PresetHome h;
    // A wait of zero makes the constructor try once. The failure text has to name the folder, and
    // the attempt must not create it.
    core::presets::FolderLock missing ((h.root / "nothing").string(), std::chrono::milliseconds (0));
    EXPECT_EQ (missing.state(), core::presets::FolderLock::State::unavailable);
    EXPECT_NE (missing.failure().find ("nothing"), std::string::npos);
    // The length 6 keeps the NUL and the "x" in the path. Read as a C string it would end at
    // "/tmp" and name another folder.
    core::presets::FolderLock nul (std::string ("/tmp\0x", 6), std::chrono::milliseconds (0));
    EXPECT_EQ (nul.state(), core::presets::FolderLock::State::unavailable);
    EXPECT_FALSE (std::filesystem::exists (h.root / "nothing"));

    core::presets::FolderLock first (h.root.string());
    ASSERT_EQ (first.state(), core::presets::FolderLock::State::locked);
    // A folder locked elsewhere is reported as busy once the 30 ms are over. That differs from
    // unavailable, since a later try can succeed.
    core::presets::FolderLock second (h.root.string(), std::chrono::milliseconds (30));
    EXPECT_EQ (second.state(), core::presets::FolderLock::State::busy);
}

// The child of the next test: adds keys as a second plug-in process would. It runs only when
// started by that test.
TEST (FavoritesChildProcess, AddsItsKeys)
{
    const char* prefix = std::getenv ("T2_FAVORITES_CHILD_PREFIX");
    const char* data = std::getenv ("T2_FAVORITES_CHILD_DATA");
    if (prefix == nullptr || data == nullptr)
        GTEST_SKIP() << "started only by Favorites.TwoProcessesMarkingAtOnceLoseNoMark";
    // Points this process at the data folder of the parent's PresetHome, so both children change
    // the same favorites.json. It must come before the first request.
    t2test::ScopedEnvironment dataHome ("XDG_DATA_HOME", data);
    for (int i = 0; i < 200; ++i)
    {
        // Back-to-back writes of the other process may hold the folder for longer than a
        // request waits; the answer then asks to try again, as a user would.
        auto answer = set (std::string (prefix) + std::to_string (i), true);
        // Only the answer that the folder is in use is tried again. Another error leaves the loop
        // and fails the assertion below.
        while (answer == error ("favorites.json is in use by another instance; try again"))
            answer = set (std::string (prefix) + std::to_string (i), true);
        ASSERT_EQ (answer.find ("error"), nullptr) << Miro::Json::toString (answer);
        const auto& marks = answer.at ("favorites").asArray();
        ASSERT_FALSE (marks.empty());
        // Marks of the other process may lie before it, but the answer shows the list as this
        // request wrote it, so the key just added is the last one.
        EXPECT_EQ (marks.back(), Value (std::string (prefix) + std::to_string (i)));
    }
}

TEST (Favorites, TwoProcessesMarkingAtOnceLoseNoMark)
{
    PresetHome h;
    // The folder exists before the children start, so they compete for its lock from their first
    // mark.
    std::filesystem::create_directories (h.userPresets());
    // On Linux this link leads to the running test program. The children are the same program,
    // with a filter that selects the child test.
    const auto program = std::filesystem::read_symlink ("/proc/self/exe").string();

    std::vector<std::unique_ptr<std::thread>> children;
    std::vector<t2test::ProgramResult> results (2);
    // runProgram returns when its program has ended, so two threads are needed for the children to
    // run at once. They write to different elements of a vector that is already at its full size,
    // so they need no lock, and the number is captured by value because the loop changes it.
    for (int child = 0; child < 2; ++child)
        children.push_back (std::make_unique<std::thread> ([&, child] {
            results[static_cast<std::size_t> (child)] = t2test::runProgram (
                { program, "--gtest_filter=FavoritesChildProcess.AddsItsKeys" },
                { "T2_FAVORITES_CHILD_PREFIX=process" + std::to_string (child) + "/",
                  "T2_FAVORITES_CHILD_DATA=" + h.data.string() });
        }));
    for (auto& child : children)
        child->join();
    // A child that skipped its test would also exit with 0; the number of keys checked below would
    // reveal that.
    for (const auto& result : results)
        ASSERT_EQ (result.exitCode, 0) << result.output;

    const auto document = Miro::Json::parse (PresetHome::readBytes (favoritesFile (h)));
    std::set<std::string> keys;
    for (const auto& key : document.at ("favorites").asArray())
        keys.insert (key.asString());
    // Two children with 200 keys each make 400. The set shows that no mark was lost to the other
    // process writing back an older list, and the length of the array shows that none was stored
    // twice.
    EXPECT_EQ (keys.size(), 400u);
    EXPECT_EQ (document.at ("favorites").asArray().size(), 400u);
}

} // namespace favorites_test
