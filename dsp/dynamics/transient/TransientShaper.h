#pragma once

#include "dsp/filters/SpecListener.h"
#include "dsp/filters/svf/ModernLinearSVFilter.h"
#include "dsp/filters/svf/SVFilter.h"

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace core
{
/** A per-channel transient detector that turns attacks into an amount in [0, 1].

    Per sample: the input (optionally band-limited by a high-pass and a low-pass) goes through a
    fourth-order Butterworth low-pass made of two state-variable sections; its magnitude a is
    compared with its own mean m over a short window (a fraction of the averaging window). When
    a > max (m, 1e-5) x ((1 - sensitivity) x 10 + 1) and no lock-out runs, the hold envelope jumps
    to 1 and a lock-out starts; the lock-out's first running sample starts the envelope falling
    linearly to 0 over the hold time, and no new trigger can occur until the lock-out ends. The
    envelope passes through a cascade of moving averages and a tension curve
    y = N / (1 + 3 t (1 - N)) (t > 0) or 1 - (1 - N) / (1 + 3 |t| N) (t <= 0).

    Means keep prefix sums in rings, so each window costs O(1) per sample; the sums are rebased
    at every wrap of their ring, so they stay bounded however long the detector runs.

    Audio thread: processSample, process, reset and the setters never allocate. specChanged runs
    on prepare paths and allocates the rings. Registered with an empty name. */
class TransientShaper : public SpecListener
{
public:
    explicit TransientShaper (std::shared_ptr<SpecWrapper> spec);

    /** Re-derives window lengths, filters, the smoother cascade and the envelope and lock-out
        lengths for the spec's rate, clears every state and re-applies the band-limit cutoffs. */
    void specChanged() override;

    /** Clears the filter, mean, smoother, envelope and lock-out states. */
    void reset() noexcept;

    /** One input sample in, one transient amount out. */
    [[nodiscard]] float processSample (float x) noexcept;

    /** processSample over a block; `output` may be `input`. */
    void process (const float* input, float* output, int numSamples) noexcept;

    /** Decay time of the envelope; takes effect at the next trigger. */
    void setHoldTime (float seconds) noexcept;
    /** Re-trigger lock-out after a trigger; ends a running lock-out. */
    void setLockoutTime (float seconds) noexcept;
    /** Trigger threshold factor (1 - sensitivity) x 10 + 1. */
    void setSensitivity (float newSensitivity) noexcept { sensitivity = newSensitivity; }
    void setTension (float newTension) noexcept { tension = newTension; }

    /** Runs the input through the band-limit pre-filters or not; turning it off clears their
        states. */
    void setBandLimiting (bool on) noexcept;
    /** Sets the pre-filters: a non-finite high-pass means 2000 Hz and a non-finite low-pass
        10000 Hz; with R = max (20, 0.49 x rate) the high-pass is held within [10, 0.95 R] and the
        low-pass within [high-pass + 1, R]. */
    void setBandLimitCutoffs (float highPassHz, float lowPassHz) noexcept;

    /** The tension curve applied to a smoothed envelope value. */
    [[nodiscard]] static float applyTension (float envelope, float tension) noexcept;

    /** Lengths of a cascade of moving averages whose weights share a total support of
        `totalLength` samples: with T' = T - 1 each stage gets floor (w T') + 1, and the samples
        left over go one at a time to the stage that lost most in rounding (the first on ties). */
    static void apportionLengths (std::span<const double> weights, int totalLength, std::span<int> lengths) noexcept;

    [[nodiscard]] bool isBandLimiting() const noexcept { return bandLimiting; }
    [[nodiscard]] float getHighPassCutoff() const noexcept { return highPassHz; }
    [[nodiscard]] float getLowPassCutoff() const noexcept { return lowPassHz; }
    [[nodiscard]] float getHoldTime() const noexcept { return holdTime; }
    [[nodiscard]] float getLockoutTime() const noexcept { return lockoutTime; }
    [[nodiscard]] float getSensitivity() const noexcept { return sensitivity; }
    [[nodiscard]] float getTension() const noexcept { return tension; }
    [[nodiscard]] int getAveragingWindowLength() const noexcept { return averagingLength; }
    [[nodiscard]] int getSmootherWindowLength() const noexcept { return smootherLength; }
    [[nodiscard]] int getMeanLength() const noexcept { return mean.lookback; }
    [[nodiscard]] int getEnvelopeLength() const noexcept { return envelope.length; }
    [[nodiscard]] int getLockoutLength() const noexcept { return lockout.length; }
    [[nodiscard]] bool isLockedOut() const noexcept { return lockout.countdown > 0; }
    [[nodiscard]] std::size_t getNumSmootherStages() const noexcept { return numStages; }
    [[nodiscard]] int getSmootherStageLength (std::size_t stage) const noexcept { return stages[stage].length; }
    [[nodiscard]] double getSmootherStageWeight (std::size_t stage) const noexcept { return stages[stage].weight; }

private:
    /** A linear ramp {current, target, step, steps remaining, length}. */
    struct Ramp
    {
        float current = 0.0f;
        float target = 0.0f;
        float step = 0.0f;
        int countdown = 0;
        int length = 0;

        void jumpTo (float value) noexcept;
        /** From `from` toward `to` over the length; at once when the length is below 1. */
        void start (float from, float to) noexcept;
        float next() noexcept;
    };

    /** Prefix sums of a signal in a ring, read `lookback` entries back (1 <= lookback <= size).
        Every wrap rebases the running sum to 0 and remembers the old frame's end, which is
        subtracted from entries written in the previous lap. */
    struct PrefixSumRing
    {
        std::vector<double> entries;
        int size = 1;
        int lookback = 1;
        int position = 0;
        double sum = 0.0;
        double wrapCorrection = 0.0;

        void allocate (int capacity);
        void clear() noexcept;
        /** Adds x and returns the sum of the last `lookback` values, x included. */
        double push (double x) noexcept;
    };

    struct SmootherStage
    {
        double weight = 0.0;
        int length = 1;
        double residue = 0.0;
        PrefixSumRing ring;
        double inverseLength = 1.0;
    };

    static constexpr std::size_t maxStages = 4;

    [[nodiscard]] double rate() const noexcept;
    void rebuildCascade (std::span<const double> weights);
    void apportionCascade() noexcept;
    [[nodiscard]] int smootherTotal() const noexcept;
    [[nodiscard]] int meanLookback() const noexcept;

    dsp::ModernLinearSVFilter<float> highPass;
    dsp::ModernLinearSVFilter<float> lowPass;
    bool bandLimiting = false;
    float highPassHz = 2000.0f;
    float lowPassHz = 10000.0f;
    float averagingWindowMs = 500.0f;
    float smootherWindowMs = 30.0f;
    float lockoutTime = 0.01f;
    float sensitivity = 1.0f;
    float holdTime = 0.05f;
    float tension = 3.0f;
    float meanOffsetFraction = 0.0f;
    float smootherFraction = 0.0f;
    float envelopeCutoffHz = 7000.0f;
    int averagingLength = 0;
    int smootherLength = 0;
    std::array<dsp::SVFilter, 2> sections;
    Ramp envelope;
    Ramp lockout;
    PrefixSumRing mean;
    double inverseMeanLength = 1.0;
    std::array<SmootherStage, maxStages> stages {};
    std::size_t numStages = 0;
};
} // namespace core
