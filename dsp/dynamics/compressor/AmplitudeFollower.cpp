/*
 * Measures the level of each channel and writes one value per sample for a compressor to use.
 * `specChanged` sizes one delay ring per channel from the sample rate and must run before
 * `process`, which returns early without rings. The two windowed modes go through `windowedMean`,
 * which adds the newest power to `running` and takes off the one the ring hands back. The one-pole
 * mode keeps its previous result in the same `running` array, so a change of mode has to clear it.
 */
#include "dsp/dynamics/compressor/AmplitudeFollower.h"

#include "dsp/filters/SpecWrapper.h"

#include <algorithm>
#include <cmath>

namespace core::dsp
{
template <typename SampleType, int N>
AmplitudeFollower<SampleType, N>::AmplitudeFollower (std::shared_ptr<core::SpecWrapper> specToUse)
    : core::SpecListener (std::move (specToUse), "")
{
}

template <typename SampleType, int N>
AmplitudeFollower<SampleType, N>::~AmplitudeFollower() = default;

template <typename SampleType, int N>
void AmplitudeFollower<SampleType, N>::specChanged()
{
    // A NaN, infinite or negative rate counts as 0, so none of them reaches the unsigned
    // conversions below and the window falls to its minimum of 1 sample.
    const double perMs = std::isfinite (spec->samplesPerMillisecond) ? std::max (0.0, spec->samplesPerMillisecond) : 0.0;
    const auto window = static_cast<double> (windowMs);
    const auto capacity = static_cast<std::uint64_t> (std::floor ((window + 10.0) * perMs));
    windowLength = std::max<std::uint64_t> (1, static_cast<std::uint64_t> (std::floor (window * perMs)));

    // New rings are built before the old ones go, so a failure leaves the follower as it was.
    std::array<std::unique_ptr<MonoDelayRing>, N> rings;
    for (auto& ring : rings)
    {
        ring = std::make_unique<MonoDelayRing>();
        ring->init (std::max (capacity, windowLength + 1));
        ring->setDelay (windowLength);
    }
    history = std::move (rings);
    clearHistory();
}

template <typename SampleType, int N>
void AmplitudeFollower<SampleType, N>::clearHistory() noexcept
{
    currentCount = {};
    running = {};
    lastOutput = {};
    for (auto& ring : history)
        if (ring != nullptr)
            ring->clear();
}

template <typename SampleType, int N>
void AmplitudeFollower<SampleType, N>::setMode (std::uint32_t newMode) noexcept
{
    if (newMode == mode)
        return;
    mode = newMode;
    clearHistory();
}

template <typename SampleType, int N>
void AmplitudeFollower<SampleType, N>::setWeights (float newSampleWeight, float previousWeight) noexcept
{
    weightA = newSampleWeight;
    weightB = previousWeight;
}

template <typename SampleType, int N>
double AmplitudeFollower<SampleType, N>::windowedMean (int channel, double value) noexcept
{
    const auto c = static_cast<std::size_t> (channel);
    // The ring delays by the window length, so what it returns is the value leaving the window
    // (zero while the window is still filling).
    const double leaving = history[c]->pushPop (static_cast<float> (value));
    // The sum adds the value rounded to float, as the ring received it, so what leaves later
    // cancels what entered; `max` removes a small negative remainder. With a full window of four
    // ones, a 0 gives 4 + 0 - 1 = 3 and a mean of 0.75.
    running[c] = std::max (0.0, running[c] + static_cast<double> (static_cast<float> (value)) - leaving);
    // While the window fills, the divisor is the number of samples seen, so early values are not
    // pulled towards 0.
    currentCount[c] = std::min (currentCount[c] + 1, windowLength);
    return running[c] / static_cast<double> (currentCount[c]);
}

template <typename SampleType, int N>
void AmplitudeFollower<SampleType, N>::process (const DspBuffer& input, const DspBuffer& output) noexcept
{
    if (history[0] == nullptr || mode > windowedFourthPower)
        return;

    const int channels = std::min ({ N, input.getNumChannels(), output.getNumChannels() });
    const int n = std::min (input.getNumSamples(), output.getNumSamples());
    for (int ch = 0; ch < channels; ++ch)
    {
        const auto c = static_cast<std::size_t> (ch);
        const float* in = input.getReadPointer (ch);
        float* out = output.getWritePointer (ch);
        switch (mode)
        {
            case passThrough:
                if (in != out)
                    std::copy_n (in, n, out);
                break;
            case meanSquare:
                for (int i = 0; i < n; ++i)
                {
                    const double x = in[i];
                    // Weights that add up to 1 settle at the mean square: a steady 0.5 with 0.2
                    // and 0.8 gives 0.05, then 0.09, and tends to 0.25.
                    running[c] = weightA * x * x + weightB * running[c];
                    out[i] = static_cast<float> (running[c]);
                }
                break;
            case windowedRms:
                for (int i = 0; i < n; ++i)
                {
                    const double x = in[i];
                    const double mean = windowedMean (ch, x * x);
                    // The clamp caps the result near 3.16, and the offset keeps silence at 0.0001
                    // (-80 dB).
                    out[i] = static_cast<float> (std::sqrt (std::clamp (mean, 0.0, 10.0)) + 1.0e-4);
                }
                break;
            case windowedFourthPower:
                for (int i = 0; i < n; ++i)
                {
                    // Fourth powers weigh peaks more than squares do: a full window of 1, 0, 0, 0
                    // reads about 0.5 in mode 1 but 0.707 here.
                    const double x2 = static_cast<double> (in[i]) * in[i];
                    const double mean = windowedMean (ch, x2 * x2);
                    out[i] = static_cast<float> (std::sqrt (std::sqrt (std::clamp (mean, 0.0, 10.0))) + 1.0e-4);
                }
                break;
            default:
                break;
        }
        if (n > 0)
            lastOutput[c] = out[n - 1];
    }
}

template class AmplitudeFollower<float, 1>;
template class AmplitudeFollower<float, 2>;
} // namespace core::dsp
