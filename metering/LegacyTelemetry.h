#pragma once

#include "dsp/dynamics/DelayLine.h"
#include "dsp/dynamics/utility/LookbackGainMeter.h"
#include "dsp/filters/DspBuffer.h"
#include "legacy/TelemetrySink.h"
#include "metering/GainReductionCapture.h"
#include "metering/LegacyDisplayRecord.h"
#include "metering/MeterSnapshot.h"
#include "metering/SaturationResidualTelemetrySink.h"
#include "metering/TripleBuffer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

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
    /** The engine was running (not passed) when the record was made. */
    bool sourceActive = false;
    /** The engine's latency in ms while `sourceActive`, else 0. */
    float sourceDelayMs = 0.0f;
};

/** The first edition's true-peak readouts as the publisher reads them: the newest record's
    first fields, the held peak and reduction (-100 dB after a reset or an invalid record) and
    the limiter's readouts. */
struct LegacyTruePeakReadoutBlock
{
    bool active = false;
    float inputPeakDb = -100.0f;
    float inputTruePeakDb = -100.0f;
    float peakDb = -100.0f;
    float heldPeakDb = -100.0f;
    float heldReductionDb = -100.0f;
    std::array<float, 4> limiterReadouts { 0.0f, 0.0f, 0.0f, 1.0f };
};

/** The 4-second levels of the first edition's engine in dB, each floored at -100 dB (and at the
    meters' -80 dB level floor). Written by the audio thread, read by the editor. */
struct LegacyLevelReadouts
{
    std::atomic<float> outputRmsDb { -100.0f };
    std::atomic<float> outputPeakDb { -100.0f };
    /** The level readout of the output meter: the delayed input's windowed RMS, or the held
        level in hold mode. */
    std::atomic<float> outputLevelDb { -100.0f };
    /** The held level in hold mode, else the delayed input's 4-second peak. */
    std::atomic<float> heldOrInputPeakDb { -100.0f };
    std::atomic<float> inputRmsDb { -100.0f };
    std::atomic<float> inputPeakDb { -100.0f };

    void restart() noexcept;
};

/** The meters and scope data of the first edition's engine: its capture buffer with the
    look-back delay of the engine's input, and two gated look-back meters (-50 dB gate, 300 ms
    hold): one on the delayed input alone, one on the engine's output with the delayed input as
    its second and gating signal, so silence before and after the music does not dilute either.
    It keeps the processor's stereo spec.

    It is also the sink the engine reports to (legacy::TelemetrySink): its gain traces land in
    `history` at the engine's ring positions, its meter values in `chainFields`, its display
    records and true-peak readouts in their own buffers.

    Prepared on prepare paths; the audio thread feeds and resets it between preparations. */
class LegacyTelemetry final : public legacy::TelemetrySink
{
public:
    explicit LegacyTelemetry (std::shared_ptr<core::SpecWrapper> spec);
    ~LegacyTelemetry() override = default;

    /** Sizes the capture buffer to the spec's channels x block size, the look-back delay to
        ceil(2 x rate) samples for the spec's channels and the gain history for the block size
        with 16 blocks per record. */
    void prepare();

    /** Clears the capture, the gain history (unity gains, no amounts), both look-back meters and
        the peak capture; every published level reads -100 dB and the chain figures 0. Audio
        thread; allocates nothing. */
    void reset() noexcept;

    /** Audio thread, before the engine runs: resets the telemetry when the engine it is attached
        to changed or its pass state flipped, and remembers both. */
    void attach (const void* engine, bool passed) noexcept;

    /** Audio thread, before the engine runs: copies the engine's input (at most the capture's
        channels and length) into the capture buffer, delays it by min(latency, the look-back
        maximum) samples so it lines up with the engine's output, and meters it. */
    void captureInput (const core::dsp::DspBuffer& engineInput, int latencySamples) noexcept;

    /** The delayed input of the last `captureInput`, as long as it was (empty before any). */
    [[nodiscard]] core::dsp::DspBuffer getDelayedInput() const noexcept;

    /** Audio thread: the engine's output block. Fills the peak capture when it is armed for this
        block's length, then meters the block against the delayed input of this sub-block (the
        part of the block beyond the captured input counts the input as silence) and updates the
        level readouts. */
    void onOutputBlock (const core::dsp::DspBuffer& block) noexcept;

    /** Arms the peak capture for the next output block of `length` samples (at most the spec's
        block size; 0 or less disarms it). */
    void armPeakCapture (int length) noexcept;
    /** The per-sample largest absolute value over the channels of the captured block, or null
        while no capture is done. */
    [[nodiscard]] const float* getPeakCapture() const noexcept;

    [[nodiscard]] const core::dsp::LookbackGainMeter& getOutputMeter() const noexcept { return outputMeter; }
    [[nodiscard]] const core::dsp::LookbackGainMeter& getInputMeter() const noexcept { return inputMeter; }

    LegacyLevelReadouts levels;

    [[nodiscard]] const std::shared_ptr<core::SpecWrapper>& getSpec() const noexcept { return spec; }

    static constexpr float levelFloorDb = -100.0f;
    static constexpr float loudnessFloorDb = -300.0f;

    float publishedInputLevelDb = levelFloorDb;
    float publishedOutputLevelDb = levelFloorDb;
    float publishedLoudness = loudnessFloorDb;

    /** The first edition's engine's figures for the meter snapshot (gain reductions, latencies),
        back to 0 on every reset; the engine's reports fill them. */
    MeterChainFields chainFields;
    /** The gain traces the first edition's engine reports (its clipper gains among them). */
    GainReductionCapture history;

    /** Audio thread: the stereo scope of an output block (channel 1, or channel 0 for a mono
        block, is the right side), published when the scope is on and the block not empty. */
    void onScopeBlock (const core::dsp::DspBuffer& block) noexcept;

    /** On while the editor's page meters (the processor's `editorMeteringActive`): set by the
        processor's block for the heard chain. */
    std::atomic<bool> scopeEnabled { false };
    /** The editor reads the newest scope picture here (one reader). */
    TripleBuffer<LegacyScopeRecord> scopeRecords;

    //==============================================================================
    // The engine's sink. [audio thread], inside the engine's block; nothing allocates or locks.
    // The gain operations work only while `history.active`, on blocks of `history.count`
    // samples at ring position `history.position`.

    void publishStereoScope (const core::dsp::DspBuffer& block) noexcept override { onScopeBlock (block); }
    void beginSaturationCapture (const core::dsp::DspBuffer& input, int oversamplingExponent, bool stageActive) noexcept override;
    void endSaturationCapture (const core::dsp::DspBuffer& output) noexcept override;
    /** The output block's per-sample peaks go into `history` (when it captures a block of this
        length) and the block into the level meters. */
    void recordSamplePeaks (const core::dsp::DspBuffer& block) noexcept override
    {
        history.writeOutputPeaks (block);
        onOutputBlock (block);
    }
    /** Index 1..3: multiband low, mid, high (replace, one shared delay); 0: smooth (replace);
        4 and 5 summed into the loud limiter; 6 and 7 summed into the post-clipper; 8: the
        true-peak limiter (largest); anything else is ignored. */
    void setMeterValue (int index, float value, float delayMs) noexcept override;
    void publishDisplayRecord (const LegacyDisplayFields* fields) noexcept override;
    void writeStageGain (const core::dsp::DspBuffer& gain, int offset) noexcept override;
    core::dsp::DspBuffer gainScratch (int channels, int samples) noexcept override;
    void recordDecimatedGain (const core::dsp::DspBuffer& gain, int factor, float delayMs) noexcept override;
    void recordClipperGain (const core::dsp::DspBuffer& block, int factor, float delayMs) noexcept override;
    void recordGain (const core::dsp::DspBuffer& gain) noexcept override;
    void setTruePeakReadouts (const TruePeakReadouts& readouts) noexcept override;

    /** Set by the processor before each engine block: the engine runs (not passed), its latency
        in ms and the display tag, copied into every scope and display record. */
    bool sourceActive = false;
    float sourceDelayMs = 0.0f;
    std::uint64_t displayTag = 0;
    /** Set by the processor before each engine block: where the saturation stage's blocks go
        (null: nowhere), with the tag and the slot the engine holds (-1: none). */
    SaturationResidualTelemetrySink* saturationSink = nullptr;
    const void* saturationTag = nullptr;
    std::int32_t saturationSlot = -1;

    /** [audio thread] Counts `n` samples off the display-frame countdown; true when a frame is
        due (about 30 a second at the spec's rate). */
    [[nodiscard]] bool takeFrameDue (int n) noexcept;
    /** [audio thread] A display record with no EQ, unity band gains and the 44.1 kHz rate, for
        the blocks the engine passes. */
    void publishNeutralDisplayRecord() noexcept;

    /** The tonal-response feed reads the newest display record here (one reader). */
    TripleBuffer<LegacyDisplayRecord> displayRecords;
    std::uint64_t displayRevision = 0;
    /** The true-peak readouts the publisher reads; [audio thread] written. */
    LegacyTruePeakReadoutBlock truePeakReadouts;
    bool truePeakReadoutsActive = false;
    /** The engine's newest true-peak record as it came, active or not (an inactive default after
        a reset); the first edition's level record is filled from it. [audio thread] */
    TruePeakReadouts lastTruePeakReadouts;

private:
    [[nodiscard]] std::int64_t delaySamples (float delayMs) const noexcept;

    std::shared_ptr<core::SpecWrapper> spec;
    core::dsp::DspBuffer gainScratchBuffer;
    std::int64_t frameCountdown = 0;
    std::uint64_t scopeSequence = 0;
    core::dsp::DspBuffer capture;
    core::dsp::DelayLine lookBack;
    int capturedLength = 0;
    int capturedChannels = 1;
    core::dsp::LookbackGainMeter outputMeter;
    core::dsp::LookbackGainMeter inputMeter;
    std::vector<float> peakCapture;
    int peakCaptureLength = 0;
    bool peakCaptureArmed = false;
    bool peakCaptureDone = false;
    const void* attachedEngine = nullptr;
    bool attachedPassed = false;
};
} // namespace Tessel2
