#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/core/SpecListener.h"
#include "legacy/tessel/params/Parameters.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Tessel2::legacy
{
class TelemetrySink;
}

namespace tessel2_legacy_tessel
{
/** The first edition's engine on its spec, as far as this build has one: a stand-in that passes
    every block through unchanged, with no latency, so that first-edition chains exist (and the
    processor can fill and switch all of its chain slots) before the engine's stages are built.
    It keeps the engine's interface: construction from the spec, the parameter set, the two
    monitor responses and the oversampling row; the telemetry switch, the latency and the meter
    readouts; `reset`, `updateLatency` and `process`.

    Threads: construction, `specChanged` and `updateLatency` on the thread that builds the chain;
    `process` and `reset` on the audio thread afterwards (nothing allocates). */
class Processors : public tessel2_legacy_core::SpecListener
{
public:
    /** Registers on `spec` as "Processors". The responses are kept as given (not copied); they
        are the plug-in's embedded resources and outlive every engine. */
    Processors (std::shared_ptr<tessel2_legacy_core::SpecWrapper> spec, params::Parameters& parameters, const void* monitorIr,
                std::uint64_t monitorIrSize, const void* phoneIr, std::uint64_t phoneIrSize, std::int64_t oversamplingExponent,
                std::int64_t oversamplingQuality);
    ~Processors() override;

    /** [building thread] Takes the spec's block size and channel count. */
    void specChanged() override;

    /** [audio thread] Clears the engine's states (the stand-in has none but its counters). */
    void reset() noexcept;

    /** [building thread] Recomputes the latency from the engine's stages: 0 for the stand-in. */
    void updateLatency() noexcept;

    /** [audio thread] One block in place; `sink` and `side` may be null. The stand-in leaves the
        block as it is and counts it. */
    void process (const core::dsp::DspBuffer& buffer, Tessel2::legacy::TelemetrySink* sink, const core::dsp::DspBuffer* side) noexcept;

    /** The telemetry switch the processor's block path sets before every block. */
    std::atomic<bool> telemetryEnabled { false };
    /** In samples at the host rate; read by the processor's prepare step. */
    std::int32_t latencySamples = 0;

    // The meter readouts the per-block process writes.
    std::atomic<float> meterIntegratedLufs { -300.0f };
    std::atomic<float> meterShortTermLufs { -300.0f };
    std::atomic<float> meterOutputPeakL { 0.0f };
    std::atomic<float> meterOutputPeakR { 0.0f };
    std::atomic<float> meterGainReductionL { 0.0f };
    std::atomic<float> meterGainReductionR { 0.0f };

    [[nodiscard]] params::Parameters& getParameters() const noexcept { return parameters; }
    [[nodiscard]] std::int64_t getOversamplingExponent() const noexcept { return oversamplingExponent; }
    [[nodiscard]] std::int64_t getOversamplingQuality() const noexcept { return oversamplingQuality; }
    [[nodiscard]] const void* getMonitorIr() const noexcept { return monitorIr; }
    [[nodiscard]] std::uint64_t getMonitorIrSize() const noexcept { return monitorIrSize; }
    [[nodiscard]] const void* getPhoneIr() const noexcept { return phoneIr; }
    [[nodiscard]] std::uint64_t getPhoneIrSize() const noexcept { return phoneIrSize; }

    /** Blocks and samples processed since construction, and the largest block and channel count
        seen (the warm-up's checks). */
    [[nodiscard]] std::uint64_t getProcessedBlocks() const noexcept { return processedBlocks; }
    [[nodiscard]] std::uint64_t getProcessedSamples() const noexcept { return processedSamples; }
    [[nodiscard]] int getLargestBlock() const noexcept { return largestBlock; }
    [[nodiscard]] int getLastChannelCount() const noexcept { return lastChannels; }
    /** The spec's values at its last change. */
    [[nodiscard]] int getPreparedBlockSize() const noexcept { return preparedBlockSize; }
    [[nodiscard]] int getPreparedChannels() const noexcept { return preparedChannels; }

private:
    params::Parameters& parameters;
    const void* monitorIr;
    std::uint64_t monitorIrSize;
    const void* phoneIr;
    std::uint64_t phoneIrSize;
    std::int64_t oversamplingExponent;
    std::int64_t oversamplingQuality;
    int preparedBlockSize = 0;
    int preparedChannels = 0;
    std::uint64_t processedBlocks = 0;
    std::uint64_t processedSamples = 0;
    int largestBlock = 0;
    int lastChannels = 0;
};
} // namespace tessel2_legacy_tessel
