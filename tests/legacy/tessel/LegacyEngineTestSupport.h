#pragma once

// What the tests of the first edition's block share: a chain built as the processor builds it
// (spec, "block" pool, engine, warm-up), plain-value setters for its parameters, and a sink that
// counts and keeps what the engine reports.

#include "legacy/LegacyTessel159Processor.h"
#include "legacy/TelemetrySink.h"
#include "legacy/tessel/Processors.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

namespace legacytest
{
/** A first-edition chain at one rate, block and channel count. */
struct Chain
{
    explicit Chain (double rate = 48000.0, int block = 512, int channels = 2, int factor = 0)
    {
        Tessel2::ChainPrepareRequest request;
        request.sampleRate = rate;
        request.blockSize = block;
        request.numChannels = channels;
        request.generation = 1;
        request.valid = true;
        chain = Tessel2::legacy::LegacyTessel159Processor::build (factor, request, Tessel2::LegacySettings {}, {});
    }

    [[nodiscard]] tessel2_legacy_tessel::Processors& engine() const { return *chain->getState().engine; }
    [[nodiscard]] tessel2_legacy_tessel::params::Parameters& parameters() const { return chain->getState().parameters; }

    /** Sets a parameter of the chain's set to a plain value. */
    static void set (juce::RangedAudioParameter& p, float plain) { p.setValue (p.convertTo0to1 (plain)); }
    static void set (juce::RangedAudioParameter& p, bool on) { p.setValue (on ? 1.0f : 0.0f); }

    /** The block values of a block, with the ducker's switches read. */
    [[nodiscard]] tessel2_legacy_tessel::Processors::BlockContext context (const core::dsp::DspBuffer& block,
                                                                           Tessel2::legacy::TelemetrySink* sink = nullptr) const
    {
        auto b = engine().beginBlock (block, sink, nullptr);
        engine().readAppliedSwitches (b);
        return b;
    }

    std::shared_ptr<Tessel2::legacy::LegacyTessel159Processor> chain;
};

/** Counts every sink operation and keeps the meter values; allocates nothing while it runs. */
class RecordingSink final : public Tessel2::legacy::TelemetrySink
{
public:
    enum Operation
    {
        stereoScope,
        beginCapture,
        endCapture,
        samplePeaks,
        meterValue,
        displayRecord,
        stageGain,
        scratch,
        decimatedGain,
        clipperGain,
        gain,
        truePeakReadouts,
        operationCount
    };

    void publishStereoScope (const core::dsp::DspBuffer& block) noexcept override
    {
        ++calls[stereoScope];
        lastScopeChannels = block.getNumChannels();
    }
    void beginSaturationCapture (const core::dsp::DspBuffer&, int, bool) noexcept override { ++calls[beginCapture]; }
    void endSaturationCapture (const core::dsp::DspBuffer&) noexcept override { ++calls[endCapture]; }
    void recordSamplePeaks (const core::dsp::DspBuffer&) noexcept override { ++calls[samplePeaks]; }
    void setMeterValue (int index, float value, float delayMs) noexcept override
    {
        ++calls[meterValue];
        if (index >= 0 && index < 9)
        {
            meterValues[static_cast<std::size_t> (index)] = value;
            meterDelays[static_cast<std::size_t> (index)] = delayMs;
        }
    }
    void publishDisplayRecord (const Tessel2::LegacyDisplayFields*) noexcept override { ++calls[displayRecord]; }
    void writeStageGain (const core::dsp::DspBuffer& g, int offset) noexcept override
    {
        ++calls[stageGain];
        lastStageGainSamples = g.getNumSamples();
        lastStageGainOffset = offset;
    }
    core::dsp::DspBuffer gainScratch (int, int) noexcept override
    {
        ++calls[scratch];
        return {};
    }
    void recordDecimatedGain (const core::dsp::DspBuffer&, int, float delayMs) noexcept override
    {
        ++calls[decimatedGain];
        lastDecimatedDelayMs = delayMs;
    }
    void recordClipperGain (const core::dsp::DspBuffer&, int, float) noexcept override { ++calls[clipperGain]; }
    void recordGain (const core::dsp::DspBuffer&) noexcept override { ++calls[gain]; }
    void setTruePeakReadouts (const Tessel2::TruePeakReadouts&) noexcept override { ++calls[truePeakReadouts]; }

    [[nodiscard]] std::int64_t total() const noexcept
    {
        std::int64_t sum = 0;
        for (const auto c : calls)
            sum += c;
        return sum;
    }

    std::array<std::int64_t, operationCount> calls {};
    std::array<float, 9> meterValues {};
    std::array<float, 9> meterDelays {};
    int lastScopeChannels = -1;
    int lastStageGainSamples = -1;
    int lastStageGainOffset = -1;
    float lastDecimatedDelayMs = -1.0f;
};

/** A buffer of `channels` x `n` filled by `f (channel, index)`. */
template <typename F>
core::dsp::DspBuffer filled (int channels, int n, F&& f)
{
    core::dsp::DspBuffer b;
    b.setSize (channels, n);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
            b.getWritePointer (ch)[i] = static_cast<float> (f (ch, i));
    return b;
}

/** A copy with storage of its own. */
inline core::dsp::DspBuffer copyOf (const core::dsp::DspBuffer& source)
{
    return filled (source.getNumChannels(), source.getNumSamples(), [&] (int ch, int i) { return source.getReadPointer (ch)[i]; });
}

inline bool sameSamples (const core::dsp::DspBuffer& a, const core::dsp::DspBuffer& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (a.getReadPointer (ch)[i] != b.getReadPointer (ch)[i])
                return false;
    return true;
}
} // namespace legacytest
