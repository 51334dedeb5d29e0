#include "dsp/dynamics/crossfader/CrossfadeNodeTables.h"

#include <gtest/gtest.h>

#include <cmath>

namespace crossfade_node_tables_test
{

using core::CrossfadeNodeTables;

TEST (CrossfadeNodeTables, NodesRunFromThreeDownToZeroOnTheChebyshevPoints)
{
    EXPECT_DOUBLE_EQ (core::crossfadeNode (0), 3.0);
    EXPECT_DOUBLE_EQ (core::crossfadeNode (4), 1.5);
    EXPECT_NEAR (core::crossfadeNode (8), 0.0, 1e-15);
    for (std::size_t i = 1; i < CrossfadeNodeTables::numNodes; ++i)
        EXPECT_LT (core::crossfadeNode (i), core::crossfadeNode (i - 1));
}

// The four tables are the cubic Lagrange basis over 0, 1, 2, 3: at every node they sum to one
// and reproduce x, x^2 and x^3 from their values at the four points.
TEST (CrossfadeNodeTables, LagrangeTablesReproduceCubics)
{
    CrossfadeNodeTables tables;
    core::initCrossfadeNodeTables (tables);
    for (std::size_t i = 0; i < CrossfadeNodeTables::numNodes; ++i)
    {
        const double x = core::crossfadeNode (i);
        for (int power = 0; power <= 3; ++power)
        {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k)
                sum += tables.lagrange[static_cast<std::size_t> (k)][i] * std::pow (k, power);
            EXPECT_NEAR (sum, std::pow (x, power), 2e-6 * std::pow (3.0, power)) << "node " << i << " power " << power;
        }
    }
    // At the end nodes (x = 3 and x = 0) the basis is exactly one-hot.
    EXPECT_FLOAT_EQ (tables.lagrange[3][0], 1.0f);
    EXPECT_NEAR (tables.lagrange[0][0], 0.0f, 1e-7f);
    EXPECT_FLOAT_EQ (tables.lagrange[0][8], 1.0f);
    EXPECT_NEAR (tables.lagrange[3][8], 0.0f, 1e-7f);
}

// The weights are a quadrature rule for the triangular density 1 - |t| on [-1, 1] with
// t = cos (i pi / 8): exact for every power of t up to 8, whose integral is 2 / ((k + 1)(k + 2))
// for even k and 0 for odd k.
TEST (CrossfadeNodeTables, WeightsIntegrateAgainstTheTriangularDensity)
{
    CrossfadeNodeTables tables;
    core::initCrossfadeNodeTables (tables);
    for (int k = 0; k <= 8; ++k)
    {
        double sum = 0.0;
        for (std::size_t i = 0; i < CrossfadeNodeTables::numNodes; ++i)
            sum += tables.weights[i] * std::pow (std::cos (static_cast<double> (i) * M_PI / 8.0), k);
        const double exact = k % 2 == 0 ? 2.0 / ((k + 1) * (k + 2)) : 0.0;
        EXPECT_NEAR (sum, exact, 1e-7) << "power " << k;
    }
    for (std::size_t i = 0; i < CrossfadeNodeTables::numNodes; ++i)
        EXPECT_FLOAT_EQ (tables.weights[i], tables.weights[CrossfadeNodeTables::numNodes - 1 - i]) << i;
    EXPECT_NEAR (tables.weights[0], -0.00079365f, 1e-7f);
    EXPECT_NEAR (tables.weights[4], 0.36031746f, 1e-7f);
}

} // namespace crossfade_node_tables_test
