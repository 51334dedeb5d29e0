#pragma once

#include "dsp/filters/SpecListener.h"

#include <memory>
#include <span>

namespace core::dsp
{
/** A one-channel first-order DC blocker, y[n] = c y[n-1] + x[n] - x[n-1], whose time constant is
    3950 samples at 44.1 kHz and the same time at other rates: c = 1 - 44100 / (3950 x rate).
    The chain keeps one per channel.

    Registered as "DC". `process` runs on the audio thread; `specChanged` (which clears the state)
    on prepare paths. */
class DCFilter : public core::SpecListener
{
public:
    explicit DCFilter (std::shared_ptr<core::SpecWrapper> spec);
    ~DCFilter() override;

    /** Recomputes the coefficient for the spec's rate (a rate that is not positive counts as
        44.1 kHz) and clears the state. */
    void specChanged() override;

    [[nodiscard]] float processSample (float x) noexcept
    {
        const float y = coefficient * previousOutput + (x - previousInput);
        previousInput = x;
        previousOutput = y;
        return y;
    }

    /** Filters the samples in place. */
    void process (std::span<float> samples) noexcept;

    void reset() noexcept;

    [[nodiscard]] float getCoefficient() const noexcept { return coefficient; }
    [[nodiscard]] double getTimeConstant() const noexcept { return timeConstant; }

private:
    double timeConstant = 3950.0;
    float coefficient = 0.0f;
    float previousInput = 0.0f;
    float previousOutput = 0.0f;
};
} // namespace core::dsp
