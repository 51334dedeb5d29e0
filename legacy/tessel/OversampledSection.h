#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/tessel/TapeHysteresis.h"
#include "legacy/tessel/UpsamplingStage.h"

namespace Tessel2::legacy
{
class TelemetrySink;
}

namespace tessel2_legacy_tessel
{
class Processors;

namespace params
{
class Parameters;
}

/** The first edition's oversampled section up to the Loud stages, in the block's order: the
    upsampling stage, Thick, the High EQ, the tape model with the tape EQ, and Clean with the DC
    blocker (steps 13 to 17 of the engine's block, which runs them through this).

    Audio thread only; nothing allocates. */
struct OversampledSection
{
    /** What the section's stages read once per block, from the parameters and the ducker's
        applied switches. */
    struct BlockValues
    {
        TapeBlockValues tape;
        double thickDrive = 0.7;
        float appliedTapeOn = 0.0f;
        float appliedLoudOn = 0.0f;
        int appliedMonitorMode = 0;
    };

    [[nodiscard]] static BlockValues blockValues (const params::Parameters& parameters, float appliedTapeOn, float appliedLoudOn,
                                                  int appliedMonitorMode) noexcept;

    /** [audio thread] Upsamples `main` and, when the block runs the oversampled section, processes
        the oversampled view through Thick, the High EQ, the tape stages and Clean. The result says
        how the block goes on (the Loud section, or the base-rate limiter, or nothing). */
    [[nodiscard]] static UpsamplingStage::Result process (Processors& engine, const core::dsp::DspBuffer& main,
                                                          Tessel2::legacy::TelemetrySink* sink, const BlockValues& values) noexcept;
};
} // namespace tessel2_legacy_tessel
