/*
 * Checks a parameter registry against a fixed list of 74 ids and holder types: first unbound, then
 * bound to a plug-in from a JSON table, then through a save and restore of state. The table is
 * also read from web/common/Parameters.json by a relative path, so the working directory must be
 * the one that contains web. RegistryPlugin supplies the plug-in, registry and state for the
 * binding tests, where descriptions are matched to holders and their parameters reach the
 * plug-in's list and id map. The last two tests edit the table before the bind, to fix what
 * becomes of missing, mistyped, extra and non-automatable entries.
 */
#include "processor/ParameterRegistry.h"

#include "editor/resources/EmbeddedResources.h"
#include "plugin/base/SoundEngineeringPlugin.h"
#include "plugin/state/StateBase.h"
#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace parameter_registry_test
{

namespace
{
// Stands for the three JUCE parameter classes that hasKind tells apart. The kind follows the class
// and not the purpose: midEqSelect is real, while ts1_midEqSelect is a choice.
enum class Kind
{
    boolean,
    real,
    choice
};

/** The host's parameter order, with each holder's type. */
const std::vector<std::pair<const char*, Kind>> registryOrder {
    { "legacy_mode", Kind::boolean },
    { "ts1_wide", Kind::real }, { "ts1_peakLevel", Kind::real }, { "ts1_tapeOn", Kind::boolean }, { "ts1_tapeMix", Kind::real },
    { "ts1_outputGain", Kind::real }, { "ts1_inputGain", Kind::real }, { "ts1_calm", Kind::boolean }, { "ts1_calm2", Kind::boolean },
    { "ts1_calmMix", Kind::real }, { "ts1_clean", Kind::boolean }, { "ts1_cleanMix", Kind::real }, { "ts1_monitorMode", Kind::choice },
    { "ts1_thick", Kind::boolean }, { "ts1_thickMix", Kind::real }, { "ts1_highEq", Kind::real }, { "ts1_midEq", Kind::real },
    { "ts1_lowEq", Kind::real }, { "ts1_smooth", Kind::boolean }, { "ts1_smoothAmount", Kind::real }, { "ts1_multiCompOn", Kind::boolean },
    { "ts1_multiCompL", Kind::real }, { "ts1_multiCompM", Kind::real }, { "ts1_MultiCompH", Kind::real }, { "ts1_lowOn", Kind::boolean },
    { "ts1_midOn", Kind::boolean }, { "ts1_highOn", Kind::boolean }, { "ts1_loudOn", Kind::boolean }, { "ts1_wideOn", Kind::boolean },
    { "ts1_midEqSelect", Kind::choice },
    { "normal_pass", Kind::boolean }, { "stereo_link", Kind::boolean }, { "dc_filter", Kind::boolean }, { "in_gain", Kind::real },
    { "out_gain", Kind::real }, { "limit", Kind::real }, { "body_on", Kind::boolean }, { "body", Kind::real }, { "release_hold", Kind::real },
    { "wide", Kind::real }, { "silk", Kind::choice }, { "low", Kind::real }, { "mid", Kind::real }, { "high", Kind::real },
    { "low_on", Kind::boolean }, { "mid_on", Kind::boolean }, { "high_on", Kind::boolean }, { "wide_on", Kind::boolean },
    { "loud_on", Kind::boolean }, { "midEqSelect", Kind::real }, { "monitor_mode", Kind::choice }, { "tone_on", Kind::boolean },
    { "box_tone", Kind::real }, { "clean", Kind::boolean }, { "clean_mix", Kind::real }, { "calm", Kind::boolean }, { "calm_mix", Kind::real },
    { "multi_l", Kind::real }, { "multi_m", Kind::real }, { "multi_h", Kind::real }, { "smooth", Kind::boolean },
    { "smooth_amount", Kind::real }, { "tape", Kind::boolean }, { "tape_style", Kind::real }, { "tape_amount", Kind::real },
    { "thick_on", Kind::boolean }, { "thick_mood", Kind::real }, { "thick_drive", Kind::real }, { "thick_tone", Kind::real },
    { "glow_on", Kind::boolean }, { "glow", Kind::real },
    { "snapshot_mode", Kind::choice }, { "reference_gain", Kind::real }, { "unity", Kind::boolean },
};

// Tests the class by dynamic_cast, which gives null for another class and also for a null p, so
// both come out as false.
bool hasKind (juce::AudioProcessorParameter* p, Kind kind)
{
    switch (kind)
    {
        case Kind::boolean: return dynamic_cast<juce::AudioParameterBool*> (p) != nullptr;
        case Kind::real: return dynamic_cast<juce::AudioParameterFloat*> (p) != nullptr;
        case Kind::choice: return dynamic_cast<juce::AudioParameterChoice*> (p) != nullptr;
    }
    // Reached only with a value outside the three enumerators.
    return false;
}

/** A plug-in that holds the registry the way the product's processor does. */
struct RegistryPlugin final : core::SoundEngineeringPlugin
{
    RegistryPlugin()
        : core::SoundEngineeringPlugin (BusesProperties()
                                            .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                            .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        // The state works through plain pointers to the registry and its owner, so both are filled
        // in before the base class is given the state.
        state.registry = &registry;
        state.owner = this;
        setState (&state);
    }
    // The members are destroyed before the base class, so the base has to let go of the state
    // while it still exists.
    ~RegistryPlugin() override { setState (nullptr); }

    // Declared ahead of state, hence destroyed after it, so that the pointer held in state does
    // not outlive the registry.
    Tessel2::ParameterRegistry registry;
    plugins::StateBase state;
};

// Binary mode keeps line ends as they are, which the byte comparison with the embedded table
// needs. A file that cannot be opened gives an empty string and no error.
std::string fileText (const char* path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// The cast is to a reference, so a parameter without an id throws std::bad_cast instead of
// returning an empty id.
juce::String idOf (juce::AudioProcessorParameter* p)
{
    return dynamic_cast<juce::AudioProcessorParameterWithID&> (*p).getParameterID();
}
} // namespace

// Before any bind the holders already exist in host order under their ids, each with no parameter
// attached.
TEST (ParameterRegistry, HoldsTheProductsParametersInHostOrder)
{
    Tessel2::ParameterRegistry registry;
    ASSERT_EQ (registry.holders.size(), registryOrder.size());
    // As many ids as holders means that no two holders share one: a duplicate would collapse into
    // a single map entry.
    ASSERT_EQ (registry.holdersById.size(), 74u);
    for (std::size_t i = 0; i < registryOrder.size(); ++i)
    {
        EXPECT_EQ (registry.holders[i]->id, registryOrder[i].first);
        EXPECT_EQ (registry.holdersById.at (registryOrder[i].first), registry.holders[i]);
        EXPECT_EQ (registry.holders[i]->parameter(), nullptr);
    }
    // The argument true asks for input buses and false for output buses.
    EXPECT_EQ (registry.hiddenParameterOwner.getBusCount (true), 1);
    EXPECT_EQ (registry.hiddenParameterOwner.getBusCount (false), 1);
    EXPECT_EQ (registry.hiddenParameterOwner.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (registry.hiddenParameterOwner.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (registry.hiddenParameterOwner.getChannelCountOfBus (true, 0), 2);
}

TEST (ParameterRegistry, TheEmbeddedTableIsThePagesFile)
{
    const auto onDisk = fileText ("web/common/Parameters.json");
    // An empty text would also mean an unreadable file, so the comparison stops here.
    ASSERT_FALSE (onDisk.empty());
    semacro::ensureEmbeddedResourceIndex();
    // The doubled slash and the trailing one have to be tolerated by the lookup, which must still
    // find the table.
    const auto embedded = semacro::lookupEmbeddedResource ("/common//Parameters.json/");
    ASSERT_NE (embedded.data, nullptr);
    EXPECT_EQ (std::string (embedded.data, embedded.size), onDisk);
    // The terminator lies one past the counted bytes: size leaves it out, so the comparison above
    // does not see it.
    EXPECT_EQ (embedded.data[embedded.size], '\0') << "a NUL byte follows the bytes";
}

// After a bind the same parameter object is reachable from the host's list, the holder, the id map
// and the description; the loop compares all four by pointer for every position.
TEST (ParameterRegistry, BindsTheEmbeddedTableInHostOrder)
{
    RegistryPlugin plugin;
    plugin.registry.bind (Tessel2::ParameterRegistry::readEmbeddedDescriptions(), plugin);

    const auto& hostParameters = plugin.getParameters();
    ASSERT_EQ (hostParameters.size(), 74);
    EXPECT_EQ (plugin.registry.hiddenParameterOwner.getParameters().size(), 0) << "every parameter is automatable";
    EXPECT_EQ (plugin.parameterIdMap.size(), 74u);
    // The plug-in points at the registry's own map and not at a copy, so the registry must stay in
    // place while the plug-in uses it.
    EXPECT_EQ (plugin.parameterDescriptions, &plugin.registry.descriptions);
    EXPECT_EQ (plugin.registry.descriptions.size(), 74u);

    for (int i = 0; i < hostParameters.size(); ++i)
    {
        const auto& [id, kind] = registryOrder[static_cast<std::size_t> (i)];
        SCOPED_TRACE (id);
        auto* p = hostParameters[i];
        EXPECT_EQ (idOf (p), id);
        EXPECT_TRUE (hasKind (p, kind));
        EXPECT_EQ (plugin.registry.holders[static_cast<std::size_t> (i)]->parameter(), p);
        EXPECT_EQ (plugin.parameterIdMap.at (id), p);
        EXPECT_EQ (plugin.registry.descriptions.at (id).parameter, p);
    }
    // These positions are spelled out apart from registryOrder, so a reordering made there and in
    // the registry alike still fails. Index 30 comes after legacy_mode and the 29 ts1_ ids.
    EXPECT_EQ (idOf (hostParameters[0]), "legacy_mode");
    EXPECT_EQ (idOf (hostParameters[30]), "normal_pass");
    EXPECT_EQ (idOf (hostParameters[73]), "unity");

    // Version hints as the table gives them.
    const std::pair<const char*, int> versions[] {
        { "unity", 5 }, { "reference_gain", 4 }, { "snapshot_mode", 4 }, { "ts1_midEqSelect", 3 }, { "ts1_monitorMode", 2 },
        { "ts1_midEq", 2 }, { "ts1_lowOn", 2 }, { "ts1_midOn", 2 }, { "ts1_highOn", 2 }, { "ts1_loudOn", 2 },
        { "ts1_wideOn", 2 }, { "legacy_mode", 1 }, { "out_gain", 1 }, { "midEqSelect", 1 },
    };
    for (const auto& [id, version] : versions)
        EXPECT_EQ (plugin.parameterIdMap.at (id)->getVersionHint(), version) << id;

    // Returns a copy of the list; a parameter that is not a choice throws std::bad_cast here.
    const auto choicesOf = [&] (const char* id) { return dynamic_cast<juce::AudioParameterChoice&> (*plugin.parameterIdMap.at (id)).choices; };
    // The two monitor lists hold the same six names with the last two swapped: index 4 is "N-10"
    // here and "Phone" in ts1_monitorMode, so an index cannot be carried from one to the other.
    EXPECT_EQ (choicesOf ("monitor_mode"), (juce::StringArray { "Monitor", "Dim", "Mono", "Band", "N-10", "Phone" }));
    EXPECT_EQ (choicesOf ("ts1_monitorMode"), (juce::StringArray { "Monitor", "Dim", "Mono", "Band", "Phone", "N-10" }));
    EXPECT_EQ (choicesOf ("silk"), (juce::StringArray { "off", "1x", "2x", "3x" }));
    EXPECT_TRUE (plugin.parameterIdMap.at ("snapshot_mode")->isMetaParameter());
    // Nothing has set a value since the bind, so get returns the default, in real units and not as
    // 0 to 1.
    EXPECT_EQ (plugin.registry.outGain.typedParameter()->get(), -0.1f);
    EXPECT_EQ (plugin.registry.referenceGain.typedParameter()->range.start, -24.0f);
    EXPECT_FALSE (plugin.registry.legacyMode.typedParameter()->get());
}

TEST (ParameterRegistry, TheStateSavesEveryBoundParameter)
{
    RegistryPlugin plugin;
    plugin.registry.bind (Tessel2::ParameterRegistry::readEmbeddedDescriptions(), plugin);
    // The host call takes a normalised value, so -3 must go through the parameter's own range
    // first.
    plugin.registry.outGain.typedParameter()->setValueNotifyingHost (plugin.registry.outGain.typedParameter()->convertTo0to1 (-3.0f));

    Miro::Json::Value saved;
    serializing::Reflector writer (saved, serializing::Reflector::write, 1);
    plugin.state.serialize (writer);
    const auto& params = saved.at ("Params").asObject();
    EXPECT_EQ (params.size(), 74u);
    // RealWorld holds display text and not a number: -3 is saved as "-3.00 dB", and the float
    // parameter thick_mood as a word. The three below were not touched and show their defaults.
    EXPECT_EQ (params.at ("out_gain").at ("RealWorld"), Miro::Json::Value ("-3.00 dB"));
    EXPECT_EQ (params.at ("thick_mood").at ("RealWorld"), Miro::Json::Value ("dense"));
    EXPECT_EQ (params.at ("tape_amount").at ("RealWorld"), Miro::Json::Value ("50%"));
    EXPECT_EQ (params.at ("silk").at ("RealWorld"), Miro::Json::Value ("off"));

    // A second plug-in starts from the default of -0.1, so reading -3 from it at the end can only
    // come from the restore.
    RegistryPlugin other;
    other.registry.bind (Tessel2::ParameterRegistry::readEmbeddedDescriptions(), other);
    other.state.restore (saved, 1);
    EXPECT_EQ (other.registry.outGain.typedParameter()->get(), -3.0f);
}

// The entries may sit under "parameters" or directly at the top level. In the first form the
// neighbouring schemaVersion must not be counted as a parameter, hence a size of 1 for both.
TEST (ParameterRegistry, ReadsATableWithOrWithoutItsParametersMember)
{
    const auto whole = Tessel2::ParameterRegistry::readDescriptions (R"({"parameters": {"a": {"type": "BOOL"}}, "schemaVersion": 2})");
    const auto bare = Tessel2::ParameterRegistry::readDescriptions (R"({"a": {"type": "BOOL"}})");
    ASSERT_EQ (whole.size(), 1u);
    ASSERT_EQ (bare.size(), 1u);
    EXPECT_EQ (whole.at ("a").typeCode, bare.at ("a").typeCode);
    // The descriptions hold raw pointers and no bind has taken these parameters over, so the test
    // deletes them itself.
    delete whole.at ("a").parameter;
    delete bare.at ("a").parameter;

    // Broken JSON, empty text and a root that is not an object each give an empty map and no
    // exception.
    EXPECT_TRUE (Tessel2::ParameterRegistry::readDescriptions ("{ not json").empty());
    EXPECT_TRUE (Tessel2::ParameterRegistry::readDescriptions ("").empty());
    EXPECT_TRUE (Tessel2::ParameterRegistry::readDescriptions ("[1, 2]").empty());
}

TEST (ParameterRegistry, ATableThatDoesNotFitNamesTheUnboundHoldersAndLeaksNothing)
{
    // The table lacks "unity", gives "limit" another type and adds an entry no holder claims.
    auto text = fileText ("web/common/Parameters.json");
    auto document = Miro::Json::parse (text);
    auto& table = document.at ("parameters").asObject();
    table.erase ("unity");
    table["limit"] = Miro::Json::Object { { "type", "BOOL" }, { "name", "Loud" } };
    table["extra"] = Miro::Json::Object { { "type", "FLOAT" }, { "name", "Extra" } };
    auto descriptions = Tessel2::ParameterRegistry::readDescriptions (Miro::Json::toString (document, 0));
    // Still 74: one entry erased, one added and "limit" replaced in place, so the size alone does
    // not reveal the mismatch.
    ASSERT_EQ (descriptions.size(), 74u);

    // Declared outside the try block so that the partly bound plug-in can be examined after the
    // exception.
    RegistryPlugin plugin;
    try
    {
        plugin.registry.bind (std::move (descriptions), plugin);
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ (std::string (e.what()), "The parameter table does not describe these parameters with their types: limit, unity.");
    }
    // A failed bind is not rolled back: of the 74 holders, all but "limit" and "unity" keep their
    // parameters on the host.
    EXPECT_EQ (plugin.getParameters().size(), 72);
    EXPECT_EQ (plugin.registry.limit.parameter(), nullptr);
    EXPECT_EQ (plugin.registry.unity.parameter(), nullptr);
    EXPECT_EQ (plugin.registry.descriptions.at ("extra").parameter, nullptr) << "deleted, not dangling";
    EXPECT_EQ (plugin.registry.descriptions.at ("limit").parameter, nullptr);
    EXPECT_EQ (plugin.parameterIdMap.count ("limit"), 0u);
}

// Clearing "automatable" moves a parameter from the host's list to the hidden owner, where the id
// map still finds it. Clearing "session" only changes that flag on the holder: "glow" stays with
// the host, so the count is 74 - 1 = 73, and its preset flag remains set.
TEST (ParameterRegistry, ParametersKeptOffTheHostGoToTheHiddenOwner)
{
    auto document = Miro::Json::parse (fileText ("web/common/Parameters.json"));
    document.at ("parameters").at ("reference_gain").asObject()["automatable"] = false;
    document.at ("parameters").at ("glow").asObject()["session"] = false;
    RegistryPlugin plugin;
    plugin.registry.bind (Tessel2::ParameterRegistry::readDescriptions (Miro::Json::toString (document, 0)), plugin);

    EXPECT_EQ (plugin.getParameters().size(), 73);
    ASSERT_EQ (plugin.registry.hiddenParameterOwner.getParameters().size(), 1);
    EXPECT_EQ (plugin.registry.hiddenParameterOwner.getParameters()[0], plugin.parameterIdMap.at ("reference_gain"));
    EXPECT_FALSE (plugin.registry.referenceGain.automatable);
    EXPECT_FALSE (plugin.registry.glow.session);
    EXPECT_TRUE (plugin.registry.glow.preset);
}

} // namespace parameter_registry_test
