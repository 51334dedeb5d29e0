#pragma once

#include "dsp/filters/SpecListener.h"
#include "runtime/core/SmoothedValue.h"

#include <cmath>
#include <memory>

namespace core::dsp
{
/** A static waveshaper with a linear middle part and a cubic soft knee: the identity scaled by
    a normaliser n up to |x| = c, then c + r - r^3 / 3 (r = |x| - c) up to |x| = c + 1, where the
    curve reaches its ceiling with zero slope and stays flat. The width c is a smoothed "amount"
    in [0, 1]; the normaliser 1 / (1 - (1 - c)^3 / 3) makes an input of 1.0 come out as 1.0 for
    every amount below 1 (with amount 1 the curve is the identity up to 1 and saturates at 5/3).

    The owner runs it inside its own per-sample loop, one instance per channel: `advance` once
    per sample, then `processSample`. A non-finite input sample counts as 0.

    Audio thread: setAmount, advance, processSample and process never allocate. specChanged
    runs on prepare paths. Registered as "TesselZCurveSaturator". */
class ZCurveSaturator : public core::SpecListener
{
public:
    explicit ZCurveSaturator (std::shared_ptr<core::SpecWrapper> spec);

    /** Re-derives the ramp length (20 ms, at least one sample), ends a running ramp at its
        target and refreshes the curve constants for it. */
    void specChanged() override;

    /** A new amount target, ramped over 20 ms; targets outside [0, 1] are clamped when used. */
    void setAmount (float target) noexcept { amount.setTargetValue (target); }

    /** Ends a running ramp at its target at once and refreshes the curve constants for it (a
        reset's jump: the next sample uses the target's curve). */
    void snapAmount() noexcept
    {
        amount.setCurrentAndTargetValue (amount.getTargetValue());
        refreshConstants (amount.getTargetValue());
    }

    /** Takes one step of the amount ramp (the last step lands on the target) and refreshes the
        curve constants when the clamped amount moved by more than 1e-9. */
    void advance() noexcept
    {
        if (! amount.isSmoothing())
            return;
        amount.getNextValue();
        refreshConstants (amount.getCurrentValue());
    }

    /** The curve at the current constants. */
    [[nodiscard]] float processSample (float x) const noexcept
    {
        if (! std::isfinite (x))
            return 0.0f;
        if (x >= cPlusOne)
            return ceiling;
        if (x <= -cPlusOne)
            return -ceiling;
        float f = x;
        if (x > c)
        {
            const float r = x - c;
            f = c + r - r * r * r * (1.0f / 3.0f);
        }
        else if (x < -c)
        {
            const float r = x + c;
            f = r - r * r * r * (1.0f / 3.0f) - c;
        }
        return normaliser * f;
    }

    /** `advance` and `processSample` for each sample of a block, in place. */
    void process (float* samples, int numSamples) noexcept;

    [[nodiscard]] float getWidth() const noexcept { return c; }
    [[nodiscard]] float getNormaliser() const noexcept { return normaliser; }
    [[nodiscard]] float getCeiling() const noexcept { return ceiling; }
    [[nodiscard]] const soda::SmoothedValue<float>& getAmount() const noexcept { return amount; }

    static constexpr float rampTimeMs = 20.0f;

private:
    void refreshConstants (float amountValue) noexcept;

    float rampTime = rampTimeMs;
    soda::SmoothedValue<float> amount { 1.0f };
    float c = 1.0f;
    float cPlusOne = 2.0f;
    float normaliser = 1.0f;
    float ceiling = 5.0f / 3.0f;
};
} // namespace core::dsp
