#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace soda
{
/** The equality that decides whether a new ramp target starts a ramp: finite values match within
    the smallest normal number or one machine epsilon of the larger magnitude; non-finite values
    only when they compare equal. */
template <typename T>
[[nodiscard]] bool isSameRampTarget (T a, T b) noexcept
{
    if (std::isfinite (a) && std::isfinite (b))
    {
        const T difference = std::abs (a - b);
        return difference <= std::numeric_limits<T>::min()
               || difference <= std::max (std::abs (a), std::abs (b)) * std::numeric_limits<T>::epsilon();
    }
    return a == b;
}

/** Multiplies channels in place by a linear gain ramp, one ramp step per sample position (the
    same value for every channel at one position). Not ramping (countdown below 1): every sample
    is multiplied by the target. Ramping: for each position in order the countdown drops by one
    and the value becomes the target on the last step, else value + step; once the ramp has ended
    the rest of the block is multiplied by the target. `channelAt (c)` gives channel c's first
    sample. The ramp state (value, countdown) is updated in place.

    Audio thread: no allocation. The ramp values are worked out into a small chunk on the stack
    and every channel is multiplied by the chunk, so the multiplications vectorise. */
template <typename T, typename ChannelAt>
void applyLinearRampGain (ChannelAt&& channelAt, int numChannels, std::size_t numSamples,
                          T& currentValue, T target, T step, int& countdown) noexcept
{
    const auto multiply = [&] (std::size_t from, T gain) {
        for (int c = 0; c < numChannels; ++c)
        {
            T* samples = channelAt (c);
            for (std::size_t i = from; i < numSamples; ++i)
                samples[i] *= gain;
        }
    };

    if (countdown < 1)
    {
        multiply (0, target);
        return;
    }

    constexpr std::size_t chunkLength = 64;
    T gains[chunkLength];
    T value = currentValue;
    int remaining = countdown;
    std::size_t i = 0;
    while (i < numSamples && remaining > 0)
    {
        const std::size_t chunk = std::min ({ chunkLength, numSamples - i, static_cast<std::size_t> (remaining) });
        for (std::size_t k = 0; k < chunk; ++k)
        {
            --remaining;
            value = remaining == 0 ? target : value + step;
            gains[k] = value;
        }
        for (int c = 0; c < numChannels; ++c)
        {
            T* samples = channelAt (c) + i;
            for (std::size_t k = 0; k < chunk; ++k)
                samples[k] *= gains[k];
        }
        i += chunk;
    }
    currentValue = value;
    countdown = remaining;

    if (i < numSamples)
        multiply (i, target);
}
} // namespace soda
