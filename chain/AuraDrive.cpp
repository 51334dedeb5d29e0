/*
 * Colours a block in place with a tanh curve and a squared curve derived from its result, then
 * blends both with the dry signal. The rate exponent selects direct evaluation or the anti-aliased
 * path, and long blocks are cut to the size of the prepared buffers. Each channel passes through
 * gain, odd curve, even curve and blend in that order, since the even curve takes the scaled odd
 * signal as its input. Both anti-aliasing stages share one work vector, so one must finish before
 * the other starts. Their states carry over from piece to piece, and without a call to prepare the
 * samples stay unchanged.
 */
#include "chain/AuraDrive.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Tessel2
{
namespace
{
/** log(cosh(x)) without overflow for large |x|: |x| + log(1 + e^(-2|x|)) - log 2. */
inline double logCosh (double x) noexcept
{
    // At x = 1000 cosh would overflow, while here the exponential vanishes and the result is 1000
    // - 0.693. At 0 the result is 0, which is why a cleared state of input 0 and antiderivative 0
    // is a consistent pair.
    const double a = std::abs (x);
    return a + std::log1p (std::exp (-2.0 * a)) - std::numbers::ln2;
}

constexpr double twoThirds = 2.0 / 3.0;
} // namespace

// A box tone of 50 gives (e - 1) / 6.389 = 0.269; 100 and anything above give 1.
float AuraDrive::amountFor (float toneOn, float boxTone) noexcept
{
    const float a = toneOn >= 0.5f ? 0.01f * boxTone : 0.0f;
    if (! (a >= 0.0f)) // negative, or not a number
        return 0.0f;
    return (std::exp (2.0f * std::min (a, 1.0f)) - 1.0f) / 6.389056f;
}

void AuraDrive::prepare (int maxSamples)
{
    // At least one sample, so the piece length used as the loop step in process is never zero
    // after this call.
    const int capacity = std::max (1, maxSamples);
    copyA.setSize (2, capacity, false, true, true);
    copyB.setSize (2, capacity, false, true, true);
    saturationFollowers.work.assign (static_cast<std::size_t> (capacity), 0.0);
    clearStates();
}

void AuraDrive::clearStates() noexcept
{
    for (auto& stage : saturationFollowers.stages)
        stage.clear();
    halfSample = {};
}

void AuraDrive::process (const core::dsp::DspBuffer& block, int k, float d) noexcept
{
    const int n = block.getNumSamples();
    const int channels = std::min (2, block.getNumChannels());
    if (n <= 0 || channels <= 0)
        return;

    const bool antiAliased = k >= 2;
    if (! antiAliased)
    {
        // Without memory the curves need no continuity between blocks.
        clearStates();
        // Written as a negation so that an amount that is not a number also skips the drive. The
        // anti-aliased path has no such exit: its one-sample delay must not come and go with d.
        if (! (d > 1.0e-6f))
            return;
    }

    // The smallest of the three buffers sets the piece length, so none is overrun if their sizes
    // differ. With a capacity of 512, a block of 1200 runs as 512, 512 and 176.
    const int capacity = std::min ({ getCapacity(), copyA.getNumSamples(), copyB.getNumSamples() });
    if (capacity <= 0)
        return; // not prepared: the block is left as it is
    for (int start = 0; start < n; start += capacity)
        processPiece (block.getSubRange (start, std::min (capacity, n - start)), channels, antiAliased, d);
}

void AuraDrive::processPiece (const core::dsp::DspBuffer& piece, int channels, bool antiAliased, float d) noexcept
{
    const int n = piece.getNumSamples();
    // Normalises the curve so that an input of 1 comes out of the direct path as 0.985; the factor
    // is about 1.63.
    const float oddScale = oddTrim / std::tanh (inputGain);
    for (int c = 0; c < channels; ++c)
    {
        float* x = piece.getWritePointer (c);
        float* a = copyA.getWritePointer (c);
        float* b = copyB.getWritePointer (c);

        for (int i = 0; i < n; ++i)
            a[i] = inputGain * x[i];

        // Odd colour.
        if (antiAliased)
            antiAliasOdd (a, n, c);
        else
            for (int i = 0; i < n; ++i)
                a[i] = std::tanh (a[i]);

        for (int i = 0; i < n; ++i)
            a[i] *= oddScale;
        // From here b holds the odd part, while a is overwritten by the even part computed from
        // it.
        std::copy_n (a, n, b);

        // Even colour.
        if (antiAliased)
        {
            antiAliasEven (a, n, c);

            // The odd part and the dry block catch up with the even part's half sample.
            auto& previousOdd = halfSample.previousOdd[static_cast<std::size_t> (c)];
            auto& previousInput = halfSample.previousInput[static_cast<std::size_t> (c)];
            // The even part has passed two half-sample stages and the odd part one, so the odd
            // part needs another half and the dry block a whole sample. The state keeps the raw
            // odd value, not the average: 0.2 followed by 0.4 gives 0.3 and stores 0.4.
            for (int i = 0; i < n; ++i)
            {
                const float odd = b[i];
                b[i] = (odd + previousOdd) * 0.5f;
                previousOdd = odd;
                const float dry = x[i];
                x[i] = previousInput;
                previousInput = dry;
            }
        }
        else
        {
            for (int i = 0; i < n; ++i)
                a[i] = 2.0f * a[i] * a[i];
        }

        // With d = 0 the block stays the (aligned) dry block, exactly: 0 x a sample that is not
        // finite would not be 0.
        if (d > 0.0f)
            for (int i = 0; i < n; ++i)
            {
                // The wet signal contains dry signal too: at d = 0.5 the total dry share is 0.5 +
                // 0.5 x 0.341 = 0.6705.
                const float coloured = evenAmount * a[i] + b[i];
                const float wet = wetAmount * coloured + dryAmount * x[i];
                x[i] = (1.0f - d) * x[i] + d * wet;
            }
    }
}

void AuraDrive::antiAliasOdd (float* samples, int n, int channel) noexcept
{
    auto& stage = saturationFollowers.stages[SaturationFollowers::odd];
    const auto ch = static_cast<std::size_t> (channel);
    double* antiderivative = saturationFollowers.work.data();
    for (int i = 0; i < n; ++i)
        antiderivative[i] = logCosh (static_cast<double> (samples[i]));

    double x1 = stage.previousInput[ch];
    double f1 = stage.previousAntiderivative[ch];
    for (int i = 0; i < n; ++i)
    {
        const double x = samples[i];
        const double f = antiderivative[i];
        const double dx = x - x1;
        // For nearly equal inputs the quotient would be 0 / 0 or mostly rounding error, hence the
        // midpoint. Going from 0 to 1 gives log cosh(1) / 1 = 0.434.
        const double y = std::abs (dx) < stage.tolerance ? std::tanh (0.5 * (x + x1)) : (f - f1) / dx;
        samples[i] = static_cast<float> (y);
        x1 = x;
        f1 = f;
        if (! std::isfinite (f)) // a sample that is not finite passes, but leaves no state behind
            x1 = f1 = 0.0;
    }
    stage.previousInput[ch] = x1;
    stage.previousAntiderivative[ch] = f1;
}

void AuraDrive::antiAliasEven (float* samples, int n, int channel) noexcept
{
    auto& stage = saturationFollowers.stages[SaturationFollowers::even];
    const auto ch = static_cast<std::size_t> (channel);
    double* antiderivative = saturationFollowers.work.data();
    // This pass must finish before the next loop, which overwrites the samples it reads.
    for (int i = 0; i < n; ++i)
    {
        const double x = samples[i];
        antiderivative[i] = twoThirds * x * x * x;
    }

    double x1 = stage.previousInput[ch];
    double g1 = stage.previousAntiderivative[ch];
    for (int i = 0; i < n; ++i)
    {
        const double x = samples[i];
        const double g = antiderivative[i];
        const double dx = x - x1;
        double y;
        if (std::abs (dx) < stage.tolerance)
        {
            const double m = 0.5 * (x + x1);
            y = 2.0 * m * m;
        }
        else
        {
            // The mean of the curve between both inputs: from 0.5 to 1 it is (0.6667 - 0.0833) /
            // 0.5 = 1.167.
            y = (g - g1) / dx;
        }
        samples[i] = static_cast<float> (y);
        x1 = x;
        g1 = g;
        if (! std::isfinite (g))
            x1 = g1 = 0.0;
    }
    // Input and antiderivative are stored as a pair; a mismatch would give a wrong first quotient
    // in the next piece.
    stage.previousInput[ch] = x1;
    stage.previousAntiderivative[ch] = g1;
}
} // namespace Tessel2
