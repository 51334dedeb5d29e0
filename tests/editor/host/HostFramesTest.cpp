/*
 * Drives a WebBasedEditor through the host fixture and checks the state frames it sends to the
 * page: their script form, the publication of binary blocks, the queue that holds frames before
 * the page has loaded, and the folding of queued frames. Frames are read back out of the script
 * text, so the tests see what the page would parse. Until finishLoad() a frame waits in
 * browser.pendingScripts; after it, the script lands in record.evaluated. The last test runs the
 * page's own merge in node and compares the replayed state with the single folded frame.
 */
#include "editor/host/HostFrameMergeScript.h"
#include "editor/host/WebBasedEditor.h"
#include "editor/webview/WebView.h"
#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"
#include "tests/editor/host/HostTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace host_frames_test
{

using t2test::HostFixture;

namespace
{
Miro::Json::Value json (const std::string& text) { return Miro::Json::parse (text); }

/** The frame a host-frame script carries, read back from its single-quoted literal. */
Miro::Json::Value frameOf (const juce::String& script)
{
    const auto text = script.toStdString();
    const std::string open = "(JSON.parse('";
    const auto start = text.find (open);
    EXPECT_NE (start, std::string::npos);
    std::string literal;
    for (auto i = start + open.size(); i < text.size() && text[i] != '\''; ++i)
    {
        // Undoes the escapes of the literal: \r becomes a carriage return, and otherwise the
        // character after the backslash stands for itself, so it\'s gives it's. Stepping i past
        // the escaped character also keeps an escaped quote from ending the loop early.
        if (text[i] == '\\' && i + 1 < text.size())
        {
            const char next = text[++i];
            literal += next == 'r' ? '\r' : next;
            continue;
        }
        literal += text[i];
    }
    return Miro::Json::parse (literal);
}

// The content is the same for every block because the tests compare only sizes and descriptors.
std::vector<std::byte> block (std::size_t size) { return std::vector<std::byte> (size, std::byte { 1 }); }

/** The descriptors of a frame's "binaryFrames" as (channel, revision). */
std::vector<std::pair<std::string, std::int64_t>> announced (const Miro::Json::Value& frame)
{
    // Keeps the order of the frame, which tests compare. A frame without "binaryFrames" gives an
    // empty list, so its size can be added up without a check.
    std::vector<std::pair<std::string, std::int64_t>> list;
    if (const auto* frames = frame.find ("binaryFrames"))
        for (const auto& d : frames->asArray())
            list.emplace_back (d.at ("channel").asString(), d.at ("revision").asInt64());
    return list;
}

// A host whose page has loaded, so frames are evaluated at once instead of being queued. The
// scripts evaluated by the load itself are dropped, leaving only what the test sends.
struct LoadedFixture : HostFixture
{
    LoadedFixture()
    {
        view->finishLoad();
        record.evaluated.clear();
    }

    // Needs a frame to be the newest evaluated script: back() on an empty vector is undefined.
    Miro::Json::Value lastFrame() { return frameOf (record.evaluated.back()); }
};
} // namespace

TEST (HostFrames, TheScriptIsTheSharedMergeFile)
{
    // The path is relative, so the test has to run in the directory that contains "editor". Binary
    // mode keeps line endings as they are for the exact comparison with the built-in copy.
    std::ifstream file ("editor/host/HostFrameMerge.js", std::ios::binary);
    ASSERT_TRUE (file.good());
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ (text.str(), semacro::hostFrameMergeScript);
    // The script is the merge function followed by a call on the parsed frame. The JSON sits in a
    // single-quoted literal, so the apostrophe of it's has to be escaped.
    EXPECT_EQ (semacro::WebBasedEditor::hostFrameScript (json (R"({"a":"it's"})")),
               juce::String (semacro::hostFrameMergeScript) + R"((JSON.parse('{"a":"it\'s"}'));)");
}

TEST (HostFrames, FramesAreWrappedAndCarryValues)
{
    LoadedFixture f;
    // A frame that is not an object is wrapped under "value", so the page has a key to merge.
    f.host->sendHostFrame (Miro::Json::Value (5));
    EXPECT_EQ (f.lastFrame(), json (R"({"value": 5})"));

    // Only parameters listed in the id map are collected. The plain values 6.0 and 2 come back as
    // 0.625 and 1.0.
    f.plugin.parameterIdMap["gain"] = f.plugin.gain.parameter();
    f.plugin.parameterIdMap["colour"] = f.plugin.colour.parameter();
    f.plugin.setValues (6.0f, 2, true);
    const auto values = f.host->collectParamValues();
    EXPECT_EQ (values, json (R"({"colour": 1.0, "gain": 0.625})"));
    f.host->sendParamValues (values);
    // The text of the frame writes 1.0 as 1.
    EXPECT_EQ (f.lastFrame(), json (R"({"paramValues": {"colour": 1, "gain": 0.625}})"));
}

TEST (HostFrames, PublicationsCountAndDescribeTheirBlocks)
{
    HostFixture f;
    // A channel that was never published has nothing to wait for, so it is free.
    EXPECT_TRUE (f.host->canPublishBinaryFrame ("never"));
    const auto first = f.host->publishBinaryFrame ("telemetry", block (24), json (R"({"layout": [1, 2]})"));
    EXPECT_EQ (first, json (R"({"channel": "telemetry", "revision": 1, "url": ")" + semacro::WebView::getResourceProviderRoot().toStdString()
                            + R"(__t2_binary/telemetry/1", "byteLength": 24, "metadata": {"layout": [1, 2]}})"));
    EXPECT_TRUE (first.at ("url").asString().ends_with ("/1"));
    // The first block is still unacknowledged and no time has passed on the fixture's clock, so
    // the channel is held back.
    EXPECT_FALSE (f.host->canPublishBinaryFrame ("telemetry"));

    // A reload and a state reset keep counting.
    f.host->stateReset();
    f.view->finishLoad();
    // Revision 2 shows that the count survived. Since the URL is built from channel and revision,
    // a restarted count would give a new block the address of an old one.
    const auto second = f.host->publishBinaryFrame ("telemetry", block (8), nullptr);
    EXPECT_EQ (second.at ("revision"), Miro::Json::Value (2));
    const auto served = f.host->resourceProvider (juce::String (second.at ("url").asString()));
    ASSERT_TRUE (served.has_value());
    EXPECT_EQ (static_cast<std::int64_t> (served->data.size()), second.at ("byteLength").asInt64());

    // Revision 1 is already replaced by 2, so this late acknowledgement must not free the channel.
    f.host->acknowledgeBinaryFrame ("telemetry", 1);
    EXPECT_FALSE (f.host->canPublishBinaryFrame ("telemetry"));
    f.host->acknowledgeBinaryFrame ("telemetry", 2);
    EXPECT_TRUE (f.host->canPublishBinaryFrame ("telemetry"));
}

TEST (HostFrames, WaitingChannelsAreAnnouncedAgainAfterTwoSeconds)
{
    // Both times are offsets in milliseconds from the publication. The limit is exclusive: at
    // exactly 2000 ms the block is still only waiting, at 2001 ms it is announced again, and an
    // acknowledgement at 1999 ms cancels the repeat.
    const struct
    {
        double ackAt;    // < 0: never
        double sendAt;
        bool reannounced;
    } cases[] {
        { 1999.0, 2500.0, false },
        { -1.0, 2000.0, false },
        { -1.0, 2001.0, true },
    };
    for (const auto& c : cases)
    {
        LoadedFixture f;
        f.clockMs = 1000.0;
        f.host->publishBinaryFrame ("B", block (4), nullptr);
        if (c.ackAt >= 0.0)
        {
            f.clockMs = 1000.0 + c.ackAt;
            f.host->acknowledgeBinaryFrame ("B", 1);
        }
        f.clockMs = 1000.0 + c.sendAt;
        // The channel is free either because its block was acknowledged or because the wait has
        // passed 2000 ms, as in the third row.
        EXPECT_EQ (f.host->canPublishBinaryFrame ("B"), c.ackAt >= 0.0 || c.reannounced) << c.sendAt;
        // The writer's own descriptor comes first.
        const auto own = f.host->publishBinaryFrame ("A", block (2), nullptr);
        // The caller announces A itself; the host may only add the overdue B behind it.
        Miro::Json::Object frame;
        frame["binaryFrames"] = Miro::Json::Array { own };
        f.host->sendHostFrame (Miro::Json::Value (std::move (frame)));
        const auto sent = announced (f.lastFrame());
        if (c.reannounced)
            EXPECT_EQ (sent, (std::vector<std::pair<std::string, std::int64_t>> { { "A", 1 }, { "B", 1 } }));
        else
            EXPECT_EQ (sent, (std::vector<std::pair<std::string, std::int64_t>> { { "A", 1 } }));
    }

    // Announced again every further 2000 ms while it waits, with the same descriptor.
    LoadedFixture f;
    f.host->publishBinaryFrame ("B", block (4), nullptr);
    int announcements = 0;
    // Repeats count from the last announcement and need more than 2000 ms. In steps of 16 ms the
    // first is at 2016, the next after 4016, so at 4032, and the third after 6032, so at 6048; a
    // fourth would fall after 7000.
    for (double t = 0.0; t <= 7000.0; t += 16.0)
    {
        f.clockMs = t;
        // The frame is empty, so a descriptor found in it was added by the host.
        f.host->sendHostFrame (Miro::Json::Object {});
        announcements += static_cast<int> (announced (f.lastFrame()).size());
    }
    EXPECT_EQ (announcements, 3); // about 2016, 4032 and 6048 ms
    // Publishing does not itself refuse a waiting channel; these calls raise the revision from 1
    // to 4. Neither an older acknowledgement nor one ahead of the count then matches.
    for (int i = 0; i < 3; ++i)
        f.host->publishBinaryFrame ("B", block (4), nullptr);
    f.host->acknowledgeBinaryFrame ("B", 3); // 4 is current
    EXPECT_TRUE (f.host->binaryFrames.at ("B").awaitingAck);
    f.host->acknowledgeBinaryFrame ("B", 5);
    EXPECT_TRUE (f.host->binaryFrames.at ("B").awaitingAck);
}

TEST (HostFrames, QueuedFramesFoldIntoOneEntryAndEventsKeepTheirPlace)
{
    HostFixture f; // the page has not loaded
    for (int i = 0; i < 1000; ++i)
    {
        Miro::Json::Object values;
        std::string key = "p";
        key += std::to_string (i % 7);
        values[key] = static_cast<double> (i);
        Miro::Json::Object frame;
        frame["paramValues"] = Miro::Json::Value (std::move (values));
        frame["tick"] = i;
        f.host->sendHostFrame (Miro::Json::Value (std::move (frame)));
    }
    auto countFrames = [&] {
        // Other kinds of script share the queue, so only host frames are counted.
        return std::count_if (f.host->browser.pendingScripts.begin(), f.host->browser.pendingScripts.end(),
                              [] (const auto& s) { return s.kind == semacro::Browser::ScriptKind::hostFrame; });
    };
    EXPECT_EQ (countFrames(), 1);
    // An event closes the entry before it. Folding the later frame across it would show the page
    // the new tick before the event.
    f.host->emitJson ("between", Miro::Json::Object {});
    f.host->sendHostFrame (json (R"({"tick": "after"})"));
    const auto& pending = f.host->browser.pendingScripts;
    // The checks index from the back, because the queue may also hold scripts from before the
    // first frame.
    ASSERT_GE (pending.size(), 3u);
    EXPECT_EQ (pending[pending.size() - 3].kind, semacro::Browser::ScriptKind::hostFrame);
    EXPECT_EQ (t2test::eventIdOf (pending[pending.size() - 2].script), "between");
    EXPECT_EQ (frameOf (pending.back().script), json (R"({"tick": "after"})"));
}

TEST (HostFrames, FoldingKeepsTheNewestDescriptorOfEachChannel)
{
    auto frame = json (R"({"binaryFrames": [{"channel": "a", "revision": 1}, {"channel": "b", "revision": 4}], "x": {"deep": 1}})");
    // Channel a goes from revision 1 to 3 in its old place and c is appended. The next fold offers
    // b at 2, which loses to 4. Other keys are replaced whole, so "deep" disappears from "x", and
    // a key the newer frame lacks stays.
    semacro::WebBasedEditor::foldHostFrame (frame, json (R"({"binaryFrames": [{"channel": "c", "revision": 1}, {"channel": "a", "revision": 3}], "x": {"other": 2}})"));
    semacro::WebBasedEditor::foldHostFrame (frame, json (R"({"binaryFrames": [{"channel": "b", "revision": 2}]})"));
    EXPECT_EQ (frame, json (R"({"binaryFrames": [{"channel": "a", "revision": 3}, {"channel": "b", "revision": 4}, {"channel": "c", "revision": 1}], "x": {"other": 2}})"));
}

TEST (HostFrames, TheFoldedFrameLeavesThePageInTheReplayedState)
{
    juce::ChildProcess probe;
    if (! probe.start (juce::StringArray { "node", "--version" }) || ! probe.waitForProcessToFinish (10000) || probe.getExitCode() != 0)
        GTEST_SKIP() << "node is not available";

    // 1000 frames of several kinds, replayed one by one through the page's own merge in node,
    // against the single frame the queue holds.
    HostFixture f;
    Miro::Json::Array frames;
    for (int i = 0; i < 1000; ++i)
    {
        Miro::Json::Object frame;
        Miro::Json::Object values;
        std::string key = "p";
        key += std::to_string (i % 5);
        values[key] = i * 0.001;
        if (i % 3 != 0)
            frame["paramValues"] = Miro::Json::Value (std::move (values));
        // The two objects have different keys, so merging them deeply instead of replacing them
        // would leave "loaded" behind. The last one sent, at i = 996, is the "b" form.
        if (i % 4 == 0)
            frame["referenceAudio"] = i % 8 == 0 ? json (R"({"name": "a", "loaded": true})") : json (R"({"name": "b"})");
        // Channel t gets the multiples of 20 and g the other multiples of 10, with i as revision.
        // The newest are therefore t at 980 and g at 990.
        if (i % 10 == 0)
            frame["binaryFrames"] = Miro::Json::Array { json (R"({"channel": ")" + std::string (i % 20 == 0 ? "t" : "g")
                                                              + R"(", "revision": )" + std::to_string (i) + "}") };
        frame["tick"] = i;
        // The copy for the replay has to be taken before the frame is moved into the host.
        frames.push_back (frame);
        f.host->sendHostFrame (Miro::Json::Value (std::move (frame)));
    }
    f.host->sendHostFrame (Miro::Json::Value (7)); // a wrapped value folds too
    frames.push_back (json (R"({"value": 7})"));
    std::vector<juce::String> frameScripts;
    for (const auto& pending : f.host->browser.pendingScripts)
        if (pending.kind == semacro::Browser::ScriptKind::hostFrame)
            frameScripts.push_back (pending.script);
    ASSERT_EQ (frameScripts.size(), 1u);

    // createTempFile only picks an unused name; the directory itself is made on the next line.
    const auto dir = juce::File::createTempFile ("host-frames");
    ASSERT_TRUE (dir.createDirectory());
    const auto script = dir.getChildFile ("replay.js");
    // Arguments 2, 3 and 4 are the merge source, the list of frames and the queued script. Each
    // run starts with a new window whose event functions do nothing. Keys are sorted before
    // comparing, so their order does not count. "binaryFrames" is taken out of both states, and
    // the folded list is compared with the newest descriptor per channel in order of first
    // appearance, here t then g.
    const juce::String program =
        "const fs = require('fs');\n"
        "const merge = fs.readFileSync(process.argv[2], 'utf8');\n"
        "function run(scripts) {\n"
        "  const window = { dispatchEvent() {} };\n"
        "  global.window = window; global.CustomEvent = function(){};\n"
        "  for (const s of scripts) eval(s);\n"
        "  return window.stateFromHost;\n"
        "}\n"
        "const frames = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));\n"
        "const replayed = run(frames.map(f => merge + '(' + JSON.stringify(f) + ')'));\n"
        "const folded = run([fs.readFileSync(process.argv[4], 'utf8')]);\n"
        "const firstSeen = []; const newest = {};\n"
        "for (const f of frames) for (const d of (f.binaryFrames || [])) {\n"
        "  if (!(d.channel in newest)) firstSeen.push(d.channel);\n"
        "  if (!(d.channel in newest) || d.revision >= newest[d.channel].revision) newest[d.channel] = d; }\n"
        "const wanted = firstSeen.map(c => newest[c]);\n"
        "const canon = v => Array.isArray(v) ? '[' + v.map(canon).join(',') + ']'\n"
        "  : (v && typeof v === 'object') ? '{' + Object.keys(v).sort().map(k => JSON.stringify(k) + ':' + canon(v[k])).join(',') + '}'\n"
        "  : JSON.stringify(v);\n"
        "const foldedFrames = folded.binaryFrames; delete folded.binaryFrames; delete replayed.binaryFrames;\n"
        "const ok = canon(replayed) === canon(folded) && canon(foldedFrames) === canon(wanted) && folded.tick === 999;\n"
        "if (!ok) { console.log(JSON.stringify({replayed, folded, foldedFrames, wanted})); process.exit(1); }\n";
    ASSERT_TRUE (script.replaceWithText (program));
    const auto framesFile = dir.getChildFile ("frames.json");
    ASSERT_TRUE (framesFile.replaceWithText (Miro::Json::toString (Miro::Json::Value (frames), 0)));
    const auto queued = dir.getChildFile ("queued.js");
    ASSERT_TRUE (queued.replaceWithText (frameScripts[0]));

    juce::ChildProcess node;
    ASSERT_TRUE (node.start (juce::StringArray { "node", script.getFullPathName(),
                                                 juce::File::getCurrentWorkingDirectory().getChildFile ("editor/host/HostFrameMerge.js").getFullPathName(),
                                                 framesFile.getFullPathName(), queued.getFullPathName() }));
    // Reading to the end of the output comes before asking for the exit code, so node has finished
    // writing; on a mismatch it prints both states.
    const auto output = node.readAllProcessOutput();
    EXPECT_EQ (node.getExitCode(), 0u) << output;
    dir.deleteRecursively();
}

} // namespace host_frames_test
