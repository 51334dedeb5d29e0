#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"
#include "dsp/filters/crossover/ModernSVFilterLR4Split.h"
#include "dsp/filters/crossover/ThreeBandViews.h"

#include <array>
#include <cstddef>
#include <memory>

namespace core::dsp
{
/** A three-way crossover of N (1 or 2) channels from three fourth-order Linkwitz-Riley splits:
    low/mid split, mid/high split of its upper output, and the mid/high split of its lower
    output summed back to an allpass (phase compensation), so that low + mid + high is the input
    through the two splits' allpasses: flat in magnitude.

    A two-channel input to a two-channel crossover runs both channels in the lanes of one vector
    pass; every other input runs each channel through its own scalar set of splits. The crossover
    owns its band buffers (N x maxBlockSize, sized on spec changes) and returns views into them.
    Registered as "ModernSVFilterThreeWayCrossover"; the splits are listeners of the same spec.

    process, recombine and reset run on the audio thread and allocate nothing;
    setCrossoverFrequencies runs on the owner's configuration path, never during process;
    specChanged on prepare paths (it allocates). */
template <std::size_t N>
class ModernSVFilterThreeWayCrossover : public core::SpecListener
{
    static_assert (N == 1 || N == 2, "the crossover has one or two channels");

public:
    ModernSVFilterThreeWayCrossover (std::shared_ptr<core::SpecWrapper> spec, double lowMidHz, double midHighHz);

    void specChanged() override;

    /** Retunes unless both frequencies equal the stored ones within the filters' tolerance; the
        splits keep their states. The two frequencies are not compared with each other. */
    void setCrossoverFrequencies (double lowMidHz, double midHighHz) noexcept;

    /** Splits the input (at most N channels and maxBlockSize samples; larger inputs are cut to
        that, with an assertion in debug builds) into the band buffers and returns views of N
        channels and the processed length. With fewer input channels than N only those channels
        of the views hold this block. */
    [[nodiscard]] ThreeBandViews process (const DspBuffer& input) noexcept;

    /** output = low + mid + high of the last process, over the output view's channels and
        samples (within N channels and the band buffers' length). */
    void recombine (const DspBuffer& output) const noexcept;

    /** Zeroes the band buffers and every split state. */
    void reset() noexcept;

    [[nodiscard]] float getLowMidHz() const noexcept { return lowMidHz; }
    [[nodiscard]] float getMidHighHz() const noexcept { return midHighHz; }

    ModernSVFilterLR4Split<float> lowSplit, upperSplit, compensationSplit;

    struct ChannelSplits
    {
        ChannelSplits (const std::shared_ptr<core::SpecWrapper>& spec, float lowMidHz, float midHighHz)
            : low (spec, lowMidHz), upper (spec, midHighHz), compensation (spec, midHighHz)
        {
        }

        ModernSVFilterLR4Split<float> low, upper, compensation;
    };
    std::array<std::unique_ptr<ChannelSplits>, N> channelSplits;

    DspBuffer lowBand, midBand, highBand;

private:
    float lowMidHz = 0.0f;
    float midHighHz = 0.0f;
    bool frequenciesSet = false;
};

extern template class ModernSVFilterThreeWayCrossover<1>;
extern template class ModernSVFilterThreeWayCrossover<2>;
} // namespace core::dsp
