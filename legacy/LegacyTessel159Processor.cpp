#include "legacy/LegacyTessel159Processor.h"

#include "legacy/core/dsp/BufferPoolCollection.h"

#include <algorithm>
#include <cmath>

namespace Tessel2::legacy
{
namespace
{
/** Writes a plain value into a parameter of the set without notifying anyone (the set has no
    listeners, and the audio thread must not take the listener lock). */
void write (juce::RangedAudioParameter* parameter, float plainValue) noexcept
{
    if (parameter != nullptr)
        parameter->setValue (parameter->convertTo0to1 (parameter->getNormalisableRange().snapToLegalValue (plainValue)));
}

void write (juce::RangedAudioParameter* parameter, bool on) noexcept
{
    if (parameter != nullptr)
        parameter->setValue (on ? 1.0f : 0.0f);
}

/** A choice index, limited to the parameter's steps (a negative one gives step 0). */
void write (juce::AudioParameterChoice* parameter, std::int32_t index) noexcept
{
    if (parameter == nullptr)
        return;
    const int last = std::max (0, parameter->choices.size() - 1);
    write (static_cast<juce::RangedAudioParameter*> (parameter), static_cast<float> (std::clamp<std::int32_t> (index, 0, last)));
}
} // namespace

LegacyTessel159Processor::OversamplingRow LegacyTessel159Processor::oversamplingRowFor (int factor) noexcept
{
    switch (std::clamp (factor, 0, 2))
    {
        case 0: return { 0, 1 };
        case 1: return { 2, 0 };
        default: return { 3, 0 };
    }
}

std::int64_t LegacyTessel159Processor::warmUpBlocksFor (double totalSamples, int blockSize) noexcept
{
    if (! (totalSamples > 0.0))
        return 0;
    const double block = static_cast<double> (std::max (1, blockSize));
    return static_cast<std::int64_t> (std::ceil (totalSamples / block));
}

LegacyTessel159Processor::State::~State()
{
    // The engine's blocks leave the spec's listener lists, and stop reading the parameter set,
    // while both are alive.
    engine.reset();
}

LegacyTessel159Processor::LegacyTessel159Processor() : state (std::make_unique<State>()) {}

LegacyTessel159Processor::~LegacyTessel159Processor() = default;

std::shared_ptr<LegacyTessel159Processor> LegacyTessel159Processor::build (int factor, const ChainPrepareRequest& request,
                                                                           const LegacySettings& capturedSettings,
                                                                           const MonitorResponses& responses)
{
    const auto row = oversamplingRowFor (factor);
    const double fs = request.sampleRate;
    const int ch = std::clamp (request.numChannels, 1, 2);
    const int hostBlock = std::max (1, request.blockSize);

    // 1. The wrapper, its record and the parameter set.
    auto chain = std::make_shared<LegacyTessel159Processor>();
    auto& st = *chain->state;
    st.monitorIr = responses.monitorIr;
    st.monitorIrSize = responses.monitorIrSize;
    st.phoneIr = responses.phoneIr;
    st.phoneIrSize = responses.phoneIrSize;
    st.oversamplingExponent = row.exponent;

    // 2.-4. The spec at its placeholder values, its pool collection and the "block" pool: ten
    // two-channel buffers, 10 ms long below a 48-sample block, else following the block size.
    auto spec = std::make_shared<tessel2_legacy_core::SpecWrapper>();
    spec->pools = std::make_unique<tessel2_legacy_core::dsp::BufferPoolCollection> (*spec);
    st.spec = spec;
    spec->pools->addPool ("block", 10, spec->maxBlockSize < 48 ? 10.0 : -1.0);

    // 5., 6. The engine, its telemetry off until the block path sets it.
    st.engine = std::make_unique<tessel2_legacy_tessel::Processors> (spec, &st.parameters, st.monitorIr, st.monitorIrSize, st.phoneIr,
                                                                     st.phoneIrSize, static_cast<std::uint64_t> (row.exponent),
                                                                     static_cast<std::int32_t> (row.quality));
    st.engine->meteringOn.store (false);

    // 7., 8. The current settings into the parameter set and the engine.
    chain->settings = capturedSettings;
    chain->pushParameters();

    // 9., 10. The spec for the request, then reset and latency.
    spec->update (fs, hostBlock, ch);
    st.engine->reset();
    st.engine->updateLatency();

    // 11., 12. Half a second of silence in host-sized blocks.
    core::dsp::DspBuffer buffer;
    buffer.setSize (ch, hostBlock);
    const double total = warmUpSamplesFor (spec->samplesPerMs);
    std::int64_t blocks = 0;
    for (double position = 0.0; total > position; position += hostBlock)
    {
        buffer.clear();
        st.engine->process (buffer, nullptr, nullptr);
        ++blocks;
    }
    chain->warmUpBlocks = blocks;
    st.engine->updateLatency();
    return chain;
}

std::int32_t LegacyTessel159Processor::getLatencySamples() const noexcept
{
    return state->engine != nullptr ? std::max<std::int32_t> (0, state->engine->latencySamples) : 0;
}

void LegacyTessel159Processor::pushParameters() noexcept
{
    auto& p = state->parameters;
    const auto& s = settings;
    write (p.wide.get(), s.wide);
    write (p.peakLevel.get(), s.peakLevel);
    write (p.tapeOn.get(), s.tapeOn);
    write (p.tapeMix.get(), s.tapeMix);
    write (p.outputGain.get(), s.outputGain);
    write (p.inputGain.get(), s.inputGain);
    write (p.calm.get(), s.calm);
    write (p.calm2.get(), s.calm2);
    write (p.calmMix.get(), s.calmMix);
    write (p.clean.get(), s.clean);
    write (p.cleanMix.get(), s.cleanMix);
    write (p.pass.get(), s.pass);
    // The first edition's own level compensation stays off; the engine's unity flag takes its
    // place. The processor plays the monitor modes itself, so the engine's stays at 0.
    write (p.unity.get(), false);
    if (state->engine != nullptr)
        state->engine->unityActive = s.unity;
    write (p.monitorMode.get(), std::int32_t { 0 });
    write (p.thick.get(), s.thick);
    write (p.thickMix.get(), s.thickMix);
    write (p.highEq.get(), s.highEq);
    write (p.midEq.get(), s.midEq);
    write (p.lowEq.get(), s.lowEq);
    write (p.smooth.get(), s.smooth);
    write (p.smoothAmount.get(), s.smoothAmount);
    write (p.multiCompOn.get(), s.multiCompOn);
    write (p.multiCompL.get(), s.multiCompL);
    write (p.multiCompM.get(), s.multiCompM);
    write (p.MultiCompH.get(), s.multiCompH);
    write (p.lowOn.get(), s.lowOn);
    write (p.midOn.get(), s.midOn);
    write (p.highOn.get(), s.highOn);
    write (p.loudOn.get(), s.loudOn);
    write (p.wideOn.get(), s.wideOn);
    write (p.truePeak.get(), s.truePeak);
    write (p.midEqSelect.get(), s.midEqSelect);
}

void LegacyTessel159Processor::processLegacy (const core::dsp::DspBuffer& audio, TelemetrySink* sink,
                                              const core::dsp::DspBuffer& metering) noexcept
{
    if (state->engine == nullptr)
        return;
    state->engine->meteringOn.store (scopeEnabled.load (std::memory_order_relaxed), std::memory_order_relaxed);
    state->engine->process (audio, sink, &metering);
}

void LegacyTessel159Processor::resetEngine() noexcept
{
    if (state->engine != nullptr)
        state->engine->reset();
}

void LegacyTessel159Processor::resetPublishedReadouts() noexcept
{
    if (state->engine == nullptr)
        return;
    auto& e = *state->engine;
    for (auto& peak : e.outputPeakHold)
        peak.store (0.0f, std::memory_order_relaxed);
    for (auto& gain : e.loudLimiterGain)
        gain.store (0.0f, std::memory_order_relaxed);
    e.outputIntegratedLufs.store (-120.0f, std::memory_order_relaxed);
    e.outputShortTermLufs.store (-120.0f, std::memory_order_relaxed);
    e.loudnessResetPending.store (true, std::memory_order_relaxed);
}

PreparedChain::LegacyOutputLoudness LegacyTessel159Processor::getLegacyOutputLoudness() const noexcept
{
    if (state->engine == nullptr)
        return {};
    const auto& e = *state->engine;
    return { e.outputIntegratedLufs.load (std::memory_order_relaxed), e.outputShortTermLufs.load (std::memory_order_relaxed) };
}

void LegacyTessel159Processor::resetChain() noexcept
{
    pushParameters();
    resetEngine();
    resetPublishedReadouts();
}

PreparedChain::LegacyMeterReadouts LegacyTessel159Processor::readLegacyMeterReadouts() const noexcept
{
    if (state->engine == nullptr)
        return {};
    const auto& e = *state->engine;
    constexpr auto relaxed = std::memory_order_relaxed;
    return { e.outputIntegratedLufs.load (relaxed), e.outputShortTermLufs.load (relaxed), e.outputPeakHold[0].load (relaxed),
             e.outputPeakHold[1].load (relaxed),    e.loudLimiterGain[0].load (relaxed),   e.loudLimiterGain[1].load (relaxed) };
}
} // namespace Tessel2::legacy
