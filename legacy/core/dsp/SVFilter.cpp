#include "legacy/core/dsp/SVFilter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tessel2_legacy_core::dsp
{
SVFilter::SVFilter (std::shared_ptr<SpecWrapper> specToUse)
    : SpecListener (std::move (specToUse), "SVFilter")
{
    setCutoff (20.0);
    SVFilter::specChanged();
}

void SVFilter::setType (int t) noexcept
{
    type = t;
    if (const double derived = std::pow (10.0, 0.025 * A); derived != A)
        A = derived;
}

void SVFilter::setGainDb (double dB) noexcept
{
    if (const double derived = std::pow (10.0, dB / 40.0); derived != A)
        A = derived;
}

void SVFilter::deriveDamping() noexcept
{
    k = 1.0 / Q;
    if (type == 4)
        k /= A;
    a1 = 1.0 / (1.0 + g * (g + k));
    a2 = a1 * (g + k);
}

void SVFilter::deriveGainAndDamping() noexcept
{
    // The prewarped gain tan(w) grows without bound towards half the rate and turns negative past
    // it, which makes the section unstable (a fixed design above the Nyquist frequency of a low
    // rate, such as the 17.5 kHz low-pass at 32 kHz): a cutoff above 0.49 of the rate is taken
    // as 0.49 of it. Below that nothing changes.
    w = std::min (std::numbers::pi * cutoff / getSpec().sampleRate, highestAngle);
    g = std::tan (w);
    if (type == 1)
        g /= std::sqrt (A);
    else if (type == 2)
        g *= std::sqrt (A);
    deriveDamping();
}

void SVFilter::setQ (double q) noexcept
{
    Q = q;
    deriveDamping();
}

void SVFilter::setCutoff (double f) noexcept
{
    if (f == cutoff)
        return;
    cutoff = f;
    deriveGainAndDamping();
}

void SVFilter::specChanged()
{
    ic1 = 0.0;
    ic2 = 0.0;
    lastHp = lastLp = lastBp = 0.0;
    deriveGainAndDamping();
}
} // namespace tessel2_legacy_core::dsp
