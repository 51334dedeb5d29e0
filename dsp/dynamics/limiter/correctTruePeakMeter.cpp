/*
 * Measures sample peaks and four-times interpolated peaks per channel, holding the maxima until
 * they are reset. Each block is interpolated behind the 48 samples that preceded it, so a signal
 * cut into blocks is measured as one continuous stream. Histories, holds and the attached
 * limiter's own histories share one float array, addressed through fixed offsets.
 */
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

// Values are interpolated into scratch space on the stack, this many at a time.
constexpr int stretchLength = 256;
// Must equal the class's historyLength, which spaces the channel slots in the state: a longer copy
// would run into the next channel.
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
    // With a mono block, channel 1 keeps its old holds, which getTruePeakDb still considers.
    const int channels = std::min (audio.getNumChannels(), maxChannels);
    const int n = audio.getNumSamples();
    if (channels <= 0 || n <= 0)
        return;

    // The first 48 values read the history, so their samples are joined on the stack; every
    // later value reads the block in place, in stretches of `stretchLength`. The values are
    // summed as pieces of 64 samples would sum them: in groups of eight, apart from a final
    // partial group (TruePeakInterpolator::fusedEnd).
    float joined[2 * history];
    float upsampled[Interpolator::numPhases * (history + stretchLength)];
    // Only the rounding depends on this split. With n = 100, grouped is 96: the stretch from 48
    // has m = 52 and fuses its first 48 indices, leaving the last 4 unfused.
    const int grouped = n / 8 * 8;
    const int head = std::min (n, history);

    for (int c = 0; c < channels; ++c)
    {
        const float* samples = audio.getReadPointer (c);
        float* historyOfChannel = state.data() + measureHistoryOffset + c * historyLength;
        float truePeak = state[static_cast<std::size_t> (truePeakOffset + c)];
        float samplePeak = state[static_cast<std::size_t> (samplePeakOffset + c)];

        std::memcpy (joined, historyOfChannel, sizeof (float) * history);
        std::memcpy (joined + history, samples, sizeof (float) * static_cast<std::size_t> (head));
        Interpolator::upsampleRange (joined, history, history + head, history + std::min (grouped, head), upsampled);
        float interpolatedPeak = Interpolator::largestMagnitude (upsampled + Interpolator::firstEntry, Interpolator::numPhases * head);

        for (int start = history; start < n; start += stretchLength)
        {
            const int m = std::min (stretchLength, n - start);
            // Index 48 of this call is block sample `start`, so the 48 samples before it must
            // already lie in the block; that is why the loop begins at `history`.
            Interpolator::upsampleRange (samples + start - history, history, history + m,
                                         history + std::clamp (grouped - start, 0, m), upsampled);
            interpolatedPeak = std::max (interpolatedPeak, Interpolator::largestMagnitude (upsampled + Interpolator::firstEntry,
                                                                                           Interpolator::numPhases * m));
        }

        const float blockSamplePeak = Interpolator::largestMagnitude (samples, n);
        samplePeak = std::max (samplePeak, blockSamplePeak);
        // No phase falls exactly on a sample, so the sample peak is included to keep the true peak
        // from reading below it.
        truePeak = std::max ({ truePeak, blockSamplePeak, interpolatedPeak });

        // The history becomes the last 48 samples of history and block together.
        if (n >= history)
        {
            std::memcpy (historyOfChannel, samples + n - history, sizeof (float) * history);
        }
        else
        {
            // The ranges overlap when n is below 24, hence memmove. With n = 20, the newest 28 old
            // samples slide to the front and the block fills the last 20 places.
            std::memmove (historyOfChannel, historyOfChannel + n, sizeof (float) * static_cast<std::size_t> (history - n));
            std::memcpy (historyOfChannel + history - n, samples, sizeof (float) * static_cast<std::size_t> (n));
        }

        state[static_cast<std::size_t> (truePeakOffset + c)] = truePeak;
        state[static_cast<std::size_t> (samplePeakOffset + c)] = samplePeak;
    }
}

void correctTruePeakMeter::resetPeaks() noexcept
{
    // One fill clears both pairs of holds because the sample peaks directly follow the true peaks.
    std::fill_n (state.begin() + truePeakOffset, 2 * maxChannels, 0.0f);
}

float correctTruePeakMeter::getTruePeak (int channel) const noexcept
{
    // A channel out of range reads as silence, whereas getLimiterHistory clamps it.
    return channel >= 0 && channel < maxChannels ? state[static_cast<std::size_t> (truePeakOffset + channel)] : 0.0f;
}

float correctTruePeakMeter::getSamplePeak (int channel) const noexcept
{
    return channel >= 0 && channel < maxChannels ? state[static_cast<std::size_t> (samplePeakOffset + channel)] : 0.0f;
}

float correctTruePeakMeter::getTruePeakDb() const noexcept
{
    const float peak = std::max (getTruePeak (0), getTruePeak (1));
    // The floor keeps silence at -120 dB instead of minus infinity; a peak of 0.5 gives about
    // -6.02.
    return 20.0f * std::log10 (std::max (peak, 1.0e-6f));
}
} // namespace Tessel2
