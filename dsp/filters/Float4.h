#pragma once

#include <cstring>

namespace core::dsp
{
/** Four floats processed as one: GCC's portable vector type, which becomes one SSE register on
    x86-64 (and a NEON register elsewhere). The element loops of the planar buffer and the gain
    ramps use it so that they run four samples at a time at the project's optimisation level,
    where the compiler does not vectorise loops of unknown length on its own. Loads and stores go
    through memcpy, so they assume no alignment: sub-range views start anywhere. */
using Float4 = float __attribute__ ((vector_size (16)));

[[nodiscard]] inline Float4 loadFloat4 (const float* source) noexcept
{
    Float4 v;
    std::memcpy (&v, source, sizeof (v));
    return v;
}

inline void storeFloat4 (float* destination, Float4 v) noexcept
{
    std::memcpy (destination, &v, sizeof (v));
}

/** out[i] = op (a[i], b[i]) for n samples, four at a time; out may be a or b. */
template <typename Op>
inline void transformFloat4 (float* out, const float* a, const float* b, int n, Op op) noexcept
{
    int i = 0;
    for (; i + 4 <= n; i += 4)
        storeFloat4 (out + i, op (loadFloat4 (a + i), loadFloat4 (b + i)));
    for (; i < n; ++i)
        out[i] = op (a[i], b[i]);
}
} // namespace core::dsp
