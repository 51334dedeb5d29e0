// The stages of the oversampled section: the saturation block, the Body compressor with its
// capture and telemetry, the DC filter and, with true peak on, the loud stage (chain/LoudStage.cpp).
#include "chain/NormalProcessor.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <span>

namespace Tessel2
{
namespace
{
// The test is negated so that a NaN difference counts as differing. Otherwise values match when
// they are within one float epsilon of the larger magnitude, about 6e-7 near 5.0, or within the
// smallest normal float near zero.
bool differsBeyondFloatTolerance (float a, float b) noexcept
{
    const float difference = std::abs (a - b);
    return ! (difference <= 1.17549435e-38f || difference <= std::max (std::abs (a), std::abs (b)) * 1.1920929e-7f);
}
} // namespace

// Works on the view in place and returns the delay of its stages in samples at the view's own
// rate, not the base rate.
int NormalProcessor::processOversampledStages (const OversampledStageContext& context, const core::dsp::DspBuffer& view, int log2) noexcept
{
    const int n = view.getNumSamples();
    const int factor = 1 << std::clamp (log2, 0, 3);

    // 1. A new exponent clears what depends on the rate the stages run at.
    currentLog2 = log2;
    // resetChain sets lastLog2 to -1, so the first block after a reset also comes through here,
    // even if its exponent is the one used before.
    if (log2 != lastLog2)
    {
        auraDrive->clearStates();
        thickStage->resetSaturationToneStage (sectionParams.thickTone);
        oversampledSwitchFade->rearm();
        lastLog2 = log2;
    }

    // 2. The alignment remainder of this block, which the capture taps below rely on.
    const int r = bodyLatency() + saturationLatency() + (context.truePeak ? oversampledLoudLatency() : 0);
    // Pads the stage delay to a whole number of base-rate samples. With factor 4 and r = 10 the
    // remainder is 2, giving 12, or 3 base samples; with r = 8 the outer modulo yields 0 instead
    // of 4.
    oversampling.state.alignRemainder = log2 > 0 ? (factor - r % factor) % factor : 0;

    // 3. Saturation block.
    processSaturationBlock (view, log2, context.thickOn);

    // 4. Body smoothers: the first step's value serves the whole block.
    const bool bodyWasRamping = bodyAmountSmoother->isSmoothing();
    // The ramping flag has to be read before this call, which advances the smoother and may take
    // the ramp's last step.
    const float b = bodyAmountSmoother->getNextValue();
    const float w = bodyConstantSmoother->getNextValue();
    if (n > 1)
    {
        // With the step taken above, this moves both smoothers on by n samples, so ramp times
        // don't depend on the block length.
        bodyAmountSmoother->skip (n - 1);
        bodyConstantSmoother->skip (n - 1);
    }

    // 5.-7. Body compressor, its capture and its telemetry.
    if (fastFlag)
    {
        // A moving Body amount re-arms a 25 ms hold, 4800 samples at 192 kHz. The release is 1 ms
        // while the hold lasts and 1000 ms afterwards. The hold is tested before n is taken off,
        // so the block in which it runs out still releases fast.
        const int hold = bodyWasRamping ? static_cast<int> (25.0 * oversampledSpec->samplesPerMillisecond) : bodyHoldCounter;
        bodyHoldCounter = std::max (hold - n, 0);
        const double releaseMs = hold > 0 ? 1.0 : 1000.0;
        const float bodyAmount = std::clamp (b, 0.0f, 1.0f);
        // The amount acts squared: 0 gives ratio 1, 0.5 gives 1.125 and 1 gives 1.5.
        const double ratio = 1.0 + 0.5 * static_cast<double> (bodyAmount) * static_cast<double> (bodyAmount);
        core::dsp::DspBuffer gains;
        float exposedDb = 0.0f;
        // The one- and two-channel compressors are different types with the same operations.
        const auto runFastBody = [&] (auto& compressor) {
            if (compressor.getReleaseTime() != releaseMs)
                compressor.setReleaseTime (releaseMs);
            if (compressor.getRatio() != ratio)
                compressor.setRatio (ratio);
            compressor.process (view, view);
            gains = compressor.getLastGains();
            exposedDb = compressor.getExposedGain (0);
        };
        if (view.getNumChannels() == 1)
            runFastBody (*bodyFastMonoCompressor);
        else
            runFastBody (*bodyFastCompressor);
        captureBodyGains (gains, n);
        if (telemetryEnabled)
            telemetry.gainReductionReadouts[4] = std::abs (exposedDb);
    }
    else if (bodyClimiter != nullptr)
    {
        processBody (view, n, b, w);
        if (telemetryEnabled)
            writeBodyTelemetry();
    }

    // 8. DC filter.
    processDcFilter (view, n);

    // 9. Loud stage.
    if (context.truePeak)
        processLoudStage (view, *loudLimiterOversampled, *limitGainOversampled, *presenceLevelOversampled, true);

    // 10. The stages' delay at the view's rate.
    return r;
}

void NormalProcessor::processBody (const core::dsp::DspBuffer& view, int n, float b, float w) noexcept
{
    const float bodyAmount = std::clamp (b, 0.0f, 1.0f);
    bodyClimiter->setGainComputerRatio (1.0 + 0.5 * static_cast<double> (bodyAmount) * static_cast<double> (bodyAmount));
    bodyClimiter->setAttackRelease (0.0, 1.0);
    // Maps w from 0..1 to 0.05..5 ms. The smoother's target of 0.7083 settles at about 3.56 ms,
    // and a negative w gives 0.05 ms.
    const float transition = std::clamp (w < 0.0f ? 0.05f : 0.05f + 4.95f * std::min (w, 1.0f), 0.0f, 450.0f);
    if (differsBeyondFloatTolerance (transition, bodyClimiter->getReleaseMs()))
        bodyClimiter->setReleaseMs (transition);

    auto& capture = telemetry.grCapture;
    // Without an active capture this view stays empty, so the Climiter gets a null pointer and no
    // gains are collected.
    const auto gains = capture.active ? capture.gainWorkView (view.getNumChannels(), n) : core::dsp::DspBuffer();
    bodyClimiter->process (view, true, gains.isEmpty() ? nullptr : &gains);
    if (! gains.isEmpty())
        captureBodyGains (gains, n);
}

void NormalProcessor::captureBodyGains (const core::dsp::DspBuffer& gains, int /*n*/) noexcept
{
    auto& capture = telemetry.grCapture;
    if (! capture.active || gains.isEmpty())
        return;
    const auto& st = oversampling.state;
    // Oversampled samples per base sample, for example 192000 / 48000 = 4. Rounding absorbs small
    // errors in the quotient.
    const int decimation = std::max (1, static_cast<int> (std::llround (oversampledSpec->sampleRate / st.baseRate)));
    int delay = getPostSaturationLatency();
    // The look-ahead compressor's gain leaves the multiplication (maximum - look-ahead) samples
    // before its output; none with the look-ahead off.
    if (fastFlag && bodyFastCompressor != nullptr && bodyFastCompressor->getLookahead() > 0)
    {
        const auto rest = static_cast<int> (bodyFastCompressor->getMaximumLookahead() - bodyFastCompressor->getLookahead());
        // Rounds up to whole base samples: a rest of 10 at decimation 4 adds 3.
        delay += (rest + decimation - 1) / decimation;
    }
    capture.multiplyStageGains (gains, std::max (0, delay), decimation);
}

void NormalProcessor::writeBodyTelemetry() noexcept
{
    const int channels = std::min (2, oversampling.state.channels);
    float largest = 0.0f;
    for (int c = 0; c < channels; ++c)
    {
        // The floor keeps the logarithm finite at zero gain; the next line then caps the reading
        // at 100 dB. A gain of 0.5 reads as about 6.02.
        const float db = 20.0f * std::log10 (std::max (bodyClimiter->getCurrentGain (c), 1.0e-30f));
        largest = std::max (largest, db > -100.0f ? std::abs (db) : 100.0f);

        const auto ramp = bodyClimiter->getRampState (c);
        float progress = 0.0f;
        // Only a rising gain ramp reports progress: position 30 of 120 gives 0.25. Falling, flat
        // or finished ramps read 0, and the length test also prevents a division by zero.
        if (ramp.length > 0 && ramp.position < ramp.length && ramp.targetGain - ramp.startGain > 1.0e-4f)
            progress = std::clamp (static_cast<float> (ramp.position) / static_cast<float> (ramp.length), 0.0f, 1.0f);
        telemetry.stageReadouts[static_cast<std::size_t> (c)] = progress;
    }
    telemetry.gainReductionReadouts[4] = largest;
}

void NormalProcessor::processDcFilter (const core::dsp::DspBuffer& view, int n) noexcept
{
    if (sectionParams.dcFilter >= 0.5f)
    {
        const int channels = std::min (2, view.getNumChannels());
        for (int c = 0; c < channels; ++c)
            dcFilters[static_cast<std::size_t> (c)]->process (std::span<float> (view.getWritePointer (c), static_cast<std::size_t> (n)));
    }
    else
    {
        // Clearing on every block while off means the filters start without old state when
        // switched on again.
        for (auto& filter : dcFilters)
            filter->reset();
    }
}
} // namespace Tessel2
