#pragma once

#include "plugin/base/ProcessorBase.h"
#include "plugin/state/ParamHolder.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <unordered_map>

namespace core
{
class SoundEngineeringPlugin;
}

namespace Tessel2
{
/** The processor's parameter holders while the product's full registry and its embedded
    parameter table are not part of this build: the holders the processor itself reads (the
    engine selector, the bypass, the snapshot choice, the reference gain and output matching),
    registered in the product's order for them, with the registry's hidden parameter owner.

    Built on the constructing thread, bound once by `bindProductParameters`, then read. */
class ProvisionalParameterRegistry : public plugins::ParamHolderRegistry
{
public:
    ProvisionalParameterRegistry();

    ProvisionalParameterRegistry (const ProvisionalParameterRegistry&) = delete;
    ProvisionalParameterRegistry& operator= (const ProvisionalParameterRegistry&) = delete;

    juce::AudioProcessor* owner = nullptr;
    /** Owns the parameters that are not automatable, so they exist without the host seeing them. */
    core::plugins::ProcessorBase hiddenParameterOwner;

    plugins::ParamHolder<juce::AudioParameterBool> legacyMode { "legacy_mode", *this };
    plugins::ParamHolder<juce::AudioParameterBool> normalPass { "normal_pass", *this };
    plugins::ParamHolder<juce::AudioParameterChoice> snapshotMode { "snapshot_mode", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> referenceGain { "reference_gain", *this };
    plugins::ParamHolder<juce::AudioParameterBool> unity { "unity", *this };
};

/** The registry type the processor holds. */
using ProductParameterRegistry = ProvisionalParameterRegistry;

/** Creates the product's host parameters and binds every holder of the registry to its own, in
    registry order: an automatable parameter is added to the processor (so the host sees it in
    that order) and then entered in the plug-in base's parameter-ID map; any other is entered in
    the map and owned by the registry's hidden owner. Returns false, binding what it can, when a
    holder finds no parameter of its type. Runs once, on the constructing thread. */
[[nodiscard]] bool bindProductParameters (ProductParameterRegistry& registry, core::SoundEngineeringPlugin& processor);
} // namespace Tessel2
