#include "dsp/dynamics/limiter/TruePeakInterpolator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace Brontal
{
namespace
{
// Eight or sixteen output indices of one phase per step: the sums run over the taps in order in
// every lane, so every path adds in the same order.
using Float8 = float __attribute__ ((vector_size (32)));
using Float4 = float __attribute__ ((vector_size (16)));

constexpr TruePeakInterpolator::Table table { {
    { {
      0.010540465f, -0.003788334f, 0.004434662f, -0.0052722483f,
      0.005880723f, -0.0069155674f, 0.008212815f, -0.009261064f,
      0.010581912f, -0.011999767f, 0.013952637f, -0.015621954f,
      0.017847566f, -0.020080091f, 0.0233052f, -0.026578166f,
      0.030881114f, -0.03612767f, 0.042949982f, -0.052094255f,
      0.06502024f, -0.085529715f, 0.12264677f, -0.2132639f,
      0.78410655f, 0.47003767f, -0.17994499f, 0.11034265f,
      -0.078959376f, 0.060790807f, -0.04901748f, 0.04068775f,
      -0.034371432f, 0.029511549f, -0.025314163f, 0.022295263f,
      -0.019240662f, 0.016911022f, -0.014619349f, 0.013075675f,
      -0.011405897f, 0.010010201f, -0.008611041f, 0.0077189473f,
      -0.0067844223f, 0.005652387f, -0.004909863f, 0.0041641896f,
      -0.0118473405f,
    } },
    { {
      0.004427111f, -0.0015553589f, 0.00184663f, -0.0022373172f,
      0.002475303f, -0.0028745823f, 0.003430183f, -0.003917496f,
      0.004463056f, -0.005030115f, 0.00585488f, -0.006615116f,
      0.007560243f, -0.00848744f, 0.009860754f, -0.011326082f,
      0.01320425f, -0.015477036f, 0.018481178f, -0.022636622f,
      0.028584465f, -0.038253788f, 0.056742035f, -0.10796923f,
      0.97441536f, 0.13906515f, -0.064635076f, 0.041731257f,
      -0.030573687f, 0.023877166f, -0.01947218f, 0.016251832f,
      -0.013765269f, 0.011865792f, -0.010248678f, 0.009042273f,
      -0.007785522f, 0.006847369f, -0.0059702517f, 0.0053477776f,
      -0.00463838f, 0.004059303f, -0.0035349126f, 0.0031831728f,
      -0.0027682867f, 0.0022852118f, -0.002022719f, 0.0017366183f,
      -0.004843201f,
    } },
    { {
      -0.0044692284f, 0.0015737244f, -0.0018667398f, 0.0022604372f,
      -0.0025042873f, 0.002915003f, -0.0034766255f, 0.0039727446f,
      -0.004528976f, 0.0051176515f, -0.0059580016f, 0.0067411955f,
      -0.007713322f, 0.008686545f, -0.010109806f, 0.011644656f,
      -0.013618212f, 0.016043007f, -0.019269455f, 0.023796868f,
      -0.030424872f, 0.041585673f, -0.06432503f, 0.13884678f,
      0.97464144f, -0.108187534f, 0.05705214f, -0.038399342f,
      0.02873336f, -0.022716787f, 0.018684013f, -0.015685737f,
      0.013351429f, -0.0115470495f, 0.009999757f, -0.00884303f,
      0.0076326593f, -0.0067211553f, 0.005867267f, -0.0052600396f,
      0.0045727217f, -0.004003798f, 0.0034886948f, -0.0031424826f,
      0.0027395703f, -0.0022619013f, 0.0020028057f, -0.0017179529f,
      0.0048012305f,
    } },
    { {
      -0.010843501f, 0.0039247186f, -0.0045813755f, 0.005436477f,
      -0.0060895286f, 0.0072115078f, -0.008551078f, 0.00965846f,
      -0.0110578975f, 0.01263678f, -0.014702547f, 0.016533429f,
      -0.018955147f, 0.021525923f, -0.02511457f, 0.028887719f,
      -0.03388313f, 0.04023948f, -0.048683796f, 0.060540613f,
      -0.07845523f, 0.11000806f, -0.17936407f, 0.4694891f,
      0.7848016f, -0.21381201f, 0.12322808f, -0.08586413f,
      0.06552496f, -0.052343443f, 0.043284453f, -0.036575086f,
      0.031370312f, -0.027200755f, 0.023505708f, -0.02084848f,
      0.018134655f, -0.015998565f, 0.013870396f, -0.01243724f,
      0.010931804f, -0.00961096f, 0.008274361f, -0.0074210893f,
      0.006577555f, -0.005486793f, 0.0047645355f, -0.004025661f,
      0.011545364f,
    } },
} };

Float8 load8 (const float* source) noexcept
{
    Float8 v;
    std::memcpy (&v, source, sizeof (v));
    return v;
}

/** |v| by clearing the sign bits. Only the sign of zeros and NaNs differs from v < 0 ? -v : v,
    and neither is ever larger than a running maximum that starts at 0. */
Float8 magnitude8 (Float8 v) noexcept
{
    using Bits8 = std::uint32_t __attribute__ ((vector_size (32)));
    return std::bit_cast<Float8> (std::bit_cast<Bits8> (v) & 0x7fffffffu);
}

/** The four phases' coefficients of each tap side by side, for the one-index paths. */
constexpr std::array<Float4, TruePeakInterpolator::numTaps> tapTable = [] {
    std::array<Float4, TruePeakInterpolator::numTaps> t {};
    for (std::size_t k = 0; k < t.size(); ++k)
        t[k] = Float4 { table[0][k], table[1][k], table[2][k], table[3][k] };
    return t;
}();

// Which sums are fused is fixed here, never left to the compiler, so that a value does not depend
// on the path or the call that computed it: on machines with FMA the eight- and sixteen-wide
// paths fuse every multiply-add, and the one-index tail of `upsample` rounds each product first
// and fuses only the last tap's.
#if defined(__FMA__)
Float8 fusedStep (Float8 v, float c, Float8 sum) noexcept
{
    return reinterpret_cast<Float8> (_mm256_fmadd_ps (reinterpret_cast<__m256> (v), _mm256_set1_ps (c),
                                                       reinterpret_cast<__m256> (sum)));
}
Float4 fusedStep (Float4 v, Float4 c, Float4 sum) noexcept
{
    return reinterpret_cast<Float4> (_mm_fmadd_ps (reinterpret_cast<__m128> (v), reinterpret_cast<__m128> (c),
                                                    reinterpret_cast<__m128> (sum)));
}
Float4 roundedStep (Float4 v, Float4 c, Float4 sum) noexcept
{
    Float4 product = v * c;
    asm ("" : "+x"(product)); // keeps the compiler from fusing the product into the sum
    return sum + product;
}
#else
Float8 fusedStep (Float8 v, float c, Float8 sum) noexcept { return sum + v * c; }
Float4 fusedStep (Float4 v, Float4 c, Float4 sum) noexcept { return sum + v * c; }
Float4 roundedStep (Float4 v, Float4 c, Float4 sum) noexcept { return sum + v * c; }
#endif

/** Stores eight indices' four phases interleaved, index by index (phase 0 first): a 4 x 8
    transpose in registers. */
void store4x8 (float* o, Float8 p0, Float8 p1, Float8 p2, Float8 p3) noexcept
{
#if defined(__AVX__)
    using Index8 = int __attribute__ ((vector_size (32)));
    const Float8 t0 = __builtin_shuffle (p0, p1, Index8 { 0, 8, 1, 9, 4, 12, 5, 13 });
    const Float8 t1 = __builtin_shuffle (p0, p1, Index8 { 2, 10, 3, 11, 6, 14, 7, 15 });
    const Float8 t2 = __builtin_shuffle (p2, p3, Index8 { 0, 8, 1, 9, 4, 12, 5, 13 });
    const Float8 t3 = __builtin_shuffle (p2, p3, Index8 { 2, 10, 3, 11, 6, 14, 7, 15 });
    // Indices (0, 4), (1, 5), (2, 6), (3, 7), each as four phases per half.
    const Float8 u0 = __builtin_shuffle (t0, t2, Index8 { 0, 1, 8, 9, 4, 5, 12, 13 });
    const Float8 u1 = __builtin_shuffle (t0, t2, Index8 { 2, 3, 10, 11, 6, 7, 14, 15 });
    const Float8 u2 = __builtin_shuffle (t1, t3, Index8 { 0, 1, 8, 9, 4, 5, 12, 13 });
    const Float8 u3 = __builtin_shuffle (t1, t3, Index8 { 2, 3, 10, 11, 6, 7, 14, 15 });
    const Float8 r0 = __builtin_shuffle (u0, u1, Index8 { 0, 1, 2, 3, 8, 9, 10, 11 });
    const Float8 r1 = __builtin_shuffle (u2, u3, Index8 { 0, 1, 2, 3, 8, 9, 10, 11 });
    const Float8 r2 = __builtin_shuffle (u0, u1, Index8 { 4, 5, 6, 7, 12, 13, 14, 15 });
    const Float8 r3 = __builtin_shuffle (u2, u3, Index8 { 4, 5, 6, 7, 12, 13, 14, 15 });
    std::memcpy (o, &r0, sizeof (r0));
    std::memcpy (o + 8, &r1, sizeof (r1));
    std::memcpy (o + 16, &r2, sizeof (r2));
    std::memcpy (o + 24, &r3, sizeof (r3));
#else
    // Without 256-bit registers the element stores are cheaper than emulated shuffles.
    for (int j = 0; j < 8; ++j)
    {
        o[4 * j] = p0[j];
        o[4 * j + 1] = p1[j];
        o[4 * j + 2] = p2[j];
        o[4 * j + 3] = p3[j];
    }
#endif
}

template <bool fused>
void upsampleOneIndex (const float* x, float* o) noexcept
{
    Float4 sum {};
    for (std::size_t t = 0; t < TruePeakInterpolator::numTaps; ++t)
    {
        const Float4 v { x[t], x[t], x[t], x[t] };
        // The tail rounds each product but fuses the last tap's multiply-add into the sum.
        const bool fuse = fused || t + 1 == TruePeakInterpolator::numTaps;
        sum = fuse ? fusedStep (v, tapTable[t], sum) : roundedStep (v, tapTable[t], sum);
    }
    std::memcpy (o, &sum, sizeof (sum));
}
/** Indices [i, i + 8), every multiply-add fused, stored at dest as `upsample` stores them. */
void eightIndices (const float* source, int i, float* dest) noexcept
{
    const auto& c0 = table[0];
    const auto& c1 = table[1];
    const auto& c2 = table[2];
    const auto& c3 = table[3];
    Float8 a0 {}, a1 {}, a2 {}, a3 {};
    const float* x = source + i - TruePeakInterpolator::historyLength;
    for (std::size_t t = 0; t < TruePeakInterpolator::numTaps; ++t)
    {
        const Float8 v = load8 (x + t);
        a0 = fusedStep (v, c0[t], a0);
        a1 = fusedStep (v, c1[t], a1);
        a2 = fusedStep (v, c2[t], a2);
        a3 = fusedStep (v, c3[t], a3);
    }
    store4x8 (dest, a0, a1, a2, a3);
}

#if defined(__AVX__)
/** Indices [i, i + 16), every multiply-add fused, stored at dest as `upsample` stores them; with
    `withTail`, also the one-index tail's value of index `tail`, summed as
    `upsampleOneIndex<false>` sums it, stored at tailDest. */
template <bool withTail>
void sixteenIndices (const float* source, int i, int tail, float* dest, float* tailDest) noexcept
{
    const auto& c0 = table[0];
    const auto& c1 = table[1];
    const auto& c2 = table[2];
    const auto& c3 = table[3];
    Float8 a0 {}, a1 {}, a2 {}, a3 {};
    Float8 b0 {}, b1 {}, b2 {}, b3 {};
    Float4 tailSum {};
    const float* x = source + i - TruePeakInterpolator::historyLength;
    const float* y = source + tail - TruePeakInterpolator::historyLength;
    for (std::size_t t = 0; t < TruePeakInterpolator::numTaps; ++t)
    {
        const Float8 v = load8 (x + t);
        const Float8 w = load8 (x + t + 8);
        a0 = fusedStep (v, c0[t], a0);
        a1 = fusedStep (v, c1[t], a1);
        a2 = fusedStep (v, c2[t], a2);
        a3 = fusedStep (v, c3[t], a3);
        b0 = fusedStep (w, c0[t], b0);
        b1 = fusedStep (w, c1[t], b1);
        b2 = fusedStep (w, c2[t], b2);
        b3 = fusedStep (w, c3[t], b3);
        if constexpr (withTail)
        {
            const Float4 u { y[t], y[t], y[t], y[t] };
            tailSum = t + 1 == TruePeakInterpolator::numTaps ? fusedStep (u, tapTable[t], tailSum)
                                                             : roundedStep (u, tapTable[t], tailSum);
        }
    }
    store4x8 (dest, a0, a1, a2, a3);
    store4x8 (dest + 32, b0, b1, b2, b3);
    if constexpr (withTail)
        std::memcpy (tailDest, &tailSum, sizeof (tailSum));
}
#endif
} // namespace

const TruePeakInterpolator::Table& TruePeakInterpolator::coefficients() noexcept
{
    return table;
}

void TruePeakInterpolator::upsample (const float* source, int count, float* out) noexcept
{
    upsampleRange (source, historyLength, count, fusedEnd (count), out);
}

void TruePeakInterpolator::upsampleRange (const float* source, int first, int end, int fusedUntil, float* out) noexcept
{
    int i = std::max (first, historyLength);
    const int fusedStop = std::clamp (fusedUntil, i, std::max (i, end));
#if defined(__AVX__)
    // Sixteen indices per step keep eight independent sums in flight, enough to hide the latency
    // of the multiply-adds; every lane adds its taps in order, as the shorter paths do. (With
    // 128-bit registers only, the sixteen sums would not fit in them.) The first index of the
    // tail, whose sum is one long chain of dependent additions, rides along with the first
    // step, where the chain's latency hides behind the step's multiply-adds.
    const int rangeStart = i;
    const bool hasTail = fusedStop < end;
    bool tailDone = false;
    for (; i + 16 <= fusedStop; i += 16)
    {
        if (! tailDone && hasTail)
        {
            sixteenIndices<true> (source, i, fusedStop, out + 4 * i, out + 4 * fusedStop);
            tailDone = true;
        }
        else
        {
            sixteenIndices<false> (source, i, fusedStop, out + 4 * i, nullptr);
        }
    }
    // Fewer than sixteen fused indices left: one step of sixteen ending with them costs about
    // what eight of them cost alone, and far less than their one-index sums. Its first indices,
    // already written inside the range with the very same values, are written again; those
    // outside the range are only computed on the side.
    if (i < fusedStop && fusedStop - 16 >= historyLength)
    {
        const int start = fusedStop - 16;
        float group[4 * 16];
        float* dest = start >= rangeStart ? out + 4 * start : group;
        float* tailDest = out + 4 * fusedStop;
        if (! tailDone && hasTail)
        {
            sixteenIndices<true> (source, start, fusedStop, dest, tailDest);
            tailDone = true;
        }
        else
        {
            sixteenIndices<false> (source, start, fusedStop, dest, nullptr);
        }
        if (dest == group)
            std::memcpy (out + 4 * i, group + 4 * (i - start), sizeof (float) * 4 * static_cast<std::size_t> (fusedStop - i));
        i = fusedStop;
    }
#endif
    for (; i + 8 <= fusedStop; i += 8)
        eightIndices (source, i, out + 4 * i);
    // Fewer than eight fused indices left: one group of eight ending with them is far quicker than
    // their one-index sums, each a chain of dependent multiply-adds. The group's first indices,
    // already written (or outside the range), are only computed again on the side.
    if (i < fusedStop && fusedStop - 8 >= historyLength)
    {
        float group[4 * 8];
        eightIndices (source, fusedStop - 8, group);
        const int skipped = i - (fusedStop - 8);
        std::memcpy (out + 4 * i, group + 4 * skipped, sizeof (float) * 4 * static_cast<std::size_t> (fusedStop - i));
        i = fusedStop;
    }
    for (; i < fusedStop; ++i)
        upsampleOneIndex<true> (source + i - historyLength, out + 4 * i);
#if defined(__AVX__)
    if (tailDone)
        ++i;
#endif
    for (; i < end; ++i)
        upsampleOneIndex<false> (source + i - historyLength, out + 4 * i);
}

void TruePeakInterpolator::upsampleRangePlain (const float* source, int first, int end, int fusedUntil, float* out) noexcept
{
    for (int i = std::max (first, historyLength); i < end; ++i)
    {
        if (i < fusedUntil)
            upsampleOneIndex<true> (source + i - historyLength, out + 4 * i);
        else
            upsampleOneIndex<false> (source + i - historyLength, out + 4 * i);
    }
}

float TruePeakInterpolator::largestMagnitude (const float* values, int count) noexcept
{
    // Four running maxima break the chain of comparisons; the largest magnitude does not depend
    // on the order it is found in.
    Float8 best {}, best1 {}, best2 {}, best3 {};
    int i = 0;
    const auto magnitudeAt = [values] (int at) noexcept { return magnitude8 (load8 (values + at)); };
    for (; i + 32 <= count; i += 32)
    {
        const Float8 m0 = magnitudeAt (i), m1 = magnitudeAt (i + 8), m2 = magnitudeAt (i + 16), m3 = magnitudeAt (i + 24);
        best = m0 > best ? m0 : best;
        best1 = m1 > best1 ? m1 : best1;
        best2 = m2 > best2 ? m2 : best2;
        best3 = m3 > best3 ? m3 : best3;
    }
    best = best1 > best ? best1 : best;
    best2 = best3 > best2 ? best3 : best2;
    best = best2 > best ? best2 : best;
    for (; i + 8 <= count; i += 8)
    {
        const Float8 magnitude = magnitudeAt (i);
        best = magnitude > best ? magnitude : best;
    }
    float result = 0.0f;
    for (int j = 0; j < 8; ++j)
        result = best[j] > result ? best[j] : result;
    for (; i < count; ++i)
    {
        const float magnitude = std::fabs (values[i]);
        result = magnitude > result ? magnitude : result;
    }
    return result;
}

float TruePeakInterpolator::largestMagnitudeMarkingAbove (const float* values, int count, float threshold,
                                                          std::uint64_t* above) noexcept
{
    Float8 best {};
    int i = 0;
    for (int word = 0; i < count; ++word)
    {
        std::uint64_t bits = 0;
        int j = 0;
        for (; j < 64 && i + 8 <= count; j += 8, i += 8)
        {
            const Float8 magnitude = magnitude8 (load8 (values + i));
            best = magnitude > best ? magnitude : best;
            const auto greater = magnitude > threshold;
#if defined(__AVX__)
            const auto lanes = static_cast<std::uint64_t> (_mm256_movemask_ps (reinterpret_cast<__m256> (greater)));
#else
            std::uint64_t lanes = 0;
            for (int k = 0; k < 8; ++k)
                lanes |= greater[k] != 0 ? std::uint64_t { 1 } << k : 0;
#endif
            bits |= lanes << j;
        }
        for (; j < 64 && i < count; ++j, ++i)
        {
            const float magnitude = std::fabs (values[i]);
            best[0] = magnitude > best[0] ? magnitude : best[0];
            bits |= magnitude > threshold ? std::uint64_t { 1 } << j : 0;
        }
        above[word] = bits;
    }
    float result = 0.0f;
    for (int k = 0; k < 8; ++k)
        result = best[k] > result ? best[k] : result;
    return result;
}

int TruePeakInterpolator::countAtLeast (const float* values, int count, float threshold) noexcept
{
    int i = 0;
    for (; i + 8 <= count; i += 8)
    {
        const auto below = ! (load8 (values + i) >= threshold);
        std::uint64_t words[4];
        std::memcpy (words, &below, sizeof (words));
        if ((words[0] | words[1] | words[2] | words[3]) != 0)
            break;
    }
    while (i < count && values[i] >= threshold)
        ++i;
    return i;
}

bool TruePeakInterpolator::isLocalMaximum (const float* values, int first, int end, int entry) noexcept
{
    const float magnitude = std::fabs (values[entry]);
    const int earlier = earlierEntry (entry);
    const int later = laterEntry (entry);
    const float before = earlier >= first && earlier < end ? std::fabs (values[earlier]) : 0.0f;
    const float after = later >= first && later < end ? std::fabs (values[later]) : 0.0f;
    return magnitude >= before && magnitude >= after;
}
} // namespace Brontal
