// The chain reset: every stage back to the state in which it plays its first block.

#include "chain/NormalProcessor.h"

#include "metering/PlcTelemetry.h"

namespace Tessel2
{
void NormalProcessor::resetChain() noexcept
{
    using P = NormalChainParameters;

    // The switches the state machines are put into come from the parameters as they are now.
    truePeak = params->truePeakOn();
    loudParams = LoudParameters::fromValues (params->plain (P::loudOn), params->plain (P::limit), params->plain (P::releaseHold),
                                             params->plain (P::smooth), params->plain (P::tape));
    const float thickTone = params->plain (P::thickTone);
    sectionParams.thickTone = thickTone > 0.0f ? std::min (thickTone, 1.0f) : 0.0f;

    // The feeder's reduction maxima, and the limiter analysis' epoch: no slot filled before the
    // reset is continued or analysed after it.
    fixedBlocks.gainReductionMaxima.fill (0.0f);
    if (auto* capture = fixedBlocks.plcCapture)
        capture->captureGeneration.fetch_add (1, std::memory_order_acq_rel);

    // Dry path, bypass and meters.
    dryDelay->reset();
    bypassFade.position = params->isOn (P::normalPass) ? 1.0f : 0.0f;
    inputMeter->reset();
    outputMeter->reset();
    outputLoudness.reset();
    dryLoudness.reset();
    unityOffsetDb = 0.0f;

    // The oversampled section (alignment, saturation block with the Thick reset, the loud
    // stage's clipper, the DC filters; the next adopted engine is reset before use), then the
    // Body compressor: a Fast chain's releases fast for its first 25 ms.
    resetOversampledSection();
    if (fastFlag)
    {
        bodyHoldCounter = static_cast<int> (25.0 * oversampledSpec->samplesPerMillisecond);
        bodyFastCompressor->reset();
        bodyFastMonoCompressor->reset();
    }
    else if (bodyClimiter != nullptr)
    {
        bodyClimiter->reset();
    }

    // The loud path: both loud Climiters, both clippers, the final-stage delay, the true-peak
    // states, the strict limiter and the final stage's mode for the current switches.
    resetLoudPath (truePeak);
    preFinalTruePeakState->clearState();
    lastLog2 = -1;
    currentLog2 = 0;
    truePeakWasOn = false;

    for (auto& compressor : compressors)
        compressor.reset();
    telemetry.resetReadouts();

    if (oversampling.engine != nullptr)
        oversampling.engine->reset();

    // Tone, tape, Multi, Silk, Glow, Calm, Clean.
    tone.resetToneSystem();
    tone.resetToneBands();
    tone.resetTape();
    tapeActive = false;
    multiStage.reset();
    silkStage.reset();
    glow.resetGlowStage();
    calm.reset();
    tone.cleanBand.reset();
}

void NormalProcessor::resetCaptureBuffers() noexcept
{
    telemetry.resetCapture();
}

void NormalProcessor::resetTelemetryMeters() noexcept
{
    inputMeter->reset();
    outputMeter->reset();
}
} // namespace Tessel2
