#pragma once

#include "dsp/resampling/resampler/ComplexFft.h"

#include <complex>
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

    Built on a preparation path; stepping and clearing never allocate. One thread at a time. */
class PartitionedFirTail
{
public:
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

private:
    void completeBlock() noexcept;

    bool interpolating;
    int blockSize;
    int bins;       // blockSize + 1
    int partitions; // per kernel
    ComplexFft fft;
    // Spectra, real and imaginary parts apart: kernel [q][k][bin]; input [stream][slot][bin].
    std::vector<double> kernelRe, kernelIm, inputRe, inputIm;
    int newestSlot = 0;
    std::vector<double> current[2], previous[2];
    std::vector<double> tail[2];
    std::vector<double> sumRe[2], sumIm[2];
    std::vector<std::complex<double>> work;
    int position = 0;
};
} // namespace core::dsp::resampling
