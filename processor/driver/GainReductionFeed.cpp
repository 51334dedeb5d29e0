#include "processor/driver/GainReductionFeed.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
GainReductionFeed::GainReductionFeed()
    : records (capacity)
{
}

void GainReductionFeed::prepare (double rate, int blockSize)
{
    sampleRate = rate > 0.0 ? rate : 44100.0;
    const auto n = static_cast<std::size_t> (std::max (1, blockSize));
    history.assign (static_cast<std::size_t> (std::ceil (2.0 * sampleRate)) + n + 1, 0.0f);
    blockMinima.assign (n, 0.0f);
    blockMaxima.assign (n, 0.0f);
    writePosition = 0;
    samplesSeen = 0;
    stateIndex = -1;
    ++generation;
}
} // namespace Tessel2
