#pragma once

#include "plugin/state/ParamHolder.h"

#include <juce_audio_processors/juce_audio_processors.h>


namespace Tessel2::driver
{
// Lock-free reads of the host parameters' current values for the audio thread; an unbound
// holder reads as off / 0.

inline bool isOn (const plugins::ParamHolder<juce::AudioParameterBool>& holder) noexcept
{
    const auto* p = holder.typedParameter();
    return p != nullptr && p->get();
}

inline float plainValue (const plugins::ParamHolder<juce::AudioParameterFloat>& holder) noexcept
{
    const auto* p = holder.typedParameter();
    return p != nullptr ? p->get() : 0.0f;
}

inline float normalisedValue (const plugins::ParamHolder<juce::AudioParameterFloat>& holder) noexcept
{
    const juce::AudioProcessorParameter* p = holder.typedParameter();
    return p != nullptr ? p->getValue() : 0.0f;
}

/** The choice index rounded to the nearest integer. */
inline int choiceIndex (const plugins::ParamHolder<juce::AudioParameterChoice>& holder) noexcept
{
    const auto* p = holder.typedParameter();
    return p != nullptr ? p->getIndex() : 0;
}
} // namespace Tessel2::driver
