#pragma once

#include "chain/SpectralDynamicEq.h"
#include "dsp/dynamics/transient/CalmTransientProtection.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecWrapper.h"

#include <cstdint>
#include <memory>

namespace Tessel2
{
/** The chain's Calm stage: the spectral dynamic EQ that tames resonant build-ups, with the
    transient protection as its side-chain so that attacks are left alone. The EQ runs on every
    block, also with Calm off (depth 0, no side-chain), so its delay, part of the chain latency,
    never changes. The chain's quality row picks the EQ's frame: Fast 1024 with no look-ahead,
    Normal 2048, Pristine 8192.

    Members in the chain's construction order.

    Threads: construction and `prepare` on the chain's building thread (they allocate);
    `processCalm` and `reset` on the audio thread, allocation-free and lock-free. */
class CalmStage
{
public:
    /** Building thread: the EQ and the protection on `baseSpec`. */
    CalmStage (std::shared_ptr<core::SpecWrapper> baseSpec, bool fast, bool pristine);

    CalmStage (const CalmStage&) = delete;
    CalmStage& operator= (const CalmStage&) = delete;

    /** Building thread, for a rate and the chain's largest block: the control interval
        max (1, round-half-even (fs / 3000)), the EQ's initial settings and preparation, the
        protection's alignment delay (the EQ's look-ahead within half its frame) and a reset.
        Throws what the EQ's or the protection's preparation throws. */
    void prepare (double sampleRate, int maximumBlockSize);

    /** Audio thread: the stage in place on `block` with the Calm amount (0 .. 3; 0 is off). An
        empty block does nothing at all. */
    void processCalm (const core::dsp::DspBuffer& block, float calmAmount) noexcept;

    /** Audio thread, chain reset: the EQ and the protection cleared. */
    void reset() noexcept;

    /** The EQ depth in dB for a Calm amount: 0 at 0, 14 at 1.5, 30 at 3 (steeper above 1.5). */
    [[nodiscard]] static float depthFor (float calmAmount) noexcept;

    /** The per-block EQ settings record for a depth, on this stage's quality row. */
    [[nodiscard]] SpectralDynamicEq::Settings settingsFor (float depthDb) const noexcept;

    /** max (1, round-half-even (fs / 3000)): 15 at 44.1 kHz, 16 at 48 kHz. */
    [[nodiscard]] static std::int32_t controlIntervalFor (double sampleRate) noexcept;

    /** The side-chain the EQ received in the last block (empty when it got none). Audio thread,
        for the owner's checks. */
    [[nodiscard]] const core::dsp::DspBuffer& getLastSidechain() const noexcept { return lastSidechain; }

    bool fastFlag = false;
    bool pristineFlag = false;
    std::int32_t controlInterval = 16;
    SpectralDynamicEq spectralEq;
    CalmTransientProtection transientProtection;
    /** The protection was in use in the previous block. */
    bool wasOn = false;

private:
    core::dsp::DspBuffer lastSidechain;
};
} // namespace Tessel2
