// The preset library over real folders: the folders from the environment, the scan of both
// trees with its keys, ids and metadata, and damaged or hostile files among the presets.

#include "presets/PresetFolders.h"
#include "presets/PresetLibrary.h"
#include "runtime/json/Json.h"
#include "tests/presets/PresetTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace preset_library_test
{

namespace
{
using t2test::PresetHome;
using Miro::Json::Value;

// A flat copy of one record with its key worked out, so that tests can look presets up by key
// without depending on the order of the folder scan.
struct Listed
{
    std::string key;
    bool factory;
    std::string name, category, author;
    Value values;
};

std::vector<Listed> listed()
{
    std::vector<Listed> result;
    // Records are copied in the order of the library's list, and each key is computed from the
    // record itself, not from the file the test wrote.
    for (const auto& record : core::presets::listPresets())
        result.push_back ({ core::presets::presetKey (record), record.factory, record.metadata.name, record.metadata.category,
                            record.metadata.author, record.parameterValues });
    return result;
}

// The result points into the caller's vector and is valid as long as that vector is. It is null
// when no entry has the key, so callers check it before use.
const Listed* findKey (const std::vector<Listed>& list, const std::string& key)
{
    for (const auto& entry : list)
        if (entry.key == key)
            return &entry;
    return nullptr;
}

// The parameters come before the metadata, and without a second argument the file has an empty
// parameter element, which is expected to list as an empty object of values.
std::string preset (const std::string& meta, const std::string& params = "<Params/>")
{
    return "<Root Version=\"0.9.12\" version=\"1\">" + params + meta + "</Root>";
}
} // namespace

TEST (PresetFolders, FollowTheEnvironmentAndCreateOnlyTheUserDataRoot)
{
    PresetHome h;
    EXPECT_EQ (core::presets::systemProductFolder(), h.systemProduct().string());
    EXPECT_EQ (core::presets::factoryPresetFolder(), h.factoryPresets().string());

    // With the folder gone, the next call has to create it again. The checks after that call show
    // how far it goes: the maker's folder exists, the preset folder below it does not.
    std::filesystem::remove_all (h.makerData());
    EXPECT_EQ (core::presets::userPresetFolder(), h.userPresets().string());
    EXPECT_TRUE (std::filesystem::is_directory (h.makerData()));
    EXPECT_FALSE (std::filesystem::exists (h.userPresets()));

    // Without the maker's folder in the system data folders, the system's own one is taken.
    std::filesystem::remove_all (h.sys / "Orvane");
    EXPECT_EQ (core::presets::systemProductFolder(), "/usr/share/Orvane/Tessel2");
}

TEST (PresetFolders, LexicalContainmentComparesWholeComponents)
{
    struct Case
    {
        const char* path;
        bool inside;
    };
    const std::string folder = "/h/Orvane/Tessel2/Presets";
    // The paths are compared as text, so none of them has to exist. "Presets2" and "PresetsA.xml"
    // begin with the folder's text but are other components. A path that resolves to the folder
    // itself, as "Sub/.." does, is not inside it.
    const Case cases[] = {
        { "/h/Orvane/Tessel2/Presets/A.xml", true },
        { "/h/Orvane/Tessel2/Presets/Sub/A.xml", true },
        { "/h/Orvane/Tessel2/Presets/./A.xml", true },
        { "/h/Orvane/Tessel2/Presets//A.xml", true },
        { "/h/Orvane/Tessel2/Presets/Sub/../A.xml", true },
        { "/h/Orvane/Tessel2/Presets/../Presets/A.xml", true },
        { "/h/Orvane/Tessel2/Presets/../A.xml", false },
        { "/h/Orvane/Tessel2/Presets/../../../../../etc/A.xml", false },
        { "/h/Orvane/Tessel2/Presets2/A.xml", false },
        { "/h/Orvane/Tessel2/Presets", false },
        { "/h/Orvane/Tessel2/Presets/", false },
        { "/h/Orvane/Tessel2/Presets/Sub/..", false },
        { "/h/Orvane/Tessel2/PresetsA.xml", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (core::presets::isLexicallyInside (c.path, folder), c.inside) << c.path;

    // The "." and the doubled slash vanish and ".." takes "c" away, which leaves a, b and d.
    EXPECT_EQ (core::presets::lexicallyNormal ("/a/./b//c/../d"), "/a/b/d");
    // At the root there is nothing left to take away, so ".." is dropped.
    EXPECT_EQ (core::presets::lexicallyNormal ("/../a"), "/a");
    // The root keeps its slash when every component is gone, so the result is not an empty string.
    EXPECT_EQ (core::presets::lexicallyNormal ("/a/.."), "/");
}

TEST (PresetLibrary, ListsNothingWithoutFolders)
{
    // Neither preset folder exists in this home yet. The scan treats that as no presets, and the
    // page still gets an array, not null.
    PresetHome h;
    EXPECT_TRUE (core::presets::listPresets().empty());
    EXPECT_EQ (core::presets::presetsToJson(), Value (Miro::Json::Array {}));
}

TEST (PresetLibrary, ListsFactoryPresetsFirstWithTheirKeysAndFlags)
{
    PresetHome h;
    // The file lies in a sub-folder to show that the scan descends and that the key keeps the path
    // relative to the preset folder: "factory/Sub/A.xml".
    PresetHome::writeBytes (h.factoryPresets() / "Sub" / "A.xml", preset (R"(<Meta name="Alpha" category="Drums" author="Orvane"/>)"));
    PresetHome::writeBytes (h.userPresets() / "B.xml", preset (R"(<Meta name="Beta" category="Mine" author=""/>)"));

    const auto answer = core::presets::presetsToJson();
    ASSERT_TRUE (answer.isArray());
    // The size is asserted because the checks below index the array.
    ASSERT_EQ (answer.asArray().size(), 2u);
    // The id is the entry's position in the list, sent as a string: "0" here and "1" for the next
    // one.
    EXPECT_EQ (answer[0], Miro::Json::parse (R"({"name": "Alpha", "category": "Drums", "author": "Orvane", "factory": true,
                                                 "parameterValues": {}, "key": "factory/Sub/A.xml", "id": "0"})"));
    EXPECT_EQ (answer[1], Miro::Json::parse (R"({"name": "Beta", "category": "Mine", "author": "", "factory": false,
                                                 "parameterValues": {}, "key": "user/B.xml", "id": "1"})"));
    // The members come in the JSON writer's byte order.
    EXPECT_EQ (Miro::Json::toString (answer[1]),
               R"({"author":"","category":"Mine","factory":false,"id":"1","key":"user/B.xml","name":"Beta","parameterValues":{}})");
}

TEST (PresetLibrary, IdsShiftAfterADeletionWhileKeysStay)
{
    PresetHome h;
    PresetHome::writeBytes (h.factoryPresets() / "F.xml", preset (R"(<Meta name="F"/>)"));
    PresetHome::writeBytes (h.userPresets() / "U1.xml", preset (R"(<Meta name="U1"/>)"));

    // Lists the presets afresh on each call and maps key to id, so that the three results can be
    // compared although positions move in between.
    auto ids = [] {
        std::map<std::string, std::string> byKey;
        const auto answer = core::presets::presetsToJson();
        for (const auto& entry : answer.asArray())
            byKey[entry.at ("key").asString()] = entry.at ("id").asString();
        return byKey;
    };
    const auto before = ids();
    ASSERT_EQ (before.at ("factory/F.xml"), "0");
    ASSERT_EQ (before.size(), 2u);
    // The user preset comes after every factory preset, whatever the file system's order.
    PresetHome::writeBytes (h.factoryPresets() / "G.xml", preset (R"(<Meta name="G"/>)"));
    const auto grown = ids();
    // Two factory files now take ids 0 and 1, in whichever order the scan finds them, so the
    // user's file moves from 1 to 2.
    EXPECT_EQ (grown.at ("user/U1.xml"), "2");
    std::filesystem::remove (h.factoryPresets() / "F.xml");
    const auto after = ids();
    // With F.xml gone, the remaining factory preset takes position 0 and the user's file falls
    // back to 1. An id is therefore valid only for the list it came from, while a key still names
    // the same file.
    EXPECT_EQ (after.at ("factory/G.xml"), "0");
    EXPECT_EQ (after.at ("user/U1.xml"), "1");
}

TEST (PresetLibrary, ReadsMetadataAndValuesAsTheListReaderDoes)
{
    PresetHome h;
    const auto dir = h.userPresets();
    // The ending is matched without regard to case, and the key keeps the file's own spelling.
    PresetHome::writeBytes (dir / "Upper.XML", preset (R"(<Meta name="Upper"/>)"));
    // Here ".xml" is not the last ending, so the file is no preset.
    PresetHome::writeBytes (dir / "Backup.xml.bak", preset (R"(<Meta name="Backup"/>)"));
    // A file that cannot be parsed still appears in the list, with an empty name and the category
    // "General".
    PresetHome::writeBytes (dir / "Plain.xml", "this is not XML at all");
    PresetHome::writeBytes (dir / "Empty.xml", "");
    PresetHome::writeBytes (dir / "NoCategory.xml", preset (R"(<Meta name="NoCategory" author="me"/>)"));
    // Only the Value attribute counts for the list: glow has none and is left out, calm gives "1"
    // and its RealWorld is ignored. Of the two wide elements the later wins, so the answer is
    // "0.75".
    PresetHome::writeBytes (dir / "Values.xml",
                            preset (R"(<Meta name="V" category="c"/>)",
                                    R"(<Params><wide Value="0.25"/><glow RealWorld="40"/><wide Value="0.75"/><calm Value="1" RealWorld="On"/></Params>)"));
    // The second Meta replaces the first as a whole. Its missing category and author come back
    // empty; "one" and "a" are not kept.
    PresetHome::writeBytes (dir / "TwoMetas.xml", preset (R"(<Meta name="first" category="one" author="a"/><Meta name="second"/>)"));
    PresetHome::writeBytes (dir / "Bom.xml", "\xEF\xBB\xBF" + preset (R"(<Meta name="Bom" category="b"/>)"));
    // Text after a NUL is ignored, so the garbage does not spoil the preset. The NUL is added as a
    // one-character string because a literal would end at it and add nothing.
    PresetHome::writeBytes (dir / "Nul.xml", preset (R"(<Meta name="Nul"/>)") + std::string (1, '\0') + "<garbage");
    // The name of the root element is not checked; the metadata is taken from below whatever root
    // there is.
    PresetHome::writeBytes (dir / "OtherRoot.xml", R"(<Anything x="1"><Meta name="Other" category="o" author="z"/></Anything>)");
    // A folder named like a preset must not be listed.
    std::filesystem::create_directories (dir / "Folder.xml");

    const auto list = listed();
    // Ten files were written and the backup is not listed, which leaves nine; the folder does not
    // count.
    EXPECT_EQ (list.size(), 9u);
    EXPECT_EQ (findKey (list, "user/Backup.xml.bak"), nullptr);
    EXPECT_EQ (findKey (list, "user/Folder.xml"), nullptr);

    struct Expected
    {
        const char* key;
        const char* name;
        const char* category;
        const char* author;
        const char* values;
    };
    // A file that parses but names no category gets an empty one, while a file that does not parse
    // gets "General". The two cases must stay apart.
    const Expected expected[] = {
        { "user/Upper.XML", "Upper", "", "", "{}" },
        { "user/Plain.xml", "", "General", "", "{}" },
        { "user/Empty.xml", "", "General", "", "{}" },
        { "user/NoCategory.xml", "NoCategory", "", "me", "{}" },
        { "user/Values.xml", "V", "c", "", R"({"calm": "1", "wide": "0.75"})" },
        { "user/TwoMetas.xml", "second", "", "", "{}" },
        { "user/Bom.xml", "Bom", "b", "", "{}" },
        { "user/Nul.xml", "Nul", "", "", "{}" },
        { "user/OtherRoot.xml", "Other", "o", "z", "{}" },
    };
    for (const auto& e : expected)
    {
        SCOPED_TRACE (e.key);
        const auto* entry = findKey (list, e.key);
        ASSERT_NE (entry, nullptr);
        EXPECT_FALSE (entry->factory);
        EXPECT_EQ (entry->name, e.name);
        EXPECT_EQ (entry->category, e.category);
        EXPECT_EQ (entry->author, e.author);
        EXPECT_EQ (entry->values, Miro::Json::parse (e.values));
    }
}

TEST (PresetLibrary, HostileFilesAreListedWithDefaultsAndStopNothing)
{
    PresetHome h;
    const auto dir = h.userPresets();
    // Nested far deeper than the reader accepts.
    std::string deep;
    // None of the 100000 elements is closed, so the file also is not well-formed; the nesting is
    // what could exhaust the stack of a recursive reader.
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    PresetHome::writeBytes (dir / "Deep.xml", "<Root>" + deep);
    // Large, and well-formed: thousands of values.
    std::string params = "<Params>";
    // Each name is different, p0 to p49999, so no value replaces another and the count below is
    // exact.
    for (int i = 0; i < 50000; ++i)
        params += "<p" + std::to_string (i) + " Value=\"0.5\"/>";
    params += "</Params>";
    PresetHome::writeBytes (dir / "Large.xml", preset (R"(<Meta name="Large"/>)", params));
    // Entities, a doctype and broken bytes.
    PresetHome::writeBytes (dir / "Doctype.xml", R"(<!DOCTYPE r [<!ENTITY x "xxxxxxxxxx">]><Root><Meta name="&x;&x;&x;"/></Root>)");
    PresetHome::writeBytes (dir / "Broken.xml", std::string ("<Root><Meta name=\"\xff\xfe\x80\"/></Root>"));
    // The Meta element is complete but the root is never closed. The whole file is refused, so the
    // name is expected empty and not "x".
    PresetHome::writeBytes (dir / "Unclosed.xml", R"(<Root><Meta name="x"/>)");
    PresetHome::writeBytes (dir / "Good.xml", preset (R"(<Meta name="Good" category="g"/>)"));

    const auto list = listed();
    // The count includes the damaged files: each is listed, and none keeps the scan from reaching
    // the others.
    ASSERT_EQ (list.size(), 6u);
    const auto* deepEntry = findKey (list, "user/Deep.xml");
    ASSERT_NE (deepEntry, nullptr);
    EXPECT_EQ (deepEntry->category, "General");
    const auto* large = findKey (list, "user/Large.xml");
    ASSERT_NE (large, nullptr);
    EXPECT_EQ (large->name, "Large");
    EXPECT_EQ (large->values.asObject().size(), 50000u);
    const auto* unclosed = findKey (list, "user/Unclosed.xml");
    ASSERT_NE (unclosed, nullptr);
    EXPECT_EQ (unclosed->name, "");
    const auto* good = findKey (list, "user/Good.xml");
    ASSERT_NE (good, nullptr);
    EXPECT_EQ (good->name, "Good");
    // Whatever the reader makes of broken bytes, the answer is valid JSON text for the page.
    EXPECT_NO_THROW ((void) Miro::Json::parse (Miro::Json::toString (core::presets::presetsToJson())));
}

TEST (PresetLibrary, FollowsLinksToPresetsAndAnUnreadableFileStaysListed)
{
    PresetHome h;
    PresetHome::writeBytes (h.root / "elsewhere" / "Real.xml", preset (R"(<Meta name="Linked"/>)"));
    // The link below needs its folder to exist; writeBytes is not called for it.
    std::filesystem::create_directories (h.userPresets());
    // The key comes from where the link lies, "user/Link.xml", while the metadata is read from the
    // file it points to.
    std::filesystem::create_symlink (h.root / "elsewhere" / "Real.xml", h.userPresets() / "Link.xml");
    PresetHome::writeBytes (h.userPresets() / "Locked.xml", preset (R"(<Meta name="Locked"/>)"));
    std::filesystem::permissions (h.userPresets() / "Locked.xml", std::filesystem::perms::none);

    const auto list = listed();
    const auto* link = findKey (list, "user/Link.xml");
    ASSERT_NE (link, nullptr);
    EXPECT_EQ (link->name, "Linked");
    const auto* locked = findKey (list, "user/Locked.xml");
    ASSERT_NE (locked, nullptr);
    // The superuser can read the file whatever its permissions, so the empty name is expected only
    // for other users.
    if (::geteuid() != 0)
    {
        EXPECT_EQ (locked->name, "");
    }
    std::filesystem::permissions (h.userPresets() / "Locked.xml", std::filesystem::perms::owner_all);
}

} // namespace preset_library_test
