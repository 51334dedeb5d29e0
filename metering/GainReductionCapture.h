#pragma once

#include "dsp/filters/DspBuffer.h"
#include "metering/MeterHistory.h"

#include <cstdint>

namespace Tessel2
{
/** The per-sample gain traces of an engine's dynamics stages, delayed so that each gain lines up
    with the output sample it affected, and handed out one block at a time.

    The storage is the history's: `gainHistories` are the combined, limiter and input-gain rings
    (1 when nothing is reduced), `amountHistories` the two saturation rings (0 when idle),
    `blockGains` and `blockTraces` the block's five output arrays in that order,
    `blockOutputPeaks` the output peaks, `record` the gain work buffer that stages write their
    gains into and `outputPeaksValid` says the output peaks of this block are written. The ring
    length Lc is what `MeterHistory::prepare` gives (two seconds plus a block and one).

    A block runs `start`, then the stages' writes (at `position` plus their latency to the output),
    `writeOutputPeaks`, and `advance`, which moves the entries at `position` out and re-arms them.

    Threads: `prepare` (the history's) on prepare paths; everything here is [audio thread] (or the
    engine's owner before publication): no allocation, no lock. */
class GainReductionCapture : public MeterHistory
{
public:
    /** Trace indexes of `gainHistories` and `blockGains`. */
    static constexpr int combinedTrace = 0;
    static constexpr int limiterTrace = 1;
    static constexpr int inputGainTrace = 2;

    /** The ring length Lc (0 before `prepare`). */
    [[nodiscard]] std::int64_t ringLength() const noexcept
    {
        return static_cast<std::int64_t> (gainHistories[combinedTrace].size());
    }

    /** The longest block the output arrays take. */
    [[nodiscard]] int blockCapacity() const noexcept { return static_cast<int> (blockGains[combinedTrace].size()); }

    /** The ring index `offset` samples after the block's first output sample (offset >= 0). */
    [[nodiscard]] std::size_t ringIndex (std::int64_t offset) const noexcept;

    /** Back to the state after `prepare`: rings re-armed, inactive, position and count 0. */
    void restart() noexcept;

    /** The capture's start of a block of n samples. With `captureEnabled` an inactive capture
        re-arms its rings and starts at position 0; it is then active when the output arrays hold
        n values and the rings are not empty. Without it the capture is inactive and nothing is
        touched. Either way count = n and the output peaks are not written yet. */
    void start (bool captureEnabled, int n) noexcept;

    /** The gain work view: `channels` x `samples` of `record` filled with 1.0, handed to a stage
        as its gain output. Empty when the capture is inactive or the request does not fit. */
    [[nodiscard]] core::dsp::DspBuffer gainWorkView (int channels, int samples) noexcept;

    /** Multiplies a stage's per-sample gains (channels x samples, at `decimation` stage samples
        per output sample) into the combined trace at position + max(delay, 0) + i: for each group
        i of `decimation` samples (at most `count` groups) the gains are sanitised (non-finite ->
        1, then clamped to [1e-5, 100]), hi = max(1, gains) and lo = min(1, gains), and the entry
        is multiplied by hi when hi x lo > 1, else by lo. With `alsoLimiterTrace` the limiter
        trace's entry is multiplied by lo as well. Nothing while inactive. */
    void multiplyStageGains (const core::dsp::DspBuffer& gains, int delay, int decimation, bool alsoLimiterTrace = false) noexcept;

    /** Multiplies into the combined trace the gain a hard clip at 0 dBFS would apply to `block`:
        1 / max(|x|, 1) per sample and channel (through the gain work view), then the rule of
        `multiplyStageGains`. At most the work buffer's channels and samples are looked at.
        Nothing while inactive. */
    void recordClipperGain (const core::dsp::DspBuffer& block, int delay, int decimation) noexcept;

    /** The input gain's per-sample values (n of them): copied into the work buffer's first row and
        written into the input-gain trace `latencySamples` (at least 0) after the block's start, a
        value that is not finite stored as 1 and one at or below 0 as 0. Nothing while inactive. */
    void writeInputGain (const float* gains, int n, int latencySamples) noexcept;

    /** When active and the block is this block's length: per sample the largest |x| over the
        block's channels (a non-finite value counts as 0) into `blockOutputPeaks`, and
        `outputPeaksValid` set. */
    void writeOutputPeaks (const core::dsp::DspBuffer& block) noexcept;

    /** The end of a block: when active with a count above 0, for each of its samples the entries
        at `position` go to the five output arrays (1, 1, 1, 0, 0 instead when `bypassed`), are
        re-armed (1, 1, 1, 0, 0) and the position moves on by one, wrapping at the ring length. */
    void advance (bool bypassed) noexcept;

    /** Ring index of the block's first output sample. */
    std::int64_t position = 0;
    /** Samples of the current block. */
    std::int64_t count = 0;
    /** Capturing this block. */
    bool active = false;
};
} // namespace Tessel2
