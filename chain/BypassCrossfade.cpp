/*
 * Fades a processed block towards the dry signal or back, in place. The position ramp is computed
 * in short chunks, and each chunk's weights are applied to every channel and to the optional copy,
 * so all stay in step. The position carries over between calls in the caller's state.
 */
#include "chain/BypassCrossfade.h"

#include <algorithm>
#include <array>

namespace Tessel2
{
namespace
{
void mixTowards (const core::dsp::DspBuffer& target, const core::dsp::DspBuffer& dry, int offset, int count,
                 const float* positions) noexcept
{
    const int channels = std::min (target.getNumChannels(), dry.getNumChannels());
    const int available = std::min (target.getNumSamples(), dry.getNumSamples()) - offset;
    // This can be zero or negative when a view ends before the offset; the sample loop then does
    // nothing.
    const int m = std::min (count, available);
    for (int ch = 0; ch < channels; ++ch)
    {
        float* x = target.getWritePointer (ch) + offset;
        const float* d = dry.getReadPointer (ch) + offset;
        for (int i = 0; i < m; ++i)
            x[i] = x[i] + (d[i] - x[i]) * positions[i];
    }
}
} // namespace

long applyBypassCrossfade (BypassCrossfadeState& state, const core::dsp::DspBuffer& wet, const core::dsp::DspBuffer& dry,
                           const bool toDry, const core::dsp::DspBuffer* copy) noexcept
{
    const int n = wet.getNumSamples();
    if (n <= 0)
        return n;

    // Fully processed and staying there: the mix would leave every sample as it is.
    if (! toDry && state.position <= 0.0f)
    {
        state.position = 0.0f;
        return n;
    }

    // The chunk size bounds the stack buffer, so a block of any length needs no allocation.
    constexpr int chunk = 64;
    std::array<float, chunk> positions {};
    float position = state.position;
    const float step = state.step;
    for (int start = 0; start < n; start += chunk)
    {
        const int count = std::min (chunk, n - start);
        for (int i = 0; i < count; ++i)
        {
            // The clamp holds the position at its end once reached: with step 0.4 towards dry it
            // runs 0.4, 0.8, 1, 1.
            position = toDry ? std::min (position + step, 1.0f) : std::max (position - step, 0.0f);
            positions[static_cast<std::size_t> (i)] = position;
        }
        mixTowards (wet, dry, start, count, positions.data());
        if (copy != nullptr)
            mixTowards (*copy, dry, start, count, positions.data());
    }
    state.position = position;
    return n;
}
} // namespace Tessel2
