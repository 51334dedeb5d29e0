/*
 * Derives the tape values that a block's stages share, and runs the hysteresis model and then the
 * tape EQ in place, so the EQ filters the model's output.
 */
#include "legacy/tessel/TapeHysteresis.h"

#include "legacy/tessel/Processors.h"
#include "legacy/tessel/TapeEq.h"

namespace tessel2_legacy_tessel
{
TapeBlockValues TapeBlockValues::of (float tapeMix) noexcept
{
    TapeBlockValues v;
    v.u = 0.75f * tapeMix + 0.25f;
    const float u2 = v.u * v.u;
    // 0.0625 is 0.25^2, so t is 0 at tapeMix 0 and 0.8 x 0.9375 = 0.75 at tapeMix 1.
    v.t = 0.8f * std::max (0.0f, u2 - 0.0625f);
    // Reaches its cap at u = 0.5, a tapeMix of one third.
    v.m = std::min (4.0f * u2, 1.0f);
    return v;
}

void TapeHysteresis::process (Processors& engine, const core::dsp::DspBuffer& block, int mainChannels, float appliedTapeOn,
                              const TapeBlockValues& values) noexcept
{
    if (! isApplied (appliedTapeOn) || mainChannels <= 0)
        return;
    if (mainChannels == 2)
        process (engine.tapeStereo, block, values);
    else
        process (engine.tapeMono, block, values);
    TapeEq::process (engine.tapeEqFilters, block, values);
}
} // namespace tessel2_legacy_tessel
