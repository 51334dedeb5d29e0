#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"

#include <memory>

namespace core
{
/** Ramps a float linearly to each new target over a time given in seconds, so that gains and
    mix amounts never jump audibly. The first target after construction or after a spec change
    is taken at once; later ones ramp from the current value. A spec change re-derives the ramp
    length and ends a running ramp at its target.

    Audio thread only (`specChanged` runs on prepare paths between blocks); no allocation. Per
    block users call `getNextValue` once and then `skip (blockLength - 1)`. */
class SmoothValue : public SpecListener
{
public:
    SmoothValue (std::shared_ptr<SpecWrapper> spec, double rampSeconds);

    void specChanged() override;

    void setTargetValue (float newTarget) noexcept;

    /** Jumps to `value` without a ramp (current and target both), and counts as the first
        target, so the next target ramps from here. */
    void setCurrentAndTargetValue (float value) noexcept
    {
        currentValue = value;
        targetValue = value;
        step = 0.0f;
        countdown = 0;
        initialised = true;
    }

    /** Advances by one sample and returns the value of that sample. */
    float getNextValue() noexcept
    {
        if (countdown <= 0)
            return targetValue;
        --countdown;
        currentValue = countdown == 0 ? targetValue : currentValue + step;
        return currentValue;
    }

    /** Advances by n samples at once, landing exactly on the target when the ramp ends. */
    void skip (int numSamples) noexcept;

    /** Multiplies a view in place by the ramp, advancing it one sample per sample index. */
    void applyGain (const dsp::DspBuffer& view) noexcept;

    [[nodiscard]] float getCurrentValue() const noexcept { return currentValue; }
    [[nodiscard]] float getTargetValue() const noexcept { return targetValue; }
    [[nodiscard]] bool isSmoothing() const noexcept { return countdown > 0; }
    [[nodiscard]] int getRampSamples() const noexcept { return rampSamples; }

    /** floor(seconds x rate) as a usable sample count: 0 for a result below 1 or not a number,
        int's largest value for a result beyond it. */
    [[nodiscard]] static int rampLengthInSamples (double samples) noexcept;

private:
    bool initialised = false;
    double rampSeconds;
    float currentValue = 0.0f;
    float targetValue = 0.0f;
    float step = 0.0f;
    int countdown = 0;
    int rampSamples = 0;
};
} // namespace core
