/*
 * Keeps two transient shapers on identical settings, pushing the fixed timing and threshold values
 * at each spec change and the pre-filter cutoffs whenever the caller retunes.
 */
#include "dsp/dynamics/transient/TransientDetectors.h"

#include "dsp/filters/SpecWrapper.h"

#include <algorithm>
#include <cmath>

namespace Melvora
{
TransientDetectors::TransientDetectors (std::shared_ptr<core::SpecWrapper> s)
    : core::SpecListener (std::move (s), ""), left (getSpec()), right (getSpec())
{
    TransientDetectors::specChanged();
}

void TransientDetectors::specChanged()
{
    for (auto* shaper : { &left, &right })
    {
        shaper->setHoldTime (holdSeconds);
        shaper->setTension (tension);
        shaper->setSensitivity (sensitivity);
        shaper->setLockoutTime (lockoutSeconds);
    }
}

void TransientDetectors::tuneBandLimit (float lowPassHz) noexcept
{
    const double r = spec != nullptr ? spec->sampleRate : 0.0;
    const double rate = std::isfinite (r) && r > 0.0 ? r : 44100.0;
    const float limit = static_cast<float> (std::max (0.49 * rate, 20.0));
    const float highPassHz = std::min (0.95f * limit, 2000.0f);
    if (! std::isfinite (lowPassHz))
        lowPassHz = 10000.0f;
    // The clamp needs its lower bound at or below its upper one: limit is at least 20, so 0.95 x
    // limit leaves room for the extra 1 Hz. At a rate of 4000 the limit is 1960 and the high-pass
    // 1862.
    lowPassHz = std::clamp (lowPassHz, highPassHz + 1.0f, limit);
    for (auto* shaper : { &left, &right })
    {
        shaper->setBandLimiting (false);
        shaper->setBandLimitCutoffs (highPassHz, lowPassHz);
    }
}

void TransientDetectors::reset() noexcept
{
    left.reset();
    right.reset();
}
} // namespace Melvora
