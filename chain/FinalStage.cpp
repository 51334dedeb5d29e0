// The final stage's three modes, the clearing of the modes not in use and the mode switch.
#include "chain/FinalStage.h"
#include "chain/NormalProcessor.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Tessel2
{
namespace
{
constexpr std::size_t clipReadout = 6;
constexpr float truePeakReleaseMs = 50.0f;
constexpr int finalStageDelaySamples = 2;
} // namespace

// Allocates the second rendering's buffer, so it belongs before audio starts. A switch needs
// blocks with exactly this channel count and no more than this length to crossfade. At 48 kHz the
// warm-up is 480 samples and the fade 1200.
void FinalStageSwitch::prepare (int channels, int fixedBlockLength, double sampleRate)
{
    const double fs = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 44100.0;
    blockLength = std::max (1, fixedBlockLength);
    fadeBuffer.setSize (std::max (1, channels), blockLength);
    fadeBuffer.clear();
    fadeBufferPresent = true;
    warmupLength = std::llround (0.01 * fs);
    fadeLength = std::llround (0.025 * fs);
}

// Runs one mode in place and advances that mode's own state. During a change the switch calls it
// twice per block, once for the old mode and once for the new one, on separate buffers.
void NormalProcessor::processFinalStage (const core::dsp::DspBuffer& block, int mode) noexcept
{
    if (block.isEmpty())
        return;
    auto& capture = telemetry.grCapture;

    if (mode == finalStageDelayOnly)
    {
        finalStageDelay->process (block);
        return;
    }

    if (mode == finalStageClipper)
    {
        auto& readout = telemetry.gainReductionReadouts[clipReadout];
        // This capture comes before the inter-sample clipper and passes finalStageDelaySamples,
        // where the one after it passes 0.
        if (loudParams.smoothOn)
            capture.recordClipperGain (block, finalStageDelaySamples, 1);
        // The maximum keeps the larger reduction of the two clipping steps, and of whatever the
        // slot already held.
        readout = std::max (readout, processInterSampleClipper (block, *baseSwitchFade, true));
        capture.recordClipperGain (block, 0, 1);
        readout = std::max (readout, hardClipToFullScale (block, telemetryEnabled));
        return;
    }

    // Mode 2: the strict limiter at the release this mode keeps (only re-derives timings).
    if (std::abs (strictLimiter->getReleaseMs() - truePeakReleaseMs) > 1.0e-6f)
        strictLimiter->setReleaseMs (truePeakReleaseMs);
    // Gain views are requested only while the capture runs, for at most two channels. Otherwise
    // the view is empty and the limiter gets a null pointer.
    const auto gains = capture.active ? capture.gainWorkView (std::min (2, block.getNumChannels()), block.getNumSamples())
                                      : core::dsp::DspBuffer();
    strictLimiter->process (block, gains.isEmpty() ? nullptr : &gains);
    if (! gains.isEmpty())
        capture.multiplyStageGains (gains, 0, 1, true);
}

// Clears the two modes that are not current, so they start clean when next selected. The current
// mode is producing sound and keeps its state, which is why currentMode must already hold the new
// mode when this is called.
void NormalProcessor::resetFinalStage() noexcept
{
    switch (finalStageRecord.currentMode)
    {
        case finalStageClipper:
            finalStageDelay->reset();
            strictLimiterMeter->clearState();
            strictLimiter->reset();
            break;
        case finalStageTruePeak:
            baseSwitchFade->rearm();
            finalStageDelay->reset();
            break;
        default:
            baseSwitchFade->rearm();
            strictLimiterMeter->clearState();
            strictLimiter->reset();
            break;
    }
}

void NormalProcessor::processFinalStageSwitch (const core::dsp::DspBuffer& block, bool truePeakOn) noexcept
{
    if (block.isEmpty())
        return;
    auto& fs = finalStageRecord;
    // True peak outranks loud: with both on, the strict limiter runs and the clipper does not.
    const std::int32_t desired = truePeakOn ? finalStageTruePeak : loudParams.loudOn ? finalStageClipper : finalStageDelayOnly;

    // The strict limiter, and the clipper while "tape" is on, take over at once.
    if (desired == finalStageTruePeak || (desired == finalStageClipper && loudParams.tapeOn))
    {
        // The target is compared as well, so a crossfade towards another mode is dropped even when
        // the current mode is already the desired one.
        if (fs.currentMode != desired || fs.targetMode != desired)
            fs.setMode (desired);
        processFinalStage (block, desired);
        return;
    }

    // Kept so the end of the function can tell whether this block completed a change.
    const std::int32_t modeBefore = fs.currentMode;
    if (fs.currentMode == desired && fs.targetMode == desired)
    {
        processFinalStage (block, desired);
        return;
    }

    const int n = block.getNumSamples();
    const int channels = block.getNumChannels();
    const bool fadeUsable = fs.fadeBufferPresent && channels == fs.fadeBuffer.getNumChannels() && n <= fs.fadeBuffer.getNumSamples();
    // The chain build always makes the fade buffer for the chain's channels and block.
    jassert (fadeUsable);

    if (! fadeUsable)
    {
        // Without the second rendering the block still goes through a safety stage: the desired
        // mode takes over at once, as with zero lengths.
        fs.setMode (desired);
        processFinalStage (block, desired);
    }
    else
    {
        // A change starts only from a settled state. A different request during a fade waits until
        // the fade has finished and is picked up by a later block.
        if (! fs.isChanging())
        {
            fs.targetMode = desired;
            fs.warmupRemaining = fs.warmupLength;
            fs.fadePosition = 0;
            // With both lengths zero there is nothing to blend, so the mode flips here and the
            // check below takes the single rendering.
            if (fs.warmupLength <= 0 && fs.fadeLength <= 0)
                fs.currentMode = desired;
        }

        if (! fs.isChanging())
        {
            processFinalStage (block, fs.currentMode);
        }
        else
        {
            // A running change completes towards its target, whatever is desired meanwhile.
            const auto fade = fs.fadeBuffer.getSubRange (0, n);
            // Both renderings work in place, so the dry input must be copied before the current
            // mode overwrites it.
            for (int c = 0; c < channels; ++c)
                std::memcpy (fade.getWritePointer (c), block.getReadPointer (c), static_cast<std::size_t> (n) * sizeof (float));
            processFinalStage (block, fs.currentMode);
            // Runs during the warm-up too, while its output is still unused, so the new mode's
            // state has settled on real signal before it is heard.
            processFinalStage (fade, fs.targetMode);

            // Splits the block into s samples of the old mode, c samples of blend and a tail of
            // the new mode. At 48 kHz in blocks of 64, the eighth block has 32 warm-up samples
            // left, so s = 32 and c = 32; the 27th has s = 0 and c = 16, and its last 48 samples
            // are pure target.
            const std::int64_t s = std::min<std::int64_t> (fs.warmupRemaining, n);
            const std::int64_t c = std::max<std::int64_t> (0, std::min<std::int64_t> (fs.fadeLength - fs.fadePosition, n - s));
            for (int ch = 0; ch < channels; ++ch)
            {
                float* out = block.getWritePointer (ch);
                const float* target = fade.getReadPointer (ch);
                for (std::int64_t k = 0; k < c; ++k)
                {
                    // Counting from 1 gives the first blended sample a weight of 1 / 1200 at 48
                    // kHz and makes the last one exactly the target. A fade length of 0 gives c =
                    // 0, so the division is not reached.
                    const std::int64_t done = fs.fadePosition + 1 + k;
                    const auto i = static_cast<std::size_t> (s + k);
                    if (done >= fs.fadeLength)
                    {
                        out[i] = target[i];
                    }
                    else
                    {
                        const auto t = static_cast<float> (static_cast<double> (done) / static_cast<double> (fs.fadeLength));
                        out[i] = (1.0f - t) * out[i] + t * target[i];
                    }
                }
                for (std::int64_t i = s + c; i < n; ++i)
                    out[static_cast<std::size_t> (i)] = target[static_cast<std::size_t> (i)];
            }
            // Advanced after the channel loop so that both channels follow the same ramp.
            fs.fadePosition += c;
            fs.warmupRemaining -= s;
            if (fs.warmupRemaining <= 0 && fs.fadePosition >= fs.fadeLength)
                fs.setMode (fs.targetMode);
        }
    }

    // After a change the modes left behind are cleared, and the output meter starts afresh.
    if (fs.currentMode != modeBefore)
    {
        // Follows the mode change because it decides by currentMode. Clearing the meter and the
        // holds keeps peaks of the old mode out of the new readings.
        resetFinalStage();
        outputTruePeakState->clearState();
        telemetry.resetPeakHolds();
    }
}

std::array<float, 6> NormalProcessor::getFinalStageReadouts() const noexcept
{
    // Outside true-peak mode the limiter's figures would be stale or belong to a fade still under
    // way, so fixed idle values stand in.
    if (finalStageRecord.currentMode != finalStageTruePeak)
        return idleFinalStageReadouts;
    return { strictLimiter->getTruePeakDb(), strictLimiter->getSamplePeakDb(), strictLimiter->getGainReductionDb(),
             strictLimiter->getSafetyReductionDb(), strictLimiter->getReleaseMsUsed(), strictLimiter->getReleaseScale() };
}

void NormalProcessor::buildLoudPath (float bodyAmount)
{
    const double rate = baseSpec->sampleRate > 0.0 ? baseSpec->sampleRate : 44100.0;
    // The block length given here sizes the fade buffer, so blocks sent to the final-stage switch
    // must not exceed 16 samples in fast mode or 64 otherwise.
    finalStageRecord.prepare (std::clamp (baseSpec->numChannels, 1, 2), fastFlag ? 16 : 64, rate);
    switchSampleRate = rate;

    // The drive and Presence smoothers start at their targets.
    const auto presence = computePresenceSettings (loudParams.releaseHold);
    for (auto* drive : { limitGainOversampled.get(), limitGainBase.get() })
    {
        // Current and target gain are equal with no step pending, so the first block begins
        // without a ramp.
        const float g = core::DBSmoother::decibelsToGain (loudParams.limitDb);
        drive->currentGain = g;
        drive->targetGain = g;
        drive->step = 0.0f;
        drive->countdown = 0;
    }
    presenceLevelOversampled->setCurrentAndTargetValue (presence.depth);
    presenceLevelBase->setCurrentAndTargetValue (presence.depth);

    // The first settings: the strict limiter takes its look-ahead (and sizes for it) here.
    applyPresenceSettings (LoudLimiterSettings::fromPresence (presence, bodyAmount));
    // Comes last, once the settings are applied, and also selects the first final-stage mode.
    resetLoudPath (truePeak);
}

// Clears all three final-stage modes, unlike resetFinalStage, because no signal has to carry on.
void NormalProcessor::resetLoudPath (bool truePeakOn) noexcept
{
    loudLimiterOversampled->reset();
    loudLimiterBase->reset();
    oversampledSwitchFade->rearm();
    baseSwitchFade->rearm();
    finalStageDelay->reset();
    strictLimiterMeter->clearState();
    outputTruePeakState->clearState();
    strictLimiter->reset();
    // Uses the same order of choice as processFinalStageSwitch, so with unchanged switches the
    // next block finds its mode in place and starts no crossfade.
    finalStageRecord.setMode (truePeakOn ? finalStageTruePeak : loudParams.loudOn ? finalStageClipper : finalStageDelayOnly);
    loudSetupTruePeak = truePeakOn;
}
} // namespace Tessel2
