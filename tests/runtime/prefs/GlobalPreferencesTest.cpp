/*
 * Checks where GlobalPreferences keeps its JSON file and how it loads and saves it, with a small
 * preferences class as the payload. A typical test gets the instance, attaches a payload, then
 * calls load or save and compares the members or the bytes of the file. The instance and the
 * folder on disk outlive a single test, so the fixture clears both before and after each one.
 */
#include "runtime/prefs/GlobalPreferences.h"

#include "runtime/events/Listener.h"
#include "runtime/prefs/PluginPrefs.h"
#include "tests/runtime/files/FileTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace global_preferences_test
{

using core::GlobalPreferences;

namespace
{
class SamplePreferences final : public plugins::PluginPrefs
{
public:
    // The same description serves loading and saving. The order matters on a load: count comes
    // before name, so a conversion error in count leaves name unread.
    void serialize (serializing::Reflector& reflector) override
    {
        reflector.reflect ("count", count);
        reflector.reflect ("name", name);
        plugins::reflectWindowSize (reflector, defaultSize, "default_size");
        PluginPrefs::serialize (reflector);
    }
    std::int32_t count = 5;
    std::string name = "none";
};

/** Each test starts from a fresh instance with nothing attached and no file. */
class GlobalPreferencesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Deleting an instance writes the preferences file, as the shutdown test relies on, so the
        // folder has to be removed second. In the other order, the file could be back on disk when
        // the next test starts.
        delete GlobalPreferences::getInstance();
        std::filesystem::remove_all (std::filesystem::path (core::getMakerDataFolder()));
    }
    void TearDown() override { SetUp(); }

    // The instance owns the new object through a unique_ptr, so the returned reference ends with
    // the next attach or with the deletion of the instance. The downcast holds because the line
    // before it has just created that type.
    static SamplePreferences& attach (GlobalPreferences& global)
    {
        global.preferences = std::make_unique<SamplePreferences>();
        return static_cast<SamplePreferences&> (*global.preferences);
    }

    static std::filesystem::path file() { return GlobalPreferences::getPreferencesPath(); }
};
} // namespace

TEST_F (GlobalPreferencesTest, LivesInTheMakersFolderOfTheUserDataFolder)
{
    const char* dataHome = std::getenv ("XDG_DATA_HOME");
    // This has to stop the test, because building a std::string from a null pointer below would be
    // undefined behaviour.
    ASSERT_NE (dataHome, nullptr);
    EXPECT_EQ (core::getMakerDataFolder(), std::string (dataHome) + "/Orvane");
    EXPECT_EQ (GlobalPreferences::getPreferencesPath(), std::string (dataHome) + "/Orvane/Tessel2/Preferences.json");
}

TEST_F (GlobalPreferencesTest, WithoutAFileTheDefaultsStayAndShutdownWritesTheFileIndentedByFourSpaces)
{
    auto* global = GlobalPreferences::getInstance();
    ASSERT_NE (global, nullptr);
    EXPECT_EQ (GlobalPreferences::getInstance(), global);
    auto& prefs = attach (*global);
    global->load (file());
    EXPECT_EQ (prefs.count, 5);

    prefs.defaultSize = { 1032, 625 };
    delete global; // what the library's shutdown does
    // Members appear sorted by key and not in the order serialize visits them: default_size comes
    // before name, and height before width.
    EXPECT_EQ (t2test::readBytes (file()),
               "{\n"
               "    \"count\": 5,\n"
               "    \"default_size\": {\n"
               "        \"height\": 625,\n"
               "        \"width\": 1032\n"
               "    },\n"
               "    \"name\": \"none\"\n"
               "}");

    // The attached object went away with the deleted instance, so the new one starts with no
    // preferences.
    auto* next = GlobalPreferences::getInstance();
    ASSERT_NE (next, nullptr);
    EXPECT_EQ (next->preferences, nullptr);
}

TEST_F (GlobalPreferencesTest, LoadsWhatTheFileHoldsAndIgnoresWhatItCannotUse)
{
    struct Case
    {
        const char* name;
        std::string content;
        std::int32_t count;
        std::string text;
        plugins::WindowSize size;
    };
    // Whatever a row's content does not supply keeps the class defaults: 5, "none" and a size of 0
    // by 0. The UTF-16 text needs its explicit length because it contains NULs: 2 bytes of mark
    // plus 11 characters of 2 bytes make 24. Its literal is split before the 3 because \03 would
    // be read as a single octal escape.
    const Case cases[] = {
        { "all members", R"({"count": 9, "name": "x", "default_size": {"width": 800, "height": 484}})", 9, "x", { 800, 484 } },
        { "comments", "// saved\n{\"count\": 8 /* eight */}", 8, "none", { 0, 0 } },
        { "a numeric string", R"({"count": "7"})", 7, "none", { 0, 0 } },
        { "only the width", R"({"default_size": {"width": 640}})", 5, "none", { 640, 0 } },
        { "an array", R"([1, 2, 3])", 5, "none", { 0, 0 } },
        { "unparsable", R"({"count": 9,)", 5, "none", { 0, 0 } },
        { "members of other kinds", R"({"count": [9], "name": 4, "default_size": "big"})", 5, "none", { 0, 0 } },
        // Members are read in order; the one that does not convert ends the load.
        { "a conversion error", R"({"count": "7a", "name": "after"})", 5, "none", { 0, 0 } },
        { "UTF-16 with a byte-order mark", std::string ("\xFF\xFE{\0\"\0c\0o\0u\0n\0t\0\"\0:\0" "3\0}\0", 24), 3, "none", { 0, 0 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        t2test::writeBytes (file(), c.content);
        auto* global = GlobalPreferences::getInstance();
        // Nothing deletes the instance between rows, so attaching a new object is what brings the
        // defaults back for each row.
        auto& prefs = attach (*global);
        EXPECT_NO_THROW (global->load (file()));
        EXPECT_EQ (prefs.count, c.count);
        EXPECT_EQ (prefs.name, c.text);
        EXPECT_EQ (prefs.defaultSize, c.size);
    }
}

TEST_F (GlobalPreferencesTest, AReadNotifiesThePreferencesListeners)
{
    auto* global = GlobalPreferences::getInstance();
    auto& prefs = attach (*global);
    int notifications = 0;
    // The listener goes out of scope at the end of the test body, before TearDown deletes the
    // instance and with it the broadcaster.
    core::events::Listener listener (prefs.broadcaster, [&] { ++notifications; });
    // The file holds the same count as the default, so the notification comes from the load itself
    // and not from a changed value.
    t2test::writeBytes (file(), R"({"count": 5})");
    global->load (file());
    EXPECT_EQ (notifications, 1);
}

TEST_F (GlobalPreferencesTest, SavingWithNothingAttachedWritesNullAndWriteErrorsAreSwallowed)
{
    auto* global = GlobalPreferences::getInstance();
    // The fixture has removed the folder, so this save also shows that the missing folders are
    // created.
    global->save (file());
    EXPECT_EQ (t2test::readBytes (file()), "null");

    // A file where the folder should be: the write fails and the preferences stay as they are.
    t2test::TemporaryFolder folder;
    t2test::writeBytes (folder.path() / "blocked", "x");
    auto& prefs = attach (*global);
    prefs.count = 42;
    EXPECT_NO_THROW (global->save ((folder.path() / "blocked" / "Preferences.json").string()));
    EXPECT_EQ (prefs.count, 42);
    // The failed save must not have replaced or truncated the file that stands in the folder's
    // place.
    EXPECT_EQ (t2test::readBytes (folder.path() / "blocked"), "x");
}

} // namespace global_preferences_test
