#pragma once

#include "dsp/dynamics/climiter/Climiter.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/resampling/fft/RealFFT.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Tessel2
{
/** The loudness-stress estimate of the chain's loud stage: the stage's input is replayed through
    a private limiter with neutral settings, and its gain, overshoot, gain slew and brightness
    change are gathered over 3 s of hops, from which a fixed quadratic model predicts a loudness
    offset in dB.

    Belongs to the limiter-analysis thread. `configure` may allocate (std::bad_alloc, leaving the
    analysis unbuilt); `process` does not. */
class PlcStressAnalysis
{
public:
    using Limiter = Brontal::Climiter<float, 2, 4>;

    struct Config
    {
        std::int32_t factor = 0;
        std::int32_t lookAhead = 0;
        std::int32_t channels = 0;
        std::int32_t block = 0;
        std::uint8_t modeFlag = 0;
        double stageRate = 0.0;
        bool operator== (const Config&) const = default;
    };

    struct Features
    {
        double meanGain = 0.0, gainDeviation = 0.0, meanOvershoot = 0.0, overshootDeviation = 0.0, gainSlew = 0.0,
               centroidRatio = 0.0;
    };

    /** The prediction of the model (the fixed value for a limiter that did nothing). */
    [[nodiscard]] static double predict (const Features& f) noexcept;
    /** The periodic 5-term flat-top window of n points. */
    [[nodiscard]] static std::vector<float> makeWindow (int n);
    /** The transform order for a stage rate. */
    [[nodiscard]] static int orderFor (double stageRate) noexcept;

    /** Makes the analysis for a configuration when it differs from the current one (a new
        private limiter, transform, rings and history); when only the tag differs, resets the
        limiter and clears the accumulators. Throws when something cannot be allocated; the
        analysis is then unbuilt until a new configuration. */
    void configure (const Config& config, const void* tag, double hostRate);

    /** Clears every accumulator, the history, the features and the result (the tag too). */
    void clear() noexcept;

    /** Runs one slot: `replay` (channels of the stress copy of the input, limited in place),
        `gain` (the gain trace, written), `input` (the stage input); `count` samples. */
    void process (const float* const* input, float* const* replay, float* const* gain, int count, bool gainFlag) noexcept;

    [[nodiscard]] bool isBuilt() const noexcept { return built; }
    [[nodiscard]] bool isValid() const noexcept { return stressValid; }
    [[nodiscard]] double getPrediction() const noexcept { return prediction; }
    [[nodiscard]] const void* getTag() const noexcept { return tag; }
    [[nodiscard]] const Config& getConfig() const noexcept { return config; }
    [[nodiscard]] const Features& getFeatures() const noexcept { return features; }
    [[nodiscard]] int getFftSize() const noexcept { return fftSize; }
    [[nodiscard]] std::size_t getHistoryLength() const noexcept { return history.size(); }
    [[nodiscard]] const Limiter* getLimiter() const noexcept { return limiter.get(); }

private:
    static constexpr int recordFields = 8; // six means, input and output centroid
    using Record = std::array<std::array<double, recordFields>, 2>;

    void clearAccumulators() noexcept;
    void finishHop() noexcept;
    [[nodiscard]] double centroidInBins (const std::vector<float>& ring) noexcept;

    Config config;
    const void* tag = nullptr;
    bool built = false;
    std::shared_ptr<core::SpecWrapper> spec;
    std::unique_ptr<Limiter> limiter;
    RealFFT::Pointer fft;
    std::int32_t fftSize = 0;
    std::int32_t binsBelowNyquist = 0;
    std::array<std::vector<float>, 2> inputRings, outputRings, delayLines;
    std::vector<float> window;
    std::vector<float> scratch;
    std::uint64_t ringPos = 0, delayPos = 0;
    std::uint64_t sampleCount = 0; // since the last clear
    std::uint64_t accumulated = 0; // samples taken into hops since the last clear
    std::array<std::array<double, 2>, 2> previousGains {};
    std::array<std::array<double, 6>, 2> hopSums {};
    std::vector<Record> history;
    Record totals {};
    std::size_t historyIndex = 0, historyCount = 0;
    Features features;
    double prediction = 0.0;
    bool stressValid = false;
};
} // namespace Tessel2
