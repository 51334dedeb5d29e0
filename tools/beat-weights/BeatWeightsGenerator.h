#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/* Stand-in weight files for the beat network: the real weights cannot be had, so tests and
   benchmarks run on files of the right layout filled with seeded random weights, scaled so that
   activations stay of order 1 through the network. */
namespace t2tools
{
/** The whole weight file for a seed (81,006,464 bytes): the header, zero gaps and the tensors of
    the directory. A seed gives the same bytes on every machine: the generator is a fixed 64-bit
    one and its outputs are mapped to floats here, not by a library distribution. */
[[nodiscard]] std::vector<std::byte> makeBeatWeights (std::uint64_t seed);
} // namespace t2tools
