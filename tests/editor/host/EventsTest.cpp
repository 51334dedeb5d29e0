/*
 * These tests check how the editor host turns state into event scripts for its web page. Before
 * the page has loaded, scripts wait in the browser's pending queue, where most tests read them;
 * after loading they are recorded as evaluated. The helpers undo the script escaping and parse the
 * JSON again, so payloads are compared as values rather than as text. The order of events matters
 * throughout, because a state reset pushes its groups in a fixed sequence and waiting events must
 * reach the page before the reset that follows a load.
 */
#include "editor/host/WebBasedEditor.h"
#include "plugin/params/PluginIdentifiers.h"
#include "runtime/json/JsonReader.h"
#include "tests/editor/host/HostTestSupport.h"

#include <gtest/gtest.h>

namespace events_test
{

using t2test::eventIdOf;
using t2test::HostFixture;

namespace
{
/** The literal between the single quotes of an event script, with the escapes a script engine
    reads in a single-quoted literal undone: an independent reading of what the page receives. */
std::string literalValueOf (const juce::String& script)
{
    const auto text = script.toStdString();
    // Finds the quote that opens the payload. The first pattern fits an id in single quotes, with
    // the payload's quote at offset 3; the other fits an id in double quotes, with it at offset 2.
    // Quotes inside the payload are escaped, so they cannot form the first pattern.
    const auto open = text.find ("', '") == std::string::npos ? text.find (", '") + 2 : text.find ("', '") + 3;
    std::string value;
    for (std::size_t i = open + 1; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '\'')
            return value;
        // A script engine rejects a raw CR or LF inside a quoted literal. The failure is recorded
        // without stopping, so the rest is still read.
        if (c == '\n' || c == '\r')
            ADD_FAILURE() << "a raw line terminator ends the script's literal";
        if (c == '\\' && i + 1 < text.size())
        {
            // Advancing here consumes the escaped character, so an escaped quote does not end the
            // literal.
            const char next = text[++i];
            // Only r and n turn into control characters; a backslash or a quote stands for itself.
            // The JSON text \" arrives as \\" and is read back as \" for the parser.
            value += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
            continue;
        }
        value += c;
    }
    ADD_FAILURE() << "the literal is not closed: " << text;
    return value;
}

// Removes two layers in order: the script's escapes first, then the JSON's own.
Miro::Json::Value payloadOf (const juce::String& script) { return Miro::Json::parse (literalValueOf (script)); }

// Pending scripts carry a kind beside their text, while evaluated ones are plain strings, hence
// the two overloads.
std::vector<juce::String> idsOf (const std::vector<semacro::Browser::PendingScript>& scripts)
{
    std::vector<juce::String> ids;
    for (const auto& s : scripts)
        ids.push_back (eventIdOf (s.script));
    return ids;
}

std::vector<juce::String> idsOf (const std::vector<juce::String>& scripts)
{
    std::vector<juce::String> ids;
    for (const auto& s : scripts)
        ids.push_back (eventIdOf (s));
    return ids;
}

// Counts property notifications only. A ValueTree sends none when a property is set to the value
// it already holds, so the count shows real changes.
struct CountingTreeListener final : juce::ValueTree::Listener
{
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override { ++changes; }
    int changes = 0;
};
} // namespace

TEST (WebBasedEditorEvents, TheEscapingAndScriptForm)
{
    // Each pair is the input and its escaped form. Backslashes double, single quotes gain a
    // backslash, and double quotes stay as they are because the literal uses single quotes. A raw
    // line feed is dropped, while a raw carriage return becomes the two characters \r. In the
    // fifth pair two backslashes become four and the quote gains one, making five in a row.
    const std::pair<const char*, const char*> cases[] {
        { R"({"a":"it's"})", R"({"a":"it\'s"})" },
        { R"({"a":"say \"hi\""})", R"({"a":"say \\"hi\\""})" },
        { "{\n\"a\":\n1}", "{\"a\":1}" },
        { "{\"a\":1}\r", "{\"a\":1}\\r" },
        { R"(["\\'"])", R"(["\\\\\'"])" },
        { "", "" },
    };
    for (const auto& [text, escaped] : cases)
        EXPECT_EQ (semacro::WebBasedEditor::escapeForJavaScript (juce::String::fromUTF8 (text)), juce::String::fromUTF8 (escaped)) << text;

    // No page has been loaded, so both scripts stay in the queue.
    HostFixture f;
    f.host->emitToFrontend ("x", "");
    f.host->emitToFrontend ("x", R"({"q":"'"})");
    ASSERT_EQ (f.host->browser.pendingScripts.size(), 2u);
    // An empty payload still gives an empty quoted literal, so the call keeps its two arguments.
    EXPECT_EQ (f.host->browser.pendingScripts[0].script, "window.__JUCE__.backend.emitByBackend(\"x\", '');");
    EXPECT_EQ (f.host->browser.pendingScripts[1].script, juce::String ("window.__JUCE__.backend.emitByBackend(\"x\", '{\"q\":\"\\'\"}');"));
    EXPECT_EQ (f.host->browser.pendingScripts[1].kind, semacro::Browser::ScriptKind::event);
}

TEST (WebBasedEditorEvents, PayloadsSurviveTheLiteral)
{
    HostFixture f;
    // Mixes what could end or corrupt the literal: quotes, a backslash, line breaks, multi-byte
    // UTF-8 and a closing script tag.
    const Miro::Json::Value payload = Miro::Json::Object {
        { "text", "it's a \\ back\"slash\r\nline \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x8e\xb5 </script>" },
        { "n", 7 },
    };
    f.host->emitJson ("gui", payload);
    ASSERT_EQ (f.host->browser.pendingScripts.size(), 1u);
    // Equality also shows that emitJson adds no revision member of its own.
    EXPECT_EQ (payloadOf (f.host->browser.pendingScripts[0].script), payload);
}

TEST (WebBasedEditorEvents, RevisionsCountPerIdAndWrapNonObjects)
{
    HostFixture f;
    f.host->pushGuiState (f.plugin.state.gui, "gui");
    // Pushing unchanged state is not suppressed: it queues a second event with the next revision.
    f.host->pushGuiState (f.plugin.state.gui, "gui");
    f.host->pushPreferences();
    const auto& scripts = f.host->browser.pendingScripts;
    ASSERT_EQ (scripts.size(), 3u);
    EXPECT_EQ (payloadOf (scripts[0].script).at ("__t2Revision").asInt64(), 1);
    EXPECT_EQ (payloadOf (scripts[1].script).at ("__t2Revision").asInt64(), 2);
    EXPECT_EQ (eventIdOf (scripts[2].script), "prefs");
    const auto prefs = payloadOf (scripts[2].script);
    // Preferences count from 1 although two gui events came before, since each id has its own
    // counter.
    EXPECT_EQ (prefs.at ("__t2Revision").asInt64(), 1);
    EXPECT_EQ (prefs.at ("level").asInt64(), 3);
    EXPECT_TRUE (prefs.at ("default_size").isObject());
    const auto gui = payloadOf (scripts[0].script);
    for (const char* member : { "screen", "dynamic_state", "dynamic_state_storage" })
        EXPECT_NE (gui.find (member), nullptr) << member;

    // A bare number has no room for a revision member, so it is wrapped under "value". Its
    // revision is 3 because the two gui pushes above used 1 and 2 of the same counter.
    Miro::Json::Value seven = 7;
    f.host->addRevision (seven, "gui");
    EXPECT_EQ (seven, (Miro::Json::Value (Miro::Json::Object { { "value", 7 }, { "__t2Revision", 3 } })));

    // A revision already in the object is overwritten: 99 becomes 1, the first for this id.
    Miro::Json::Value object = Miro::Json::Object { { "__t2Revision", 99 }, { "k", "v" } };
    f.host->addRevision (object, "other");
    EXPECT_EQ (object, (Miro::Json::Value (Miro::Json::Object { { "__t2Revision", 1 }, { "k", "v" } })));
}

TEST (WebBasedEditorEvents, ProductInfoTexts)
{
    // The two codes are independent: one picks the download text, the other the status text.
    // Download state 1 shows progress with one decimal, so 0.425 gives 42.5%, and the unlisted
    // state 7 also shows a percentage without counting as downloading. Status values 4 and -1 give
    // an empty text. The up-to-date text names the running version 0.9.12, not the latest one.
    const struct
    {
        int status, downloadState;
        float progress;
        const char* latest;
        const char* downloadText;
        const char* statusText;
    } cases[] {
        { 0, 1, 0.425f, "", "42.5%", "No update info available yet" },
        { 1, 1, 1.0f, "", "100.0%", "Checking for updates..." },
        { 2, 0, 0.0f, "0.9.13", "Download 0.9.13", "UP TO DATE (0.9.12)" },
        { 3, 2, 1.0f, "", "Downloaded to Desktop", "Updates Available" },
        { 4, 3, 0.5f, "", "Download failed. Click to retry.", "" },
        { -1, 7, 0.0f, "", "0.0%", "" },
    };
    for (const auto& c : cases)
    {
        const auto info = semacro::WebBasedEditor::productInfoOf (c.status, c.downloadState, c.progress, c.latest);
        EXPECT_EQ (info.at ("download_text").asString(), c.downloadText);
        EXPECT_EQ (info.at ("status_text").asString(), c.statusText);
        EXPECT_EQ (info.at ("downloading").asBool(), c.downloadState == 1);
        EXPECT_EQ (info.at ("has_updates").asBool(), c.status == 3);
        // The exact size catches an added field that the checks above would miss.
        EXPECT_EQ (info.asObject().size(), 4u);
    }

    EXPECT_EQ (semacro::WebBasedEditor::pluginInfo(), (Miro::Json::Value (Miro::Json::Object {
                                                           { "version", "0.9.12" },
                                                           { "isBeta", true },
                                                           { "isDebug", false },
                                                           { "shortName", "Tessel2" },
                                                           { "longName", "Tessel 2" },
                                                       })));

    // The holder's own fields reach the page.
    HostFixture f;
    f.holder.status = 2;
    f.holder.info.beta_version = "0.9.13";
    f.host->pushProductInfo();
    const auto& scripts = f.host->browser.pendingScripts;
    // One push queues two events, the product info followed by the plugin info.
    ASSERT_EQ (scripts.size(), 2u);
    const auto info = payloadOf (scripts[0].script);
    EXPECT_EQ (info.at ("download_text").asString(), "Download 0.9.13");
    EXPECT_EQ (info.at ("status_text").asString(), "UP TO DATE (0.9.12)");
    EXPECT_EQ (payloadOf (scripts[1].script).at ("version").asString(), "0.9.12");
}

TEST (WebBasedEditorEvents, TheStateResetPushesTheFourGroupsInOrder)
{
    HostFixture f;
    int hookCalls = 0;
    std::vector<juce::String> idsAtHook;
    f.host->onStateReset = [&] {
        ++hookCalls;
        // Copies the ids while the hook runs, which shows that all four groups are queued before
        // it is called.
        idsAtHook = idsOf (f.host->browser.pendingScripts);
    };
    // Puts stale values in the parameter cache and the frame counter, so that clearing them can be
    // seen.
    f.host->lastSentParamValues["gain"] = 1;
    f.host->hostFrameCounter = 17;
    const auto stepsBefore = f.plugin.history.getEntries().size();

    f.host->stateReset();
    EXPECT_EQ (hookCalls, 1);
    EXPECT_EQ (idsAtHook, (std::vector<juce::String> { "gui", "productInfo", "pluginInfo", "prefs" }));
    EXPECT_TRUE (f.host->lastSentParamValues.empty());
    EXPECT_EQ (f.host->hostFrameCounter, 0u);
    EXPECT_TRUE (f.host->firstStateResetDone);
    EXPECT_EQ (f.plugin.history.getEntries().size(), stepsBefore + 1);

    auto& root = f.plugin.rootTree;
    EXPECT_EQ (root[core::ids::helpLabel].toString(), "");
    // Checks the stored type, since a missing property would also read as false.
    EXPECT_TRUE (root[core::ids::displayHelp].isBool());

    CountingTreeListener listener;
    root.addListener (&listener);
    f.host->stateReset();
    root.removeListener (&listener);
    EXPECT_EQ (listener.changes, 0) << "the tree already holds the empty texts and false";
    EXPECT_EQ (f.plugin.history.getEntries().size(), stepsBefore + 1) << "only the first reset adds an undo step";
    EXPECT_EQ (idsOf (f.host->browser.pendingScripts).size(), 8u);
    // Index 4 is the gui event of the second reset; its revision continues from the first.
    EXPECT_EQ (payloadOf (f.host->browser.pendingScripts[4].script).at ("__t2Revision").asInt64(), 2);

    // Set before the listener is attached, so that only the reset's own write is counted. The null
    // undo manager keeps this edit out of the undo history.
    root.setProperty (core::ids::helpLabel, "Gain", nullptr);
    root.addListener (&listener);
    f.host->stateReset();
    root.removeListener (&listener);
    EXPECT_EQ (listener.changes, 1);
    EXPECT_EQ (root[core::ids::helpLabel].toString(), "");
}

TEST (WebBasedEditorEvents, WaitingEventsComeOutAheadOfTheLoadsReset)
{
    HostFixture f;
    // Starting a load is not enough to send anything: events keep waiting until it finishes.
    f.host->loadPage();
    f.holder.changed.sendSynchronousChangeMessage();
    EXPECT_EQ (idsOf (f.host->browser.pendingScripts), (std::vector<juce::String> { "productInfo", "pluginInfo" }));
    f.host->emitJson ("presetsUpdated", Miro::Json::Object { { "n", 1 } });
    EXPECT_TRUE (f.record.evaluated.empty());

    // Finishing the load first sends the three waiting events, then runs a state reset that adds
    // its four, seven in all. The product events therefore appear twice, and the page ends with
    // the newer ones.
    f.view->finishLoad();
    EXPECT_TRUE (f.host->browser.loaded);
    EXPECT_TRUE (f.host->browser.pendingScripts.empty());
    EXPECT_EQ (idsOf (f.record.evaluated), (std::vector<juce::String> { "productInfo", "pluginInfo", "presetsUpdated", "gui",
                                                                         "productInfo", "pluginInfo", "prefs" }));

    // Once loaded, events go to the page at once; a network error makes them wait again.
    f.host->emitJson ("closePresetBrowser", true);
    EXPECT_EQ (f.record.evaluated.size(), 8u);
    f.view->failLoad ("gone");
    f.host->emitJson ("closePresetBrowser", true);
    // Still eight: the event sent after the failure went to the queue, not to the page.
    EXPECT_EQ (f.record.evaluated.size(), 8u);
    EXPECT_EQ (f.host->browser.pendingScripts.size(), 1u);
}

TEST (WebBasedEditorEvents, TheListenersPushTheirGroups)
{
    HostFixture f;
    // No explicit push is made here; changing the value is enough to queue the gui event.
    f.plugin.state.gui.setDynamicStateValue ("theme", "dark");
    ASSERT_EQ (idsOf (f.host->browser.pendingScripts), (std::vector<juce::String> { "gui" }));
    EXPECT_EQ (payloadOf (f.host->browser.pendingScripts[0].script).at ("dynamic_state").at ("theme").asString(), "dark");
    // The synchronous message calls the listeners before returning, so no message loop has to run.
    f.plugin.preferences().broadcaster.sendSynchronousChangeMessage();
    EXPECT_EQ (idsOf (f.host->browser.pendingScripts), (std::vector<juce::String> { "gui", "prefs" }));
}

TEST (WebBasedEditorEvents, ThePagesStateResetRequestIsAnswered)
{
    HostFixture f;
    juce::var answer;
    // The function is taken by its position, so this depends on the order in which the host
    // registers its native functions.
    const auto& query = f.record.options.getNativeFunctions()[1].second;
    // Calls it as the page would, with an argument list holding JSON text and a completion that
    // receives the answer.
    query ({ juce::var (juce::String (R"({"action":"stateReset"})")) }, [&] (const juce::var& value) { answer = value; });
    EXPECT_TRUE (answer.hasProperty ("result"));
    EXPECT_EQ (idsOf (f.host->browser.pendingScripts).size(), 4u);

    // Anything else is left to the command table and still answered.
    answer = juce::var();
    // The answer was cleared first, so the earlier result cannot satisfy the next check.
    query ({ juce::var ("not json") }, [&] (const juce::var& value) { answer = value; });
    EXPECT_TRUE (answer.hasProperty ("result"));
    query ({}, [&] (const juce::var& value) { answer = value; });
    // Neither the malformed text nor the empty argument list triggered a reset, so the four events
    // of the first request remain alone.
    EXPECT_EQ (idsOf (f.host->browser.pendingScripts).size(), 4u);
}

} // namespace events_test
