/*
 * Filters samples through a second-order recursive section whose five coefficients can glide
 * through a list of targets. setDesign and specChanged both go through load, which replaces the
 * coefficients at once and drops any schedule, while setSchedule starts a glide from wherever the
 * coefficients are. The process calls then advance that glide one step per frame before filtering,
 * so the first output after setSchedule already uses moved coefficients.
 */
#include "dsp/filters/sem/ModernOnePoleShelf.h"

#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>

namespace core::dsp
{
namespace
{
    using Coefficients = modern_filter_detail::ShelfCoefficients;

    Coefficients perSampleSteps (const Coefficients& from, const Coefficients& to, const std::int32_t samples) noexcept
    {
        // The floor of 1 prevents a division by zero. Going from 1.0 to 2.0 over 4 samples gives a
        // step of 0.25.
        const float n = static_cast<float> (std::max (samples, 1));
        return { (to.b0 - from.b0) / n, (to.b1 - from.b1) / n, (to.a1 - from.a1) / n, (to.b2 - from.b2) / n, (to.a2 - from.a2) / n };
    }

    double designRate (const core::SpecWrapper* spec) noexcept
    {
        const double rate = spec != nullptr ? spec->sampleRate : 0.0;
        // A missing spec arrives here as 0, so it falls back to 44100 just like a negative,
        // infinite or NaN rate.
        return std::isfinite (rate) && rate > 0.0 ? rate : 44100.0;
    }

    template <typename T>
    T tick (const Coefficients& c, std::array<T, 2>& s, const T x) noexcept
    {
        // The output comes first because both state updates feed it back, and s[0] must be updated
        // before s[1] because it needs the old s[1].
        const T y = c.b0 * x + s[0];
        s[0] = s[1] + c.b1 * x - c.a1 * y;
        s[1] = c.b2 * x - c.a2 * y;
        return y;
    }
} // namespace

template <typename SampleType>
ModernOnePoleShelf<SampleType>::ModernOnePoleShelf (std::shared_ptr<core::SpecWrapper> s)
    : core::SpecListener (std::move (s), "ModernOnePoleShelf")
{
    ModernOnePoleShelf::specChanged();
}

template <typename SampleType>
void ModernOnePoleShelf<SampleType>::specChanged()
{
    load (modern_filter_detail::designShelf (design, designRate (spec.get())));
    reset();
}

template <typename SampleType>
void ModernOnePoleShelf<SampleType>::setDesign (const modern_filter_detail::ShelfDesignInput& input) noexcept
{
    design = input;
    load (modern_filter_detail::designShelf (design, designRate (spec.get())));
}

template <typename SampleType>
void ModernOnePoleShelf<SampleType>::load (const Coefficients& c) noexcept
{
    coefficients = c;
    targetCoefficients = c;
    deltas = { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    // Dropping the view here means later samples no longer read the owner's records.
    schedule = {};
    scheduleIndex = 0;
    rampCounter = 0;
    ramping = false;
}

template <typename SampleType>
void ModernOnePoleShelf<SampleType>::setSchedule (const std::span<const Coefficients> records, const int samples) noexcept
{
    schedule = records;
    rampSamples = std::max (samples, 1);
    scheduleIndex = 0;
    rampCounter = 0;
    if (records.empty())
    {
        // The coefficients may be partway through a ramp; making them the target freezes them
        // there without a jump.
        targetCoefficients = coefficients;
        deltas = { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
        ramping = false;
        return;
    }
    startRampTo (records.front());
}

template <typename SampleType>
void ModernOnePoleShelf<SampleType>::startRampTo (const Coefficients& target) noexcept
{
    targetCoefficients = target;
    // Steps are measured from the live coefficients, so a schedule that interrupts another ramp
    // continues smoothly from its midpoint.
    deltas = perSampleSteps (coefficients, target, rampSamples);
    rampCounter = 0;
    ramping = true;
}

template <typename SampleType>
void ModernOnePoleShelf<SampleType>::advanceRamp() noexcept
{
    if (! ramping)
        return;
    coefficients.b0 += deltas.b0;
    coefficients.b1 += deltas.b1;
    coefficients.a1 += deltas.a1;
    coefficients.b2 += deltas.b2;
    coefficients.a2 += deltas.a2;
    if (++rampCounter < rampSamples)
        return;

    // Assigning the target removes the rounding error built up by repeated additions, so the next
    // ramp starts exactly on the record. From 1.0 to 2.0 over 4 samples the values used are 1.25,
    // 1.5, 1.75 and 2.0.
    coefficients = targetCoefficients;
    ++scheduleIndex;
    // The next ramp takes its first step on the following sample, with no hold between records.
    // After the last one scheduleIndex equals the schedule's size.
    if (static_cast<std::size_t> (scheduleIndex) < schedule.size())
        startRampTo (schedule[static_cast<std::size_t> (scheduleIndex)]);
    else
        ramping = false;
}

template <typename SampleType>
SampleType ModernOnePoleShelf<SampleType>::processSample (const SampleType x) noexcept
{
    advanceRamp();
    return tick (coefficients, state[0], x);
}

template <typename SampleType>
void ModernOnePoleShelf<SampleType>::processStereo (SampleType& left, SampleType& right) noexcept
{
    // One advance serves both lanes; two processSample calls would move the ramp twice per frame
    // and run both channels through lane 0.
    advanceRamp();
    left = tick (coefficients, state[0], left);
    right = tick (coefficients, state[1], right);
}

template <typename SampleType>
void ModernOnePoleShelf<SampleType>::process (const DspBuffer& block) noexcept
{
    // The assertion acts in debug builds only; otherwise channels past the second are left
    // untouched, and a block with no channels does nothing.
    jassert (block.getNumChannels() <= 2);
    const int n = block.getNumSamples();
    if (block.getNumChannels() >= 2)
    {
        float* const left = block.getWritePointer (0);
        float* const right = block.getWritePointer (1);
        for (int i = 0; i < n; ++i)
            processStereo (left[i], right[i]);
    }
    else if (block.getNumChannels() == 1)
    {
        float* const data = block.getWritePointer (0);
        for (int i = 0; i < n; ++i)
            data[i] = processSample (data[i]);
    }
}

template <typename SampleType>
void ModernOnePoleShelf<SampleType>::reset() noexcept
{
    for (auto& lane : state)
        lane = {};
}

template class ModernOnePoleShelf<float>;
} // namespace core::dsp
