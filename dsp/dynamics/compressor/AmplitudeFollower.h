#pragma once

#include "dsp/dynamics/compressor/MonoDelayRing.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"

#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace core::dsp
{
/** A level detector of N (1 or 2) channels with four modes: 0 passes the signal through (the
    compressors take its absolute value later), 1 is a windowed root mean square, 2 a one-pole
    mean square (no root) and 3 a windowed fourth-power mean with its fourth root. The windowed
    modes keep a double running sum over a history ring of the window's length.

    Embedded in each look-ahead compressor, registered with an empty name. Its owner constructs
    it, then runs its `specChanged` and sets the mode; before the first spec change it has no
    rings and `process` does nothing. `process` and `setMode` run on the audio thread without
    allocating; `specChanged` (which replaces the rings) on prepare paths. */
template <typename SampleType, int N>
class AmplitudeFollower : public core::SpecListener
{
    static_assert (std::is_same_v<SampleType, float>);
    static_assert (N == 1 || N == 2, "the follower has one or two channels");

public:
    enum Mode : std::uint32_t
    {
        passThrough = 0,
        windowedRms = 1,
        meanSquare = 2,
        windowedFourthPower = 3
    };

    /** Registers with an empty name; weights 0.2 and 0.8, a 10 ms window, no rings yet. */
    explicit AmplitudeFollower (std::shared_ptr<core::SpecWrapper> spec);
    ~AmplitudeFollower() override;

    /** New history rings for the window at the spec's rate; counts and sums cleared. */
    void specChanged() override;

    /** Switches the mode, clearing the history, unless it is the current one. */
    void setMode (std::uint32_t newMode) noexcept;

    /** Weights of the new squared sample and of the previous value in mode 2. */
    void setWeights (float newSampleWeight, float previousWeight) noexcept;

    /** One detector value per input sample of the first min(N, channels of both views)
        channels; input and output may be the same view. */
    void process (const DspBuffer& input, const DspBuffer& output) noexcept;

    [[nodiscard]] std::uint32_t getMode() const noexcept { return mode; }
    [[nodiscard]] float getSampleWeight() const noexcept { return weightA; }
    [[nodiscard]] float getPreviousWeight() const noexcept { return weightB; }
    [[nodiscard]] float getWindowMs() const noexcept { return windowMs; }
    /** Samples in the averaging window of modes 1 and 3. */
    [[nodiscard]] std::uint64_t getWindowLength() const noexcept { return windowLength; }
    [[nodiscard]] bool hasRings() const noexcept { return history[0] != nullptr; }

private:
    void clearHistory() noexcept;
    [[nodiscard]] double windowedMean (int channel, double value) noexcept;

    float weightA = 0.2f;
    float weightB = 0.8f;
    float windowMs = 10.0f;
    std::array<std::uint64_t, N> currentCount {};
    std::uint32_t mode = passThrough;
    std::array<double, N> running {};
    std::array<float, N> lastOutput {};
    std::array<std::unique_ptr<MonoDelayRing>, N> history;
    std::uint64_t windowLength = 1;
};

extern template class AmplitudeFollower<float, 1>;
extern template class AmplitudeFollower<float, 2>;
} // namespace core::dsp
