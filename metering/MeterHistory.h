#pragma once

#include "dsp/filters/DspBuffer.h"

#include <array>
#include <vector>

namespace Tessel2
{
/** The gain-reduction histories of an engine that reports its gain traces per block: three gain
    histories (unity when nothing is reduced), two amount histories (0 when idle), each two
    seconds plus one block long, the per-block scratch the engine fills, and a two-channel buffer
    of one record (blocks per record x block size).

    `prepare` allocates (prepare paths); `reset` only rewrites, so the audio thread may call it. */
class MeterHistory
{
public:
    /** history length = ceil(2 x rate) + blockSize + 1 (a rate of 0 or less counts as 44100). */
    void prepare (int blockSize, int blocksPerRecord, double sampleRate);

    /** Gain histories to 1, amount histories to 0, both flags cleared. */
    void reset() noexcept;

    std::array<std::vector<float>, 3> gainHistories;
    std::array<std::vector<float>, 2> amountHistories;
    /** Per block: the engine's peak and level traces. */
    std::array<std::vector<float>, 2> blockTraces;
    /** Per block: the three gain traces, unity when prepared. */
    std::array<std::vector<float>, 3> blockGains;
    /** Per block: the output-peak trace. */
    std::vector<float> blockOutputPeaks;
    core::dsp::DspBuffer record;
    /** The histories hold a capture that was not taken yet. */
    bool captured = false;
    /** The engine produced an output-peak trace for the current block. */
    bool outputPeaksValid = false;
};
} // namespace Tessel2
