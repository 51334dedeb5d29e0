// A session saved and restored through the built VST3 in JUCE's hosting, as a host does with a
// project: every parameter and every snapshot value comes back, at the precision the blob keeps
// (the snapshot-covered parameters exactly, through their normalised values; the others on the
// grid of their display texts).

#include "plugin/base/PluginStateBlob.h"
#include "runtime/json/Json.h"
#include "runtime/xml/XmlWriter.h"
#include "tests/processor/PluginHostingSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace state_round_trip_hosting_test
{

#if ! defined (T2_VST3_BINARY)
TEST (StateRoundTripHosting, NeedsThePluginBuild) { GTEST_SKIP() << "built without the plug-in formats"; }
#else

namespace
{
std::unique_ptr<juce::AudioPluginInstance> loadVst3()
{
    auto instance = t2test::loadVst3 (48000.0, 256);
    if (instance != nullptr)
    {
        instance->setRateAndBufferSizeDetails (48000.0, 256);
        instance->prepareToPlay (48000.0, 256);
    }
    return instance;
}

using t2test::runBlocks;

// JUCE's VST3 host keeps the component's state, which is the plug-in's own blob, as Base64 text
// in an element "IComponent" of its own document.
juce::MemoryBlock pluginBlobOf (const juce::MemoryBlock& hostState)
{
    juce::MemoryBlock blob;
    if (const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize())))
        if (auto* component = xml->getChildByName ("IComponent"))
            (void) blob.fromBase64Encoding (component->getAllSubText());
    return blob;
}

juce::MemoryBlock withPluginBlob (const juce::MemoryBlock& hostState, const juce::MemoryBlock& blob)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize()));
    juce::MemoryBlock result;
    if (xml == nullptr || xml->getChildByName ("IComponent") == nullptr)
        return result;
    auto* component = xml->getChildByName ("IComponent");
    component->deleteAllTextElements();
    component->addTextElement (blob.toBase64Encoding());
    juce::AudioProcessor::copyXmlToBinary (*xml, result);
    return result;
}

Miro::Json::Value documentOf (const juce::MemoryBlock& hostState)
{
    const auto blob = pluginBlobOf (hostState);
    const auto root = core::parseStateXml (blob.getData(), blob.getSize());
    return root ? core::xmlElementToJson (*root) : Miro::Json::Value();
}

juce::MemoryBlock hostStateOf (const juce::MemoryBlock& hostState, const Miro::Json::Value& document)
{
    auto text = Miro::Xml::toString (core::jsonToXmlElement (document, core::stateRootName));
    text.push_back ('\0');
    return withPluginBlob (hostState, juce::MemoryBlock (text.data(), text.size()));
}

double number (const Miro::Json::Value& value) { return value.isString() ? std::stod (value.asString()) : value.asDouble(); }

/** A value on a 1/64 grid, exact in every format on the way, different for each index. */
double gridValue (std::size_t index, std::size_t salt) { return static_cast<double> ((index * salt) % 60 + 2) / 64.0; }

TEST (StateRoundTripHosting, KeepsEveryParameterAndSnapshotThroughTheVst3)
{
    auto source = loadVst3();
    auto target = loadVst3();
    ASSERT_NE (source, nullptr);
    ASSERT_NE (target, nullptr);

    // A session with every parameter and every snapshot value set apart from the others.
    juce::MemoryBlock initial;
    source->getStateInformation (initial);
    auto session = documentOf (initial);
    ASSERT_TRUE (session.isObject());
    const auto covered = Miro::Json::parse (session.at ("ModeSnapshots").asString());
    ASSERT_TRUE (covered.isObject());
    ASSERT_EQ (covered.asObject().size(), 71u);

    Miro::Json::Object snapshots;
    std::size_t index = 0;
    auto& params = session.at ("Params").asObject();
    for (auto& [id, entry] : params)
    {
        ++index;
        if (covered.find (id) != nullptr)
        {
            entry = Miro::Json::Object { { "Value", gridValue (index, 37) } };
            snapshots[id] = Miro::Json::Array { gridValue (index, 11), gridValue (index, 13), gridValue (index, 17) };
        }
    }
    params["reference_gain"] = Miro::Json::Object { { "RealWorld", "-9.6 dB" } };
    params["snapshot_mode"] = Miro::Json::Object { { "RealWorld", "B" } };
    params["unity"] = Miro::Json::Object { { "Value", 1.0 } };
    session.asObject()["ModeSnapshots"] = Miro::Json::toString (Miro::Json::Value (snapshots));

    const auto crafted = hostStateOf (initial, session);
    ASSERT_GT (crafted.getSize(), 0u);
    source->setStateInformation (crafted.getData(), static_cast<int> (crafted.getSize()));
    runBlocks (*source);

    juce::MemoryBlock saved;
    source->getStateInformation (saved);
    target->setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    runBlocks (*target);
    juce::MemoryBlock again;
    target->getStateInformation (again);

    // The snapshots exactly, and the restored instance saves what it was given.
    const auto restored = documentOf (again);
    const auto restoredSnapshots = Miro::Json::parse (restored.at ("ModeSnapshots").asString());
    for (const auto& [id, values] : snapshots)
    {
        SCOPED_TRACE (id);
        const auto* back = restoredSnapshots.find (id);
        ASSERT_NE (back, nullptr);
        ASSERT_EQ (back->asArray().size(), 3u);
        for (std::size_t slot = 0; slot < 3; ++slot)
            EXPECT_EQ (number (back->asArray()[slot]), number (values.asArray()[slot]));
    }
    EXPECT_EQ (again, saved);

    // Every parameter as the host sees it, source against target.
    const auto& sourceParameters = source->getParameters();
    const auto& targetParameters = target->getParameters();
    ASSERT_EQ (sourceParameters.size(), targetParameters.size());
    std::map<juce::String, float> byName;
    for (int i = 0; i < sourceParameters.size(); ++i)
    {
        const auto name = sourceParameters[i]->getName (256);
        SCOPED_TRACE (name);
        const float before = sourceParameters[i]->getValue();
        const float after = targetParameters[i]->getValue();
        byName[name] = after;
        if (name == "Reference Gain")
            EXPECT_NEAR (after * 48.0f, before * 48.0f, 0.01f); // dB over the 48 dB range
        else
            EXPECT_EQ (after, before);
    }

    // And the load did arrive: a continuous parameter on its grid value, the level, the
    // selector and the switch.
    EXPECT_EQ (byName.at ("Wide"), static_cast<float> (number (restored.at ("Params").at ("wide").at ("Value"))));
    EXPECT_NEAR (byName.at ("Reference Gain") * 48.0f - 24.0f, -9.6f, 0.01f);
    EXPECT_EQ (byName.at ("Snapshot"), 0.5f);
    EXPECT_EQ (byName.at ("Unity"), 1.0f);

    for (auto* plugin : { source.get(), target.get() })
        plugin->releaseResources();
}
} // namespace
#endif

} // namespace state_round_trip_hosting_test
