#pragma once

// An engine of the first edition on a spec of its own, brought to a rate as the chain build does,
// with its parameters set by plain value; for the tests of its stages.

#include "editor/resources/BinaryData.h"
#include "legacy/core/SpecWrapper.h"
#include "legacy/tessel/Processors.h"
#include "legacy/tessel/params/Parameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>

namespace t2test::legacy
{
/** Sets a parameter of the set to a plain value (through its range). */
inline void setPlain (juce::RangedAudioParameter& parameter, float plain)
{
    parameter.setValue (parameter.convertTo0to1 (plain));
}

inline void setSwitch (juce::RangedAudioParameter& parameter, bool on)
{
    parameter.setValue (on ? 1.0f : 0.0f);
}

struct Engine
{
    explicit Engine (std::uint64_t factorLog2 = 0, std::int32_t quality = -1)
        : engine (std::make_unique<tessel2_legacy_tessel::Processors> (
            spec, &parameters, BinaryData::NS10NEWShort_wav, static_cast<std::uint64_t> (BinaryData::NS10NEWShort_wavSize),
            BinaryData::phone_wav, static_cast<std::uint64_t> (BinaryData::phone_wavSize), factorLog2,
            quality >= 0 ? quality : (factorLog2 == 0 ? 1 : 0)))
    {
    }

    /** The base spec at `rate` (as the chain build updates it), then a reset and the latency. */
    Engine& at (double rate, int block = 512, int channels = 2)
    {
        spec->update (rate, block, channels);
        engine->reset();
        engine->updateLatency();
        return *this;
    }

    tessel2_legacy_tessel::Processors& operator*() const noexcept { return *engine; }
    tessel2_legacy_tessel::Processors* operator->() const noexcept { return engine.get(); }

    std::shared_ptr<tessel2_legacy_core::SpecWrapper> spec = std::make_shared<tessel2_legacy_core::SpecWrapper>();
    tessel2_legacy_tessel::params::Parameters parameters;
    std::unique_ptr<tessel2_legacy_tessel::Processors> engine;
};
} // namespace t2test::legacy
