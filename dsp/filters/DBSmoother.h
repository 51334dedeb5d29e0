#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"

#include <memory>

namespace core
{
/** Applies a gain given in decibels to a buffer, ramping the linear gain over 10 ms whenever the
    decibel value changes; -100 dB and below is silence. Starts at unity and ramps from there on
    its first call. A spec change re-derives the ramp length and ends a running ramp.

    The ramp record (currentGain, targetGain, step, countdown) is public so that a chain can
    drive it directly. Audio thread only; no allocation. */
class DBSmoother : public SpecListener
{
public:
    explicit DBSmoother (std::shared_ptr<SpecWrapper> spec);

    void specChanged() override;

    /** Sets the target from decibels and multiplies every channel of the view by the ramp. */
    void process (const dsp::DspBuffer& view, float targetDb) noexcept;

    /** The linear gain for a decibel value: 10^(0.05 dB) above -100 dB, else 0. */
    [[nodiscard]] static float decibelsToGain (float decibels) noexcept;

    float rampMs = 10.0f;
    float currentGain = 1.0f;
    float targetGain = 1.0f;
    float step = 0.0f;
    int countdown = 0;
    int rampSamples = 0;

private:
    // The last decibel value and its gain, so that a steady setting costs no power function.
    float lastDb = 0.0f;
    float lastDbGain = 1.0f;
};
} // namespace core
