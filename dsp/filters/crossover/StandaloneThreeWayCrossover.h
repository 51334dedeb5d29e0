#pragma once

#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/ModernSVFilterThreeWayCrossover.h"

#include <array>
#include <cstddef>
#include <memory>

namespace core::dsp
{
/** A second-order section H(z) = (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2), not
    normalised (a0 is not 1), with the sample rate it belongs to: how the crossover's filters
    are described for display. */
struct ReferenceBiquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0;
    double a0 = 1.0, a1 = 0.0, a2 = 0.0;
    double sampleRate = 44100.0;
};

/** A three-way SVF crossover with a spec of its own, for an owner that runs it apart from any
    shared spec, together with four reference biquads describing its filters (lowpass and
    allpass at each crossover frequency). The owner builds it on its prepare path and rebuilds
    it when its own rate or block size changes; processing goes through `crossover`. */
template <std::size_t N>
class StandaloneThreeWayCrossover
{
public:
    StandaloneThreeWayCrossover (int maxBlockSize, double sampleRate, double lowMidHz, double midHighHz);

    /** Stores the frequencies, retunes the crossover and the reference biquads. */
    void setCrossoverFrequencies (double lowMidHz, double midHighHz);

    /** Lowpass at lowMidHz, allpass at lowMidHz, lowpass at midHighHz, allpass at midHighHz, from
        the same Butterworth section the splits use, at the spec's rate. */
    void updateReferenceBiquads() noexcept;

    double lowMidHz, midHighHz;
    std::shared_ptr<core::SpecWrapper> spec;
    ModernSVFilterThreeWayCrossover<N> crossover;
    std::array<ReferenceBiquad, 4> referenceBiquads {};
};

extern template class StandaloneThreeWayCrossover<1>;
extern template class StandaloneThreeWayCrossover<2>;
} // namespace core::dsp
