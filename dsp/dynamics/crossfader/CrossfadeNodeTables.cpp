/*
 * Computes the nodes and fills the tables from closed forms in double precision, rounding to float
 * only when an entry is stored.
 */
#include "dsp/dynamics/crossfader/CrossfadeNodeTables.h"

#include <cmath>
#include <numbers>

namespace core
{
double crossfadeNode (std::size_t i) noexcept
{
    return 1.5 * (1.0 + std::cos (static_cast<double> (i) * std::numbers::pi / 8.0));
}

void initCrossfadeNodeTables (CrossfadeNodeTables& tables) noexcept
{
    for (std::size_t i = 0; i < CrossfadeNodeTables::numNodes; ++i)
    {
        const double x = crossfadeNode (i);
        // At x = 3 (i = 0) the first three products vanish and lagrange[3] is 3 x 2 x 1 / 6 = 1.
        tables.lagrange[0][i] = static_cast<float> (-(x - 1.0) * (x - 2.0) * (x - 3.0) / 6.0);
        tables.lagrange[1][i] = static_cast<float> (x * (x - 2.0) * (x - 3.0) / 2.0);
        tables.lagrange[2][i] = static_cast<float> (-x * (x - 1.0) * (x - 3.0) / 2.0);
        tables.lagrange[3][i] = static_cast<float> (x * (x - 1.0) * (x - 2.0) / 6.0);

        const double theta = static_cast<double> (i) * std::numbers::pi / 8.0;
        // cos (8 theta) is 1 at even nodes and -1 at odd ones, so that term is folded into the
        // constant as 1 + 0.0349 or 1 - 0.0349.
        const double c = i % 2 == 0 ? 1.0349206349206348 : 0.9650793650793651;
        const double s = i == 0 || i == CrossfadeNodeTables::numNodes - 1 ? 0.5 : 1.0;
        tables.weights[i] = static_cast<float> (s * 0.125
                                                * (c - 1.333333333333333 * std::cos (2.0 * theta)
                                                   + 0.4000000000000001 * std::cos (4.0 * theta)
                                                   - 0.11428571428571427 * std::cos (6.0 * theta)));
    }
}
} // namespace core
