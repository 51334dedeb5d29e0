#pragma once

#include "metering/Metering.h"

#include <array>
#include <cstdint>

namespace Tessel2
{
/** The chain figures of a meter snapshot: the eight gain-reduction readouts of the engine in
    use interleaved with its latency figures in milliseconds. The first edition's telemetry
    keeps one of these for its engine; the normal engine's come from its chain. */
struct MeterChainFields
{
    float gainReduction0 = 0.0f;
    float gainReduction1 = 0.0f;
    float gainReduction2 = 0.0f;
    float adjustedLatencyMs = 0.0f;
    float gainReduction3 = 0.0f;
    float totalLatencyMs = 0.0f;
    float gainReduction4 = 0.0f;
    float postSaturationLatencyMs = 0.0f;
    float gainReduction5 = 0.0f;
    float truePeakLatencyMs = 0.0f;
    float gainReduction6 = 0.0f;
    float truePeakSectionLatencyMs = 0.0f;
    float gainReduction7 = 0.0f;
    float blockMs = 0.0f;

    [[nodiscard]] std::array<float, 8> gainReductions() const noexcept
    {
        return { gainReduction0, gainReduction1, gainReduction2, gainReduction3,
                 gainReduction4, gainReduction5, gainReduction6, gainReduction7 };
    }
    void setGainReductions (const std::array<float, 8>& g) noexcept
    {
        gainReduction0 = g[0], gainReduction1 = g[1], gainReduction2 = g[2], gainReduction3 = g[3];
        gainReduction4 = g[4], gainReduction5 = g[5], gainReduction6 = g[6], gainReduction7 = g[7];
    }
};

/** What the audio thread publishes to the editor at most once per meter period: both meters'
    readouts, the engine's chain figures, a publication count and the transport state. */
struct MeterSnapshotRecord
{
    MeterReadouts input;
    MeterReadouts output;
    MeterChainFields chain;
    /** Publication passes so far, including those that wrote no record. */
    std::uint64_t sequence = 0;
    /** The host's playing flag; true without a play head or a position. */
    bool playing = true;
    bool valid = false;
};
} // namespace Tessel2
