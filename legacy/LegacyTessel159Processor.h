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
    /** The wrapper's state record, owned by it. */
    struct State
    {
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

    void pushParameters() noexcept override;
    void processLegacy (const core::dsp::DspBuffer& audio, TelemetrySink* sink, const core::dsp::DspBuffer& metering) noexcept override;
    void resetEngine() noexcept override;
    void resetPublishedReadouts() noexcept override;
    [[nodiscard]] LegacyOutputLoudness getLegacyOutputLoudness() const noexcept override;

    [[nodiscard]] State& getState() const noexcept { return *state; }
    /** The warm-up's block count in the last build. */
    [[nodiscard]] std::int64_t getWarmUpBlocks() const noexcept { return warmUpBlocks; }

protected:
    void resetChain() noexcept override;

private:
    std::unique_ptr<State> state;
    std::int64_t warmUpBlocks = 0;
};
} // namespace Tessel2::legacy
