/*
 * Derives first-order coefficients from one decay factor e and remembers the request, so repeated
 * calls return early.
 */
#include "dsp/resampling/reverb/OnePoleSection.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core::dsp::reverb
{
void OnePoleSection::design (Type newType, float hz, double rate) noexcept
{
    if (newType == type && std::abs (rate - designedRate) <= 1e-9 && std::abs (hz - designedHz) <= 1e-6f)
        return;

    const double limited = std::clamp (std::isfinite (hz) ? static_cast<double> (hz) : 0.0, 0.0,
                                       std::max (0.0, 0.45 * rate));
    const auto e = static_cast<float> (std::exp (-2.0 * std::numbers::pi * limited / rate));
    switch (newType)
    {
        case Type::lowPass:
            // Gain at 0 Hz is b0 / (1 + a1) = 1.
            b0 = 1.0f - e;
            b1 = 0.0f;
            a1 = -(1.0f - b0);
            break;
        case Type::highPass:
            // b1 = -b0 blocks 0 Hz, and this b0 gives gain 1 at half the rate.
            b0 = (1.0f + e) * 0.5f;
            b1 = -b0;
            a1 = -e;
            break;
        case Type::none:
            b0 = 1.0f;
            b1 = 0.0f;
            a1 = 0.0f;
            break;
    }
    type = newType;
    // Stores the requested frequency, not the limited one, because the early return compares
    // requests: 30000 Hz at 48 kHz is designed at 21600.
    designedHz = hz;
    designedRate = rate;
}
} // namespace core::dsp::reverb
