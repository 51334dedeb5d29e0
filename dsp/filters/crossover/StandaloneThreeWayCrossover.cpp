/*
 * Pairs a crossover with a spec it creates itself and keeps a set of biquad coefficients in step
 * with the crossover's frequencies. Construction and each retune end in updateReferenceBiquads,
 * which reads the stored frequencies, so these must be set first. The biquads only describe the
 * filters; no audio passes through them here.
 */
#include "dsp/filters/crossover/StandaloneThreeWayCrossover.h"

#include "dsp/filters/design/FilterDesignSpec.h"
#include "dsp/filters/design/SectionDesigner.h"

namespace core::dsp
{
// The members are initialised in their declared order, so the spec exists before the crossover
// that receives it.
template <std::size_t N>
StandaloneThreeWayCrossover<N>::StandaloneThreeWayCrossover (const int maxBlockSize, const double sampleRate, const double lowMid,
                                                             const double midHigh)
    : lowMidHz (lowMid),
      midHighHz (midHigh),
      spec (std::make_shared<core::SpecWrapper> (maxBlockSize, static_cast<int> (N), sampleRate)),
      crossover (spec, lowMid, midHigh)
{
    updateReferenceBiquads();
}

template <std::size_t N>
void StandaloneThreeWayCrossover<N>::setCrossoverFrequencies (const double lowMid, const double midHigh)
{
    lowMidHz = lowMid;
    midHighHz = midHigh;
    crossover.setCrossoverFrequencies (lowMid, midHigh);
    updateReferenceBiquads();
}

template <std::size_t N>
void StandaloneThreeWayCrossover<N>::updateReferenceBiquads() noexcept
{
    using namespace modern_filter_detail;
    const double rate = spec->sampleRate;
    const double frequencies[2] = { lowMidHz, midHighHz };
    for (std::size_t i = 0; i < 2; ++i)
    {
        FilterDesignSpec request {};
        request.method = DesignMethod::plainBilinear;
        request.q = 0.70710677f;
        request.frequencyHz = static_cast<float> (frequencies[i]);
        const SvfCoefficients section = designSections (request, nullptr, rate);
        const double c = section.g;
        const double k = section.k;
        // With c = 1 and k = 1.414 the lowpass is 1, 2, 1 over 3.414, 0, 0.586; both sides sum to
        // 4, a gain of 1 at DC.
        const double c2 = c * c;

        // The bilinear transform of 1 / (s^2 + k s + 1) pre-warped to c, and its allpass
        // (the numerator is the reversed denominator).
        referenceBiquads[2 * i] = { c2, 2.0 * c2, c2, c2 + k * c + 1.0, 2.0 * (c2 - 1.0), c2 - k * c + 1.0, rate };
        referenceBiquads[2 * i + 1] = { c2 - k * c + 1.0, 2.0 * (c2 - 1.0), c2 + k * c + 1.0, c2 + k * c + 1.0, 2.0 * (c2 - 1.0),
                                        c2 - k * c + 1.0, rate };
    }
}

template class StandaloneThreeWayCrossover<1>;
template class StandaloneThreeWayCrossover<2>;
} // namespace core::dsp
