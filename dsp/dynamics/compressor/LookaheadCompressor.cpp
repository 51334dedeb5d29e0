/*
 * Delays the audio by a short look-ahead and multiplies it by a gain computed from the undelayed
 * detector, so that reduction can begin before a peak arrives. In `process` a copy of the detector
 * goes through the follower, the static curve, the smoothing and the clamp, while the signal goes
 * through one ring before the gain and a second one after it. The rings, buffers and coefficients
 * come from `specChanged`, which the constructor runs. Setters that shape the curve end in
 * `updateCurve`, whose cached points and factors `computeTargetGain` reads for each sample.
 */
#include "dsp/dynamics/compressor/LookaheadCompressor.h"

#include "dsp/dynamics/compressor/DecibelKernels.h"
#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace core::dsp
{
namespace
{
// 44.1 kHz gives floor (58.8) = 58 samples. A non-finite rate counts as 24 kHz, and the upper
// bound keeps the result at 13333 or less.
std::uint64_t maximumLookaheadFor (double sampleRate) noexcept
{
    // 1/750 s: 64 samples at 48 kHz; rates below 24 kHz keep the 24 kHz length of 32.
    const double rate = std::isfinite (sampleRate) ? std::clamp (sampleRate, 24000.0, 1.0e7) : 24000.0;
    return static_cast<std::uint64_t> (std::floor (rate * (1.0 / 750.0)));
}
} // namespace

template <typename SampleType, int N>
LookaheadCompressor<SampleType, N>::LookaheadCompressor (std::shared_ptr<core::SpecWrapper> specToUse)
    : core::SpecListener (specToUse, "LookaheadCompressor"),
      follower (specToUse)
{
    // The follower does nothing without rings, even in mode 0, and this class's own `specChanged`
    // does not prepare it.
    follower.specChanged();
    follower.setMode (0);
    setLowerKneeWidth (0.5);
    setUpperKneeWidth (24.0);
    setRange (3.0);
    updateCurve();
    LookaheadCompressor::specChanged();
    setLookahead (1.0f);
}

template <typename SampleType, int N>
LookaheadCompressor<SampleType, N>::~LookaheadCompressor() = default;

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::specChanged()
{
    const auto newMaximum = maximumLookaheadFor (spec->sampleRate);

    // Everything that can fail is built before the old state is touched.
    std::array<std::unique_ptr<MonoDelayRing>, N> newSignal, newPost, newGain;
    for (auto* rings : { &newSignal, &newPost, &newGain })
        for (auto& ring : *rings)
        {
            ring = std::make_unique<MonoDelayRing>();
            ring->init (newMaximum + 1);
        }
    const int block = std::max (0, spec->maxBlockSize);
    delayedGainBuffer.setSize (N, block, false, true);
    workBuffer.setSize (N, block, false, true);

    maxLookahead = newMaximum;
    signalRings = std::move (newSignal);
    postRings = std::move (newPost);
    gainRings = std::move (newGain);

    releaseCoefficient = decibels::timeToCoefficient (releaseTime, spec->samplesPerMillisecond);
    releaseComplement = 1.0 - releaseCoefficient;
    attackCoefficient = decibels::timeToCoefficient (attackTime, spec->samplesPerMillisecond);
    attackComplement = 1.0 - attackCoefficient;
    inverseMaxLookahead = maxLookahead > 0 ? 1.0 / static_cast<double> (maxLookahead) : 0.0;
    ratio = std::max (0.0, ratio);
    slope = ratio > 0.0 ? 1.0 / ratio - 1.0 : -1.0;
    updateCurve();
    // The look-ahead is kept as a fraction and has to be turned into samples again for the new
    // maximum. The new rings must already be in place, as this sets their delays.
    applyLookahead();
    reset();
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::updateCurve() noexcept
{
    const double t = threshold;
    // With a threshold of -30 dB, a lower knee of 2, a range of 3 and an upper knee of 24, the
    // points are -31, -29, -26, -14 and -2 dB.
    curvePoints = { t - halfLowerKnee, t + halfLowerKnee, t + halfLowerKnee + range,
                    t + halfLowerKnee + range + halfUpperKnee, t + halfLowerKnee + range + upperKnee };
    lowerKneeCoefficient = 0.5 * slope * inverseLowerKnee;
    upperKneeCoefficient = -0.5 * slope * inverseUpperKnee;
    // This equals the curve at its last point, so the upper knee runs into the flat part without a
    // step. For the same settings at ratio 2 (slope -0.5) it is 6 + (1 + 3 + 24) x -0.5 = -8 dB.
    maxGainChange = -0.5 * slope * upperKnee + (halfLowerKnee + range + upperKnee) * slope;
    // At ratio 1 the largest change is 0; the 0 stored here then makes `depth` 0 in `process` and
    // leaves the release unshaped.
    inverseMaxGainChange = maxGainChange != 0.0 ? 1.0 / maxGainChange : 0.0;
}

// Maps a level to a gain in dB: 0 below the lower knee, then a straight slope, then an upper knee
// that bends it into a constant. With the settings worked through in `updateCurve`, a level of -28
// dB gives -0.5 x 2 = -1 dB, and -14 dB gives -8 + 1.5 = -6.5 dB.
template <typename SampleType, int N>
double LookaheadCompressor<SampleType, N>::computeTargetGain (double x) const noexcept
{
    // Comparisons that fail for NaN fall through to G, so a bad level still gives a finite gain.
    double g;
    if (x < curvePoints[0])
        g = 0.0;
    else if (x < curvePoints[1])
        g = lowerKneeCoefficient * (x - curvePoints[0]) * (x - curvePoints[0]);
    else if (x < curvePoints[2])
        g = slope * (x - threshold);
    else if (x < curvePoints[4])
        g = slope * (x - threshold) + upperKneeCoefficient * (x - curvePoints[2]) * (x - curvePoints[2]);
    else
        g = maxGainChange;
    // Subtracting G shifts the whole curve: with G = -8, quiet levels get +8 dB, -28 dB gets +7
    // and levels from -2 dB up get 0.
    return upward ? g - maxGainChange : g;
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::applyLookahead() noexcept
{
    lookahead = static_cast<std::uint64_t> (std::floor (static_cast<double> (lookaheadFraction) * static_cast<double> (maxLookahead) + 0.5));
    lookahead = std::min (lookahead, maxLookahead);
    // The two signal delays add up to `maxLookahead`, so the latency is the same for every
    // look-ahead above 0: with a maximum of 64, a fraction of 0.25 gives 16 + 48. A look-ahead
    // that rounds to 0 samples turns both delays off.
    const auto post = lookahead > 0 ? maxLookahead - lookahead : 0;
    for (int c = 0; c < N; ++c)
    {
        const auto i = static_cast<std::size_t> (c);
        if (signalRings[i] == nullptr)
            continue;
        signalRings[i]->setDelay (lookahead);
        postRings[i]->setDelay (post);
        gainRings[i]->setDelay (lookahead);
    }
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::setLookahead (float fraction) noexcept
{
    lookaheadFraction = fraction > 0.0f ? std::min (fraction, 1.0f) : 0.0f;
    applyLookahead();
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::setThreshold (double dB) noexcept
{
    if (dB == threshold)
        return;
    threshold = dB;
    updateCurve();
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::setLowerKneeWidth (double dB) noexcept
{
    dB = std::max (0.0, dB);
    if (dB == lowerKnee)
        return;
    lowerKnee = dB;
    // 0 in place of infinity keeps the knee coefficient finite at ratio 1, where infinity times a
    // slope of 0 would be NaN.
    inverseLowerKnee = dB > 0.0 ? 1.0 / dB : 0.0;
    halfLowerKnee = 0.5 * dB;
    updateCurve();
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::setUpperKneeWidth (double dB) noexcept
{
    dB = std::max (0.0, dB);
    if (dB == upperKnee)
        return;
    upperKnee = dB;
    inverseUpperKnee = dB > 0.0 ? 1.0 / dB : 0.0;
    halfUpperKnee = 0.5 * dB;
    updateCurve();
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::setRange (double dB) noexcept
{
    dB = std::max (0.0, dB);
    if (dB == range)
        return;
    range = dB;
    updateCurve();
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::setRatio (double newRatio) noexcept
{
    if (newRatio == ratio)
        return;
    ratio = newRatio;
    slope = ratio > 0.0 ? 1.0 / ratio - 1.0 : -1.0;
    updateCurve();
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::setAttackTime (double ms) noexcept
{
    if (ms == attackTime)
        return;
    attackTime = ms;
    attackCoefficient = decibels::timeToCoefficient (ms, spec->samplesPerMillisecond);
    attackComplement = 1.0 - attackCoefficient;
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::setReleaseTime (double ms) noexcept
{
    if (ms == releaseTime)
        return;
    releaseTime = ms;
    releaseCoefficient = decibels::timeToCoefficient (ms, spec->samplesPerMillisecond);
    releaseComplement = 1.0 - releaseCoefficient;
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::setGainLimit (double dB) noexcept
{
    // The sign is dropped, so -12 and 12 both allow gains from -12 to +12 dB. NaN becomes 0, which
    // holds the gain at unity.
    gainLimit = std::isnan (dB) ? 0.0 : std::abs (dB);
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::setUpward (bool shouldBoost) noexcept
{
    upward = shouldBoost;
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::setProgramDependentRelease (bool enabled) noexcept
{
    programDependentRelease = enabled;
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::reset() noexcept
{
    gainState = {};
    exposedGain = {};
    lastGainChannels = 0;
    lastGainSamples = 0;
    delayedGainBuffer.clear();
    workBuffer.clear();
    // `process` pairs the signal and gain rings sample by sample, so they have to be emptied
    // together.
    for (auto* rings : { &signalRings, &postRings, &gainRings })
        for (auto& ring : *rings)
            if (ring != nullptr)
                ring->clear();
}

template <typename SampleType, int N>
void LookaheadCompressor<SampleType, N>::process (const DspBuffer& signal, const DspBuffer& detector) noexcept
{
    jassert (signal.getNumSamples() <= workBuffer.getNumSamples());
    const int n = std::min (signal.getNumSamples(), workBuffer.getNumSamples());
    const int signalChannels = std::min (N, signal.getNumChannels());
    const int detectorChannels = std::min (signalChannels, detector.getNumChannels());
    lastGainChannels = 0;
    lastGainSamples = 0;
    if (n <= 0 || signalChannels <= 0)
        return;
    jassert (detector.getNumSamples() >= n || detectorChannels == 0);
    // A detector that is too short counts as none: the signal then keeps its usual delay but gets
    // no gain.
    const int detected = detector.getNumSamples() >= n ? detectorChannels : 0;
    lastGainChannels = detected;
    lastGainSamples = detected > 0 ? n : 0;

    const auto work = workBuffer.getChannelRange (0, detected).getSubRange (0, n);
    // The copy is made before the signal rings overwrite the signal, so the detector may share the
    // signal's memory.
    for (int c = 0; c < detected; ++c)
        std::memcpy (work.getWritePointer (c), detector.getReadPointer (c), static_cast<std::size_t> (n) * sizeof (float));
    follower.process (work, work);

    for (int c = 0; c < signalChannels; ++c)
        signalRings[static_cast<std::size_t> (c)]->process (signal.getWritePointer (c), n);

    const auto limit = static_cast<float> (gainLimit);
    for (int c = 0; c < detected; ++c)
    {
        const auto i = static_cast<std::size_t> (c);
        float* g = work.getWritePointer (c);
        decibels::levelsInPlace (g, n);

        double state = gainState[i];
        for (int k = 0; k < n; ++k)
        {
            const double target = computeTargetGain (g[k]);
            double coefficient, complement;
            if (target >= state)
            {
                coefficient = releaseCoefficient;
                if (programDependentRelease)
                {
                    // In upward mode target / G lies in [-1, 0] and the factor exceeds 1; a slow
                    // release would then get a coefficient of 1 or more and the gain would run
                    // away, so such a release keeps its plain coefficient.
                    const double depth = target * inverseMaxGainChange;
                    // At depth 1 a coefficient of 0.999 becomes about 0.994, so the complement
                    // grows from 0.001 to 0.006 and the release runs about six times as fast. At
                    // half depth the cube leaves an eighth of that change.
                    const double shaped = coefficient * (1.0 - 0.005 * depth * depth * depth);
                    if (shaped < 1.0)
                        coefficient = shaped;
                }
                complement = 1.0 - coefficient;
            }
            else
            {
                coefficient = attackCoefficient;
                complement = attackComplement;
            }
            // Rounding to float at each step matches what is stored in `gainState`, so the place
            // where a block ends does not alter the smoothing.
            state = static_cast<float> (coefficient * state + complement * target);
            g[k] = static_cast<float> (state);
        }
        gainState[i] = static_cast<float> (state);
        exposedGain[i] = std::clamp (gainState[i], -limit, limit);

        decibels::clampInPlace (g, n, -limit, limit);
        decibels::gainsInPlace (g, n);

        // Each delayed sample takes the lower of its own gain and the gain L samples ahead of it.
        float* delayed = delayedGainBuffer.getWritePointer (c);
        std::memcpy (delayed, g, static_cast<std::size_t> (n) * sizeof (float));
        // The gain ring has the same delay L as the signal ring, so delayed[k] belongs to the
        // audio now at index k, while g[k] comes from L samples later. With L = 64, a drop
        // computed at input sample 100 acts on audio sample 36 through g and on sample 100 through
        // `delayed`.
        gainRings[i]->process (delayed, n);
        for (int k = 0; k < n; ++k)
            g[k] = std::min (g[k], delayed[k]);
    }

    if (detected > 0)
        for (int c = 0; c < signalChannels; ++c)
        {
            // A channel without a detector of its own takes the gain of channel 0, so a mono
            // detector drives both sides alike.
            const float* g = work.getReadPointer (c < detected ? c : 0);
            float* x = signal.getWritePointer (c);
            for (int k = 0; k < n; ++k)
                x[k] *= g[k];
        }

    // This runs even when no gain was applied; otherwise the total delay would change between
    // blocks with and without a detector.
    for (int c = 0; c < signalChannels; ++c)
        postRings[static_cast<std::size_t> (c)]->process (signal.getWritePointer (c), n);
}

template class LookaheadCompressor<float, 1>;
template class LookaheadCompressor<float, 2>;
} // namespace core::dsp
