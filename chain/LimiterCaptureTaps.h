#pragma once

#include "dsp/filters/DspBuffer.h"

#include <cstdint>

namespace Tessel2
{
class PlcTelemetry;

/** The chain's two taps for the limiter-analysis thread ("Tessel2 PLC"): the loud stage's input
    and output (set 0, with the signal after the drive as the stress copy) and the final stage's
    (set 1). Each tap opens a capture slot with the stage's figures before the stage and closes it
    with the stage's output after it; a slot goes on filling over the following blocks while the
    figures stay the same. With no PLC capture (null) every call does nothing and opens nothing.

    [audio thread] all of them: nothing allocates or waits. */
struct LimiterCaptureTaps
{
    static constexpr int loudStageSet = 0;
    static constexpr int finalStageSet = 1;
    /** The loud stage's delay beyond its Climiter's look-ahead, and the extra delay of the
        oversampled section's own stages. */
    static constexpr int loudStageExtraDelay = 4;
    static constexpr int oversampledExtraDelay = 2;
    /** The final stage's delay without the true-peak limiter (its fixed pass-through delay). */
    static constexpr int finalStagePlainDelay = 2;

    /** Opens the loud stage's tap on its input `block` (n samples at `factor` times the host
        rate, 1 at the host rate). The delay is the Climiter's look-ahead (in the stage's samples)
        + 4, + 2 more inside the oversampled section; the stress fields are (look-ahead + 4, n);
        the flags (fast chain, "loud_on"). Returns the slot, -1 when none. */
    [[nodiscard]] static int openLoudStage (PlcTelemetry* plc, const core::dsp::DspBuffer& block, const void* chain,
                                            int factor, int climiterLookAheadSamples, bool insideOversampledSection,
                                            bool fastChain, bool loudOn) noexcept;

    /** The loud stage's driven signal (after the drive, before the Climiter) into the slot's
        stress pair 4-5, marking it for the stress analysis. */
    static void writeLoudStageDrive (PlcTelemetry* plc, int slot, const core::dsp::DspBuffer& driven) noexcept;

    /** Opens the final stage's tap on its input `block`: factor 1, delay the strict limiter's
        look-ahead with true peak on, else 2; no stress fields, flags 0. */
    [[nodiscard]] static int openFinalStage (PlcTelemetry* plc, const core::dsp::DspBuffer& block, const void* chain,
                                             bool truePeakOn, int strictLimiterLookAheadSamples) noexcept;

    /** Closes a tap (-1 does nothing) with the stage's output `block`. */
    static void close (PlcTelemetry* plc, int slot, const core::dsp::DspBuffer& block) noexcept;
};
} // namespace Tessel2
