/*
 * Converts multichannel float audio block by block, each channel through its own double-precision
 * converter. After preparation, each conversion turns the input block into pending output, which
 * can then be read in pieces of any size. Pending output must be read before the next conversion,
 * which starts the output block again from frame 0. Equal rates bypass the converters and copy the
 * samples.
 */
#include "dsp/resampling/resampler/MultiChannelResampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace
{
constexpr double referenceTransitionPercent = 2.0;
constexpr double referenceAttenuationDb = 180.15;
} // namespace

void MultiChannelResampler::prepare (double sourceRate, double targetRate, int channels)
{
    if (! (std::isfinite (sourceRate) && std::isfinite (targetRate) && sourceRate > 0.0 && targetRate > 0.0))
        throw std::invalid_argument ("Resampler rates must be positive and finite");
    if (channels < 1)
        throw std::invalid_argument ("Invalid resampler preparation settings");
    // Finite rates can still overflow this product to infinity, hence the check below. From 44100
    // to 48000, 1024 frames give 1114.56, rounded up to 1115. This is only a guard: the buffer
    // size comes from the converter.
    const double largestOutput = std::ceil (blockSize * targetRate / sourceRate);
    if (! std::isfinite (largestOutput) || largestOutput > static_cast<double> (std::numeric_limits<int>::max()))
        throw std::length_error ("Resampled audio exceeds buffer capacity");

    // Everything is built aside first, so that a failure leaves the object as it was.
    const bool equalRates = sourceRate == targetRate;
    std::vector<std::unique_ptr<r8brain::Resampler>> newResamplers;
    // These values stand as they are for equal rates: output as large as input, no delay and
    // nothing to drop.
    int newMaxOutput = blockSize, newLatency = 0, newSkip = 0;
    if (! equalRates)
    {
        for (int c = 0; c < channels; ++c)
            newResamplers.push_back (std::make_unique<r8brain::Resampler> (blockSize, sourceRate, targetRate,
                                                                           referenceTransitionPercent, referenceAttenuationDb));
        const auto& first = *newResamplers.front();
        newMaxOutput = first.getMaxOutLen (blockSize);
        if (first.hasFixedLatency())
        {
            newLatency = static_cast<int> (std::ceil (first.getLatencyInInputSamples()));
            newSkip = static_cast<int> (first.getLatencyInOutputSamples());
        }
        else
        {
            // The skip stays 0 here, so convertInputBlock keeps the output from its first frame.
            newLatency = first.getInLenBeforeOutStart();
        }
    }

    core::dsp::DspBuffer newInput, newOutput;
    core::dsp::DoubleDspBuffer newWork;
    newInput.setSize (channels, blockSize, false, true);
    newWork.setSize (1, blockSize, true);
    newOutput.setSize (channels, newMaxOutput, false, true);

    resamplers = std::move (newResamplers);
    inputBlock = std::move (newInput);
    outputBlock = std::move (newOutput);
    work = std::move (newWork);
    numChannels = channels;
    maxOutputLength = newMaxOutput;
    latency = newLatency;
    pendingOutput = 0;
    outputReadPosition = 0;
    passThrough = equalRates;
    outputToSkip = newSkip;
}

int MultiChannelResampler::convertInputBlock (int numFrames) noexcept
{
    numFrames = std::clamp (numFrames, 0, blockSize);
    pendingOutput = 0;
    outputReadPosition = 0;
    if (numChannels == 0)
        return 0;

    if (passThrough)
    {
        for (int c = 0; c < numChannels; ++c)
            std::copy_n (inputBlock.getReadPointer (c), numFrames, outputBlock.getWritePointer (c));
        pendingOutput = numFrames;
        return pendingOutput;
    }

    int produced = 0, skipped = 0;
    // One scratch row serves all channels, so each channel's result is copied out before the next
    // one loads its samples.
    double* const samples = work.getWritePointer (0);
    for (int c = 0; c < numChannels; ++c)
    {
        const float* in = inputBlock.getReadPointer (c);
        for (int i = 0; i < numFrames; ++i)
            samples[i] = in[i];
        const double* converted = nullptr;
        const int count = resamplers[static_cast<std::size_t> (c)]->process (samples, numFrames, converted);
        // Every channel's converter has the same settings, so every channel gives the same count.
        skipped = std::min (outputToSkip, count);
        // With 100 frames to drop and 64 converted, skipped is 64 and produced 0; the next 64 drop
        // 36 and yield 28.
        produced = std::min (count - skipped, maxOutputLength);
        float* out = outputBlock.getWritePointer (c);
        for (int i = 0; i < produced; ++i)
            out[i] = static_cast<float> (converted[skipped + i]);
    }
    // Reduced only after the loop, so that every channel drops the same frames and they stay
    // aligned.
    outputToSkip -= skipped;
    pendingOutput = produced;
    return produced;
}

int MultiChannelResampler::readOutput (float* const* destination, int numFrames) noexcept
{
    // With 1115 pending and 1000 read, a request for 512 gives 115; a negative request gives 0.
    const int count = std::max (0, std::min (numFrames, pendingOutput - outputReadPosition));
    for (int c = 0; c < numChannels; ++c)
        std::copy_n (outputBlock.getReadPointer (c) + outputReadPosition, count, destination[c]);
    outputReadPosition += count;
    return count;
}
