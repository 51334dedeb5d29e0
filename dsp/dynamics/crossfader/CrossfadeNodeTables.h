#pragma once

#include <array>
#include <cstddef>

namespace core
{
/** Tables over nine Chebyshev-spaced nodes x_i = 1.5 (1 + cos (i pi / 8)), i = 0..8 (from 3 down
    to 0), for the output clipper that shares its member group with a chain crossfader:
    `lagrange[k][i]` is the cubic Lagrange basis polynomial of the point k (of 0, 1, 2, 3) at x_i,
    and `weights[i]` is a symmetric quadrature weight at x_i. The weights sum to 1 and integrate
    every polynomial of degree 8 or less in t = cos (i pi / 8) exactly against the triangular
    density 1 - |t| on [-1, 1].

    Filled once on a prepare path; read-only afterwards, so any thread may read it. */
struct CrossfadeNodeTables
{
    static constexpr std::size_t numNodes = 9;

    std::array<std::array<float, numNodes>, 4> lagrange {};
    std::array<float, numNodes> weights {};
};

/** The node x_i of the tables (double precision). */
[[nodiscard]] double crossfadeNode (std::size_t i) noexcept;

/** Fills the four Lagrange tables and the weight table. */
void initCrossfadeNodeTables (CrossfadeNodeTables& tables) noexcept;
} // namespace core
