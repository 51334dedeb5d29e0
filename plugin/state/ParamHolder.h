#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <vector>

namespace plugins
{
class ParamHolderBase;

/** The holders of one plug-in's host parameters: every holder in registration order, and by
    parameter ID in ID order (the order the state writes "Params" in). Holders enter themselves
    when they are constructed. It does not own them; a product registry keeps them as members
    declared after this part, so they go first. Built on the constructing thread, then read. */
struct ParamHolderRegistry
{
    std::vector<ParamHolderBase*> holders;
    std::map<juce::String, ParamHolderBase*> holdersById;

    /** The holder registered last under the ID, or null. */
    [[nodiscard]] ParamHolderBase* find (const juce::String& parameterId) const;
};

/** Binds a parameter ID to the host parameter created for it, and says in which modes the
    state saves it: presets (mode 0) take holders with the preset flag, the host session
    (mode 1) those with the session flag. The owning processor may copy the flags from the
    parameter's description. */
class ParamHolderBase
{
public:
    /** Appends itself to the registry; an earlier holder with the same ID is replaced in the
        map (the vector keeps both). */
    ParamHolderBase (juce::String parameterId, ParamHolderRegistry& registry);
    virtual ~ParamHolderBase() = default;

    ParamHolderBase (const ParamHolderBase&) = delete;
    ParamHolderBase& operator= (const ParamHolderBase&) = delete;

    /** Takes the parameter when it is of the holder's type; any other parameter leaves the
        holder unbound. */
    virtual void bind (juce::AudioProcessorParameter* parameter) = 0;
    /** The bound parameter as its own type, or null. */
    [[nodiscard]] virtual juce::RangedAudioParameter* typedParameter() const = 0;
    [[nodiscard]] virtual juce::AudioProcessorParameter* parameter() const = 0;

    /** Whether the state reads and writes this holder in the mode. */
    [[nodiscard]] bool isSelected (int mode) const noexcept { return mode == 0 ? preset : session; }

    const juce::String id;
    bool automatable = true; // not consulted by the state
    bool preset = true;
    bool session = true;
};

/** A holder of one JUCE parameter type (juce::AudioParameterFloat, juce::AudioParameterChoice
    or juce::AudioParameterBool). */
template <typename Parameter>
class ParamHolder final : public ParamHolderBase
{
public:
    using ParamHolderBase::ParamHolderBase;

    void bind (juce::AudioProcessorParameter* parameter) override
    {
        typed = dynamic_cast<Parameter*> (parameter);
    }

    [[nodiscard]] Parameter* typedParameter() const override { return typed; }
    [[nodiscard]] juce::AudioProcessorParameter* parameter() const override { return typed; }

private:
    Parameter* typed = nullptr;
};

extern template class ParamHolder<juce::AudioParameterFloat>;
extern template class ParamHolder<juce::AudioParameterChoice>;
extern template class ParamHolder<juce::AudioParameterBool>;
} // namespace plugins
