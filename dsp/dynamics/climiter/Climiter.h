#pragma once

#include "dsp/dynamics/Proc.h"
#include "dsp/dynamics/climiter/GainComputer.h"
#include "dsp/dynamics/climiter/MagnitudeSegmentAnalyzer.h"
#include "dsp/dynamics/climiter/SegmentRing.h"
#include "dsp/filters/DspBuffer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Brontal
{
/** The segment-analysing clipper-limiter of the loudness stage. It delays the signal by its
    look-ahead L plus ExtraDelay samples, finds the magnitude peaks of the delayed waveform, cuts
    it into segments that end at the next peak (or at most L samples on), and for every segment
    schedules a gain ramp from the gain reached so far to the gain the segment's peak needs, so
    that attacks reach their target exactly at the peak sample. In clip mode that target brings the
    peak to the threshold; in compressor mode it comes from a double-knee level curve. Releases are
    slowed by the depth of the reduction, by an optional shaped release time and, optionally, more
    for smooth waveforms than for busy ones.

    Constructed and prepared on prepare paths (the constructor and `specChanged` allocate every
    ring, queue and scratch row for the spec's largest block); settings and `process` run on the
    thread that owns the limiter (the audio thread in the chain) and never allocate, lock or wait.
    Blocks longer than the spec's largest block are processed in shorter runs. */
template <typename SampleType, int NumChannels, int ExtraDelay>
class Climiter : public core::Proc<SampleType, NumChannels>
{
    static_assert (NumChannels >= 1 && NumChannels <= detail::SegmentRing::numChannels);
    static_assert (ExtraDelay >= 0);

public:
    using DspBuffer = core::dsp::DspBuffer;

    /** Registers with the spec, fixes the capacity at max(100, lookAheadMs) ms and prepares. */
    Climiter (std::shared_ptr<core::SpecWrapper> spec, float lookAheadMs);
    ~Climiter() override;

    /** Re-derives capacity, look-ahead and ring sizes from the spec and clears all state. */
    void prepare();
    void specChanged() override { prepare(); }

    /** Clears rings, analysers, ramps and counters; settings, the look-ahead and the curve amount
        glide stay as they were. */
    void reset() noexcept;

    /** The owner's uniform call: unless skip is set, limits `first` in place. */
    void process (const DspBuffer& first, const DspBuffer& second, const void* unused, bool skip) noexcept override;

    /** Limits up to two channels of `buffer` in place. With applyGain false the analysis and the
        ramps run as usual but the output is the plain delayed input. A gain buffer, when given
        and applyGain is set, receives the gain applied to every output sample. */
    void process (const DspBuffer& buffer, bool applyGain, const DspBuffer* gainBuffer = nullptr) noexcept;

    /** The shape coefficient of the shaped release: the point g of the release curve (shape
        percentage p, a = clamp(p / 100, -1, 1), NaN counting as a = 1) at which the curve reaches
        2/3, found by twelve bisection steps on [0, 1]; at least 1e-4. */
    [[nodiscard]] static float shapeToCoefficient (float shapePercent) noexcept;

    // Settings. Each stores a changed value only; values that are not numbers are ignored unless
    // said otherwise.

    /** Look-ahead in ms and in samples (ms x samples per ms), both limited to the capacity;
        a change resets the limiter. */
    void setLookAheadMs (float ms, float samples) noexcept;
    /** Detection on the louder channel of each sample; a change resets the limiter. */
    void setStereoLink (bool shouldLink) noexcept;
    /** Curve amount of curved attacks (0..1), reached over 30 ms. */
    void setAttackCurveAmount (float amount) noexcept;
    /** The curve amount (0..1) at once, with no glide: the chain build's starting value. */
    void snapAttackCurveAmount (float amount) noexcept
    {
        const float x = amount >= 0.0f ? (amount <= 1.0f ? amount : 1.0f) : 0.0f; // NaN gives 0
        attackCurveAmount = x;
        amountGlide.current = x;
        amountGlide.target = x;
        amountGlide.step = 0.0f;
        amountGlide.remaining = 0;
    }
    /** Release weighting q (0..1) and the fraction of a downward step taken per segment (>= 0). */
    void setAttackRelease (double q, double attack) noexcept;
    /** Shaped release time, 0..450 ms (0: off). */
    void setReleaseMs (float ms) noexcept;
    /** Activity-weighted release, 0..200 percent. */
    void setBusyRelease (float percent) noexcept;
    /** Shape of the release curve, -100..100 percent; NaN counts as 100 as for the coefficient. */
    void setReleaseShape (float percent) noexcept;
    /** Threshold (dB) and ratio of both gain computers. */
    void setGainComputerThreshold (double thresholdDb) noexcept;
    void setGainComputerRatio (double ratio) noexcept;

    // Fields that owners set when they build the limiter.
    void setClipMode (bool shouldClip) noexcept { clipMode = shouldClip; }
    void setUseSecondGainComputer (bool shouldUse) noexcept { useSecondGainComputer = shouldUse; }
    void setThreshold (float linearThreshold) noexcept;
    void setMaxChangeDb (double db) noexcept;
    void setReleaseDepthDb (double db) noexcept;
    void setGainFloor (float gain) noexcept;
    void setAlwaysSmoothRelease (bool shouldSmooth) noexcept { alwaysSmoothRelease = shouldSmooth; }
    void setExtendSegments (bool shouldExtend) noexcept { extendSegments = shouldExtend; }
    /** 0 linear attacks, 2 curved attacks (any other value counts as linear). */
    void setAttackForm (int form) noexcept { attackForm = form; }
    /** The owner's fast-response choice (the chain sets it for its shortest look-ahead). Stored
        with the other settings; the segment analysis and the ramps do not depend on it. */
    void setFastResponse (bool shouldRespondFast) noexcept { fastResponse = shouldRespondFast; }

    /** L + ExtraDelay samples at the spec's rate. */
    [[nodiscard]] int getLatencySamples() const noexcept { return static_cast<int> (lookAheadSamples) + ExtraDelay; }
    [[nodiscard]] std::size_t getLookAheadSamples() const noexcept { return lookAheadSamples; }
    [[nodiscard]] std::size_t getCapacitySamples() const noexcept { return capacitySamples; }
    [[nodiscard]] float getLookAheadMs() const noexcept { return lookAheadMs; }
    [[nodiscard]] float getCapacityMs() const noexcept { return capacityMs; }
    [[nodiscard]] std::size_t getRingLength() const noexcept { return ringLength; }
    [[nodiscard]] std::int64_t getTotalSamples() const noexcept { return totalSamples; }
    [[nodiscard]] float getCurrentGain (int channel) const noexcept;
    [[nodiscard]] bool isLinkedActive() const noexcept { return linkedActive; }
    [[nodiscard]] bool isClipMode() const noexcept { return clipMode; }
    [[nodiscard]] bool isFastResponse() const noexcept { return fastResponse; }
    [[nodiscard]] bool getStereoLink() const noexcept { return stereoLink; }
    [[nodiscard]] float getReleaseShapeCoefficient() const noexcept { return releaseShapeCoefficient; }
    [[nodiscard]] float getBusyCoefficient() const noexcept { return busyCoefficient; }
    [[nodiscard]] float getAttackCurveAmount() const noexcept { return attackCurveAmount; }
    [[nodiscard]] float getAttackCurveAmountNow() const noexcept { return amountGlide.current; }
    [[nodiscard]] double getReleaseSmoothing() const noexcept { return releaseSmoothing; }
    [[nodiscard]] double getAttackFactor() const noexcept { return attackFactor; }
    [[nodiscard]] core::dsp::GainComputer<SampleType, 2>& getGainComputer1() noexcept { return gainComputer1; }
    [[nodiscard]] core::dsp::GainComputer<SampleType, 2>& getGainComputer2() noexcept { return gainComputer2; }
    /** A channel's current gain ramp: the gain it started from, the gain it heads for, its
        length and how far it has run (samples). */
    struct RampState
    {
        float startGain = 1.0f;
        float targetGain = 1.0f;
        std::size_t length = 0;
        std::size_t position = 0;
    };
    [[nodiscard]] RampState getRampState (int channel) const noexcept
    {
        const auto& ramp = ramps[channel == 1 ? 1u : 0u];
        return { ramp.startGain, ramp.targetGain, ramp.rampLength, ramp.rampPosition };
    }
    [[nodiscard]] float getReleaseMs() const noexcept { return releaseMs; }
    [[nodiscard]] double getReleaseDepthDb() const noexcept { return releaseDepthDb; }
    [[nodiscard]] float getThreshold() const noexcept { return threshold; }
    /** How many blocks took the limiter's own scratch row because the "block" pool refused. */
    [[nodiscard]] std::uint64_t getPoolRefusals() const noexcept { return poolRefusals; }

private:
    struct Glide
    {
        float current = 1.0f;
        float target = 1.0f;
        float step = 0.0f;
        int remaining = 0;

        void advance (std::int64_t samples) noexcept;
    };

    struct ChannelRamp
    {
        float startGain = 1.0f;
        float targetGain = 1.0f;
        int rampForm = 0;
        float curveExponent = 0.0f;
        float curveAmount = 1.0f;
        std::size_t rampLength = 0;
        std::size_t rampPosition = 0;
        float currentGain = 1.0f;
    };

    using Analyzer = detail::MagnitudeSegmentAnalyzer<SampleType, 2>;

    void processChunk (const DspBuffer& block, bool applyGain, const DspBuffer* gainBuffer, int gainOffset) noexcept;
    void writeLinkedDetection (const DspBuffer& block, std::size_t position) noexcept;
    void analyseAndSegment (Analyzer& analyser, int rowsToAnalyse, std::size_t readBase, std::int64_t blockStart,
                            std::int64_t blockEnd, std::int64_t horizon, int blockLength) noexcept;
    void scheduleSegment (int channel, const detail::Segment& segment, float amount, std::size_t readBase,
                          std::int64_t blockStart) noexcept;
    void applyRamp (int channel, float* gains, int count) noexcept;
    void resetRamps() noexcept;
    [[nodiscard]] std::size_t ringIndex (std::size_t readBase, std::int64_t blockStart, std::int64_t position) const noexcept;

    const DspBuffer* gainOutput = nullptr;
    bool clipMode = true;
    bool useSecondGainComputer = false;
    float lookAheadMs = 0.0f;
    float capacityMs = 100.0f;
    std::size_t lookAheadSamples = 1;
    std::size_t capacitySamples = 1;
    std::int64_t analysisCounter = 0;
    std::size_t writePosition = 0;
    std::size_t ringLength = 0;
    std::int64_t totalSamples = 0;
    float threshold = 1.0f;
    double maxChangeDb = 100.0;
    double releaseDepthDb = 10.0;
    double releaseSmoothing = 0.75;
    double attackFactor = 1.0;
    float gainFloor = 0.0f;
    bool alwaysSmoothRelease = false;
    bool stereoLink = false;
    bool extendSegments = false;
    bool fastResponse = false;
    bool linkedActive = false;
    int attackForm = 0;
    float attackCurveAmount = 1.0f;
    Glide amountGlide;
    int amountGlideLength = 0;
    float releaseMs = 0.0f;
    float busyRelease = 0.0f;
    float busyCoefficient = 0.2f;
    float releaseShape = 0.0f;
    float releaseShapeCoefficient = 0.0f;
    std::array<ChannelRamp, 2> ramps {};
    detail::SegmentRing ringA;
    detail::SegmentRing ringB;
    Analyzer analyserA;
    Analyzer analyserB;
    core::dsp::GainComputer<SampleType, 2> gainComputer1;
    core::dsp::GainComputer<SampleType, 2> gainComputer2;

    // Sized in prepare: the largest block the rings were laid out for, one gain row per channel,
    // and the detection row used when the spec's "block" pool refuses a buffer.
    int preparedBlock = 1;
    double samplesPerMillisecond = 44.1;
    DspBuffer gainRows;
    DspBuffer linkScratch;
    std::uint64_t poolRefusals = 0;
};
} // namespace Brontal
