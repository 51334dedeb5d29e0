/*
 * Brings the main block up to the oversampled rate and prepares what the saturation after it
 * needs. The pre-saturation copy is taken here because the later stages work in place on the
 * oversampled view. The returned outcome tells the caller whether there is an oversampled section
 * to run.
 */
#include "legacy/tessel/UpsamplingStage.h"

#include "legacy/TelemetrySink.h"
#include "legacy/tessel/Processors.h"

#include <algorithm>
#include <cmath>

namespace tessel2_legacy_tessel
{
bool UpsamplingStage::loudEnabled (float appliedLoudOn, int appliedMonitorMode) noexcept
{
    const bool on = appliedLoudOn != 0.0f; // a NaN counts as on
    // Monitor mode 1 turns loudness off whatever the switch says.
    return on && appliedMonitorMode != 1;
}

void UpsamplingStage::copyPreSaturation (const core::dsp::DspBuffer& oversampled, std::uint64_t factorLog2,
                                         tessel2_legacy_core::dsp::SampleDelay& history, const core::dsp::DspBuffer& destination) noexcept
{
    const int channels = std::min (oversampled.getNumChannels(), destination.getNumChannels());
    const int n = std::min (oversampled.getNumSamples(), destination.getNumSamples());
    if (channels <= 0 || n <= 0)
        return;

    const auto source = oversampled.getChannelRange (0, channels).getSubRange (0, n);
    const auto copy = destination.getChannelRange (0, channels).getSubRange (0, n);
    if (factorLog2 != 0)
    {
        // One sample matches the saturated path, where each branch collects two half-sample
        // delays; a different delay would cause comb filtering in the blend.
        history.delay = 1;
        history.process (source, copy);
        return;
    }
    // At factor 1 the nonlinearities add no delay, so a plain copy is already aligned and the
    // history stays untouched.
    for (int c = 0; c < channels; ++c)
        std::copy_n (source.getReadPointer (c), n, copy.getWritePointer (c));
}

UpsamplingStage::Result UpsamplingStage::process (Processors& engine, const core::dsp::DspBuffer& main, Tessel2::legacy::TelemetrySink* sink,
                                                  float appliedLoudOn, int appliedMonitorMode) noexcept
{
    Result result;
    auto* upsampler = engine.upsamplingEngine.get();
    if (upsampler == nullptr || ! upsampler->isReady())
        return result;

    result.oversampled = upsampler->processSamplesUp (main);
    // Set before the empty-view check, so the flag is valid for a skipped section too.
    result.loudEnabled = loudEnabled (appliedLoudOn, appliedMonitorMode);
    if (result.oversampled.getNumSamples() <= 0)
    {
        result.outcome = Outcome::skipOversampledSection;
        return result;
    }

    const auto factorLog2 = upsampler->getFactorLog2();
    // Opened only once there are samples to process, and before anything alters them, so the sink
    // sees the input of the saturation.
    if (sink != nullptr)
        sink->beginSaturationCapture (result.oversampled, static_cast<int> (factorLog2), Processors::isOn (*engine.getParameters().thick));

    copyPreSaturation (result.oversampled, factorLog2, engine.preSaturationHistory, engine.threeBandScratch.bands[0]);
    result.outcome = Outcome::runOversampledSection;
    return result;
}
} // namespace tessel2_legacy_tessel
