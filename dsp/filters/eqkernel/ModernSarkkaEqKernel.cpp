/*
 * Plays an equaliser band sample by sample and switches between designs while audio runs. A
 * settings change goes through applyBackgroundDesign, which first adopts a finished set and then
 * queues a request; runBackgroundUpdate turns that request into a set on the worker thread, and a
 * later applyBackgroundDesign call brings it into use. The flag hasActive selects between the set
 * in slot activeSet and the direct sections; with neither present, audio passes unchanged. A fade
 * runs while fadePosition is below fadeLength, and advanceFrame moves it on once per frame.
 */
#include "dsp/filters/eqkernel/ModernSarkkaEqKernel.h"

#include "dsp/filters/eqkernel/EqSectionDesignDouble.h"
#include "dsp/filters/eqkernel/ModernSarkkaBackgroundWorker.h"

#include <algorithm>
#include <cmath>

namespace core::dsp
{
using namespace modern_filter_detail;

template <typename SampleType, int MaxHalfTaps>
ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::ModernSarkkaEqKernel() noexcept = default;

// Unregistering happens in the destructor body, before the members are destroyed, because a pass
// already running still uses exchange and backgroundEnabled; removeTask waits for it to end.
template <typename SampleType, int MaxHalfTaps>
ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::~ModernSarkkaEqKernel()
{
    // Only a registered kernel can be in the worker's list, and then the worker exists.
    if (auto* worker = ModernSarkkaBackgroundWorker::existingInstance())
        worker->removeTask (this);
}

template <typename SampleType, int MaxHalfTaps>
void ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::registerWithWorker()
{
    ModernSarkkaBackgroundWorker::instance().addTask (this);
}

template <typename SampleType, int MaxHalfTaps>
void ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::runBackgroundUpdate() noexcept
{
    // Acquire pairs with the owner's release stores. The flag is read once per pass, so a design
    // already under way when the owner clears it still runs to its end.
    if (backgroundEnabled.load (std::memory_order_acquire) != 1)
        return;
    // The cache and the section array are locals, so nothing carries over between requests. Design
    // and rate are stored beside the set because adoptReadySet compares them with what the owner
    // wants by then.
    exchange.serve ([] (const DesignRequest& request, DesignedSet& result) {
        EllipticPrototypeCacheDouble cache;
        std::array<PreciseAnalogSection, maximumEqSections> designed {};
        const int count = designEqSectionsDouble (request.design, cache, designed, request.sampleRate);
        result.set = buildSectionStateSpace (std::span<const PreciseAnalogSection> (designed.data(), static_cast<std::size_t> (count)),
                                             request.design.halfTaps, request.design.quadratureIntervals, request.sampleRate);
        result.design = request.design;
        result.sampleRate = request.sampleRate;
        return result.set.valid != 0;
    });
}

template <typename SampleType, int MaxHalfTaps>
bool ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::requestDesign (const SarkkaEqDesign& design, const double sampleRate,
                                                                   const std::span<const AnalogSection> analogSections) noexcept
{
    // Set before the early returns: installDesign and useDirectSections switch background design
    // off, and a request for the design already active must switch it on again.
    backgroundEnabled.store (1, std::memory_order_release);
    if (activeValid != 0 && design == activeDesign && sameDesignRate (sampleRate, activeSampleRate))
        return true;
    if (pendingValid != 0 && design == pendingDesign && sameDesignRate (sampleRate, pendingSampleRate))
        return true;

    const bool queued = exchange.queueRequest ([&] (DesignRequest& request) {
        request.design = design;
        request.sampleRate = sampleRate;
        const std::size_t count = std::min (analogSections.size(), request.analogSections.size());
        std::copy_n (analogSections.begin(), count, request.analogSections.begin());
        request.sectionCount = count;
    });
    if (! queued)
        return false;
    // Recorded only after queueing succeeded; otherwise a refused request would look pending and
    // later calls would return true without queueing it.
    pendingDesign = design;
    pendingSampleRate = sampleRate;
    pendingValid = 1;
    return true;
}

template <typename SampleType, int MaxHalfTaps>
void ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::adoptReadySet (const SarkkaEqDesign& design, const double sampleRate) noexcept
{
    exchange.claimCandidate();
    const int candidate = exchange.candidateSlot();
    if (candidate < 0)
        return;

    const DesignedSet& ready = exchange.result (candidate);
    if (ready.set.valid == 0 || ! (ready.design == design) || ! sameDesignRate (ready.sampleRate, sampleRate))
    {
        exchange.releaseCandidate();
        return;
    }

    // A set kept from before direct mode does not count as playing: hasActive is 0 then, although
    // activeSet still names a valid slot.
    const bool playing = hasActive != 0 && playableSet (activeSet) != nullptr;
    if (playing)
    {
        // The old set goes on from a copy of the states while the new one continues from them.
        previousStates = currentStates;
        previousSet = activeSet;
        crossfading = 1;
    }
    else
    {
        // Nothing plays: whatever the states hold is left from an earlier realisation and must
        // not sound again through the new set.
        crossfading = 0;
        clearChannelStates (currentStates);
    }
    exchange.promoteCandidate (playing);

    fadePosition = 0;
    // Ten milliseconds in frames: 480 at 48000 Hz, 441 at 44100 Hz. The lower bound of 1 covers
    // rates so low that the product rounds to 0; a zero, negative or NaN rate gives 512.
    fadeLength = sampleRate > 0.0 ? static_cast<std::uint64_t> (std::max<long long> (1, std::llround (0.01 * sampleRate))) : 512;

    activeSet = static_cast<std::uint64_t> (candidate);
    activeDesign = ready.design;
    activeSampleRate = ready.sampleRate;
    activeValid = 1;
    hasActive = 1;
}

template <typename SampleType, int MaxHalfTaps>
bool ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::applyBackgroundDesign (const SarkkaEqDesign& design, const double sampleRate,
                                                                           const std::span<const AnalogSection> analogSections) noexcept
{
    // Adoption comes before the early return, so that repeated calls with an unchanged design pick
    // up the set once the worker has finished it.
    adoptReadySet (design, sampleRate);
    if (requestedValid != 0 && design == requestedDesign && sameDesignRate (sampleRate, requestedSampleRate))
        return true;

    const bool satisfied = requestDesign (design, sampleRate, analogSections);
    // Must be worked out before hasActive is rewritten below. It is true when the kernel leaves
    // direct mode with a set still in its slot; that set plays again at once, even for a different
    // design, until the new one is adopted.
    const bool resumes = hasActive == 0 && playableSet (activeSet) != nullptr;
    if (resumes)
        clearChannelStates (currentStates); // left from before direct mode
    hasActive = playableSet (activeSet) != nullptr ? 1 : 0;
    sectionCount = 0;
    if (satisfied)
    {
        requestedDesign = design;
        requestedSampleRate = sampleRate;
        requestedValid = 1;
    }
    else
    {
        requestedValid = 0;
    }
    return satisfied;
}

template <typename SampleType, int MaxHalfTaps>
void ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::installDesign (const SarkkaStateSpaceSet& set, const SarkkaEqDesign& design,
                                                                   const double sampleRate) noexcept
{
    if (set.valid == 0)
    {
        returnToPassThrough();
        return;
    }

    // Requests in flight are dropped, and the set goes into a slot claimed like the worker claims
    // one, never into a slot the worker may be filling.
    exchange.invalidateRequests();
    exchange.releaseAll();
    const int slot = exchange.claimFreeResult();
    if (slot < 0)
    {
        jassertfalse; // the worker holds at most one slot
        returnToPassThrough();
        return;
    }
    exchange.result (slot) = { set, design, sampleRate };
    exchange.installAsCurrent (slot);

    // With a fade length of 0 the test fadePosition < fadeLength fails, so the new set is heard in
    // full from the first sample.
    crossfading = 0;
    fadePosition = 0;
    fadeLength = 0;
    clearChannelStates (currentStates);
    clearChannelStates (previousStates);
    activeSet = static_cast<std::uint64_t> (slot);
    previousSet = noSet;
    backgroundEnabled.store (0, std::memory_order_release);
    // Recording the design as requested too lets a following applyBackgroundDesign with the same
    // design return early, which leaves background design off.
    activeDesign = requestedDesign = design;
    activeSampleRate = requestedSampleRate = sampleRate;
    activeValid = requestedValid = hasActive = 1;
    pendingValid = 0;
    sectionCount = 0;
}

// Leaves activeSet, activeDesign and activeValid alone, so applyBackgroundDesign can resume the
// kept set without a new design. The section states are kept too, so replacing coefficients in
// direct mode continues from the running signal.
template <typename SampleType, int MaxHalfTaps>
void ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::useDirectSections (const std::span<const SarkkaSection> newSections) noexcept
{
    const std::size_t count = std::min (newSections.size(), sections.size());
    std::copy_n (newSections.begin(), count, sections.begin());
    sectionCount = count;
    hasActive = 0;
    crossfading = 0;
    fadePosition = 0;
    fadeLength = 0;
    pendingValid = 0;
    // The next state-space step must look at its design again: the set kept in the current slot
    // is not playing now.
    requestedValid = 0;
    backgroundEnabled.store (0, std::memory_order_release);
    exchange.releaseFading();
}

// Drops the signal history but keeps the design: an active set goes on from silence, and a fade
// under way ends at once on the new set.
template <typename SampleType, int MaxHalfTaps>
void ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::clearState() noexcept
{
    crossfading = 0;
    fadePosition = 0;
    fadeLength = 0;
    for (auto& channel : sectionStates)
        for (auto& state : channel)
            state.clear();
    clearChannelStates (currentStates);
    clearChannelStates (previousStates);
}

template <typename SampleType, int MaxHalfTaps>
void ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::reset() noexcept
{
    returnToPassThrough();
}

// With hasActive and sectionCount both 0, processSample hands its input through. Clearing the
// three valid flags makes the next request for the same design go to the worker again.
template <typename SampleType, int MaxHalfTaps>
void ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::returnToPassThrough() noexcept
{
    clearState();
    sectionCount = 0;
    hasActive = 0;
    requestedValid = 0;
    activeValid = 0;
    pendingValid = 0;
    activeSampleRate = 0.0;
    pendingSampleRate = 0.0;
    exchange.invalidateRequests();
    exchange.releaseAll();
    // The released slots may be refilled by the worker: nothing may point at them any more.
    activeSet = noSet;
    previousSet = noSet;
    backgroundEnabled.store (0, std::memory_order_release);
}

template <typename SampleType, int MaxHalfTaps>
const SarkkaStateSpaceSet* ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::playableSet (const std::uint64_t slot) const noexcept
{
    // The marker noSet has every bit set, so this comparison rejects it along with other indices
    // out of range.
    if (slot >= static_cast<std::uint64_t> (Exchange::slotCount))
        return nullptr;
    const auto& set = exchange.result (static_cast<int> (slot)).set;
    return set.valid != 0 ? &set : nullptr;
}

template <typename SampleType, int MaxHalfTaps>
void ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::clearChannelStates (std::array<StateSpaceChannelState, channelStates>& states) noexcept
{
    for (auto& state : states)
        state.clear();
}

// Blends with the weight 3t^2 - 2t^3, whose slope is zero at both ends. With fadeLength 480,
// position 119 gives t = 0.25 and weight 0.15625, and position 479 gives t = 1, the new value.
// Callers check fadePosition < fadeLength first, which also keeps the divisor above 0.
template <typename SampleType, int MaxHalfTaps>
SampleType ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::crossfade (const double oldValue, const double newValue) const noexcept
{
    const auto t = static_cast<SampleType> (fadePosition + 1) / static_cast<SampleType> (fadeLength);
    const auto weight = (SampleType (3) - SampleType (2) * t) * t * t;
    const auto o = static_cast<SampleType> (oldValue);
    return o + (static_cast<SampleType> (newValue) - o) * weight;
}

template <typename SampleType, int MaxHalfTaps>
SampleType ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::processSample (const int channel, const SampleType x) noexcept
{
    const auto c = static_cast<std::size_t> (channel & (channelStates - 1));
    if (hasActive != 0)
    {
        const auto* set = playableSet (activeSet);
        const double input = static_cast<double> (x);
        const double newValue = set != nullptr ? stepStateSpaceSet (currentStates[c], *set, input) : input;
        // Both sets run on the same input during a crossfade, each on its own states. fadePosition
        // is only read here, so the channels of a frame share one weight.
        if (fadePosition < fadeLength)
        {
            const auto* old = crossfading != 0 ? playableSet (previousSet) : nullptr;
            const double oldValue = old != nullptr ? stepStateSpaceSet (previousStates[c], *old, input) : input;
            return crossfade (oldValue, newValue);
        }
        return static_cast<SampleType> (newValue);
    }

    float y = static_cast<float> (x);
    for (std::size_t s = 0; s < sectionCount; ++s)
        if (sections[s].valid != 0)
            y = stepSarkkaSection (sectionStates[c][s], sections[s], y);
    return static_cast<SampleType> (y);
}

template <typename SampleType, int MaxHalfTaps>
void ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::advanceFrame() noexcept
{
    if (fadePosition < fadeLength)
    {
        ++fadePosition;
        if (fadePosition == fadeLength)
        {
            crossfading = 0;
            exchange.releaseFading();
        }
    }
}

template <typename SampleType, int MaxHalfTaps>
void ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::process (const DspBuffer& block) noexcept
    requires std::is_same_v<SampleType, float>
{
    const int channels = block.getNumChannels();
    const int samples = block.getNumSamples();
    if (channels <= 0 || samples <= 0)
        return;
    float* const left = block.getWritePointer (0);
    float* const right = channels > 1 ? block.getWritePointer (1) : nullptr;

    for (int i = 0; i < samples; ++i)
    {
        // First channel left for the single-channel loop: 0 for mono or direct mode, 2 once the
        // stereo step has dealt with the first pair.
        int first = 0;
        if (right != nullptr && hasActive != 0)
        {
            // Channels 0 and 1 through the same set in one pass.
            const auto* set = playableSet (activeSet);
            // Both inputs are read before either output is written, since the block is processed
            // in place and a fade may need the dry values.
            const double xl = left[i], xr = right[i];
            auto fresh = set != nullptr ? stepStateSpaceSetStereo (currentStates[0], currentStates[1], *set, xl, xr)
                                        : std::pair<double, double> { xl, xr };
            if (fadePosition < fadeLength)
            {
                const auto* old = crossfading != 0 ? playableSet (previousSet) : nullptr;
                const auto faded = old != nullptr ? stepStateSpaceSetStereo (previousStates[0], previousStates[1], *old, xl, xr)
                                                  : std::pair<double, double> { xl, xr };
                left[i] = crossfade (faded.first, fresh.first);
                right[i] = crossfade (faded.second, fresh.second);
            }
            else
            {
                left[i] = static_cast<float> (fresh.first);
                right[i] = static_cast<float> (fresh.second);
            }
            first = 2;
        }
        for (int ch = first; ch < channels; ++ch)
        {
            float* const data = block.getWritePointer (ch);
            data[i] = processSample (ch, data[i]);
        }
        // Once per frame, after the last channel; advancing inside the channel loop would shorten
        // the fade and give the channels different weights.
        advanceFrame();
    }
}

template <typename SampleType, int MaxHalfTaps>
int ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::getLatencySamples() const noexcept
{
    if (hasActive != 0)
    {
        const auto* set = playableSet (activeSet);
        return set != nullptr ? static_cast<int> (set->latency) : 0;
    }
    // Sections run in series, so their delays add up: two sections with a half-width of 12 delay
    // by 11 samples each, 22 together.
    int latency = 0;
    for (std::size_t s = 0; s < sectionCount; ++s)
        if (sections[s].valid != 0)
            latency += sections[s].latency;
    return latency;
}

template <typename SampleType, int MaxHalfTaps>
bool ModernSarkkaEqKernel<SampleType, MaxHalfTaps>::isActiveDesign (const SarkkaEqDesign& design, const double sampleRate) const noexcept
{
    // hasActive is needed besides activeValid, which stays set in direct mode while the sections
    // play instead of the set.
    return hasActive != 0 && activeValid != 0 && design == activeDesign && sameDesignRate (sampleRate, activeSampleRate);
}

// The member definitions live in this source file, so another sample type or width needs its own
// instantiation here to link.
template class ModernSarkkaEqKernel<float, 20>;
} // namespace core::dsp
