#include "dsp/resampling/resampler/PartitionedFirTail.h"

#include "dsp/resampling/resampler/RecentlyUsedList.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>

namespace core::dsp::resampling
{
namespace
{
// sum += a * b over n complex values held as separate real and imaginary rows.
inline void multiplyAccumulate (double* __restrict sumRe, double* __restrict sumIm, const double* __restrict aRe,
                                const double* __restrict aIm, const double* __restrict bRe, const double* __restrict bIm,
                                int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        sumRe[i] += aRe[i] * bRe[i] - aIm[i] * bIm[i];
        sumIm[i] += aRe[i] * bIm[i] + aIm[i] * bRe[i];
    }
}
} // namespace

PartitionedFirTail::Spectra::Spectra (std::span<const double> kernel0, std::span<const double> kernel1, int block)
    : blockSize (std::max (4, block)),
      bins (blockSize + 1),
      partitions (std::max (1, static_cast<int> ((std::max (kernel0.size(), kernel1.size()) + static_cast<std::size_t> (blockSize) - 1)
                                                 / static_cast<std::size_t> (blockSize)))),
      fft (2 * blockSize),
      taps { std::vector<double> (kernel0.begin(), kernel0.end()), std::vector<double> (kernel1.begin(), kernel1.end()) }
{
    const auto rowCount = static_cast<std::size_t> (2 * partitions * bins);
    kernelRe.assign (rowCount, 0.0);
    kernelIm.assign (rowCount, 0.0);
    std::vector<std::complex<double>> work (static_cast<std::size_t> (2 * blockSize));

    // Each partition of blockSize taps, zero-padded to the transform's length: with the input
    // transformed as [previous block, current block], the second half of the inverse holds the
    // partition's linear convolution over the current block.
    for (int q = 0; q < 2; ++q)
        for (int k = 0; k < partitions; ++k)
        {
            std::fill (work.begin(), work.end(), std::complex<double> {});
            for (int n = 0; n < blockSize; ++n)
            {
                const auto tap = static_cast<std::size_t> (k * blockSize + n);
                if (tap < taps[q].size())
                    work[static_cast<std::size_t> (n)] = taps[q][tap];
            }
            fft.forward (work.data());
            const auto row = static_cast<std::size_t> ((q * partitions + k) * bins);
            for (int b = 0; b < bins; ++b)
            {
                kernelRe[row + static_cast<std::size_t> (b)] = work[static_cast<std::size_t> (b)].real();
                kernelIm[row + static_cast<std::size_t> (b)] = work[static_cast<std::size_t> (b)].imag();
            }
        }
}

namespace
{
// The store behind shareSpectra. Transforming a long kernel's partitions is most of what building
// a resampler costs, so equal kernels share one result. Only preparation paths come here (filter
// construction), never the audio thread, which reads its tail's spectra through the tail alone.
struct SpectraStore
{
    std::mutex mutex;
    // Most recently used last.
    std::vector<std::shared_ptr<const PartitionedFirTail::Spectra>> entries;
};

SpectraStore& spectraStore()
{
    static SpectraStore instance;
    return instance;
}

// Exact comparison: only bit-equal kernels (and one block size) share their spectra.
bool sameTaps (std::span<const double> a, const std::vector<double>& b) noexcept
{
    return a.size() == b.size() && std::equal (a.begin(), a.end(), b.begin(), [] (double x, double y) {
               return std::bit_cast<std::uint64_t> (x) == std::bit_cast<std::uint64_t> (y);
           });
}

std::shared_ptr<const PartitionedFirTail::Spectra> findAndTouch (SpectraStore& store, std::span<const double> kernel0,
                                                                 std::span<const double> kernel1, int blockSize)
{
    return takeMostRecentlyUsed (store.entries, [&] (const auto& entry) {
        return entry->blockSize == blockSize && sameTaps (kernel0, entry->taps[0]) && sameTaps (kernel1, entry->taps[1]);
    });
}
} // namespace

std::shared_ptr<const PartitionedFirTail::Spectra> PartitionedFirTail::shareSpectra (std::span<const double> kernel0,
                                                                                     std::span<const double> kernel1, int block)
{
    const int blockSize = std::max (4, block);
    auto& store = spectraStore();
    {
        const std::scoped_lock lock (store.mutex);
        if (auto spectra = findAndTouch (store, kernel0, kernel1, blockSize))
            return spectra;
    }

    // Transformed outside the lock, so that other threads' look-ups do not wait for it.
    auto made = std::make_shared<const Spectra> (kernel0, kernel1, blockSize);

    std::vector<std::shared_ptr<const Spectra>> released; // freed after the lock is let go
    const std::scoped_lock lock (store.mutex);
    if (auto spectra = findAndTouch (store, kernel0, kernel1, blockSize))
        return spectra; // another thread made them meanwhile
    store.entries.reserve (sharedSpectraCapacity);
    if (store.entries.size() >= sharedSpectraCapacity)
    {
        released.push_back (std::move (store.entries.front()));
        store.entries.erase (store.entries.begin());
    }
    store.entries.push_back (made);
    return made;
}

void PartitionedFirTail::clearSharedSpectra()
{
    auto& store = spectraStore();
    std::vector<std::shared_ptr<const Spectra>> released;
    const std::scoped_lock lock (store.mutex);
    released.swap (store.entries);
}

std::size_t PartitionedFirTail::sharedSpectraCount()
{
    auto& store = spectraStore();
    const std::scoped_lock lock (store.mutex);
    return store.entries.size();
}

PartitionedFirTail::PartitionedFirTail (bool isInterpolating, std::span<const double> kernel0, std::span<const double> kernel1,
                                        int block)
    : interpolating (isInterpolating),
      blockSize (std::max (4, block)),
      bins (blockSize + 1),
      spectra (shareSpectra (kernel0, kernel1, blockSize))
{
    jassert ((block & (block - 1)) == 0 && block >= 4);
    partitions = spectra->partitions;
    const auto rowCount = static_cast<std::size_t> (2 * partitions * bins);
    inputRe.assign (rowCount, 0.0);
    inputIm.assign (rowCount, 0.0);
    for (int s = 0; s < 2; ++s)
    {
        current[s].assign (static_cast<std::size_t> (blockSize), 0.0);
        previous[s].assign (static_cast<std::size_t> (blockSize), 0.0);
        tail[s].assign (static_cast<std::size_t> (blockSize), 0.0);
        sumRe[s].assign (static_cast<std::size_t> (bins), 0.0);
        sumIm[s].assign (static_cast<std::size_t> (bins), 0.0);
    }
    work.assign (static_cast<std::size_t> (2 * blockSize), {});
}

void PartitionedFirTail::clear() noexcept
{
    std::fill (inputRe.begin(), inputRe.end(), 0.0);
    std::fill (inputIm.begin(), inputIm.end(), 0.0);
    for (int s = 0; s < 2; ++s)
    {
        std::fill (current[s].begin(), current[s].end(), 0.0);
        std::fill (previous[s].begin(), previous[s].end(), 0.0);
        std::fill (tail[s].begin(), tail[s].end(), 0.0);
    }
    newestSlot = 0;
    position = 0;
}

void PartitionedFirTail::interpolate (double x, double& y0, double& y1) noexcept
{
    const auto p = static_cast<std::size_t> (position);
    y0 += tail[0][p];
    y1 += tail[1][p];
    current[0][p] = x;
    if (++position == blockSize)
        completeBlock();
}

double PartitionedFirTail::decimate (double even, double odd) noexcept
{
    const auto p = static_cast<std::size_t> (position);
    const double y = tail[0][p];
    current[0][p] = even;
    current[1][p] = odd;
    if (++position == blockSize)
        completeBlock();
    return y;
}

void PartitionedFirTail::completeBlock() noexcept
{
    const auto size = static_cast<std::size_t> (2 * blockSize);
    const auto half = static_cast<std::size_t> (blockSize);
    const auto binCount = static_cast<std::size_t> (bins);

    // Forward: [previous, current]; a decimator's two streams travel as real and imaginary parts.
    for (std::size_t n = 0; n < half; ++n)
    {
        work[n] = { previous[0][n], interpolating ? 0.0 : previous[1][n] };
        work[half + n] = { current[0][n], interpolating ? 0.0 : current[1][n] };
    }
    const auto& fft = spectra->fft;
    fft.forward (work.data());

    newestSlot = newestSlot + 1 == partitions ? 0 : newestSlot + 1;
    auto inputRow = [&] (int stream, int slot) { return static_cast<std::size_t> ((stream * partitions + slot) * bins); };
    if (interpolating)
    {
        const auto row = inputRow (0, newestSlot);
        for (std::size_t b = 0; b < binCount; ++b)
        {
            inputRe[row + b] = work[b].real();
            inputIm[row + b] = work[b].imag();
        }
    }
    else
    {
        // Separate the two real streams: X = (U[k] + conj U[-k]) / 2, Y = (U[k] - conj U[-k]) / 2i.
        const auto rowEven = inputRow (0, newestSlot), rowOdd = inputRow (1, newestSlot);
        for (std::size_t b = 0; b < binCount; ++b)
        {
            const auto u = work[b];
            const auto v = std::conj (work[(size - b) & (size - 1)]);
            const auto sum = u + v, difference = u - v;
            inputRe[rowEven + b] = 0.5 * sum.real();
            inputIm[rowEven + b] = 0.5 * sum.imag();
            inputRe[rowOdd + b] = 0.5 * difference.imag();
            inputIm[rowOdd + b] = -0.5 * difference.real();
        }
    }

    // The outputs' spectra: every partition times the input block it delays.
    for (int o = 0; o < 2; ++o)
    {
        std::fill (sumRe[o].begin(), sumRe[o].end(), 0.0);
        std::fill (sumIm[o].begin(), sumIm[o].end(), 0.0);
    }
    for (int k = 0; k < partitions; ++k)
    {
        const int slot = (newestSlot - k + partitions) % partitions;
        for (int q = 0; q < 2; ++q)
        {
            // Interpolator: kernel q feeds output q from stream 0. Decimator: kernel q takes
            // stream q into output 0.
            const int stream = interpolating ? 0 : q;
            const int output = interpolating ? q : 0;
            const auto kernelRow = static_cast<std::size_t> ((q * partitions + k) * bins);
            const auto row = inputRow (stream, slot);
            multiplyAccumulate (sumRe[output].data(), sumIm[output].data(), spectra->kernelRe.data() + kernelRow,
                                spectra->kernelIm.data() + kernelRow, inputRe.data() + row, inputIm.data() + row, bins);
        }
    }

    // Back: the real outputs' Hermitian spectra, an interpolator's two as z = y0 + i y1.
    for (std::size_t b = 0; b < binCount; ++b)
    {
        const double a = sumRe[0][b], c = sumIm[0][b];
        if (interpolating)
        {
            const double d = sumRe[1][b], e = sumIm[1][b];
            work[b] = { a - e, c + d };
            if (b != 0 && b != half)
                work[size - b] = { a + e, d - c };
        }
        else
        {
            work[b] = { a, c };
            if (b != 0 && b != half)
                work[size - b] = { a, -c };
        }
    }
    fft.inverse (work.data());
    const double scale = 1.0 / static_cast<double> (size);
    for (std::size_t n = 0; n < half; ++n)
    {
        tail[0][n] = work[half + n].real() * scale;
        tail[1][n] = work[half + n].imag() * scale;
    }

    std::swap (previous[0], current[0]);
    std::swap (previous[1], current[1]);
    position = 0;
}
} // namespace core::dsp::resampling
