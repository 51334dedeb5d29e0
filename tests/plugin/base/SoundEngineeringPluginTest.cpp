/*
 * Tests the plug-in base class as a host uses it: construction, bus layouts, and above all saving
 * and restoring the state. A save runs the attached state object and appends one Root element and
 * a NUL to the host's block; a load parses such a block and applies it to parameters, GUI state
 * and preferences. Most restore tests make a plug-in distinct from a fresh one, pass its blob
 * through save and load, and compare StateImage snapshots. A load or save that fails must change
 * nothing and let no exception reach the host.
 */
#include "plugin/base/SoundEngineeringPlugin.h"

#include "plugin/base/PluginStateBlob.h"
#include "plugin/update/InfoHolder.h"
#include "runtime/json/Json.h"
#include "tests/plugin/PluginTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace sound_engineering_plugin_test
{

using Miro::Json::Value;
using t2test::TestPlugin;

namespace
{
Value json (const char* text) { return Miro::Json::parse (text); }

std::string save (juce::AudioProcessor& plugin)
{
    juce::MemoryBlock block;
    plugin.getStateInformation (block);
    // Built from pointer and size, so that the closing NUL and any bytes after it are kept.
    return { static_cast<const char*> (block.getData()), block.getSize() };
}

void load (juce::AudioProcessor& plugin, const std::string& blob)
{
    plugin.setStateInformation (blob.data(), static_cast<int> (blob.size()));
}

/** A non-default state: every field a restore could touch differs from a fresh plug-in's. */
void makeDistinct (TestPlugin& p)
{
    p.setValues (7.5f, 2, false);
    p.state.gui.setDynamicStateValue ("mode", 3);
    p.state.gui.currentSize = { 1500, 908 };
    p.preferences().level = 11;
    p.preferences().defaultSize = { 1500, 908 };
    // This version exists in memory only: a save writes the build's version instead, which the
    // round-trip tests have to allow for.
    p.state.version = { 1, 2, 3 };
}

juce::AudioProcessor::BusesLayout layout (const juce::AudioChannelSet& input, const juce::AudioChannelSet& output)
{
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add (input);
    l.outputBuses.add (output);
    return l;
}
} // namespace

TEST (SoundEngineeringPlugin, BuildsItsTreesAndSharesOneUpdateHolderBetweenInstances)
{
    TestPlugin first;
    TestPlugin second;

    EXPECT_EQ (first.rootTree.getType().toString(), "ROOT");
    ASSERT_EQ (first.rootTree.getNumChildren(), 1);
    EXPECT_EQ (first.rootTree.getChild (0), first.parametersTree);
    EXPECT_EQ (first.parametersTree.getType().toString(), "PARAMETERS");
    EXPECT_EQ (first.tempTree.getType().toString(), "PLUG_TEMP");
    // The temporary tree hangs under no parent, so it is not part of the root tree.
    EXPECT_FALSE (first.tempTree.getParent().isValid());
    // Binding the holders does not fill this map; a derived constructor has to do that.
    EXPECT_TRUE (first.parameterIdMap.empty());

    ASSERT_NE (first.infoHolder, nullptr);
    // Both instances point to the same object, so what one changes in it the other sees as well.
    EXPECT_EQ (first.infoHolder, second.infoHolder);
    EXPECT_EQ (first.infoHolder, product::InfoHolder::getInstance());
    EXPECT_EQ (first.infoHolder->status, product::InfoHolder::noInformation);
    EXPECT_NE (first.rootTree, second.rootTree);

    EXPECT_EQ (first.getName(), "Tessel 2");
}

TEST (SoundEngineeringPlugin, AcceptsOnlyMatchingMonoOrStereoMainBuses)
{
    using Set = juce::AudioChannelSet;
    struct MidiEffect final : core::plugins::ProcessorBase
    {
        using core::plugins::ProcessorBase::ProcessorBase;
        bool isMidiEffect() const override { return true; }
    };
    // The MIDI effect gets the same buses as the plain processor, so the differing answers below
    // come from isMidiEffect alone. It accepts each layout in the table, even the one without
    // buses.
    const auto buses = core::plugins::ProcessorBase::BusesProperties().withOutput ("Output", Set::stereo(), true);
    core::plugins::ProcessorBase base (buses);
    MidiEffect midiEffect (buses);
    TestPlugin plugin;
    struct Case
    {
        const char* name;
        juce::AudioProcessor::BusesLayout layout;
        bool base, plugin;
    };
    const Case cases[] = {
        { "stereo", layout (Set::stereo(), Set::stereo()), true, true },
        { "mono", layout (Set::mono(), Set::mono()), true, true },
        { "mono into stereo", layout (Set::mono(), Set::stereo()), false, false },
        { "5.1", layout (Set::create5point1(), Set::create5point1()), false, false },
        { "disabled input", layout (Set::disabled(), Set::stereo()), false, false },
        { "no buses", {}, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (base.isBusesLayoutSupported (c.layout), c.base);
        EXPECT_EQ (plugin.isBusesLayoutSupported (c.layout), c.plugin);
        EXPECT_TRUE (midiEffect.isBusesLayoutSupported (c.layout));
    }
}

TEST (SoundEngineeringPlugin, TheStateBlobIsTheRootElementAndANul)
{
    TestPlugin p;
    p.setValues (-3.5f, 0, true);
    const auto blob = save (p);

    ASSERT_FALSE (blob.empty());
    EXPECT_EQ (blob.back(), '\0');
    EXPECT_EQ (blob.find ('\0'), blob.size() - 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ (blob.rfind ("<Root Version=\"0.9.12\">", 0), 0u) << blob;
    // The parameters are written in order of their IDs (colour, enabled, gain), not in the order
    // of registration, and as displayed values rather than normalised ones: colour index 0 becomes
    // Warm and true becomes On.
    EXPECT_NE (blob.find (R"(<Params><colour RealWorld="Warm"/><enabled RealWorld="On"/><gain RealWorld="-3.5"/></Params>)"), std::string::npos) << blob;

    // A block the host hands over with bytes in it keeps them in front.
    juce::MemoryBlock block ("host", 4);
    p.getStateInformation (block);
    // The state is appended to what the block holds, not written over it.
    EXPECT_EQ (std::string (static_cast<const char*> (block.getData()), block.getSize()), "host" + blob);

    // Without a state nothing is written.
    p.setState (nullptr);
    juce::MemoryBlock untouched ("x", 1);
    p.getStateInformation (untouched);
    EXPECT_EQ (untouched.getSize(), 1u);
}

TEST (SoundEngineeringPlugin, ABlobReadsBackIntoAnotherInstance)
{
    TestPlugin source;
    makeDistinct (source);
    source.state.gui.setDynamicStateValue ("list", json (R"([1, 2.5, "three", [null]])"));
    const auto blob = save (source);

    TestPlugin target;
    load (target, blob);

    auto expected = t2test::imageOf (source);
    // The source says 1.2.3, but the blob carries the build's version and the target takes it from
    // there. All other fields must match the source.
    expected.version = plugins::StateBase::buildVersion;
    EXPECT_TRUE (t2test::imageOf (target) == expected);
    // The types must survive too. A plain conversion to XML would bring mode back as the string
    // "3" and the bare 1 in the list as null.
    EXPECT_EQ (target.state.gui.dynamicState, json (R"({"list": [1, 2.5, "three", [null]], "mode": 3})"));
    // Saving the restored state gives the same bytes, so repeated saving and loading does not
    // drift.
    EXPECT_EQ (save (target), blob);
}

TEST (SoundEngineeringPlugin, ReadsABlobWithAByteOrderMarkAndBytesAfterItsNulAsTheTextBetween)
{
    TestPlugin source;
    makeDistinct (source);
    const auto blob = save (source);

    TestPlugin plain, marked;
    load (plain, blob);
    load (marked, "\xEF\xBB\xBF" + blob + "trailing <bytes> \xFF");
    // Compared with a plain load rather than with the source, whose version 1.2.3 is not what the
    // blob stores.
    EXPECT_TRUE (t2test::imageOf (marked) == t2test::imageOf (plain));
    EXPECT_EQ (marked.state.gui.dynamicState, source.state.gui.dynamicState);
}

TEST (SoundEngineeringPlugin, AcceptsAnOldValueTreeState)
{
    juce::ValueTree tree ("STATE");
    tree.setProperty ("Version", "0.8.1", nullptr);
    // The memory block is what gets this state accepted: JUCE writes it as a base64: attribute,
    // and a STATE root without one is not recognised.
    tree.setProperty ("thumbnail", juce::var (juce::MemoryBlock ("png", 3)), nullptr);
    juce::ValueTree params ("Params");
    juce::ValueTree gain ("gain");
    gain.setProperty ("RealWorld", "4.5", nullptr);
    params.appendChild (gain, nullptr);
    juce::ValueTree colour ("colour");
    colour.setProperty ("RealWorld", "Bright", nullptr);
    params.appendChild (colour, nullptr);
    tree.appendChild (params, nullptr);
    const auto blob = tree.createXml()->toString (juce::XmlElement::TextFormat().singleLine()).toStdString();

    TestPlugin p;
    load (p, blob);
    EXPECT_EQ (p.gain.typedParameter()->get(), 4.5f);
    EXPECT_EQ (p.colour.typedParameter()->getIndex(), 2);
    EXPECT_TRUE (p.enabled.typedParameter()->get()); // absent from "Params": its default
    // The version comes from the blob, not from the running build.
    EXPECT_EQ (p.state.version, (plugins::StateVersion { 0, 8, 1 }));
}

TEST (SoundEngineeringPlugin, BadBlobsLeaveTheStateAsItWasAndNeverThrow)
{
    TestPlugin reference;
    makeDistinct (reference);
    const auto good = save (reference);

    struct Case
    {
        const char* name;
        std::string blob;
    };
    // The last four rows fail partway. In the conversion case, colour is valid and "0.x" fails
    // only after it, so applying values as they are read would leave colour at Warm. In the
    // preference case, the dynamic state is readable before "eleven" fails as a number. Both need
    // the whole load to be undone or held back.
    const Case cases[] = {
        { "empty", "" },
        { "a NUL only", std::string (1, '\0') },
        { "truncated", good.substr (0, good.size() / 2) },
        { "the first byte only", good.substr (0, 1) },
        { "not XML", "\x89PNG\r\n\x1A\n" },
        { "XML of another kind", R"(<html><body Params="x"/></html>)" },
        { "a preset-like document", R"(<Preset><Params><gain RealWorld="1"/></Params></Preset>)" },
        // Parsed and ours, but cannot be applied whole.
        { "a non-string Version", R"(<Root><Params/><Version/></Root>)" },
        { "attributes beside Element children", R"(<Root A="1"><Element/></Root>)" },
        { "an invalid conversion after a parameter", R"(<Root><Params><colour RealWorld="Warm"/><gain Value="0.x"/></Params></Root>)" },
        { "an invalid preference after the GUI", R"(<Root><GUI dynamic_state_storage="{&quot;k&quot;:1}"/><Preferences level="eleven"/></Root>)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TestPlugin p;
        // The plug-in starts away from its defaults; otherwise a failed load that reset it would
        // look the same as one that left it alone.
        makeDistinct (p);
        const auto before = t2test::imageOf (p);
        EXPECT_NO_THROW (load (p, c.blob));
        EXPECT_TRUE (t2test::imageOf (p) == before);
    }

    // A null pointer with a size is ignored too.
    TestPlugin p;
    makeDistinct (p);
    const auto before = t2test::imageOf (p);
    EXPECT_NO_THROW (p.setStateInformation (nullptr, 10));
    EXPECT_TRUE (t2test::imageOf (p) == before);
}

TEST (SoundEngineeringPlugin, IntegersBeyondThirtyTwoBitsSaveWholeAndReadBackWhole)
{
    TestPlugin source;
    source.state.gui.setDynamicStateValue ("big", std::int64_t { 4294967301 });
    // This is -(2^53 + 1), the first negative integer a double cannot hold: a detour through
    // double would return -9007199254740992. The value above is 2^32 + 5 and would shrink to 5 in
    // 32 bits.
    source.state.gui.setDynamicStateValue ("low", std::int64_t { -9007199254740993 });
    const auto blob = save (source);
    ASSERT_FALSE (blob.empty()) << "saving raised";
    EXPECT_NE (blob.find (R"(big="4294967301")"), std::string::npos) << blob;

    TestPlugin target;
    load (target, blob);
    // The numbers are compared as integers, so coming back as strings or rounded doubles would
    // fail.
    EXPECT_EQ (target.state.gui.dynamicState, json (R"({"big": 4294967301, "low": -9007199254740993})"));
}

TEST (SoundEngineeringPlugin, ASaveThatCannotBeWrittenLeavesTheBlockAsItWas)
{
    struct FailingState final : plugins::StateBase
    {
        // Declared before the plug-in, this state outlives the pointer the plug-in keeps to it.
        void serialize (serializing::Reflector&) override { throw std::runtime_error ("cannot write"); }
    } failing;
    TestPlugin p;
    p.setState (&failing);
    juce::MemoryBlock block ("keep", 4);
    EXPECT_NO_THROW (p.getStateInformation (block));
    // The exception must be caught inside getStateInformation, and before anything is added to the
    // host's block.
    EXPECT_EQ (std::string (static_cast<const char*> (block.getData()), block.getSize()), "keep");
    p.setState (&p.state);
}

} // namespace sound_engineering_plugin_test
