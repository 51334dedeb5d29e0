#pragma once

#include "chain/SpectralDynamicEq.h"
#include "dsp/filters/DspBuffer.h"
#include "metering/GainReductionCapture.h"
#include "metering/LevelRecord.h"
#include "metering/StereoRecord.h"
#include "metering/TripleBuffer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace Tessel2
{
class correctTruePeakMeter;

/** What the normal chain shows of its band stages about 30 times a second: the Calm stage's band
    slots, the Silk and Multi band gains (low L, low R, mid L, mid R, high L, high R) and the
    Clean readout. The three delays are left 0: the publisher fills them in its copy. */
struct ChainDisplayRecord
{
    SpectralDynamicEq::Snapshot calm {};
    std::array<float, 6> silkBandGains { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
    std::array<float, 6> multiBandGains { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
    float cleanReadout = 0.0f;
    float calmDelayMs = 0.0f;
    float silkDelayMs = 0.0f;
    float multiDelayMs = 0.0f;
    /** Changes with every record the chain publishes. */
    std::uint64_t displayKey = 0;
    /** The chain processed the block (it was not bypassed). */
    bool displayActive = false;
    bool valid = false;
};
static_assert (std::is_trivially_copyable_v<ChainDisplayRecord>);

/** The chain's stereo scope record; `active` is its source: 1 for the processed signal after
    Wide, 0 for the final output of a bypassed block. */
struct ChainStereoRecord : StereoRecord
{
    bool valid = false;
};
static_assert (std::is_trivially_copyable_v<ChainStereoRecord>);

/** The figures one fixed block hands to the meter record, built on the stack by the block
    process. Levels in dB (-100 floor), loudness in LUFS (-300: nothing measured). */
struct BlockMeterRecord
{
    float outputLufs = -300.0f;
    float dryLufs = -300.0f;
    float levelDb = 0.0f;
    float peakDb = 0.0f;
    float rmsDb = 0.0f;
    float peakMaxDb = 0.0f;
    float preFinalPeakDb = -100.0f;
    float preFinalTruePeakDb = -100.0f;
    /** The final stage's six readouts; the third is its gain reduction in dB (0 or negative). */
    std::array<float, 6> finalStageReadouts { -100.0f, -100.0f, 0.0f, 0.0f, 0.0f, 1.0f };
    bool truePeakOn = false;
    /** The output meter was read this block. */
    bool valid = false;
};

/** A block's sample peak and 4x true peak in dB, 20 log10 (max (peak, 1e-30)): -600 for silence. */
struct BlockPeaks
{
    float samplePeakDb = -600.0f;
    float truePeakDb = -600.0f;
};

/** Measures `block` (channels 0 and 1) through `meter`, whose interpolation history joins the
    blocks: the largest sample magnitude, and the largest of the magnitudes and the four
    interpolated values per sample. [audio thread] */
[[nodiscard]] BlockPeaks measureBlockPeaks (correctTruePeakMeter& meter, const core::dsp::DspBuffer& block) noexcept;

/** The normal chain's telemetry: its per-block readouts, the gain-reduction capture and the three
    records it hands to other threads (the meter record for the processor, the display and the
    stereo records for the editor's publisher), with the output peak holds.

    The switches come from the feeder's fixed-block state, written before every block, and are
    passed in: `telemetryEnabled` is its telemetryWasActive, `captureEnabled` its
    gainCaptureActive, `displayTelemetryEnabled` its stereoTelemetryWanted.

    Threads: `prepare` on the chain's building thread; the readouts, the capture and the writer
    side of the three buffers are the audio thread's (the chain's owner before publication);
    each buffer's reader is one other thread. `requestMeterReset` and `resetPeakHolds` may be
    called from any thread. Nothing here allocates or locks after `prepare`. */
class ChainTelemetry
{
public:
    static constexpr float holdFloorDb = -100.0f;
    static constexpr float peakFloor = 1.0e-30f;

    /** [building thread] Sizes the capture for blocks of `blockLength` samples (8 trace samples
        per output sample: the oversampled stages' gains) at `sampleRate`. Throws std::bad_alloc. */
    void prepare (int blockLength, double sampleRate);

    /** [audio thread] Readouts back to their starting values: reductions and stage readouts 0,
        band gains 1, the Clean readout 0. The display and stereo schedules, the revisions and the
        three buffers stay as they are. */
    void resetReadouts() noexcept;

    /** [audio thread] The capture back to unity rings, inactive. */
    void resetCapture() noexcept { grCapture.restart(); }

    //==============================================================================
    // Per-block readouts, written by the stages.

    /** Body progress (two channels), then loud Climiter progress (two channels). */
    std::array<float, 4> stageReadouts {};
    /** Positive dB: Multi low, mid, high, Smooth, Body, loud Climiter, loud post-clipper, final
        limiter; 0 at the start of every block. */
    std::array<float, 8> gainReductionReadouts {};
    std::array<float, 6> silkBandGains { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
    std::array<float, 6> multiBandGains { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
    float cleanReadout = 0.0f;

    GainReductionCapture grCapture;

    //==============================================================================
    // The meter record.

    /** [any thread] Asks the audio thread to clear the output true-peak state and the holds at
        its next block (see `takeMeterResetRequest`). */
    void requestMeterReset() noexcept { meterResetRequest.store (true, std::memory_order_release); }

    /** [any thread] Both holds to -100 dB at once. */
    void resetPeakHolds() noexcept;

    /** [audio thread] Takes a pending reset request: when one was set, `outputTruePeakState` is
        cleared and both holds read -100 dB. True when it was set. */
    bool takeMeterResetRequest (correctTruePeakMeter& outputTruePeakState) noexcept;

    /** [audio thread] Raises the holds to the values when larger (a compare-and-swap maximum, so
        a -100 written meanwhile by another thread is never lost to a stale value). */
    void raisePeakHolds (float samplePeakDb, float truePeakDb) noexcept;

    /** [audio thread] Fills `record` when `values.valid` and the block has samples: the output
        block's peaks through `outputTruePeakState`, the holds raised, then every field from
        `values`, the stage readouts and the holds; the sequence goes up by one. False (and
        nothing written) otherwise. */
    bool buildMeterRecord (LevelRecord& record, const core::dsp::DspBuffer& outputBlock, const BlockMeterRecord& values,
                           correctTruePeakMeter& outputTruePeakState) noexcept;

    /** [audio thread] `buildMeterRecord` into the meter buffer's free record, published when it
        was filled. */
    bool publishMeterRecord (const core::dsp::DspBuffer& outputBlock, const BlockMeterRecord& values,
                             correctTruePeakMeter& outputTruePeakState) noexcept;

    /** The block meter records; read by the processor (one reader). */
    TripleBuffer<LevelRecord> meterRecordBuffer;
    /** Set by another thread, taken by the audio thread with an exchange. */
    std::atomic<bool> meterResetRequest { false };
    /** The held output sample and true peaks in dB. */
    std::atomic<float> outputPeakHoldDb { holdFloorDb };
    std::atomic<float> outputTruePeakHoldDb { holdFloorDb };

    //==============================================================================
    // The display and stereo records.

    /** [audio thread] The status step after a block of n samples: while `displayTelemetryEnabled`
        it counts n down against max(1, round(fs / 30)) samples and, at most once a call,
        publishes a display record: with `processed` the newest Calm snapshot of `calm` (invalid
        when there is none or no Calm stage), the band gains and the Clean readout; otherwise an
        invalid snapshot, gains 1 and readout 0. Without the switch the countdown restarts. */
    void publishChainStatus (int n, bool processed, bool displayTelemetryEnabled, double sampleRate,
                             SpectralDynamicEq* calm) noexcept;

    /** [audio thread] The stereo step on `block` (read only): while `telemetryEnabled`, about 30
        times per second of audio a snapshot of up to 64 points per channel, the block's
        correlation and balance and the delay max(0, latency + block length) x 1000 / fs,
        published with the next revision and `sourceId` as its source. A block with the switch
        off makes the next enabled block take a snapshot. */
    void captureStereoTelemetry (const core::dsp::DspBuffer& block, int sourceId, bool telemetryEnabled,
                                 double sampleRate, int latencySamples, int blockLength) noexcept;

    /** Read by the editor's publisher (one reader each). */
    TripleBuffer<ChainDisplayRecord> displayRecordBuffer;
    TripleBuffer<ChainStereoRecord> stereoRecordBuffer;

    [[nodiscard]] std::uint64_t getStereoRevision() const noexcept { return stereoRevision; }
    [[nodiscard]] std::uint64_t getDisplayKey() const noexcept { return displayKey; }

private:
    std::uint64_t meterSequence = 0;
    std::int64_t displayCountdown = 0;
    std::uint64_t displayKey = 0;
    std::int64_t stereoCountdown = 0;
    bool stereoPrimed = false;
    std::uint64_t stereoRevision = 0;
};
} // namespace Tessel2
