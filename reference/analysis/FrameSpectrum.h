#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/resampling/fft/RealFFT.h"

#include <cstdint>
#include <utility>
#include <vector>

/* Framing, windowing, FFT and mel-filter helpers of the analysis features (the neural input
   features and the secondary features). Objects here belong to one thread at a time (the
   analysis worker); every failure is an se::inference::Error. */
namespace se::bar::detail
{
/** Checks a mono signal before framing: code 0 "Feature extraction requires nonempty PCM" when
    empty, code 3 "PCM is too large for reflected indexing" when its size in bytes passes the
    signed 64-bit range, code 0 "PCM contains a nonfinite sample" for a NaN or an infinity. */
void validatePcmSamples (const std::vector<float>& pcm);

/** One sparse filter: (FFT bin, weight) pairs of positive weight, in bin order. */
using MelFilter = std::vector<std::pair<std::int64_t, float>>;

/** 128 triangular filters on the Slaney mel scale between lowHz and highHz, over the bins 0..N/2
    of an N-point FFT at 22,050 Hz; with areaNormalised each weight is scaled by
    2 / (upper edge - lower edge). */
[[nodiscard]] std::vector<MelFilter> melFilterbank (double lowHz, double highHz, int fftSize, bool areaNormalised);

/** The real FFT and its aligned transform block (fftSize + 2 floats). */
struct FftWorkspace
{
    /** Code 3 "Unable to create FFT setup" when no plan can be made, "Unable to allocate FFT
        workspace" when the block cannot be had. fftSize a power of two, 32 to 2^18. */
    explicit FftWorkspace (int fftSize);

    int size = 0;
    RealFFT::Pointer fft;
    core::dsp::DspBuffer block;
};

/** The magnitude spectrum of one periodic-Hann-windowed frame centred on a given sample, the
    signal mirrored at both ends (without repeating the edge sample) as far as the frame needs. */
class FrameSpectrum
{
public:
    /** fftSize a power of two, 32 to 2^18. Throws as FftWorkspace does. */
    explicit FrameSpectrum (int fftSize);

    /** Fills magnitudes() for the frame centred on sample `centre` of the (non-empty) signal:
        bins 0..N/2, from the unnormalised forward transform. Code 0 "PCM exceeds FFT numerical
        range" when a magnitude is not finite. */
    void compute (const float* signal, std::int64_t length, std::int64_t centre);

    /** The signal index that frame position `index` (which may lie outside 0..length - 1) reads. */
    [[nodiscard]] static std::int64_t mirroredIndex (std::int64_t index, std::int64_t length) noexcept;

    [[nodiscard]] int fftSize() const noexcept { return workspace.size; }
    [[nodiscard]] const std::vector<float>& window() const noexcept { return windowValues; }
    [[nodiscard]] const std::vector<double>& magnitudes() const noexcept { return magnitudeValues; }

private:
    FftWorkspace workspace;
    std::vector<float> windowValues;
    std::vector<double> magnitudeValues;
};
} // namespace se::bar::detail
