/*
 * Hides parameter switches behind a dip in gain, so that outside synchronise the applied values
 * change only at zero gain. Each block first compares the live parameters with the pending values,
 * where a difference starts a fade-out, then swaps pending into applied if the gain already rested
 * at 0, and last applies the ramp. A reader that asks before process has run for a block still
 * gets the previous block's values.
 */
#include "legacy/core/dsp/Ducker.h"

#include "dsp/filters/SmoothValue.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <array>

namespace tessel2_legacy_core::dsp
{
Ducker::Ducker (std::shared_ptr<SpecWrapper> specToUse) : SpecListener (std::move (specToUse), "Ducker")
{
    Ducker::specChanged();
}

void Ducker::specChanged()
{
    ramp.setStepsToTarget (core::SmoothValue::rampLengthInSamples (static_cast<double> (rampMs) * getSpec().samplesPerMs));
    synchronise();
}

void Ducker::watch (juce::RangedAudioParameter& parameter)
{
    if (find (parameter) != nullptr)
        return;
    if (entries.size() == entries.capacity())
        entries.reserve (entries.size() + 4);
    const float value = parameter.getValue();
    // Both values start equal to the live one, so watching a parameter starts no fade by itself.
    entries.push_back ({ value, value, &parameter });
}

void Ducker::synchronise() noexcept
{
    for (auto& entry : entries)
    {
        const float value = entry.parameter->getValue();
        entry.applied = value;
        entry.pending = value;
    }
    ramp.setCurrentAndTargetValue (1.0f);
}

void Ducker::process (const core::dsp::DspBuffer& block) noexcept
{
    for (auto& entry : entries)
    {
        const float value = entry.parameter->getValue();
        // Compared with pending, not applied, so a switch already noted does not set the target
        // again on every block of its fade-out.
        if (soda::SmoothedValue<float>::sameValue (value, entry.pending))
            continue;
        entry.pending = value;
        ramp.setTargetValue (0.0f);
    }

    // The target test limits the swap to once per duck, since afterwards the target is 1 while the
    // gain may still be 0. At 48 kHz the 50 ms ramp is 2400 samples: with blocks of 512 it ends
    // within the fifth block, and the swap comes at the start of the sixth.
    if (ramp.getCurrentValue() == 0.0f && ramp.getTargetValue() == 0.0f)
    {
        for (auto& entry : entries)
            entry.applied = entry.pending;
        ramp.setTargetValue (1.0f);
    }

    const int channels = std::clamp (block.getNumChannels(), 0, 8);
    const int n = block.getNumSamples();
    if (n <= 0)
        return;
    std::array<float*, 8> pointers {};
    for (int c = 0; c < channels; ++c)
        pointers[static_cast<std::size_t> (c)] = block.getWritePointer (c);
    ramp.applyGain (std::span<float* const> (pointers.data(), static_cast<std::size_t> (channels)), static_cast<std::size_t> (n));
}

const Ducker::Entry* Ducker::find (const juce::RangedAudioParameter& parameter) const noexcept
{
    for (const auto& entry : entries)
        if (entry.parameter == &parameter)
            return &entry;
    return nullptr;
}

float Ducker::appliedValue (const juce::RangedAudioParameter& parameter) const noexcept
{
    if (const auto* entry = find (parameter))
        return entry->applied;
    return parameter.getValue();
}

float Ducker::plainValue (const juce::RangedAudioParameter& parameter) const noexcept
{
    return parameter.convertFrom0to1 (appliedValue (parameter));
}
} // namespace tessel2_legacy_core::dsp
