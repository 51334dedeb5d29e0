#pragma once

#include "dsp/filters/DspBuffer.h"
#include "metering/LevelRecord.h"
#include "processor/driver/LegacySettings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace Tessel2
{
class PlcTelemetry;
struct ChainDisplayRecord;
struct ChainStereoRecord;

namespace legacy
{
/** Where the first edition's engine hands its meter and scope data (legacy/TelemetrySink.h); the
    legacy block path passes the processor's telemetry to the chain whose telemetry is shown. */
class TelemetrySink;
} // namespace legacy

/** What a preparation asks the chains to be built for; copied whole between the preparing
    thread and the chain-preparation thread (under the processor's request mutex). */
struct ChainPrepareRequest
{
    double sampleRate = 44100.0;
    /** The host's maximum block size, at least 1. */
    std::int32_t blockSize = 512;
    /** 1 when the host's larger channel count is below 2, else 2. */
    std::int32_t numChannels = 2;
    /** The preparation generation that wrote the request. */
    std::uint64_t generation = 0;
    /** False until a preparation has written the request. */
    bool valid = false;
};

/** The six gain-reduction traces of one fixed block, as a normal chain leaves them. Traces 0, 1
    and 3 are gains (1: no reduction), traces 2, 4 and 5 amounts (0: none). */
struct StageTraces
{
    static constexpr int count = 6;
    static constexpr std::array<float, count> neutral { 1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f };

    /** One array of a fixed block's length per trace; only read when `produced` is set. */
    std::array<const float*, count> values {};
    /** The chain produced traces in its last block. */
    bool produced = false;
    /** Trace 2 needs this flag as well. */
    bool trace2Produced = false;
};

/** The state the block driver keeps in a normal chain to feed it from host sub-blocks of any
    length: its fixed block's work buffer and fill position, and the traces that travel with the
    output. Sized off the audio thread by `PreparedChain::prepareFixedBlocks` and
    `PreparedChain::prepareAlignmentDelay`. */
struct FixedBlockState
{
    /** c channels per pair the chain was prepared for (1 or 2); 0 before preparation. */
    std::int32_t channelCount = 0;
    /** B: 8, 16 or 64 samples; 0 before preparation. */
    std::int32_t blockLength = 0;
    /** 2c + 6 channels x B: c audio channels, six trace channels, c metering channels. */
    core::dsp::DspBuffer workBuffer;
    std::uint64_t fillPosition = 0;
    /** Six channels x the longest sub-block: traces aligned with the sub-block's output. */
    core::dsp::DspBuffer traceBuffer;
    std::int32_t traceLength = 0;
    bool traceValid = false;
    /** Output samples still to come whose traces must be neutral. */
    std::int32_t traceWarmup = 0;
    /** The largest block readouts within the current sub-block. */
    std::array<float, 8> gainReductionMaxima {};
    PlcTelemetry* plcCapture = nullptr;
    /** The input delayed by the latency the driver reports for the chain (its own plus B), heard
        in place of the chain's output for a sub-block the chain cannot run (a channel count or a
        length it was not prepared for), so the host's delay compensation stays aligned. A ring of
        two channels x a power of two longer than the chain's longest latency plus B, sized with
        `PreparedChain::prepareAlignmentDelay`. */
    core::dsp::DspBuffer alignmentDelay;
    std::uint32_t alignmentMask = 0;
    std::uint32_t alignmentPosition = 0;
    /** The previous sub-block went through `alignmentDelay`. */
    bool aligning = false;
    /** The chain's switches, written before every fixed block; the chain's telemetry reads these
        and keeps no copy. Telemetry is active (level meters, peaks, readouts, the meter record,
        the stereo scope). */
    bool telemetryWasActive = false;
    /** Telemetry is active and the editor wants its displays (the display record). */
    bool stereoTelemetryWanted = false;
    bool saturationCaptureWanted = false;
    /** The gain-reduction capture runs. */
    bool gainCaptureActive = false;
};

/** One fully built, prepared and warmed-up processing chain: an engine (0 the first edition's,
    1 the normal one) at one oversampling factor (0..2). The processor keeps up to six of them in
    its chain slots; the engines' own chain objects implement this interface.

    A normal chain processes fixed blocks (`processBlock`, B = `getFixedBlockLength` samples) and
    carries the driver's `fixedBlocks` state; a legacy chain takes sub-blocks of any length
    (`processLegacy`) and keeps the settings record the driver stores in it every sub-block.

    Threads. Built, sized and destroyed off the audio thread (the chain-preparation thread or the
    thread that prepares the processor), before publication or after retirement. Once published
    the chain belongs to the audio thread, which reaches it through a chain slot's reader and
    never frees it: every other operation below is [audio thread] unless it says otherwise. The
    one exception is `reset`, which the host's reset also calls ([host thread, audio stopped]:
    the host does not process while it resets). Another thread that wants something of a live
    chain (the strict true-peak restart after a settings change) raises a request on the
    processor that the audio thread applies at the start of its next block, never calls the
    chain. Every operation the driver calls is noexcept and must not allocate, lock or wait. */
class PreparedChain
{
public:
    virtual ~PreparedChain() = default;

    /** [audio thread; the building thread before publication] The chain's own latency in
        samples at the host rate, without the fixed block. */
    [[nodiscard]] virtual std::int32_t getLatencySamples() const noexcept = 0;

    /** [building thread] The longest latency `getLatencySamples` may report during the chain's
        life; a chain whose latency follows its settings reports the largest. */
    [[nodiscard]] virtual std::int32_t getMaxLatencySamples() const noexcept { return getLatencySamples(); }

    /** [audio thread; the building thread] The length of the fixed internal block the chain runs
        in (8, 16 or 64 samples), which adds to its latency; 0 for a chain that runs the host's
        blocks as they come. */
    [[nodiscard]] virtual std::int32_t getFixedBlockLength() const noexcept = 0;

    /** [audio thread; host thread while the audio is stopped] Clears every stage's history, the
        fixed block's buffered samples, the alignment delay and the traces; the settings stay. */
    void reset() noexcept
    {
        resetChain();
        auto& s = fixedBlocks;
        s.workBuffer.clear();
        s.fillPosition = 0;
        s.traceBuffer.clear();
        s.alignmentDelay.clear();
        s.alignmentPosition = 0;
        resetTelemetryCapture();
    }

    /** [audio thread only; others ask through the processor's request] Restarts the strict
        true-peak readouts (both at -100 dB, the readout-reset flag raised); a chain without them
        does nothing. A normal chain keeps both holds and the flag in atomics, so a reset written
        meanwhile by another thread is never lost to the audio thread's maximum. */
    virtual void resetStrictTruePeakReadouts() noexcept {}

    //==============================================================================
    // The normal engine.

    /** [audio thread] Processes one fixed block of `audio` (c channels, B samples) in place,
        reading the host parameters' current values at its start, and leaves in `metering`
        (c channels) what the output meters show. Handles `bypassed` itself. Afterwards
        `getStageTraces` and `getBlockGainReduction` describe this block. */
    virtual void processBlock (const core::dsp::DspBuffer& audio, int factor, bool bypassed,
                               const core::dsp::DspBuffer& metering) noexcept
    {
        (void) audio;
        (void) factor;
        (void) bypassed;
        (void) metering;
    }

    /** [audio thread] The traces of the last fixed block. */
    [[nodiscard]] virtual StageTraces getStageTraces() const noexcept { return {}; }
    /** [audio thread] The eight gain-reduction readouts of the last fixed block. */
    [[nodiscard]] virtual std::array<float, 8> getBlockGainReduction() const noexcept { return {}; }

    /** [audio thread] When telemetry switches on: resets the two look-back gain meters, zeroes
        their histories and sets both readouts to -100 dB. */
    virtual void resetTelemetryMeters() noexcept {}

    /** [audio thread; with `reset`] Resets the gain-reduction capture and the stereo work
        buffers; the traces of the next B output samples become neutral. */
    void resetTelemetryCapture() noexcept
    {
        resetCaptureBuffers();
        fixedBlocks.traceValid = false;
        fixedBlocks.traceLength = 0;
        fixedBlocks.traceWarmup = fixedBlocks.blockLength;
    }

    /** [building thread, before publication] Sizes the fixed-block state for c channels per
        pair, B-sample blocks and sub-blocks of up to `maxSubBlock` samples. Throws
        std::bad_alloc. */
    void prepareFixedBlocks (int channels, int blockLength, int maxSubBlock)
    {
        auto& s = fixedBlocks;
        s.channelCount = channels;
        s.blockLength = blockLength;
        s.workBuffer.setSize (2 * channels + StageTraces::count, blockLength);
        s.workBuffer.clear();
        s.traceBuffer.setSize (StageTraces::count, maxSubBlock < 1 ? 1 : maxSubBlock);
        s.traceBuffer.clear();
        s.fillPosition = 0;
        s.traceWarmup = blockLength;
    }

    /** [building thread, before publication; the processor calls it once the chain is built]
        Sizes the alignment delay for the longest latency the driver can report for the chain:
        `getMaxLatencySamples` plus the fixed block. Nothing for a chain without fixed blocks.
        Throws std::bad_alloc. */
    void prepareAlignmentDelay()
    {
        auto& s = fixedBlocks;
        s.alignmentPosition = 0;
        s.aligning = false;
        const std::int64_t longest = std::int64_t { std::max<std::int32_t> (0, getMaxLatencySamples()) } + getFixedBlockLength();
        // No chain reports a latency anywhere near this; a ring that long is not made.
        constexpr std::int64_t unreasonable = std::int64_t { 1 } << 24;
        if (getFixedBlockLength() <= 0 || longest >= unreasonable)
        {
            s.alignmentMask = 0;
            return;
        }
        std::uint32_t length = 1;
        while (length <= static_cast<std::uint32_t> (longest))
            length <<= 1;
        s.alignmentDelay.setSize (2, static_cast<int> (length));
        s.alignmentDelay.clear();
        s.alignmentMask = length - 1;
    }

    /** [audio thread after publication; the building thread before] */
    FixedBlockState fixedBlocks;

    //==============================================================================
    // The first edition's engine.

    /** [audio thread] Writes `settings` into the engine's own first-edition parameters. */
    virtual void pushParameters() noexcept {}

    /** [audio thread] Processes `audio` in place (any length), writes its metering signal into
        `metering` and reports to `sink` when one is given. */
    virtual void processLegacy (const core::dsp::DspBuffer& audio, legacy::TelemetrySink* sink,
                                const core::dsp::DspBuffer& metering) noexcept
    {
        (void) audio;
        (void) sink;
        (void) metering;
    }

    /** [any thread] The rate the chain was built for; fixed from its build to its retirement.
        0 for a chain that does not say. */
    [[nodiscard]] virtual double getBuildSampleRate() const noexcept { return 0.0; }

    /** The first edition's six meter readouts as its engine last wrote them. */
    struct LegacyMeterReadouts
    {
        float integratedLufs = 0.0f;
        float shortTermLufs = 0.0f;
        /** The held linear output peaks. */
        float outputPeakL = 0.0f;
        float outputPeakR = 0.0f;
        float gainReductionL = 0.0f;
        float gainReductionR = 0.0f;
    };

    /** [the editor's publisher, while it holds the chain's slot reader; any thread] The engine's
        six meter readouts, each an atomic load; all 0 for a chain without them. */
    [[nodiscard]] virtual LegacyMeterReadouts readLegacyMeterReadouts() const noexcept { return {}; }

    /** [audio thread] Clears the engine's oversamplers, delay lines, smoothers and meters. */
    virtual void resetEngine() noexcept {}

    /** [audio thread] The engine's published readouts restarted: its loudness readouts to
        -120 dB, its held output peaks and limiter gains to 0, and its next block asked to reset
        its loudness meters. */
    virtual void resetPublishedReadouts() noexcept {}

    /** The engine's output loudness readouts in LUFS. */
    struct LegacyOutputLoudness
    {
        float integratedLufs = -300.0f;
        float shortTermLufs = -300.0f;
    };
    /** [any thread] The first edition's engine's published output loudness; the meters' floor for
        a chain without one. */
    [[nodiscard]] virtual LegacyOutputLoudness getLegacyOutputLoudness() const noexcept { return {}; }

    /** The settings the driver stored for this sub-block ([audio thread]; `reset` on the host
        thread reads them while the audio is stopped). */
    LegacySettings settings;
    /** The engine's scope switch: written by the audio thread, read by the engine. */
    std::atomic<bool> scopeEnabled { false };

protected:
    /** [as `reset`] The engine's own part of `reset`: every stage cleared (a legacy chain also
        pushes its settings first and restarts its published readouts). */
    virtual void resetChain() noexcept = 0;

    /** [as `resetTelemetryCapture`] The chain's own part of it. */
    virtual void resetCaptureBuffers() noexcept {}

public:
    //==============================================================================
    // Meter readouts: what the meter snapshot reads of the chain after each sub-block.
    struct MeterReadouts
    {
        /** The largest block gain-reduction readouts of the sub-block. */
        std::array<float, 8> gainReductionMaxima {};
        /** The rate the chain runs at (its spec's). */
        double sampleRate = 0.0;
        /** Two delay figures in samples; the snapshot subtracts the smaller (none when the
            second is negative). */
        std::int32_t delayA = 0;
        std::int32_t delayB = -1;
        std::int32_t postSaturationLatency = 0;
        std::int32_t truePeakLatency = 0;
        bool truePeakOn = false;
        /** The chain built for factor 0. */
        bool fast = false;
        /** False for a chain without readouts: the snapshot's chain figures are then 0. */
        bool available = false;

        /** The Calm stage's delay in samples, as every reader of the chain's delays subtracts
            it: the smaller of the two figures, 0 when the second is negative. */
        [[nodiscard]] std::int32_t calmDelaySamples() const noexcept { return delayB < 0 ? 0 : std::min (delayA, delayB); }
    };

    /** [audio thread] */
    [[nodiscard]] virtual MeterReadouts getMeterReadouts() const noexcept { return {}; }

    /** The level and strict true-peak readouts as the chain publishes them after its blocks;
        `lockedFinalOutputSamplePeakDb` and `lockedFinalOutputTruePeakDb` are the held output
        sample and true peaks. */
    using StrictTruePeakRecord = LevelRecord;

    /** Audio thread (the chain's one reader): the newest record the chain published (the last
        one taken again when nothing new arrived), or null when it never published one. */
    [[nodiscard]] virtual const StrictTruePeakRecord* readStrictTruePeakRecord() noexcept { return nullptr; }

    /** [the editor's publisher, the one reader, while it holds the chain's slot reader] The
        newest display record the chain published (the last one taken again when nothing new
        arrived), or null while it published none (chain/ChainTelemetry.h). */
    [[nodiscard]] virtual const ChainDisplayRecord* readDisplayRecord() noexcept { return nullptr; }

    /** [as `readDisplayRecord`] The newest stereo scope record, or null while none was
        published. */
    [[nodiscard]] virtual const ChainStereoRecord* readStereoRecord() noexcept { return nullptr; }
};

/** Makes the chains the processor prepares. `build` runs on the chain-preparation thread or on
    the thread that prepares the processor, never on the audio thread, and may take long (it
    includes the chain's warm-up; a normal chain's `prepareFixedBlocks` too). It returns null
    when it has no chain for the pair; it may throw, and the processor then leaves the slot as it
    was. */
class ChainFactory
{
public:
    virtual ~ChainFactory() = default;

    [[nodiscard]] virtual std::shared_ptr<PreparedChain> build (int engineKind, int factor,
                                                                const ChainPrepareRequest& request) = 0;
};
} // namespace Tessel2
