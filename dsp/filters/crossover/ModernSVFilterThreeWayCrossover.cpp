/*
 * Splits a block into low, mid and high bands held in member buffers and can sum them back.
 * specChanged sizes the bands and redesigns the splits; process then loads coefficients and states
 * into a kernel, runs the block and stores the states. Stereo input to the two-channel form runs
 * through lowSplit, upperSplit and compensationSplit as vector lanes, while other input uses one
 * set of channelSplits per channel. recombine reads the bands that the last process call left
 * behind.
 */
#include "dsp/filters/crossover/ModernSVFilterThreeWayCrossover.h"

#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/svf/FrequencyMatch.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace core::dsp
{
namespace
{
    template <typename V, typename Split>
    ThreeBandKernel<V> loadKernel (const Split& low, const Split& upper, const Split& compensation) noexcept
    {
        // Filled by position, so the order must match the members of ThreeBandKernel. All three
        // have the same type, and a swap would still compile.
        return { Lr4SplitKernel<V>::load (low.sections), Lr4SplitKernel<V>::load (upper.sections),
                 Lr4SplitKernel<V>::load (compensation.sections) };
    }

    template <typename V, typename Split>
    void storeKernel (const ThreeBandKernel<V>& k, Split& low, Split& upper, Split& compensation) noexcept
    {
        k.low.store (low.sections);
        k.upper.store (upper.sections);
        k.compensation.store (compensation.sections);
    }
} // namespace

template <std::size_t N>
ModernSVFilterThreeWayCrossover<N>::ModernSVFilterThreeWayCrossover (std::shared_ptr<core::SpecWrapper> s, const double lowMid,
                                                                     const double midHigh)
    : core::SpecListener (std::move (s), "ModernSVFilterThreeWayCrossover"),
      lowSplit (spec, static_cast<float> (lowMid)),
      upperSplit (spec, static_cast<float> (midHigh)),
      compensationSplit (spec, static_cast<float> (midHigh))
{
    // The sets must exist before specChanged runs, because it dereferences each of them.
    for (auto& set : channelSplits)
        set = std::make_unique<ChannelSplits> (spec, static_cast<float> (lowMid), static_cast<float> (midHigh));
    ModernSVFilterThreeWayCrossover::specChanged();
    setCrossoverFrequencies (lowMid, midHigh);
}

template <std::size_t N>
void ModernSVFilterThreeWayCrossover<N>::specChanged()
{
    // Without a spec the bands get no samples, and process then clamps every block to length 0.
    const int samples = spec != nullptr ? std::max (0, spec->maxBlockSize) : 0;
    for (auto* band : { &lowBand, &midBand, &highBand })
        band->setSize (static_cast<int> (N), samples);

    for (auto* split : { &lowSplit, &upperSplit, &compensationSplit })
        split->specChanged();
    for (auto& set : channelSplits)
        for (auto* split : { &set->low, &set->upper, &set->compensation })
            split->specChanged();
    // A redesign keeps the filter states, so they are cleared here along with the resized bands.
    reset();
}

template <std::size_t N>
void ModernSVFilterThreeWayCrossover<N>::setCrossoverFrequencies (const double lowMid, const double midHigh) noexcept
{
    const float a = static_cast<float> (lowMid);
    const float b = static_cast<float> (midHigh);
    if (frequenciesSet && sameFrequency (lowMidHz, a) && sameFrequency (midHighHz, b))
        return;
    lowMidHz = a;
    midHighHz = b;
    frequenciesSet = true;

    lowSplit.setFrequency (a);
    upperSplit.setFrequency (b);
    // Must equal the upper split's frequency: its summed outputs give the low band the phase shift
    // that splitting at b gives mid + high. With different frequencies the three bands would no
    // longer add up to an allpass.
    compensationSplit.setFrequency (b);
    for (auto& set : channelSplits)
    {
        set->low.setFrequency (a);
        set->upper.setFrequency (b);
        set->compensation.setFrequency (b);
    }
}

template <std::size_t N>
ThreeBandViews ModernSVFilterThreeWayCrossover<N>::process (const DspBuffer& input) noexcept
{
    int n = input.getNumSamples();
    jassert (n >= 0);
    jassert (n <= lowBand.getNumSamples() && input.getNumChannels() <= static_cast<int> (N));
    // Assertions vanish in release builds, so this clamp keeps the loops inside the bands: with
    // 512-sample bands, a 600-sample input is cut to 512.
    n = std::clamp (n, 0, lowBand.getNumSamples());
    const int channels = std::clamp (input.getNumChannels(), 0, static_cast<int> (N));

    // The two branches keep separate filter memory, and nothing is carried across when the channel
    // count changes. The test on N is an ordinary condition, so this branch is compiled for N = 1
    // too but never entered there.
    if (N == 2 && channels == 2)
    {
        auto kernel = loadKernel<Float4> (lowSplit, upperSplit, compensationSplit);
        float* const low[2] = { lowBand.getWritePointer (0), lowBand.getWritePointer (1) };
        float* const mid[2] = { midBand.getWritePointer (0), midBand.getWritePointer (1) };
        float* const high[2] = { highBand.getWritePointer (0), highBand.getWritePointer (1) };
        runThreeBandLanes (kernel, input.getReadPointer (0), input.getReadPointer (1), low, mid, high, n);
        storeKernel (kernel, lowSplit, upperSplit, compensationSplit);
    }
    else
    {
        for (int c = 0; c < channels; ++c)
        {
            auto& set = *channelSplits[static_cast<std::size_t> (c)];
            auto kernel = loadKernel<float> (set.low, set.upper, set.compensation);
            runThreeBandScalar (kernel, input.getReadPointer (c), lowBand.getWritePointer (c), midBand.getWritePointer (c),
                                highBand.getWritePointer (c), n);
            storeKernel (kernel, set.low, set.upper, set.compensation);
        }
    }
    return { lowBand.getSubRange (0, n), midBand.getSubRange (0, n), highBand.getSubRange (0, n) };
}

template <std::size_t N>
void ModernSVFilterThreeWayCrossover<N>::recombine (const DspBuffer& output) const noexcept
{
    jassert (output.getNumSamples() >= 0);
    // The length comes from output, not from the last process call, so the caller should pass the
    // block size it processed.
    const int n = std::clamp (output.getNumSamples(), 0, lowBand.getNumSamples());
    const int channels = std::clamp (output.getNumChannels(), 0, static_cast<int> (N));
    for (int c = 0; c < channels; ++c)
    {
        float* out = output.getWritePointer (c);
        // The first pass overwrites out with low + mid, and the second adds high in place; earlier
        // contents of output do not enter the sum.
        transformFloat4 (out, lowBand.getReadPointer (c), midBand.getReadPointer (c), n, [] (auto x, auto y) { return x + y; });
        transformFloat4 (out, out, highBand.getReadPointer (c), n, [] (auto x, auto y) { return x + y; });
    }
}

template <std::size_t N>
void ModernSVFilterThreeWayCrossover<N>::reset() noexcept
{
    lowBand.clear();
    midBand.clear();
    highBand.clear();
    for (auto* split : { &lowSplit, &upperSplit, &compensationSplit })
        split->reset();
    for (auto& set : channelSplits)
        for (auto* split : { &set->low, &set->upper, &set->compensation })
            split->reset();
}

// The member definitions live in this source file, so other files can link only against the
// channel counts instantiated here. A further N needs its own line.
template class ModernSVFilterThreeWayCrossover<1>;
template class ModernSVFilterThreeWayCrossover<2>;
} // namespace core::dsp
