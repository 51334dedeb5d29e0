#pragma once

#include "runtime/threads/SpscQueue.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Tessel2
{
/** One block's gain-reduction readouts, handed from the audio thread to the editor's history
    worker. */
struct GainReductionRecord
{
    std::int64_t sampleTotal = -1;
    std::array<float, 8> readouts {};
};

/** The hand-off of gain-reduction records from the audio thread (the only producer) to the
    editor's gain-reduction history worker (the only consumer), with the history that the block
    driver keeps for it. Sized by the processor's preparation; the audio thread only pushes with
    `tryPush` and writes into the vectors sized here. */
struct GainReductionFeed
{
    static constexpr std::size_t capacity = 2048;

    GainReductionFeed();

    /** rate > 0, else 44100 Hz: the history becomes ceil(2 x rate) + blockSize + 1 zeros, the two
        per-block vectors blockSize values; positions and counters are cleared, the state index
        becomes -1 and the generation rises by one. */
    void prepare (double sampleRate, int blockSize);

    core::threads::SpscQueue<GainReductionRecord> records;
    double sampleRate = 44100.0;
    std::vector<float> history;
    std::vector<float> blockMinima;
    std::vector<float> blockMaxima;
    std::int64_t writePosition = 0;
    std::int64_t samplesSeen = 0;
    std::int32_t stateIndex = -1;
    std::uint64_t generation = 0;
};
} // namespace Tessel2
