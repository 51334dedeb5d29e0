#pragma once

#include "dsp/filters/Float4.h"
#include "dsp/filters/design/SvfCoefficients.h"

namespace core::dsp::modern_filter_detail
{
[[nodiscard]] inline Float4 broadcastFloat4 (const float x) noexcept
{
    return Float4 { x, x, x, x };
}

/** The values the linear and kind-0 nonlinear ticks read, each broadcast to four lanes at design
    time, so that a holder ticks up to four channels with one set of vector operations and no
    per-sample shuffles. Filled on the thread that designs; read by the audio thread. */
struct SvfCoefficientBank
{
    Float4 g {}, k {}, d {}, gkd {}, mixLow {}, mixBand {}, mixHigh {};

    [[nodiscard]] static SvfCoefficientBank broadcast (const SvfCoefficients& c) noexcept
    {
        return { broadcastFloat4 (c.g),      broadcastFloat4 (c.k),       broadcastFloat4 (c.d),
                 broadcastFloat4 (c.gkd),    broadcastFloat4 (c.mixLow),  broadcastFloat4 (c.mixBand),
                 broadcastFloat4 (c.mixHigh) };
    }
};
} // namespace core::dsp::modern_filter_detail
