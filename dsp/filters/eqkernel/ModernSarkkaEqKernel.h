#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/design/AnalogSection.h"
#include "dsp/filters/eqkernel/ModernSarkkaBackgroundTask.h"
#include "dsp/filters/eqkernel/SarkkaEqDesign.h"
#include "dsp/filters/eqkernel/SarkkaSection.h"
#include "dsp/filters/eqkernel/SarkkaSlotExchange.h"
#include "dsp/filters/eqkernel/SarkkaStateSpaceSet.h"
#include "dsp/filters/eqkernel/SectionStateSpace.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

namespace core::dsp
{
/** The state-space EQ kernel a tone band embeds: an EQ band realised as one continuous-time
    system discretised for band-limited input (after Sarkka's state-space discretisation with
    sinc-interpolated input), so that its response follows the analog design up to near the
    Nyquist frequency at a fixed delay of halfTaps - 1 samples.

    Two realisations:
    - state-space sets of up to eight states, designed by the coefficient worker
      (ModernSarkkaBackgroundWorker) from requests the owner queues, or installed synchronously;
      a newly adopted set takes over with a 10 ms smooth crossfade (the first one fades in from
      the dry signal);
    - direct mode: up to four single-precision sections the owner computes itself.

    Threads: every operation except runBackgroundUpdate belongs to the owner's audio thread
    (installDesign and the direct sections run there too and never allocate); the worker runs
    runBackgroundUpdate. The two meet only in the lock-free slot exchange. The kernel owns no
    heap memory. The owner calls registerWithWorker once after construction; the destructor
    unregisters.

    SampleType is the audio sample type, MaxHalfTaps the widest input interpolation played. */
template <typename SampleType, int MaxHalfTaps>
class ModernSarkkaEqKernel : private modern_filter_detail::ModernSarkkaBackgroundTask
{
    static_assert (std::is_floating_point_v<SampleType>);
    static_assert (MaxHalfTaps >= 1 && MaxHalfTaps <= modern_filter_detail::maximumSarkkaHalfTaps);

public:
    using SarkkaEqDesign = modern_filter_detail::SarkkaEqDesign;
    using SarkkaStateSpaceSet = modern_filter_detail::SarkkaStateSpaceSet;
    using SarkkaSection = modern_filter_detail::SarkkaSection;
    using AnalogSection = modern_filter_detail::AnalogSection;

    static constexpr int channelStates = 8;     ///< channel c uses state c mod 8
    static constexpr int maximumSections = 4;   ///< direct sections, and analog sections per request

    /** What the owner queues for the worker. The analog sections travel along for the owner's
        records; the worker designs from `design` alone. */
    struct DesignRequest
    {
        SarkkaEqDesign design {};
        double sampleRate = 44100.0;
        std::array<AnalogSection, maximumSections> analogSections {};
        std::uint64_t sectionCount = 0;
    };

    /** A result slot: a set and what it was designed from. */
    struct DesignedSet
    {
        SarkkaStateSpaceSet set = SarkkaStateSpaceSet::empty();
        SarkkaEqDesign design {};
        double sampleRate = 44100.0;
    };

    ModernSarkkaEqKernel() noexcept;
    ~ModernSarkkaEqKernel() override;

    ModernSarkkaEqKernel (const ModernSarkkaEqKernel&) = delete;
    ModernSarkkaEqKernel& operator= (const ModernSarkkaEqKernel&) = delete;

    /** Owner, after construction (any thread but the worker's): lets the worker serve this kernel. */
    void registerWithWorker();

    /** Worker thread: designs the newest queued request, while background design is enabled. */
    void runBackgroundUpdate() noexcept override;

    /** Queues a background design unless this design (within 0.5 Hz) is active or pending
        already; false when no request slot was free. Enables background design. */
    bool requestDesign (const SarkkaEqDesign& design, double sampleRate, std::span<const AnalogSection> analogSections) noexcept;

    /** Takes over the newest ready set if it was designed for exactly this design and rate, with
        a crossfade from the set playing (or from the dry signal); releases it otherwise. */
    void adoptReadySet (const SarkkaEqDesign& design, double sampleRate) noexcept;

    /** The owner's state-space step of a settings application: adopts a ready set, and unless
        this design is the one already requested, requests it. A design is recorded as requested
        only when it was queued or found active or pending, so a request refused for want of a
        free slot is queued by a later call with the same design. Returns whether the design is
        queued, pending or active. */
    bool applyBackgroundDesign (const SarkkaEqDesign& design, double sampleRate, std::span<const AnalogSection> analogSections) noexcept;

    /** Installs a set designed on the owner's thread at once, without a fade; an invalid set
        returns the kernel to pass-through. Stops background design and drops queued requests. */
    void installDesign (const SarkkaStateSpaceSet& set, const SarkkaEqDesign& design, double sampleRate) noexcept;

    /** Direct mode: plays these sections (at most four), computed by the owner. */
    void useDirectSections (std::span<const SarkkaSection> sections) noexcept;

    /** Zeroes the crossfade and every channel's state. */
    void clearState() noexcept;

    /** Back to nothing active: audio passes unchanged until a new design is adopted. */
    void reset() noexcept;

    /** One sample of one channel. After all channels of a frame, call advanceFrame. */
    [[nodiscard]] SampleType processSample (int channel, SampleType x) noexcept;
    void advanceFrame() noexcept;

    /** Processes a block in place, frame by frame (channels 0 and 1 together). */
    void process (const DspBuffer& block) noexcept requires std::is_same_v<SampleType, float>;

    /** The delay of the playing realisation in samples (0 when audio passes unchanged). */
    [[nodiscard]] int getLatencySamples() const noexcept;

    [[nodiscard]] bool isPlayingSet() const noexcept { return hasActive != 0; }
    [[nodiscard]] bool isFading() const noexcept { return fadePosition < fadeLength; }
    [[nodiscard]] bool isCrossfading() const noexcept { return crossfading != 0; }
    [[nodiscard]] std::uint64_t getFadeLength() const noexcept { return fadeLength; }
    [[nodiscard]] std::uint64_t getFadePosition() const noexcept { return fadePosition; }
    [[nodiscard]] bool isBackgroundEnabled() const noexcept { return backgroundEnabled.load (std::memory_order_relaxed) == 1; }
    [[nodiscard]] int getDirectSectionCount() const noexcept { return static_cast<int> (sectionCount); }
    /** Whether the set playing was designed from this design at this rate. */
    [[nodiscard]] bool isActiveDesign (const SarkkaEqDesign& design, double sampleRate) const noexcept;

private:
    using Exchange = modern_filter_detail::SarkkaSlotExchange<DesignRequest, DesignedSet>;
    static constexpr std::uint64_t noSet = ~std::uint64_t { 0 };

    [[nodiscard]] const SarkkaStateSpaceSet* playableSet (std::uint64_t slot) const noexcept;
    void clearChannelStates (std::array<modern_filter_detail::StateSpaceChannelState, channelStates>& states) noexcept;
    void returnToPassThrough() noexcept;
    [[nodiscard]] SampleType crossfade (double oldValue, double newValue) const noexcept;

    std::array<SarkkaSection, maximumSections> sections {};
    Exchange exchange;

    SarkkaEqDesign requestedDesign {}, activeDesign {}, pendingDesign {};
    double requestedSampleRate = 0.0, activeSampleRate = 0.0, pendingSampleRate = 0.0;

    std::array<std::array<modern_filter_detail::SarkkaSectionState, maximumSections>, channelStates> sectionStates {};
    std::array<modern_filter_detail::StateSpaceChannelState, channelStates> currentStates {};
    std::array<modern_filter_detail::StateSpaceChannelState, channelStates> previousStates {};

    std::atomic<std::uint8_t> backgroundEnabled { 0 };
    std::uint64_t activeSet = noSet;
    std::uint64_t previousSet = noSet;
    std::uint64_t fadePosition = 0;
    std::uint64_t fadeLength = 0;
    std::uint64_t sectionCount = 0;
    std::uint8_t hasActive = 0;
    std::uint8_t crossfading = 0;
    std::uint8_t requestedValid = 0;
    std::uint8_t activeValid = 0;
    std::uint8_t pendingValid = 0;
};

extern template class ModernSarkkaEqKernel<float, 20>;
} // namespace core::dsp
