#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/resampling/fft/FftwPlan.h"

/** Convolves a multichannel signal with one impulse response by uniformly partitioned FFT
    convolution with overlap-add (Stockham 1966; the uniform partitioning as in Wefers,
    "Partitioned convolution algorithms for real-time auralization", 2015).

    Blocks of B samples are transformed with N = 4B points when B <= 128 (partitions of P = 3B
    samples, so a short block needs a third of the partitions) and N = 2B otherwise (P = B). The
    input block received u blocks ago meets partition m exactly when u = m * P / B; each product
    is N - 1 samples long, so nothing wraps. Spectra stay in FFTW's split r2c layout (real parts,
    then imaginary parts, N/2 + 1 each, rows padded to 8 floats) and the partition spectra carry
    the 1/N of the unnormalised inverse.

    Immediate mode has no latency: the unfinished block is re-transformed with every chunk, so
    output sample t depends on input up to t. Delayed mode transforms once per block and has a
    latency of exactly B samples. One engine is always driven in one mode.

    Prepared once, off the audio thread, for one response (which it copies); then processed and
    reset on the audio thread, which neither allocates nor locks. One thread at a time. */
class PartitionedConvolutionEngine
{
public:
    /** The largest block request and the largest partition-ring length. */
    static constexpr long long maximumSize = 1LL << 25;

    PartitionedConvolutionEngine() = default;
    PartitionedConvolutionEngine (const PartitionedConvolutionEngine&) = delete;
    PartitionedConvolutionEngine& operator= (const PartitionedConvolutionEngine&) = delete;
    PartitionedConvolutionEngine (PartitionedConvolutionEngine&&) noexcept = default;
    PartitionedConvolutionEngine& operator= (PartitionedConvolutionEngine&&) noexcept = default;

    /** Sizes and fills the engine for samples [irStart, irStart + irLength) of `ir`; engine
        channel c uses response channel min(c, response channels - 1). Throws
        std::invalid_argument "Convolution size out of range" for a block request above 2^25 or
        a partition ring outside 1..2^25, "Invalid convolution channel count" for fewer than one
        channel, "Convolution IR range outside the response" for a range the view does not hold,
        and std::bad_alloc. */
    void prepare (const core::dsp::DspBuffer& ir, int irStart, int irLength, int requestedBlockSize, int numChannels);

    /** Convolves every sample of `input` into as many samples of `output` (the views may alias).
        Channels beyond a view's count or with a null row are skipped. */
    void process (const core::dsp::DspBuffer& input, const core::dsp::DspBuffer& output, bool delayed) noexcept;

    /** Clears all history; the response and the sizes stay. */
    void reset() noexcept;

    [[nodiscard]] int getBlockSize() const noexcept { return blockSize; }
    [[nodiscard]] int getFftSize() const noexcept { return fftSize; }
    [[nodiscard]] int getNumPartitions() const noexcept { return numPartitions; }
    [[nodiscard]] int getPartitionSize() const noexcept { return fftSize - blockSize; }
    [[nodiscard]] int getNumChannels() const noexcept { return numChannels; }

private:
    [[nodiscard]] float* slot (const core::dsp::DspBuffer& spectra, int channel, int index) const noexcept
    {
        return spectra.getWritePointer (channel) + static_cast<std::ptrdiff_t> (index) * spectrumStride;
    }
    void completeBlock() noexcept;

    int blockSize = 0;
    int fftSize = 0;
    int numPartitions = 0;
    int blocksPerPartition = 0;
    int ringSize = 0;
    int numChannels = 0;
    int numBins = 0;        // N/2 + 1
    int binStride = 0;      // numBins padded to 8 floats: the imaginary parts' offset in a spectrum
    int spectrumStride = 0; // 2 * binStride floats per spectrum
    core::dsp::fft::FftwPlan forwardPlan;
    core::dsp::fft::FftwPlan backwardPlan;
    core::dsp::DspBuffer irSpectra;
    core::dsp::DspBuffer inputSpectra;
    core::dsp::DspBuffer window;
    core::dsp::DspBuffer accumulator;
    core::dsp::DspBuffer overlap;
    core::dsp::DspBuffer partialSum;
    core::dsp::DspBuffer spectrumSum;
    int position = 0;
    int ringSlot = 0;
};
