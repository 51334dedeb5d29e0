#pragma once

#include <cstdint>
#include <vector>

namespace Brontal
{
/** Remembers one channel's four-times interpolated values (TruePeakInterpolator) by absolute
    sample position, so that a request whose samples repeat those of earlier requests only
    computes the values whose 49 samples, or whose way of summing, changed.

    The strict true-peak limiter interpolates overlapping stretches of one signal many times: the
    look-ahead window of every hop overlaps the last one's, the hop's released samples are read
    again to measure them, and a gain search changes only part of its window from one evaluation
    to the next. A value is reused only when every one of its samples is bit for bit the sample
    it was computed from and it was summed the way the request sums it, so the values handed out
    are exactly those `TruePeakInterpolator::upsample` computes.

    Invariant: every stored value was computed from the samples stored for its 49 positions;
    a request that changes a stored sample recomputes or forgets every stored value that read it.
    Samples are held for one stretch of positions at a time (requests that neither overlap nor
    touch the held stretch start a new one).

    Threads: `prepare` allocates and runs on prepare paths; `clear` and `upsample` run on the
    owner's audio thread and never allocate. */
class TruePeakInterpolationCache
{
public:
    /** Sizes the memory for requests of up to `longestRequest` samples, and clears. */
    void prepare (int longestRequest);

    /** Forgets every stored sample and value. */
    void clear() noexcept;

    /** The longest request `prepare` made room for. */
    [[nodiscard]] int getLongestRequest() const noexcept { return longestRequest; }

    /** The values `TruePeakInterpolator::upsample (source, count, out)` writes, for source[0] at
        absolute sample position `position` (which may be negative). A request longer than the
        prepared length is computed afresh without being stored. */
    void upsample (const float* source, int count, std::int64_t position, float* out) noexcept;

    /** Values computed (not reused) since the last `clear`, for tests and profiling. */
    [[nodiscard]] std::uint64_t getComputedValues() const noexcept { return computed; }

private:
    void computeRun (const float* source, int first, int end, int fusedUntil, std::int64_t position, float* out) noexcept;
    void copyRun (int first, int end, std::int64_t position, float* out) const noexcept;
    /** The first k in [from, to) whose value is not held as this request would sum it. */
    [[nodiscard]] int firstUnheldValue (std::int64_t position, int from, int to, int fusedUntil) const noexcept;
    /** The first k in [from, to) whose value is held as this request would sum it, else to. */
    [[nodiscard]] int firstHeldValue (std::int64_t position, int from, int to, int fusedUntil) const noexcept;
    /** Drops the values held for the positions [from, to). */
    void forget (std::int64_t from, std::int64_t to) noexcept;

    static constexpr std::int64_t none = INT64_MIN;

    int longestRequest = 0;
    std::size_t mask = 0;
    std::vector<float> samples;
    // Every position in [heldFrom, heldUntil) holds its sample; nothing else is held.
    std::int64_t heldFrom = 0;
    std::int64_t heldUntil = 0;
    // Every value held lies before this position.
    std::int64_t valuesUntil = 0;
    std::vector<float> values; // four per position, phase 0 first
    std::vector<std::int64_t> valueKey; // 2 x position + 1 when fused, `none` when not held
    std::uint64_t computed = 0;
};
} // namespace Brontal
