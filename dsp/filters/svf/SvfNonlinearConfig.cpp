/*
 * Boils a filter's nonlinearity settings down to the flat record that the per-sample ticks read.
 * An effective mode is resolved first and decides the flags and the Newton step count; the flags
 * then gate the three drive switches. Amounts and curve values are filled even when the record is
 * inactive, so readers have to test the active flag.
 */
#include "dsp/filters/svf/SvfNonlinearConfig.h"

#include <algorithm>

namespace core::dsp::modern_filter_detail
{
namespace
{
    bool isNonlinearKind (const std::int32_t kind) noexcept
    {
        return kind == 2 || kind == 3 || kind == 4;
    }
} // namespace

SvfNonlinearConfig deriveNonlinearConfig (const SvfNonlinearSettings& s, const std::int32_t mode,
                                          const std::int32_t kind) noexcept
{
    // Mode 0 wins over the kind: kind 3 stays at 0 with mode 0 but becomes 2 with mode 1, while
    // kind 0 keeps mode 3.
    const std::int32_t effectiveMode = mode == 0 ? 0 : (isNonlinearKind (kind) ? 2 : mode);
    const bool active = effectiveMode != 0 && s.shape != 0 && s.drive > 0.0f
                        && std::max ({ clamp01 (s.amount), clamp01 (s.amountFloor), clamp01 (s.secondaryAmount) }) > 0.0f;
    const bool feedbackStyle = effectiveMode == 2 || effectiveMode == 3 || s.shape == 4;

    SvfNonlinearConfig c {};
    if (active)
    {
        c.flags |= SvfNonlinearFlags::active;
        if (! isNonlinearKind (kind) && s.feedbackFlag && (mode == 2 || mode == 3 || s.shape == 4))
            c.flags |= SvfNonlinearFlags::feedbackOnLinear;
        c.flags |= feedbackStyle ? SvfNonlinearFlags::feedbackStyle : SvfNonlinearFlags::stageDrive;
    }

    const float amount = clamp01 (s.amount);
    for (std::size_t i = 0; i < c.stageAmounts.size(); ++i)
        c.stageAmounts[i] = clamp01 (s.stageWeights[i] * amount);

    const bool stageDrive = s.drive > 0.0f && (c.flags & SvfNonlinearFlags::stageDrive) != 0;
    c.driveInput = stageDrive && c.stageAmounts[0] > 0.0f;
    c.driveState1 = stageDrive && c.stageAmounts[1] > 0.0f;
    c.driveState2 = stageDrive && c.stageAmounts[2] > 0.0f;
    c.newtonIterations = effectiveMode == 2 ? 1 : 2;

    const float m = std::max (amount, clamp01 (s.amountFloor));
    const float secondary = clamp01 (s.secondaryAmount);
    const float drive = s.drive > 0.0f ? s.drive : 0.0f;
    c.effectiveAmount = m;
    // A drive of zero or below zeroes the first and last entries. With m = 1, secondary = 0 and
    // drive = 2 the curve is { 10, 0.95, 0.08, 0.5 }.
    c.curve = { (4.5f * m + 0.5f) * drive, std::min (0.95f * m, 0.95f), 0.08f * m * m, (2.75f * secondary + 0.25f) * drive };
    c.secondaryMix = std::min (0.8f * secondary, 0.8f);
    c.bias = clampBias (s.bias);
    return c;
}
} // namespace core::dsp::modern_filter_detail
