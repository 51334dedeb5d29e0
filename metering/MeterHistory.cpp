/*
 * Sizes the history, scratch and record buffers for a block size and rate, then puts them in their
 * idle state.
 */
#include "metering/MeterHistory.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
void MeterHistory::prepare (int blockSize, int blocksPerRecord, double sampleRate)
{
    // The upper limit bounds the allocation, and a NaN or infinite rate falls back too.
    const double rate = sampleRate > 0.0 && std::isfinite (sampleRate) ? std::min (sampleRate, 1.0e7) : 44100.0;
    const auto n = static_cast<std::size_t> (std::max (1, blockSize));
    // At 48000 Hz with blocks of 512 this is 96000 + 512 + 1 = 96513 entries.
    const auto length = static_cast<std::size_t> (std::ceil (2.0 * rate)) + n + 1;
    for (auto& h : gainHistories)
        h.assign (length, 1.0f);
    for (auto& h : amountHistories)
        h.assign (length, 0.0f);
    for (auto& v : blockTraces)
        v.assign (n, 0.0f);
    for (auto& v : blockGains)
        v.assign (n, 1.0f);
    blockOutputPeaks.assign (n, 0.0f);
    record.setSize (2, static_cast<int> (n) * std::max (1, blocksPerRecord));
    record.clear();
    // Besides the histories, this clears both flags, which the assignments above leave alone.
    reset();
}

void MeterHistory::reset() noexcept
{
    for (auto& h : gainHistories)
        std::fill (h.begin(), h.end(), 1.0f);
    for (auto& h : amountHistories)
        std::fill (h.begin(), h.end(), 0.0f);
    captured = false;
    outputPeaksValid = false;
}
} // namespace Tessel2
