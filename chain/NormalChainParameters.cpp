/*
 * Describes the normal engine's parameters in a table and resolves reads of them. A read turns its
 * Id into an index that serves the bindings, the stored values and the table alike, so the rows
 * must keep the order of the Id enum. A binding wins over the stored value. Stored values are in
 * plain units while a host parameter holds 0 .. 1, so plain converts the bound side and normalised
 * converts the stored side.
 */
#include "chain/NormalChainParameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>

namespace Tessel2
{
// The normal engine's parameters as "common/Parameters.json" describes them (a switch 0 .. 1,
// a choice 0 .. its last index). A processor test checks this table against the embedded one.
const std::array<NormalChainParameters::Description, NormalChainParameters::count> NormalChainParameters::descriptions { {
    { "normal_pass", 0.0f, 0.0f, 1.0f },
    { "stereo_link", 0.0f, 0.0f, 1.0f },
    { "dc_filter", 1.0f, 0.0f, 1.0f },
    { "in_gain", 0.0f, -24.0f, 24.0f },
    { "out_gain", -0.1f, -24.0f, 0.0f },
    { "limit", 0.0f, 0.0f, 24.0f },
    { "body_on", 1.0f, 0.0f, 1.0f },
    { "body", 0.0f, 0.0f, 100.0f },
    { "release_hold", 50.0f, 0.0f, 100.0f },
    { "wide", 0.0f, 0.0f, 1.0f },
    { "glow_on", 1.0f, 0.0f, 1.0f },
    { "glow", 0.0f, 0.0f, 100.0f },
    { "silk", 0.0f, 0.0f, 3.0f },
    { "low", 0.0f, -6.0f, 6.0f },
    { "mid", 0.0f, -6.0f, 6.0f },
    { "high", 0.0f, -6.0f, 6.0f },
    { "low_on", 1.0f, 0.0f, 1.0f },
    { "mid_on", 1.0f, 0.0f, 1.0f },
    { "high_on", 1.0f, 0.0f, 1.0f },
    { "wide_on", 1.0f, 0.0f, 1.0f },
    { "loud_on", 1.0f, 0.0f, 1.0f },
    { "midEqSelect", 0.5f, 0.0f, 1.0f },
    { "tone_on", 1.0f, 0.0f, 1.0f },
    { "box_tone", 60.0f, 0.0f, 100.0f },
    { "clean", 0.0f, 0.0f, 1.0f },
    { "clean_mix", 0.0f, 0.0f, 100.0f },
    { "calm", 0.0f, 0.0f, 1.0f },
    { "calm_mix", 0.0f, 0.0f, 100.0f },
    { "multi_l", 10.0f, -24.0f, 10.0f },
    { "multi_m", 10.0f, -24.0f, 10.0f },
    { "multi_h", 10.0f, -45.2f, 10.0f },
    { "smooth", 0.0f, 0.0f, 1.0f },
    { "smooth_amount", 0.5f, 0.0f, 1.0f },
    { "tape", 0.0f, 0.0f, 1.0f },
    { "tape_style", 0.5f, 0.0f, 1.0f },
    { "tape_amount", 50.0f, 0.0f, 100.0f },
    { "thick_on", 1.0f, 0.0f, 1.0f },
    { "thick_mood", 0.0f, 0.0f, 1.0f },
    { "thick_drive", 0.0f, 0.0f, 100.0f },
    { "thick_tone", 0.5f, 0.0f, 1.0f },
    { "unity", 0.0f, 0.0f, 1.0f },
} };

NormalChainParameters::NormalChainParameters() noexcept
{
    for (std::size_t i = 0; i < stored.size(); ++i)
        stored[i] = descriptions[i].defaultValue;
}

float NormalChainParameters::plain (Id id) const noexcept
{
    const auto index = static_cast<std::size_t> (id);
    if (const auto* parameter = bound[index])
        return parameter->convertFrom0to1 (parameter->getValue());
    return stored[index];
}

float NormalChainParameters::normalised (Id id) const noexcept
{
    const auto index = static_cast<std::size_t> (id);
    if (const auto* parameter = bound[index])
        return parameter->getValue();
    // The mapping is linear over the table's range: in_gain stored at 12 gives (12 + 24) / 48 =
    // 0.75. setValue does not limit what it stores, hence the clamp, and a row without a span
    // gives 0 instead of dividing by zero.
    const auto& d = descriptions[index];
    const float span = d.maximum - d.minimum;
    return span > 0.0f ? std::clamp ((stored[index] - d.minimum) / span, 0.0f, 1.0f) : 0.0f;
}

int NormalChainParameters::choiceIndex (Id id) const noexcept
{
    const float value = plain (id);
    // lround has no specified result for NaN or infinity, so those read as index 0. Halves round
    // away from zero (1.5 gives 2), and the index is not held to the choice's range.
    return std::isfinite (value) ? static_cast<int> (std::lround (value)) : 0;
}

const NormalChainParameters& NormalChainParameters::defaults() noexcept
{
    // Constructed at the first call, once even when several threads arrive together.
    static const NormalChainParameters block;
    return block;
}
} // namespace Tessel2
