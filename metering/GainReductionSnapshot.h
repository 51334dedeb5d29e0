#pragma once

#include <cstdint>
#include <vector>

namespace Tessel2
{
/** What the page last asked of the gain-reduction graph, handed from the message thread to the
    history worker. `revision` rises with every write, so the first write carries 1. */
struct GainReductionViewSettings
{
    double zoom = 1.0;
    double width = 640.0;
    double pixelsPerUnit = 1.0;
    std::uint64_t revision = 0;
};

/** One pixel column of the graph, and one entry of the history's column cache (keyed by the
    column's first sample; -1 = empty). */
struct GainReductionColumn
{
    std::int64_t startSample = -1;
    float maxInput = 0.0f;
    float maxOutput = 0.0f;
    float gainDb = 0.0f;
    float flags = 0.0f;
    float mean4 = 0.0f;
    float mean5 = 0.0f;
};

/** One summary of the gain-reduction history for the page: `payload` holds the little-endian
    float32 values of the "gainReduction" frame (4 x count column values, gapCount gap positions,
    2 x count pair values); the other members become its metadata. */
struct GainReductionSnapshot
{
    std::vector<std::uint8_t> payload;
    std::uint64_t count = 0;
    std::uint64_t gapCount = 0;
    double xStart = 0.0;
    double xStep = 1.0;
    double seconds = 30.0;
    double sampleRate = 44100.0;
    float gainRangeDb = 24.0f;
    std::uint64_t epoch = 0;
    std::uint64_t endSample = 0;
    std::uint64_t settingsRevision = 0;
};
} // namespace Tessel2
