#pragma once

#include "dsp/filters/DspBuffer.h"

#include <atomic>
#include <cstdint>

namespace Tessel2::legacy
{
class TelemetrySink;
}

namespace tessel2_legacy_tessel
{
class Processors;

/** What the Loud section's stages read of the block they run in, fixed at its start. */
struct LoudBlock
{
    /** The telemetry sink; null when bypassed, warming up or not shown. */
    Tessel2::legacy::TelemetrySink* sink = nullptr;
    /** The editor-visible metering flag of the block. */
    bool metering = false;
    /** Loud as the ducker applied it (see LoudSection::isLoudActive). */
    bool loudActive = true;
    /** The `truePeak` switch. */
    bool truePeak = false;
};

/** The first edition's Loud section on the engine's members: the drive and the oversampled
    limiter, the clip stage, the alignment delay with the downsampling, the base-rate limiter and
    the true-peak stage with its readouts, one operation per step of the engine's block.

    With Loud off both limiters still run, so that their states stay warm and the latency does not
    change, and delays of their length stand in for them; Dim counts as Loud off. The limiters
    let the first isolated peak of a run through and can overshoot; the clip and true-peak stages
    catch it. The channels are not linked.

    Every stage operation is [audio thread]: it neither allocates nor locks. The fault counter may
    be read from any thread; `logPendingFaults` runs on any thread but the audio thread. */
class LoudSection
{
public:
    explicit LoudSection (Processors& engineToUse) noexcept : engine (engineToUse) {}
    /** [building or message thread] Writes the log line of faults not yet told of. */
    ~LoudSection();

    LoudSection (const LoudSection&) = delete;
    LoudSection& operator= (const LoudSection&) = delete;

    /** Loud is on when the applied `loudOn` is not 0 (a NaN counts as on) and the applied
        `monitorMode` is not 1 (Dim). */
    [[nodiscard]] static bool isLoudActive (float loudOnApplied, int monitorModeApplied) noexcept
    {
        return ! (loudOnApplied == 0.0f) && monitorModeApplied != 1;
    }

    /** Drive by `peakLevel` and the oversampled limiter, or with Loud off the limiter's delay in
        its place. Returns whether the clip stage follows (Loud on). */
    bool driveAndLimit (const core::dsp::DspBuffer& oversampled, const LoudBlock& block) noexcept;

    /** The hard clip at full scale: second-order antiderivative antialiasing at oversampled rates
        of 150 kHz and more (after a 40 kHz low-pass above 200 kHz), else a plain clamp. */
    void clip (const core::dsp::DspBuffer& oversampled, const LoudBlock& block) noexcept;

    /** The alignment delay of the oversampled block, then the downsampling into `main` (n
        samples; the oversampled view holds n x F). */
    void alignAndDownsample (const core::dsp::DspBuffer& oversampled, const core::dsp::DspBuffer& main) noexcept;

    /** The base-rate limiter, or with Loud off its delay in its place. */
    void limitBase (const core::dsp::DspBuffer& main, const LoudBlock& block) noexcept;

    /** The true-peak stage: the strict limiter's output with `truePeak` on, else the block
        delayed by the same amount and hard-clipped; measures the input levels with a sink. */
    void limitTruePeak (const core::dsp::DspBuffer& main, const LoudBlock& block) noexcept;

    /** At the end of the engine's block, with a sink only: measures the final output and hands
        the readouts to the sink. */
    void publishTruePeakReadouts (const core::dsp::DspBuffer& finalOutput, const LoudBlock& block) noexcept;

    /** The clip latency offset of the last block: -2 after the antiderivative path, else -1. */
    [[nodiscard]] int getClipLatencyOffset() const noexcept { return clipLatencyOffset; }
    /** The alignment delay of the last block in oversampled samples (0 when skipped). */
    [[nodiscard]] int getAlignmentDelay() const noexcept { return alignmentDelay; }

    /** The delay of the oversampled limiter's and the clipper's telemetry, in base-rate samples
        (not whole in general), from the engine's current factor, rate and latencies. */
    [[nodiscard]] double getLoudTelemetryDelaySamples() const noexcept;

    /** Whether the clip stage takes its antiderivative path, and whether it low-passes first. */
    [[nodiscard]] bool usesAntiderivativeClip() const noexcept;
    [[nodiscard]] bool usesClipLowPass() const noexcept;

    /** The clip stage's 40 kHz low-pass delays low frequencies by k / (2 g) oversampled samples
        (its group delay at DC). The alignment delay takes that many, rounded, off the path that
        low-passes, so the section's delay stays the same on every path; where the alignment has
        fewer to give, every path waits whole base samples more, which the engine's latency
        counts. Both are 0 when the clip stage does not low-pass at the current factor and rate. */
    [[nodiscard]] double getClipLowPassGroupDelay() const noexcept;
    [[nodiscard]] int getClipLowPassAlignment() const noexcept;
    /** The whole base samples added to the engine's latency for the low-pass (see above). */
    [[nodiscard]] int getClipLowPassLatency() const noexcept;

    /** [any thread] How often the down path's FIFOs overflowed or ran short. With the block-exact
        resamplers that is an internal fault: the engine's FIFOs and filter states are reset. */
    [[nodiscard]] std::uint64_t getDownFifoFaultCount() const noexcept { return downFifoFaults.load (std::memory_order_relaxed); }

    /** [not the audio thread] Writes one log line when faults happened since the last one. */
    void logPendingFaults() noexcept;

    /** Test hook: the next downsampling fills the channel-0 FIFO before it pushes. */
    void injectDownFifoOverflowForTesting() noexcept { overflowRequested = true; }

private:
    void downsample (const core::dsp::DspBuffer& oversampled, const core::dsp::DspBuffer& main) noexcept;
    void downFifoFault() noexcept;

    Processors& engine;
    int clipLatencyOffset = -1;
    /** The oversampled samples the alignment takes off for the low-pass, when it ran this block. */
    int lowPassAlignment = 0;
    int alignmentDelay = 0;
    float loudDelayMs = 0.0f;
    bool overflowRequested = false;
    std::atomic<std::uint64_t> downFifoFaults { 0 };
    std::atomic<bool> faultLogPending { false };
};
} // namespace tessel2_legacy_tessel
