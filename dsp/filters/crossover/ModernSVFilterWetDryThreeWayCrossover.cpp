/*
 * Runs a three-band split block by block over filter states that live in three split objects.
 * process chooses a branch by channel count, loads the sections of all three splits into one local
 * kernel, filters the block and stores the sections back, so that the next block carries on from
 * there. Tuning and spec changes act on the same split objects, so they belong between process
 * calls. The returned bands are views into the first three work buffers, which the next call
 * writes again.
 */
#include "dsp/filters/crossover/ModernSVFilterWetDryThreeWayCrossover.h"

#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/Lr4SplitKernel.h"
#include "dsp/filters/svf/FrequencyMatch.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace core::dsp
{
ModernSVFilterWetDryThreeWayCrossover::ModernSVFilterWetDryThreeWayCrossover (std::shared_ptr<core::SpecWrapper> s)
    : core::SpecListener (std::move (s), "ModernSVFilterWetDryThreeWayCrossover"),
      lowSplit (spec, initialLowHz),
      upperSplit (spec, upperHz),
      compensationSplit (spec, upperHz)
{
    // Virtual dispatch does not reach further derived classes during construction, so the class
    // name states which version runs; it sizes the buffers before any process call.
    ModernSVFilterWetDryThreeWayCrossover::specChanged();
}

void ModernSVFilterWetDryThreeWayCrossover::specChanged()
{
    // With no spec or a negative block size the buffers get zero length, and process then limits
    // each block to 0 samples.
    const int samples = spec != nullptr ? std::max (0, spec->maxBlockSize) : 0;
    for (auto& buffer : workBuffers)
        buffer.setSize (2, samples);
    for (auto* split : { &lowSplit, &upperSplit, &compensationSplit })
        split->specChanged();
    reset();
}

void ModernSVFilterWetDryThreeWayCrossover::setSplitFrequencies (const double requestedLowHz) noexcept
{
    const float low = static_cast<float> (requestedLowHz);
    // The flag makes the first call tune the splits even for 225 Hz, which already equals the
    // initial lowHz and would otherwise return here.
    if (frequenciesValid && sameFrequency (lowHz, low) && sameFrequency (storedUpperHz, upperHz))
        return;
    lowHz = low;
    storedUpperHz = upperHz;
    frequenciesValid = true;
    lowSplit.setFrequency (low);
    upperSplit.setFrequency (upperHz);
    compensationSplit.setFrequency (upperHz);
}

void ModernSVFilterWetDryThreeWayCrossover::reset() noexcept
{
    for (auto* split : { &lowSplit, &upperSplit, &compensationSplit })
        split->reset();
    for (auto& buffer : workBuffers)
        buffer.clear();
}

ThreeBandViews ModernSVFilterWetDryThreeWayCrossover::process (const DspBuffer& input) noexcept
{
    auto& lowBand = workBuffers[0];
    auto& midBand = workBuffers[1];
    auto& highBand = workBuffers[2];
    jassert (input.getNumSamples() >= 0);
    jassert (input.getNumSamples() <= lowBand.getNumSamples() && input.getNumChannels() <= 2);
    // With buffers of 512 samples, an input of 600 is processed as 512 and a negative length as 0.
    const int n = std::clamp (input.getNumSamples(), 0, lowBand.getNumSamples());
    const int channels = std::clamp (input.getNumChannels(), 0, 2);

    // With one channel only channel 0 of the bands is written; with none, no band is written and
    // no state moves.
    if (channels == 2)
    {
        ThreeBandKernel<Float4> kernel { Lr4SplitKernel<Float4>::load (lowSplit.sections), Lr4SplitKernel<Float4>::load (upperSplit.sections),
                                         Lr4SplitKernel<Float4>::load (compensationSplit.sections) };
        float* const low[2] = { lowBand.getWritePointer (0), lowBand.getWritePointer (1) };
        float* const mid[2] = { midBand.getWritePointer (0), midBand.getWritePointer (1) };
        float* const high[2] = { highBand.getWritePointer (0), highBand.getWritePointer (1) };
        runThreeBandLanes (kernel, input.getReadPointer (0), input.getReadPointer (1), low, mid, high, n);
        kernel.low.store (lowSplit.sections);
        kernel.upper.store (upperSplit.sections);
        kernel.compensation.store (compensationSplit.sections);
    }
    else if (channels == 1)
    {
        ThreeBandKernel<float> kernel { Lr4SplitKernel<float>::load (lowSplit.sections), Lr4SplitKernel<float>::load (upperSplit.sections),
                                        Lr4SplitKernel<float>::load (compensationSplit.sections) };
        runThreeBandScalar (kernel, input.getReadPointer (0), lowBand.getWritePointer (0), midBand.getWritePointer (0),
                            highBand.getWritePointer (0), n);
        kernel.low.store (lowSplit.sections);
        kernel.upper.store (upperSplit.sections);
        kernel.compensation.store (compensationSplit.sections);
    }
    return { lowBand.getSubRange (0, n), midBand.getSubRange (0, n), highBand.getSubRange (0, n) };
}
} // namespace core::dsp
