/*
 * Finds, by repeated trial designs, the low-pass kernel for a factor-of-two rate change and hands
 * it to a polyphase filter that does the actual work. Results live in one process-wide list behind
 * a mutex, keyed by direction, transition and attenuation compared exactly. A hit costs no
 * designs, while a miss runs the search and appends its result.
 */
#include "dsp/resampling/oversampling/FirHalfBandFilter.h"

#include <cmath>
#include <mutex>
#include <vector>

namespace core::dsp
{
namespace
{
constexpr int maximumHalvings = 17;
constexpr double gainTolerance = 1e-7;

struct Outcome
{
    bool interpolating;
    double transition;
    double attenuationDb;
    std::shared_ptr<const resampling::FirLowpassKernel> kernel;
};

struct Outcomes
{
    std::mutex mutex;
    std::vector<Outcome> list;
};

Outcomes& outcomes()
{
    static Outcomes instance;
    return instance;
}

double quarterRateGain (const resampling::FirLowpassKernel& kernel) noexcept
{
    const double dc = kernel.getAmplitudeAt (0.0);
    // Dividing by the DC gain cancels the interpolator's design gain of 2, so both directions
    // search for the same target of 0.5.
    return dc != 0.0 ? kernel.getAmplitudeAt (0.5) / dc : 0.0;
}
} // namespace

std::shared_ptr<const resampling::FirLowpassKernel> FirHalfBandFilter::findKernel (bool interpolating, double transition,
                                                                                 double attenuationDb, int& designs)
{
    designs = 0;
    auto& known = outcomes();
    {
        const std::scoped_lock lock (known.mutex);
        for (const auto& outcome : known.list)
            if (outcome.interpolating == interpolating && outcome.transition == transition
                && outcome.attenuationDb == attenuationDb)
                return outcome.kernel;
    }

    resampling::FirLowpassSpec spec;
    spec.stopBandStart = 0.5 + transition;
    spec.attenuationDb = attenuationDb;
    spec.gain = interpolating ? 2.0 : 1.0;

    // For a transition of 0.05 the stop band starts at 0.55, the bounds are about 9.09 and 18.18
    // percent, and the first trial uses 13.64.
    double lower = 100.0 * transition / (0.5 + transition);
    double upper = 2.0 * lower;
    std::shared_ptr<const resampling::FirLowpassKernel> kernel;
    for (int halvings = 0;; ++halvings)
    {
        spec.transitionPercent = 0.5 * (lower + upper);
        // The trial designs stay out of the shared cache, where they would push out kernels in
        // use; the outcome is remembered below.
        kernel = std::make_shared<const resampling::FirLowpassKernel> (spec);
        ++designs;
        const double g = quarterRateGain (*kernel);
        if (std::abs (g - 0.5) < gainTolerance || halvings == maximumHalvings)
            break;
        // The stop-band edge is fixed, so a wider transition starts the roll-off earlier and
        // lowers this gain; too high a gain therefore raises the lower bound.
        if (g > 0.5)
            lower = spec.transitionPercent;
        else
            upper = spec.transitionPercent;
    }

    const std::scoped_lock lock (known.mutex);
    if (known.list.size() >= 64)
        known.list.erase (known.list.begin());
    known.list.push_back ({ interpolating, transition, attenuationDb, kernel });
    return kernel;
}

// designCount is declared before filter, so its initial 0 is set first and the count findKernel
// writes while filter is built survives.
FirHalfBandFilter::FirHalfBandFilter (bool isInterpolator, double transition, double attenuationDb)
    : interpolating (isInterpolator),
      filter (findKernel (isInterpolator, transition, attenuationDb, designCount),
              isInterpolator ? resampling::PolyphaseFirFilter::Kind::interpolateByTwo
                             : resampling::PolyphaseFirFilter::Kind::decimateByTwo)
{
}

double FirHalfBandFilter::getQuarterRateGain() const noexcept
{
    return quarterRateGain (getKernel());
}
} // namespace core::dsp
