// The first edition's output stages: the output telemetry, unity matching and output gain,
// output metering, level compensation, monitor modes and the bypass crossfade (steps 23 to 29 of
// the block).
//
// Until the oversampled, Loud and output stages run in the block, the engine's output is its dry
// copy (the input delayed by exactly the latency it reports), so that a host's delay compensation
// stays right; the earlier stages still run on the block. The caller's second half (the metering
// signal) receives a copy of the output.

#include "legacy/tessel/Processors.h"

#include <algorithm>

namespace tessel2_legacy_tessel
{
void Processors::publishOutputTelemetry (BlockContext& b) noexcept
{
    // Not built yet: `recordSamplePeaks` with `b.main` and `publishDisplayRecord` with the
    // finished `b.curve` on `b.sink`.
    (void) b;
}

void Processors::processUnityAndOutputGain (BlockContext& b) noexcept
{
    // Not built yet: `unityActive`, `unityInputLoudness`, `unityOutputLoudness`,
    // `unityOffsetLu`, `outputGain` (lane 1 of `gainSmoothers`) with `b.dry`; chooses
    // `b.output`. For now the dry copy becomes the output, and the copy of it into `b.aux`.
    const int dryChannels = std::min (b.main.getNumChannels(), b.dry.getNumChannels());
    const int dryLength = std::min (b.main.getNumSamples(), b.dry.getNumSamples());
    for (int ch = 0; ch < dryChannels; ++ch)
        std::copy_n (b.dry.getReadPointer (ch), dryLength, b.main.getWritePointer (ch));
    if (b.aux == nullptr)
        return;
    const int channels = std::min (b.main.getNumChannels(), b.aux->getNumChannels());
    const int n = std::min (b.main.getNumSamples(), b.aux->getNumSamples());
    for (int ch = 0; ch < channels; ++ch)
        std::copy_n (b.main.getReadPointer (ch), n, b.aux->getWritePointer (ch));
}

void Processors::processOutputMetering (BlockContext& b) noexcept
{
    // Not built yet: `meteringOn`, `meterOversampler`, `outputLoudnessStereo` /
    // `outputLoudnessMono` (by `b.stereo`), the readouts, on `b.output`.
    (void) b;
}

void Processors::processLevelCompensation (BlockContext& b) noexcept
{
    // Not built yet: `unity`, `latencyDelay`, lane 2 of `gainSmoothers` on `b.output`.
    (void) b;
}

void Processors::processMonitorModes (BlockContext& b) noexcept
{
    // Not built yet: `b.monitorMode`, `monitorRamp`, `bandLimitFilters`, the monitor convolvers
    // on `b.output`.
    (void) b;
}

void Processors::processBypassCrossfade (BlockContext& b) noexcept
{
    // Not built yet: `bypassFade` toward `b.dry` while `b.pass`, on `b.output` (and `b.aux`).
    (void) b;
}

void Processors::finishBlockMetering (BlockContext& b, const Tessel2::TruePeakReadouts& readouts) noexcept
{
    // Not built yet: the meters of a passed block; `setTruePeakReadouts` with `readouts` on
    // `b.sink`.
    (void) b;
    (void) readouts;
}
} // namespace tessel2_legacy_tessel
