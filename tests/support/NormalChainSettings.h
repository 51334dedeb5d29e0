#pragma once

// Control settings of the normal chain that several tests and benchmarks run: every stage on,
// neutral controls (nothing but the chain's delay and its strict limiter) and the loud setting.
// Each is a list of plain values (a parameter's own units, a choice's index, 0 or 1 for a switch),
// applied to a chain's own parameter block or to a processor's host parameters.

#include "chain/NormalChainParameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <utility>
#include <vector>

namespace t2test
{
using NormalChainSetting = std::pair<Tessel2::NormalChainParameters::Id, float>;
using NormalChainSettings = std::vector<NormalChainSetting>;

/** Every stage of the chain doing work: Body, Loud 6 dB, Wide, Glow, Silk 2x, the tone controls,
    Clean, Multi, Smooth, Tape and Thick; Calm (at 60 %) and Unity only when asked for. */
inline NormalChainSettings everyStageOn (bool calm, bool unity)
{
    using Id = Tessel2::NormalChainParameters::Id;
    NormalChainSettings s { { Id::body, 50.0f },   { Id::limit, 6.0f },    { Id::wide, 0.4f },      { Id::glow, 40.0f },
                            { Id::silk, 2.0f },    { Id::low, 2.0f },      { Id::mid, -1.5f },      { Id::high, 1.0f },
                            { Id::clean, 1.0f },   { Id::cleanMix, 50.0f }, { Id::calm, calm ? 1.0f : 0.0f },
                            { Id::multiL, -12.0f }, { Id::multiM, -12.0f }, { Id::multiH, -20.0f }, { Id::smooth, 1.0f },
                            { Id::tape, 1.0f },    { Id::thickDrive, 40.0f } };
    if (calm)
        s.push_back ({ Id::calmMix, 60.0f });
    if (unity)
        s.push_back ({ Id::unity, 1.0f });
    return s;
}

/** Neutral controls: every stage that shapes the sound off, the output at 0 dB, so that the chain
    only delays the signal (and limits it with true peak on). */
inline NormalChainSettings neutralControls()
{
    using Id = Tessel2::NormalChainParameters::Id;
    return { { Id::toneOn, 0.0f }, { Id::lowOn, 0.0f }, { Id::midOn, 0.0f }, { Id::highOn, 0.0f }, { Id::thickOn, 0.0f },
             { Id::wideOn, 0.0f }, { Id::loudOn, 0.0f }, { Id::smooth, 0.0f }, { Id::clean, 0.0f }, { Id::calm, 0.0f },
             { Id::tape, 0.0f }, { Id::dcFilter, 0.0f }, { Id::silk, 0.0f }, { Id::glow, 0.0f }, { Id::body, 0.0f },
             { Id::outGain, 0.0f } };
}

/** The loud setting: Loud 12 dB, Silk 2x, Calm on at 50 %, Glow 30 %, Thick drive 50 %, Tape on;
    the other controls at their defaults. */
inline NormalChainSettings loudSetting()
{
    using Id = Tessel2::NormalChainParameters::Id;
    return { { Id::limit, 12.0f }, { Id::silk, 2.0f }, { Id::calm, 1.0f }, { Id::calmMix, 50.0f },
             { Id::glow, 30.0f }, { Id::thickDrive, 50.0f }, { Id::tape, 1.0f } };
}

/** The parameter's ID as the host and the parameter table name it. */
inline juce::String hostParameterId (Tessel2::NormalChainParameters::Id id)
{
    const auto name = Tessel2::NormalChainParameters::descriptions[static_cast<std::size_t> (id)].id;
    return juce::String (name.data(), name.size());
}

/** Stores the settings in a chain's own (unbound) parameter block. */
inline void applySettings (Tessel2::NormalChainParameters& params, const NormalChainSettings& settings)
{
    for (const auto& [id, value] : settings)
        params.setValue (id, value);
}

/** The host parameter of that ID, or null. */
inline juce::RangedAudioParameter* hostParameter (juce::AudioProcessor& processor, const juce::String& id)
{
    for (auto* p : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p); ranged != nullptr && ranged->paramID == id)
            return ranged;
    return nullptr;
}

/** The setting's value as the host hands it to the parameter (0..1), through the processor's own
    parameter range; -1 when the processor has no such parameter. */
inline float normalisedValue (juce::AudioProcessor& processor, const NormalChainSetting& setting)
{
    auto* p = hostParameter (processor, hostParameterId (setting.first));
    return p != nullptr ? p->convertTo0to1 (setting.second) : -1.0f;
}

/** Sets the settings through the processor's host parameters, as a host would (with
    notification); false when one is missing. [message thread] */
inline bool applySettings (juce::AudioProcessor& processor, const NormalChainSettings& settings)
{
    bool all = true;
    for (const auto& setting : settings)
    {
        auto* p = hostParameter (processor, hostParameterId (setting.first));
        if (p == nullptr)
        {
            all = false;
            continue;
        }
        p->setValueNotifyingHost (p->convertTo0to1 (setting.second));
    }
    return all;
}
} // namespace t2test
