#pragma once

#include "dsp/filters/DspBuffer.h"

namespace Tessel2
{
/** Where a bypass crossfade stands: `position` 0 is fully processed, 1 fully dry; `step` is the
    change of position per sample. A chain builds it as (0, 1) and then gives it a 10 ms step. */
struct BypassCrossfadeState
{
    float position = 0.0f;
    float step = 1.0f;
};

/** Moves `wet` sample by sample towards `dry` (`toDry`) or back towards itself, and carries
    `copy` (may be null) along with the same weights. Per sample the position moves first
    (clamped to [0, 1]), then each channel becomes wet + (dry - wet) x position, and the copy
    copy + (dry - copy) x position. The dry block is the latency-aligned input, so switching
    never moves the signal in time.

    The views are addressed with their own offsets. `dry` (and `copy`) should have at least the
    wet view's channels and samples; only what all of them hold is mixed, but the position always
    moves by the wet view's sample count (also when it has no channels). Returns that count.

    [audio thread] No allocation. The first edition's engine uses it with a state of its own. */
long applyBypassCrossfade (BypassCrossfadeState& state, const core::dsp::DspBuffer& wet, const core::dsp::DspBuffer& dry,
                           bool toDry, const core::dsp::DspBuffer* copy) noexcept;
} // namespace Tessel2
