#include "dsp/dynamics/limiter/correctTruePeakMeter.h"

#include "dsp/dynamics/limiter/TruePeakInterpolator.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Tessel2
{
namespace
{
using Interpolator = Brontal::TruePeakInterpolator;

// The block is measured in pieces of this many samples, with scratch space on the stack.
constexpr int pieceLength = 64;
constexpr int history = Interpolator::historyLength;
} // namespace

correctTruePeakMeter::correctTruePeakMeter (std::shared_ptr<core::SpecWrapper> listenedSpec)
    : core::SpecListener (std::move (listenedSpec), "Tessel2correctTruePeakMeter")
{
    correctTruePeakMeter::specChanged();
}

void correctTruePeakMeter::specChanged()
{
    clearState();
}

void correctTruePeakMeter::clearState() noexcept
{
    state.fill (0.0f);
}

float* correctTruePeakMeter::getLimiterHistory (int channel) noexcept
{
    jassert (channel >= 0 && channel < maxChannels);
    channel = std::clamp (channel, 0, maxChannels - 1);
    return state.data() + limiterHistoryOffset + channel * historyLength;
}

const float* correctTruePeakMeter::getLimiterHistory (int channel) const noexcept
{
    return const_cast<correctTruePeakMeter*> (this)->getLimiterHistory (channel);
}

void correctTruePeakMeter::process (const core::dsp::DspBuffer& audio) noexcept
{
    const int channels = std::min (audio.getNumChannels(), maxChannels);
    const int n = audio.getNumSamples();
    if (channels <= 0 || n <= 0)
        return;

    float candidate[history + pieceLength];
    float upsampled[Interpolator::numPhases * (history + pieceLength)];

    for (int c = 0; c < channels; ++c)
    {
        const float* samples = audio.getReadPointer (c);
        float* historyOfChannel = state.data() + measureHistoryOffset + c * historyLength;
        float truePeak = state[static_cast<std::size_t> (truePeakOffset + c)];
        float samplePeak = state[static_cast<std::size_t> (samplePeakOffset + c)];

        for (int start = 0; start < n; start += pieceLength)
        {
            const int m = std::min (pieceLength, n - start);
            std::memcpy (candidate, historyOfChannel, sizeof (float) * history);
            std::memcpy (candidate + history, samples + start, sizeof (float) * static_cast<std::size_t> (m));
            Interpolator::upsample (candidate, history + m, upsampled);

            const float pieceSamplePeak = Interpolator::largestMagnitude (candidate + history, m);
            const float interpolatedPeak = Interpolator::largestMagnitude (upsampled + Interpolator::firstEntry,
                                                                           Interpolator::numPhases * m);
            samplePeak = std::max (samplePeak, pieceSamplePeak);
            truePeak = std::max ({ truePeak, pieceSamplePeak, interpolatedPeak });

            std::memcpy (historyOfChannel, candidate + m, sizeof (float) * history);
        }

        state[static_cast<std::size_t> (truePeakOffset + c)] = truePeak;
        state[static_cast<std::size_t> (samplePeakOffset + c)] = samplePeak;
    }
}

void correctTruePeakMeter::resetPeaks() noexcept
{
    std::fill_n (state.begin() + truePeakOffset, 2 * maxChannels, 0.0f);
}

float correctTruePeakMeter::getTruePeak (int channel) const noexcept
{
    return channel >= 0 && channel < maxChannels ? state[static_cast<std::size_t> (truePeakOffset + channel)] : 0.0f;
}

float correctTruePeakMeter::getSamplePeak (int channel) const noexcept
{
    return channel >= 0 && channel < maxChannels ? state[static_cast<std::size_t> (samplePeakOffset + channel)] : 0.0f;
}

float correctTruePeakMeter::getTruePeakDb() const noexcept
{
    const float peak = std::max (getTruePeak (0), getTruePeak (1));
    return 20.0f * std::log10 (std::max (peak, 1.0e-6f));
}
} // namespace Tessel2
