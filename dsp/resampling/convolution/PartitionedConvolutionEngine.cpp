/*
 * Computes a long convolution as many short spectral products. Prepare cuts the response into
 * zero-padded partitions and stores their spectra; process gathers input in `window`, transforms
 * it into the current slot of a ring of input spectra, multiplies slots with partitions, and
 * transforms the sum back into `accumulator`. What reaches past the current block waits in
 * `overlap` for later blocks. completeBlock ends a block by moving that overlap forward and
 * stepping the ring, so `position` and `ringSlot` tie the calls together and chunks must come in
 * signal order.
 */
#include "dsp/resampling/convolution/PartitionedConvolutionEngine.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace
{
long long nextPowerOfTwo (long long n) noexcept
{
    long long p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

int checkedSamples (long long samples)
{
    if (samples > INT_MAX)
        throw std::bad_alloc();
    return static_cast<int> (samples);
}

// Complex products on split spectra (real parts, then imaginary parts `stride` floats later):
// out = base + a * b. `out` may be `base`.
void multiplyAddInto (const float* a, const float* b, const float* base, float* out, int bins, int stride) noexcept
{
    const float* __restrict ar = a;
    const float* __restrict ai = a + stride;
    const float* __restrict br = b;
    const float* __restrict bi = b + stride;
    // Base and out stay without `__restrict` because they may be the same array; a and b must not
    // overlap out.
    const float* baseR = base;
    const float* baseI = base + stride;
    float* outR = out;
    float* outI = out + stride;
    for (int k = 0; k < bins; ++k)
    {
        const float re = ar[k] * br[k] - ai[k] * bi[k];
        const float im = ar[k] * bi[k] + ai[k] * br[k];
        outR[k] = baseR[k] + re;
        outI[k] = baseI[k] + im;
    }
}

void multiplyInto (const float* a, const float* b, float* __restrict out, int bins, int stride) noexcept
{
    const float* __restrict ar = a;
    const float* __restrict ai = a + stride;
    const float* __restrict br = b;
    const float* __restrict bi = b + stride;
    float* __restrict outI = out + stride;
    for (int k = 0; k < bins; ++k)
    {
        out[k] = ar[k] * br[k] - ai[k] * bi[k];
        outI[k] = ar[k] * bi[k] + ai[k] * br[k];
    }
}

// `out` may be `a`.
void addInto (const float* a, const float* b, float* out, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        out[i] = a[i] + b[i];
}
} // namespace

void PartitionedConvolutionEngine::prepare (const core::dsp::DspBuffer& ir, int irStart, int irLength,
                                            int requestedBlockSize, int channels)
{
    if (requestedBlockSize > maximumSize)
        throw std::invalid_argument ("Convolution size out of range");
    if (channels < 1)
        throw std::invalid_argument ("Invalid convolution channel count");
    if (irStart < 0 || irLength < 0 || static_cast<long long> (irStart) + irLength > ir.getNumSamples())
        throw std::invalid_argument ("Convolution IR range outside the response");

    const long long b = nextPowerOfTwo (std::max (32, requestedBlockSize));
    const long long n = b <= 128 ? 4 * b : 2 * b;
    const long long p = n - b;
    // Rounds up, and an empty range still gets one silent partition, as -1 / p truncates to 0.
    // With a block of 64, n is 256, p is 192 and s is 3; 500 samples then need 499 / 192 + 1 = 3
    // partitions.
    const long long k = (irLength - 1) / p + 1;
    const long long s = p / b;
    if (k * s < 1 || k * s > maximumSize)
        throw std::invalid_argument ("Convolution size out of range");
    // A power of two lets process wrap slot indices with a mask: 3 partitions of 3 blocks need 9
    // slots and get 16.
    const long long r = nextPowerOfTwo (k * s);

    const long long bins = n / 2 + 1;
    // Whole groups of 8 floats give the slots of a row the same alignment modulo 32 bytes. FFTW
    // needs matching alignment, and the same distance from real to imaginary parts, when a plan
    // runs on arrays other than those it was made with.
    const long long stride = (bins + 7) / 8 * 8;

    // Everything is built into locals first, so a failure leaves the engine as it was.
    PartitionedConvolutionEngine e;
    e.blockSize = static_cast<int> (b);
    e.fftSize = static_cast<int> (n);
    e.numPartitions = static_cast<int> (k);
    e.blocksPerPartition = static_cast<int> (s);
    e.ringSize = static_cast<int> (r);
    e.numChannels = channels;
    e.numBins = static_cast<int> (bins);
    e.binStride = static_cast<int> (stride);
    e.spectrumStride = static_cast<int> (2 * stride);

    e.irSpectra.setSize (channels, checkedSamples (2 * stride * k));
    e.inputSpectra.setSize (channels, checkedSamples (2 * stride * r));
    e.window.setSize (channels, e.fftSize);
    e.accumulator.setSize (channels, e.fftSize);
    e.overlap.setSize (channels, e.fftSize);
    e.partialSum.setSize (channels, e.spectrumStride);
    e.spectrumSum.setSize (channels, e.spectrumStride);

    float* const spectrum = e.inputSpectra.getWritePointer (0);
    e.forwardPlan = core::dsp::fft::FftwPlan::forwardSplit (e.fftSize, e.window.getWritePointer (0), spectrum,
                                                            spectrum + e.binStride);
    float* const sum = e.spectrumSum.getWritePointer (0);
    e.backwardPlan = core::dsp::fft::FftwPlan::backwardSplit (e.fftSize, sum, sum + e.binStride,
                                                              e.accumulator.getWritePointer (0));
    e.irSpectra.clear();
    e.window.clear();

    // Partition spectra carry the 1/N that the unnormalised inverse transform leaves.
    const float scale = 1.0f / static_cast<float> (n);
    const int irChannels = ir.getNumChannels();
    for (int ch = 0; ch < channels && irChannels > 0; ++ch)
    {
        const float* source = ir.getReadPointer (std::min (ch, irChannels - 1)) + irStart;
        float* staging = e.window.getWritePointer (ch);
        for (int m = 0; m < e.numPartitions; ++m)
        {
            const long long offset = static_cast<long long> (m) * p;
            // The last partition may be short: for 500 samples in partitions of 192, the third
            // starts at 384 and holds 116. The zeros around it leave room for the product's tail.
            const long long count = std::min<long long> (irLength - offset, p);
            std::fill (staging, staging + e.fftSize, 0.0f);
            if (count > 0)
                std::copy (source + offset, source + offset + count, staging);
            float* part = e.slot (e.irSpectra, ch, m);
            e.forwardPlan.executeForwardSplit (staging, part, part + e.binStride);
            for (int i = 0; i < e.spectrumStride; ++i)
                part[i] *= scale;
        }
    }
    // Also wipes the response samples that staging left in `window`, which would otherwise sound
    // as input.
    e.reset();

    *this = std::move (e);
}

void PartitionedConvolutionEngine::process (const core::dsp::DspBuffer& input, const core::dsp::DspBuffer& output,
                                            bool delayed) noexcept
{
    if (numChannels == 0)
        return;

    const int n = input.getNumSamples();
    const int inputChannels = std::min (input.getNumChannels(), numChannels);
    const int outputChannels = std::min (output.getNumChannels(), numChannels);
    const int mask = ringSize - 1;

    int done = 0;
    while (done < n)
    {
        // Stops at the block boundary: 100 samples arriving at position 40 of a 64-sample block
        // are handled as 24, 64 and 12.
        const int b = std::min (n - done, blockSize - position);

        // All input first: the output may be the same memory.
        for (int ch = 0; ch < inputChannels; ++ch)
            if (const float* in = input.getReadPointer (ch); in != nullptr)
                std::copy (in + done, in + done + b, window.getWritePointer (ch) + position);

        if (delayed)
        {
            // The previous block's finished output.
            for (int ch = 0; ch < outputChannels; ++ch)
                if (float* out = output.getWritePointer (ch); out != nullptr)
                    std::copy (accumulator.getReadPointer (ch) + position,
                               accumulator.getReadPointer (ch) + position + b, out + done);

            // Until the block is full, delayed mode only stores input and plays stored output; the
            // chunk that fills it does the transforms.
            if (position + b < blockSize)
            {
                position += b;
                done += b;
                continue;
            }
        }

        for (int ch = 0; ch < numChannels; ++ch)
        {
            float* current = slot (inputSpectra, ch, ringSlot);
            // Samples not yet received are still zero in `window`, so in immediate mode each chunk
            // overwrites this slot with a fuller spectrum of the same block.
            forwardPlan.executeForwardSplit (window.getWritePointer (ch), current, current + binStride);

            // The older blocks' products change only once per block.
            float* partial = partialSum.getWritePointer (ch);
            // `position` is still the chunk's start here, so immediate mode computes this on a
            // block's first chunk and reuses it for the rest.
            if (numPartitions > 1 && (delayed || position == 0))
            {
                for (int m = 1; m < numPartitions; ++m)
                {
                    // The ring is filled downwards, so older blocks lie at higher indices: with 16
                    // slots, 3 blocks per partition and `ringSlot` 15, partition 2 reads slot (15
                    // + 6) & 15 = 5, written six blocks ago.
                    const float* older = slot (inputSpectra, ch, (ringSlot + m * blocksPerPartition) & mask);
                    if (m == 1)
                        multiplyInto (older, slot (irSpectra, ch, m), partial, numBins, binStride);
                    else
                        multiplyAddInto (older, slot (irSpectra, ch, m), partial, partial, numBins, binStride);
                }
            }

            float* sum = spectrumSum.getWritePointer (ch);
            if (numPartitions > 1)
                multiplyAddInto (current, slot (irSpectra, ch, 0), partial, sum, numBins, binStride);
            else
                multiplyInto (current, slot (irSpectra, ch, 0), sum, numBins, binStride);

            float* acc = accumulator.getWritePointer (ch);
            // FFTW's complex-to-real transform may destroy its input, which is why the sum has its
            // own buffer and `partial` survives for the next chunk.
            backwardPlan.executeBackwardSplit (sum, sum + binStride, acc);

            const float* carried = overlap.getReadPointer (ch);
            if (delayed)
            {
                // Completes the block's first `blockSize` samples, which are played during the
                // next block; completeBlock leaves that part of the accumulator alone.
                addInto (acc, carried, acc, blockSize);
            }
            else if (ch < outputChannels)
            {
                if (float* out = output.getWritePointer (ch); out != nullptr)
                    addInto (acc + position, carried + position, out + done, b);
            }
        }

        position += b;
        done += b;
        if (position == blockSize)
            completeBlock();
    }
}

void PartitionedConvolutionEngine::completeBlock() noexcept
{
    const int tailLength = fftSize - blockSize;
    for (int ch = 0; ch < numChannels; ++ch)
    {
        float* acc = accumulator.getWritePointer (ch);
        float* carried = overlap.getWritePointer (ch);
        // With four blocks per transform, earlier overlap reaches beyond the next block and must
        // be kept. For a block of 64, samples 64 to 191 are added, then 64 to 255 move to the
        // front; with two blocks per transform nothing older remains to add.
        if (fftSize > 2 * blockSize)
            addInto (acc + blockSize, carried + blockSize, acc + blockSize, fftSize - 2 * blockSize);
        std::copy (acc + blockSize, acc + blockSize + tailLength, carried);
    }
    // The next block relies on zeros after its received samples and in channels without input.
    window.clear();
    ringSlot = (ringSlot + ringSize - 1) & (ringSize - 1);
    position = 0;
}

void PartitionedConvolutionEngine::reset() noexcept
{
    inputSpectra.clear();
    window.clear();
    accumulator.clear();
    overlap.clear();
    partialSum.clear();
    spectrumSum.clear();
    // `ringSlot` can stay where it is, since with all spectra zero any slot serves as the start.
    position = 0;
}
