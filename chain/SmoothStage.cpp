/*
 * Evens out peaks by multiplying the block with a compressor's gains, whose depth follows one
 * amount value, then adds a small make-up gain. processSmooth runs in a fixed order: settings,
 * gains, capture trace, readout, make-up. The compressor belongs to the caller and is reset
 * whenever the stage is off.
 */
#include "chain/SmoothStage.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
float SmoothStage::makeupGain (const float smoothAmount) noexcept
{
    // Doubling brings the make-up to its full 0.1 dB at half the amount: 0.25 gives 0.05 dB, 0.5
    // and above give 0.1 dB, a factor of about 1.0116.
    const float a2 = 2.0f * std::clamp (std::isfinite (smoothAmount) ? smoothAmount : 0.0f, 0.0f, 1.0f);
    return std::pow (10.0f, std::min (a2, 1.0f) * 0.1f / 20.0f);
}

void processSmooth (core::dsp::Compressor<float>& compressor, const core::dsp::DspBuffer& block, const float smoothSwitch,
                    const float smoothAmount, ChainTelemetry& telemetry, const bool telemetryEnabled,
                    const int latencySamples) noexcept
{
    const int n = block.getNumSamples();
    if (n <= 0)
        return;
    // The negated test also sends a NaN switch value down the off path.
    if (! (smoothSwitch >= 0.5f))
    {
        compressor.reset();
        return;
    }

    if (compressor.getAttackTime() != SmoothStage::attackMs)
        compressor.setAttackTime (SmoothStage::attackMs);
    if (compressor.getReleaseTime() != SmoothStage::releaseMs)
        compressor.setReleaseTime (SmoothStage::releaseMs);
    compressor.setThreshold (SmoothStage::thresholdDb);
    if (compressor.getKneeWidth() != SmoothStage::kneeDb)
        compressor.setKneeWidth (SmoothStage::kneeDb);
    if (compressor.getRatio() != SmoothStage::ratio)
        compressor.setRatio (SmoothStage::ratio);
    const double a2 = 2.0 * std::clamp (std::isfinite (smoothAmount) ? static_cast<double> (smoothAmount) : 0.0, 0.0, 1.0);
    // The floor works out to minus the amount in dB: 0.6 gives a2 = 1.2 and a floor of -0.6 dB.
    compressor.setGainFloor (-0.5 * a2);

    const int channels = block.getNumChannels();
    const int detected = std::clamp (channels, 1, 2);
    if (channels > 0)
    {
        const auto gains = compressor.computeGains (block, detected, n);
        const int applied = std::min (channels, gains.getNumChannels());
        const int m = std::min (n, gains.getNumSamples());
        for (int c = 0; c < applied; ++c)
        {
            float* x = block.getWritePointer (c);
            const float* g = gains.getReadPointer (c);
            for (int i = 0; i < m; ++i)
                x[i] *= g[i];
        }
        telemetry.grCapture.multiplyStageGains (gains.getChannelRange (0, applied), latencySamples, 1);
    }

    if (telemetryEnabled)
    {
        const double floorDb = compressor.getGainFloor();
        float readout = 0.0f;
        for (int c = 0; c < std::clamp (channels, 1, 2); ++c)
        {
            const double state = compressor.getGainState (c);
            // Limits the state to floor..0 dB and flips the sign: with a floor of -0.6, a state of
            // -2 reads 0.6.
            const double reduction = -(floorDb > state ? floorDb : std::min (state, 0.0));
            readout = std::max (readout, static_cast<float> (reduction));
        }
        telemetry.gainReductionReadouts[static_cast<std::size_t> (smoothReadoutIndex)] = readout;
    }

    // Applied after the trace and the readout, so neither includes it.
    const float makeup = SmoothStage::makeupGain (smoothAmount);
    for (int c = 0; c < channels; ++c)
    {
        float* x = block.getWritePointer (c);
        for (int i = 0; i < n; ++i)
            x[i] *= makeup;
    }
}
} // namespace Tessel2
