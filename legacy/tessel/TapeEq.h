#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/core/dsp/SVFilter.h"
#include "legacy/tessel/TapeHysteresis.h"

#include <array>

namespace tessel2_legacy_tessel
{
/** The tone part of the first edition's Tape circuit, after the tape model on the oversampled
    view: a low cut (section 0), a small high bell (2) and a head bump of five low bells (3 to 7),
    eight sections a channel in `tapeEqFilters` (element 8c + s; section 1 belongs to the clip
    stage). The settings follow `tapeMix` directly and jump at block boundaries (no ramp).

    The bells keep the damping they were prepared with when only their gain moves, except the
    head-bump peak s3, whose damping is recomputed every block from its Q and the gain it held
    before the block's update.

    Audio thread only; double precision inside, nothing allocates. */
struct TapeEq
{
    /** The settings of one block. Gains in dB (A = 10^(0.025 dB)), cutoffs in Hz. */
    struct Settings
    {
        float lowCutHz = 45.0f;
        float highBellDb = 0.0f;
        /** s3: cutoff, Q and the damping rule: 1.4144271226587684 / A at `tapeMix` 0, else
            1 / (Q A). */
        double bumpHz = 49.7;
        double bumpQ = 0.7070000171661377;
        bool bumpDampingFromQ = false;
        float bumpDb = 0.0f;
        /** s4 to s7. */
        std::array<float, 4> bellDb {};
    };

    [[nodiscard]] static Settings settingsFor (const TapeBlockValues& values) noexcept;

    /** Applies `settings` to the eight sections of one channel (`sections` points at section 0). */
    static void update (tessel2_legacy_core::dsp::SVFilter* sections, const Settings& settings) noexcept;

    /** [audio thread] The sections of each channel (up to two) in series over `block` in place,
        after updating them for `values`. */
    static void process (std::array<tessel2_legacy_core::dsp::SVFilter, 16>& filters, const core::dsp::DspBuffer& block,
                         const TapeBlockValues& values) noexcept;
};
} // namespace tessel2_legacy_tessel
