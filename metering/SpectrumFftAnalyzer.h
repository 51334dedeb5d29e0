#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/resampling/fft/RealFFT.h"

#include <cstdint>
#include <vector>

namespace Tessel2
{
/** One channel's windowed FFT analysis at one length: a ring of the latest fftSize samples and,
    every `hop` samples, the complex spectrum of that ring under a flat-top window normalised to
    a mean of 1.

    Prepared off the analyser thread (allocates, throws std::bad_alloc); `reset` and `process`
    run on the thread that owns the analyser and never allocate. */
class SpectrumFftAnalyzer
{
public:
    /** The flat-top window's type number. */
    static constexpr std::int32_t flatTopWindow = 6;

    /** Sizes everything for an FFT of 2^order (clamped to 5..18) points, frames every `hop`
        samples (at most fftSize) and blocks of up to `maxBlock` samples; clears all state. A
        rate of 0 or less counts as 44100. */
    void prepare (double sampleRate, int order, int hop, int maxBlock);

    /** Clears the ring, the frame, the spectrum, the mix and the counters. */
    void reset() noexcept;

    /** Feeds a block: its channels are averaged into one signal. Frames are computed once the
        whole block is in the ring. A block longer than `maxBlock` is taken in pieces. */
    void process (const core::dsp::DspBuffer& view) noexcept;

    /** The symmetric 5-term flat-top window of n points, scaled to a mean of 1. */
    [[nodiscard]] static std::vector<float> makeWindow (int n);

    [[nodiscard]] int getFftSize() const noexcept { return fftSize; }
    [[nodiscard]] int getHop() const noexcept { return hop; }
    [[nodiscard]] std::uint64_t getFrameCount() const noexcept { return frameCount; }
    [[nodiscard]] double getEnbwFactor() const noexcept { return enbwFactor; }
    [[nodiscard]] const std::vector<float>& getWindow() const noexcept { return window; }
    /** The latest spectrum: Re X[k], Im X[k] at floats 2k, 2k + 1 for k = 0 .. fftSize / 2. */
    [[nodiscard]] const float* getSpectrum() const noexcept { return spectrum.getReadPointer (0); }

private:
    void computeFrame() noexcept;

    float sampleRate = 44100.0f;
    std::int32_t order = 5;
    std::int32_t fftSize = 32;
    std::int32_t windowType = flatTopWindow;
    double enbwFactor = 1.0;
    std::int32_t hop = 32;
    std::int32_t writePos = 0;
    std::int32_t samplesSinceFrame = 0;
    std::uint64_t frameCount = 0;
    core::dsp::DspBuffer inputRing, frame, spectrum, mix;
    RealFFT::Pointer fft;
    std::vector<float> window;
};
} // namespace Tessel2
