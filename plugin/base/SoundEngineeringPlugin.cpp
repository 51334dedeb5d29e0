#include "plugin/base/SoundEngineeringPlugin.h"

#include "plugin/base/PluginStateBlob.h"
#include "plugin/state/StateBase.h"
#include "plugin/update/InfoHolder.h"
#include "runtime/core/UncaughtExceptions.h"
#include "runtime/reflect/SerializingReflector.h"
#include "runtime/xml/XmlWriter.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace core
{
namespace
{
void reportIgnoredState (std::string_view reason) noexcept
{
    std::fprintf (stderr, "[t2] Ignoring a plug-in state that %.*s; the previous state is kept.\n",
                  static_cast<int> (reason.size()), reason.data());
    std::fflush (stderr);
}
} // namespace

SoundEngineeringPlugin::SoundEngineeringPlugin (const BusesProperties& buses)
    : ProcessorBase (buses),
      parametersTree ("PARAMETERS"),
      rootTree ("ROOT"),
      infoHolder (product::InfoHolder::getInstance()),
      latencyReporter (*this)
{
    jassert (infoHolder != nullptr);
    rootTree.appendChild (parametersTree, nullptr);
    tempTree = juce::ValueTree ("PLUG_TEMP");
}

SoundEngineeringPlugin::~SoundEngineeringPlugin() = default;

const juce::String SoundEngineeringPlugin::getName() const { return "Tessel 2"; }

void SoundEngineeringPlugin::getStateInformation (juce::MemoryBlock& destData)
{
    if (state == nullptr)
        return;
    try
    {
        Miro::Json::Value document;
        serializing::Reflector writer (document, serializing::Reflector::write, 1);
        state->serialize (writer);

        auto text = Miro::Xml::toString (jsonToXmlElement (document, stateRootName));
        text.push_back ('\0');
        destData.append (text.data(), text.size());
    }
    catch (...)
    {
        logUncaughtException ("saving the plug-in state (nothing was written)");
    }
}

void SoundEngineeringPlugin::setStateInformation (const void* data, int sizeInBytes)
{
    if (state == nullptr || data == nullptr || sizeInBytes <= 0)
        return;
    try
    {
        const auto root = parseStateXml (data, static_cast<std::size_t> (sizeInBytes));
        if (! root)
        {
            reportIgnoredState ("is not well-formed XML");
            return;
        }
        if (! isPluginStateRoot (*root))
        {
            reportIgnoredState ("is XML of another kind");
            return;
        }
        state->restore (xmlElementToJson (*root), 1);
    }
    catch (...)
    {
        logUncaughtException ("restoring the plug-in state (the previous state is kept)");
    }
}

bool SoundEngineeringPlugin::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto input = layouts.getMainInputChannelSet();
    const auto output = layouts.getMainOutputChannelSet();
    if (input.isDisabled() || output.isDisabled())
        return false;
    return input == output && (output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo());
}

void SoundEngineeringPlugin::checkPoint() {}

void SoundEngineeringPlugin::createGuiParameters() {}

void SoundEngineeringPlugin::onParameterChangedFromEditor (const juce::String&) {}

void SoundEngineeringPlugin::onParameterResetFromEditor (const juce::String&) {}

void SoundEngineeringPlugin::onPresetLoaded (const juce::ValueTree&) {}

std::vector<std::pair<juce::String, float>> SoundEngineeringPlugin::getLinkedParameterChanges (const juce::String&)
{
    return {};
}
} // namespace core
