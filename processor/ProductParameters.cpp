#include "processor/ProductParameters.h"

#include "plugin/base/SoundEngineeringPlugin.h"

#include <map>
#include <memory>

namespace Tessel2
{
namespace
{
struct Description
{
    std::unique_ptr<juce::RangedAudioParameter> parameter;
    bool automatable = true;
    bool preset = true;
    bool session = true;
};

juce::ParameterID idOf (const char* id, int version = 1) { return juce::ParameterID { id, version }; }

std::map<juce::String, Description> productDescriptions()
{
    std::map<juce::String, Description> d;
    d["legacy_mode"].parameter = std::make_unique<juce::AudioParameterBool> (idOf ("legacy_mode"), "Legacy", false);
    d["normal_pass"].parameter = std::make_unique<juce::AudioParameterBool> (idOf ("normal_pass"), "Bypass", false);
    d["snapshot_mode"].parameter = std::make_unique<juce::AudioParameterChoice> (idOf ("snapshot_mode", 4), "Snapshot",
                                                                                  juce::StringArray { "A", "B", "C" }, 0);
    d["reference_gain"].parameter = std::make_unique<juce::AudioParameterFloat> (
        idOf ("reference_gain", 4), "Reference Gain", juce::NormalisableRange<float> (-24.0f, 24.0f), 0.0f);
    d["unity"].parameter = std::make_unique<juce::AudioParameterBool> (idOf ("unity", 5), "Unity", false);
    return d;
}
} // namespace

ProvisionalParameterRegistry::ProvisionalParameterRegistry()
    : hiddenParameterOwner (core::plugins::ProcessorBase::BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
}

bool bindProductParameters (ProductParameterRegistry& registry, core::SoundEngineeringPlugin& processor)
{
    auto descriptions = productDescriptions();
    bool complete = true;
    for (auto* holder : registry.holders)
    {
        auto& description = descriptions[holder->id];
        holder->bind (description.parameter.get());
        holder->automatable = description.automatable;
        holder->preset = description.preset;
        holder->session = description.session;
        auto* parameter = holder->typedParameter();
        if (parameter == nullptr)
        {
            complete = false;
            continue;
        }
        auto owned = std::move (description.parameter);
        if (holder->automatable)
        {
            processor.addParameter (owned.release());
            processor.parameterIdMap[holder->id] = parameter;
        }
        else
        {
            processor.parameterIdMap[holder->id] = parameter;
            registry.hiddenParameterOwner.addParameter (owned.release());
        }
    }
    return complete;
}
} // namespace Tessel2
