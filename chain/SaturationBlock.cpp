// The chain's saturation block, the first stage of the oversampled section: the Aura drive, then
// the Thick stage, with the saturation-response hand-off around the Thick stage and its power
// capture into the gain-reduction capture's saturation traces.
#include "chain/NormalProcessor.h"

#include <algorithm>

namespace Tessel2
{
void NormalProcessor::processSaturationBlock (const core::dsp::DspBuffer& block, int k, bool thickOn) noexcept
{
    const auto& p = sectionParams;
    const int exponent = std::clamp (k, 0, 3);

    // A. Aura drive.
    auraDrive->process (block, exponent, AuraDrive::amountFor (p.toneOn, p.boxTone));

    // B. What enters the Thick stage goes to the saturation analyser.
    std::int32_t slot = -1;
    if (residualSink != nullptr && saturationCaptureWanted)
        slot = residualSink->acquireSlot (block, exponent, this, false, thickOn);

    // T. Thick stage, its power traces written at the base rate behind the Body compressor.
    ThickStage::Parameters thick;
    thick.mood = p.thickMood;
    thick.drive = p.thickDrive;
    thick.tone = p.thickTone;
    thick.on = thickOn;
    thick.smooth = p.smooth >= 0.5f;

    ThickStage::PowerCapture power;
    if (auto& capture = telemetry.grCapture; capture.active)
    {
        power.capture = &capture;
        power.decimation = 1 << exponent;
        power.offset = std::max (0, getPostSaturationLatency (bodyLatency()));
    }
    thickStage->process (block, thick, power);

    // T15. And what leaves the block completes the slot, two samples behind its input.
    if (slot != -1 && residualSink != nullptr)
        residualSink->commitDelayedSlot (slot, block);
}
} // namespace Tessel2
