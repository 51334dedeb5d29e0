#pragma once

#include "dsp/dynamics/utility/LookbackGainMeter.h"
#include "dsp/filters/DspBuffer.h"

namespace Tessel2
{
/** Per sample of `count` samples from `offset`: the stereo power (L^2 + R^2) / 2 and the peak
    max(|L|, |R|), or for one channel x^2 and |x|; a non-finite sample counts as 0. `peak` may be
    null. A view without channels gives zeros. Audio thread; allocates nothing. */
void computePowerAndPeak (const core::dsp::DspBuffer& view, int offset, int count, float* power, float* peak) noexcept;

/** The level meters' shared settings as the processor uses them on its look-back meters: the
    gate counts samples while the smoothed power (10 ms) is above -50 dB, and for 300 ms after. */
struct GatedLookbackSettings
{
    static constexpr float gateThresholdPower = 1.0e-5f;
    static constexpr float gateHoldMs = 300.0f;
    static constexpr float smoothingMs = 10.0f;
    /** The meters' level floor (-80 dB); no readout goes below it. */
    static constexpr float levelFloor = 1.0e-4f;
};

/** Sets a look-back meter up as the processor's gated level meters are (reference levels, the
    first edition's telemetry). Prepare paths. */
void configureGatedLookbackMeter (core::dsp::LookbackGainMeter& meter) noexcept;

/** Two signals and a gating signal through a look-back meter, in pieces of 64 samples: the gate
    view's power decides which samples count for both. The views must be equally long; the
    shortest length is used otherwise. Audio thread; allocates nothing. */
void processLookbackBlock (core::dsp::LookbackGainMeter& meter, const core::dsp::DspBuffer& first,
                           const core::dsp::DspBuffer& second, const core::dsp::DspBuffer& gate) noexcept;

/** One signal into the meter (its power also gates), in pieces of 64 samples. */
void processLookbackBlock (core::dsp::LookbackGainMeter& meter, const core::dsp::DspBuffer& signal) noexcept;

/** The 4-second readouts of a look-back meter in dB, each at least the meter's floor (-80 dB)
    and -100: the first signal's peak and RMS, the second signal's peak and RMS. */
[[nodiscard]] float lookbackFirstPeakDb (const core::dsp::LookbackGainMeter& meter) noexcept;
[[nodiscard]] float lookbackFirstRmsDb (const core::dsp::LookbackGainMeter& meter) noexcept;
[[nodiscard]] float lookbackSecondPeakDb (const core::dsp::LookbackGainMeter& meter) noexcept;
[[nodiscard]] float lookbackSecondRmsDb (const core::dsp::LookbackGainMeter& meter) noexcept;
} // namespace Tessel2
