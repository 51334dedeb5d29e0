/*
 * Limits or clips audio with look-ahead, by multiplying a delayed copy of the input with a gain
 * that has already moved when a peak arrives. A block is cut into prepared-size chunks and written
 * to a ring; an analyser divides the upcoming signal into segments, each segment can start a gain
 * ramp per channel, and the ramps fill gain rows that multiply the delayed samples. With stereo
 * link, a second ring holding the louder channel drives the segments for both. Ring position,
 * sample counters, analysers and ramps describe one timeline, so they are reset together; prepare
 * must have sized them for the current rate and block length.
 */
#include "dsp/dynamics/climiter/Climiter.h"

#include "dsp/filters/BufferPoolCollection.h"
#include "dsp/filters/Float4.h"
#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Brontal
{
namespace
{
using core::dsp::Float4;

constexpr double capacityFloorMs = 100.0;
constexpr double fallbackSampleRate = 44100.0;
constexpr float maximumReleaseMs = 450.0f;

// The scalar and four-lane overloads share a name so that rampGains can be written once for both.
[[nodiscard]] inline float minOf (float a, float b) noexcept { return a < b ? a : b; }
[[nodiscard]] inline float maxOf (float a, float b) noexcept { return a > b ? a : b; }
[[nodiscard]] inline Float4 minOf (Float4 a, Float4 b) noexcept { return a < b ? a : b; }
[[nodiscard]] inline Float4 maxOf (Float4 a, Float4 b) noexcept { return a > b ? a : b; }

/** The release curve of the shaped release: K(g) for shape a in [-1, 1]. */
[[nodiscard]] inline double releaseCurve (double g, double a) noexcept
{
    // Shape 0 is the straight line K = g, shape 1 is g^3 and shape -1 is 1 - (1 - g)^3, with a
    // linear blend between. At g = 0.5 they give 0.5, 0.125 and 0.875. K runs from 0 to 1 without
    // falling, which the bisection in shapeToCoefficient depends on.
    if (a >= 0.0)
        return (g * g * g - g) * a + g;
    const double h = 1.0 - g;
    return (1.0 - h * h * h - g) * -a + g;
}

/** Gains of a running ramp for ramp positions pos (P + 1 + i), as scalars or four at a time.
    B = min(1, pos / F); a curved ramp blends between the straight line and its curve by the
    amount, and both forms end on the target. */
template <typename V>
[[nodiscard]] inline V rampGains (V pos, float inverseLength, float start, float target, int form, float exponent,
                                  float amount) noexcept
{
    // Builds the constants from pos so that they take its type, one float or four lanes.
    const V one = pos - pos + 1.0f;
    const V zero = pos - pos;
    const V b = minOf (pos * inverseLength, one);
    if (form != 2)
        return start + (target - start) * b;

    const V linear = one - b;
    V w;
    if (exponent > 1.0f)
    {
        // Here w is the share of the gain change still to go. With exponent 2 and b = 0.25, q is
        // 0.5 and the curve has 0.25 left where the straight line has 0.75. The floor at 0 holds
        // the target from b = 1 / exponent on; without it the square would grow again. At exponent
        // 1 both branches give (1 - b)^2, so they join without a jump.
        const V q = maxOf (zero, one - exponent * b);
        w = linear + amount * (q * q - linear);
    }
    else
    {
        w = linear + amount * ((one - exponent * b) * linear - linear);
    }
    return target + (start - target) * w;
}
} // namespace

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::Glide::advance (std::int64_t samples) noexcept
{
    if (samples <= 0)
        return;
    // Landing on the target by assignment removes the rounding error that the repeated steps
    // collect.
    if (samples < remaining)
    {
        current += static_cast<float> (samples) * step;
        remaining -= static_cast<int> (samples);
    }
    else
    {
        current = target;
        remaining = 0;
    }
}

// The capacity is fixed here at 100 ms or the initial look-ahead, whichever is longer, and later
// look-ahead changes are clamped to it, so they need no allocation. The analysers receive pointers
// to this object's own rings. A non-finite initial look-ahead counts as 0.
template <typename SampleType, int NumChannels, int ExtraDelay>
Climiter<SampleType, NumChannels, ExtraDelay>::Climiter (std::shared_ptr<core::SpecWrapper> specToUse,
                                                         float initialLookAheadMs)
    : core::Proc<SampleType, NumChannels> (specToUse),
      lookAheadMs (std::isfinite (initialLookAheadMs) ? initialLookAheadMs : 0.0f),
      capacityMs (static_cast<float> (std::max (capacityFloorMs, static_cast<double> (lookAheadMs)))),
      analyserA (specToUse, &ringA),
      analyserB (specToUse, &ringB),
      gainComputer1 (specToUse),
      gainComputer2 (specToUse)
{
    releaseShapeCoefficient = shapeToCoefficient (0.0f);
    ringA.setSize (100);
    ringB.setSize (100);
    prepare();
    gainComputer1.setRatio (1.0);
    gainComputer2.setRatio (1.0);
    gainComputer2.setReferenceToMaximum (true);
}

template <typename SampleType, int NumChannels, int ExtraDelay>
Climiter<SampleType, NumChannels, ExtraDelay>::~Climiter() = default;

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::prepare()
{
    const auto& spec = this->spec;
    const double rate = spec != nullptr && std::isfinite (spec->sampleRate) && spec->sampleRate > 0.0
                            ? spec->sampleRate
                            : fallbackSampleRate;
    samplesPerMillisecond = rate * 0.001;

    capacitySamples = static_cast<std::size_t> (static_cast<double> (capacityMs) * samplesPerMillisecond);
    const double lookAhead = lookAheadMs < 0.0f ? 0.0 : std::min (static_cast<double> (lookAheadMs), static_cast<double> (capacityMs));
    lookAheadSamples = std::min (capacitySamples, static_cast<std::size_t> (samplesPerMillisecond * lookAhead));

    analysisCounter = 0;
    preparedBlock = std::max (1, spec != nullptr ? spec->maxBlockSize : 1);
    // A chunk is written before its delayed output is read, so the ring must hold the longest
    // look-ahead, the extra delay and one whole chunk at once. At 48 kHz, 100 ms, blocks of 512
    // and an ExtraDelay of 4 need 4800 + 512 + 4 = 5316 samples. A shorter ring would overwrite
    // samples that are still to be played.
    ringLength = capacitySamples + static_cast<std::size_t> (preparedBlock) + ExtraDelay;
    ringA.setSize (static_cast<int> (ringLength));
    ringB.setSize (static_cast<int> (ringLength));
    analyserA.setCapacity (ringLength);
    analyserB.setCapacity (ringLength);
    analyserA.resetState();
    analyserB.resetState();

    gainRows.setSize (2, preparedBlock);
    linkScratch.setSize (1, preparedBlock);

    // The linked detection borrows its row from the spec's "block" pool; make sure there is one,
    // so that a missing pool cannot cost the audio thread anything.
    if (spec != nullptr && spec->bufferPools != nullptr
        && spec->bufferPools->find (core::dsp::BufferPoolCollection::blockPoolName) == nullptr)
        spec->bufferPools->addBlockPool();

    writePosition = 0;
    totalSamples = 0;
    resetRamps();

    // Curve amount changes take 30 ms, or 1440 samples at 48 kHz. Preparing ends a glide in
    // progress and starts at the set amount.
    amountGlideLength = static_cast<int> (std::floor (rate * 0.03));
    amountGlide.current = attackCurveAmount;
    amountGlide.target = attackCurveAmount;
    amountGlide.step = 0.0f;
    amountGlide.remaining = 0;
    linkedActive = false;
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::resetRamps() noexcept
{
    ramps.fill (ChannelRamp {});
}

// Returns the audio state to the start of the timeline while keeping settings, sizes and the curve
// amount's glide. The write position, both counters and the analysers must go back together, since
// analysed positions are counted from the same zero as totalSamples.
template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::reset() noexcept
{
    ringA.clear();
    ringB.clear();
    analyserA.resetState();
    analyserB.resetState();
    writePosition = 0;
    analysisCounter = 0;
    totalSamples = 0;
    resetRamps();
    linkedActive = false;
}

template <typename SampleType, int NumChannels, int ExtraDelay>
float Climiter<SampleType, NumChannels, ExtraDelay>::shapeToCoefficient (float shapePercent) noexcept
{
    const double a = std::isnan (shapePercent) ? 1.0 : std::clamp (0.01 * static_cast<double> (shapePercent), -1.0, 1.0);
    // Finds by bisection the g at which the release curve has covered two thirds. Twelve halvings
    // narrow the interval to 1 / 4096. Shape 0 gives about 0.667, shape 100 about 0.874 and shape
    // -100 about 0.307; scheduleSegment scales elapsed release time by this value, so the release
    // time means the same for any shape.
    constexpr double goal = 2.0 / 3.0;
    double lo = 0.0;
    double hi = 1.0;
    for (int round = 0; round < 12; ++round)
    {
        const double mid = std::clamp (0.5 * (lo + hi), 0.0, 1.0);
        if (releaseCurve (mid, a) < goal)
            lo = mid;
        else
            hi = mid;
    }
    return static_cast<float> (std::max (1.0e-4, 0.5 * (lo + hi)));
}

template <typename SampleType, int NumChannels, int ExtraDelay>
float Climiter<SampleType, NumChannels, ExtraDelay>::getCurrentGain (int channel) const noexcept
{
    return channel >= 0 && channel < 2 ? ramps[static_cast<std::size_t> (channel)].currentGain : 1.0f;
}

// ---------------------------------------------------------------------------------------------
// Settings

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::setLookAheadMs (float ms, float samples) noexcept
{
    if (std::isnan (ms) || std::isnan (samples))
        return;
    const float newMs = std::clamp (ms, 0.0f, capacityMs);
    // Processing uses the sample count as given, while the milliseconds are what the next prepare
    // converts again, so callers should pass a matching pair. The cap at 1e9 keeps the conversion
    // to an integer defined for infinite or huge values.
    const auto newSamples = samples <= 0.0f ? std::size_t { 0 }
                                            : std::min (capacitySamples, static_cast<std::size_t> (std::min (samples, 1.0e9f)));
    if (newMs == lookAheadMs && newSamples == lookAheadSamples)
        return;
    lookAheadMs = newMs;
    lookAheadSamples = newSamples;
    // A new look-ahead moves the read position, so old samples and ramps no longer line up. Equal
    // values return above, which makes repeated calls with unchanged settings keep the audio
    // history.
    reset();
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::setStereoLink (bool shouldLink) noexcept
{
    if (shouldLink == stereoLink)
        return;
    stereoLink = shouldLink;
    reset();
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::setAttackCurveAmount (float amount) noexcept
{
    if (std::isnan (amount))
        return;
    const float x = std::clamp (amount, 0.0f, 1.0f);
    if (x == attackCurveAmount)
        return;
    attackCurveAmount = x;
    if (amountGlideLength < 1)
    {
        amountGlide.current = x;
        amountGlide.target = x;
        amountGlide.step = 0.0f;
        amountGlide.remaining = 0;
        return;
    }
    // The glide starts from the value reached so far, so a change during a glide does not jump.
    // From 0 to 1 over 1440 samples the step is about 0.00069.
    amountGlide.target = x;
    amountGlide.remaining = amountGlideLength;
    amountGlide.step = (x - amountGlide.current) / static_cast<float> (amountGlideLength);
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::setAttackRelease (double q, double attack) noexcept
{
    // The release weighting (1 - q)^2 is a fraction of the step only for q in [0, 1]; outside it
    // a release would overshoot its target.
    if (! std::isnan (q))
        releaseSmoothing = std::clamp (q, 0.0, 1.0);
    if (! std::isnan (attack))
        attackFactor = std::max (0.0, attack);
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::setReleaseMs (float ms) noexcept
{
    if (! std::isnan (ms))
        releaseMs = std::clamp (ms, 0.0f, maximumReleaseMs);
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::setBusyRelease (float percent) noexcept
{
    if (std::isnan (percent))
        return;
    const float w = std::clamp (percent, 0.0f, 200.0f);
    if (w == busyRelease)
        return;
    busyRelease = w;
    // 0.2 x 0.06^(W/100) up to 100 %, then 0.012 x 0.25^((W - 100)/100).
    const double x = static_cast<double> (w);
    // Gives 0.2 at 0 %, 0.012 at 100 %, where the two pieces meet, and 0.003 at 200 %. A smaller
    // value lowers the activity computed in scheduleSegment and so slows the release.
    busyCoefficient = static_cast<float> (x <= 100.0 ? std::exp (-1.609438 - 2.8134108 * x / 100.0)
                                                     : std::exp (-4.4228487 - 1.3862944 * (x - 100.0) / 100.0));
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::setReleaseShape (float percent) noexcept
{
    const float p = std::isnan (percent) ? 100.0f : std::clamp (percent, -100.0f, 100.0f);
    if (p == releaseShape)
        return;
    releaseShape = p;
    releaseShapeCoefficient = shapeToCoefficient (p);
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::setGainComputerThreshold (double thresholdDb) noexcept
{
    gainComputer1.setThreshold (thresholdDb);
    gainComputer2.setThreshold (thresholdDb);
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::setGainComputerRatio (double ratio) noexcept
{
    gainComputer1.setRatio (ratio);
    gainComputer2.setRatio (ratio);
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::setThreshold (float linearThreshold) noexcept
{
    if (! std::isnan (linearThreshold))
        threshold = std::max (0.0f, linearThreshold);
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::setMaxChangeDb (double db) noexcept
{
    if (! std::isnan (db))
        maxChangeDb = std::max (0.0, db);
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::setReleaseDepthDb (double db) noexcept
{
    if (! std::isnan (db))
        releaseDepthDb = std::max (0.0, db);
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::setGainFloor (float gain) noexcept
{
    if (! std::isnan (gain))
        gainFloor = std::max (0.0f, gain);
}

// ---------------------------------------------------------------------------------------------
// Processing

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::process (const DspBuffer& first, const DspBuffer&, const void*,
                                                             bool skip) noexcept
{
    if (skip)
        return;
    process (first, true, nullptr);
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::process (const DspBuffer& buffer, bool applyGain,
                                                             const DspBuffer* gainBuffer) noexcept
{
    jassert (buffer.getNumChannels() <= NumChannels); // further channels are left untouched
    const int channels = std::min (buffer.getNumChannels(), NumChannels);
    const int n = buffer.getNumSamples();
    if (channels <= 0 || n <= 0)
        return;

    jassert (gainBuffer == nullptr || ! applyGain || gainBuffer->getNumSamples() >= n);

    const auto view = buffer.getChannelRange (0, channels);
    // The rings and queues hold one prepared block beyond the look-ahead: longer blocks go
    // through in pieces, with exactly the result of shorter calls.
    for (int done = 0; done < n;)
    {
        const int chunk = std::min (preparedBlock, n - done);
        processChunk (view.getSubRange (done, chunk), applyGain, gainBuffer, done);
        done += chunk;
    }
}

template <typename SampleType, int NumChannels, int ExtraDelay>
std::size_t Climiter<SampleType, NumChannels, ExtraDelay>::ringIndex (std::size_t readBase, std::int64_t blockStart,
                                                                     std::int64_t position) const noexcept
{
    // Maps an absolute output position to its place in the ring, with readBase standing for
    // blockStart. One wrap suffices for offsets shorter than the ring: with length 5316 and
    // readBase 5000, a position 400 after blockStart gives 5400 - 5316 = 84.
    const auto length = static_cast<std::int64_t> (ringLength);
    std::int64_t index = static_cast<std::int64_t> (readBase) + (position - blockStart);
    if (index < 0)
        index += length;
    else if (index >= length)
        index -= length;
    return static_cast<std::size_t> (std::clamp<std::int64_t> (index, 0, length - 1));
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::writeLinkedDetection (const DspBuffer& block,
                                                                          std::size_t position) noexcept
{
    const int n = block.getNumSamples();
    auto* pools = this->spec != nullptr ? this->spec->bufferPools.get() : nullptr;

    core::dsp::BufferPool::Handle handle;
    if (pools != nullptr)
        handle = pools->acquire (core::dsp::BufferPoolCollection::blockPoolName);

    DspBuffer row;
    if (handle.isValid() && handle.pool->getBuffer (handle).getNumSamples() >= n)
    {
        row = handle.pool->getBuffer (handle).getChannelRange (0, 1).getSubRange (0, n);
    }
    else
    {
        // A missing or exhausted pool, or one whose buffers are shorter than the block, is a
        // mistake of the owner's set-up; the limiter keeps limiting with its own row.
        jassertfalse;
        ++poolRefusals;
        row = linkScratch.getSubRange (0, n);
    }

    const float* left = block.getReadPointer (0);
    const float* right = block.getReadPointer (1);
    float* louder = row.getWritePointer (0);
    // The louder sample keeps its sign, so left 0.5 and right -0.8 store -0.8; the attack curve in
    // scheduleSegment compares signs. Equal magnitudes take the left one.
    for (int i = 0; i < n; ++i)
        louder[i] = std::abs (right[i]) > std::abs (left[i]) ? right[i] : left[i];

    // Written at the position where ringA stored the same block, so one readBase serves both
    // rings.
    ringB.write (row, position);

    // Released on the fallback path too: a valid handle whose buffer was too short would otherwise
    // stay taken, and repeated blocks would drain the pool.
    if (handle.isValid())
        handle.pool->release (handle);
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::analyseAndSegment (Analyzer& analyser, int rowsToAnalyse,
                                                                       std::size_t readBase, std::int64_t blockStart,
                                                                       std::int64_t blockEnd, std::int64_t horizon,
                                                                       int blockLength) noexcept
{
    // An analyser that sat out blocks (the detection switched between linked and per-channel
    // because the channel count changed) no longer has its samples in the ring: it starts over
    // at this block rather than reading positions the ring has overwritten.
    if (analyser.getAnalysedUpTo() < blockStart)
        analyser.restartAt (blockStart);

    // All rows are analysed before the shared mark moves; moving it inside the loop would make it
    // claim samples that the later rows have not seen.
    if (blockLength > 0 && analyser.getAnalysedUpTo() < horizon)
    {
        for (int r = 0; r < rowsToAnalyse; ++r)
            analyser.analyse (r, readBase, blockStart, horizon);
        analyser.setAnalysedUpTo (horizon);
    }

    const auto lookAhead = static_cast<std::int64_t> (lookAheadSamples);
    detail::SegmentRules rules;
    rules.lookAhead = lookAhead;
    // In clip mode the step is a quarter of the look-ahead, 60 samples for 240. The lower bound
    // matters for look-aheads under 4, where the division gives 0.
    rules.step = clipMode ? std::max<std::int64_t> (1, lookAhead / 4) : 1;
    rules.extension = extendSegments ? blockLength : 0;
    rules.peaksOnly = ! clipMode;

    for (int r = 0; r < rowsToAnalyse; ++r)
        analyser.buildSegments (r, readBase, blockStart, blockEnd, horizon, rules);
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::processChunk (const DspBuffer& block, bool applyGain,
                                                                  const DspBuffer* gainBuffer, int gainOffset) noexcept
{
    const int n = block.getNumSamples();
    const int channels = block.getNumChannels();
    const std::int64_t blockStart = totalSamples;
    const std::int64_t blockEnd = blockStart + n;
    const auto lookAhead = static_cast<std::int64_t> (lookAheadSamples);

    gainOutput = applyGain ? gainBuffer : nullptr;

    // Every channel replays the glide from this copy, so both see the same amount at the same
    // sample, while the shared glide advances once per chunk.
    const Glide glideAtStart = amountGlide;
    amountGlide.advance (n);

    // Ring index of output position blockStart, which is input position blockStart - L - ExtraDelay.
    const std::size_t readBase = (writePosition + ringLength - lookAheadSamples - ExtraDelay) % ringLength;

    const std::size_t blockWritePosition = writePosition;
    writePosition = ringA.write (block, writePosition);

    // Both counters start at 0 and grow by n, so the second term decides and the horizon is
    // blockEnd plus the look-ahead. That stops ExtraDelay samples short of the newest input.
    const std::int64_t horizon = std::min (analysisCounter + n + lookAhead + ExtraDelay, blockStart + n + lookAhead);

    linkedActive = channels > 1 && stereoLink;
    if (linkedActive)
    {
        writeLinkedDetection (block, blockWritePosition);
        analyseAndSegment (analyserB, 1, readBase, blockStart, blockEnd, horizon, n);
    }
    else
    {
        analyseAndSegment (analyserA, 2, readBase, blockStart, blockEnd, horizon, n);
    }

    for (int c = 0; c < channels; ++c)
    {
        const auto& segments = linkedActive ? analyserB.getSegments (0) : analyserA.getSegments (c);
        float* gains = gainRows.getWritePointer (c);

        int done = 0;
        Glide glide = glideAtStart;
        std::int64_t glideOffset = 0;
        for (const auto& segment : segments)
        {
            // Segments that began before this chunk are not scheduled again, and the break relies
            // on the list being ordered by start.
            if (segment.start < blockStart)
                continue;
            if (segment.start >= blockEnd)
                break;

            // The new ramp starts after the segment's first sample, which keeps the gain reached so far.
            const auto k = static_cast<int> (segment.start - blockStart + 1);
            if (k > done)
            {
                // The old ramp must be rendered up to this point first, because scheduleSegment
                // takes the gain reached here as its starting value. For a segment from offset 99
                // to 339, gains up to 99 come from the old ramp, and the new one of 240 samples
                // covers 100 to 339, reaching its target on the segment's end.
                applyRamp (c, gains + done, k - done);
                done = k;
            }
            // Brings the curve amount to the sample where the new ramp begins, so the result does
            // not depend on how the audio was cut into blocks.
            glide.advance (k - glideOffset);
            glideOffset = k;
            scheduleSegment (c, segment, glide.current, readBase, blockStart);
        }
        applyRamp (c, gains + done, n - done);

        // Output: the delayed input times the gain (or unchanged when applyGain is off).
        const float* delayed = ringA.getReadPointer (c);
        float* out = block.getWritePointer (c);
        std::size_t index = readBase;
        for (int i = 0; i < n;)
        {
            // The output is produced in runs that stop at the ring's end. From index 5172 in a
            // ring of 5316, a chunk of 512 takes 144 samples and then 368 from index 0.
            // Overwriting the block is fine by now, as its input is already in the ring.
            const int run = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (n - i), ringLength - index));
            if (applyGain)
                core::dsp::transformFloat4 (out + i, delayed + index, gains + i, run,
                                            [] (auto x, auto g) { return x * g; });
            else
                std::memcpy (out + i, delayed + index, static_cast<std::size_t> (run) * sizeof (float));
            i += run;
            index += static_cast<std::size_t> (run);
            if (index == ringLength)
                index = 0;
        }

        if (gainOutput != nullptr && c < gainOutput->getNumChannels())
        {
            // The offset places this chunk within the caller's whole block. A gain buffer shorter
            // than the block receives the part that fits.
            const int available = std::min (n, gainOutput->getNumSamples() - gainOffset);
            if (available > 0)
                std::memcpy (gainOutput->getWritePointer (c) + gainOffset, gains,
                             static_cast<std::size_t> (available) * sizeof (float));
        }
    }

    analysisCounter += n;
    totalSamples += n;
    gainOutput = nullptr;
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::scheduleSegment (int channel, const detail::Segment& segment,
                                                                     float glideAmount, std::size_t readBase,
                                                                     std::int64_t blockStart) noexcept
{
    auto& ramp = ramps[static_cast<std::size_t> (channel)];
    const std::int64_t length = std::max<std::int64_t> (1, segment.end - segment.start);
    const double n = static_cast<double> (length);
    const double g0 = ramp.currentGain;
    const double p = segment.peakValue;
    const double q = releaseSmoothing;

    // Target gain B and the step t towards it.
    double t;
    if (clipMode)
    {
        // A threshold of 0.9 and a peak of 1.5 ask for a gain of 0.6. Peaks at or below 1 are
        // treated as 1, so the gain then heads for the threshold itself, and the gain floor bounds
        // it from below.
        const double target = std::max (static_cast<double> (gainFloor),
                                        static_cast<double> (threshold) / std::max (1.0, std::abs (p)));
        t = target - g0;
        // Downward steps are scaled by the attack factor, upward ones by (1 - q)^2. With q = 0.5,
        // a step from 0.6 towards 1.0 shrinks from 0.4 to 0.1 and the gain aims at 0.7.
        if (target <= g0)
            t *= attackFactor;
        else if (alwaysSmoothRelease || q > 0.15)
            t *= (1.0 - q) * (1.0 - q);
    }
    else
    {
        // Silence and very low peaks count as -100 dB, which avoids the logarithm of zero. The
        // computer's answer is a change in dB, limited both ways; -6 dB becomes a gain of about
        // 0.501, and -100 dB or less becomes 0.
        const double level = p == 0.0 ? -100.0 : std::max (-100.0, 20.0 * std::log10 (std::abs (p)));
        const auto& computer = useSecondGainComputer ? gainComputer2 : gainComputer1;
        const double d = std::clamp (computer.gainChangeDb (level), -maxChangeDb, maxChangeDb);
        const double target = d > -100.0 ? std::pow (10.0, 0.05 * d) : 0.0;
        t = target - g0;
        if (target <= g0)
        {
            t *= attackFactor;
        }
        else
        {
            // The smoothing grows with the current gain's distance from unity in dB. A gain of 0.5
            // is about 6 dB deep; with a release depth of 12 dB, fullness is about 0.5, and q =
            // 0.4 gives a weight of 0.8, so 0.64 of the step remains. Close to unity nearly the
            // whole step is taken.
            const double depthDb = g0 > 0.0 && 20.0 * std::log10 (g0) > -100.0 ? std::abs (20.0 * std::log10 (g0)) : 100.0;
            const double fullness = releaseDepthDb > 0.0 ? std::clamp (depthDb / releaseDepthDb, 0.0, 1.0) : 1.0;
            const double weight = 1.0 - q * fullness;
            t *= weight * weight;
        }
    }

    // Shaped release: over one release time the step covers K = 2/3 of the way.
    if (releaseMs > 1.0e-6f && t > 0.0)
    {
        const double releaseSamples = std::max (1.0, std::trunc (static_cast<double> (releaseMs) * samplesPerMillisecond));
        // A segment of 2400 samples against a release of 4800 gives x = 0.5; at shape 0 the
        // coefficient 0.667 makes g and K about 0.333, so a step of 0.3 becomes 0.1. Long segments
        // saturate at g = 1 and take the full step.
        const double x = std::max (0.0, n / releaseSamples);
        const double shape = std::clamp (0.01 * static_cast<double> (releaseShape), -1.0, 1.0);
        const double g = std::clamp (x * static_cast<double> (releaseShapeCoefficient), 0.0, 1.0);
        const double k = releaseCurve (g, shape);
        double limited = t * k;
        // In clip mode a release from below unity is also held to the same share of the distance
        // to 1, even when the target lies above 1.
        if (clipMode && g0 < 1.0)
            limited = std::min (limited, std::max (0.0, 1.0 - g0) * k);
        t = std::min (t, limited);
    }

    double gain = g0 + t;

    // Activity-weighted release: busy waveforms (large steps for their level) release faster.
    if (gain > g0 + 1.0e-12 && busyRelease > 1.0e-4f && length >= 2)
    {
        // Measured on the channel's own audio even when detection is linked, so linked channels
        // can release at different speeds. This first pass gathers the sum of the steps and the
        // largest magnitude, which the second pass needs for its limits.
        const float* x = ringA.getReadPointer (channel);
        auto index = ringIndex (readBase, blockStart, segment.start);
        const auto advance = [this] (std::size_t i) noexcept { return i + 1 == ringLength ? std::size_t { 0 } : i + 1; };

        const double startValue = segment.startValue;
        double magnitude = std::max (std::abs (p), std::abs (startValue));
        double stepSum = 0.0;
        double previous = x[index];
        magnitude = std::max (magnitude, std::abs (previous));
        const auto first = index;
        for (std::int64_t k = 1; k <= length; ++k)
        {
            index = advance (index);
            const double current = x[index];
            stepSum += std::abs (current - previous);
            magnitude = std::max (magnitude, std::abs (current));
            previous = current;
        }

        if (magnitude >= 1.0e-4)
        {
            // The typical step is the mean absolute step, or the straight slope from start to peak
            // if that is larger. Single steps are held between a quarter and four times of it and
            // then pulled 35 % towards it, so one click cannot dominate. Dividing by the sample's
            // level, but by no less than a tenth of the magnitude, keeps zero crossings from
            // inflating the sum.
            const double typical = std::max ({ 1.0e-12, stepSum / n, std::abs (p - startValue) / n });
            const double floor = std::max (1.0e-5, 0.1 * magnitude);
            double activity = 0.0;
            index = first;
            previous = x[index];
            for (std::int64_t k = 1; k <= length; ++k)
            {
                index = advance (index);
                const double current = x[index];
                const double stepSize = std::clamp (std::abs (current - previous), 0.25 * typical, 4.0 * typical);
                activity += ((stepSize - typical) * 0.65 + typical) * static_cast<double> (busyCoefficient)
                            / std::max (floor, std::abs (current));
                previous = current;
            }
            // Turns activity into the share of the release that is taken. From 0.6 towards 0.8, an
            // activity of 0.7 gives a share of about 0.50 and a gain near 0.70.
            gain = g0 + (gain - g0) * std::min (1.0, 1.0 - std::exp (-activity));
        }
    }

    // A gain is never negative (an attack factor well above 1 could otherwise overshoot past 0).
    if (! (gain >= 0.0))
        gain = 0.0;

    // An off-peak segment that asks for what the running ramp already heads for keeps it.
    if (segment.startsOffPeak && ! segment.endsAtPeak && ramp.rampLength > 0
        && std::abs (gain - static_cast<double> (ramp.targetGain)) <= 1.0e-7)
        return;

    int form = 0;
    double exponent = 0.0;
    double amount = 1.0;
    if (attackForm == 2 && gain < g0 - 1.0e-12)
    {
        amount = std::clamp (static_cast<double> (glideAmount), 0.0, 1.0);
        if (length >= 2 && amount > 1.0e-6)
        {
            // The smallest exponent that keeps every output sample of the segment on the near
            // side of the straight line from the start output to the target peak output.
            const double y0 = static_cast<double> (segment.startValue) * g0;
            // Together with y0 this spans the straight output line the curve is checked against.
            // The sign picks the side on which samples can cross it; samples of the other sign, or
            // close to zero, are skipped, which also avoids dividing by zero.
            const double y1 = p * gain;
            const double sign = y0 <= y1 ? 1.0 : -1.0;
            // The curve is fitted to the signal the segment was found in, the louder-channel ring
            // when linked.
            const auto& source = linkedActive ? ringB : ringA;
            const float* x = source.getReadPointer (linkedActive ? 0 : channel);
            auto index = ringIndex (readBase, blockStart, segment.start);
            double largest = 0.0;
            for (std::int64_t j = 1; j < length; ++j)
            {
                index = index + 1 == ringLength ? 0 : index + 1;
                const double xj = x[index];
                if (sign * xj <= 1.0e-12)
                    continue;
                const double u = static_cast<double> (j) / n;
                // The gain that would put this sample exactly on the line, expressed as the share
                // of the gain drop that may still remain at j. A straight ramp has 1 - u left
                // there, so an exponent is needed only if i is smaller.
                const double i = std::clamp ((((y1 - y0) * u + y0) / xj - gain) / (g0 - gain), 0.0, 1.0);
                const double rest = 1.0 - u;
                if (i < rest)
                {
                    // Solves rampGains for the exponent that leaves exactly i. At u = 0.5, i = 0.4
                    // uses (1 - E u)(1 - u) and gives 0.4; i = 0.16 lies below 0.25, uses (1 - E
                    // u)^2 and gives 1.2. The second form is (1 - sqrt(i)) / u rewritten to avoid
                    // subtracting nearly equal numbers. A larger exponent lowers the curve
                    // throughout, so the largest one satisfies every sample.
                    const double bj = i >= rest * rest ? (rest - i) / (u * rest) : (1.0 - i) / (u * (std::sqrt (i) + 1.0));
                    largest = std::max (largest, bj);
                }
            }
            if (largest > 0.0)
            {
                form = 2;
                exponent = largest;
            }
        }
    }

    // Replaces the running ramp even if it had not finished. Its start is the gain reached so far,
    // so the gain continues without a jump.
    ramp.startGain = static_cast<float> (g0);
    ramp.targetGain = static_cast<float> (gain);
    ramp.rampForm = form;
    ramp.curveExponent = form == 2 ? static_cast<float> (exponent) : 0.0f;
    ramp.curveAmount = form == 2 ? static_cast<float> (amount) : 1.0f;
    ramp.rampLength = static_cast<std::size_t> (length);
    ramp.rampPosition = 0;
}

template <typename SampleType, int NumChannels, int ExtraDelay>
void Climiter<SampleType, NumChannels, ExtraDelay>::applyRamp (int channel, float* gains, int count) noexcept
{
    if (count <= 0)
        return;

    auto& ramp = ramps[static_cast<std::size_t> (channel)];
    int i = 0;

    if (ramp.rampLength > 0 && ramp.rampPosition < ramp.rampLength)
    {
        // Renders what is left of the ramp or what the call asks for, whichever is shorter. With
        // length 240, position 200 and a count of 100, 40 samples finish the ramp and 60 hold the
        // target. The position is kept in the record, so a ramp can continue across chunks.
        const auto f = static_cast<int> (std::min<std::size_t> (ramp.rampLength - ramp.rampPosition, static_cast<std::size_t> (count)));
        const float inverseLength = 1.0f / static_cast<float> (ramp.rampLength);
        // Counting from 1 makes the first sample already one step away from the start gain, which
        // the preceding sample had, and puts the last sample at b = 1.
        const auto base = static_cast<float> (ramp.rampPosition + 1);
        const float v = ramp.startGain;
        const float target = ramp.targetGain;
        const int form = ramp.rampForm;
        const float exponent = ramp.curveExponent;
        const float amount = ramp.curveAmount;

        const Float4 offsets { 0.0f, 1.0f, 2.0f, 3.0f };
        for (; i + 4 <= f; i += 4)
        {
            const Float4 pos = (base + static_cast<float> (i)) + offsets;
            core::dsp::storeFloat4 (gains + i, rampGains (pos, inverseLength, v, target, form, exponent, amount));
        }
        for (; i < f; ++i)
            gains[i] = rampGains (base + static_cast<float> (i), inverseLength, v, target, form, exponent, amount);

        ramp.rampPosition += static_cast<std::size_t> (f);
        // The ramp's last sample, normally the segment's peak, gets exactly the target.
        if (ramp.rampPosition == ramp.rampLength)
            gains[f - 1] = target;
        ramp.currentGain = gains[f - 1];
    }

    if (i < count)
    {
        // After a ramp the exact target is held; without any ramp since the reset, the current
        // gain simply continues.
        const float hold = ramp.rampLength > 0 ? ramp.targetGain : ramp.currentGain;
        std::fill (gains + i, gains + count, hold);
        ramp.currentGain = hold;
    }
}

// The member definitions live in this source file, so another sample type, channel count or extra
// delay needs its own instantiation here to link.
template class Climiter<float, 2, 4>;
} // namespace Brontal
