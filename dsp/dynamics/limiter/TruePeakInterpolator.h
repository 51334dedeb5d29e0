#pragma once

#include <array>
#include <cstdint>

namespace Brontal
{
/** The fixed four-times polyphase interpolator that estimates inter-sample peaks for the strict
    true-peak limiter and its meter: four phases of 49 taps, each with unity DC gain and its
    largest tap at 24. An input index i (from 48 on) gives four values, stored phase 0 first at
    out[4i + phase]; relative to tap 24 the phases sit at +3/8, +1/8, -1/8 and -3/8 of a sample,
    so in stored order the four values of one index run backwards in time (i - 23.625, i - 23.875,
    i - 24.125, i - 24.375). Code that compares neighbouring values must therefore step in time
    order, which `earlierEntry` and `laterEntry` do; stored neighbours across two indices lie
    1.75 samples apart.

    Stateless; safe on any thread. The upsampler does not allocate. */
class TruePeakInterpolator
{
public:
    static constexpr int numPhases = 4;
    static constexpr int numTaps = 49;
    /** Input samples before an index that its values depend on. */
    static constexpr int historyLength = numTaps - 1;
    /** The tap with the largest coefficient in every phase. */
    static constexpr int centreTap = 24;
    /** The first entry the upsampler writes: index 48, phase 0. */
    static constexpr int firstEntry = numPhases * historyLength;

    using Table = std::array<std::array<float, numTaps>, numPhases>;

    /** The coefficients, by phase then tap. */
    [[nodiscard]] static const Table& coefficients() noexcept;

    /** Where each phase's value lies relative to the sample at tap 24, in samples. */
    static constexpr std::array<double, numPhases> phaseOffset { 0.375, 0.125, -0.125, -0.375 };

    /** For every index i in [48, count): out[4i + phase] = sum over t of source[i - 48 + t] x
        coefficient[phase][t]. Entries below 192 are not written; `out` holds 4 x count floats. */
    static void upsample (const float* source, int count, float* out) noexcept;

    /** The same sums for the indices [max (first, 48), end) only, written where `upsample` writes
        them. On machines with fused multiply-adds, the indices below `fusedUntil` fuse every
        multiply-add (as `upsample`'s eight-wide groups do) and the rest round each product
        first but fuse the last tap's (as its one-index tail does); elsewhere nothing is fused. A value depends only on
        its 49 samples and on that choice, never on the range it was computed in. */
    static void upsampleRange (const float* source, int first, int end, int fusedUntil, float* out) noexcept;

    /** The plain path of `upsampleRange`: the same values, bit for bit, each index summed on its
        own, one tap after the other. Far slower; kept as the reference the grouped paths are
        tested against. */
    static void upsampleRangePlain (const float* source, int first, int end, int fusedUntil, float* out) noexcept;

    /** Where `upsample (source, count, out)` stops fusing: after the last whole group of eight
        indices from 48. */
    [[nodiscard]] static constexpr int fusedEnd (int count) noexcept
    {
        return count <= historyLength ? historyLength : historyLength + (count - historyLength) / 8 * 8;
    }

    /** The largest magnitude among count values. */
    [[nodiscard]] static float largestMagnitude (const float* values, int count) noexcept;

    /** The largest magnitude among count values, as `largestMagnitude` finds it, and in the same
        pass the values whose magnitude exceeds `threshold`: bit j % 64 of above[j / 64] is set
        for those, cleared for the rest ((count + 63) / 64 words are written). */
    [[nodiscard]] static float largestMagnitudeMarkingAbove (const float* values, int count, float threshold,
                                                             std::uint64_t* above) noexcept;

    /** How many of the first count values, from the start, are at least `threshold` before the
        first that is not (so count when all are). */
    [[nodiscard]] static int countAtLeast (const float* values, int count, float threshold) noexcept;

    /** The stored entry that lies a quarter sample earlier / later in time than `entry`. */
    [[nodiscard]] static constexpr int earlierEntry (int entry) noexcept { return (entry & 3) == 3 ? entry - 7 : entry + 1; }
    [[nodiscard]] static constexpr int laterEntry (int entry) noexcept { return (entry & 3) == 0 ? entry + 7 : entry - 1; }

    /** Whether |values[entry]| is not smaller than the magnitudes of its two neighbours in time,
        counting a neighbour outside the scanned entries [first, end) as 0. `first` and `end`
        are whole indices (multiples of 4). */
    [[nodiscard]] static bool isLocalMaximum (const float* values, int first, int end, int entry) noexcept;
};
} // namespace Brontal
