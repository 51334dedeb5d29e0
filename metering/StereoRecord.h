#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

namespace Tessel2
{
/** The stereo scope and its correlation and balance readouts, as the chain publishes them about
    30 times a second and the telemetry writer sends them. Trivially copyable (it crosses a
    TripleBuffer); all zero before the first. */
struct StereoRecord
{
    static constexpr int maxPoints = 64;

    std::array<float, maxPoints> left {};
    std::array<float, maxPoints> right {};
    std::uint64_t pointCount = 0;
    float correlation = 0.0f;
    float balance = 0.0f;
    float delayMs = 0.0f;
    std::uint64_t revision = 0;
    bool active = false;
};
static_assert (std::is_trivially_copyable_v<StereoRecord>);
} // namespace Tessel2
