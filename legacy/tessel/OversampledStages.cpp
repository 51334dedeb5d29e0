// The first edition's oversampled section: upsampling, Thick saturation, High EQ, tape hysteresis
// and tape EQ, Clean and DC removal (steps 13 to 17 of the block).
//
// Until the section is built, the block stays at the base rate: the oversampled view is the
// block itself and the stages leave it alone.

#include "legacy/tessel/Processors.h"

namespace tessel2_legacy_tessel
{
bool Processors::upsampleForSaturation (BlockContext& b) noexcept
{
    // Not built yet: reads `upsamplingEngine`, writes `b.oversampled`, calls
    // `beginSaturationCapture` on `b.sink`.
    b.oversampled = b.main;
    return true;
}

void Processors::processThick (BlockContext& b) noexcept
{
    // Not built yet: `thick`, `thickMix`, `thickState`, `evenState`, `halfSampleDelays` on
    // `b.oversampled`; `endSaturationCapture` on `b.sink`.
    (void) b;
}

void Processors::processHighEq (BlockContext& b) noexcept
{
    // Not built yet: `highEq`, `highOn`, `highEqFilters`, `highEqBiquads` on `b.oversampled`.
    (void) b;
}

void Processors::processTapeHysteresis (BlockContext& b) noexcept
{
    // Not built yet: `tapeMix`, `tapeStereo` / `tapeMono` (by `b.stereo`) on `b.oversampled`.
    (void) b;
}

void Processors::processTapeEq (BlockContext& b) noexcept
{
    // Not built yet: `tapeEqFilters` on `b.oversampled`.
    (void) b;
}

void Processors::processClean (BlockContext& b) noexcept
{
    // Not built yet: `clean`, `cleanMix`, `cleanFilters`, `dcFilters` on `b.oversampled`.
    (void) b;
}
} // namespace tessel2_legacy_tessel
