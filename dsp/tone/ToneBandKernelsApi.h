#pragma once

#include "dsp/tone/ToneBandStage.h"

namespace core
{
class SpecWrappedSemFilter;
}

/** The per-sample kernels of the band's modes 1, 4, 5 and 6, which the band's processing calls.
    All of them run on the band's thread and never allocate, lock or throw. */
namespace Tessel2
{
// Mode 1: one state-variable stage. The one-channel step uses the stage's one-channel states,
// the pair step the two lanes' states; the pair step gives each lane what the one-channel step
// gives it from the same state.
[[nodiscard]] float processStage (ToneBandStage& stage, float x) noexcept;
void processStagePair (ToneBandStage& stage, float& x0, float& x1) noexcept;

/** What a mode-4 settings application hands to each SemFilter, worked out from the snapshot. */
struct SemFilterApply
{
    float cutoffHz = 1000.0f;
    float q = 0.71f;
    float saturationAmount = 0.0f; ///< 0 .. 1
    float secondAmount = 0.0f;     ///< 0 .. 1
    float bias = 0.0f;             ///< -1 .. 1
    float drive = 1.0f;            ///< >= 0, the linear gain before the core
    bool normalise = true;
    float outputGain = 1.0f;       ///< 1 / max (drive, 1) when normalising, else 1
    int character = 6;             ///< Newton iterations, 1 .. 6
    float morph = 0.5f;            ///< 0 .. 1
    int tap = 0;                   ///< 0 notch, else band-pass
};

// Mode 4: the two SemFilters.
/** Sets cutoff, Q and the smoothed parameters of one filter from the values. */
void applySemFilterSettings (core::SpecWrappedSemFilter& filter, const SemFilterApply& values) noexcept;
/** The filter's block kernel, in place over `count` samples of one channel. */
void processSemFilterBlock (core::SpecWrappedSemFilter& filter, float* samples, int count) noexcept;
/** Whether any of the filter's smoothed parameters still moves. */
[[nodiscard]] bool isSemFilterMoving (const core::SpecWrappedSemFilter& filter) noexcept;
/** Refreshes the derived design values once for a block in which nothing moves. */
void refreshSemFilterDesign (core::SpecWrappedSemFilter& filter) noexcept;
/** Whether the two filters may run linked: enabled, the same linear design, equal input memories. */
[[nodiscard]] bool semFiltersLinkable (const core::SpecWrappedSemFilter& a, const core::SpecWrappedSemFilter& b) noexcept;
/** One linked linear sample of both filters; false (nothing changed) when an input or a state
    does not allow it. */
[[nodiscard]] bool stepSemFilterPair (core::SpecWrappedSemFilter& a, core::SpecWrappedSemFilter& b, float& x0, float& x1) noexcept;
/** One sample of one filter: its per-sample step and its output. */
[[nodiscard]] float stepSemFilter (core::SpecWrappedSemFilter& filter, float x) noexcept;

// Mode 5: the ladder. The pair form returns false, storing nothing, when a value of the sample
// is not finite; the one-channel step then restarts a channel whose output or states are not
// finite from rest and gives 0 for that sample.
[[nodiscard]] bool processLadderPair (ToneBandLadder& ladder, float& x0, float& x1, float cutoffHz, float resonance) noexcept;
[[nodiscard]] float processLadderSample (ToneBandLadder& ladder, int channel, float x, float cutoffHz, float resonance) noexcept;

// Mode 6: the coupled ladder. The pair form returns false, storing nothing, when an output is
// not finite; the one-channel step clears the channel and gives 0.
[[nodiscard]] bool processCoupledLadderPair (ToneBandCoupledLadder& ladder, float& x0, float& x1, float cutoffHz, float resonance) noexcept;
[[nodiscard]] float processCoupledLadderSample (ToneBandCoupledLadder& ladder, int channel, float x, float cutoffHz, float resonance) noexcept;
} // namespace Tessel2
