#pragma once

#include "dsp/filters/DspBuffer.h"
#include "metering/SpectrumFftAnalyzer.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Tessel2
{
/** A 512-point display spectrum from 5 Hz to 20 kHz (log axis, dB between -96 and +12) and a
    spectral centroid of a stereo stream. Three FFT lengths run side by side (long for the bass,
    short for the treble); each is mapped onto the display points with Gaussian weights of a
    twelfth of an octave, the three are blended by frequency, floored at -96 dB, and rises are
    slowed with a 4 ms time constant while falls show at once.

    Built off the analyser thread (`build` allocates everything and throws std::bad_alloc);
    `process` and `reset` belong to the one analyser thread that owns it and never allocate. */
class MultiResolutionSpectrumAnalyzer
{
public:
    static constexpr int numPoints = 512;
    static constexpr int numResolutions = 3;
    static constexpr float floorDb = -96.0f;
    static constexpr float ceilingDb = 12.0f;
    /** -96 dB as a power. */
    static constexpr double floorPower = 2.511886431509582e-10;
    /** Nominal FFT lengths at 44.1 kHz, longest first. */
    static constexpr std::array<int, numResolutions> nominalLengths { 8192, 4096, 2048 };

    struct Band
    {
        std::int32_t firstBin = 0;
        std::vector<float> weights;
    };

    struct Resolution
    {
        std::unique_ptr<SpectrumFftAnalyzer> left, right;
        std::vector<Band> bands;
        std::vector<double> power;
        std::array<double, numPoints> bandValue {};
        std::uint64_t samplesFed = 0;
        std::uint64_t lastFrameCount = 0;
        std::int32_t fftSize = 0;
        bool ready = false;

        void buildBands (double sampleRate);
        void updateBands() noexcept;
    };

    /** A new analyser for the rate (0 or less counts as 44100) and blocks of up to `maxBlock`
        samples. Throws std::bad_alloc; the caller keeps its previous analyser then. */
    [[nodiscard]] static std::unique_ptr<MultiResolutionSpectrumAnalyzer> build (double sampleRate, int maxBlock);

    /** The FFT order of a nominal length at a rate. */
    [[nodiscard]] static int orderFor (int nominalLength, double sampleRate) noexcept;
    /** The frequency of display point i: 5 x 4000^(i / 511) Hz. */
    [[nodiscard]] static double pointFrequency (int i) noexcept;

    ~MultiResolutionSpectrumAnalyzer();

    /** Back to the state after building. */
    void reset() noexcept;

    /** Feeds one block (channel 0 left, channel 1 right, channel 0 twice for mono) of at most
        `maxBlock` samples; true when `outputDb` was recomputed. An empty view does nothing. */
    bool process (const core::dsp::DspBuffer& view) noexcept;

    [[nodiscard]] const std::array<float, numPoints>& getOutputDb() const noexcept { return outputDb; }
    [[nodiscard]] float getCentroidHz() const noexcept { return centroidHz; }
    [[nodiscard]] bool hasComputedOutput() const noexcept { return hasOutput; }
    [[nodiscard]] double getSampleRate() const noexcept { return sampleRate; }
    [[nodiscard]] int getMaxBlock() const noexcept { return maxBlock; }
    [[nodiscard]] std::uint64_t getSamplesFed() const noexcept { return samplesFed; }
    [[nodiscard]] const Resolution& getResolution (int r) const noexcept { return resolutions[static_cast<std::size_t> (r)]; }

private:
    MultiResolutionSpectrumAnalyzer() = default;

    std::array<Resolution, numResolutions> resolutions;
    std::array<double, numPoints> previousPower {};
    std::array<float, numPoints> outputDb {};
    float centroidHz = 0.0f;
    double sampleRate = 44100.0;
    std::int32_t maxBlock = 1;
    std::int32_t windowType = SpectrumFftAnalyzer::flatTopWindow;
    bool hasOutput = false;
    std::uint64_t lastOutputSample = 0;
    std::uint64_t samplesFed = 0;
};

/** Frees an owned analyser and nulls the owner's pointer. */
void resetMultiResolutionSpectrum (std::unique_ptr<MultiResolutionSpectrumAnalyzer>& analyser) noexcept;
} // namespace Tessel2
