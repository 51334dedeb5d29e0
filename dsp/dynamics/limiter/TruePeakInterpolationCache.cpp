#include "dsp/dynamics/limiter/TruePeakInterpolationCache.h"

#include "dsp/dynamics/limiter/TruePeakInterpolator.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace Brontal
{
namespace
{
using Interpolator = TruePeakInterpolator;
constexpr int historyLength = Interpolator::historyLength;
constexpr int numPhases = Interpolator::numPhases;

using Bits8 = std::uint32_t __attribute__ ((vector_size (32)));
using Keys4 = std::int64_t __attribute__ ((vector_size (32)));

template <typename Vector, typename Value>
[[nodiscard]] Vector load (const Value* source) noexcept
{
    Vector v;
    std::memcpy (&v, source, sizeof (v));
    return v;
}

template <typename Vector>
[[nodiscard]] bool anySet (Vector v) noexcept
{
#if defined(__AVX__)
    static_assert (sizeof (Vector) == 32);
    const auto bits = reinterpret_cast<__m256i> (v);
    return _mm256_testz_si256 (bits, bits) == 0;
#else
    std::uint64_t words[sizeof (Vector) / 8];
    std::memcpy (words, &v, sizeof (v));
    std::uint64_t any = 0;
    for (const auto w : words)
        any |= w;
    return any != 0;
#endif
}

/** Whether every lane of a comparison's result is set. */
[[nodiscard]] bool allSet (Keys4 lanes) noexcept
{
#if defined(__AVX__)
    return _mm256_movemask_pd (reinterpret_cast<__m256d> (lanes)) == 0xf;
#else
    return lanes[0] != 0 && lanes[1] != 0 && lanes[2] != 0 && lanes[3] != 0;
#endif
}

[[nodiscard]] bool sameBits (float a, float b) noexcept
{
    return std::bit_cast<std::uint32_t> (a) == std::bit_cast<std::uint32_t> (b);
}

/** The first k in [0, n) where a[k] and b[k] differ bit for bit, else n. */
[[nodiscard]] int firstDifference (const float* a, const float* b, int n) noexcept
{
    int k = 0;
    // Thirty-two at a time while they agree, then eight at a time to the group that differs.
    for (; k + 32 <= n; k += 32)
        if (anySet ((load<Bits8> (a + k) ^ load<Bits8> (b + k)) | (load<Bits8> (a + k + 8) ^ load<Bits8> (b + k + 8))
                    | (load<Bits8> (a + k + 16) ^ load<Bits8> (b + k + 16)) | (load<Bits8> (a + k + 24) ^ load<Bits8> (b + k + 24))))
            break;
    for (; k + 8 <= n; k += 8)
        if (anySet (load<Bits8> (a + k) ^ load<Bits8> (b + k)))
            break;
    while (k < n && sameBits (a[k], b[k]))
        ++k;
    return k;
}

/** The last k in [0, n) where a[k] and b[k] differ bit for bit, else -1. */
[[nodiscard]] int lastDifference (const float* a, const float* b, int n) noexcept
{
    int k = n;
    for (; k >= 8; k -= 8)
        if (anySet (load<Bits8> (a + k - 8) ^ load<Bits8> (b + k - 8)))
            break;
    while (k > 0 && sameBits (a[k - 1], b[k - 1]))
        --k;
    return k - 1;
}
} // namespace

void TruePeakInterpolationCache::prepare (int longest)
{
    longestRequest = std::max (0, longest);
    // Room for one request and the values after it that its samples reach, so that one request
    // never meets its own slots twice. Samples and keys are kept twice over (slot and slot +
    // size), so that any stretch of positions no longer than the ring is contiguous in memory.
    const std::size_t size = std::bit_ceil (static_cast<std::size_t> (longestRequest) + historyLength + 1);
    samples.assign (2 * size, 0.0f);
    values.assign (numPhases * size, 0.0f);
    valueKey.assign (2 * size, none);
    mask = size - 1;
    clear();
}

void TruePeakInterpolationCache::clear() noexcept
{
    heldFrom = heldUntil = 0;
    valuesUntil = std::numeric_limits<std::int64_t>::min();
    std::fill (valueKey.begin(), valueKey.end(), none);
    computed = 0;
}

void TruePeakInterpolationCache::forget (std::int64_t from, std::int64_t to) noexcept
{
    // No value is held at or after `valuesUntil`.
    for (std::int64_t at = from; at < std::min (to, valuesUntil); ++at)
    {
        const auto key = valueKey[static_cast<std::size_t> (at) & mask];
        if (key == 2 * at || key == 2 * at + 1)
        {
            const std::size_t slot = static_cast<std::size_t> (at) & mask;
            valueKey[slot] = none;
            valueKey[slot + mask + 1] = none;
        }
    }
}

int TruePeakInterpolationCache::firstUnheldValue (std::int64_t position, int from, int to, int fusedUntil) const noexcept
{
    // Keys run from slot (position + from) on, contiguous for up to the ring's length.
    const std::int64_t* keys = valueKey.data() + (static_cast<std::size_t> (position + from) & mask);
    int k = from;
    for (const int fused : { 1, 0 })
    {
        const int stop = fused == 1 ? std::min (to, std::max (from, fusedUntil)) : to;
        Keys4 wanted = Keys4 { 0, 2, 4, 6 } + (2 * (position + k) + fused);
        for (; k + 4 <= stop; k += 4, wanted += 8)
            if (anySet (load<Keys4> (keys + (k - from)) ^ wanted))
                break;
        while (k < stop && keys[k - from] == 2 * (position + k) + fused)
            ++k;
        if (k < stop)
            return k;
    }
    return k;
}

int TruePeakInterpolationCache::firstHeldValue (std::int64_t position, int from, int to, int fusedUntil) const noexcept
{
    const std::int64_t* keys = valueKey.data() + (static_cast<std::size_t> (position + from) & mask);
    int k = from;
    for (const int fused : { 1, 0 })
    {
        const int stop = fused == 1 ? std::min (to, std::max (from, fusedUntil)) : to;
        const Keys4 wanted = Keys4 { 0, 2, 4, 6 } + (2 * (position + k) + fused);
        for (int step = 0; k + 4 <= stop; k += 4, step += 8)
            if (! allSet (load<Keys4> (keys + (k - from)) != wanted + step))
                break;
        for (; k < stop; ++k)
            if (keys[k - from] == 2 * (position + k) + fused)
                return k;
    }
    return k;
}

void TruePeakInterpolationCache::computeRun (const float* source, int first, int end, int fusedUntil,
                                             std::int64_t position, float* out) noexcept
{
    Interpolator::upsampleRange (source, first, end, fusedUntil, out);

    const std::size_t size = mask + 1;
    const std::size_t slot = static_cast<std::size_t> (position + first) & mask;
    const auto length = static_cast<std::size_t> (end - first);
    const std::size_t before = std::min (length, size - slot);
    std::memcpy (values.data() + numPhases * slot, out + numPhases * first, sizeof (float) * numPhases * before);
    if (length > before)
        std::memcpy (values.data(), out + numPhases * (static_cast<std::size_t> (first) + before),
                     sizeof (float) * numPhases * (length - before));

    // Both copies of the keys: [slot, slot + length) is contiguous in the doubled array, and its
    // twin lies a ring's length away (above the ring before the wrap, at its start after it).
    std::int64_t* keys = valueKey.data() + slot;
    const std::int64_t firstKey = 2 * (position + first);
    const auto fusedLength = static_cast<std::size_t> (std::clamp (fusedUntil - first, 0, end - first));
    for (std::size_t i = 0; i < fusedLength; ++i)
        keys[i] = firstKey + 2 * static_cast<std::int64_t> (i) + 1;
    for (std::size_t i = fusedLength; i < length; ++i)
        keys[i] = firstKey + 2 * static_cast<std::int64_t> (i);
    std::memcpy (keys + size, keys, sizeof (std::int64_t) * before);
    if (length > before)
        std::memcpy (valueKey.data(), keys + before, sizeof (std::int64_t) * (length - before));
    computed += length;
    valuesUntil = std::max (valuesUntil, position + end);
}

void TruePeakInterpolationCache::copyRun (int first, int end, std::int64_t position, float* out) const noexcept
{
    const std::size_t size = mask + 1;
    const std::size_t slot = static_cast<std::size_t> (position + first) & mask;
    const auto length = static_cast<std::size_t> (end - first);
    const std::size_t before = std::min (length, size - slot);
    std::memcpy (out + numPhases * first, values.data() + numPhases * slot, sizeof (float) * numPhases * before);
    if (length > before)
        std::memcpy (out + numPhases * (static_cast<std::size_t> (first) + before), values.data(),
                     sizeof (float) * numPhases * (length - before));
}

void TruePeakInterpolationCache::upsample (const float* source, int count, std::int64_t position, float* out) noexcept
{
    if (count > longestRequest || samples.empty())
    {
        Interpolator::upsample (source, count, out);
        return;
    }
    if (count <= 0)
        return;

    // The samples of the request that differ from the stored ones, or were not stored, lie in
    // [firstChange, lastChange]; a value reads its sample and the 48 before it.
    const std::int64_t end = position + count;
    const std::int64_t overlapFrom = std::max (position, heldFrom);
    const std::int64_t overlapTo = std::min (end, heldUntil);
    int firstChange = 0;
    int lastChange = count - 1;
    if (overlapFrom < overlapTo)
    {
        const auto from = static_cast<int> (overlapFrom - position);
        const auto to = static_cast<int> (overlapTo - position);
        // Positions before `from` or from `to` on were not held, so they count as changed.
        const float* held = samples.data() + (static_cast<std::size_t> (overlapFrom) & mask);
        if (from == 0)
            firstChange = firstDifference (held, source, to);
        if (to == count)
        {
            const int scanFrom = std::max (firstChange, from);
            lastChange = firstChange == count ? -1
                                              : scanFrom + lastDifference (held + (scanFrom - from), source + scanFrom, count - scanFrom);
            if (lastChange < scanFrom && from > 0)
                lastChange = from - 1;
        }
    }
    const std::size_t size = mask + 1;
    if (firstChange <= lastChange)
    {
        // Both copies, as the keys are kept.
        const std::size_t slot = static_cast<std::size_t> (position + firstChange) & mask;
        const auto length = static_cast<std::size_t> (lastChange - firstChange + 1);
        const std::size_t before = std::min (length, size - slot);
        std::memcpy (samples.data() + slot, source + firstChange, sizeof (float) * length);
        std::memcpy (samples.data() + slot + size, source + firstChange, sizeof (float) * before);
        if (length > before)
            std::memcpy (samples.data(), source + firstChange + before, sizeof (float) * (length - before));
    }

    // The held positions stay one stretch no longer than the ring.
    if (heldFrom < heldUntil && position <= heldUntil && end >= heldFrom
        && std::max (end, heldUntil) - std::min (position, heldFrom) <= static_cast<std::int64_t> (size))
    {
        heldFrom = std::min (position, heldFrom);
        heldUntil = std::max (end, heldUntil);
    }
    else
    {
        heldFrom = position;
        heldUntil = end;
    }

    // Values outside the request that read a changed sample are forgotten.
    const bool changed = firstChange <= lastChange;
    if (changed)
    {
        forget (position + firstChange, position + historyLength);
        forget (end, position + lastChange + historyLength + 1);
    }

    const int fusedUntil = Interpolator::fusedEnd (count);
    const int staleFrom = changed ? std::max (firstChange, historyLength) : count;
    const int staleUntil = changed ? std::min (lastChange + historyLength + 1, count) : count;
    for (int k = historyLength; k < count;)
    {
        if (k >= staleFrom && k < staleUntil)
        {
            computeRun (source, k, staleUntil, fusedUntil, position, out);
            k = staleUntil;
            continue;
        }
        const int limit = k < staleFrom ? staleFrom : count;
        const int e = firstUnheldValue (position, k, limit, fusedUntil);
        if (e > k)
        {
            copyRun (k, e, position, out);
            k = e;
            continue;
        }
        // Values not held: computed up to the next held one.
        const int f = firstHeldValue (position, k + 1, limit, fusedUntil);
        computeRun (source, k, f, fusedUntil, position, out);
        k = f;
    }
}
} // namespace Brontal
