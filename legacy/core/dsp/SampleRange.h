#pragma once

#include "dsp/filters/DspBuffer.h"

#include <algorithm>
#include <utility>

namespace tessel2_legacy_core::dsp
{
/** The smallest and the largest sample over every channel and sample of `view`, both starting at
    the first sample of the first channel; (0, 0) for a view without channels or samples. A
    caller's peak magnitude is the larger of |minimum| and |maximum| (an all-negative view has a
    negative maximum). Any thread; no allocation. */
[[nodiscard]] inline std::pair<float, float> findSampleRange (const core::dsp::DspBuffer& view) noexcept
{
    const int channels = view.getNumChannels();
    const int n = view.getNumSamples();
    if (channels <= 0 || n <= 0)
        return { 0.0f, 0.0f };
    float low = view.getReadPointer (0)[0];
    float high = low;
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* x = view.getReadPointer (ch);
        for (int i = 0; i < n; ++i)
        {
            low = std::min (low, x[i]);
            high = std::max (high, x[i]);
        }
    }
    return { low, high };
}
} // namespace tessel2_legacy_core::dsp
