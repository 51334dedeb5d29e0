#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"
#include "dsp/filters/crossover/ModernSVFilterLR4WetDrySplit.h"
#include "dsp/filters/crossover/ThreeBandViews.h"

#include <array>
#include <memory>

namespace core::dsp
{
/** A stereo three-way crossover from three Linkwitz-Riley wet/dry split stages: the low split at
    a tunable frequency and two upper splits fixed at 2500 Hz, arranged as in
    ModernSVFilterThreeWayCrossover (the second upper split compensates the low band's phase).
    It owns seven two-channel work buffers of the spec's block size; process() writes its bands
    into the first three.

    Registered as "ModernSVFilterWetDryThreeWayCrossover". Tuning runs on the owner's
    configuration path, process and reset on the audio thread (no allocation), specChanged on
    prepare paths. */
class ModernSVFilterWetDryThreeWayCrossover : public core::SpecListener
{
public:
    static constexpr float upperHz = 2500.0f;
    static constexpr float initialLowHz = 225.0f;
    static constexpr int numWorkBuffers = 7;

    explicit ModernSVFilterWetDryThreeWayCrossover (std::shared_ptr<core::SpecWrapper> spec);

    /** Sizes the work buffers, redesigns the splits at their stored frequencies, then resets. */
    void specChanged() override;

    /** Tunes the low split to lowHz and both upper splits to 2500 Hz, unless the stored pair is
        valid and equal within the filters' tolerance. */
    void setSplitFrequencies (double lowHz) noexcept;

    /** Zeroes every split state and every work buffer; frequencies and coefficients stay. */
    void reset() noexcept;

    /** Splits one or two channels (at most the block size; more is cut, with an assertion in
        debug builds): two channels run in vector lanes, one channel through the splits'
        one-channel states. The bands sum to the input through both allpasses. */
    [[nodiscard]] ThreeBandViews process (const DspBuffer& input) noexcept;

    [[nodiscard]] float getLowHz() const noexcept { return lowHz; }

    ModernSVFilterLR4WetDrySplit lowSplit, upperSplit, compensationSplit;
    std::array<DspBuffer, numWorkBuffers> workBuffers;

private:
    float lowHz = initialLowHz;
    float storedUpperHz = upperHz;
    bool frequenciesValid = false;
};
} // namespace core::dsp
