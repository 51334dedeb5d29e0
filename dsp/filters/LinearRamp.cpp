#include "dsp/filters/LinearRamp.h"

#include "dsp/filters/Float4.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace core::dsp
{
bool isSameRampTarget (float target, float value) noexcept
{
    if (! std::isfinite (target) || ! std::isfinite (value))
        return value == target;
    const float difference = std::abs (value - target);
    return difference <= std::numeric_limits<float>::min()
           || difference <= std::max (std::abs (target), std::abs (value)) * std::numeric_limits<float>::epsilon();
}

namespace
{
void multiplyRange (const DspBuffer& view, int from, float gain) noexcept
{
    const int n = view.getNumSamples();
    for (int c = 0; c < view.getNumChannels(); ++c)
    {
        float* samples = view.getWritePointer (c);
        int i = from;
        for (; i + 4 <= n; i += 4)
            storeFloat4 (samples + i, loadFloat4 (samples + i) * gain);
        for (; i < n; ++i)
            samples[i] *= gain;
    }
}
} // namespace

LinearRampPosition applyGain (float& currentValue, float target, float step, int& countdown,
                              const DspBuffer& view) noexcept
{
    if (view.isEmpty())
        return { countdown, countdown < 1 ? target : currentValue };

    if (countdown < 1)
    {
        multiplyRange (view, 0, target);
        return { countdown, target };
    }

    // The ramp values are worked out sample by sample (each one the previous plus the step, as
    // the ramp defines them) into a small chunk, which then multiplies every channel four
    // samples at a time.
    constexpr int chunkLength = 64;
    float gains[chunkLength];
    const int n = view.getNumSamples();
    int i = 0;
    while (i < n && countdown > 0)
    {
        const int chunk = std::min ({ chunkLength, n - i, countdown });
        for (int k = 0; k < chunk; ++k)
        {
            --countdown;
            currentValue = countdown == 0 ? target : currentValue + step;
            gains[k] = currentValue;
        }
        for (int c = 0; c < view.getNumChannels(); ++c)
        {
            float* samples = view.getWritePointer (c) + i;
            transformFloat4 (samples, samples, gains, chunk, [] (auto p, auto q) { return p * q; });
        }
        i += chunk;
    }

    if (i < n)
        multiplyRange (view, i, target);

    return { countdown, i < n ? target : currentValue };
}
} // namespace core::dsp
