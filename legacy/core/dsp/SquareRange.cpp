#include "legacy/core/dsp/SquareRange.h"

#include <algorithm>
#include <cmath>

namespace tessel2_legacy_core::dsp
{
juce::NormalisableRange<float> getSquareRange (float start, float end)
{
    return {
        start, end,
        [] (float s, float e, float x) { return s + (e - s) * x * x; },
        // Clamped before the root: a value below the start would otherwise give NaN as the
        // normalised value.
        [] (float s, float e, float x) { return std::sqrt (std::clamp ((x - s) / (e - s), 0.0f, 1.0f)); },
        [] (float s, float e, float x) { return x < s ? s : std::min (x, e); },
    };
}
} // namespace tessel2_legacy_core::dsp
