#include "dsp/resampling/resampler/PolyphaseFirFilter.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace core::dsp::resampling
{
namespace
{
// Inputs filtered per pass; the history is moved to the front of the line after each pass.
constexpr int chunkLength = 1024;

// Branches longer than this run their late taps through the FFT.
constexpr int longestDirectBranch = 256;

// Four doubles as one (one AVX register where the build targets it). Loads go through memcpy, so
// nothing assumes alignment.
using Double4 = double __attribute__ ((vector_size (32)));

// Sum of a[i] * b[i]; four independent accumulators keep the multiply-add units busy.
inline double dotProduct (const double* a, const double* b, int n) noexcept
{
    Double4 s0 {}, s1 {}, s2 {}, s3 {};
    int i = 0;
    for (; i + 16 <= n; i += 16)
    {
        Double4 a0, a1, a2, a3, b0, b1, b2, b3;
        std::memcpy (&a0, a + i, sizeof (a0));
        std::memcpy (&a1, a + i + 4, sizeof (a1));
        std::memcpy (&a2, a + i + 8, sizeof (a2));
        std::memcpy (&a3, a + i + 12, sizeof (a3));
        std::memcpy (&b0, b + i, sizeof (b0));
        std::memcpy (&b1, b + i + 4, sizeof (b1));
        std::memcpy (&b2, b + i + 8, sizeof (b2));
        std::memcpy (&b3, b + i + 12, sizeof (b3));
        s0 += a0 * b0;
        s1 += a1 * b1;
        s2 += a2 * b2;
        s3 += a3 * b3;
    }
    for (; i + 4 <= n; i += 4)
    {
        Double4 a0, b0;
        std::memcpy (&a0, a + i, sizeof (a0));
        std::memcpy (&b0, b + i, sizeof (b0));
        s0 += a0 * b0;
    }
    const Double4 s = (s0 + s1) + (s2 + s3);
    double result = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i)
        result += a[i] * b[i];
    return result;
}

// Two dot products over the same samples, which are loaded once.
inline void dotProductPair (const double* a, const double* b, const double* x, int n, double& ra, double& rb) noexcept
{
    Double4 sa0 {}, sa1 {}, sb0 {}, sb1 {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        Double4 x0, x1, a0, a1, b0, b1;
        std::memcpy (&x0, x + i, sizeof (x0));
        std::memcpy (&x1, x + i + 4, sizeof (x1));
        std::memcpy (&a0, a + i, sizeof (a0));
        std::memcpy (&a1, a + i + 4, sizeof (a1));
        std::memcpy (&b0, b + i, sizeof (b0));
        std::memcpy (&b1, b + i + 4, sizeof (b1));
        sa0 += a0 * x0;
        sa1 += a1 * x1;
        sb0 += b0 * x0;
        sb1 += b1 * x1;
    }
    const Double4 sa = sa0 + sa1;
    const Double4 sb = sb0 + sb1;
    double resultA = (sa[0] + sa[1]) + (sa[2] + sa[3]);
    double resultB = (sb[0] + sb[1]) + (sb[2] + sb[3]);
    for (; i < n; ++i)
    {
        resultA += a[i] * x[i];
        resultB += b[i] * x[i];
    }
    ra = resultA;
    rb = resultB;
}
} // namespace

PolyphaseFirFilter::PolyphaseFirFilter (std::shared_ptr<const FirLowpassKernel> kernelToUse, Kind filterKind, int extraDelay)
    : kernel (std::move (kernelToUse)),
      kind (filterKind)
{
    jassert (kernel != nullptr);
    static constexpr double unitTap = 1.0;
    build (kernel != nullptr ? kernel->getCoefficients() : std::span<const double> (&unitTap, 1), extraDelay);
}

PolyphaseFirFilter::PolyphaseFirFilter (std::span<const double> kernelTaps, Kind filterKind, int extraDelay)
    : kind (filterKind)
{
    jassert (! kernelTaps.empty());
    static constexpr double unitTap = 1.0;
    build (kernelTaps.empty() ? std::span<const double> (&unitTap, 1) : kernelTaps, extraDelay);
}

void PolyphaseFirFilter::build (std::span<const double> kernelTaps, int extraDelay)
{
    extraDelay = std::max (0, extraDelay);

    // The kernel with the extra delay in front of it, at the kernel's rate.
    std::vector<double> padded (static_cast<std::size_t> (extraDelay), 0.0);
    padded.insert (padded.end(), kernelTaps.begin(), kernelTaps.end());
    latency = (static_cast<int> (kernelTaps.size()) - 1) / 2 + extraDelay;
    const auto length = static_cast<int> (padded.size());
    const int branchLength = (length + 1) / 2;
    auto tap = [&] (int index) { return index < length ? padded[static_cast<std::size_t> (index)] : 0.0; };

    // A long two-rate kernel: the first `head` taps of each branch directly, the rest by blocks.
    int head = branchLength;
    if (kind != Kind::singleRate && branchLength > longestDirectBranch)
    {
        // Per sample: 2 head taps a branch step, 8 real multiply-adds a tail tap per block, and
        // the two transforms; cheapest near twice the branch length's square root.
        auto cost = [&] (double block) { return 2.0 * block + 8.0 * branchLength / block + 20.0 * std::log2 (2.0 * block); };
        head = 16;
        while (head < 1024 && cost (2.0 * head) < cost (head))
            head <<= 1;
        std::vector<double> late[2];
        for (int p = 0; p < 2; ++p)
            for (int i = head; i < branchLength; ++i)
                late[p].push_back (tap (2 * i + p));
        tail = std::make_unique<PartitionedFirTail> (kind == Kind::interpolateByTwo, late[0], late[1], head);
    }

    if (kind == Kind::interpolateByTwo)
    {
        // Branch p holds h[2i + p]; both are stored reversed and zero-padded to one length.
        tapCount = head;
        taps.assign (2 * static_cast<std::size_t> (tapCount), 0.0);
        for (int p = 0; p < 2; ++p)
            for (int i = 0; i < head; ++i)
                taps[static_cast<std::size_t> (p * tapCount + tapCount - 1 - i)] = tap (2 * i + p);
    }
    else
    {
        // The head of both phases together: the first 2 x head taps at the faster rate.
        tapCount = kind == Kind::decimateByTwo ? std::min (length, 2 * head) : length;
        taps.resize (static_cast<std::size_t> (tapCount));
        for (int k = 0; k < tapCount; ++k)
            taps[static_cast<std::size_t> (tapCount - 1 - k)] = tap (k);
    }
    historyLength = std::max (1, tapCount - 1);
    windowOffset = historyLength - (tapCount - 1);
    line.assign (static_cast<std::size_t> (historyLength + chunkLength), 0.0);
}

int PolyphaseFirFilter::maximumOutputFor (Kind filterKind, int count) noexcept
{
    switch (filterKind)
    {
        case Kind::interpolateByTwo: return 2 * count;
        case Kind::decimateByTwo: return (count + 1) / 2;
        case Kind::singleRate: break;
    }
    return count;
}

void PolyphaseFirFilter::clear() noexcept
{
    std::fill (line.begin(), line.end(), 0.0);
    phase = 0;
    if (tail != nullptr)
        tail->clear();
}

int PolyphaseFirFilter::process (const double* in, int count, double* out) noexcept
{
    int produced = 0;
    double* const history = line.data();
    double* const fresh = history + historyLength;
    const double* const window = history + windowOffset;
    const double* const t = taps.data();

    while (count > 0)
    {
        const int c = std::min (count, chunkLength);
        std::memcpy (fresh, in, static_cast<std::size_t> (c) * sizeof (double));

        // The window of input i ends at the line's sample historyLength + i.
        switch (kind)
        {
            case Kind::singleRate:
                for (int i = 0; i < c; ++i)
                    out[produced++] = dotProduct (t, window + i, tapCount);
                break;

            case Kind::decimateByTwo:
                for (int i = phase; i < c; i += 2)
                {
                    double y = dotProduct (t, window + i, tapCount);
                    if (tail != nullptr)
                        y += tail->decimate (fresh[i], fresh[i - 1]); // the line keeps the sample before
                    out[produced++] = y;
                }
                phase = (phase + c) & 1;
                break;

            case Kind::interpolateByTwo:
                for (int i = 0; i < c; ++i)
                {
                    dotProductPair (t, t + tapCount, window + i, tapCount, out[produced], out[produced + 1]);
                    if (tail != nullptr)
                        tail->interpolate (fresh[i], out[produced], out[produced + 1]);
                    produced += 2;
                }
                break;
        }

        std::memmove (history, history + c, static_cast<std::size_t> (historyLength) * sizeof (double));
        in += c;
        count -= c;
    }
    return produced;
}
} // namespace core::dsp::resampling
