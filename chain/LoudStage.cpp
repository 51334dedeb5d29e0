// The loud set-up, the loud stage and the inter-sample clipper runs.
#include "chain/LimiterCaptureTaps.h"
#include "chain/NormalProcessor.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
constexpr std::size_t loudReductionReadout = 5;
constexpr std::size_t clipReadout = 6;
constexpr std::size_t loudProgressReadout = 2;

float largestMagnitude (const core::dsp::DspBuffer& block) noexcept
{
    float peak = 0.0f;
    for (int c = 0; c < block.getNumChannels(); ++c)
    {
        const float* x = block.getReadPointer (c);
        for (int i = 0; i < block.getNumSamples(); ++i)
            peak = std::max (peak, std::abs (x[i]));
    }
    return peak;
}

float clipAmountDb (float peak) noexcept
{
    return std::max (0.0f, 20.0f * std::log10 (std::max (peak, 1.0e-30f)));
}
} // namespace

float hardClipToFullScale (const core::dsp::DspBuffer& block, bool measure) noexcept
{
    const float peak = measure ? std::max (1.0f, largestMagnitude (block)) : 1.0f;
    for (int c = 0; c < block.getNumChannels(); ++c)
    {
        float* x = block.getWritePointer (c);
        for (int i = 0; i < block.getNumSamples(); ++i)
            x[i] = std::clamp (x[i], -1.0f, 1.0f);
    }
    return clipAmountDb (peak);
}

void NormalProcessor::prepareLoudStage (bool truePeakOn) noexcept
{
    // 1. Only a change of the flag re-arms anything.
    if (truePeakOn == loudSetupTruePeak)
        return;

    // 2. Both clippers adopt their next setting without a transition.
    oversampledSwitchFade->rearm();
    baseSwitchFade->rearm();

    // 3. An empty final-stage delay.
    finalStageDelay->reset();

    // 4. The final stage starts the next block in the new mode.
    finalStageRecord.setMode (truePeakOn ? finalStageTruePeak : loudParams.loudOn ? finalStageClipper : finalStageDelayOnly);

    // 5.-8. The path that now runs: its Climiter reset, its drive and Presence without a ramp.
    const float limitDb = loudParams.loudOn ? loudParams.limitDb : 0.0f;
    const auto presence = computePresenceSettings (loudParams.releaseHold);
    auto& climiter = truePeakOn ? *loudLimiterOversampled : *loudLimiterBase;
    auto& drive = truePeakOn ? *limitGainOversampled : *limitGainBase;
    auto& presenceSmoother = truePeakOn ? *presenceLevelOversampled : *presenceLevelBase;
    climiter.reset();
    const float g = core::DBSmoother::decibelsToGain (limitDb);
    drive.currentGain = g;
    drive.targetGain = g;
    drive.step = 0.0f;
    drive.countdown = 0;
    presenceSmoother.setCurrentAndTargetValue (presence.depth);

    // 9.
    loudSetupTruePeak = truePeakOn;
}

void NormalProcessor::processLoudStage (const core::dsp::DspBuffer& block, LoudClimiter& climiter, core::DBSmoother& drive,
                                        core::SmoothValue& presence, bool oversampled) noexcept
{
    const int n = block.getNumSamples();
    const int channels = std::min (2, block.getNumChannels());
    if (n <= 0 || channels <= 0)
        return;
    const auto view = block.getChannelRange (0, channels);

    // 1.-2. The switch, the decimation to the base rate and the limiter-analysis tap.
    const bool loudOn = loudParams.loudOn;
    const int decimation = oversampled ? std::max (1, static_cast<int> (std::llround (oversampledSpec->sampleRate / baseSpec->sampleRate))) : 1;
    const int tap = LimiterCaptureTaps::openLoudStage (plcCapture, view, this, decimation, static_cast<int> (climiter.getLookAheadSamples()),
                                                       oversampled, fastFlag, loudOn);

    // 3. Presence: the first step's value serves the whole block.
    const float p = presence.getNextValue();
    if (n > 1)
        presence.skip (n - 1);

    // 4. Drive: ramped to "limit", or unity at once with "loud_on" off (the block untouched).
    if (loudOn)
    {
        drive.process (view, loudParams.limitDb);
    }
    else
    {
        drive.currentGain = 1.0f;
        drive.targetGain = 1.0f;
        drive.step = 0.0f;
        drive.countdown = 0;
    }

    // 5. The driven signal is the tap's stress input.
    LimiterCaptureTaps::writeLoudStageDrive (plcCapture, tap, view);

    // 6. Depth (the attack factor, next to the release weighting the settings wrote) and threshold.
    climiter.setAttackRelease (climiter.getReleaseSmoothing(), std::max (static_cast<double> (p), 0.0));
    climiter.setThreshold (std::clamp (1.0f - p, 0.0f, 1.0f));

    // 8.-10. The Climiter, its gains into the capture at the true-peak section's latency.
    auto& capture = telemetry.grCapture;
    const auto gains = capture.active ? capture.gainWorkView (channels, n) : core::dsp::DspBuffer();
    climiter.process (view, loudOn, gains.isEmpty() ? nullptr : &gains);
    const int latency = std::max (0, getTruePeakLatency());
    if (! gains.isEmpty())
        capture.multiplyStageGains (gains, latency, decimation);

    // 11. Inside the oversampled section: the inter-sample clipper and the hard clip.
    if (oversampled)
    {
        auto& readout = telemetry.gainReductionReadouts[clipReadout];
        if (loudOn)
        {
            if (loudParams.smoothOn)
                capture.recordClipperGain (view, latency, decimation);
            readout = std::max (readout, processInterSampleClipper (view, *oversampledSwitchFade, true));
            const int clipperDelay = (InterSampleClipper::delaySamples + decimation - 1) / decimation;
            capture.recordClipperGain (view, std::max (0, latency - clipperDelay), decimation);
            readout = std::max (readout, hardClipToFullScale (view, telemetryEnabled));
        }
        else
        {
            // The kernel goes to its delay setting, so the stage keeps its latency.
            readout = std::max (readout, processInterSampleClipper (view, *oversampledSwitchFade, false));
        }
    }

    // 12.
    LimiterCaptureTaps::close (plcCapture, tap, view);

    // 13.
    if (loudOn && telemetryEnabled)
        writeLoudTelemetry (climiter, channels);
}

void NormalProcessor::writeLoudTelemetry (const LoudClimiter& climiter, int channels) noexcept
{
    auto& reduction = telemetry.gainReductionReadouts[loudReductionReadout];
    for (int c = 0; c < std::min (channels, 2); ++c)
    {
        const float db = 20.0f * std::log10 (std::max (climiter.getCurrentGain (c), 1.0e-30f));
        reduction = std::max ({ reduction, db > -100.0f ? std::abs (db) : 100.0f, 0.0f });

        const auto ramp = climiter.getRampState (c);
        float progress = 0.0f;
        if (ramp.length > 0 && ramp.position < ramp.length && ramp.targetGain - ramp.startGain > 1.0e-4f)
            progress = std::clamp (static_cast<float> (ramp.position) / static_cast<float> (ramp.length), 0.0f, 1.0f);
        telemetry.stageReadouts[loudProgressReadout + static_cast<std::size_t> (c)] = progress;
    }
}

float NormalProcessor::processInterSampleClipper (const core::dsp::DspBuffer& block, InterSampleClipper& clipper, bool asked) noexcept
{
    const bool enabled = asked && loudParams.smoothOn;
    const float peak = enabled && telemetryEnabled ? std::max (1.0f, largestMagnitude (block)) : 1.0f;
    clipper.process (block, enabled);
    return clipAmountDb (peak);
}
} // namespace Tessel2
