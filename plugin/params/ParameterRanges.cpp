/*
 * Builds float parameter ranges from pairs of conversions that undo each other, plus a snap.
 * Except for the piecewise range, the builders go through makeRange, which takes captureless
 * lambdas as function pointers, adds the shared clamp and leaves the bounds to arrive as arguments
 * at each call. The piecewise range captures its break points by value and ignores those
 * arguments. A formula changed in one direction must change in the other too, or values shift on a
 * round trip.
 */
#include "plugin/params/ParameterRanges.h"

#include <algorithm>
#include <cmath>

namespace core::dsp
{
namespace
{
// JUCE passes the bounds first and the value last, while std::clamp wants the value first and
// requires start not to be above end.
float clampToRange (float start, float end, float x) noexcept { return std::clamp (x, start, end); }

/** A range whose functions are plain function pointers, so that copying it never allocates
    more than JUCE's std::function needs for a stateless callable. */
juce::NormalisableRange<float> makeRange (float start, float end, float (*from0to1) (float, float, float),
                                          float (*to0to1) (float, float, float))
{
    return { start, end, from0to1, to0to1, clampToRange };
}
} // namespace

juce::NormalisableRange<float> getSquareRange (float start, float end)
{
    return makeRange (
        start, end, [] (float s, float e, float v) { return s + (e - s) * v * v; },
        [] (float s, float e, float x) { return std::sqrt ((x - s) / (e - s)); });
}

juce::NormalisableRange<float> getCubicRange (float start, float end)
{
    return makeRange (
        start, end, [] (float s, float e, float v) { return s + (e - s) * v * v * v; },
        [] (float s, float e, float x) { return std::cbrt ((x - s) / (e - s)); });
}

juce::NormalisableRange<float> getQuarticRange (float start, float end)
{
    return makeRange (
        start, end, [] (float s, float e, float v) { return s + (e - s) * v * v * v * v; },
        [] (float s, float e, float x) { return std::pow ((x - s) / (e - s), 0.25f); });
}

juce::NormalisableRange<float> getLogRange (float start, float end)
{
    return makeRange (
        start, end,
        [] (float s, float e, float v) {
            // 9 v + 1 runs from 1 to 10, so its logarithm runs from 0 to 1 and both ends are met.
            // For 0 to 100, v = 0.5 gives about 74.
            const double ds = s, de = e;
            return static_cast<float> (ds + (de - ds) * std::log10 (9.0 * v + 1.0));
        },
        [] (float s, float e, float x) {
            const double ds = s, de = e;
            return static_cast<float> ((std::pow (10.0, (x - ds) / (de - ds)) - 1.0) / 9.0);
        });
}

juce::NormalisableRange<float> getLogRatioRange (float start, float end)
{
    static constexpr auto bounds = [] (float s, float e) noexcept {
        // Both bounds must be positive for the ratio and logarithm. For 0 to 1 they become 0.00001
        // and 1, so v = 0.5 gives about 0.00316.
        const float low = std::max (s, 0.00001f);
        const float high = std::max (e, low + 0.00001f);
        return std::pair { low, high };
    };
    return makeRange (
        start, end,
        [] (float s, float e, float v) {
            const auto [low, high] = bounds (s, e);
            return low * std::pow (high / low, v);
        },
        [] (float s, float e, float x) {
            const auto [low, high] = bounds (s, e);
            // Clamping first lets a value below the raised low bound, such as 0, map to 0 instead
            // of reaching the logarithm of 0.
            return std::log (std::clamp (x, low, high) / low) / std::log (high / low);
        });
}

juce::NormalisableRange<float> getFilterbankQRange (float start, float end)
{
    return makeRange (
        start, end,
        [] (float s, float e, float v) {
            // For 0.1 to 10, v = 0.25 gives 0.1 + 0.9 * 0.5 = 0.55, and v = 0.75 gives t = 0.5 and
            // 1 + 9 * 0.25 = 3.25.
            const float low = std::min (1.0f, s), high = std::max (1.0f, e);
            v = std::clamp (v, 0.0f, 1.0f);
            if (v <= 0.5f)
                return low + (1.0f - low) * 2.0f * v;
            const float t = 2.0f * (v - 0.5f);
            return 1.0f + (high - 1.0f) * t * t;
        },
        [] (float s, float e, float x) {
            const float low = std::min (1.0f, s), high = std::max (1.0f, e);
            x = std::clamp (x, low, high);
            if (x <= 1.0f)
                return (x - low) * 0.5f / (1.0f - low);
            return 0.5f + 0.5f * std::sqrt ((x - 1.0f) / (high - 1.0f));
        });
}

juce::NormalisableRange<float> getPiecewiseLogRange (const PiecewiseLogBreakPoints& breakPoints)
{
    const auto f = breakPoints.frequencies;
    const auto p = breakPoints.positions;
    return {
        f[0], f[4],
        [f, p] (float, float, float v) {
            v = std::clamp (v, 0.0f, 1.0f);
            // Segment i lies between points i - 1 and i; the last one is the default when no inner
            // point reaches v. With the high-cut points, v = 0.7 selects i = 3, the fraction is
            // 0.2 / 0.4 = 0.5, and the result is 1000 * 4^0.5 = 2000 Hz.
            std::size_t i = 4;
            for (std::size_t k = 1; k < 4; ++k)
                if (v <= p[k])
                {
                    i = k;
                    break;
                }
            const float fraction = (v - p[i - 1]) / (p[i] - p[i - 1]);
            return f[i - 1] * std::pow (f[i] / f[i - 1], fraction);
        },
        [f, p] (float, float, float x) {
            x = std::clamp (x, f[0], f[4]);
            std::size_t i = 4;
            for (std::size_t k = 1; k < 4; ++k)
                if (x <= f[k])
                {
                    i = k;
                    break;
                }
            const float t = std::clamp (std::log (x / f[i - 1]) / std::log (f[i] / f[i - 1]), 0.0f, 1.0f);
            return p[i - 1] + t * (p[i] - p[i - 1]);
        },
        [f] (float, float, float x) { return std::clamp (std::nearbyint (x), f[0], f[4]); }
    };
}
} // namespace core::dsp
