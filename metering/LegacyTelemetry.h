#pragma once

#include "dsp/dynamics/DelayLine.h"
#include "dsp/filters/DspBuffer.h"
#include "metering/MeterHistory.h"
#include "metering/MeterSnapshot.h"
#include "metering/TripleBuffer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace core
{
class SpecWrapper;
}

namespace Tessel2
{
/** One stereo scope picture of the first edition's output: up to 64 points per channel taken
    evenly across a block, with its correlation and balance. */
struct LegacyScopeRecord
{
    static constexpr int maxPoints = 64;
    std::array<float, maxPoints> left {};
    std::array<float, maxPoints> right {};
    /** sum(L R) / sqrt(sum L^2 sum R^2), -1..1; 0 for silence. */
    float correlation = 0.0f;
    /** (|R| - |L|) / (|R| + |L|) of the channels' root sums of squares, -1..1; 0 for silence. */
    float balance = 0.0f;
    std::int32_t pointCount = 0;
    bool hold = false;
    float holdValue = 0.0f;
    std::uint64_t sequence = 0;
    bool valid = false;
};

/** The meters and scope data of the first edition's engine: its capture buffer and the
    look-back delay of the engine's input. It keeps the processor's stereo spec.

    Prepared and reset on prepare paths; the audio thread feeds it between preparations. */
class LegacyTelemetry
{
public:
    explicit LegacyTelemetry (std::shared_ptr<core::SpecWrapper> spec);

    /** Sizes the capture buffer to the spec's channels x block size, the look-back delay to
        ceil(2 x rate) samples for the spec's channels and the gain history for the block size
        with 16 blocks per record. */
    void prepare();

    /** Clears the capture and the gain history (unity gains, no amounts); every published level
        reads -100 dB and the chain figures 0. Allocates nothing. */
    void reset() noexcept;

    [[nodiscard]] const std::shared_ptr<core::SpecWrapper>& getSpec() const noexcept { return spec; }

    static constexpr float levelFloorDb = -100.0f;
    static constexpr float loudnessFloorDb = -300.0f;

    float publishedInputLevelDb = levelFloorDb;
    float publishedOutputLevelDb = levelFloorDb;
    float publishedLoudness = loudnessFloorDb;

    /** The first edition's engine's figures for the meter snapshot (gain reductions, latencies),
        back to 0 on every reset; the engine's reports fill them. */
    MeterChainFields chainFields;
    MeterHistory history;

    /** Audio thread: the stereo scope of an output block (channel 1, or channel 0 for a mono
        block, is the right side), published when the scope is on and the block not empty. */
    void onScopeBlock (const core::dsp::DspBuffer& block) noexcept;

    /** Set by the editor while it shows the scope. */
    std::atomic<bool> scopeEnabled { false };
    /** The editor reads the newest scope picture here (one reader). */
    TripleBuffer<LegacyScopeRecord> scopeRecords;

private:
    std::shared_ptr<core::SpecWrapper> spec;
    std::uint64_t scopeSequence = 0;
    core::dsp::DspBuffer capture;
    core::dsp::DelayLine lookBack;
};
} // namespace Tessel2
