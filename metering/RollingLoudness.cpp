#include "metering/RollingLoudness.h"

#include "metering/LoudnessMath.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace core::dsp::lufs
{
RollingLoudness::RollingLoudness() noexcept = default;

void RollingLoudness::prepare (int channelCount, double newSampleRate)
{
    const auto newRate = LoudnessMath::requireIntegerRate (newSampleRate);
    if (channelCount != 1 && channelCount != 2)
        throw std::invalid_argument ("Invalid rolling loudness layout/window");

    // What can fail (allocation) comes first; the window and the two state columns keep their
    // size once allocated, so later calls allocate nothing.
    window.resize (windowSubBlocks);
    shelf.prepare (2, newSampleRate);
    highPass.prepare (2, newSampleRate);

    sampleRate = newSampleRate;
    rate = newRate;
    numChannels = channelCount;
    reset();
}

void RollingLoudness::reset() noexcept
{
    shelf.clearState();
    highPass.clearState();
    std::fill (window.begin(), window.end(), 0.0);
    subBlockEnergy = {};
    windowSum = 0.0;
    nonSilentSubBlocks = 0;
    samplesDone = 0;
    subBlocksDone = 0;
    loudnessLufs = static_cast<float> (LoudnessMath::silenceLufs);
}

void RollingLoudness::unprepare() noexcept
{
    numChannels = 0;
    reset();
}

void RollingLoudness::process (const core::dsp::DspBuffer& block) noexcept
{
    if (numChannels <= 0 || window.size() != windowSubBlocks || block.getNumChannels() != numChannels
        || block.getNumSamples() <= 0 || shelf.getNumChannels() < 2 || highPass.getNumChannels() < 2)
        return;

    const float* const input0 = block.getReadPointer (0);
    const float* const input1 = numChannels == 2 ? block.getReadPointer (1) : nullptr;
    const int total = block.getNumSamples();

    for (int done = 0; done < total;)
    {
        const auto end = LoudnessMath::subBlockEnd (subBlocksDone + 1, rate);
        const int stretch = static_cast<int> (std::min<std::uint64_t> (end - samplesDone,
                                                                       static_cast<std::uint64_t> (total - done)));

        SecondOrderIIRFilter::accumulateCascadeEnergy (shelf, highPass, 0,
                                                       input0 != nullptr ? input0 + done : nullptr,
                                                       input1 != nullptr ? input1 + done : nullptr,
                                                       stretch, subBlockEnergy[0], subBlockEnergy[1]);
        shelf.flushState();
        highPass.flushState();

        samplesDone += static_cast<std::uint64_t> (stretch);
        done += stretch;
        if (samplesDone == end)
            completeSubBlock();
    }
}

void RollingLoudness::completeSubBlock() noexcept
{
    const double energy = subBlockEnergy[0] + subBlockEnergy[1];
    subBlockEnergy = {};

    const auto slot = static_cast<std::size_t> (subBlocksDone % windowSubBlocks);
    windowSum += energy - window[slot];
    nonSilentSubBlocks += (energy != 0.0 ? 1 : 0) - (window[slot] != 0.0 ? 1 : 0);
    window[slot] = energy;
    ++subBlocksDone;

    // Once per turn of the ring the running sum is recomputed to shed its rounding drift; a sum
    // that went non-finite (a bad sample upstream) is recomputed at every sub-block instead, so
    // the reading returns as soon as the bad energy has left the window. A window of digital
    // silence is exactly zero: the residue of loud sub-blocks that have left it must not read as
    // a very quiet signal.
    if (slot == windowSubBlocks - 1 || ! std::isfinite (windowSum))
        windowSum = std::accumulate (window.begin(), window.end(), 0.0);
    if (nonSilentSubBlocks == 0)
        windowSum = 0.0;

    const auto k = subBlocksDone;
    const auto divisor = k < windowSubBlocks
                             ? LoudnessMath::subBlockEnd (windowSubBlocks, rate)
                             : LoudnessMath::subBlockEnd (k, rate) - LoudnessMath::subBlockEnd (k - windowSubBlocks, rate);
    const double meanSquare = std::max (windowSum, 0.0) / static_cast<double> (divisor);
    loudnessLufs = static_cast<float> (LoudnessMath::lufsFromPower (meanSquare));
}
} // namespace core::dsp::lufs
