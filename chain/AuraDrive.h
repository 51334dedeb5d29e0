#pragma once

#include "dsp/filters/DspBuffer.h"

#include <array>
#include <vector>

namespace Tessel2
{
/** One first-order antiderivative anti-aliasing stage (Parker et al., DAFx-16) for two channels:
    y[n] = (F(x[n]) - F(x[n-1])) / (x[n] - x[n-1]), or the curve at the midpoint when the two
    inputs are closer than `tolerance`. Each channel keeps its previous input and the
    antiderivative at it, in double precision. */
struct AntiderivativeStage
{
    /** Single-precision 1e-5, widened. */
    double tolerance = 9.999999747378752e-06;
    std::array<double, 2> previousInput {};
    std::array<double, 2> previousAntiderivative {};

    void clear() noexcept
    {
        previousInput = {};
        previousAntiderivative = {};
    }
};

/** The Aura drive's anti-aliasing records: the odd stage (F = log cosh, the antiderivative of
    tanh) and the even stage (G = 2x^3 / 3, that of 2x^2), with the double-precision work vector
    in which a whole block's antiderivatives are evaluated at once. */
struct SaturationFollowers
{
    static constexpr int odd = 0;
    static constexpr int even = 1;

    std::array<AntiderivativeStage, 2> stages {};
    std::vector<double> work;
};

/** The chain's Aura drive: a fixed tanh colour with a little even harmonic, blended into the
    block by the amount d of "box_tone" ("Aura"):
        A = 0.7 x; odd = tanh(A) x 0.985 / tanh(0.7); even = 2 odd^2;
        block = (1 - d) x + d (0.341 x + 0.659 (odd + 0.015 even)).
    At the base rate and 2x the curves are evaluated directly and the drive is skipped when d is
    (nearly) 0. At 4x and 8x it always runs, with both curves anti-aliased by their
    antiderivatives in double precision; each of those stages lags by half a sample, so the odd
    part is averaged over two samples and the dry block delayed by one to line the three up:
    the drive then delays the block by exactly one sample. A sample that is not finite passes
    through (and spoils the samples it is blended into) but never stays in a state.

    Threads: `prepare` on the chain's building thread; everything else on the audio thread,
    without allocating. One or two channels (more are left as they are). */
class AuraDrive
{
public:
    static constexpr float inputGain = 0.7f;
    static constexpr float oddTrim = 0.985f;
    static constexpr float evenAmount = 0.015f;
    static constexpr float wetAmount = 0.659f;
    static constexpr float dryAmount = 0.341f;

    /** d for the "tone_on" and "box_tone" values: (e^(2 min(a, 1)) - 1) / (e^2 - 1) with
        a = box_tone / 100 while "tone_on" is on, else 0 (and 0 for a negative a). */
    [[nodiscard]] static float amountFor (float toneOn, float boxTone) noexcept;

    /** [building thread] Sizes the two working copies and the work vector for blocks of up to
        `maxSamples` (at least 1); longer blocks are processed in pieces of that length, with the
        same result. Clears the states. Throws std::bad_alloc. */
    void prepare (int maxSamples);

    /** [audio thread] Zeroes the anti-aliasing and half-sample states. */
    void clearStates() noexcept;

    /** [audio thread] The drive in place on `block` at the exponent k of its rate (0 base rate,
        1 for 2x, 2 for 4x, 3 for 8x) with amount d. */
    void process (const core::dsp::DspBuffer& block, int k, float d) noexcept;

    [[nodiscard]] int getCapacity() const noexcept { return static_cast<int> (saturationFollowers.work.size()); }

    SaturationFollowers saturationFollowers;

    /** Per channel: the previous (averaged) odd stage input and the previous dry input, which
        line the anti-aliased paths up with the block. */
    struct HalfSampleState
    {
        std::array<float, 2> previousOdd {};
        std::array<float, 2> previousInput {};
    } halfSample;

    /** Working copies A (the drive's path) and B (its odd part), two channels each. */
    core::dsp::DspBuffer copyA, copyB;

private:
    void processPiece (const core::dsp::DspBuffer& piece, int channels, bool antiAliased, float d) noexcept;
    void antiAliasOdd (float* samples, int n, int channel) noexcept;
    void antiAliasEven (float* samples, int n, int channel) noexcept;
};
} // namespace Tessel2
