#pragma once

#include "dsp/filters/SpecListener.h"
#include "dsp/filters/ZeroedArray.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace core::dsp
{
/** A two-signal level meter over a look-back window (4000 ms). For a first and a second signal it
    keeps the gated running power sum as prefix sums in a ring, so the power over the window is
    one subtraction, and the peaks in an iterative segment tree, so the largest peak of the last
    m samples is O(log N). One gate, driven by a separately smoothed power with a hold time,
    decides which samples count. The readout is the RMS level of the second signal in dB.

    The running sums and prefix sums are doubles: in float, once a loud passage had grown the sum,
    quiet samples would add nothing and the window would read as silence until the loud part had
    left it.

    Registered as "LookbackGainMeter". `push`, `reset`, the readouts and the setters run on the
    audio thread without allocating; `specChanged` (which rebuilds the rings) on prepare paths. */
class LookbackGainMeter : public core::SpecListener
{
public:
    explicit LookbackGainMeter (std::shared_ptr<core::SpecWrapper> spec, float windowMs = 4000.0f);
    ~LookbackGainMeter() override;

    /** Rebuilds the rings and trees for the window, clears the history and re-primes the gate. */
    void specChanged() override;

    /** Forgets the history and re-primes the gate without touching the storage sizes of the last
        spec change: sums, rings, peak trees, gate smoothing and hold counter start afresh, the
        floors return to 1e-4 (level) and 1e-8 (power), so every readout is at its floor. The
        window, gate and hold-mode settings stay. Audio thread; allocates nothing and costs the
        same for any window length (entries written before the reset are never read again). */
    void reset() noexcept;

    /** Per sample: the gate's power, then power and peak of the first and of the second signal.
        Negative, zero or non-finite values count as 0. */
    void push (const float* gatePower, const float* firstPower, const float* firstPeak, const float* secondPower,
               const float* secondPeak, int count) noexcept;

    /** Meters one signal: its power also drives the gate; the second signal's history is fed the
        same values, so `getLevelDb` reads this signal. */
    void pushSingle (const float* power, const float* peak, int count) noexcept;

    /** Gating: with `enabled` and a hold time above 0, a sample counts while the smoothed gate
        power is above `thresholdPower`, and for `holdMs` after it falls to it. */
    void setGate (bool enabled, float thresholdPower, float holdMs, float smoothingMs = 10.0f) noexcept;

    /** In hold mode the readout is `heldLevelDb` instead of the windowed level. */
    void setHold (bool holdMode, float heldLevelDb) noexcept;

    /** The level floor (linear, at least 1e-8); the readout never goes below it. */
    void setLevelFloor (float floor) noexcept;

    /** The second signal's level over the window in dB (missing history counts as the floor). */
    [[nodiscard]] float getLevelDb() const noexcept;
    /** The same for the first signal. */
    [[nodiscard]] float getFirstLevelDb() const noexcept;
    [[nodiscard]] bool isHoldMode() const noexcept { return holdMode; }

    /** The largest of the last m peaks of a signal and `start`. */
    [[nodiscard]] float getFirstPeakMax (std::uint64_t m, float start = 0.0f) const noexcept;
    [[nodiscard]] float getSecondPeakMax (std::uint64_t m, float start = 0.0f) const noexcept;

    [[nodiscard]] std::uint64_t getWindowLength() const noexcept { return windowLength; }
    /** Accumulated samples held in the history, at most the window length. */
    [[nodiscard]] std::uint64_t getHistoryLength() const noexcept { return secondSums.count - 1; }
    [[nodiscard]] std::uint64_t getHoldLength() const noexcept { return holdLength; }
    [[nodiscard]] float getSmoothingCoefficient() const noexcept { return smoothingCoefficient; }
    [[nodiscard]] bool isAbove() const noexcept { return above; }

    /** Prefix sums of accumulated power in a power-of-two ring of the last N + 1 entries. */
    struct SumRing
    {
        std::uint64_t capacity = 0, mask = 0, writePosition = 0, count = 0;
        ZeroedArray<double> storage;

        void build (std::uint64_t entries);
        /** True when `build (entries)` would allocate storage of the size this ring has. */
        [[nodiscard]] bool fits (std::uint64_t entries) const noexcept;
        /** `build` within the storage this ring has (`fits`): no allocation; entries written
            before are never read again. */
        void reshape (std::uint64_t entries) noexcept;
        /** Empty again, for the same capacity. */
        void restart() noexcept;
        void append (double prefix) noexcept;
        /** The prefix `back` entries before the newest (back < count). */
        [[nodiscard]] double fromNewest (std::uint64_t back) const noexcept;
        void subtract (double amount) noexcept;
    };

    /** The sliding maximum of the last N peaks: leaves after the internal nodes. */
    struct PeakTree
    {
        std::uint64_t capacity = 0, leafCount = 0, writePosition = 0, count = 0;
        ZeroedArray<float> storage;

        void build (std::uint64_t entries);
        [[nodiscard]] bool fits (std::uint64_t entries) const noexcept;
        /** `build` within the storage this tree has (`fits`): no allocation. */
        void reshape (std::uint64_t entries) noexcept;
        /** Empty again, for the same capacity. Queries only ever reach nodes whose leaves were
            all written since, so stale storage is harmless. */
        void restart() noexcept;
        void insert (float peak) noexcept;
        [[nodiscard]] float maxOfLast (std::uint64_t m, float start) const noexcept;

    private:
        [[nodiscard]] float rangeMax (std::uint64_t from, std::uint64_t to, float start) const noexcept;
    };

private:
    void accumulate (float firstPower, float firstPeak, float secondPower, float secondPeak) noexcept;
    void rebase (SumRing& ring, double& running) noexcept;
    [[nodiscard]] float levelFrom (const SumRing& ring) const noexcept;
    void primeHistory() noexcept;
    void updateDerived() noexcept;

    float windowMs = 4000.0f;
    std::uint64_t windowLength = 1;
    float levelFloor = 1.0e-4f;
    float powerFloor = 1.0e-8f;
    SumRing firstSums, secondSums;
    PeakTree firstPeaks, secondPeaks;
    double firstRunning = 0.0;
    double secondRunning = 0.0;
    float heldLevel = 0.0f;
    bool holdMode = false;
    bool gatingEnabled = false;
    float gateThreshold = 0.0f;
    float holdMs = 0.0f;
    std::uint64_t holdLength = 0;
    float smoothingMs = 10.0f;
    float smoothingCoefficient = 0.0f;
    float smoothedGatePower = 1.0e-8f;
    bool above = true;
    std::uint64_t holdCounter = 0;
};
} // namespace core::dsp
