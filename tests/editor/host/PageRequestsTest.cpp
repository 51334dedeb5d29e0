/*
 * Plays the page's side of the request protocol: JSON requests go into the native functions the
 * host registered with its view, and the tests check the plug-in, the log lines and the answers. A
 * command is expected not to complete, while a query completes once for each argument. The host
 * keeps the open gesture, the resize start and the waiting binary blocks between requests, so the
 * order of requests in a test matters. A check point is what the plug-in is asked for after a
 * finished change, and counting them shows how changes are grouped.
 */
#include "editor/host/WebBasedEditor.h"
#include "runtime/bridges/JuceBridges.h"
#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"
#include "runtime/text/Base64.h"
#include "tests/editor/host/HostTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace page_requests_test
{

namespace
{
/** A test plug-in that counts check points and can be told to fail them. */
class CountingPlugin : public t2test::TestPlugin
{
public:
    // Throws before counting, so a failed check point leaves the count alone. The exception is the
    // JSON access error, which the host has to turn into a log line and a null answer.
    void checkPoint() override
    {
        if (failCheckPoints)
            throw Miro::Json::AccessError ("expected string but value is number");
        ++checkPoints;
    }

    // Ids without an entry have no linked changes.
    std::vector<std::pair<juce::String, float>> getLinkedParameterChanges (const juce::String& id) override
    {
        const auto found = linked.find (id);
        return found != linked.end() ? found->second : std::vector<std::pair<juce::String, float>> {};
    }

    int checkPoints = 0;
    bool failCheckPoints = false;
    // Maps the id being changed to the parameter ids and values that should follow it.
    std::map<juce::String, std::vector<std::pair<juce::String, float>>> linked;
};

/** Counts value changes and gesture edges of one parameter. */
struct ParameterProbe : juce::AudioProcessorParameter::Listener
{
    // Declare a probe after its fixture: locals are destroyed in reverse order, so it stops
    // listening while the parameter still exists.
    explicit ParameterProbe (juce::AudioProcessorParameter& p) : parameter (p) { parameter.addListener (this); }
    ~ParameterProbe() override { parameter.removeListener (this); }
    void parameterValueChanged (int, float) override { ++changes; }
    void parameterGestureChanged (int, bool starting) override { (starting ? begins : ends)++; }

    juce::AudioProcessorParameter& parameter;
    int changes = 0, begins = 0, ends = 0;
};

// Puts three parameters in the id map, since requests address parameters by these ids. The page is
// not loaded, so scripts for it stay in the queue.
struct RequestFixture : t2test::BasicHostFixture<CountingPlugin>
{
    RequestFixture()
    {
        plugin.parameterIdMap["gain"] = plugin.gain.parameter();
        plugin.parameterIdMap["colour"] = plugin.colour.parameter();
        plugin.parameterIdMap["enabled"] = plugin.enabled.parameter();
    }

    /** Sends one request through the page's "sendCommand". */
    void command (const std::string& json)
    {
        const auto& functions = record.options.getNativeFunctions();
        bool completed = false;
        // Function 0 is "sendCommand". The request is converted to a var because that is what the
        // web view hands over. A completion made during the call fails the test.
        functions.at (0).second ({ core::jsonToVar (Miro::Json::parse (json)) }, [&] (const juce::var&) { completed = true; });
        EXPECT_FALSE (completed) << "sendCommand completed for " << json;
    }

    /** Sends one request through the page's "query" and returns the answer envelope. */
    Miro::Json::Value query (const std::string& json)
    {
        const auto& functions = record.options.getNativeFunctions();
        std::vector<Miro::Json::Value> answers;
        // Function 1 is "query". Exactly one answer is expected for one argument; with none, a
        // null value is returned so that the test can go on.
        functions.at (1).second ({ core::jsonToVar (Miro::Json::parse (json)) },
                                 [&] (const juce::var& answer) { answers.push_back (core::varToJson (answer)); });
        EXPECT_EQ (answers.size(), 1u) << json;
        return answers.empty() ? Miro::Json::Value() : answers.front();
    }

    // Takes the answer out of its envelope. With an encoding requested this would be the encoded
    // text, not the value.
    Miro::Json::Value result (const std::string& json) { return query (json).at ("result"); }

    // The normalised value, from 0 to 1, as the page sends it.
    float gain() const { return plugin.gain.parameter()->getValue(); }
};

// A u8 literal has its own character type, which std::string does not accept; the cast leaves the
// UTF-8 bytes as they are.
std::string utf8 (const char8_t* text) { return reinterpret_cast<const char*> (text); }
} // namespace

TEST (PageRequests, ParameterChangesClampRefuseAndSkipEqualValues)
{
    RequestFixture f;
    ParameterProbe probe (*f.plugin.gain.parameter());

    // A boolean, a number written as text and a missing value are dropped without a log line;
    // nothing is converted to a number.
    f.command (R"({"action": "paramChange", "id": "gain", "val": true})");
    f.command (R"({"action": "paramChange", "id": "gain", "val": "0.7"})");
    f.command (R"({"action": "paramChange", "id": "gain"})");
    EXPECT_EQ (probe.changes, 0);
    EXPECT_TRUE (f.logLines.empty());

    // Values outside 0 to 1 are clamped, so 1.7 gives 1 and -0.2 gives 0. Outside a gesture each
    // change makes its own check point, three by the end of this block.
    f.command (R"({"action": "paramChange", "id": "gain", "val": 1.7})");
    EXPECT_EQ (f.gain(), 1.0f);
    f.command (R"({"action": "paramChange", "id": "gain", "val": -0.2})");
    EXPECT_EQ (f.gain(), 0.0f);
    f.command (R"({"action": "paramChange", "id": "gain", "val": 1})");
    EXPECT_EQ (f.gain(), 1.0f);
    EXPECT_EQ (f.plugin.checkPoints, 3);

    const auto changes = probe.changes;
    // Rounded to float this is the value just below 1, about 6e-8 away, so an exact comparison
    // would count it as a change. The tolerance drops it before a notification or check point.
    f.command (R"({"action": "paramChange", "id": "gain", "val": 0.99999997})"); // within float epsilon of 1
    EXPECT_EQ (probe.changes, changes);
    EXPECT_EQ (f.plugin.checkPoints, 3);
    // Each gesture begun on the parameter was also ended, as automation in a plug-in host
    // requires.
    EXPECT_EQ (probe.begins, probe.ends);
    EXPECT_TRUE (f.logLines.empty());
}

TEST (PageRequests, GesturesGatherCheckPoints)
{
    RequestFixture f;
    f.command (R"({"action": "paramBeginGesture", "id": "gain"})");
    // While the gesture is open the three changes reach the parameter without a check point;
    // ending it adds one for all of them.
    for (double v : { 0.1, 0.2, 0.3 })
        f.command (R"({"action": "paramChange", "id": "gain", "val": )" + std::to_string (v) + "}");
    EXPECT_EQ (f.plugin.checkPoints, 0);
    f.command (R"({"action": "paramEndGesture", "id": "colour"})"); // another id: stays open
    EXPECT_EQ (f.plugin.checkPoints, 0);
    f.command (R"({"action": "paramEndGesture", "id": "gain"})");
    EXPECT_EQ (f.plugin.checkPoints, 1);

    // With no gesture open each change adds its own, so 1 becomes 4.
    for (double v : { 0.4, 0.5, 0.6 })
        f.command (R"({"action": "paramChange", "id": "gain", "val": )" + std::to_string (v) + "}");
    EXPECT_EQ (f.plugin.checkPoints, 4);

    f.command (R"({"action": "paramBeginGesture", "id": "gain"})");
    f.command (R"({"action": "paramBeginGesture", "id": "gain"})"); // the same: nothing
    EXPECT_EQ (f.host->openGestureId, "gain");
    // Only one gesture is open at a time. Beginning "colour" ends the one on "gain", which takes
    // the count from 4 to 5.
    f.command (R"({"action": "paramBeginGesture", "id": "colour"})");
    EXPECT_EQ (f.plugin.checkPoints, 5);
    EXPECT_EQ (f.host->openGestureId, "colour");

    // From text: closes the open gesture and adds a check point even for the current value.
    const auto text = f.result (R"({"action": "getParamValue", "id": "gain", "__t2ResponseEncoding": "plain"})").asString();
    // Ending the gesture on "colour" makes the sixth check point and the text change the seventh.
    f.command (R"({"action": "paramChangeString", "id": "gain", "val": ")" + text + "\"}");
    EXPECT_EQ (f.plugin.checkPoints, 7);
    EXPECT_TRUE (f.host->openGestureId.empty());
    EXPECT_TRUE (f.logLines.empty());
}

TEST (PageRequests, DefaultsAndLinkedChanges)
{
    RequestFixture f;
    EXPECT_EQ (f.result (R"({"action": "isParamAtDefault", "id": "gain"})"), Miro::Json::Value (true));
    f.command (R"({"action": "paramChange", "id": "gain", "val": 0.9})");
    EXPECT_EQ (f.result (R"({"action": "isParamAtDefault", "id": "gain"})"), Miro::Json::Value (false));

    // A linked change moves "colour" (and skips itself, an unknown id and a non-finite value).
    f.plugin.linked["gain"] = { { "gain", 0.0f }, { "nope", 0.5f }, { "colour", std::numeric_limits<float>::quiet_NaN() }, { "colour", 1.0f } };
    f.command (R"({"action": "setParamToDefault", "id": "gain"})");
    // The reset and the linked move of "colour" share one check point: the first of the two came
    // from the change to 0.9.
    EXPECT_FLOAT_EQ (f.gain(), f.plugin.gain.parameter()->getDefaultValue());
    EXPECT_EQ (f.plugin.colour.parameter()->getValue(), 1.0f);
    EXPECT_EQ (f.plugin.checkPoints, 2);
    // The list is working state of one request; entries left in it would carry over into the next.
    EXPECT_TRUE (f.host->linkedChanges.empty());

    // The value is already the default, so nothing changes and no check point is made, and the
    // linked changes are not a reason for one.
    f.command (R"({"action": "setParamToDefault", "id": "gain"})"); // already there
    EXPECT_EQ (f.plugin.checkPoints, 2);
}

TEST (PageRequests, UnknownIdsWriteTheLineAndAnswerNull)
{
    RequestFixture f;
    for (const char* action : { "paramBeginGesture", "paramChange", "paramChangeString", "paramEndGesture", "isParamAtDefault",
                                "setParamToDefault", "getParamValue" })
    {
        f.logLines.clear();
        // "val" is text so that paramChangeString gets as far as looking up the id. The other
        // actions, paramChange apart, have no use for it here.
        const auto answer = f.result (std::string (R"({"action":")") + action + R"(","id":"nope","val":"0"})");
        if (std::string (action) == "paramChange")
        {
            // "val" is text, which paramChange refuses before it looks for the parameter.
            EXPECT_TRUE (f.logLines.empty());
            f.command (R"({"action":"paramChange","id":"nope","val":0})");
        }
        EXPECT_TRUE (answer.isNull()) << action;
        ASSERT_EQ (f.logLines.size(), 1u) << action;
        EXPECT_TRUE (f.logLines[0].startsWith (juce::String ("[t2-web] Ignoring ") + action + " for invalid param id 'nope' payload={"))
            << f.logLines[0];
    }

    f.logLines.clear();
    // An empty id, an absent one and one that is not text are all reported as '<missing>'; the
    // payload still shows what was sent.
    f.command (R"({"action": "getParamValue", "id": ""})");
    f.command (R"({"action": "getParamValue"})");
    f.command (R"({"action": "getParamValue", "id": 3})");
    ASSERT_EQ (f.logLines.size(), 3u);
    EXPECT_EQ (f.logLines[0], R"([t2-web] Ignoring getParamValue for invalid param id '<missing>' payload={"action":"getParamValue","id":""})");
    EXPECT_EQ (f.logLines[1], R"([t2-web] Ignoring getParamValue for invalid param id '<missing>' payload={"action":"getParamValue"})");
    EXPECT_EQ (f.logLines[2], R"([t2-web] Ignoring getParamValue for invalid param id '<missing>' payload={"action":"getParamValue","id":3})");
}

TEST (PageRequests, TheInvalidIdLineCutsItsPayloadAt512CodePoints)
{
    const std::string head = R"({"action":"getParamValue","id":"nope","pad":")";
    const std::string tail = "\"}";
    // These take 2, 3, 4 and 1 bytes in UTF-8, and the emoji takes two UTF-16 units. A cut counted
    // in bytes or UTF-16 units would therefore fall in another place than one counted in code
    // points.
    const std::string units[] { utf8 (u8"é"), utf8 (u8"€"), utf8 (u8"😀"), "a" };
    for (const int total : { 600, 512, 513, 511 })
    {
        // juce::String counts code points on its own: the reference for the cut.
        std::string pad;
        // Head and tail are plain ASCII, so their byte sizes are also their code point counts.
        const auto padPoints = total - static_cast<int> (head.size() + tail.size());
        for (int i = 0; i < padPoints; ++i)
            pad += units[i % 4];
        const auto json = head + pad + tail;
        const auto text = juce::String::fromUTF8 (json.c_str());
        ASSERT_EQ (text.length(), total);
        // Only a longer payload is marked: 512 code points are written whole, while 513 become the
        // first 512 and "...".
        const auto expectedPayload = total > 512 ? text.substring (0, 512) + "..." : text;

        const auto line = semacro::WebBasedEditor::invalidParameterLine ("getParamValue", "nope", Miro::Json::parse (json));
        EXPECT_EQ (line, "[t2-web] Ignoring getParamValue for invalid param id 'nope' payload=" + expectedPayload) << total;
    }
}

TEST (PageRequests, HistoryStepsOnlyWhereThereIsAnEntry)
{
    RequestFixture f;
    f.command (R"({"action": "paramBeginGesture", "id": "gain"})");
    f.command (R"({"action": "undo"})"); // no history: only ends the gesture
    EXPECT_TRUE (f.host->openGestureId.empty());
    // The check point comes from ending the gesture; the step itself finds no entry and changes
    // nothing.
    EXPECT_EQ (f.plugin.checkPoints, 1);
    f.command (R"({"action": "paramBeginGesture", "id": "gain"})");
    f.command (R"({"action": "redo"})");
    EXPECT_TRUE (f.host->openGestureId.empty());
    EXPECT_EQ (f.plugin.checkPoints, 2);
    EXPECT_EQ (f.plugin.history.getIndex(), 0u);

    // A key event is accepted without a check point, so the third one comes from the explicit
    // request.
    f.command (R"({"action": "keyEvent", "details": {"key": "a", "code": "KeyA"}})");
    f.command (R"({"action": "checkPoint"})");
    EXPECT_EQ (f.plugin.checkPoints, 3);
}

TEST (PageRequests, ResizeFollowsThePointerFromTheStart)
{
    RequestFixture f;
    f.windowSize = { 1000, 600 };
    // Coordinates are cut toward zero, so 10.9 becomes 10 and -5.9 becomes -5, not -6.
    f.command (R"({"action": "startResize", "x": 10.9, "y": -5.9})");
    EXPECT_EQ (f.host->resizeStartPointer, juce::Point<int> (10, -5));
    // The pointer moved by 60 - 10 = 50 and 15 - (-5) = 20 from the start, which makes 1000 by 600
    // into 1050 by 620.
    f.command (R"({"action": "resize", "x": 60, "y": 15})");
    f.command (R"({"action": "resize", "x": 60.5, "y": 15.2})"); // same position after truncation
    ASSERT_EQ (f.appliedBounds.size(), 1u);
    EXPECT_EQ (f.appliedBounds[0], juce::Rectangle<int> (0, 0, 1050, 620));

    // The width would be 1000 - 5010 = -4010 and the height 600 - 4995 = -4395; both are held at
    // 0.
    f.command (R"({"action": "resize", "x": -5000, "y": -5000})");
    EXPECT_EQ (f.appliedBounds.back(), juce::Rectangle<int> (0, 0, 0, 0));

    // Converting such a double to int directly is undefined, so the pointer is held at the limits
    // of int. The width, 1000 plus nearly the largest int, would overflow and is held at the
    // maximum as well.
    f.command (R"({"action": "resize", "x": 1e300, "y": -1e300})");
    EXPECT_EQ (f.host->resizeLastPointer, juce::Point<int> (std::numeric_limits<int>::max(), std::numeric_limits<int>::min()));
    EXPECT_EQ (f.appliedBounds.back(), juce::Rectangle<int> (0, 0, std::numeric_limits<int>::max(), 0));
}

TEST (PageRequests, QueryAnswersEveryArgumentInOrder)
{
    RequestFixture f;
    const auto& functions = f.record.options.getNativeFunctions();
    std::vector<Miro::Json::Value> answers;
    // Each argument is a request of its own and gets its own completion call, in the order given;
    // an unknown id in one does not stop the others.
    functions.at (1).second ({ core::jsonToVar (Miro::Json::parse (R"({"action": "isParamAtDefault", "id": "gain"})")),
                               core::jsonToVar (Miro::Json::parse (R"({"action": "getParamValue", "id": "nope"})")) },
                             [&] (const juce::var& answer) { answers.push_back (core::varToJson (answer)); });
    ASSERT_EQ (answers.size(), 2u);
    EXPECT_EQ (answers[0], Miro::Json::parse (R"({"result": true})"));
    EXPECT_EQ (answers[1], Miro::Json::parse (R"({"result": null})"));

    int calls = 0;
    // Without arguments there is nothing to answer, so the completion is not called.
    functions.at (1).second ({}, [&] (const juce::var&) { ++calls; });
    EXPECT_EQ (calls, 0);
}

TEST (PageRequests, TheEncodedEnvelope)
{
    const struct
    {
        const char* in;
        const char* out;
    } vectors[] { { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" }, { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" } };
    for (const auto& v : vectors)
        EXPECT_EQ (okvp::encodeBase64 (std::string_view (v.in)), v.out);

    RequestFixture f;
    // An unknown action answers null. In the encoded form the JSON text null is encoded, so the
    // result is a string and not a JSON null.
    EXPECT_EQ (f.query (R"({"action": "noSuchAction", "__t2ResponseEncoding": "base64-json"})"),
               Miro::Json::parse (R"({"encoding": "base64-json", "result": "bnVsbA=="})"));
    // The encoding name has to match exactly. Another case or another type is no error and gives
    // the plain envelope.
    EXPECT_EQ (f.query (R"({"action": "noSuchAction", "__t2ResponseEncoding": "Base64-json"})"), Miro::Json::parse (R"({"result": null})"));
    EXPECT_EQ (f.query (R"({"action": "noSuchAction", "__t2ResponseEncoding": true})"), Miro::Json::parse (R"({"result": null})"));
}

TEST (PageRequests, AcknowledgementsMatchOnlyTheCurrentRevision)
{
    RequestFixture f;
    // An empty block still counts as revision 1 and waits for its acknowledgement.
    f.host->publishBinaryFrame ("m", {}, nullptr);
    // Revision 2 has not been published yet, so it must not free the channel in advance.
    f.command (R"({"action": "ackBinaryFrame", "channel": "m", "revision": 2})");
    EXPECT_TRUE (f.host->binaryFrames.at ("m").awaitingAck);
    f.command (R"({"action": "ackBinaryFrame", "channel": "m", "revision": 1})");
    EXPECT_FALSE (f.host->binaryFrames.at ("m").awaitingAck);

    // Neither table sees it: the product table's callback is not called.
    int offered = 0;
    f.host->callback = [&] (semacro::ReqInfo&) { ++offered; };
    // The acknowledgement lacks its fields but is still handled before the tables, so it is not
    // offered to the callback; only "productThing" is.
    f.command (R"({"action": "ackBinaryFrame"})");
    f.command (R"({"action": "productThing"})");
    EXPECT_EQ (offered, 1);
}

TEST (PageRequests, DynamicStatePushesTheGuiGroupBeforeAnswering)
{
    RequestFixture f;
    const auto& functions = f.record.options.getNativeFunctions();
    std::size_t scriptsAtAnswer = 0;
    const auto before = f.host->browser.pendingScripts.size();
    // The size is taken inside the completion, which proves that the push was queued before the
    // answer and not merely by the end of the call.
    functions.at (1).second ({ core::jsonToVar (Miro::Json::parse (R"({"action": "dynamicState", "key": "panel", "value": {"open": true}})")) },
                             [&] (const juce::var&) { scriptsAtAnswer = f.host->browser.pendingScripts.size(); });
    EXPECT_GT (scriptsAtAnswer, before);
    EXPECT_EQ (t2test::eventIdOf (f.host->browser.pendingScripts.back().script), "gui");
    EXPECT_EQ (f.plugin.state.gui.dynamicState.at ("panel"), Miro::Json::parse (R"({"open": true})"));
    // The state is kept both as a value and as text, and the two have to change together.
    EXPECT_EQ (f.plugin.state.gui.dynamicStateText, Miro::Json::toString (f.plugin.state.gui.dynamicState, 0));

    // From another thread the notification comes later, on the message thread.
    const auto queued = f.host->browser.pendingScripts.size();
    std::thread other ([&] { f.plugin.state.gui.setDynamicStateValue ("later", Miro::Json::Value (1)); });
    other.join();
    // join() does not run the message loop, so the change made on the other thread cannot have
    // reached the queue yet. Running the loop then delivers it.
    EXPECT_EQ (f.host->browser.pendingScripts.size(), queued);
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return f.host->browser.pendingScripts.size() > queued; }));
    EXPECT_EQ (t2test::eventIdOf (f.host->browser.pendingScripts.back().script), "gui");
}

TEST (PageRequests, MalformedRequestsWriteOneLineAndChangeNothing)
{
    // Rows marked false are malformed in themselves. Rows marked true are well formed but fail
    // inside the plug-in, when it is asked for a check point.
    const struct
    {
        const char* request;
        bool failCheckPoints;
    } rows[] {
        { R"(5)", false },
        { R"("text")", false },
        { R"({"id": "gain"})", false },
        { R"({"action": 5})", false },
        { R"({"action": "startResize", "y": 1})", false },
        { R"({"action": "paramChangeString", "id": "gain"})", false },
        { R"({"action": "dynamicState", "key": "k"})", false },
        { R"({"action": "ackBinaryFrame", "channel": 3, "revision": 1})", false },
        { R"({"action": "ackBinaryFrame", "channel": "m", "revision": -1})", false },
        { R"({"action": "resize", "x": null, "y": 1})", false },
        { R"({"action": "resize", "x": "10", "y": 1})", false },
        { R"({"action": "checkPoint"})", true },
        { R"({"action": "undo"})", true },
        { R"({"action": "randomize"})", true },
    };
    for (const auto& row : rows)
    {
        RequestFixture f;
        f.host->publishBinaryFrame ("m", {}, nullptr);
        f.command (R"({"action": "paramBeginGesture", "id": "gain"})"); // undo and randomize end it first
        // Taken after the gesture has begun, so the comparison below covers only the failing
        // request.
        const auto image = t2test::imageOf (f.plugin);
        f.plugin.failCheckPoints = row.failCheckPoints;

        auto request = Miro::Json::parse (row.request);
        // Asking for the encoding here shows that a failed request still answers in the form it
        // asked for. These rows are all objects, so the key can be added.
        if (row.failCheckPoints)
            request.asObject()["__t2ResponseEncoding"] = "base64-json";
        const auto answer = f.query (Miro::Json::toString (request, 0));
        ASSERT_EQ (f.logLines.size(), 1u) << row.request;
        EXPECT_TRUE (f.logLines[0].startsWith ("[t2-web] Request failed: ")) << f.logLines[0];
        const auto* action = request.find ("action");
        // The log names the action only if it is text, so 5, "text" and {"action": 5} all appear
        // as '<missing>'.
        const auto named = action != nullptr && action->isString() ? action->asString() : std::string ("<missing>");
        EXPECT_TRUE (f.logLines[0].startsWith ("[t2-web] Request failed: " + juce::String (named) + ": ")) << f.logLines[0];
        if (row.failCheckPoints)
            EXPECT_EQ (answer, Miro::Json::parse (R"({"encoding": "base64-json", "result": "bnVsbA=="})")) << row.request;
        else
            EXPECT_EQ (answer, Miro::Json::parse (R"({"result": null})")) << row.request;
        EXPECT_TRUE (t2test::imageOf (f.plugin) == image) << row.request;
        // The malformed acknowledgements in the table must not have freed the channel.
        EXPECT_TRUE (f.host->binaryFrames.at ("m").awaitingAck) << row.request;

        // The lock is free and later requests work.
        f.plugin.failCheckPoints = false;
        // This is the second publication on the channel, so the acknowledgement has to name
        // revision 2.
        f.host->publishBinaryFrame ("m", {}, nullptr);
        f.command (R"({"action": "ackBinaryFrame", "channel": "m", "revision": 2})");
        EXPECT_FALSE (f.host->binaryFrames.at ("m").awaitingAck) << row.request;
        EXPECT_EQ (f.result (R"({"action": "isParamAtDefault", "id": "colour"})"), Miro::Json::Value (true)) << row.request;
    }
}

TEST (PageRequests, TheEncodedAnswerDecodesInThePage)
{
    juce::ChildProcess probe;
    if (! probe.start (juce::StringArray { "node", "--version" }) || ! probe.waitForProcessToFinish (10000) || probe.getExitCode() != 0)
        GTEST_SKIP() << "node is not available";

    // The label mixes multi-byte characters with an apostrophe, a backslash and a quote, which are
    // the characters most easily damaged by quoting or by a wrong decoding. In the raw literal the
    // backslashes stay in the text as JSON escapes.
    const auto table = utf8 (u8R"({"label": "é ' \\ 😀 \" end"})");
    // The last argument makes the host read its parameter table from these bytes.
    t2test::BasicHostFixture<CountingPlugin> f ({}, std::vector<char> (table.begin(), table.end()), true);
    const auto& functions = f.record.options.getNativeFunctions();
    Miro::Json::Value answer;
    functions.at (1).second ({ core::jsonToVar (Miro::Json::parse (R"({"action": "getParameters", "__t2ResponseEncoding": "base64-json"})")) },
                             [&] (const juce::var& value) { answer = core::varToJson (value); });
    ASSERT_EQ (answer.at ("encoding").asString(), "base64-json");

    // The page's own decoding: atob, then TextDecoder, then JSON.parse.
    juce::ChildProcess node;
    // With -e the first extra argument is argv[1]. atob gives one character per byte, so the text
    // has to pass through a byte array before it is decoded as UTF-8. The expected label is
    // written with escapes to keep the program text ASCII.
    const juce::String program = "const b = atob(process.argv[1]);"
                                 "const v = JSON.parse(new TextDecoder().decode(Uint8Array.from(b, c => c.charCodeAt(0))));"
                                 "process.stdout.write(String(v.label === '\\u00e9 \\' \\\\ \\u{1F600} \" end'));";
    ASSERT_TRUE (node.start (juce::StringArray { "node", "-e", program, juce::String (answer.at ("result").asString()) }));
    EXPECT_EQ (node.readAllProcessOutput(), "true");
}

TEST (PageRequests, AGestureLeftOpenIsClosedWithTheHost)
{
    RequestFixture f;
    ParameterProbe probe (*f.plugin.gain.parameter());
    f.command (R"({"action": "paramBeginGesture", "id": "gain"})");
    f.command (R"({"action": "paramChange", "id": "gain", "val": 0.8})");
    EXPECT_EQ (f.plugin.checkPoints, 0);
    // Destroying the host ends the gesture it still holds, while the plug-in and the probe live on
    // to record it.
    f.host.reset();
    EXPECT_EQ (f.plugin.checkPoints, 1);
    // One begin and one end in total: the change inside the gesture must not have opened one of
    // its own.
    EXPECT_EQ (probe.begins, 1);
    EXPECT_EQ (probe.ends, 1);
}

} // namespace page_requests_test
