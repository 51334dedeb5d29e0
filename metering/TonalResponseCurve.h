#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

namespace Tessel2
{
/** One tone curve for the page: magnitude in dB and a phase value at 512 log-spaced points from
    5 Hz to 20 kHz (point j at 5 x 4000^(j / 511) Hz). The tonal-response thread produces these for
    the normal engine, the publisher for the first edition's; the telemetry writer sends
    `db`, `phaseY` and `active`. Trivially copyable (it crosses a triple buffer). */
struct TonalResponseCurve
{
    static constexpr int pointCount = 512;

    std::array<float, pointCount> db {};
    /** 0.5 is zero phase; 2 marks a point without a phase. */
    std::array<float, pointCount> phaseY {};
    std::uint64_t revision = 0;
    bool active = false;
    /** The record holds a curve. */
    bool valid = false;
};
static_assert (std::is_trivially_copyable_v<TonalResponseCurve>);
} // namespace Tessel2
