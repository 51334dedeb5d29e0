// The preset rows of the web editor's command table over real folders: the product's state
// saved and loaded through them, deletions, hostile names, links, favourites, the page's
// documents, the folder shown in the file manager, and presets copied to another machine.

#include "editor/host/WebBasedEditor.h"
#include "plugin/state/ParamHolder.h"
#include "plugin/state/StateBase.h"
#include "presets/PresetLibrary.h"
#include "processor/Processor.h"
#include "runtime/bridges/JuceBridges.h"
#include "runtime/json/Json.h"
#include "runtime/reflect/SerializingReflector.h"
#include "tests/editor/host/HostTestSupport.h"
#include "tests/presets/PresetTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace preset_requests_test
{

namespace
{
using Miro::Json::Value;
using t2test::PresetHome;
namespace fs = std::filesystem;

// These parameters keep their current values when a preset is loaded, so the tests compare them
// with the values before the load and not with those in the file.
constexpr const char* levelParameters[] = { "ts1_peakLevel", "ts1_inputGain", "ts1_outputGain", "limit", "in_gain", "out_gain" };

/** A plug-in whose choice parameter shows a text with all five characters that XML escapes. */
class EscapingPlugin : public core::SoundEngineeringPlugin
{
public:
    // Both defaults matter to the expected file: choice 1 is the text with the special characters,
    // and the gain of 3.5 is a step of its 0.5 grid, so it is shown unrounded.
    EscapingPlugin()
        : core::SoundEngineeringPlugin (BusesProperties()
                                            .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                            .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        // The parameters are created with plain new because addParameter takes ownership of them;
        // the pointers kept in this class do not own anything.
        auto* c = new juce::AudioParameterChoice (juce::ParameterID { "colour", 1 }, "Colour",
                                                  juce::StringArray { "Plain", "Tom & \"Jerry\" <'s>" }, 1);
        auto* g = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Gain",
                                                 juce::NormalisableRange<float> (-24.0f, 24.0f, 0.5f), 3.5f);
        addParameter (c);
        addParameter (g);
        // The holders are members and exist before the parameters do, so they are bound here,
        // before the state is handed to the base class.
        colour.bind (c);
        gain.bind (g);
        parameterIdMap["colour"] = c;
        parameterIdMap["gain"] = g;
        // The state gets its owner and registry before setState makes it known to the base class,
        // so the base never sees it half set up.
        state.owner = this;
        state.registry = &registry;
        setState (&state);
    }
    // The state is a member and is destroyed before the base class is, so the base must let go of
    // the pointer first.
    ~EscapingPlugin() override { setState (nullptr); }

    // The registry is declared ahead of the holders because their initialisers take it, and
    // members are constructed in order of declaration.
    plugins::ParamHolderRegistry registry;
    plugins::ParamHolder<juce::AudioParameterChoice> colour { "colour", registry };
    plugins::ParamHolder<juce::AudioParameterFloat> gain { "gain", registry };
    plugins::StateBase state;
};

/** A web editor host over a plug-in, with the page's two native functions. */
template <class Plugin>
struct Host : t2test::BasicHostFixture<Plugin>
{
    // Lets tests write a request as JSON text; malformed JSON fails in the parser and does not
    // reach the editor.
    void command (const char* json) { command (Miro::Json::parse (json)); }

    void command (const Value& request)
    {
        // The first native function serves requests without an answer, so its completion callback
        // does nothing. The record is named through this-> because the base class depends on the
        // template parameter.
        const auto& functions = this->record.options.getNativeFunctions();
        functions.at (0).second ({ core::jsonToVar (request) }, [] (const juce::var&) {});
    }

    // Sends a request through the second native function and takes the "result" member out of its
    // answer. The answer is read as soon as the call returns, so this works only for requests that
    // complete before that.
    Value result (const std::string& json)
    {
        const auto& functions = this->record.options.getNativeFunctions();
        Value answer;
        functions.at (1).second ({ core::jsonToVar (Miro::Json::parse (json)) },
                                 [&] (const juce::var& a) { answer = core::varToJson (a); });
        return answer.at ("result");
    }

    /** The payloads of the "presetsUpdated" events sent so far, taken out of the queue. */
    std::vector<Value> presetEvents()
    {
        // The events are removed from the queue as they are read, so each call answers only what
        // was sent since the last one. Scripts of other kinds stay where they are.
        std::vector<Value> events;
        auto& scripts = this->host->browser.pendingScripts;
        const juce::String prefix = "window.__JUCE__.backend.emitByBackend(\"presetsUpdated\", '";
        for (auto it = scripts.begin(); it != scripts.end();)
        {
            if (! it->script.startsWith (prefix))
            {
                ++it;
                continue;
            }
            // Cuts at the last closing mark, not the first, because the payload may itself contain
            // that sequence.
            const auto literal = it->script.substring (prefix.length()).upToLastOccurrenceOf ("');", false, false);
            // The payload is JSON inside a single-quoted script literal, so the escapes of quotes
            // and backslashes are undone before it is parsed.
            events.push_back (Miro::Json::parse (literal.replace ("\\'", "'").replace ("\\\\", "\\").toStdString()));
            // Erasing gives the iterator to the next script, so this branch must not advance it
            // again.
            it = scripts.erase (it);
        }
        return events;
    }
};

using ProductHost = Host<Tessel2::Processor>;

// The index is the position of a listed preset with the saved name; -1 means that the list has
// none, which can happen even though the file was written.
Value saveEvent (std::int64_t index) { return Miro::Json::Object { { "invalidate", true }, { "preset", index } }; }
Value failure (const char* reason) { return Miro::Json::Object { { "ok", false }, { "error", reason } }; }
Value ok() { return Miro::Json::Object { { "ok", true } }; }

Value saveRequest (const std::string& name, const std::string& category = "Mine")
{
    return Miro::Json::Object { { "action", "savePreset" }, { "name", name }, { "category", category } };
}

// The values are the normalised ones between 0 and 1. Parameters without an id are skipped, since
// they could not be matched between two maps.
std::map<std::string, float> parameterValues (juce::AudioProcessor& processor)
{
    std::map<std::string, float> values;
    for (auto* parameter : processor.getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
            values[withId->paramID.toStdString()] = parameter->getValue();
    return values;
}

// The pointer is dereferenced unchecked, so the id has to be one the processor really has.
juce::AudioProcessorParameter& parameter (Tessel2::Processor& p, const char* id) { return *p.getParameter (id); }

// Writes the whole product state and takes one member from it, so the snapshots are compared in
// the form in which a preset would store them.
std::string modeSnapshots (Tessel2::Processor& p)
{
    Value document;
    serializing::Reflector writer (document, serializing::Reflector::write, 0);
    p.getProductState().serialize (writer);
    return document.at ("ModeSnapshots").asString();
}

// Points into the list passed in, which has to outlive the result; null when the key is absent.
const Value* listedWithKey (const Value& list, const std::string& key)
{
    for (const auto& entry : list.asArray())
        if (entry.at ("key").asString() == key)
            return &entry;
    return nullptr;
}

// The parameter text is inserted as it is, so tests can put damaged or incomplete elements into an
// otherwise valid preset.
std::string presetText (const std::string& params, const std::string& name = "P")
{
    return "<Root version=\"1\"><Params>" + params + "</Params><Meta name=\"" + name + "\" category=\"c\" author=\"\"/></Root>";
}
} // namespace

TEST (PresetRequests, SavePresetWritesTheStateByteForByte)
{
    PresetHome h;
    Host<EscapingPlugin> f;
    f.command (saveRequest ("n<>&\"'", "c<>&\"'"));
    // The characters that XML escapes are legal in a file name here, so the file carries the raw
    // name while the attribute carries the escaped one.
    const auto file = h.userPresets() / "n<>&\"'.xml";
    ASSERT_TRUE (fs::is_regular_file (file));
    EXPECT_EQ (PresetHome::readBytes (file),
               R"(<Root Version="0.9.12" version="1"><Params><colour RealWorld="Tom &amp; &quot;Jerry&quot; &lt;&apos;s&gt;"/>)"
               R"(<gain RealWorld="3.5"/></Params><Meta author="" category="c&lt;&gt;&amp;&quot;&apos;" name="n&lt;&gt;&amp;&quot;&apos;"/></Root>)");
    // It is the only preset in the home, so its position is 0.
    EXPECT_EQ (f.presetEvents(), std::vector<Value> { saveEvent (0) });
}

TEST (PresetRequests, ASavedProductPresetIsWellFormedAndListsWithoutValuesAtItsPosition)
{
    PresetHome h;
    // This file takes position 0, as factory presets come first, so the preset saved below is
    // expected at 1.
    PresetHome::writeBytes (h.factoryPresets() / "Sub" / "A.xml", presetText ("<glow Value=\"0.5\"/>", "A"));
    ProductHost f;
    // Set beforehand so that the check after the save can see that a successful save turns it off.
    f.plugin.getProductState().gui.setDynamicStateValue ("show_save_preset", true);
    parameter (f.plugin, "glow").setValueNotifyingHost (0.25f);

    f.command (saveRequest ("B", "Mine"));
    EXPECT_EQ (f.presetEvents(), std::vector<Value> { saveEvent (1) });
    const auto text = PresetHome::readBytes (h.userPresets() / "B.xml");
    EXPECT_TRUE (text.starts_with ("<Root ModeSnapshots=\"{")) << text.substr (0, 60);
    EXPECT_NE (text.find ("\" Version=\"0.9.12\" version=\"1\"><Params><body RealWorld=\""), std::string::npos);
    EXPECT_TRUE (text.ends_with ("</Params><Meta author=\"\" category=\"Mine\" name=\"B\"/></Root>"));
    EXPECT_EQ (text.find ('\n'), std::string::npos);
    // Saved files carry RealWorld texts and no Value attributes. The list reads only Value, which
    // is why the saved preset is expected below with no parameter values.
    EXPECT_EQ (text.find (" Value=\""), std::string::npos);
    const auto lint = t2test::runProgram ({ "/usr/bin/xmllint", "--noout", (h.userPresets() / "B.xml").string() });
    EXPECT_EQ (lint.exitCode, 0) << lint.output;

    const auto list = f.result (R"({"action": "getPresets"})");
    const auto* saved = listedWithKey (list, "user/B.xml");
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (saved->at ("parameterValues"), Value (Miro::Json::Object {}));
    EXPECT_EQ (saved->at ("name"), Value ("B"));
    EXPECT_EQ (saved->at ("category"), Value ("Mine"));
    EXPECT_EQ (saved->at ("id"), Value ("1"));
    // The hand-written factory file does have a Value, so this entry shows that empty values come
    // from the saved format and not from the request.
    EXPECT_EQ (listedWithKey (list, "factory/Sub/A.xml")->at ("parameterValues"), Miro::Json::parse (R"({"glow": "0.5"})"));
    EXPECT_EQ (f.plugin.getProductState().gui.dynamicState.at ("show_save_preset"), Value (false));
    EXPECT_EQ (f.plugin.rootTree.getProperty ("presetName").toString(), "B");
    EXPECT_EQ (f.plugin.rootTree.getProperty ("selectedPatchText").toString(), "B");

    // A factory preset of the same name is the one the event points at; saving again replaces.
    PresetHome::writeBytes (h.factoryPresets() / "Same.xml", presetText ("", "Same"));
    f.command (saveRequest ("Same", ""));
    const auto records = core::presets::listPresets();
    // The order of the two factory files depends on the scan, so the expected position is searched
    // by path. It stays -1 if the file is missing, and the save event would then have to match
    // that.
    std::int64_t factoryPosition = -1;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].path == (h.factoryPresets() / "Same.xml").string())
            factoryPosition = static_cast<std::int64_t> (i);
    EXPECT_EQ (f.presetEvents(), std::vector<Value> { saveEvent (factoryPosition) });
    // An empty category is written as it is and not replaced by a default.
    EXPECT_NE (PresetHome::readBytes (h.userPresets() / "Same.xml").find ("category=\"\" name=\"Same\""), std::string::npos);
    parameter (f.plugin, "glow").setValueNotifyingHost (0.75f);
    f.command (saveRequest ("Same", ""));
    // The same number of records shows that the second save replaced the file and did not add
    // another beside it.
    EXPECT_EQ (core::presets::listPresets().size(), records.size());
}

TEST (PresetRequests, ASavedPresetLoadsBackToTheStateItWasSavedFrom)
{
    PresetHome h;
    ProductHost f;
    auto& p = f.plugin;
    auto write = [&] {
        Value document;
        serializing::Reflector writer (document, serializing::Reflector::write, 0);
        p.getProductState().serialize (writer);
        return document;
    };
    // Kept as a set so that each parameter in the comparison below can be tested for membership by
    // its id.
    const std::set<std::string> levels (std::begin (levelParameters), std::end (levelParameters));
    // The fixed seed makes each run use the same values, so a failure can be repeated.
    juce::Random random (7);
    auto scramble = [&] {
        for (auto* parameter : p.getParameters())
            parameter->setValueNotifyingHost (random.nextFloat());
    };

    scramble();
    // Taken before the save, from the same values the file is written from, so it is the reference
    // for the loaded state.
    const auto saved = write();
    f.command (saveRequest ("Round trip"));
    ASSERT_EQ (f.presetEvents(), std::vector<Value> { saveEvent (0) });
    // New values are set after the save; otherwise a load that did nothing would still pass.
    scramble();
    // Taken after the second scramble and before the load, because the level parameters have to
    // keep these values and not the saved ones.
    const auto levelsBefore = parameterValues (p);
    ASSERT_EQ (f.result (R"({"action": "loadPreset", "key": "user/Round trip.xml"})"), ok());
    const auto loaded = write();

    // Every parameter shows the text it was saved with, and the snapshots hold what they held,
    // apart from the level parameters, which a preset leaves alone.
    const auto savedSnapshots = Miro::Json::parse (saved.at ("ModeSnapshots").asString());
    const auto loadedSnapshots = Miro::Json::parse (loaded.at ("ModeSnapshots").asString());
    for (const auto& [id, entry] : saved.at ("Params").asObject())
    {
        SCOPED_TRACE (id);
        if (levels.count (id) != 0)
        {
            EXPECT_EQ (p.getParameter (id)->getValue(), levelsBefore.at (id));
            continue;
        }
        // The comparison uses the shown text and not the raw value, since the text is what the
        // file stores and it may be rounded.
        EXPECT_EQ (loaded.at ("Params").at (id).at ("RealWorld"), entry.at ("RealWorld"));
        // Not every parameter has to have a snapshot, so those without one are passed over.
        if (const auto* snapshot = savedSnapshots.find (id))
        {
            EXPECT_EQ (loadedSnapshots.at (id), *snapshot);
        }
    }
}

TEST (PresetRequests, LoadPresetTakesTheKeyBeforeTheIdAndRefusesWhatItCannotRead)
{
    PresetHome h;
    PresetHome::writeBytes (h.userPresets() / "A.xml", presetText ("<glow Value=\"0.5\"/>", "A"));
    PresetHome::writeBytes (h.userPresets() / "Plain.xml", "just some text");
    PresetHome::writeBytes (h.userPresets() / "NoParams.xml", R"(<Root><Meta name="x"/></Root>)");
    PresetHome::writeBytes (h.userPresets() / "Mixed.xml", "<Root>text<Params>more<glow Value=\"0.5\">x</glow></Params></Root>");
    ProductHost f;

    EXPECT_EQ (f.result (R"({"action": "loadPreset", "key": "user/none.xml"})"), failure ("missing"));
    // A key that is present decides even when it is a number: id 0 would name a listed preset, yet
    // the answer is "missing".
    EXPECT_EQ (f.result (R"({"action": "loadPreset", "key": 0, "id": 0})"), failure ("missing"));
    EXPECT_EQ (f.result (R"({"action": "loadPreset", "id": 99})"), failure ("missing"));
    EXPECT_EQ (f.result (R"({"action": "loadPreset"})"), failure ("missing"));

    const auto before = parameterValues (f.plugin);
    // The number of undo entries is recorded too, because a refused load must not leave a step
    // behind.
    const auto entries = f.plugin.history.getEntries().size();
    for (const char* key : { "user/Plain.xml", "user/NoParams.xml" })
    {
        EXPECT_EQ (f.result (std::string (R"({"action": "loadPreset", "key": ")") + key + "\"}"), failure ("unreadable")) << key;
        EXPECT_EQ (parameterValues (f.plugin), before);
        EXPECT_EQ (f.plugin.history.getEntries().size(), entries);
    }

    // "key" wins over an "id" that names another preset.
    const auto list = f.result (R"({"action": "getPresets"})");
    // The id is a string in the list but goes into the request without quotes, as loadPreset takes
    // it as a number. Plain.xml cannot be loaded, so a success proves that the key was used.
    const auto plainId = listedWithKey (list, "user/Plain.xml")->at ("id").asString();
    EXPECT_EQ (f.result (R"({"action": "loadPreset", "key": "user/A.xml", "id": )" + plainId + "}"), ok());
    EXPECT_EQ (parameter (f.plugin, "glow").getValue(), 0.5f);
    // Text inside the elements means nothing to the state.
    parameter (f.plugin, "glow").setValueNotifyingHost (0.0f);
    // The parameter was just set to 0, so reading 0.5 afterwards must come from this file and not
    // from the load before it.
    EXPECT_EQ (f.result (R"({"action": "loadPreset", "key": "user/Mixed.xml"})"), ok());
    EXPECT_EQ (parameter (f.plugin, "glow").getValue(), 0.5f);
}

TEST (PresetRequests, LoadingAPartialPresetResetsTheRestKeepsTheLevelsAndAddsOneUndoStep)
{
    PresetHome h;
    // The two attributes have different scales: Value is the normalised number, RealWorld is in
    // the parameter's own units and has to be converted.
    PresetHome::writeBytes (h.userPresets() / "Partial.xml", presetText ("<glow Value=\"0.5\"/><wide RealWorld=\"0.25\"/>"));
    ProductHost f;
    auto& p = f.plugin;
    // The levels are moved before the load, so that being reset to a default or left alone would
    // look different.
    for (const char* id : levelParameters)
        parameter (p, id).setValueNotifyingHost (0.3f);
    parameter (p, "body").setValueNotifyingHost (0.8f);
    parameter (p, "calm").setValueNotifyingHost (1.0f);
    // The values are read back after being set, since a parameter may snap 0.3 to its nearest
    // step.
    const auto levels = parameterValues (p);
    const auto entries = p.history.getEntries().size();

    EXPECT_EQ (f.result (R"({"action": "loadPreset", "key": "user/Partial.xml"})"), ok());
    EXPECT_EQ (parameter (p, "glow").getValue(), 0.5f);
    EXPECT_FLOAT_EQ (parameter (p, "wide").getValue(), p.getParameter ("wide")->convertTo0to1 (0.25f));
    // A parameter the file does not mention goes to its default instead of keeping the value set
    // above.
    EXPECT_EQ (parameter (p, "body").getValue(), parameter (p, "body").getDefaultValue());
    EXPECT_EQ (parameter (p, "calm").getValue(), parameter (p, "calm").getDefaultValue());
    for (const char* id : levelParameters)
        EXPECT_EQ (parameter (p, id).getValue(), levels.at (id)) << id;
    // However many parameters the load changes, the user can take it back in a single step.
    EXPECT_EQ (p.history.getEntries().size(), entries + 1);
}

TEST (PresetRequests, APresetThatCannotBeAppliedWholeLeavesTheStateExactlyAsItWas)
{
    PresetHome h;
    // In byte order "glow" is the third entry: the first two are applied before it fails.
    PresetHome::writeBytes (h.userPresets() / "Damaged.xml",
                            presetText (R"(<body Value="0.25"/><calm Value="1"/><glow Value="not a number"/>)"));
    ProductHost f;
    auto& p = f.plugin;
    // The values are compared exactly afterwards. Four decimal places make it likely that a
    // roll-back through rounded display texts would show as a difference.
    parameter (p, "body").setValueNotifyingHost (0.8123f);
    parameter (p, "wide").setValueNotifyingHost (0.3377f);
    parameter (p, "glow").setValueNotifyingHost (0.4441f);
    // Runs before the reference values are taken, so whatever it adds to the history is already
    // counted.
    f.result (R"({"action": "checkPoint"})");
    const auto values = parameterValues (p);
    const auto snapshots = modeSnapshots (p);
    const auto dynamicState = p.getProductState().gui.dynamicStateText;
    const auto entries = p.history.getEntries().size();
    // Emptied here so that the single line counted at the end belongs to the failed load.
    f.logLines.clear();

    EXPECT_EQ (f.result (R"({"action": "loadPreset", "key": "user/Damaged.xml"})"), failure ("unreadable"));
    EXPECT_EQ (parameterValues (p), values);
    EXPECT_EQ (modeSnapshots (p), snapshots);
    EXPECT_EQ (p.getProductState().gui.dynamicStateText, dynamicState);
    EXPECT_EQ (p.history.getEntries().size(), entries);
    EXPECT_EQ (f.logLines.size(), 1u);
}

TEST (PresetRequests, DeletePresetRemovesOnlyTheUsersOwnFiles)
{
    PresetHome h;
    PresetHome::writeBytes (h.factoryPresets() / "F.xml", presetText ("", "F"));
    PresetHome::writeBytes (h.userPresets() / "B.xml", presetText ("", "B"));
    PresetHome::writeBytes (h.root / "elsewhere" / "Real.xml", presetText ("", "Real"));
    PresetHome::writeBytes (h.root / "outside" / "O.xml", presetText ("", "O"));
    // Two ways out of the folder: a link to one file, and below it a link to a whole folder with a
    // preset in it. Both give keys that begin with "user/" although the files lie elsewhere.
    fs::create_symlink (h.root / "elsewhere" / "Real.xml", h.userPresets() / "Link.xml");
    fs::create_directory_symlink (h.root / "outside", h.userPresets() / "Out");
    ProductHost f;

    // The refusal covers the link itself as well as a file reached through a linked folder, and
    // the checks below make sure that neither the links' targets nor the factory file were
    // touched.
    for (const char* key : { "factory/F.xml", "user/Link.xml", "user/Out/O.xml" })
        EXPECT_EQ (f.result (std::string (R"({"action": "deletePreset", "key": ")") + key + "\"}"), failure ("deleteFailed")) << key;
    EXPECT_TRUE (fs::exists (h.factoryPresets() / "F.xml"));
    EXPECT_TRUE (fs::is_symlink (h.userPresets() / "Link.xml"));
    EXPECT_TRUE (fs::exists (h.root / "elsewhere" / "Real.xml"));
    EXPECT_TRUE (fs::exists (h.root / "outside" / "O.xml"));
    EXPECT_TRUE (f.presetEvents().empty());

    // A factory preset named by its id is refused as well.
    EXPECT_EQ (f.result (R"({"action": "deletePreset", "id": 0})"), failure ("deleteFailed"));

    // Kept in a variable because it is sent twice: the first time removes the file, the second
    // finds nothing and answers "missing".
    const auto request = R"({"action": "deletePreset", "key": "user/B.xml"})";
    EXPECT_EQ (f.result (request), ok());
    EXPECT_FALSE (fs::exists (h.userPresets() / "B.xml"));
    // A deletion tells the page to reload its list but carries no "preset" member, unlike a save.
    EXPECT_EQ (f.presetEvents(), std::vector<Value> { Value (Miro::Json::Object { { "invalidate", true } }) });
    EXPECT_EQ (f.result (request), failure ("missing"));
}

TEST (PresetRequests, HostileSaveNamesWriteNothingAnywhere)
{
    PresetHome h;
    fs::create_directories (h.userPresets());
    ProductHost f;
    f.plugin.getProductState().gui.setDynamicStateValue ("show_save_preset", true);
    // Taken after the preset folder was made, so creating that folder is not mistaken for a trace
    // of the saves.
    const auto before = h.tree();

    f.command (saveRequest (""));
    // An empty name is dropped before anything happens: no event is sent and no name is stored.
    EXPECT_TRUE (f.presetEvents().empty());
    EXPECT_FALSE (f.plugin.rootTree.hasProperty ("presetName"));

    // These names lead out of the preset folder once the dots are resolved. "Sub/../../x" goes
    // down one level and up two, and "../Presets2/x" ends in a folder whose name merely begins
    // like the right one.
    const std::string names[] = {
        "../x", "../../../../../../../../tmp/t2-escaped", "Sub/../../x", "../Presets2/x",
        std::string ("../x\0/../Presets/y", 17),
    };
    for (const auto& name : names)
    {
        f.command (saveRequest (name));
        // Unlike the empty name, these still send an event, with -1 because nothing is listed
        // under the name, and the name is stored in the tree.
        EXPECT_EQ (f.presetEvents(), std::vector<Value> { saveEvent (-1) }) << name;
        EXPECT_EQ (f.plugin.rootTree.getProperty ("presetName").toString(), juce::String::fromUTF8 (name.data(), static_cast<int> (name.size())));
    }
    EXPECT_EQ (h.tree(), before);
    // This target lies outside the test's root, so comparing the trees could not notice it.
    EXPECT_FALSE (fs::exists ("/tmp/t2-escaped.xml"));
    // Nothing was written, so the flag stays on; the successful save below turns it off.
    EXPECT_EQ (f.plugin.getProductState().gui.dynamicState.at ("show_save_preset"), Value (true));

    // A name with "/" makes a sub-folder; no listed file is named like the whole name.
    f.command (saveRequest ("Sub/C"));
    EXPECT_EQ (f.presetEvents(), std::vector<Value> { saveEvent (-1) });
    EXPECT_TRUE (fs::is_regular_file (h.userPresets() / "Sub" / "C.xml"));
    // The index alone does not tell success from failure, as it is -1 in both cases here; the file
    // and this flag do.
    EXPECT_EQ (f.plugin.getProductState().gui.dynamicState.at ("show_save_preset"), Value (false));
}

TEST (PresetRequests, SavingOntoALinkReplacesTheLinkedFileAndKeepsTheLink)
{
    PresetHome h;
    PresetHome::writeBytes (h.root / "elsewhere" / "L.xml", "old");
    fs::create_directories (h.userPresets());
    fs::create_symlink (h.root / "elsewhere" / "L.xml", h.userPresets() / "L.xml");
    ProductHost f;
    f.command (saveRequest ("L"));
    // The link is the only entry in the preset folder, so the preset is found at position 0.
    EXPECT_EQ (f.presetEvents(), std::vector<Value> { saveEvent (0) });
    // Replacing the file by renaming a new one over this path would destroy the link, so the save
    // has to act on the file the link points to.
    EXPECT_TRUE (fs::is_symlink (h.userPresets() / "L.xml"));
    EXPECT_TRUE (PresetHome::readBytes (h.root / "elsewhere" / "L.xml").starts_with ("<Root ModeSnapshots="));
}

TEST (PresetRequests, MalformedRequestsAreHandledAndLaterRequestsWork)
{
    PresetHome h;
    PresetHome::writeBytes (h.userPresets() / "A.xml", presetText ("<glow Value=\"0.5\"/>", "A"));
    ProductHost f;
    const auto before = h.tree();
    // An id of the wrong type gives a null result, which differs from the failure object for a
    // valid request that finds no preset.
    EXPECT_TRUE (f.result (R"({"action": "loadPreset", "id": "0"})").isNull());
    EXPECT_TRUE (f.result (R"({"action": "deletePreset", "id": [0]})").isNull());
    f.command (R"({"action": "savePreset", "name": 3, "category": "x"})");
    f.command (R"({"action": "savePreset", "name": "x"})");
    f.command (R"({"action": "savePreset", "category": "x"})");
    EXPECT_TRUE (f.result (R"({"action": "loadScopedPresetFiles", "key": 3})").isNull());
    EXPECT_TRUE (f.result (R"({"action": "loadFrontendPresetFiles"})").isNull());
    f.command (R"({"action": "saveScopedPresetFile", "key": "k", "scope": "user", "contents": 3})");
    f.command (R"({"action": "saveFrontendPresetFile", "moduleKey": "k", "scope": null, "contents": "x"})");
    // This request reports its own error object instead of null, so the page can show a reason.
    EXPECT_EQ (f.result (R"({"action": "setPresetFavorite", "key": 5, "favorite": true})"),
               Value (Miro::Json::Object { { "error", "Invalid preset favorite request." } }));
    EXPECT_TRUE (f.presetEvents().empty());
    // One comparison covers all the requests above: none of them may have written or removed
    // anything.
    EXPECT_EQ (h.tree(), before);

    // The fraction is cut off and not rounded: 0.9 becomes 0, the position of A.xml; rounding
    // would give 1, which does not exist.
    EXPECT_EQ (f.result (R"({"action": "loadPreset", "id": 0.9})"), ok());
    // Members that the request does not know are ignored, and the host still answers after
    // everything above.
    EXPECT_EQ (f.result (R"({"action": "getPresets", "junk": [1]})").asArray().size(), 1u);
}

TEST (PresetRequests, FavouritesAndDocumentsTravelThroughTheirRows)
{
    PresetHome h;
    ProductHost f;
    EXPECT_EQ (f.result (R"({"action": "getPresetFavorites"})"), Miro::Json::parse (R"({"favorites": []})"));
    // The answer is the new list of favourites. No preset B.xml exists in this home, so a
    // favourite is stored by its key without a check that the file is there.
    EXPECT_EQ (f.result (R"({"action": "setPresetFavorite", "key": "user/B.xml", "favorite": true})"),
               Miro::Json::parse (R"({"favorites": ["user/B.xml"]})"));
    // The key and the scope both arrive untidy; the document is then found under the reduced name
    // "mypreset" in the user's copy.
    f.command (R"({"action": "saveScopedPresetFile", "key": "my preset!", "scope": " USER ", "contents": "{\"x\": 1}"})");
    EXPECT_EQ (f.result (R"({"action": "loadScopedPresetFiles", "key": "mypreset"})"),
               Miro::Json::parse (R"({"system": "", "user": "{\"x\": 1}"})"));
    // The frontend documents are named by "moduleKey", while the scoped ones use "key".
    f.command (R"({"action": "saveFrontendPresetFile", "moduleKey": "m", "scope": "system", "contents": "s"})");
    EXPECT_EQ (f.result (R"({"action": "loadFrontendPresetFiles", "moduleKey": "m"})"), Miro::Json::parse (R"({"system": "s", "user": ""})"));
    EXPECT_TRUE (fs::is_regular_file (h.systemProduct() / "FrontendPresets" / "m.json"));
}

TEST (PresetRequests, ShowPresetFolderRevealsTheFirstPresetOrTheFolder)
{
    PresetHome h;
    ProductHost f;
    std::vector<std::string> revealed;
    // The replacement records paths, so no file manager opens. The function hands back the one
    // that was in place, which has to be put back at the end.
    const auto previous = core::presets::setRevealer ([&] (const std::string& path) { revealed.push_back (path); });

    // There is no preset yet, so the folder itself is shown, and the request has to create it
    // first.
    f.command (R"({"action": "showPresetFolder"})");
    EXPECT_TRUE (fs::is_directory (h.userPresets()));
    PresetHome::writeBytes (h.userPresets() / "Sub" / "A.xml", presetText (""));
    f.command (R"({"action": "showPresetFolder"})");
    EXPECT_EQ (revealed, (std::vector<std::string> { h.userPresets().string(), (h.userPresets() / "Sub" / "A.xml").string() }));
    // The replacement refers to a local vector, so it must not stay installed after this test
    // returns.
    core::presets::setRevealer (previous);
}

TEST (PresetRequests, ShowPresetFolderStartsTheFileManagerWithoutAShell)
{
    PresetHome h;
    const auto bin = h.root / "bin";
    const auto record = h.root / "argv.txt";
    PresetHome::writeBytes (bin / "xdg-open", "#!/bin/sh\n"
                                              "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$T2_STUB_RECORD.tmp\"\n"
                                              "mv \"$T2_STUB_RECORD.tmp\" \"$T2_STUB_RECORD\"\n");
    fs::permissions (bin / "xdg-open", fs::perms::owner_all);
    // The stub's folder goes first so that it is found before a real xdg-open; the rest of the
    // path is kept because the script itself needs mv.
    t2test::ScopedEnvironment path ("PATH", bin.string() + ":" + (std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "/usr/bin:/bin"));
    t2test::ScopedEnvironment stubRecord ("T2_STUB_RECORD", record.string());
    // A shell would run this name as a command and create a file called F; passed as a plain
    // argument it is just an odd folder name.
    const auto folder = h.userPresets() / "$(touch F)";
    PresetHome::writeBytes (folder / "A.xml", presetText (""));

    ProductHost f;
    f.command (R"({"action": "showPresetFolder"})");
    // The file manager runs as a separate process, so the record may appear some time after the
    // request has returned.
    ASSERT_TRUE (t2test::waitUntil ([&] { return fs::exists (record); }));
    // One argument arrived, with the name intact, and it is the folder that holds the preset and
    // not the preset file.
    EXPECT_EQ (PresetHome::readBytes (record), "1\n" + folder.string() + "\n");
    // A command run by a shell would leave the file in its working directory, so the likely places
    // are checked in turn.
    EXPECT_FALSE (fs::exists ("F"));
    EXPECT_FALSE (fs::exists (h.root / "F"));
    EXPECT_FALSE (fs::exists (h.userPresets() / "F"));
}

TEST (PresetRequests, APresetCopiedToAnotherMachineListsLoadsAndNamesNoPath)
{
    std::string presetBytes, favoritesBytes;
    std::map<std::string, float> loadedInFirstHome;
    std::string firstRoot;
    {
        // The first home lives in its own block, so it is gone before the second one is set up;
        // only the copied bytes pass between them.
        PresetHome first;
        firstRoot = first.root.string();
        ProductHost f;
        parameter (f.plugin, "glow").setValueNotifyingHost (0.25f);
        parameter (f.plugin, "wide").setValueNotifyingHost (0.625f);
        parameter (f.plugin, "calm").setValueNotifyingHost (1.0f);
        parameter (f.plugin, "silk").setValueNotifyingHost (1.0f);
        f.command (saveRequest ("B", "Travel"));
        ASSERT_EQ (f.result (R"({"action": "setPresetFavorite", "key": "user/B.xml", "favorite": true})").find ("error"), nullptr);
        presetBytes = PresetHome::readBytes (first.userPresets() / "B.xml");
        favoritesBytes = PresetHome::readBytes (first.userPresets() / "favorites.json");

        // The preset is loaded into a new plug-in, so the recorded values come from the file and
        // not from the instance that saved it. The second home also uses a new one, which makes
        // the level parameters start out alike.
        ProductHost fresh;
        ASSERT_EQ (fresh.result (R"({"action": "loadPreset", "key": "user/B.xml"})"), ok());
        loadedInFirstHome = parameterValues (fresh.plugin);
    }

    // The folder is named differently and lies deeper, so a stored absolute path would no longer
    // lead anywhere.
    PresetHome second ("another/deeper/home");
    PresetHome::writeBytes (second.userPresets() / "B.xml", presetBytes);
    PresetHome::writeBytes (second.userPresets() / "favorites.json", favoritesBytes);
    ProductHost f;
    const auto list = f.result (R"({"action": "getPresets"})");
    ASSERT_NE (listedWithKey (list, "user/B.xml"), nullptr);
    EXPECT_EQ (listedWithKey (list, "user/B.xml")->at ("category"), Value ("Travel"));
    // The favourite still matches because it is stored by key, relative to the preset folder.
    EXPECT_EQ (f.result (R"({"action": "getPresetFavorites"})"), Miro::Json::parse (R"({"favorites": ["user/B.xml"]})"));
    ASSERT_EQ (f.result (R"({"action": "loadPreset", "key": "user/B.xml"})"), ok());
    EXPECT_EQ (parameterValues (f.plugin), loadedInFirstHome);
    // Checks against the value that was set, since two loads that both failed to change anything
    // would agree with each other.
    EXPECT_EQ (parameter (f.plugin, "glow").getValue(), 0.25f);

    for (const auto& bytes : { presetBytes, favoritesBytes })
    {
        EXPECT_EQ (bytes.find (firstRoot), std::string::npos);
        EXPECT_EQ (bytes.find (second.root.string()), std::string::npos);
        EXPECT_EQ (bytes.find (t2test::testHome().string()), std::string::npos);
    }
}

} // namespace preset_requests_test
