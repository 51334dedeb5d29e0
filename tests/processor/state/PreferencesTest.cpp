/*
 * Checks how the product's preferences pass to and from JSON, both directly through a Reflector
 * and through the file load and save of the global preferences. A reading test starts from a
 * default-built object, walks a parsed document over it and compares four members at once, so
 * members that should stay put are checked along with those that change. The two tests that use a
 * file lend the shared GlobalPreferences instance an object of their own, then reset that pointer
 * and remove the file, so that later tests meet neither.
 */
#include "processor/state/Preferences.h"

#include "runtime/events/Listener.h"
#include "runtime/json/Json.h"
#include "runtime/prefs/GlobalPreferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

namespace preferences_test
{

using Miro::Json::Value;

namespace
{
Value json (const char* text) { return Miro::Json::parse (text); }

void read (Tessel2::Preferences& prefs, Value document, int mode)
{
    serializing::Reflector reader (document, serializing::Reflector::read, mode);
    prefs.serialize (reader);
}

struct Fields
{
    std::int32_t targeting, less, measurement;
    plugins::WindowSize size;
    friend bool operator== (const Fields&, const Fields&) = default;
};

// The values must stand in the order Fields declares them: the first three are integers, so a swap
// would still compile and compare the wrong members.
Fields fieldsOf (const Tessel2::Preferences& p) { return { p.meterTargeting, p.lessMetering, p.meterMeasurement, p.defaultSize }; }
} // namespace

TEST (ProductPreferences, DefaultsAndTheMembersWrittenInBothModes)
{
    Tessel2::Preferences prefs;
    EXPECT_TRUE (fieldsOf (prefs) == (Fields { 5, 3, 1, { 500, 500 } }));
    for (const int mode : { 0, 1 })
    {
        Value document;
        serializing::Reflector writer (document, serializing::Reflector::write, mode);
        prefs.serialize (writer);
        EXPECT_EQ (document, json (R"({"default_size": {"height": 500, "width": 500}, "less_metering": 3,
                                      "meter_measurement": 1, "meter_targeting": 5})"));
    }
}

TEST (ProductPreferences, ReadsWhatADocumentHoldsAndKeepsWhatItLacks)
{
    struct Case
    {
        const char* document;
        Fields expected;
    };
    // Each row starts from 5, 3, 1 and 500 x 500. The text "7" converts to 7, 2.9 loses its
    // fraction and gives 2, and a size with only a width keeps the height 500. 4294967296 is 2^32,
    // too large for 32 bits, so the targeting stays 5. An array in place of the object changes
    // nothing.
    const Case cases[] = {
        { R"({"meter_targeting": "7"})", { 7, 3, 1, { 500, 500 } } },
        { R"({"less_metering": 0, "meter_measurement": 2.9})", { 5, 0, 2, { 500, 500 } } },
        { R"({"default_size": {"width": 1032}})", { 5, 3, 1, { 1032, 500 } } },
        { R"({"default_size": {"width": 1032, "height": 625}, "meter_targeting": 4294967296})", { 5, 3, 1, { 1032, 625 } } },
        { R"([5])", { 5, 3, 1, { 500, 500 } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.document);
        Tessel2::Preferences prefs;
        read (prefs, json (c.document), 1);
        EXPECT_TRUE (fieldsOf (prefs) == c.expected);
    }
}

TEST (ProductPreferences, ATextThatIsNoNumberRaisesAndTheGlobalLoadStopsThere)
{
    Tessel2::Preferences prefs;
    try
    {
        read (prefs, json (R"({"meter_targeting": "7a"})"), 0);
        ADD_FAILURE() << "nothing raised";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ (e.what(), "Invalid conversion: 7a");
    }

    // "meter_targeting" is read first, so the members after it stay unread.
    const auto path = std::filesystem::path (core::getMakerDataFolder()) / "prefs-test.json";
    std::filesystem::create_directories (path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // load opens the file. The 9 and the 8 stand ahead of the bad text here and still must not
    // arrive, because the order of the document does not decide the order of reading.
    std::ofstream (path) << R"({"less_metering": 9, "meter_measurement": 8, "meter_targeting": "7a", "default_size": {"width": 1}})";
    auto* global = core::GlobalPreferences::getInstance();
    global->preferences = std::make_unique<Tessel2::Preferences>();
    global->load (path.string());
    EXPECT_TRUE (fieldsOf (static_cast<Tessel2::Preferences&> (*global->preferences)) == (Fields { 5, 3, 1, { 500, 500 } }));
    global->preferences.reset();
    std::filesystem::remove (path);
}

TEST (ProductPreferences, ReadingASessionsPreferencesNotifiesEvenWhenNothingChanged)
{
    Tessel2::Preferences prefs;
    int notifications = 0;
    // 5 is already the default, so the single notification comes from the read itself and not from
    // a changed value.
    core::events::Listener listener (prefs.broadcaster, [&] { ++notifications; });
    read (prefs, json (R"({"meter_targeting": 5})"), 1);
    EXPECT_EQ (notifications, 1);
}

TEST (ProductPreferences, TheFileIsWrittenIndentedByFourSpaces)
{
    auto* global = core::GlobalPreferences::getInstance();
    auto prefs = std::make_unique<Tessel2::Preferences>();
    prefs->defaultSize = { 1032, 625 };
    global->preferences = std::move (prefs);
    const auto path = std::filesystem::path (core::getMakerDataFolder()) / "written.json";
    global->save (path.string());
    global->preferences.reset();

    std::ifstream in (path);
    const std::string text { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    // Compared as text, so the key order, the indentation and the absence of a final newline all
    // count.
    EXPECT_EQ (text,
               "{\n"
               "    \"default_size\": {\n"
               "        \"height\": 625,\n"
               "        \"width\": 1032\n"
               "    },\n"
               "    \"less_metering\": 3,\n"
               "    \"meter_measurement\": 1,\n"
               "    \"meter_targeting\": 5\n"
               "}");
    std::filesystem::remove (path);
}

} // namespace preferences_test
