// The page's two events besides its requests: the front-end log (its file only with the
// diagnostics flag, its last error always) and the report of a file dropped on the page.

#include "tests/editor/host/HostTestSupport.h"

#include "runtime/files/FileUtilities.h"
#include "runtime/prefs/GlobalPreferences.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace page_events_test
{

namespace
{
using t2test::HostFixture;

juce::var parse (const juce::String& text) { return juce::JSON::parse (text); }

// The tests share this path on disk, so those that depend on the file being absent delete its
// folder first.
std::filesystem::path logFile()
{
    return std::filesystem::path (core::getMakerDataFolder()) / "Assets" / "Logs" / "WebFrontend.log";
}

// A file that cannot be opened gives an empty string.
std::string readAll (const std::filesystem::path& path)
{
    std::ifstream in (path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/** Sets TZ for the scope and restores it after. */
class ScopedTimeZone
{
public:
    // TZ belongs to the whole process, and tzset() makes the C library take up the new value. The
    // old value is copied into a string because setenv may invalidate the pointer getenv returned.
    explicit ScopedTimeZone (const char* zone)
    {
        if (const auto* old = std::getenv ("TZ"))
            previous = old;
        ::setenv ("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        // A variable that was not set is removed again, since an empty TZ does not mean the same
        // as none.
        if (previous.has_value())
            ::setenv ("TZ", previous->c_str(), 1);
        else
            ::unsetenv ("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous;
};

// Returns an empty string when the command cannot be started. Trimming removes the final line
// feed, so lengths can be compared.
juce::String commandOutput (const juce::StringArray& command)
{
    juce::ChildProcess process;
    if (! process.start (command))
        return {};
    return process.readAllProcessOutput().trim();
}
} // namespace

TEST (FrontendLog, WithoutTheFlagNothingIsWrittenButAnErrorStillCounts)
{
    // A log left by another test would make the check for a missing file fail.
    std::filesystem::remove_all (logFile().parent_path());
    HostFixture f;
    f.host->frontendLogListener (parse (R"({"kind": "Error", "payload": {"message": "boom"}})"));
    EXPECT_FALSE (std::filesystem::exists (logFile()));
    // The issue is the kind, a colon and the payload as indented JSON.
    EXPECT_EQ (f.host->lastFrontendIssue, "error: {\n  \"message\": \"boom\"\n}");
}

TEST (FrontendLog, ErrorKindsInAnyCaseCountAndOthersLeaveTheIssue)
{
    // One host serves all rows, so each expected issue includes what earlier rows left. "info" and
    // the array keep the rejection from the first row; the last row replaces it, its kind in lower
    // case and its missing payload written as null.
    HostFixture f;
    const struct
    {
        const char* record;
        const char* issue;
    } cases[] = {
        { R"({"kind": "UNHANDLEDREJECTION", "payload": 3})", "unhandledrejection: 3" },
        { R"({"kind": "info", "payload": 4})", "unhandledrejection: 3" },
        { R"([1, 2])", "unhandledrejection: 3" },
        { R"({"kind": "eRRor"})", "error: null" },
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE (each.record);
        f.host->frontendLogListener (parse (each.record));
        EXPECT_EQ (f.host->lastFrontendIssue, juce::String (each.issue));
    }
}

TEST (FrontendLog, ALongIssueIsCutToNineHundredCharactersWithoutAMarker)
{
    HostFixture f;
    // "é" is two bytes; the text with its indentation and line feeds runs far past 900.
    juce::String message;
    // 1200 characters make 2400 bytes, so a limit counted in bytes would give a different length
    // from one counted in characters.
    for (int i = 0; i < 1200; ++i)
        message << juce::String::fromUTF8 ("\xc3\xa9");
    auto payload = std::make_unique<juce::DynamicObject>();
    payload->setProperty ("kind", "error");
    auto inner = std::make_unique<juce::DynamicObject>();
    inner->setProperty ("message", message);
    // The var takes over the released object by reference count, so the unique_ptr must give it
    // up.
    payload->setProperty ("payload", juce::var (inner.release()));
    f.host->frontendLogListener (juce::var (payload.release()));

    const auto& issue = f.host->lastFrontendIssue;
    EXPECT_EQ (issue.length(), 900);
    const juce::String expectedStart = "error: {\n  \"message\": \"";
    EXPECT_TRUE (issue.startsWith (expectedStart));
    // The start takes 23 characters, which leaves 877 of the 1200 for the message. Ending on "é"
    // (0xe9) shows that neither the closing quote nor an ellipsis follows the cut.
    EXPECT_EQ (issue.getLastCharacter(), static_cast<juce::juce_wchar> (0xe9));
    EXPECT_EQ (issue.length() - expectedStart.length(), 900 - expectedStart.length());
}

TEST (FrontendLog, TheLogsFolderIsMadeOnTheFirstRecordAndLaterRecordsAppend)
{
    // Removes the parent of "Logs" as well, so the listener has to create both levels.
    std::filesystem::remove_all (std::filesystem::path (core::getMakerDataFolder()) / "Assets");
    HostFixture f ({ "EnableWebDiagnostics.txt" });
    f.host->frontendLogListener (parse (R"({"kind": "info", "payload": [1]})"));
    ASSERT_TRUE (std::filesystem::exists (logFile()));
    // A record need not be an object: a bare string is written as quoted JSON.
    f.host->frontendLogListener (juce::var ("second"));

    const auto text = readAll (logFile());
    const auto first = text.find (" frontendLog {\n  \"kind\": \"info\",\n  \"payload\": [\n    1\n  ]\n}\n");
    const auto second = text.find (" frontendLog \"second\"\n");
    EXPECT_NE (first, std::string::npos) << text;
    EXPECT_NE (second, std::string::npos) << text;
    EXPECT_LT (first, second);
    EXPECT_EQ (text.back(), '\n');
}

TEST (FrontendLog, TimestampsAreLocalTimeWithMillisecondsAndTheOffset)
{
    {
        // An offset with a half hour shows that the minutes of the offset are written too.
        const ScopedTimeZone zone ("Asia/Kolkata");
        const auto ours = semacro::WebBasedEditor::frontendLogTimestamp (juce::Time::getCurrentTime());
        // The child process inherits TZ, so date prints the same zone. Its format gives 29
        // characters: 19 up to the seconds, 4 for the milliseconds and 6 for the offset.
        const auto theirs = commandOutput ({ "date", "+%Y-%m-%dT%H:%M:%S.%3N%:z" });
        ASSERT_EQ (ours.length(), theirs.length()) << ours << " / " << theirs;
        EXPECT_TRUE (ours.endsWith ("+05:30")) << ours;
        EXPECT_EQ (ours.substring (10, 11), "T");
        EXPECT_EQ (ours.substring (19, 20), ".");
        // The two clocks are read one after the other, so the times may differ, but by less than a
        // second.
        const auto difference = juce::Time::fromISO8601 (ours).toMilliseconds() - juce::Time::fromISO8601 (theirs).toMilliseconds();
        EXPECT_LT (std::abs (difference), 1000) << ours << " / " << theirs;
    }
    {
        // date prints "+00:00" here; the log writes "Z".
        const ScopedTimeZone zone ("UTC");
        const auto ours = semacro::WebBasedEditor::frontendLogTimestamp (juce::Time::getCurrentTime());
        EXPECT_TRUE (ours.endsWith ("Z")) << ours;
        // 23 characters up to the milliseconds and one for "Z".
        EXPECT_EQ (ours.length(), 24);
    }
}

TEST (PageFileDrops, OnlyADropOfOneFileAtAFinitePositionReachesTheHandler)
{
    HostFixture f;
    std::vector<std::pair<juce::StringArray, juce::Point<float>>> calls;
    // Without a handler the drop is discarded, not kept: the calls are still empty after one is
    // set.
    f.host->fileDropListener (parse (R"({"paths": ["/a.wav"], "x": 1, "y": 2})")); // no handler yet
    f.host->fileDropHandler = [&] (const juce::StringArray& paths, juce::Point<float> at) { calls.emplace_back (paths, at); };

    // Two paths, no path, and a path given as text instead of a list are all refused.
    f.host->fileDropListener (parse (R"({"paths": ["/a.wav", "/b.wav"], "x": 1, "y": 2})"));
    f.host->fileDropListener (parse (R"({"paths": [], "x": 1, "y": 2})"));
    f.host->fileDropListener (parse (R"({"paths": "/a.wav"})"));
    EXPECT_TRUE (calls.empty());

    f.host->fileDropListener (parse (R"({"paths": ["/a.wav"], "x": 1.5, "y": 2})"));
    // Missing coordinates count as 0, so this drop still reaches the handler.
    f.host->fileDropListener (parse (R"({"paths": ["/c.wav"]})"));
    ASSERT_EQ (calls.size(), 2u);
    EXPECT_EQ (calls[0].first, juce::StringArray ("/a.wav"));
    EXPECT_EQ (calls[0].second, (juce::Point<float> { 1.5f, 2.0f }));
    EXPECT_EQ (calls[1].second, (juce::Point<float> { 0.0f, 0.0f }));
}

TEST (PageFileDrops, TheViewsListenersReachTheHostsListeners)
{
    HostFixture f;
    int drops = 0;
    f.host->fileDropHandler = [&] (const juce::StringArray&, juce::Point<float>) { ++drops; };
    // Goes through the listeners the host registered in the view's options, so a wrong event id or
    // a missing registration fails here although the methods themselves work.
    for (const auto& [id, listener] : f.record.options.getEventListeners())
    {
        if (id.toString() == "__juce__fileDrop")
            listener (parse (R"({"paths": ["/a.wav"], "x": 1, "y": 2})"));
        if (id.toString() == "frontendLog")
            listener (parse (R"({"kind": "error", "payload": 1})"));
    }
    EXPECT_EQ (drops, 1);
    EXPECT_EQ (f.host->lastFrontendIssue, "error: 1");
}

} // namespace page_events_test
