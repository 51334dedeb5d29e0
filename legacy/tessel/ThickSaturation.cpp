/*
 * Saturates the block in successive in-place passes: drive, tanh, rescaling, an aligned copy, a
 * squared branch and the final blend. The squared branch overwrites the tanh output, so the copy
 * has to be taken before it, and the blend then combines block, copy and pre-saturation signal.
 * The engine overload picks direct or antialiased evaluation from the upsampler's factor and lends
 * two scratch bands: the first already holds the pre-saturation signal, the second receives the
 * copy. The antiderivative states carry the last input of each channel across blocks.
 */
#include "legacy/tessel/ThickSaturation.h"

#include "legacy/TelemetrySink.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tessel2_legacy_tessel
{
namespace
{
constexpr double restingDrive = 0.7;
constexpr float evenShare = 0.014999999664723873f;
// This and the dry share add up to 1, so the blend alone does not change the level of a signal
// common to both.
constexpr float saturatedShare = 0.6589999794960022f;
constexpr float dryShare = 0.3410000205039978f;
constexpr double twoThirds = 0.6666666666666666;
} // namespace

double ThickSaturation::drive (bool thickOn, float thickMix, float appliedTapeOn, float tapeT) noexcept
{
    double d = thickOn ? static_cast<double> (0.46f * thickMix + 0.7f) : restingDrive;
    // Only the excess over the resting drive shrinks, so a block with Thick off stays at 0.7. With
    // thickMix 1 and t = 0.75, the excess 0.46 is scaled by 0.85 to 0.391, for a drive of 1.091.
    if (appliedTapeOn != 0.0f)
        d = (1.0 - 0.2 * static_cast<double> (tapeT)) * (d - restingDrive) + restingDrive;
    return d;
}

double ThickSaturation::logCosh (double x) noexcept
{
    const double magnitude = std::abs (x);
    if (magnitude < 20.0)
        return std::log (std::cosh (x));
    // Follows from cosh x = e^|x| (1 + e^(-2|x|)) / 2. At |x| = 20 it gives about 19.307, and the
    // log1p term is already only about 4e-18.
    return magnitude + std::log1p (std::exp (-2.0 * magnitude)) - std::numbers::ln2;
}

float ThickSaturation::scaleFor (double drive) noexcept
{
    // Pins an input of 1.0 to an output of 0.985 after drive, tanh and scale: at drive 0.7, tanh
    // is 0.604 and the scale about 1.630. Near zero, where tanh is almost linear, the combined
    // gain is drive times scale, about 1.14 here. The drive must not be 0, since tanh(0) is the
    // divisor.
    return static_cast<float> (0.9850000003352761 / std::tanh (drive));
}

void ThickSaturation::process (const core::dsp::DspBuffer& block, int mainChannels, bool oversampled, double drive, State& tanhState,
                               State& evenState, std::array<core::dsp::AllpassFractionalDelay, 2>& halfSampleDelays,
                               const core::dsp::DspBuffer& preSaturation, const core::dsp::DspBuffer& aligned) noexcept
{
    const int channels = std::min (block.getNumChannels(), 2);
    const int n = block.getNumSamples();
    if (channels <= 0 || n <= 0)
        return;

    // 1. Drive.
    const float gain = static_cast<float> (drive);
    for (int c = 0; c < channels; ++c)
    {
        float* x = block.getWritePointer (c);
        for (int i = 0; i < n; ++i)
            x[i] *= gain;
    }

    // 2. Tanh, antialiased through its antiderivative ln cosh when oversampled.
    for (int c = 0; c < channels; ++c)
    {
        float* x = block.getWritePointer (c);
        if (! oversampled)
        {
            for (int i = 0; i < n; ++i)
                x[i] = static_cast<float> (std::tanh (static_cast<double> (x[i])));
            continue;
        }
        const auto ch = static_cast<std::size_t> (c);
        double x1 = tanhState.x1[ch];
        double F1 = tanhState.F1[ch];
        const double epsilon = tanhState.epsilon;
        for (int i = 0; i < n; ++i)
        {
            const double v = x[i];
            const double F = logCosh (v);
            const double d = v - x1;
            // The quotient is the mean of tanh between the two inputs: a step from 0 to 1 gives ln
            // cosh 1 = 0.434. For nearly equal inputs it would tend to 0/0, so tanh of their
            // midpoint replaces it.
            const double y = std::abs (d) < epsilon ? std::tanh ((v + x1) / 2.0) : (F - F1) / d;
            // F1 must always be the antiderivative at x1, so both advance even when the midpoint
            // branch did not use F.
            F1 = F;
            x1 = v;
            x[i] = static_cast<float> (y);
        }
        tanhState.x1[ch] = x1;
        tanhState.F1[ch] = F1;
    }

    // 3. Back to unity gain at small signals (less 1.5 %).
    const float scale = scaleFor (drive);
    for (int c = 0; c < channels; ++c)
    {
        float* x = block.getWritePointer (c);
        for (int i = 0; i < n; ++i)
            x[i] *= scale;
    }

    // 4. The tanh output, aligned with the even branch's half-sample delay.
    const int alignedChannels = std::min ({ channels, mainChannels, aligned.getNumChannels() });
    if (alignedChannels > 0)
    {
        const auto out = aligned.getChannelRange (0, alignedChannels).getSubRange (0, n);
        if (! oversampled)
        {
            for (int c = 0; c < alignedChannels; ++c)
                std::copy_n (block.getReadPointer (c), n, out.getWritePointer (c));
        }
        else
        {
            for (auto& line : halfSampleDelays)
                line.setDelay (std::min (static_cast<float> (line.getMaximumDelay()), 0.5f));
            // Two-channel and other main layouts use separate delay lines, so each line's history
            // comes from one kind of layout.
            if (mainChannels == 2)
                halfSampleDelays[0].process (block.getChannelRange (0, alignedChannels), out);
            else
                for (int c = 0; c < alignedChannels; ++c)
                    halfSampleDelays[1].delayChannel (c, block.getReadPointer (c), out.getWritePointer (c), n);
        }
    }

    // 5. The even branch 2x^2 in place, antialiased through (2/3) x^3 when oversampled.
    for (int c = 0; c < channels; ++c)
    {
        float* x = block.getWritePointer (c);
        if (! oversampled)
        {
            for (int i = 0; i < n; ++i)
            {
                const double v = x[i];
                x[i] = static_cast<float> (2.0 * v * v);
            }
            continue;
        }
        const auto ch = static_cast<std::size_t> (c);
        double x1 = evenState.x1[ch];
        double F1 = evenState.F1[ch];
        const double epsilon = evenState.epsilon;
        for (int i = 0; i < n; ++i)
        {
            const double v = x[i];
            const double F = twoThirds * v * v * v;
            const double d = v - x1;
            double y;
            if (std::abs (d) < epsilon)
            {
                const double m = (v + x1) / 2.0;
                y = 2.0 * m * m;
            }
            else
            {
                // The mean of 2x^2 over the step: from 0 to 1 this is 2/3, whereas the midpoint
                // rule above would give 0.5, which is why that rule is kept for tiny steps.
                y = (F - F1) / d;
            }
            F1 = F;
            x1 = v;
            x[i] = static_cast<float> (y);
        }
        evenState.x1[ch] = x1;
        evenState.F1[ch] = F1;
    }

    // 6. The blend, in single precision.
    const int blended = std::min ({ channels, preSaturation.getNumChannels(), aligned.getNumChannels() });
    for (int c = 0; c < blended; ++c)
    {
        float* y = block.getWritePointer (c);
        const float* s = aligned.getReadPointer (c);
        const float* p = preSaturation.getReadPointer (c);
        for (int i = 0; i < n; ++i)
        {
            // Evaluated directly with s = p = 0.5, the even branch is 0.5, so the result is 0.659
            // x (0.5 + 0.0075) + 0.341 x 0.5 = 0.505.
            float v = evenShare * y[i];
            v = v + s[i];
            v = saturatedShare * v;
            y[i] = v + dryShare * p[i];
        }
    }
}

void ThickSaturation::process (Processors& engine, const core::dsp::DspBuffer& block, int mainChannels, double drive,
                               Tessel2::legacy::TelemetrySink* sink) noexcept
{
    const auto* upsampler = engine.upsamplingEngine.get();
    // A factorLog2 of 0 means a factor of 1, so it takes the direct path, as does an engine with
    // no upsampler.
    const bool oversampled = upsampler != nullptr && upsampler->getFactorLog2() != 0;
    auto& scratch = engine.threeBandScratch;
    // Band 0 must still hold what UpsamplingStage::copyPreSaturation wrote for this block; band 1
    // is overwritten here.
    process (block, mainChannels, oversampled, drive, engine.thickState, engine.evenState, engine.halfSampleDelays, scratch.bands[0],
             scratch.bands[1]);
    // Comes after the blend, so the sink is handed the finished output of the stage.
    if (sink != nullptr)
        sink->endSaturationCapture (block);
}
} // namespace tessel2_legacy_tessel
