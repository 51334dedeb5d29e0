// The theme panel's store over real files in a temporary home: the capability, loads, saves
// with their checks in order, the lock that keeps two racing saves from both succeeding,
// texts the reader would alter, damaged files, and the dock switch.

#include "plugin/state/GuiState.h"
#include "presets/MaterialStudioStore.h"
#include "runtime/json/Json.h"
#include "tests/presets/PresetTestSupport.h"
#include "tests/presets/ThemeTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace material_studio_store_test
{

namespace
{
using Miro::Json::Value;
using t2test::PresetHome;
namespace fs = std::filesystem;
namespace presets = core::presets;
using namespace std::string_literals;

// The error texts are compared in full, so rewording one in the store means changing it here too.
constexpr const char* unavailable = "Native Zizizuza Vazire capability is unavailable";
constexpr const char* noSourceFolder = "Development theme source directory is unavailable";
constexpr const char* changedElsewhere = "Theme changed in another instance; reload before saving";
constexpr const char* notVerified = "Theme write could not be verified";
// 1024 * 1024 bytes, and the limit itself is still allowed: 1048576 bytes are saved, 1048577 are
// refused.
constexpr std::size_t limit = 1048576;

/** A named theme store of the themes, the first one active. */
Value namedStore (const std::vector<std::string>& ids)
{
    Miro::Json::Object themes;
    for (const auto& id : ids)
        themes.emplace (id, t2test::minimalTheme (1, id));
    // With no ids the active id is "none", which names no theme, so the store is well formed
    // except for its missing active theme.
    return Miro::Json::Object { { "schemaVersion", 1 }, { "activeId", ids.empty() ? "none" : ids.front() }, { "themes", std::move (themes) } };
}

// Different ids give different texts, so the bytes on disk show which save wrote the file.
std::string storeText (const std::string& id) { return Miro::Json::toString (namedStore ({ id }), 2); }

// The expected text is what the sender believes the file holds now, with "" standing for no file.
// The action key is included because a request arriving through the editor carries it, so the
// store has to accept it.
Value saveRequest (const std::string& slot, const std::string& contents, const std::string& expected)
{
    return Miro::Json::Object { { "action", "saveMaterialStudioFile" }, { "slot", slot }, { "contents", contents }, { "expectedContents", expected } };
}

// The answer when a request fails before a slot has been resolved to a usable path, so it has no
// "destination". Once the path is known, failures take the form of failureAt().
Value failure (const std::string& error) { return Miro::Json::Object { { "ok", false }, { "error", error } }; }

Value failureAt (const std::string& destination, const std::string& error)
{
    return Miro::Json::Object { { "ok", false }, { "destination", destination }, { "error", error } };
}

// A successful save returns the contents exactly as sent; comparing the whole object also rules
// out extra members.
Value success (const std::string& destination, const std::string& contents)
{
    return Miro::Json::Object { { "ok", true }, { "destination", destination }, { "contents", contents } };
}

/** A temporary home, a development source root with its theme folder, and the settings of an
    enabled capability. */
struct StoreFixture : ::testing::Test
{
    // The order of these members matters, because each initializer uses earlier ones: home gives
    // sourceRoot, that gives themeFolder, and that gives factoryPath. The settings need sourceRoot
    // as well.
    PresetHome home;
    fs::path sourceRoot = home.root / "source";
    fs::path themeFolder = sourceRoot / "Plugins" / "Tessel2" / "Binary" / "FrontendPresets";
    std::string factoryPath = (themeFolder / "tessel2-visual-theme.json").string();
    std::string draftsPath = (home.makerData() / "FrontendPresets" / "tessel2-material-studio.json").string();
    presets::MaterialStudioSettings settings { true, sourceRoot.string() };

    // The factory slot works only if its folder exists. GoogleTest builds a new fixture for each
    // test, so tests may delete or replace the folder freely.
    StoreFixture() { fs::create_directories (themeFolder); }

    Value save (const std::string& slot, const std::string& contents, const std::string& expected)
    {
        // Uses the fixture's enabled settings; tests that need other settings call the store
        // directly.
        return presets::writeMaterialStudioFile (saveRequest (slot, contents, expected), settings);
    }

    static std::string bytes (const std::string& path) { return PresetHome::readBytes (path); }
};

TEST_F (StoreFixture, WithoutTheCapabilityNothingWorks)
{
    EXPECT_EQ (presets::materialStudioCapability (false),
               Value (Miro::Json::Object { { "enabled", false }, { "product", "tessel2" }, { "schemaVersion", 1 } }));
    EXPECT_EQ (presets::materialStudioCapability (true).at ("enabled"), Value (true));

    // The source root is a valid one, so the disabled switch is the only possible cause of the
    // refusals below.
    const presets::MaterialStudioSettings off { false, sourceRoot.string() };
    EXPECT_EQ (presets::readMaterialStudioFiles (off), failure (unavailable));
    EXPECT_EQ (presets::writeMaterialStudioFile (saveRequest ("drafts", storeText ("a"), ""), off), failure (unavailable));
    EXPECT_FALSE (fs::exists (draftsPath));
}

TEST_F (StoreFixture, LoadAnswersBothSlots)
{
    // A missing file loads as empty text rather than as an error. That same empty text is what a
    // first save must send as its expected contents.
    EXPECT_EQ (presets::readMaterialStudioFiles (settings),
               Value (Miro::Json::Object { { "ok", true },
                                           { "factory", Miro::Json::Object { { "destination", factoryPath }, { "contents", "" } } },
                                           { "drafts", Miro::Json::Object { { "destination", draftsPath }, { "contents", "" } } } }));

    // The files as the reader decodes them: a byte-order mark dropped; a damaged drafts file
    // loads as its text.
    PresetHome::writeBytes (factoryPath, "\xEF\xBB\xBF{}");
    PresetHome::writeBytes (draftsPath, "{ not json");
    const auto answer = presets::readMaterialStudioFiles (settings);
    EXPECT_EQ (answer.at ("factory").at ("contents"), Value ("{}"));
    EXPECT_EQ (answer.at ("drafts").at ("contents"), Value ("{ not json"));
}

TEST_F (StoreFixture, WithoutTheDevelopmentFolderDraftsStillSave)
{
    // The root itself stays and only the folder below it goes, so the check must look at the full
    // theme path and not just the root.
    fs::remove_all (sourceRoot / "Plugins");
    // The load fails as a whole, with no drafts in the answer, although saving to the drafts slot
    // still works.
    EXPECT_EQ (presets::readMaterialStudioFiles (settings), failure (noSourceFolder));
    // The theme sent is valid and the expected text fits a missing file, which leaves the absent
    // folder as the only reason to refuse.
    EXPECT_EQ (save ("factory", Miro::Json::toString (t2test::minimalTheme (1)), ""), failure (noSourceFolder));
    const auto text = storeText ("mine");
    EXPECT_EQ (save ("drafts", text, ""), success (draftsPath, text));
    EXPECT_EQ (bytes (draftsPath), text);

    // A file in place of the folder is no folder.
    fs::create_directories (themeFolder.parent_path());
    PresetHome::writeBytes (themeFolder, "x");
    EXPECT_EQ (presets::readMaterialStudioFiles (settings), failure (noSourceFolder));
}

TEST_F (StoreFixture, AnEmptyOrRelativeRootIsNeverResolved)
{
    // The working directory holds the folder a relative root would name.
    const auto work = home.root / "work";
    // The full folder chain exists here on purpose: a relative root that did get resolved would
    // find it and succeed, and the test would notice.
    fs::create_directories (work / "Plugins" / "Tessel2" / "Binary" / "FrontendPresets");
    const auto before = home.tree();
    const auto previous = fs::current_path();
    // The working directory belongs to the whole process, so it must be put back. The loop uses
    // only EXPECT checks, which do not leave the function on failure, so the restoring line is
    // still reached.
    fs::current_path (work);
    // All three lead to the working directory if resolved: the empty root directly, "Plugins/.."
    // by going down and up again, and "." by name.
    for (const std::string root : { "", "Plugins/..", "." })
    {
        SCOPED_TRACE (root);
        const presets::MaterialStudioSettings relative { true, root };
        EXPECT_EQ (presets::readMaterialStudioFiles (relative), failure (noSourceFolder));
        EXPECT_EQ (presets::writeMaterialStudioFile (saveRequest ("factory", Miro::Json::toString (t2test::minimalTheme (1)), ""), relative),
                   failure (noSourceFolder));
    }
    fs::current_path (previous);
    // The tree is compared with the earlier snapshot, so a file written anywhere in the home would
    // show, not only one at the expected path.
    EXPECT_EQ (home.tree(), before);
}

TEST_F (StoreFixture, AFirstSaveNeedsAnEmptyExpectedText)
{
    const auto text = storeText ("mine");
    // With no file the current text counts as empty, so an expected "{}" is already out of date.
    EXPECT_EQ (save ("drafts", text, "{}"), failureAt (draftsPath, changedElsewhere));
    EXPECT_FALSE (fs::exists (draftsPath));
    EXPECT_EQ (save ("drafts", text, ""), success (draftsPath, text));

    // Then only with the text now there; a stale save leaves the file as the first one wrote it.
    const auto second = storeText ("second");
    EXPECT_EQ (save ("drafts", second, ""), failureAt (draftsPath, changedElsewhere));
    EXPECT_EQ (bytes (draftsPath), text);
    EXPECT_EQ (save ("drafts", second, text), success (draftsPath, second));
    EXPECT_EQ (presets::readMaterialStudioFiles (settings).at ("drafts").at ("contents"), Value (second));
}

TEST_F (StoreFixture, NamedStoreRules)
{
    // 65 ids is one more than a store may hold; the first 64 of them form the largest accepted
    // store.
    std::vector<std::string> ids;
    for (int i = 0; i < 65; ++i)
        ids.push_back ("theme" + std::to_string (i));
    const std::vector<std::string> sixtyFour (ids.begin(), ids.begin() + 64);

    auto mismatched = namedStore ({ "a" });
    // Only the inner id changes. The key and the active id are both still "a", so the active theme
    // is found and the mismatch is the one thing wrong.
    mismatched.asObject()["themes"].asObject()["a"].asObject()["id"] = "b";
    auto withoutThemes = namedStore ({ "a" });
    withoutThemes.asObject().erase ("themes");
    auto badTheme = namedStore ({ "a", "b" });
    // The broken theme is "b" while "a" is active, which shows that inactive themes are validated
    // too. A refresh rate of 61 is just out of range.
    badTheme.asObject()["themes"].asObject()["b"].asObject()["rendering"].asObject()["refreshHz"] = 61;

    // Each row is saved as a first save and must either be written or fail with exactly the given
    // text. The "map::at" text, with its two spaces, is the message of the standard library's own
    // exception, so it depends on the library used.
    const struct
    {
        const char* name;
        Value store;
        std::string expected; // "" is written
    } cases[] = {
        { "no themes", namedStore ({}), "Missing active theme" },
        { "64 themes", namedStore (sixtyFour), "" },
        { "65 themes", namedStore (ids), "Invalid named theme store" },
        { "themes no object", t2test::withMember (namedStore ({ "a" }), { "themes" }, Miro::Json::Array {}), "Invalid named theme store" },
        { "themes missing", withoutThemes, "map::at:  key not found" },
        { "schema 2", t2test::withMember (namedStore ({ "a" }), { "schemaVersion" }, 2), "Visual theme number out of range" },
        { "schema 1.0", t2test::withMember (namedStore ({ "a" }), { "schemaVersion" }, 1.0), "" },
        { "extra member", t2test::withMember (namedStore ({ "a" }), { "name" }, "x"), "Unsupported visual theme field: name" },
        { "active id no text", t2test::withMember (namedStore ({ "a" }), { "activeId" }, 1), "Missing text field" },
        { "active id prefix", t2test::withMember (namedStore ({ "a" }), { "activeId" }, "_a"), "Invalid visual identifier prefix" },
        { "active id unknown", t2test::withMember (namedStore ({ "a" }), { "activeId" }, "b"), "Missing active theme" },
        { "key differs from id", mismatched, "Named theme key does not match its ID" },
        { "a theme's rule", badTheme, "Visual theme number out of range" },
        { "not an object", Value (Miro::Json::Array {}), "Expected a visual theme object" },
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        // An accepted row leaves a file behind, and the next row's empty expected text would then
        // be refused as out of date.
        fs::remove (draftsPath);
        const auto text = Miro::Json::toString (row.store);
        const auto answer = save ("drafts", text, "");
        EXPECT_EQ (answer, row.expected.empty() ? success (draftsPath, text) : failureAt (draftsPath, row.expected));
        // A refused store must leave no file at all, not even an empty one.
        EXPECT_EQ (fs::exists (draftsPath), row.expected.empty());
    }
}

TEST_F (StoreFixture, RequestKeysAreCheckedBeforeTheSlot)
{
    const auto text = storeText ("mine");
    auto encoded = saveRequest ("drafts", text, "");
    // The key is let through but has no effect at this level: the answer below is still a plain
    // object.
    encoded.asObject()["__t2ResponseEncoding"] = "base64-json";
    EXPECT_EQ (presets::writeMaterialStudioFile (encoded, settings), success (draftsPath, text));

    // The expected text matches the file, so without the extra key this save would succeed. The
    // refusal has no destination, which shows that the keys are checked before the slot is
    // resolved.
    auto named = saveRequest ("drafts", storeText ("other"), text);
    named.asObject()["name"] = "x";
    EXPECT_EQ (presets::writeMaterialStudioFile (named, settings), failure ("Unsupported visual theme field: name"));

    EXPECT_EQ (presets::writeMaterialStudioFile (Value ("drafts"), settings), failure ("Expected a visual theme object"));
    // Slot names are matched exactly, including case, and are not used as parts of a path, so
    // "../drafts" is just another unknown name.
    EXPECT_EQ (save ("Drafts", text, text), failure ("Unknown Zizizuza Vazire destination"));
    EXPECT_EQ (save ("../drafts", text, text), failure ("Unknown Zizizuza Vazire destination"));
    auto noSlot = saveRequest ("drafts", text, text);
    noSlot.asObject().erase ("slot");
    EXPECT_EQ (presets::writeMaterialStudioFile (noSlot, settings), failure ("Missing text field"));
    auto noExpected = saveRequest ("drafts", storeText ("other"), text);
    // Here the answer does have a destination: the slot was already resolved when the missing
    // expected text was noticed.
    noExpected.asObject().erase ("expectedContents");
    EXPECT_EQ (presets::writeMaterialStudioFile (noExpected, settings), failureAt (draftsPath, "Missing text field"));

    // A named store sent to the factory slot fails on: the first key outside a theme's list.
    EXPECT_EQ (save ("factory", text, ""), failureAt (factoryPath, "Unsupported visual theme field: activeId"));
    // After all the refusals above, the file still holds the first save.
    EXPECT_EQ (bytes (draftsPath), text);
    EXPECT_FALSE (fs::exists (factoryPath));
}

TEST_F (StoreFixture, SizeLimitForBothSlots)
{
    // Each slot gets a document of its own kind, a named store for drafts and a single theme for
    // factory, because neither is valid in the other slot.
    const std::pair<std::string, std::string> slots[] = {
        { "drafts", storeText ("mine") },
        { "factory", Miro::Json::toString (t2test::minimalTheme (2)) },
    };
    for (const auto& [slot, document] : slots)
    {
        SCOPED_TRACE (slot);
        const auto path = slot == "drafts" ? draftsPath : factoryPath;
        // Trailing spaces are white space to the parser, so the document stays valid at any
        // length. It must be shorter than the limit, as the subtraction is unsigned.
        const auto padded = document + std::string (limit - document.size(), ' ');
        ASSERT_EQ (padded.size(), limit);
        // One byte over goes first: since it is refused, the empty expected text is still right
        // for the save at exactly the limit.
        EXPECT_EQ (save (slot, padded + " ", ""), failureAt (path, "Visual theme store is too large"));
        EXPECT_EQ (save (slot, padded, ""), success (path, padded));
        EXPECT_EQ (bytes (path), padded);
    }
}

TEST_F (StoreFixture, CommentsAreWrittenAsSent)
{
    const auto theme = Miro::Json::toString (t2test::minimalTheme (1), 4);
    // Comments stand before and after the theme, one with braces in it, and the theme is indented
    // by 4. A store that wrote the parsed value back would lose the comments.
    const auto text = "// the deck\n/* drafted { by hand } */\n" + theme + "\n// end";
    EXPECT_EQ (save ("factory", text, ""), success (factoryPath, text));
    EXPECT_EQ (bytes (factoryPath), text);
    // The load must return the same text, since the next save has to send it as its expected
    // contents.
    EXPECT_EQ (presets::readMaterialStudioFiles (settings).at ("factory").at ("contents"), Value (text));
}

TEST_F (StoreFixture, ValidationComesBeforeTheConcurrencyCheck)
{
    const auto first = storeText ("mine");
    ASSERT_EQ (save ("drafts", first, ""), success (draftsPath, first));
    auto invalid = namedStore ({ "a" });
    // The only theme is "a", so the active id now names nothing.
    invalid.asObject()["activeId"] = "b";
    // This save is wrong twice, invalid and out of date, and the answer shows which check runs
    // first.
    EXPECT_EQ (save ("drafts", Miro::Json::toString (invalid), "stale"), failureAt (draftsPath, "Missing active theme"));
    // rfind with position 0 tests for a prefix, so the error position after it is left open.
    EXPECT_EQ (save ("drafts", "{", "stale").at ("error").asString().rfind ("JSON parse error at position ", 0), 0u);
    // Only with a valid document does the outdated expected text become the reported error.
    EXPECT_EQ (save ("drafts", storeText ("b"), "stale"), failureAt (draftsPath, changedElsewhere));
    EXPECT_EQ (bytes (draftsPath), first);
}

TEST_F (StoreFixture, DamagedFilesAndRefusedSavesLoseNothing)
{
    // A damaged drafts file stays byte for byte under an invalid document, and under any
    // document sent with a text other than the one it holds.
    const auto damaged = "{ \"themes\": [1, 2 \xFF\x00 tail"s;
    PresetHome::writeBytes (draftsPath, damaged);
    const auto loaded = presets::readMaterialStudioFiles (settings).at ("drafts").at ("contents").asString();
    // The expected text is the one just loaded, so it matches and only the invalid document can
    // cause the refusal.
    EXPECT_EQ (save ("drafts", "{ \"schemaVersion\": 1 }", loaded), failureAt (draftsPath, "map::at:  key not found"));
    EXPECT_EQ (save ("drafts", storeText ("a"), damaged + "x"), failureAt (draftsPath, changedElsewhere));
    EXPECT_EQ (bytes (draftsPath), damaged);

    // The loaded (decoded) text is what a save must carry to replace it.
    EXPECT_EQ (save ("drafts", storeText ("a"), loaded), success (draftsPath, storeText ("a")));
}

TEST_F (StoreFixture, TextsTheReaderWouldAlterAreRefusedUnwritten)
{
    const auto before = storeText ("before");
    ASSERT_EQ (save ("drafts", before, ""), success (draftsPath, before));
    const auto document = storeText ("after");
    // The altered bytes all sit inside comments, where they do not affect the parsed value. The
    // first case needs the s suffix to keep its zero byte.
    const std::pair<const char*, std::string> cases[] = {
        { "NUL in a comment", "/* a \0 b */"s + document },
        { "invalid UTF-8 in a comment", "// caf\xE9\n" + document },
        { "a lone continuation byte in a comment", document + "/* \x80 */" },
    };
    for (const auto& [name, text] : cases)
    {
        SCOPED_TRACE (name);
        // Confirms that the parser accepts the text and reads the same value as from the clean
        // document, so the refusal below cannot come from validation.
        ASSERT_EQ (Miro::Json::toString (Miro::Json::parse (text)), Miro::Json::toString (Miro::Json::parse (document)));
        // The expected text is current, so the save gets past the concurrency check and fails only
        // because the text would not read back as sent.
        EXPECT_EQ (save ("drafts", text, before), failureAt (draftsPath, notVerified));
        EXPECT_EQ (bytes (draftsPath), before);
    }

    // A byte-order mark is no white space to the parser.
    const auto bom = save ("drafts", "\xEF\xBB\xBF" + document, before);
    // This one stops earlier than the cases above: the mark is a parse error at the very first
    // position, so verification is not reached.
    EXPECT_EQ (bom.at ("error").asString().rfind ("JSON parse error at position 0", 0), 0u) << Miro::Json::toString (bom);
    EXPECT_EQ (bytes (draftsPath), before);
}

// Regression: two processes saving over the same text could both be answered "ok", the first
// save then lost.
TEST_F (StoreFixture, RacingSavesNeverBothSucceed)
{
    // In a single round the two saves may happen to run one after the other; repeating makes a
    // real overlap more likely.
    constexpr int rounds = 25;
    for (int round = 0; round < rounds; ++round)
    {
        const auto initial = storeText ("start" + std::to_string (round));
        // Written directly and not through a save, so each round starts from a known text whoever
        // won the last one.
        PresetHome::writeBytes (draftsPath, initial);
        const std::string texts[2] = { storeText ("left" + std::to_string (round)), storeText ("right" + std::to_string (round)) };

        // The pipe is a starting gate. Both children block in read until no write end is open,
        // which needs the parent to close its copy and each child to close the one it inherited.
        // They then start at nearly the same moment.
        int gate[2];
        ASSERT_EQ (::pipe (gate), 0);
        pid_t children[2] {};
        for (int c = 0; c < 2; ++c)
        {
            // Separate processes are used, as two plugin instances may live in different hosts; a
            // lock that works only within one process would not pass.
            children[c] = ::fork();
            ASSERT_GE (children[c], 0);
            if (children[c] == 0)
            {
                ::close (gate[1]);
                char byte;
                (void) ::read (gate[0], &byte, 1); // returns once the parent closes the gate
                // Both children name the same initial text as expected, so each save would succeed
                // on its own.
                const auto answer = presets::writeMaterialStudioFile (saveRequest ("drafts", texts[c], initial), settings);
                // The exit code carries the result to the parent: 0 for saved, 1 for refused as
                // changed elsewhere, 2 for any other error. _exit ends the child without running
                // the destructors and exit handlers of the copied test process.
                const auto* error = answer.find ("error");
                ::_exit (answer.at ("ok").asBool() ? 0 : error != nullptr && error->asString() == changedElsewhere ? 1 : 2);
            }
        }
        ::close (gate[0]);
        ::close (gate[1]);
        int codes[2] {};
        for (int c = 0; c < 2; ++c)
        {
            int status = 0;
            ASSERT_EQ (::waitpid (children[c], &status, 0), children[c]);
            // A child killed by a signal has no exit code, so this must hold before the status is
            // decoded.
            ASSERT_TRUE (WIFEXITED (status));
            codes[c] = WEXITSTATUS (status);
        }
        SCOPED_TRACE (round);
        // Which child wins is open, but there must be one winner and one loser refused for the
        // right reason; a 2 from either fails the round.
        ASSERT_TRUE ((codes[0] == 0 && codes[1] == 1) || (codes[0] == 1 && codes[1] == 0)) << codes[0] << " " << codes[1];
        // The file must hold the winner's text: with codes 0 and 1 that is the left one, with 1
        // and 0 the right one.
        EXPECT_EQ (bytes (draftsPath), texts[codes[0] == 0 ? 0 : 1]);
    }
}

TEST (MaterialStudioDock, DocksTwiceThenUndocks)
{
    plugins::GuiState gui;
    // An odd height shows that nothing is lost on the way: 301 docks to 602 and undocks to 301
    // again.
    gui.currentSize = { 900, 301 };
    const auto open = [&] (Value flag) {
        return presets::setMaterialStudioDock (&gui, Miro::Json::Object { { "action", "setMaterialStudioDock" }, { "open", std::move (flag) } }, true);
    };
    EXPECT_EQ (open (true), presets::materialStudioCapability (true));
    EXPECT_EQ (gui.currentSize, (plugins::WindowSize { 900, 602 }));
    // The factor records that the panel is docked, which is how the second dock knows to leave the
    // height at 602.
    EXPECT_EQ (gui.extraHeightFactor, 1.0);
    EXPECT_EQ (open (true), presets::materialStudioCapability (true));
    EXPECT_EQ (gui.currentSize, (plugins::WindowSize { 900, 602 }));
    EXPECT_EQ (open (false), presets::materialStudioCapability (true));
    EXPECT_EQ (gui.currentSize, (plugins::WindowSize { 900, 301 }));
    EXPECT_EQ (gui.extraHeightFactor, 0.0);

    // Halves round away from zero: 601 docked is 300.5 undocked.
    gui.currentSize.height = 601;
    // The docked state is set by hand, because docking doubles a whole number and could never
    // produce the odd height 601.
    gui.extraHeightFactor = 1.0;
    EXPECT_TRUE (open (false).has_value());
    EXPECT_EQ (gui.currentSize.height, 301);

    // Without a bool "open" the row is not this one's; without the capability nothing moves.
    EXPECT_EQ (open (1), std::nullopt);
    EXPECT_EQ (presets::setMaterialStudioDock (&gui, Miro::Json::Object { { "action", "setMaterialStudioDock" } }, true), std::nullopt);
    // Without the capability the answer comes before "open" is examined, so the next line gets the
    // same one with no "open" at all.
    EXPECT_EQ (presets::setMaterialStudioDock (&gui, Miro::Json::Object { { "open", true } }, false), presets::materialStudioCapability (false));
    EXPECT_EQ (presets::setMaterialStudioDock (&gui, Miro::Json::Object {}, false), presets::materialStudioCapability (false));
    // The height is still the 301 left by the last undock, so none of the four calls above changed
    // the state.
    EXPECT_EQ (gui.currentSize, (plugins::WindowSize { 900, 301 }));
    EXPECT_EQ (gui.extraHeightFactor, 0.0);
}
} // namespace

} // namespace material_studio_store_test
