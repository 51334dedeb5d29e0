#pragma once

#include "dsp/resampling/resampler/ComplexFft.h"

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace core::dsp::resampling
{
/** The late taps of a long polyphase FIR, convolved block-wise through the FFT without adding
    delay: the taps from `blockSize` on (at the slower rate) only reach samples at least one block
    old, so a block's contribution can be computed once the block before it is complete
    (uniformly partitioned overlap-save convolution; W. G. Gardner, "Efficient convolution without
    input-output delay", JAES 43 (3), 1995, for the split into a direct head and a partitioned
    tail). The owner computes the head's taps directly and adds what this returns.

    Two shapes, both at the slower rate:
    - one input stream, two outputs: the two branches of an interpolator (the outputs are packed
      into one inverse transform as real and imaginary parts);
    - two input streams, one output: the even and odd phases of a decimator's input (the inputs
      are packed into one forward transform).

    The transformed partitions of the kernels and the transform's tables are immutable and shared
    by every tail built from equal kernels (the channels and directions of an oversampler, and the
    engines built one after another for the same settings): they come from a small process-wide
    store, so that a chain built again does not transform its kernels again.

    Built on a preparation path; stepping and clearing never allocate. One thread at a time. */
class PartitionedFirTail
{
public:
    /** The transformed partitions of a pair of tail kernels and the transform that made them.
        Immutable once built; any number of tails (on any threads) read one at once. */
    struct Spectra
    {
        Spectra (std::span<const double> kernel0, std::span<const double> kernel1, int blockSize);

        int blockSize;
        int bins;       // blockSize + 1
        int partitions; // per kernel
        ComplexFft fft;
        // kernel [q][k][bin], real and imaginary parts apart.
        std::vector<double> kernelRe, kernelIm;
        // The kernels they were made from, which a request must equal to share them.
        std::vector<double> taps[2];
    };

    /** The spectra of the two kernels at the block size (a power of two of at least 4), made on
        first request and shared while the store keeps them (at most `sharedSpectraCapacity`, the
        most recently used) or a tail holds them. Preparation threads only: it locks a mutex and
        may transform (outside the lock). Throws std::bad_alloc. */
    [[nodiscard]] static std::shared_ptr<const Spectra> shareSpectra (std::span<const double> kernel0,
                                                                      std::span<const double> kernel1, int blockSize);

    static constexpr std::size_t sharedSpectraCapacity = 16;

    /** Forgets every stored spectrum (tails keep theirs). Preparation threads only. */
    static void clearSharedSpectra();

    /** How many spectra the store keeps now. Preparation threads only. */
    [[nodiscard]] static std::size_t sharedSpectraCount();

    /** kernels: two tail kernels (branch 0 and 1 of an interpolator, or the even and odd phase
        of a decimator), each starting at tap `blockSize` of its branch; blockSize a power of two
        of at least 4. Throws std::bad_alloc. */
    PartitionedFirTail (bool interpolating, std::span<const double> kernel0, std::span<const double> kernel1, int blockSize);

    /** Interpolating: the tails of both outputs for the input sample x (added to y0 and y1). */
    void interpolate (double x, double& y0, double& y1) noexcept;

    /** Decimating: the tail of the output whose even-phase input is `even` and odd-phase input
        (the sample before it) is `odd`. */
    [[nodiscard]] double decimate (double even, double odd) noexcept;

    void clear() noexcept;

    [[nodiscard]] int getBlockSize() const noexcept { return blockSize; }
    [[nodiscard]] int getNumPartitions() const noexcept { return partitions; }
    [[nodiscard]] const std::shared_ptr<const Spectra>& getSpectra() const noexcept { return spectra; }

private:
    void completeBlock() noexcept;

    bool interpolating;
    int blockSize;
    int bins;       // blockSize + 1
    int partitions; // per kernel
    std::shared_ptr<const Spectra> spectra;
    // The input's spectra, real and imaginary parts apart: [stream][slot][bin].
    std::vector<double> inputRe, inputIm;
    int newestSlot = 0;
    std::vector<double> current[2], previous[2];
    std::vector<double> tail[2];
    std::vector<double> sumRe[2], sumIm[2];
    std::vector<std::complex<double>> work;
    int position = 0;
};
} // namespace core::dsp::resampling
