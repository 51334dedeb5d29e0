#pragma once

#include "dsp/filters/DspBuffer.h"

#include <array>
#include <cstdint>

namespace Tessel2
{
/** The final stage's modes: a plain 2-sample delay, the clipper (inter-sample clipper, then a
    hard clip at 0 dBFS), the strict true-peak limiter. */
enum FinalStageMode : std::int32_t
{
    finalStageDelayOnly = 0,
    finalStageClipper = 1,
    finalStageTruePeak = 2
};

/** The final stage's mode and its change. A change between the delay and the clipper first runs
    the new mode for `warmupLength` samples on `fadeBuffer` (unheard), then crossfades linearly
    over `fadeLength` samples; a running change always completes before a new mode is taken up.

    Sized on the chain's building thread (`prepare` allocates the fade buffer); read and written
    on the audio thread only. */
struct FinalStageSwitch
{
    /** A second rendering of the block while the mode changes: channels x blockLength. */
    core::dsp::DspBuffer fadeBuffer;
    bool fadeBufferPresent = false;
    /** The chain's fixed block length this record serves (16 in Fast chains, else 64). */
    int blockLength = 0;
    std::int32_t currentMode = finalStageDelayOnly;
    std::int32_t targetMode = finalStageDelayOnly;
    /** llround (0.01 fs) and llround (0.025 fs). */
    std::int64_t warmupLength = 0;
    std::int64_t fadeLength = 0;
    std::int64_t warmupRemaining = 0;
    std::int64_t fadePosition = 0;

    /** [building thread] The fade buffer for `channels` x `blockLength` (built and cleared) and
        the two lengths for `sampleRate`; the modes and counters are left alone. Throws
        std::bad_alloc. */
    void prepare (int channels, int fixedBlockLength, double sampleRate);

    /** Both modes to `mode`, counters 0. [audio thread] */
    void setMode (std::int32_t mode) noexcept
    {
        currentMode = targetMode = mode;
        warmupRemaining = 0;
        fadePosition = 0;
    }

    [[nodiscard]] bool isChanging() const noexcept { return currentMode != targetMode; }
};

/** The final stage's six readouts in the meter record's order (true peak and sample peak in
    dBFS, gain reduction and safety reduction in dB, release used, release scale): the strict
    limiter's in mode 2, these idle values otherwise. */
inline constexpr std::array<float, 6> idleFinalStageReadouts { -100.0f, -100.0f, 0.0f, 0.0f, 0.0f, 1.0f };
} // namespace Tessel2
