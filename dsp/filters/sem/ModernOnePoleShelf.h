#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"
#include "dsp/filters/design/ShelfDesigns.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

namespace core::dsp
{
/** A shelving filter in transposed direct form II for the tone bands. Its coefficients come from
    designShelf() at the spec's rate, or follow a schedule of coefficient targets that the owner
    fills: each record is reached by a linear ramp of rampSamples samples, then the next one
    starts; after the last record the coefficients stay where they are. An empty schedule leaves
    the coefficients untouched.

    Registered as "ModernOnePoleShelf". One channel (processSample) or two channels in lanes that
    share the coefficient ramp (processStereo, process). Audio thread; no allocation. The schedule
    is a view: the owner keeps its records alive and unchanged while the ramp runs. specChanged
    runs on prepare paths. */
template <typename SampleType>
class ModernOnePoleShelf : public core::SpecListener
{
    static_assert (std::is_same_v<SampleType, float>, "the shelf is single precision");

public:
    using Coefficients = modern_filter_detail::ShelfCoefficients;

    explicit ModernOnePoleShelf (std::shared_ptr<core::SpecWrapper> spec);

    /** Designs at the spec's rate, loads the design as current and target, clears the states and
        stops any ramp. */
    void specChanged() override;

    /** Stores the request and designs it at the spec's rate as specChanged does, but keeps the
        states, so a running signal carries on through the new coefficients. */
    void setDesign (const modern_filter_detail::ShelfDesignInput& input) noexcept;

    /** Starts ramping towards the first record (or stops where the coefficients are, for an
        empty schedule). rampSamples below 1 counts as 1. */
    void setSchedule (std::span<const Coefficients> records, int rampSamples) noexcept;

    [[nodiscard]] SampleType processSample (SampleType x) noexcept;
    void processStereo (SampleType& left, SampleType& right) noexcept;

    /** In place over one channel, or two channels in lanes. */
    void process (const DspBuffer& block) noexcept;

    /** Zeroes the states of every lane; the coefficients and the ramp stay. */
    void reset() noexcept;

    [[nodiscard]] const modern_filter_detail::ShelfDesignInput& getDesign() const noexcept { return design; }
    [[nodiscard]] const Coefficients& getCoefficients() const noexcept { return coefficients; }
    [[nodiscard]] const Coefficients& getTargetCoefficients() const noexcept { return targetCoefficients; }
    [[nodiscard]] bool isRamping() const noexcept { return ramping; }
    [[nodiscard]] std::int32_t getScheduleIndex() const noexcept { return scheduleIndex; }

private:
    void advanceRamp() noexcept;
    void load (const Coefficients& c) noexcept;
    void startRampTo (const Coefficients& target) noexcept;

    modern_filter_detail::ShelfDesignInput design {};
    Coefficients coefficients {};
    Coefficients targetCoefficients {};
    Coefficients deltas { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };

    std::span<const Coefficients> schedule {};
    std::int32_t rampSamples = 1;
    std::int32_t scheduleIndex = 0;
    std::int32_t rampCounter = 0;
    bool ramping = false;

    /** state1, state2 of each lane; lane 0 is also the single-channel state. */
    std::array<std::array<SampleType, 2>, 2> state {};
};

extern template class ModernOnePoleShelf<float>;
} // namespace core::dsp
