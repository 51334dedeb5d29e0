#pragma once

#include "dsp/filters/DspBuffer.h"
#include "processor/driver/LegacySettings.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace Tessel2
{
class PlcTelemetry;

namespace legacy
{
/** Where the first edition's engine hands its meter and scope data; implemented by the
    telemetry. */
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
    output. Sized off the audio thread by `PreparedChain::prepareFixedBlocks`. */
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
    bool telemetryWasActive = false;
    bool stereoTelemetryWanted = false;
    bool saturationCaptureWanted = false;
    bool gainCaptureActive = false;
};

/** One fully built, prepared and warmed-up processing chain: an engine (0 the first edition's,
    1 the normal one) at one oversampling factor (0..2). The processor keeps up to six of them in
    its chain slots; the engines' own chain objects implement this interface.

    A normal chain processes fixed blocks (`processBlock`, B = `getFixedBlockLength` samples) and
    carries the driver's `fixedBlocks` state; a legacy chain takes sub-blocks of any length
    (`processLegacy`) and keeps the settings record the driver stores in it every sub-block.

    Built and destroyed off the audio thread (the chain-preparation thread or the thread that
    prepares the processor); the audio thread and resets reach it only through a chain slot's
    reader protocol, and never free it. Every operation the driver calls is noexcept and must
    not allocate, lock or wait. */
class PreparedChain
{
public:
    virtual ~PreparedChain() = default;

    /** The chain's own latency in samples at the host rate, without the fixed block. */
    [[nodiscard]] virtual std::int32_t getLatencySamples() const noexcept = 0;

    /** The length of the fixed internal block the chain runs in (8, 16 or 64 samples), which
        adds to its latency; 0 for a chain that runs the host's blocks as they come. */
    [[nodiscard]] virtual std::int32_t getFixedBlockLength() const noexcept = 0;

    /** Clears every stage's history, the fixed block's buffered samples and the traces; the
        settings stay. */
    void reset() noexcept
    {
        resetChain();
        auto& s = fixedBlocks;
        s.workBuffer.clear();
        s.fillPosition = 0;
        s.traceBuffer.clear();
        resetTelemetryCapture();
    }

    /** Restarts the strict true-peak readouts (both at -100 dB, the readout-reset flag raised);
        a chain without them does nothing. */
    virtual void resetStrictTruePeakReadouts() noexcept {}

    //==============================================================================
    // The normal engine.

    /** Processes one fixed block of `audio` (c channels, B samples) in place, reading the host
        parameters' current values at its start, and leaves in `metering` (c channels) what the
        output meters show. Handles `bypassed` itself. Afterwards `getStageTraces` and
        `getBlockGainReduction` describe this block. */
    virtual void processBlock (const core::dsp::DspBuffer& audio, int factor, bool bypassed,
                               const core::dsp::DspBuffer& metering) noexcept
    {
        (void) audio;
        (void) factor;
        (void) bypassed;
        (void) metering;
    }

    [[nodiscard]] virtual StageTraces getStageTraces() const noexcept { return {}; }
    /** The eight gain-reduction readouts of the last fixed block. */
    [[nodiscard]] virtual std::array<float, 8> getBlockGainReduction() const noexcept { return {}; }

    /** When telemetry switches on: resets the two look-back gain meters, zeroes their histories
        and sets both readouts to -100 dB. */
    virtual void resetTelemetryMeters() noexcept {}

    /** Resets the gain-reduction capture and the stereo work buffers; the traces of the next B
        output samples become neutral. */
    void resetTelemetryCapture() noexcept
    {
        resetCaptureBuffers();
        fixedBlocks.traceValid = false;
        fixedBlocks.traceLength = 0;
        fixedBlocks.traceWarmup = fixedBlocks.blockLength;
    }

    /** Sizes the fixed-block state for c channels per pair, B-sample blocks and sub-blocks of up
        to `maxSubBlock` samples. Prepare paths only; throws std::bad_alloc. */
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

    FixedBlockState fixedBlocks;

    //==============================================================================
    // The first edition's engine.

    /** Writes `settings` into the engine's own first-edition parameters. */
    virtual void pushParameters() noexcept {}

    /** Processes `audio` in place (any length), writes its metering signal into `metering` and
        reports to `sink` when one is given. */
    virtual void processLegacy (const core::dsp::DspBuffer& audio, legacy::TelemetrySink* sink,
                                const core::dsp::DspBuffer& metering) noexcept
    {
        (void) audio;
        (void) sink;
        (void) metering;
    }

    /** Clears the engine's oversamplers, delay lines, smoothers and meters. */
    virtual void resetEngine() noexcept {}

    /** Level readouts to -120 dB, counters to 0, a refresh flag set, both 512-value histories
        filled with 1.0. */
    virtual void resetPublishedReadouts() noexcept {}

    /** The settings the driver stored for this sub-block. */
    LegacySettings settings;
    /** The engine's scope switch. */
    std::atomic<bool> scopeEnabled { false };

protected:
    /** The engine's own part of `reset`: every stage cleared (a legacy chain also pushes its
        settings first and re-arms its parameter-change flags). */
    virtual void resetChain() noexcept = 0;

    /** The chain's own part of `resetTelemetryCapture`. */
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
    };

    [[nodiscard]] virtual MeterReadouts getMeterReadouts() const noexcept { return {}; }

    /** The strict true-peak readouts as the chain publishes them after its blocks. */
    struct StrictTruePeakRecord
    {
        float leftDb = -100.0f;
        float rightDb = -100.0f;
        std::uint64_t sequence = 0;
        bool valid = false;
    };

    /** Audio thread (the chain's one reader): the newest record the chain published (the last
        one taken again when nothing new arrived), or null when it never published one. */
    [[nodiscard]] virtual const StrictTruePeakRecord* readStrictTruePeakRecord() noexcept { return nullptr; }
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
