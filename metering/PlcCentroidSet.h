#pragma once

#include "dsp/resampling/fft/RealFFT.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Tessel2
{
/** How far one limiter stage moves the spectral centroid of its signal: the stage's input
    (delayed by the stage's own delay) and output go through rings; every half FFT length the
    windowed spectra of both give two centroids, whose means over the last 4/3 s give the shift
    in cents.

    Built and used by the limiter-analysis thread only. `build` allocates (std::bad_alloc);
    `feed` does not. */
class PlcCentroidSet
{
public:
    struct Config
    {
        std::int32_t factor = 0;
        std::int32_t delay = 0;
        std::int32_t channels = 0;
        const void* tag = nullptr;
        bool operator== (const Config&) const = default;
    };

    struct HistoryEntry
    {
        double inputCentroid = 0.0;
        double outputCentroid = 0.0;
    };

    /** The FFT order for a stage running at `factor` times the host rate. */
    [[nodiscard]] static int orderFor (int factor, double hostRate) noexcept;

    /** Makes the set for a configuration: new FFT, rings, delay lines, window and history, all
        cleared. When it throws the set is left unbuilt (it then ignores `feed`) but keeps the
        configuration, so that only a new one tries again. */
    void build (const Config& config, double hostRate);

    /** Forgets the result (and the tag it was built for), keeping the configuration otherwise. */
    void invalidate() noexcept;
    /** Forgets the result only. */
    void clearValid() noexcept { valid = false; }

    /** Takes `count` samples of the stage's input (`input[c]`) and output (`output[c]`) for
        each of the configured channels; `onHop` is called after every analysed hop. */
    template <typename OnHop>
    void feed (const float* const* input, const float* const* output, int count, OnHop&& onHop)
    {
        if (! built)
            return;
        for (int i = 0; i < count; ++i)
        {
            pushSample (input, output, i);
            if (hopDue())
            {
                analyseHop();
                onHop();
            }
        }
    }

    /** The centroid in Hz of the latest fftSize samples of rings `firstRing` .. + channels - 1
        (0: input, 2: output); 0 for a silent frame. */
    [[nodiscard]] double frameCentroid (int firstRing) noexcept;

    [[nodiscard]] bool isBuilt() const noexcept { return built; }
    [[nodiscard]] bool isValid() const noexcept { return built && valid; }
    [[nodiscard]] double getCents() const noexcept { return cents; }
    [[nodiscard]] const Config& getConfig() const noexcept { return config; }
    [[nodiscard]] int getFftSize() const noexcept { return fftSize; }
    [[nodiscard]] std::size_t getHistoryLength() const noexcept { return history.size(); }
    [[nodiscard]] double getHistorySpan() const noexcept { return historySpan; }

private:
    void pushSample (const float* const* input, const float* const* output, int i) noexcept;
    [[nodiscard]] bool hopDue() const noexcept;
    void analyseHop() noexcept;
    void clearHistory() noexcept;

    RealFFT::Pointer fft;
    std::int32_t fftSize = 0;
    std::array<std::vector<float>, 4> rings;
    std::array<std::vector<float>, 2> delayLines;
    std::vector<float> window;
    std::vector<float> scratch;
    std::vector<double> power;
    std::vector<HistoryEntry> history;
    double sumInput = 0.0, sumOutput = 0.0;
    std::uint64_t historyIndex = 0, historyCount = 0;
    double historySpan = 0.0;
    std::uint64_t ringPos = 0, delayPos = 0, samplesSeen = 0;
    double hostRate = 44100.0;
    Config config;
    bool built = false;
    bool valid = false;
    double cents = 0.0;
};
} // namespace Tessel2
