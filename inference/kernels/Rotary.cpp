// Rotary position embedding. Compiled without floating-point contraction, so that the tables'
// path and the on-the-fly path round every product and every sum alike.

#include "inference/kernels/Kernels.h"

#include <cmath>

namespace se::inference::kernels
{
namespace
{
// Both values are read before either is written, since the second result needs the old first one.
// With c = 0 and s = 1 the pair (1, 0) becomes (0, 1).
inline void rotatePair (float* pair, float c, float s) noexcept
{
    const float x0 = pair[0];
    const float x1 = pair[1];
    pair[0] = c * x0 - s * x1;
    pair[1] = c * x1 + s * x0;
}
} // namespace

// Head h of position p starts at p * stride + h * dim, counted in floats. An odd dim leaves the
// last value of each head as it was.
void rotary (float* x, std::uint64_t positions, std::uint64_t heads, std::uint64_t stride,
             const float* freqs, std::uint64_t dim) noexcept
{
    const std::uint64_t pairs = dim / 2;
    if (positions == 0 || pairs == 0 || heads == 0)
        return;
    for (std::uint64_t p = 0; p < positions; ++p)
    {
        const float position = static_cast<float> (p);
        for (std::uint64_t j = 0; j < pairs; ++j)
        {
            // One sine and cosine serve all heads of this position.
            const float angle = freqs[j] * position;
            const float s = ::sinf (angle);
            const float c = ::cosf (angle);
            for (std::uint64_t h = 0; h < heads; ++h)
                rotatePair (x + p * stride + h * dim + 2 * j, c, s);
        }
    }
}

// Each table receives 16 * positions floats and freqs must hold 16. The angle is formed exactly as
// in rotary, which keeps the two paths equal.
void rotaryTable (float* cosTable, float* sinTable, std::uint64_t positions, const float* freqs) noexcept
{
    for (std::uint64_t p = 0; p < positions; ++p)
    {
        const float position = static_cast<float> (p);
        for (std::uint64_t k = 0; k < 16; ++k)
        {
            const float angle = freqs[k] * position;
            cosTable[16 * p + k] = ::cosf (angle);
            sinTable[16 * p + k] = ::sinf (angle);
        }
    }
}

// Fixed to heads of 32 floats, 16 pairs each. Tables built for more positions also serve a shorter
// run, because row p does not depend on the count.
void rotaryCached (float* x, std::uint64_t positions, std::uint64_t heads, std::uint64_t stride,
                   const float* cosTable, const float* sinTable) noexcept
{
    if (positions == 0 || heads == 0)
        return;
    for (std::uint64_t p = 0; p < positions; ++p)
    {
        const float* c = cosTable + 16 * p;
        const float* s = sinTable + 16 * p;
        for (std::uint64_t h = 0; h < heads; ++h)
        {
            float* head = x + p * stride + 32 * h;
            for (std::uint64_t j = 0; j < 16; ++j)
                rotatePair (head + 2 * j, c[j], s[j]);
        }
    }
}
} // namespace se::inference::kernels
