#pragma once

#include "legacy/core/SpecWrapper.h"
#include "legacy/tessel/Processors.h"
#include "legacy/tessel/params/Parameters.h"
#include "processor/chains/PreparedChain.h"

#include <cstdint>
#include <memory>

namespace Tessel2::legacy
{
/** The two monitor impulse responses the first edition's engine is built with (the plug-in's
    embedded resources; not owned). */
struct MonitorResponses
{
    const void* monitorIr = nullptr;
    std::uint64_t monitorIrSize = 0;
    const void* phoneIr = nullptr;
    std::uint64_t phoneIrSize = 0;
};

/** A first-edition chain: the first edition's engine with its own spec, parameter set and
    monitor responses, as one chain of the processor's chain slots. It runs host sub-blocks of
    any length (`processLegacy`) and keeps the settings record the block driver stores in it
    before every sub-block (`settings`), which it writes into its parameter set.

    Threads: `build` and destruction on the building thread; every other operation is the audio
    thread's once the chain is published (see PreparedChain). */
class LegacyTessel159Processor final : public PreparedChain
{
public:
    /** The wrapper's state record, owned by it. The settings the wrapper pushes are the base's
        `settings`, which the block driver fills before every sub-block. */
    struct State
    {
        State() = default;
        ~State();
        State (const State&) = delete;
        State& operator= (const State&) = delete;

        const void* monitorIr = nullptr;
        std::uint64_t monitorIrSize = 0;
        const void* phoneIr = nullptr;
        std::uint64_t phoneIrSize = 0;
        std::int64_t oversamplingExponent = 0;
        tessel2_legacy_tessel::params::Parameters parameters;
        std::shared_ptr<tessel2_legacy_core::SpecWrapper> spec;
        std::unique_ptr<tessel2_legacy_tessel::Processors> engine;
    };

    /** The oversampling row of a factor (clamped to 0..2): exponent 0, 2, 3; quality 1, 0, 0. */
    struct OversamplingRow
    {
        std::int64_t exponent = 0;
        std::int64_t quality = 1;
    };
    [[nodiscard]] static OversamplingRow oversamplingRowFor (int factor) noexcept;

    /** The samples half a second of warm-up covers at the spec's rate, and the blocks of
        `blockSize` it takes (ceil; none when the total is not positive). */
    [[nodiscard]] static double warmUpSamplesFor (double samplesPerMillisecond) noexcept { return 500.0 * samplesPerMillisecond; }
    [[nodiscard]] static std::int64_t warmUpBlocksFor (double totalSamples, int blockSize) noexcept;

    /** [building thread] Builds the chain for `factor` and `request`: the parameter set, the spec
        with its "block" pool, the engine, the captured `capturedSettings` pushed into it, the
        spec prepared for the request's rate, host block and channels (1 or 2), a reset, and half
        a second of silence run through it in host-sized blocks. Throws what the engine's
        construction or preparation throws; nothing is left behind then. */
    [[nodiscard]] static std::shared_ptr<LegacyTessel159Processor> build (int factor, const ChainPrepareRequest& request,
                                                                         const LegacySettings& capturedSettings,
                                                                         const MonitorResponses& responses);

    LegacyTessel159Processor();
    ~LegacyTessel159Processor() override;

    [[nodiscard]] std::int32_t getLatencySamples() const noexcept override;
    [[nodiscard]] std::int32_t getFixedBlockLength() const noexcept override { return 0; }

    /** `settings` into the parameter set, in the first edition's order: choice indices limited
        to their steps, its own `unity` always off (`settings.unity` sets the engine's unity
        flag instead) and `monitorMode` always 0. Plain setters: nobody is notified. */
    void pushParameters() noexcept override;
    /** The scope switch into the engine's metering flag, then the engine's block on `audio`, with
        `metering` as its second half (what the meters are fed). */
    void processLegacy (const core::dsp::DspBuffer& audio, TelemetrySink* sink, const core::dsp::DspBuffer& metering) noexcept override;
    void resetEngine() noexcept override;
    /** Loudness readouts to -120 dB, held peaks and limiter gains to 0, and the next block asked
        to reset both loudness meters. */
    void resetPublishedReadouts() noexcept override;
    [[nodiscard]] LegacyOutputLoudness getLegacyOutputLoudness() const noexcept override;
    [[nodiscard]] LegacyMeterReadouts readLegacyMeterReadouts() const noexcept override;

    [[nodiscard]] State& getState() const noexcept { return *state; }
    /** The warm-up's block count in the last build. */
    [[nodiscard]] std::int64_t getWarmUpBlocks() const noexcept { return warmUpBlocks; }

protected:
    /** `pushParameters`, `resetEngine`, then `resetPublishedReadouts`. */
    void resetChain() noexcept override;

private:
    std::unique_ptr<State> state;
    std::int64_t warmUpBlocks = 0;
};
} // namespace Tessel2::legacy
