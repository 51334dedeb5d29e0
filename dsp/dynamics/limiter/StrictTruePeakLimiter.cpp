#include "dsp/dynamics/limiter/StrictTruePeakLimiter.h"

#include "dsp/dynamics/DspRingBuffer.h"
#include "dsp/dynamics/limiter/TruePeakInterpolator.h"
#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace Brontal
{
namespace
{
using Interpolator = TruePeakInterpolator;
using Float4 = float __attribute__ ((vector_size (16)));
using Int4 = std::int32_t __attribute__ ((vector_size (16)));
using Double4 = double __attribute__ ((vector_size (32)));
using Long4 = std::int64_t __attribute__ ((vector_size (32)));

constexpr int history = Interpolator::historyLength;
constexpr int firstEntry = Interpolator::firstEntry;
constexpr int phases = Interpolator::numPhases;

// Bounds of the search and of the safety stage.
constexpr int maximumEvaluations = 64;
constexpr float maximumReleaseMs = 200.0f;
constexpr int focusedPasses = 8;
constexpr int minimumNormPasses = 64;

// A search counts as converged within this factor of the ceiling.
constexpr double convergenceTolerance = 1.000002;
// A new gain limit counts only when it tightens the stored one by more than this factor.
constexpr float tightening = 0.999999f;
// The focused correction weights taps by 1 / (1 + spread x distance^2) from the centre tap.
constexpr double focusSpread = 0.035;

constexpr float settingTolerance = 1.0e-6f;

[[nodiscard]] float levelDb (float linear) noexcept
{
    return 20.0f * std::log10 (std::max (1.0e-30f, linear));
}

[[nodiscard]] bool isNewSetting (float value, float held) noexcept
{
    return std::isfinite (value) && std::fabs (value - held) > settingTolerance;
}

/** Look-ahead in whole samples, rounding halves away from zero, at least 1. Bounded so that the
    conversion stays defined; sizes that large fail later with std::bad_alloc. */
[[nodiscard]] int lookAheadFor (float milliseconds, double rate) noexcept
{
    const double samples = std::round (static_cast<double> (milliseconds) * rate * 0.001);
    constexpr double largest = static_cast<double> (1 << 30);
    return static_cast<int> (std::clamp (std::isfinite (samples) ? samples : 1.0, 1.0, largest));
}

[[nodiscard]] int checkedSize (std::size_t size)
{
    if (size > static_cast<std::size_t> (std::numeric_limits<int>::max()))
        throw std::bad_alloc();
    return static_cast<int> (size);
}

/** Calls visit (first + j), in order, for every j whose bit is set in the marks (bit j % 64 of
    word j / 64) that TruePeakInterpolator::largestMagnitudeMarkingAbove left for `count` values. */
template <typename Visit>
void forEachMarked (const std::uint64_t* marks, int first, int count, Visit&& visit)
{
    for (int word = 0; 64 * word < count; ++word)
        for (auto bits = marks[word]; bits != 0; bits &= bits - 1)
            visit (first + 64 * word + std::countr_zero (bits));
}

/** The recurrence p = max (term (k), p x c) for k in [0, count), from p = `previous`, handing
    each p to store (k, p) and returning the last. Four values at a time, with only four
    multiplies and one maximum on the chain from one block to the next: for c > 0 rounding is
    monotonic, so c x max (a, b) = max (c x a, c x b) exactly, and the block's values are the
    maxima of the decayed start and of the decayed terms, computed beside the chain. Each block
    reads its four terms before it stores, so `store` may overwrite the terms it has been given.
    Every p is the recurrence's own value (as a number; the sign of a zero may differ). */
template <typename Term, typename Store>
[[gnu::always_inline]] inline float decayingMaximum (float previous, float c, int count, Term&& term, Store&& store) noexcept
{
    int k = 0;
    for (; k + 4 <= count; k += 4)
    {
        const float q0 = term (k), q1 = term (k + 1), q2 = term (k + 2), q3 = term (k + 3);
        const float m1 = std::max (q1, q0 * c);
        const float m2 = std::max (q2, m1 * c);
        const float m3 = std::max (q3, m2 * c);
        const float t0 = previous * c;
        const float t1 = t0 * c;
        const float t2 = t1 * c;
        const float t3 = t2 * c;
        previous = std::max (m3, t3);
        store (k, std::max (q0, t0));
        store (k + 1, std::max (m1, t1));
        store (k + 2, std::max (m2, t2));
        store (k + 3, previous);
    }
    for (; k < count; ++k)
    {
        previous = std::max (term (k), previous * c);
        store (k, previous);
    }
    return previous;
}

/** Copies count floats from a linear array into a ring at a masked position. */
void writeRing (float* ring, std::size_t ringSize, std::size_t position, const float* source, std::size_t count) noexcept
{
    const std::size_t start = position & (ringSize - 1);
    const std::size_t first = std::min (count, ringSize - start);
    std::memcpy (ring + start, source, first * sizeof (float));
    if (count > first) // rarely: the copy wraps
        std::memcpy (ring, source + first, (count - first) * sizeof (float));
}

/** Copies count floats out of a ring from a masked position. */
void readRing (const float* ring, std::size_t ringSize, std::size_t position, float* destination, std::size_t count) noexcept
{
    const std::size_t start = position & (ringSize - 1);
    const std::size_t first = std::min (count, ringSize - start);
    std::memcpy (destination, ring + start, first * sizeof (float));
    if (count > first) // rarely: the copy wraps
        std::memcpy (destination + first, ring, (count - first) * sizeof (float));
}
} // namespace

template <typename Meter, int MaxChannels>
StrictTruePeakLimiter<Meter, MaxChannels>::StrictTruePeakLimiter (std::shared_ptr<core::SpecWrapper> listenedSpec,
                                                                  Meter* attachedMeter)
    : core::SpecListener (std::move (listenedSpec), "BrontalStrictTruePeakLimiter"),
      meter (attachedMeter)
{
    jassert (meter != nullptr); // the limiter keeps its output history in the meter
    if (meter != nullptr)
        meter->clearState();
    prepare();
}

template <typename Meter, int MaxChannels>
StrictTruePeakLimiter<Meter, MaxChannels>::~StrictTruePeakLimiter() = default;

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::specChanged()
{
    if (meter != nullptr)
        meter->clearState();
    prepare();
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::prepare()
{
    const double specRate = spec != nullptr ? spec->sampleRate : 0.0;
    const double newRate = specRate > 0.0 ? specRate : 44100.0;
    const int newBlockSize = std::max (1, spec != nullptr ? spec->maxBlockSize : 1);
    const int newChannels = (spec != nullptr ? spec->numChannels : 1) < 2 ? 1 : MaxChannels;
    const int newLookAhead = lookAheadFor (lookAheadMs, newRate);
    const int newHop = std::min (maxHop, newLookAhead + 1);

    const std::size_t span = static_cast<std::size_t> (newBlockSize) + static_cast<std::size_t> (newLookAhead);
    const std::size_t newRingSize = core::dsp::nextPowerOfTwo (span + 68);

    // Until every buffer is sized the limiter passes audio through, so a failed allocation
    // leaves it safe rather than half-configured.
    ringSize = 0;

    const int ringLength = checkedSize (newRingSize);
    inputRing.setSize (newChannels, ringLength, false, true, true);
    outputRing.setSize (newChannels, ringLength, false, true, true);
    gainRing.setSize (newChannels, ringLength, false, true, true);
    hopOutput.setSize (newChannels, newHop, false, true, true);
    window.setSize (newChannels, checkedSize (span + 52), false, true, true);
    upsampled.setSize (newChannels, checkedSize (std::max (static_cast<std::size_t> (newBlockSize), 4 * span + 208)),
                       false, true, true);
    candidate.setSize (newChannels, checkedSize (span + 100), false, true, true);
    for (auto& cache : interpolationCache)
        cache.prepare (checkedSize (static_cast<std::size_t> (history) + static_cast<std::size_t> (newLookAhead) + 1));
    aboveCeiling.resize ((static_cast<std::size_t> (phases) * (static_cast<std::size_t> (newLookAhead) + 1) + 63) / 64);
    const std::size_t curveLength = span + 2;
    channelCurve.resize (curveLength);
    linkedCurve.resize (curveLength);
    requiredGain.resize (curveLength);

    sampleRate = newRate;
    blockSize = newBlockSize;
    numChannels = newChannels;
    updateTimings();
    ringSize = newRingSize;
    reset();
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::updateTimings() noexcept
{
    lookAheadSamples = lookAheadFor (lookAheadMs, sampleRate);
    attackLength = std::max (1, static_cast<int> (std::lround (sampleRate * 0.5 * 0.001)));
    attackCoefficient = static_cast<float> (std::exp (-1.0 / std::max (attackLength, 1)));
    hop = std::min (maxHop, lookAheadSamples + 1);
    windowTail = lookAheadSamples + 1 - hop;
    attackWindow = windowTail >= history + 1 ? windowTail - history : 0;
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::updateCeiling() noexcept
{
    ceiling = static_cast<float> (std::pow (10.0, (static_cast<double> (ceilingDb) - ceilingMarginDb) / 20.0));
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::reset() noexcept
{
    // The gain ring is not cleared: `gainValidFrom` keeps stale gains from being read.
    inputRing.clear();
    outputRing.clear();
    hopOutput.clear();
    window.clear();
    upsampled.clear();
    candidate.clear();
    for (auto& cache : interpolationCache)
        cache.clear();
    if (meter != nullptr)
        meter->clearState();
    gainOutputActive = false;
    gainValidFrom = 0;
    writePosition = 0;
    totalInput = 0;
    analysisPosition = 0;
    hopPosition = 0;
    lastGain = { 1.0f, 1.0f };
    truePeakDb = -100.0f;
    samplePeakDb = -100.0f;
    gainReductionDb = 0.0f;
    safetyReductionDb = 0.0f;
    releaseMsUsed = 0.0f;
    releaseScale = 1.0f;
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::setLookAheadMs (float milliseconds)
{
    if (! isNewSetting (milliseconds, lookAheadMs))
        return;
    lookAheadMs = milliseconds;
    prepare();
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::setReleaseMs (float milliseconds) noexcept
{
    if (! isNewSetting (milliseconds, releaseMs))
        return;
    releaseMs = milliseconds;
    updateTimings();
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::setCeilingDb (float decibels) noexcept
{
    if (! isNewSetting (decibels, ceilingDb))
        return;
    ceilingDb = decibels;
    updateCeiling();
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::setCeilingMarginDb (float decibels) noexcept
{
    if (! isNewSetting (decibels, ceilingMarginDb))
        return;
    ceilingMarginDb = decibels;
    updateCeiling();
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::process (const core::dsp::DspBuffer& audio,
                                                         const core::dsp::DspBuffer* gainOutput) noexcept
{
    const int n = audio.getNumSamples();
    const int channels = std::min (audio.getNumChannels(), numChannels);
    if (n <= 0 || channels <= 0 || ringSize == 0 || meter == nullptr)
        return;

    jassert (gainOutput == nullptr
             || (gainOutput->getNumChannels() >= channels && gainOutput->getNumSamples() >= n));

    if (n <= blockSize)
    {
        processPiece (audio, gainOutput, channels);
        return;
    }

    // Longer blocks than prepared go through in pieces of the prepared size, so the limiter
    // neither fails open nor loses its delay; the gain output is cut into the same pieces. The
    // readouts cover every hop released by the whole block.
    Readouts merged {};
    bool anyHop = false;
    for (int start = 0; start < n; start += blockSize)
    {
        const int length = std::min (blockSize, n - start);
        const auto piece = audio.getSubRange (start, length);
        bool analysed = false;
        if (gainOutput == nullptr)
        {
            analysed = processPiece (piece, nullptr, channels);
        }
        else
        {
            const int gainSamples = gainOutput->getNumSamples();
            const auto gainPiece = gainOutput->getSubRange (std::min (start, gainSamples),
                                                            std::clamp (gainSamples - start, 0, length));
            analysed = processPiece (piece, &gainPiece, channels);
        }
        if (analysed)
        {
            if (anyHop)
                mergeReadouts (merged, readouts());
            else
                merged = readouts();
            anyHop = true;
        }
    }
    if (anyHop)
        setReadouts (merged);
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::mergeReadouts (Readouts& merged, const Readouts& next) noexcept
{
    merged.truePeakDb = std::max (merged.truePeakDb, next.truePeakDb);
    merged.samplePeakDb = std::max (merged.samplePeakDb, next.samplePeakDb);
    merged.gainReductionDb = std::min (merged.gainReductionDb, next.gainReductionDb);
    merged.safetyReductionDb = std::min (merged.safetyReductionDb, next.safetyReductionDb);
    if (next.releaseMsUsed > merged.releaseMsUsed)
    {
        merged.releaseMsUsed = next.releaseMsUsed;
        merged.releaseScale = next.releaseScale;
    }
}

template <typename Meter, int MaxChannels>
bool StrictTruePeakLimiter<Meter, MaxChannels>::processPiece (const core::dsp::DspBuffer& audio,
                                                              const core::dsp::DspBuffer* gainOutput,
                                                              int channels) noexcept
{
    const int n = audio.getNumSamples();
    const auto count = static_cast<std::size_t> (n);

    if (gainOutput != nullptr && ! gainOutputActive)
        gainValidFrom = analysisPosition;
    gainOutputActive = gainOutput != nullptr;

    for (int c = 0; c < channels; ++c)
        writeRing (inputRing.getWritePointer (c), ringSize, writePosition, audio.getReadPointer (c), count);
    writePosition = (writePosition + count) & (ringSize - 1);

    const std::size_t before = totalInput;
    const std::size_t available = before + count;
    const auto lookAhead = static_cast<std::size_t> (lookAheadSamples);

    const bool analysed = analysisPosition + lookAhead < available;
    if (analysed)
    {
        analyseHop (channels, analysisPosition);
        Readouts merged = readouts();
        for (;;)
        {
            analysisPosition += static_cast<std::size_t> (hop);
            if (analysisPosition + lookAhead >= available)
                break;
            analyseHop (channels, analysisPosition);
            mergeReadouts (merged, readouts());
        }
        setReadouts (merged);
    }
    else
    {
        setReadouts ({ -100.0f, -100.0f, 0.0f, 0.0f, releaseMs, 1.0f });
    }

    // Output sample j is the limited sample at absolute position before - L + j; the first L
    // samples of a run are silent.
    const auto outputStart = static_cast<std::int64_t> (before) - lookAheadSamples;
    const auto silent = static_cast<std::size_t> (std::clamp<std::int64_t> (-outputStart, 0, n));
    const std::size_t firstPosition = static_cast<std::size_t> (std::max<std::int64_t> (outputStart, 0));
    for (int c = 0; c < channels; ++c)
    {
        float* out = audio.getWritePointer (c);
        std::fill_n (out, silent, 0.0f);
        readRing (outputRing.getReadPointer (c), ringSize, firstPosition, out + silent, count - silent);
    }

    if (gainOutput != nullptr)
    {
        const int gainChannels = std::min (channels, gainOutput->getNumChannels());
        const auto gainCount = static_cast<std::size_t> (std::min (n, gainOutput->getNumSamples()));
        // Positions before the gain was first requested (or negative ones) have no real gain.
        const auto invalid = static_cast<std::size_t> (
            std::clamp<std::int64_t> (static_cast<std::int64_t> (gainValidFrom) - outputStart, 0,
                                      static_cast<std::int64_t> (gainCount)));
        const std::size_t firstValid = static_cast<std::size_t> (outputStart + static_cast<std::int64_t> (invalid));
        for (int c = 0; c < gainChannels; ++c)
        {
            float* gain = gainOutput->getWritePointer (c);
            std::fill_n (gain, invalid, 1.0f);
            readRing (gainRing.getReadPointer (c), ringSize, firstValid, gain + invalid, gainCount - invalid);
        }
    }

    totalInput = available;
    return analysed;
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::analyseHop (int channels, std::size_t position) noexcept
{
    hopPosition = position;
    const int windowLength = lookAheadSamples + 1;
    const auto start = static_cast<std::int64_t> (position) - history;

    // 48 input samples before the hop, then the N window samples; never-written positions are 0.
    const auto silent = static_cast<std::size_t> (std::clamp<std::int64_t> (-start, 0, history + windowLength));
    const auto total = static_cast<std::size_t> (history + windowLength);
    for (int c = 0; c < channels; ++c)
    {
        float* w = window.getWritePointer (c);
        std::fill_n (w, silent, 0.0f);
        readRing (inputRing.getReadPointer (c), ringSize, static_cast<std::size_t> (start + static_cast<std::int64_t> (silent)),
                  w + silent, total - silent);
    }

    estimatedPeak = 0.0f;
    converged = false;
    float smallestGain = 1.0f;
    const auto last = static_cast<std::size_t> (hop - 1);

    if (channels == 1 || stereoLinked)
    {
        const Search search = searchGainCurve (0, channels, lastGain[0], linkedCurve.data());
        estimatedPeak = search.peak;
        converged = search.converged;
        releaseMsUsed = search.release;
        for (int c = 0; c < channels; ++c)
            smallestGain = std::min (smallestGain, applyCurve (c, linkedCurve.data()));
        lastGain[0] = lastGain[1] = linkedCurve[last];
    }
    else
    {
        bool allConverged = true;
        float largestRelease = releaseMs;
        for (int c = 0; c < channels; ++c)
        {
            const Search search = searchGainCurve (c, c + 1, lastGain[static_cast<std::size_t> (c)], channelCurve.data());
            estimatedPeak = std::max (estimatedPeak, search.peak);
            allConverged = allConverged && search.converged;
            largestRelease = std::max (largestRelease, search.release);
            smallestGain = std::min (smallestGain, applyCurve (c, channelCurve.data()));
            lastGain[static_cast<std::size_t> (c)] = channelCurve[last];
        }
        converged = allConverged;
        releaseMsUsed = largestRelease;
    }
    releaseScale = releaseMs > 0.0f ? releaseMsUsed / releaseMs : 1.0f;

    gainReductionDb = std::min (0.0f, levelDb (smallestGain));
    samplePeakDb = levelDb (hopSamplePeak (channels));

    runSafetyStage (channels);

    const auto hopLength = static_cast<std::size_t> (hop);
    for (int c = 0; c < channels; ++c)
        writeRing (outputRing.getWritePointer (c), ringSize, position, hopOutput.getReadPointer (c), hopLength);

    // The gain actually applied, where the safety stage changed samples beyond the curve.
    if (gainOutputActive)
    {
        const std::size_t mask = ringSize - 1;
        for (int c = 0; c < channels; ++c)
        {
            const float* x = window.getReadPointer (c) + history;
            const float* out = hopOutput.getReadPointer (c);
            float* gains = gainRing.getWritePointer (c);
            for (int k = 0; k < hop; ++k)
                if (std::fabs (x[k]) > 1.0e-20f)
                    gains[(position + static_cast<std::size_t> (k)) & mask] = std::clamp (out[k] / x[k], 0.0f, 1.0f);
        }
    }
}

template <typename Meter, int MaxChannels>
typename StrictTruePeakLimiter<Meter, MaxChannels>::Search
    StrictTruePeakLimiter<Meter, MaxChannels>::searchGainCurve (int firstChannel, int endChannel, float startGain,
                                                                float* curve) noexcept
{
    const int windowLength = lookAheadSamples + 1;
    Search result;
    float release = releaseMs;
    for (;;)
    {
        // Almost every search runs at the set release only: its coefficient is kept.
        if (! (release == coefficientRelease && sampleRate == coefficientRate))
        {
            coefficientRelease = release;
            coefficientRate = sampleRate;
            heldReleaseCoefficient = static_cast<float> (
                std::exp (-1.0 / std::max (1.0, static_cast<double> (release) * sampleRate * 0.001)));
        }
        const float releaseCoefficient = heldReleaseCoefficient;
        std::fill_n (requiredGain.data(), windowLength, 1.0f);
        computeGainCurve (startGain, releaseCoefficient, curve, true);

        bool reached = false;
        float peak = 0.0f;
        for (int evaluation = 1;; ++evaluation)
        {
            peak = 0.0f;
            int changes = 0;
            for (int c = firstChannel; c < endChannel; ++c)
            {
                const Evaluation e = evaluateWindow (c, curve);
                peak = std::max (peak, e.peak);
                changes += e.changes;
            }
            if (static_cast<double> (ceiling) * convergenceTolerance >= static_cast<double> (peak))
            {
                reached = true;
                break;
            }
            if (changes == 0)
                break;
            computeGainCurve (startGain, releaseCoefficient, curve, false);
            if (evaluation == maximumEvaluations)
                break;
        }

        result = { peak, reached, release };
        if (reached || ! (release < maximumReleaseMs))
            break;
        // A release at or below zero cannot be lengthened; doubling it would never end.
        const float longer = std::min (2.0f * release, maximumReleaseMs);
        if (! (longer > release))
            break;
        release = longer;
    }
    return result;
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::computeGainCurve (float startGain, float releaseCoefficient,
                                                                  float* curve, bool nothingRequired) const noexcept
{
    // Worked in the reduction domain r = 1 - gain, in place in `curve`. Each pass is one
    // recurrence whose latency bounds it, so everything that does not feed the recurrence is
    // taken out of it; the operations on each value, and so the curve, stay as they were.
    const int windowLength = lookAheadSamples + 1;
    const float c = releaseCoefficient;
    float* r = curve;
    const float* required = requiredGain.data();

    // Release: r[i] = max (1 - required[i], c x r[i - 1]), from the gain the last hop ended on.
    float previous = std::max (1.0f - required[0], (1.0f - startGain) * c);
    const float startReduction = previous;

    // Nothing required yet (every search starts so): the release never falls below its own
    // decay, so the attack and the second release leave it as it is; without a reduction to
    // release the curve is 1 throughout.
    if (startReduction >= 0.0f && startReduction <= 1.0f
        && (nothingRequired
            || (required[0] == 1.0f && Interpolator::countAtLeast (required, windowLength, 1.0f) == windowLength)))
    {
        if (startReduction == 0.0f)
        {
            std::fill_n (curve, windowLength, 1.0f);
            return;
        }
        curve[0] = 1.0f - previous;
        for (int i = 1; i < windowLength; ++i)
        {
            previous = previous * c; // never below 0, so the release's maximum with 0 keeps it

            curve[i] = 1.0f - previous;
        }
        return;
    }

    // Attack: every reduction is approached ahead of time with the 0.5 ms coefficient. The
    // sliding maximum over r[j] x a^(j - i), j in [i, i + W], taken backwards over values this
    // pass has already produced, equals the backward recurrence r[i] = max (r[i], a x r[i + 1]),
    // each value clamped to [0, 1]. Clamping r[i] before the maximum gives the same values: the
    // recurrence's other term already lies in [0, 1]. The release stores its values clamped
    // when the attack follows; the recurrence itself runs on unclamped ones.
    // (Rounding the clamped values' zeros to one sign or the other changes no gain: each is
    // finally written as 1 - r.)
    const auto requiredReduction = [required] (int k) noexcept { return 1.0f - required[k + 1]; };
    if (attackWindow > 0)
    {
        r[0] = std::clamp (previous, 0.0f, 1.0f);
        (void) decayingMaximum (previous, c, windowLength - 1, requiredReduction,
                                [r] (int k, float v) noexcept { r[k + 1] = std::clamp (v, 0.0f, 1.0f); });
    }
    else
    {
        r[0] = previous;
        (void) decayingMaximum (previous, c, windowLength - 1, requiredReduction,
                                [r] (int k, float v) noexcept { r[k + 1] = v; });
    }

    if (attackWindow > 0)
    {
        // Backwards: later = max (r[i], a x later) for i from windowLength - 2 down to 0.
        const int last = windowLength - 1;
        (void) decayingMaximum (r[last], attackCoefficient, last, [r, last] (int k) noexcept { return r[last - 1 - k]; },
                                [r, last] (int k, float v) noexcept { r[last - 1 - k] = v; });
    }

    // The second release, written out as gains.
    previous = r[0];
    curve[0] = 1.0f - previous;
    (void) decayingMaximum (previous, c, windowLength - 1, [r] (int k) noexcept { return r[k + 1]; },
                            [curve] (int k, float v) noexcept { curve[k + 1] = 1.0f - v; });
}

template <typename Meter, int MaxChannels>
typename StrictTruePeakLimiter<Meter, MaxChannels>::Evaluation
    StrictTruePeakLimiter<Meter, MaxChannels>::evaluateWindow (int channel, const float* curve) noexcept
{
    const int windowLength = lookAheadSamples + 1;
    float* trialWithHistory = candidate.getWritePointer (channel);
    std::memcpy (trialWithHistory, meter->getLimiterHistory (channel), sizeof (float) * history);
    float* trial = trialWithHistory + history;
    const float* x = window.getReadPointer (channel) + history;
    for (int i = 0; i < windowLength; ++i)
        trial[i] = curve[i] * x[i];

    float* up = upsampled.getWritePointer (channel);
    interpolate (channel, trialWithHistory, history + windowLength, static_cast<std::int64_t> (hopPosition), up);

    Evaluation result;
    const int end = firstEntry + phases * windowLength;
    // Most windows stay under the ceiling: the values above it are marked only when there are any.
    std::uint64_t* marks = aboveCeiling.data();
    result.peak = Interpolator::largestMagnitude (up + firstEntry, phases * windowLength);
    if (result.peak > ceiling
        && Interpolator::largestMagnitudeMarkingAbove (up + firstEntry, phases * windowLength, ceiling, marks) > ceiling)
        forEachMarked (marks, firstEntry, phases * windowLength, [&] (int e) {
            if (Interpolator::isLocalMaximum (up, firstEntry, end, e))
                result.changes += reduceForPeak (channel, e, up[e], curve);
        });

    // The samples released by this hop must not exceed the ceiling themselves either.
    const int checked = std::min (hop, windowLength);
    const float hopPeak = Interpolator::largestMagnitude (trial, checked);
    result.peak = std::max (result.peak, hopPeak);
    for (int i = 0; hopPeak > ceiling && i < checked; ++i)
    {
        const float magnitude = std::fabs (trial[i]);
        if (! (magnitude > ceiling))
            continue;
        float limit = ceiling / std::max (1.0e-12f, magnitude);
        if (limit < 1.0f)
        {
            limit = std::clamp (limit * curve[i], 0.0f, 1.0f);
            if (limit < requiredGain[static_cast<std::size_t> (i)] * tightening)
            {
                requiredGain[static_cast<std::size_t> (i)] = limit;
                ++result.changes;
            }
        }
    }
    return result;
}

template <typename Meter, int MaxChannels>
int StrictTruePeakLimiter<Meter, MaxChannels>::reduceForPeak (int channel, int entry, float value,
                                                              const float* curve) noexcept
{
    const float magnitude = std::fabs (value);
    if (! (magnitude > ceiling) || entry < firstEntry)
        return 0;
    const double sign = value >= 0.0f ? 1.0 : -1.0;
    const int k = (entry - firstEntry) / phases;
    const auto& coefficient = Interpolator::coefficients()[static_cast<std::size_t> ((entry - firstEntry) % phases)];
    const float* x = window.getReadPointer (channel) + history;

    // The interpolated value is the sum over taps t of coefficient[t] x sample k - 48 + t; the
    // taps on window samples scale with the curve, those on the history are fixed.
    // The products are formed four at a time and summed in tap order; a tap left out adds 0,
    // which changes no sum but the sign of a zero one, and a zero contribution ends here.
    const int firstTap = std::max (0, history - k);
    double contribution = 0.0;
    bool anyTap = false;
    int t = firstTap;
    for (; t + 4 <= Interpolator::numTaps; t += 4)
    {
        const int s = k - history + t;
        Float4 xs, cs, gs;
        std::memcpy (&xs, x + s, sizeof (xs));
        std::memcpy (&cs, coefficient.data() + t, sizeof (cs));
        std::memcpy (&gs, curve + s, sizeof (gs));
        const auto counted = gs > 1.0e-12f;
        const Double4 p = __builtin_convertvector (xs, Double4) * __builtin_convertvector (cs, Double4) * sign
                          * __builtin_convertvector (gs, Double4);
        const Double4 kept = __builtin_convertvector (counted, Long4) != 0 ? p : Double4 {};
        contribution = (((contribution + kept[0]) + kept[1]) + kept[2]) + kept[3];
        Int4 any = counted;
        anyTap = anyTap || (any[0] | any[1] | any[2] | any[3]) != 0;
    }
    for (; t < Interpolator::numTaps; ++t)
    {
        const int s = k - history + t;
        if (curve[s] > 1.0e-12f)
        {
            contribution += static_cast<double> (x[s]) * coefficient[static_cast<std::size_t> (t)] * sign * curve[s];
            anyTap = true;
        }
    }
    if (! anyTap || contribution <= 1.0e-20)
        return 0;

    const double budget = static_cast<double> (ceiling) - (static_cast<double> (magnitude) - contribution);
    if (budget <= 0.0)
        return 0;
    const double scale = std::min (1.0, budget / contribution);
    if (scale >= 1.0)
        return 0;

    // Four taps at a time, each exactly as the one-tap loop after it works on it.
    bool changed = false;
    float* required = requiredGain.data();
    int s = k - history + firstTap;
    Int4 tightened {};
    for (; s + 4 <= k + 1; s += 4)
    {
        Float4 gs, held;
        std::memcpy (&gs, curve + s, sizeof (gs));
        std::memcpy (&held, required + s, sizeof (held));
        const Double4 scaled = __builtin_convertvector (gs, Double4) * scale;
        const Double4 one { 1.0, 1.0, 1.0, 1.0 };
        const Float4 limit = __builtin_convertvector (scaled < one ? scaled : one, Float4);
        const Int4 tighter = (gs > 1.0e-12f) & (limit < held * tightening);
        held = tighter != 0 ? limit : held;
        std::memcpy (required + s, &held, sizeof (held));
        tightened |= tighter;
    }
    changed = (tightened[0] | tightened[1] | tightened[2] | tightened[3]) != 0;
    for (; s <= k; ++s)
    {
        const auto limit = static_cast<float> (std::min (1.0, static_cast<double> (curve[s]) * scale));
        const bool tighter = curve[s] > 1.0e-12f && limit < required[s] * tightening;
        required[s] = tighter ? limit : required[s];
        changed = changed || tighter;
    }
    return changed ? 1 : 0;
}

template <typename Meter, int MaxChannels>
float StrictTruePeakLimiter<Meter, MaxChannels>::applyCurve (int channel, const float* curve) noexcept
{
    const float* x = window.getReadPointer (channel) + history;
    float* out = hopOutput.getWritePointer (channel);
    float smallest = 1.0f;
    for (int k = 0; k < hop; ++k)
    {
        out[k] = x[k] * curve[k];
        smallest = std::min (smallest, curve[k]);
    }
    if (gainOutputActive)
        writeRing (gainRing.getWritePointer (channel), ringSize, hopPosition, curve, static_cast<std::size_t> (hop));
    return smallest;
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::runSafetyStage (int channels) noexcept
{
    if (! safetyStage || converged)
    {
        truePeakDb = levelDb (measureHopPeak (channels));
        safetyReductionDb = 0.0f;
        storeHistory (channels);
        return;
    }

    const float initialPeak = std::max (measureHopPeak (channels), estimatedPeak);
    if (! (initialPeak > ceiling))
    {
        storeHistory (channels);
        safetyReductionDb = 0.0f;
        truePeakDb = levelDb (initialPeak);
        return;
    }

    float peak = initialPeak;
    for (int pass = 0; pass < focusedPasses; ++pass)
    {
        if (! correctHopSamples (channels, Weighting::focused))
            break;
        const float previous = peak;
        peak = measureHopPeak (channels);
        if (! (peak > ceiling) || ! (peak < previous * 0.999999f))
            break;
    }
    for (int pass = 0; pass < minimumNormPasses && peak > ceiling; ++pass)
    {
        if (! correctHopSamples (channels, Weighting::minimumNorm))
            break;
        peak = measureHopPeak (channels);
    }

    safetyReductionDb = 20.0f * std::log10 (ceiling / std::max (1.0e-12f, initialPeak));
    samplePeakDb = levelDb (hopSamplePeak (channels));
    storeHistory (channels);
    truePeakDb = levelDb (peak);
}

template <typename Meter, int MaxChannels>
float StrictTruePeakLimiter<Meter, MaxChannels>::measureHopPeak (int channels) noexcept
{
    float peak = 0.0f;
    for (int c = 0; c < channels; ++c)
    {
        float* samples = candidate.getWritePointer (c);
        std::memcpy (samples, meter->getLimiterHistory (c), sizeof (float) * history);
        std::memcpy (samples + history, hopOutput.getReadPointer (c), sizeof (float) * static_cast<std::size_t> (hop));
        float* up = upsampled.getWritePointer (c);
        interpolate (c, samples, history + hop, static_cast<std::int64_t> (hopPosition), up);
        peak = std::max ({ peak, Interpolator::largestMagnitude (up + firstEntry, phases * hop),
                           Interpolator::largestMagnitude (samples + history, hop) });
    }
    return peak;
}

template <typename Meter, int MaxChannels>
bool StrictTruePeakLimiter<Meter, MaxChannels>::correctHopSamples (int channels, Weighting weighting) noexcept
{
    const auto& table = Interpolator::coefficients();
    bool changed = false;
    for (int c = 0; c < channels; ++c)
    {
        float* samples = candidate.getWritePointer (c);
        std::memcpy (samples, meter->getLimiterHistory (c), sizeof (float) * history);
        float* out = hopOutput.getWritePointer (c);
        std::memcpy (samples + history, out, sizeof (float) * static_cast<std::size_t> (hop));
        float* up = upsampled.getWritePointer (c);
        interpolate (c, samples, history + hop, static_cast<std::int64_t> (hopPosition), up);

        // Every entry of the scan works from the interpolation made before it.
        const int end = firstEntry + phases * hop;
        std::uint64_t marks[(phases * hopLimit + 63) / 64];
        (void) Interpolator::largestMagnitudeMarkingAbove (up + firstEntry, phases * hop, ceiling, marks);
        forEachMarked (marks, firstEntry, phases * hop, [&] (int e) {
            const float value = up[e];
            const float magnitude = std::fabs (value);
            if (! Interpolator::isLocalMaximum (up, firstEntry, end, e))
                return;

            const int k = (e - firstEntry) / phases;
            const auto& coefficient = table[static_cast<std::size_t> ((e - firstEntry) % phases)];
            const double sign = value >= 0.0f ? 1.0 : -1.0;
            // Only samples of this hop move; the history has been released already.
            const int firstTap = std::max (0, history - k);

            std::array<double, Interpolator::numTaps> weight {};
            double norm = 0.0;
            for (int t = firstTap; t < Interpolator::numTaps; ++t)
            {
                const double h = coefficient[static_cast<std::size_t> (t)];
                double w = h * sign;
                if (weighting == Weighting::focused)
                {
                    const double d = t - Interpolator::centreTap;
                    w /= 1.0 + focusSpread * d * d;
                    const double product = w * h * sign;
                    if (product > 0.0)
                        norm += product;
                }
                else if (w != 0.0)
                {
                    norm += w * w;
                }
                weight[static_cast<std::size_t> (t)] = w;
            }
            if (norm <= 1.0e-20)
                return;

            // Moves this interpolated value exactly onto the ceiling.
            const double step = (static_cast<double> (ceiling) - magnitude) / norm;
            for (int t = firstTap; t < Interpolator::numTaps; ++t)
            {
                const double delta = weight[static_cast<std::size_t> (t)] * step;
                if (std::fabs (delta) > 1.0e-15)
                {
                    out[k - history + t] += static_cast<float> (delta);
                    changed = true;
                }
            }
        });

        for (int s = 0; s < hop; ++s)
        {
            if (! (std::fabs (out[s]) > ceiling))
                continue;
            const float target = out[s] >= 0.0f ? ceiling : -ceiling;
            if (std::fabs (target - out[s]) > 1.0e-15f)
            {
                out[s] = target;
                changed = true;
            }
        }
    }
    return changed;
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::interpolate (int channel, const float* samples, int count,
                                                             std::int64_t first, float* out) noexcept
{
    if (reusesInterpolation)
        interpolationCache[static_cast<std::size_t> (channel)].upsample (samples, count, first - history, out);
    else
        Interpolator::upsample (samples, count, out);
}

template <typename Meter, int MaxChannels>
std::uint64_t StrictTruePeakLimiter<Meter, MaxChannels>::getComputedInterpolations (int channel) const noexcept
{
    return channel >= 0 && channel < MaxChannels ? interpolationCache[static_cast<std::size_t> (channel)].getComputedValues() : 0;
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::storeHistory (int channels) noexcept
{
    const auto hopLength = static_cast<std::size_t> (hop);
    for (int c = 0; c < channels; ++c)
    {
        float* kept = meter->getLimiterHistory (c);
        const float* out = hopOutput.getReadPointer (c);
        if (hop >= history)
        {
            std::memcpy (kept, out + hop - history, sizeof (float) * history);
        }
        else
        {
            std::memmove (kept, kept + hop, sizeof (float) * (static_cast<std::size_t> (history) - hopLength));
            std::memcpy (kept + history - hop, out, sizeof (float) * hopLength);
        }
    }
}

template <typename Meter, int MaxChannels>
float StrictTruePeakLimiter<Meter, MaxChannels>::hopSamplePeak (int channels) const noexcept
{
    float peak = 0.0f;
    for (int c = 0; c < channels; ++c)
        peak = std::max (peak, Interpolator::largestMagnitude (hopOutput.getReadPointer (c), hop));
    return peak;
}

template <typename Meter, int MaxChannels>
typename StrictTruePeakLimiter<Meter, MaxChannels>::Readouts
    StrictTruePeakLimiter<Meter, MaxChannels>::readouts() const noexcept
{
    return { truePeakDb, samplePeakDb, gainReductionDb, safetyReductionDb, releaseMsUsed, releaseScale };
}

template <typename Meter, int MaxChannels>
void StrictTruePeakLimiter<Meter, MaxChannels>::setReadouts (const Readouts& r) noexcept
{
    truePeakDb = r.truePeakDb;
    samplePeakDb = r.samplePeakDb;
    gainReductionDb = r.gainReductionDb;
    safetyReductionDb = r.safetyReductionDb;
    releaseMsUsed = r.releaseMsUsed;
    releaseScale = r.releaseScale;
}

template class StrictTruePeakLimiter<Tessel2::correctTruePeakMeter, 2>;
} // namespace Brontal
