#pragma once

#include "dsp/dynamics/DelayLine.h"
#include "dsp/dynamics/utility/LookbackGainMeter.h"
#include "dsp/filters/DspBuffer.h"
#include "metering/MeterHistory.h"
#include "metering/MeterSnapshot.h"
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

    Prepared on prepare paths; the audio thread feeds and resets it between preparations. */
class LegacyTelemetry
{
public:
    explicit LegacyTelemetry (std::shared_ptr<core::SpecWrapper> spec);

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
