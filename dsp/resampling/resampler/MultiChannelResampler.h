#pragma once

#include "dsp/filters/DoubleDspBuffer.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/resampling/resampler/Resampler.h"

#include <memory>
#include <vector>

/** Brings a multichannel signal from one rate to another in steps of up to 1024 input frames,
    one Resampler per channel: the reference-track loader converts a loop to the host rate with
    it. The converted stream is time-aligned with its input whatever the ratio: libsoxr removes
    its own delay, and for the fixed-latency ratios (powers of two) this object drops the
    converter's delay from the front of the output, so that in both cases the first output frame
    is the source at input time 0, after `latency` input frames have been fed.

    Lives for one conversion job on one worker thread; preparing allocates, and converting through
    libsoxr may allocate too. */
class MultiChannelResampler
{
public:
    static constexpr int blockSize = 1024;

    /** Prepares for the rates and the channel count, building the converters. Throws
        std::invalid_argument "Resampler rates must be positive and finite" or "Invalid resampler
        preparation settings" (fewer than 1 channel), std::length_error "Resampled audio exceeds
        buffer capacity" (1024 frames would convert to more than 2147483647), and whatever building
        a converter throws. A failure leaves the object as it was. */
    void prepare (double sourceRate, double targetRate, int numChannels);

    /** Converts the first `numFrames` (0 to 1024) frames of every channel of the input block into
        the output block, from its start, and returns how many frames came out (also stored as the
        pending count; the read position goes back to 0). */
    int convertInputBlock (int numFrames) noexcept;

    /** Copies up to `numFrames` pending output frames into the destination channels (as many as
        the object has), advancing the read position; returns how many were copied. */
    int readOutput (float* const* destination, int numFrames) noexcept;

    [[nodiscard]] const core::dsp::DspBuffer& getInputBlock() const noexcept { return inputBlock; }
    [[nodiscard]] const core::dsp::DspBuffer& getOutputBlock() const noexcept { return outputBlock; }
    [[nodiscard]] int getNumChannels() const noexcept { return numChannels; }
    [[nodiscard]] int getMaxOutputLength() const noexcept { return maxOutputLength; }
    [[nodiscard]] int getLatency() const noexcept { return latency; }
    [[nodiscard]] int getPendingOutput() const noexcept { return pendingOutput; }
    [[nodiscard]] int getOutputReadPosition() const noexcept { return outputReadPosition; }
    [[nodiscard]] bool isPassThrough() const noexcept { return passThrough; }
    [[nodiscard]] const std::vector<std::unique_ptr<r8brain::Resampler>>& getResamplers() const noexcept { return resamplers; }

private:
    std::vector<std::unique_ptr<r8brain::Resampler>> resamplers;
    core::dsp::DspBuffer inputBlock;
    core::dsp::DspBuffer outputBlock;
    core::dsp::DoubleDspBuffer work;
    int numChannels = 0;
    int maxOutputLength = 0;
    int latency = 0;
    int pendingOutput = 0;
    int outputReadPosition = 0;
    bool passThrough = false;
    // Fixed-latency converters: output frames still to drop, their delay.
    int outputToSkip = 0;
};
