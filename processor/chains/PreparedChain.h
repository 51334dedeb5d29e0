#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace Tessel2
{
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

/** One fully built, prepared and warmed-up processing chain: an engine (0 the first edition's,
    1 the normal one) at one oversampling factor (0..2). The processor keeps up to six of them in
    its chain slots; the engines' own chain objects sit behind this interface.

    Built and destroyed off the audio thread (the chain-preparation thread or the thread that
    prepares the processor); the audio thread and resets reach it only through a chain slot's
    reader protocol, and never free it. */
class PreparedChain
{
public:
    virtual ~PreparedChain() = default;

    /** The chain's own latency in samples at the host rate. */
    [[nodiscard]] virtual std::int32_t getLatencySamples() const noexcept = 0;

    /** The length of the fixed internal block the chain runs in (8, 16 or 64 samples), which
        adds to its latency; 0 for a chain that runs the host's blocks as they come. */
    [[nodiscard]] virtual std::int32_t getFixedBlockLength() const noexcept = 0;

    /** Clears every stage's history; the settings stay. */
    virtual void reset() noexcept = 0;

    /** Restarts the strict true-peak readouts (both at -100 dB, the readout-reset flag raised);
        a chain without them does nothing. */
    virtual void resetStrictTruePeakReadouts() noexcept {}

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
    includes the chain's warm-up). It returns null when it has no chain for the pair; it may
    throw, and the processor then leaves the slot as it was. */
class ChainFactory
{
public:
    virtual ~ChainFactory() = default;

    [[nodiscard]] virtual std::shared_ptr<PreparedChain> build (int engineKind, int factor,
                                                                const ChainPrepareRequest& request) = 0;
};
} // namespace Tessel2
