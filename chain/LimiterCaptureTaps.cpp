/*
 * Turns a stage's figures into capture-slot calls on the telemetry object and keeps no state of
 * its own. The caller opens a tap before the stage overwrites its block, then passes the returned
 * slot to the later calls, ending with close on the processed block. That slot number is the only
 * link between them.
 */
#include "chain/LimiterCaptureTaps.h"

#include "metering/PlcTelemetry.h"

namespace Tessel2
{
int LimiterCaptureTaps::openLoudStage (PlcTelemetry* plc, const core::dsp::DspBuffer& block, const void* chain, int factor,
                                       int climiterLookAheadSamples, bool insideOversampledSection, bool fastChain,
                                       bool loudOn) noexcept
{
    if (plc == nullptr)
        return -1;
    // With a look-ahead of 64 the stress look-ahead is 68, and the delay is 68 too, or 70 inside
    // the oversampled section.
    const int stressLookAhead = climiterLookAheadSamples + loudStageExtraDelay;
    const int delay = stressLookAhead + (insideOversampledSection ? oversampledExtraDelay : 0);
    return plc->beginCaptureSlot (block, loudStageSet, factor, delay, chain, stressLookAhead, block.getNumSamples(),
                                  static_cast<std::uint8_t> (fastChain ? 1 : 0), loudOn);
}

void LimiterCaptureTaps::writeLoudStageDrive (PlcTelemetry* plc, int slot, const core::dsp::DspBuffer& driven) noexcept
{
    if (plc != nullptr && slot >= 0)
        plc->writeStressInput (slot, driven);
}

int LimiterCaptureTaps::openFinalStage (PlcTelemetry* plc, const core::dsp::DspBuffer& block, const void* chain,
                                        bool truePeakOn, int strictLimiterLookAheadSamples) noexcept
{
    if (plc == nullptr)
        return -1;
    const int delay = truePeakOn ? strictLimiterLookAheadSamples : finalStagePlainDelay;
    return plc->beginCaptureSlot (block, finalStageSet, 1, delay, chain, 0, 0, 0, false);
}

void LimiterCaptureTaps::close (PlcTelemetry* plc, int slot, const core::dsp::DspBuffer& block) noexcept
{
    if (plc != nullptr && slot >= 0)
        plc->completeCaptureSlot (slot, block);
}
} // namespace Tessel2
