#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/core/dsp/DCFilter.h"
#include "legacy/core/dsp/SVFilter.h"

#include <array>

namespace tessel2_legacy_tessel
{
class Processors;

/** The first edition's Clean circuit ("Remove a build up of sound in the low-mids (muddiness).")
    and its DC removal, on the oversampled view after the tape stages: with `clean` on, a 200 Hz
    bell cuts `cleanMix` dB (0.1..2; its damping stays as prepared, only the gain follows); the DC
    blocker always runs. With `clean` off the bell's states freeze.

    Audio thread only; nothing allocates. */
struct CleanStage
{
    /** [audio thread] The stage over up to two channels of `block` in place. */
    static void process (std::array<tessel2_legacy_core::dsp::SVFilter, 2>& bells, std::array<tessel2_legacy_core::dsp::DCFilter, 2>& dcFilters,
                         const core::dsp::DspBuffer& block, bool cleanOn, float cleanMix) noexcept;

    /** [audio thread] The stage on the engine's members, with `clean` and `cleanMix` read from its
        parameters. */
    static void process (Processors& engine, const core::dsp::DspBuffer& block) noexcept;
};
} // namespace tessel2_legacy_tessel
