/*
 * Detects attacks by comparing a smoothed signal's magnitude with its own short running mean, and
 * shapes each hit into a decaying, smoothed amount. Two ramps drive the timing: one is the
 * envelope itself, the other only counts down the lock-out. The mean and the smoother stages share
 * one prefix-sum ring type. specChanged must run in its order, since it derives lengths, rebuilds
 * the stages and allocates their rings before reset picks the window lengths that processSample
 * relies on.
 */
#include "dsp/dynamics/transient/TransientShaper.h"

#include "dsp/filters/SmoothValue.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/design/FilterDesignSpec.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace core
{
namespace
{
    using dsp::modern_filter_detail::ResponseType;

    // The cascade's weights as built, and the three-stage set every spec change installs.
    constexpr std::array<double, 4> constructionWeights { 0.307944914938, 0.27369945234, 0.22913263601, 0.189222996712 };
    constexpr std::array<double, 3> cascadeWeights { 0.404078562416, 0.334851475794, 0.261069961789 };

    // The fourth-order Butterworth low-pass as two second-order sections.
    constexpr std::array<double, 2> butterworthQ { 0.5412, 1.3065 };

    // Scales both windows. At 44100 Hz the 500 ms averaging window is 22050 samples, giving a mean
    // over 771, and the 30 ms smoother window is 1323 samples, giving a total support of 46.
    constexpr float windowFraction = 0.035f;
    constexpr double triggerFloor = 1.0e-5;

    /** floor (samples) as a length: 0 below 1 or for NaN, int's largest value beyond it. */
    int lengthOf (const double samples) noexcept
    {
        return SmoothValue::rampLengthInSamples (samples);
    }
} // namespace

void TransientShaper::Ramp::jumpTo (const float value) noexcept
{
    current = value;
    target = value;
    step = 0.0f;
    countdown = 0;
}

void TransientShaper::Ramp::start (const float from, const float to) noexcept
{
    if (length < 1)
    {
        jumpTo (to);
        return;
    }
    current = from;
    target = to;
    countdown = length;
    // A length of 4 from 1 to 0 gives a step of -0.25, so next() returns 0.75, 0.5, 0.25 and 0.
    step = (to - from) / static_cast<float> (length);
}

float TransientShaper::Ramp::next() noexcept
{
    if (countdown > 0)
    {
        --countdown;
        // The last step lands on the target itself, so rounding errors from the repeated additions
        // don't remain.
        current = countdown == 0 ? target : current + step;
        return current;
    }
    return target;
}

void TransientShaper::PrefixSumRing::allocate (const int capacity)
{
    entries.assign (static_cast<std::size_t> (std::max (1, capacity)), 0.0);
    // Only ever shrinks size to the storage, so a caller that wants a bigger ring sets size before
    // calling.
    size = std::min (size, static_cast<int> (entries.size()));
    lookback = std::clamp (lookback, 1, size);
    clear();
}

void TransientShaper::PrefixSumRing::clear() noexcept
{
    std::fill (entries.begin(), entries.end(), 0.0);
    position = 0;
    sum = 0.0;
    wrapCorrection = 0.0;
}

// The window sum is the running sum minus the one stored lookback entries ago. With size 3,
// lookback 2 and inputs 1, 2, 3, 4, the third push stores 6 and wraps, leaving wrapCorrection 6
// and sum 0. The fourth makes sum 4 and reads entry 1, which holds 3, as 3 - 6 = -3, so it returns
// 4 + 3 = 7. After a clear, values not yet received count as 0.
double TransientShaper::PrefixSumRing::push (const double x) noexcept
{
    sum += x;
    int back = position - lookback;
    double past;
    if (back < 0)
    {
        // Written in the previous lap (with lookback == size: this very entry, before it is
        // overwritten), so in the previous frame of the running sum.
        back += size;
        past = entries[static_cast<std::size_t> (back)] - wrapCorrection;
    }
    else
    {
        past = entries[static_cast<std::size_t> (back)];
    }
    entries[static_cast<std::size_t> (position)] = sum;
    const double windowSum = sum - past;
    if (++position == size)
    {
        // Must follow the store and the window sum above, which both still belong to the old
        // frame.
        position = 0;
        wrapCorrection = sum;
        sum = 0.0;
    }
    return windowSum;
}

TransientShaper::TransientShaper (std::shared_ptr<SpecWrapper> s)
    : SpecListener (std::move (s), ""),
      highPass (getSpec()),
      lowPass (getSpec()),
      sections { dsp::SVFilter (getSpec()), dsp::SVFilter (getSpec()) }
{
    rebuildCascade (constructionWeights);
    mean.allocate (1);
    TransientShaper::specChanged();
}

double TransientShaper::rate() const noexcept
{
    const double r = spec != nullptr ? spec->sampleRate : 0.0;
    return std::isfinite (r) && r > 0.0 ? r : 44100.0;
}

int TransientShaper::meanLookback() const noexcept
{
    const double fraction = std::clamp (static_cast<double> (meanOffsetFraction), 0.001, 1.0);
    return std::clamp (static_cast<int> (static_cast<double> (averagingLength) * fraction), 1, std::max (1, averagingLength));
}

int TransientShaper::smootherTotal() const noexcept
{
    const double fraction = std::clamp (static_cast<double> (smootherFraction), 0.001, 1.0);
    return std::max (1, static_cast<int> (fraction * static_cast<double> (smootherLength)));
}

void TransientShaper::specChanged()
{
    const double sampleRate = rate();
    const double windowRate = std::max (sampleRate, 1.0);
    averagingLength = lengthOf (windowRate * static_cast<double> (averagingWindowMs) * 0.001);
    smootherLength = lengthOf (windowRate * static_cast<double> (smootherWindowMs) * 0.001);

    for (std::size_t i = 0; i < sections.size(); ++i)
    {
        auto& section = sections[i];
        section.setType (0);
        section.setQuality (butterworthQ[i]);
        section.setCutoff (envelopeCutoffHz);
        section.specChanged(); // coefficients for this rate, states cleared
    }

    // This replaces every stage, rings included, so the allocation loop below has to come after it
    // and before reset.
    rebuildCascade (cascadeWeights);
    meanOffsetFraction = windowFraction;
    smootherFraction = windowFraction;
    // The ring reaches back the whole averaging window at most, so it holds one entry more.
    mean.size = std::max (1, averagingLength) + 1;
    mean.allocate (mean.size);
    const int total = smootherTotal();
    for (std::size_t i = 0; i < numStages; ++i)
    {
        // No stage can be given more than the total, so rings of this capacity let
        // apportionCascade pick any split later without allocating.
        stages[i].ring.size = total;
        stages[i].ring.allocate (total);
    }

    envelope.length = lengthOf (static_cast<double> (holdTime) * sampleRate);
    lockout.length = lengthOf (static_cast<double> (lockoutTime) * sampleRate);
    lockout.jumpTo (lockout.target);

    // Needs the lengths, fractions and rings set above, because it derives the mean's lookback and
    // the stage lengths from them.
    reset();
    // The upper limit of both cutoffs depends on the rate, so the stored values are clamped again
    // and the filters retuned.
    setBandLimitCutoffs (highPassHz, lowPassHz);
}

void TransientShaper::rebuildCascade (const std::span<const double> weights)
{
    jassert (weights.size() <= maxStages);
    numStages = std::min (weights.size(), maxStages);
    const double total = std::accumulate (weights.begin(), weights.begin() + static_cast<std::ptrdiff_t> (numStages), 0.0);
    for (std::size_t i = 0; i < maxStages; ++i)
        stages[i] = {};
    // Dividing by the sum makes the weights add up to 1, which apportionLengths needs for its
    // shares to add up to the spread.
    for (std::size_t i = 0; i < numStages; ++i)
        stages[i].weight = weights[i] / total;
}

void TransientShaper::apportionLengths (const std::span<const double> weights, const int totalLength, const std::span<int> lengths) noexcept
{
    const std::size_t n = std::min (weights.size(), lengths.size());
    if (n == 0)
        return;
    const int spread = std::max (0, totalLength - 1);
    std::array<double, maxStages> residues {};
    std::array<int, maxStages> extra {};
    int assigned = 0;
    const std::size_t used = std::min (n, maxStages);
    for (std::size_t i = 0; i < used; ++i)
    {
        const double share = weights[i] * static_cast<double> (spread);
        extra[i] = static_cast<int> (std::floor (share));
        // Zero or negative: the further below zero, the more the stage lost to the floor.
        residues[i] = static_cast<double> (extra[i]) - share;
        assigned += extra[i];
    }
    while (assigned < spread)
    {
        std::size_t smallest = 0;
        for (std::size_t i = 1; i < used; ++i)
            if (residues[i] < residues[smallest])
                smallest = i;
        ++extra[smallest];
        // Moves the stage that was just served to the back of the queue, so a further spare sample
        // goes to another one.
        residues[smallest] += 1.0;
        ++assigned;
    }
    for (std::size_t i = 0; i < used; ++i)
        lengths[i] = extra[i] + 1;
}

void TransientShaper::apportionCascade() noexcept
{
    std::array<double, maxStages> weights {};
    std::array<int, maxStages> lengths {};
    for (std::size_t i = 0; i < numStages; ++i)
        weights[i] = stages[i].weight;
    apportionLengths (std::span (weights.data(), numStages), smootherTotal(), std::span (lengths.data(), numStages));
    for (std::size_t i = 0; i < numStages; ++i)
    {
        auto& stage = stages[i];
        const int capacity = static_cast<int> (stage.ring.entries.size());
        jassert (lengths[i] <= capacity); // the rings are sized for this total in specChanged
        stage.length = std::clamp (lengths[i], 1, capacity);
        stage.residue = static_cast<double> (stage.length - 1)
                        - stage.weight * static_cast<double> (std::max (0, smootherTotal() - 1));
        stage.inverseLength = 1.0 / static_cast<double> (stage.length);
        // With size equal to lookback, push reads the very entry it is about to overwrite, so the
        // ring holds exactly one window.
        stage.ring.size = stage.length;
        stage.ring.lookback = stage.length;
    }
}

void TransientShaper::reset() noexcept
{
    for (auto& section : sections)
        section.reset();
    highPass.reset();
    lowPass.reset();
    envelope.jumpTo (0.0f);
    lockout.jumpTo (0.0f);

    // Fixed until the next reset, together with its inverse; the two must match for push times the
    // inverse to be a mean.
    mean.lookback = std::min (meanLookback(), mean.size);
    inverseMeanLength = 1.0 / static_cast<double> (mean.lookback);
    mean.clear();

    apportionCascade();
    for (std::size_t i = 0; i < numStages; ++i)
        stages[i].ring.clear();
}

void TransientShaper::setHoldTime (const float seconds) noexcept
{
    holdTime = seconds;
    // Only the length changes here, so a fall already under way keeps its step and countdown.
    envelope.length = lengthOf (static_cast<double> (seconds) * rate());
}

void TransientShaper::setLockoutTime (const float seconds) noexcept
{
    lockoutTime = seconds;
    lockout.length = lengthOf (static_cast<double> (seconds) * rate());
    // processSample recognises the start of a lock-out by countdown == length, so a countdown
    // begun under the old length must not go on.
    lockout.jumpTo (lockout.target);
}

void TransientShaper::setBandLimiting (const bool on) noexcept
{
    // Only a change from on to off clears the filters, so repeated calls with the same value cost
    // nothing.
    if (bandLimiting && ! on)
    {
        highPass.reset();
        lowPass.reset();
    }
    bandLimiting = on;
}

void TransientShaper::setBandLimitCutoffs (float hp, float lp) noexcept
{
    if (! std::isfinite (hp))
        hp = 2000.0f;
    if (! std::isfinite (lp))
        lp = 10000.0f;
    // A limit of at least 20 keeps both clamps valid: 0.95 x 20 = 19 is above 10, and 19 + 1 still
    // fits under 20.
    const float limit = static_cast<float> (std::max (20.0, 0.49 * rate()));
    hp = std::clamp (hp, 10.0f, 0.95f * limit);
    lp = std::clamp (lp, hp + 1.0f, limit);
    highPassHz = hp;
    lowPassHz = lp;
    highPass.setFilter (ResponseType::highpass, hp);
    lowPass.setFilter (ResponseType::lowpass, lp);
}

float TransientShaper::applyTension (const float n, const float t) noexcept
{
    if (t > 0.0f)
        return n / (1.0f + 3.0f * t * (1.0f - n));
    return 1.0f - (1.0f - n) / (1.0f + 3.0f * std::abs (t) * n);
}

float TransientShaper::processSample (const float x) noexcept
{
    float v = x;
    if (bandLimiting)
        v = lowPass.processSample (highPass.processSample (v));

    auto& first = sections[0];
    auto& second = sections[1];
    first.processSample (static_cast<double> (v));
    second.processSample (first.lp);
    const double a = std::abs (second.lp);

    // The mean already includes the current sample, and it divides by the full window even just
    // after a reset, so it starts low and builds up.
    const double m = mean.push (a) * inverseMeanLength;

    if (lockout.countdown <= 0)
    {
        // Sensitivity 0.6 gives a factor of 5. In near silence the floor takes over from the mean,
        // so a must then exceed 5e-5.
        const double factor = static_cast<double> ((1.0f - sensitivity) * 10.0f + 1.0f);
        if (a > std::max (m, triggerFloor) * factor)
        {
            envelope.jumpTo (1.0f);
            lockout.start (1.0f, 0.0f);
        }
    }
    else
    {
        // True on the sample after a trigger, so the trigger sample itself still yields 1. The
        // target test stops a fall from being started twice.
        if (lockout.countdown == lockout.length && envelope.target != 0.0f)
            envelope.start (envelope.current, 0.0f);
        // Only the countdown matters, so the value is dropped. A lock-out of 5071 samples covers
        // the 5071 after the trigger, and the one after those can trigger again.
        lockout.next();
    }

    double smoothed = static_cast<double> (envelope.next());
    // Each stage divides by its own length, so a constant envelope passes through the cascade at
    // its own level.
    for (std::size_t i = 0; i < numStages; ++i)
        smoothed = stages[i].ring.push (smoothed) * stages[i].inverseLength;

    return applyTension (static_cast<float> (smoothed), tension);
}

void TransientShaper::process (const float* const input, float* const output, const int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
        output[i] = processSample (input[i]);
}
} // namespace core
