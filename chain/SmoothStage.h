#pragma once

#include "chain/ChainTelemetry.h"
#include "dsp/dynamics/compressor/Compressor.h"
#include "dsp/filters/DspBuffer.h"

namespace Tessel2
{
/** The chain's Smooth stage: a gentle, unlinked peak smoother on the chain's first compressor.
    Ratio 4 with an 18 dB soft knee centred on -5 dBFS, attack 25 ms and release 350 ms, the
    reduction capped at "smooth_amount" dB (0 .. 1), then a make-up of up to +0.1 dB.
    Constants of the stage. */
struct SmoothStage
{
    static constexpr double thresholdDb = -5.0;
    static constexpr double attackMs = 25.0;
    static constexpr double releaseMs = 350.0;
    static constexpr double kneeDb = 18.0;
    static constexpr double ratio = 4.0;

    /** The make-up gain for a "smooth_amount": 10^(min (2a, 1) x 0.1 / 20), a within [0, 1]. */
    [[nodiscard]] static float makeupGain (float smoothAmount) noexcept;
};

/** [audio thread] The Smooth stage in place on `block` with the "smooth" switch value and
    "smooth_amount". Off (switch below 0.5) resets the compressor and leaves the block alone.
    On, its gains are multiplied into the capture's combined trace `latencySamples` after the
    block (the capture does nothing while inactive) and, with `telemetryEnabled`, the current
    reduction goes to the Smooth readout. No allocation. */
void processSmooth (core::dsp::Compressor<float>& compressor, const core::dsp::DspBuffer& block, float smoothSwitch,
                    float smoothAmount, ChainTelemetry& telemetry, bool telemetryEnabled, int latencySamples) noexcept;

/** Index of the Smooth readout in `ChainTelemetry::gainReductionReadouts`. */
inline constexpr int smoothReadoutIndex = 3;
} // namespace Tessel2
