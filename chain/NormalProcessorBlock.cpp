// The chain's fixed-block process: one routine for blocks of 64, 16 and 8 samples, and the
// operations that describe a block afterwards. The parameters are read once at the block's start;
// every stage runs in a fixed order on the block in place; the dry input is delayed by the chain
// latency for the bypass crossfade and the Unity comparison.
#include "chain/NormalProcessor.h"

#include "chain/BlockSettings.h"
#include "chain/BypassCrossfade.h"
#include "chain/LimiterCaptureTaps.h"
#include "chain/SmoothStage.h"
#include "dsp/filters/LinearRamp.h"
#include "metering/LevelStatistics.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Tessel2
{
namespace
{
void copyInto (const core::dsp::DspBuffer& destination, const core::dsp::DspBuffer& source) noexcept
{
    const int channels = std::min (destination.getNumChannels(), source.getNumChannels());
    const int samples = std::min (destination.getNumSamples(), source.getNumSamples());
    if (samples <= 0)
        return;
    for (int c = 0; c < channels; ++c)
        std::memcpy (destination.getWritePointer (c), source.getReadPointer (c), sizeof (float) * static_cast<std::size_t> (samples));
}

} // namespace

template <int N>
void NormalProcessor::processBlock (const core::dsp::DspBuffer& block, const int oversamplingIndex, const bool hostBypass,
                                    const core::dsp::DspBuffer& side) noexcept
{
    static_assert (N == 8 || N == 16 || N == 64);

    // 1. Nothing to do for an empty block.
    if (block.getNumSamples() <= 0 || block.getNumChannels() <= 0)
        return;
    jassert (block.getNumSamples() == N);
    if (block.getNumSamples() != N)
        return;

    // The feeder's switches for this block.
    const auto& fb = fixedBlocks;
    telemetryEnabled = fb.telemetryWasActive;
    captureEnabled = fb.gainCaptureActive;
    plcCapture = fb.plcCapture;
    saturationCaptureWanted = fb.saturationCaptureWanted;
    const bool displayTelemetryEnabled = fb.stereoTelemetryWanted;

    const auto work = block.getChannelRange (0, std::min (2, block.getNumChannels()));
    const int workChannels = work.getNumChannels();
    const double sampleRate = baseSpec->sampleRate;

    // 2. The parameters, once, and what they ask of the stages.
    const ChainParameterValues values = readChainParameterValues (*params);
    const BlockSettings settings = BlockSettings::from (values, hostBypass);
    const bool bypassTarget = settings.bypassTarget;
    const bool tp = settings.truePeak;
    loudParams = LoudParameters::fromValues (values.loudOn, values.limit, values.releaseHold, values.smooth, values.tape);
    sectionParams.dcFilter = values.dcFilter;
    sectionParams.thickTone = std::clamp (values.thickTone, 0.0f, 1.0f);
    sectionParams.toneOn = values.toneOn;
    sectionParams.boxTone = values.boxTone;
    sectionParams.thickMood = values.thickMood;
    sectionParams.thickDrive = values.thickDrive;
    sectionParams.smooth = values.smooth;
    truePeak = tp;

    // 3. Presence and Body.
    const auto presence = computePresenceSettings (values.releaseHold);
    presenceLevelOversampled->setTargetValue (presence.depth);
    presenceLevelBase->setTargetValue (presence.depth);
    bodyAmountSmoother->setTargetValue (settings.bodyAmount);
    bodyConstantSmoother->setTargetValue (0.708302438f);
    applyPresenceSettings (LoudLimiterSettings::fromPresence (presence, settings.bodyAmount));

    // 4. Tone and tape settings (the tone filters compare and hand on their record themselves).
    tone.tapeEq.setParameters (settings.tape);

    // 5. Latency and readouts.
    latencySamples = getLatencySamples();
    dryDelay->setDelay (static_cast<std::uint64_t> (std::clamp (latencySamples, 0, dryDelayCapacity)));
    auto& readouts = telemetry;
    readouts.gainReductionReadouts.fill (0.0f);

    // 6. Capture set-up.
    auto& capture = telemetry.grCapture;
    capture.start (captureEnabled, N);

    // 7. Input meter.
    if (telemetryEnabled && workChannels > 0)
        processLookbackBlock (*inputMeter, work);

    // 8. Dry copy.
    const auto dry = dryBuffer.getChannelRange (0, workChannels).getSubRange (0, N);
    copyInto (dry, work);

    // 9. Input gain, its per-sample values into the capture first.
    auto& in = *inputGain;
    setLinearRampTarget (in, settings.inputGainTarget);
    if (capture.active)
    {
        float gains[N];
        previewLinearRamp (in.currentGain, in.targetGain, in.step, in.countdown, N, gains);
        capture.writeInputGain (gains, N, std::max (0, getLatencySamples()));
    }
    core::dsp::applyGain (in.currentGain, in.targetGain, in.step, in.countdown, work);

    // 10. Glow.
    glow.processGlow (work, settings.glowAmount);

    // 11. Wide.
    applyWide (work, settings.wide);

    // 12. The processed signal's stereo scope.
    if (! bypassTarget)
        telemetry.captureStereoTelemetry (work, 1, telemetryEnabled, sampleRate, latencySamples, N);

    // 13. Smooth.
    processSmooth (compressors[0], work, values.smooth, values.smoothAmount, telemetry, telemetryEnabled, latencySamples);

    // 14. Calm.
    calm.processCalm (work, settings.calmAmount);

    // 15. Tone filters.
    auto toneView = work;
    tone.processToneFilters (toneView, settings.tone);

    // 16. Silk.
    readouts.silkBandGains.fill (1.0f);
    silkStage.processSilk (block, settings.silkChoice, telemetry, displayTelemetryEnabled);

    // 17. Clean.
    readouts.cleanReadout = 1.0f;
    auto cleanView = work;
    readouts.cleanReadout = tone.processClean (cleanView, values.clean, values.cleanMix);

    // 18. Multi.
    std::fill_n (readouts.gainReductionReadouts.begin(), 3, 0.0f);
    readouts.multiBandGains.fill (1.0f);
    multiStage.processMulti (block, settings.multi, { &compressors[1], &compressors[2], &compressors[3] }, telemetry, telemetryEnabled);

    // 19. Loud set-up.
    prepareLoudStage (tp);

    // 20. Oversampled section.
    readouts.stageReadouts.fill (0.0f);
    switchReadout = 0.0f;
    processOversampledSection (work, std::clamp (oversamplingIndex, 0, 2), { this, settings.thickOn, tp });

    // 21. The loud stage at the base rate.
    if (! tp)
        processLoudStage (work, *loudLimiterBase, *limitGainBase, *presenceLevelBase, false);

    // 22. Dry alignment: from here the dry view is the input delayed by the chain latency.
    latencySamples = getLatencySamples();
    dryDelay->setDelay (static_cast<std::uint64_t> (std::clamp (latencySamples, 0, dryDelayCapacity)));
    dryDelay->process (dry);

    // 23. True-peak bookkeeping.
    telemetry.takeMeterResetRequest (*outputTruePeakState);
    if (tp && ! truePeakWasOn)
    {
        preFinalTruePeakState->clearState();
        strictLimiter->reset();
    }
    else if (! tp && truePeakWasOn)
    {
        preFinalTruePeakState->clearState();
        outputTruePeakState->clearState();
        telemetry.resetPeakHolds();
    }

    // 24. Tape EQ.
    if (! settings.tapeOn)
    {
        if (tapeActive)
        {
            tone.tapeEq.reset();
            tapeActive = false;
        }
    }
    else
    {
        auto tapeView = block;
        tone.tapeEq.process (tapeView, settings.tape);
        tapeActive = true;
    }

    BlockMeterRecord meter;
    meter.truePeakOn = tp;

    // 25. Pre-limiter peaks.
    if (telemetryEnabled)
    {
        const auto peaks = measureBlockPeaks (*preFinalTruePeakState, block);
        meter.preFinalPeakDb = peaks.samplePeakDb;
        meter.preFinalTruePeakDb = peaks.truePeakDb;
    }

    // 26.-28. The final stage with its limiter-analysis tap.
    const int tap = LimiterCaptureTaps::openFinalStage (plcCapture, block, this, tp, strictLimiter->getLatencySamples());
    processFinalStageSwitch (block, tp);
    LimiterCaptureTaps::close (plcCapture, tap, block);
    truePeakWasOn = tp;
    if (telemetryEnabled)
    {
        meter.finalStageReadouts = getFinalStageReadouts();
        readouts.gainReductionReadouts[7] = std::max (0.0f, -meter.finalStageReadouts[2]);
    }

    // 29. Loudness and the Unity offset.
    outputLoudness.process (block);
    dryLoudness.process (dry);
    unityOffsetDb = UnityMatch::updateOffset (unityOffsetDb, dryLoudness.loudnessLufs, outputLoudness.loudnessLufs);
    meter.outputLufs = outputLoudness.loudnessLufs;
    meter.dryLufs = dryLoudness.loudnessLufs;

    // 30. Output level meter: what is heard (the dry view while bypassed) against the dry view.
    if (telemetryEnabled)
    {
        processLookbackBlock (*outputMeter, bypassTarget ? dry : block, dry, dry);
        meter.levelDb = lookbackFirstRmsDb (*outputMeter);
        meter.peakDb = lookbackFirstPeakDb (*outputMeter);
        meter.rmsDb = lookbackSecondRmsDb (*outputMeter);
        // In hold mode the meter reads its held level instead of the window's peak.
        meter.peakMaxDb = outputMeter->isHoldMode() ? std::max (-100.0f, outputMeter->getLevelDb()) : lookbackSecondPeakDb (*outputMeter);
        meter.valid = true;
    }

    // 31. Output peak trace.
    capture.writeOutputPeaks (work);

    // 32. Output gain, and the copy for the meters: before Unity's gain, after "out_gain".
    if (settings.unityOn)
    {
        copyInto (side, work);
        outputGain->process (work, UnityMatch::gainDbFor (unityOffsetDb));
    }
    else
    {
        outputGain->process (work, settings.outputGainDb);
        copyInto (side, work);
    }

    // 33. Bypass crossfade towards the aligned dry input; the copy follows.
    applyBypassCrossfade (bypassFade, work, dry, bypassTarget, &side);

    // 34. A bypassed block shows no reduction, and its scope shows the output.
    if (bypassTarget)
    {
        readouts.gainReductionReadouts.fill (0.0f);
        capture.writeOutputPeaks (work);
        telemetry.captureStereoTelemetry (work, 0, telemetryEnabled, sampleRate, latencySamples, N);
    }

    // 35. Meter record and the capture's traces.
    telemetry.publishMeterRecord (work, meter, *outputTruePeakState);
    capture.advance (bypassTarget);

    // 36. Telemetry tick.
    telemetry.publishChainStatus (N, ! bypassTarget, displayTelemetryEnabled, sampleRate, &calm.spectralEq);
}

template void NormalProcessor::processBlock<8> (const core::dsp::DspBuffer&, int, bool, const core::dsp::DspBuffer&) noexcept;
template void NormalProcessor::processBlock<16> (const core::dsp::DspBuffer&, int, bool, const core::dsp::DspBuffer&) noexcept;
template void NormalProcessor::processBlock<64> (const core::dsp::DspBuffer&, int, bool, const core::dsp::DspBuffer&) noexcept;

void NormalProcessor::processBlock (const core::dsp::DspBuffer& audio, const int factor, const bool bypassed,
                                    const core::dsp::DspBuffer& metering) noexcept
{
    // The feeder always passes one fixed block and the factor the chain was built for; anything
    // else is a caller's fault.
    jassert (factor == chainFactorIndex);
    const int length = getFixedBlockLength();
    jassert (audio.getNumSamples() == length);
    if (audio.getNumSamples() != length)
        return;
    if (length == 16)
        processBlock<16> (audio, factor, bypassed, metering);
    else if (length == 64)
        processBlock<64> (audio, factor, bypassed, metering);
    else if (length == 8)
        processBlock<8> (audio, factor, bypassed, metering);
}

StageTraces NormalProcessor::getStageTraces() const noexcept
{
    const auto& capture = telemetry.grCapture;
    StageTraces traces;
    traces.values = { capture.blockGains[GainReductionCapture::combinedTrace].data(),
                      capture.blockGains[GainReductionCapture::limiterTrace].data(),
                      capture.blockOutputPeaks.data(),
                      capture.blockGains[GainReductionCapture::inputGainTrace].data(),
                      capture.blockTraces[0].data(),
                      capture.blockTraces[1].data() };
    traces.produced = capture.active;
    traces.trace2Produced = capture.outputPeaksValid;
    return traces;
}

std::array<float, 8> NormalProcessor::getBlockGainReduction() const noexcept
{
    return telemetry.gainReductionReadouts;
}

PreparedChain::MeterReadouts NormalProcessor::getMeterReadouts() const noexcept
{
    MeterReadouts r;
    r.gainReductionMaxima = fixedBlocks.gainReductionMaxima;
    r.sampleRate = baseSpec->sampleRate;
    // The Calm stage's delay is min (N / 2, look-ahead) of its spectral EQ.
    r.delayA = calm.spectralEq.analyzer.frameSize / 2;
    r.delayB = calm.spectralEq.settings.lookahead;
    r.postSaturationLatency = getPostSaturationLatency();
    r.truePeakLatency = getTruePeakLatency();
    r.truePeakOn = truePeak;
    r.fast = fastFlag;
    r.available = true;
    return r;
}

double NormalProcessor::getBuildSampleRate() const noexcept
{
    // The base spec's rate is set by the build, before publication, and stays.
    return baseSpec->sampleRate;
}

const PreparedChain::StrictTruePeakRecord* NormalProcessor::readStrictTruePeakRecord() noexcept
{
    return telemetry.meterRecordBuffer.read();
}

const ChainDisplayRecord* NormalProcessor::readDisplayRecord() noexcept
{
    return telemetry.displayRecordBuffer.read();
}

const ChainStereoRecord* NormalProcessor::readStereoRecord() noexcept
{
    return telemetry.stereoRecordBuffer.read();
}

void NormalProcessor::resetStrictTruePeakReadouts() noexcept
{
    telemetry.resetPeakHolds();
    telemetry.requestMeterReset();
}
} // namespace Tessel2
