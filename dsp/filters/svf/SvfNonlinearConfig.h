#pragma once

#include "dsp/filters/design/FilterDesignSpec.h"

#include <array>
#include <cstdint>

namespace core::dsp::modern_filter_detail
{
/** Bits of SvfNonlinearConfig::flags. */
struct SvfNonlinearFlags
{
    enum : std::int32_t
    {
        active = 1 << 0,
        feedbackOnLinear = 1 << 8, ///< feedback handling asked for on a linear (kind 0 or 1) structure
        feedbackStyle = 1 << 16,   ///< kind 0 uses saturatedSvfTick (nonlinear feedback paths)
        stageDrive = 1 << 24       ///< kind 0 uses drivenSvfTick (driven input and states)
    };
};

/** What the nonlinear ticks read, derived once from a filter's nonlinearity settings, its
    nonlinearity mode and its installed structure kind (deriveNonlinearConfig). A plain record,
    written on the designing thread and read by the audio thread's ticks. */
struct SvfNonlinearConfig
{
    std::int32_t flags = 0;
    bool driveInput = false;
    bool driveState1 = false;
    bool driveState2 = false;
    std::int32_t newtonIterations = 2; ///< 1 or 2
    std::array<float, 4> stageAmounts {};
    float effectiveAmount = 0.0f;
    std::array<float, 4> curve {};     ///< feedback shaping: damping drive, damping blend, damping offset, second-path drive
    float secondaryMix = 0.0f;
    float bias = 0.0f;                 ///< -1 .. 1

    [[nodiscard]] bool isActive() const noexcept { return (flags & SvfNonlinearFlags::active) != 0; }
    [[nodiscard]] bool isFeedbackStyle() const noexcept { return (flags & SvfNonlinearFlags::feedbackStyle) != 0; }

    [[nodiscard]] constexpr bool operator== (const SvfNonlinearConfig&) const noexcept = default;
};

/** 0 for v < 0 and for NaN, else min (v, 1). */
[[nodiscard]] inline float clamp01 (const float v) noexcept
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

/** v limited to [-1, 1]; NaN gives 0 (no bias). */
[[nodiscard]] inline float clampBias (const float v) noexcept
{
    return v != v ? 0.0f : (v > -1.0f ? (v < 1.0f ? v : 1.0f) : -1.0f);
}

/** Derives the tick configuration. The nonlinear structure kinds (2 to 4) force the
    feedback-style mode 2 whenever a mode is set; the settings are active only with a mode, a
    shape, a positive drive and some amount. */
[[nodiscard]] SvfNonlinearConfig deriveNonlinearConfig (const SvfNonlinearSettings& settings, std::int32_t mode,
                                                        std::int32_t structureKind) noexcept;
} // namespace core::dsp::modern_filter_detail
