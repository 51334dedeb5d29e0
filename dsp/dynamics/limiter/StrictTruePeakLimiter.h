#pragma once

#include "dsp/dynamics/limiter/TruePeakInterpolationCache.h"
#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Brontal
{
/** The last gain stage of the loudness section: a look-ahead limiter that keeps the output
    samples, and the inter-sample peaks of the output as the fixed four-times interpolator
    (TruePeakInterpolator) reads them, at or below a ceiling (-0.03 dBFS by default).

    The audio is delayed by `getLookAheadSamples` samples, which is also the latency. It is
    released in hops of at most 32 samples; for each hop the limiter searches a gain curve over
    the whole look-ahead window: required gains found by interpolating the limited window, a
    release pass, a 0.5 ms attack pass and a second release pass, repeated while peaks remain
    (at most 64 evaluations), with the release doubled up to 200 ms when the search stalls. When
    it still does not reach the ceiling, a safety stage corrects the hop's output samples
    directly and hard-clips them. The promise holds within that detector and within those
    bounds; an ideal reconstruction may read up to the detector's grid under-read higher.

    `Meter` keeps the 48 output samples per channel that the interpolator needs in front of each
    hop (Tessel2::correctTruePeakMeter). `MaxChannels` (1 or 2) bounds the channels processed.

    Successive windows, and successive evaluations of one window, share most of their samples:
    each channel keeps its interpolated values by sample position (TruePeakInterpolationCache)
    and recomputes only those whose samples changed, which gives exactly the values of
    interpolating every window afresh.

    Threads: `prepare` (and so the constructor, `specChanged` and `setLookAheadMs`) sizes every
    buffer and may allocate; it runs on prepare paths, or on the audio thread only for look-ahead
    values whose buffers were sized before. `process`, `reset` and the other settings run on the
    owner's audio thread and never allocate, lock or throw. */
template <typename Meter, int MaxChannels>
class StrictTruePeakLimiter : public core::SpecListener
{
    static_assert (MaxChannels == 1 || MaxChannels == 2, "the limiter processes one or two channels");

public:
    /** Registers with the spec, keeps the (non-owned) meter and prepares. A null meter is a
        usage error: it asserts in debug builds, and `process` then passes the audio through. */
    StrictTruePeakLimiter (std::shared_ptr<core::SpecWrapper> spec, Meter* meter);
    ~StrictTruePeakLimiter() override;

    /** Zeroes the meter's state, then prepares for the new spec. */
    void specChanged() override;

    /** Derives every size and timing from the spec and the settings, sizes the buffers (reusing
        memory sized before, so returning to a size used earlier does not allocate) and resets.
        Throws std::bad_alloc for impossible sizes; the limiter then passes audio through
        untouched until a later prepare succeeds. */
    void prepare();

    /** Clears the rings, the scratch buffers and the meter's state and restarts the counters:
        the next output starts with `getLookAheadSamples` silent samples. */
    void reset() noexcept;

    /** Limits the audio in place, delayed by the look-ahead. Only the first `MaxChannels`
        channels are processed; further channels are left as they are. When `gainOutput` is
        given it receives the gain applied to each output sample (1 for samples from before the
        gain was first requested); it must have at least the channels and samples of the audio,
        and only the part of it that exists is written. A block longer than the prepared block
        size is processed in pieces of that size. Empty blocks are left alone. */
    void process (const core::dsp::DspBuffer& audio, const core::dsp::DspBuffer* gainOutput = nullptr) noexcept;

    /** Settings; each is stored only when it differs from the held value by more than 1e-6, and a
        value that is not finite is ignored. A new look-ahead re-prepares (and resets); a new
        release only re-derives the timings. */
    void setLookAheadMs (float milliseconds);
    void setReleaseMs (float milliseconds) noexcept;
    void setCeilingDb (float decibels) noexcept;
    void setCeilingMarginDb (float decibels) noexcept;
    void setStereoLinked (bool shouldLink) noexcept { stereoLinked = shouldLink; }
    void setSafetyStage (bool shouldCorrect) noexcept { safetyStage = shouldCorrect; }

    /** Whether interpolated values are reused across evaluations and hops where their samples
        repeat (the default). The output is the same either way; off computes every
        interpolation afresh, the plain path that tests compare the reuse with. */
    void setReusesInterpolation (bool shouldReuse) noexcept { reusesInterpolation = shouldReuse; }
    [[nodiscard]] bool reusesInterpolations() const noexcept { return reusesInterpolation; }

    /** Interpolated values computed rather than reused, per channel, since the last reset. */
    [[nodiscard]] std::uint64_t getComputedInterpolations (int channel) const noexcept;

    /** The delay of the output, in samples at the spec's rate. */
    [[nodiscard]] int getLookAheadSamples() const noexcept { return lookAheadSamples; }
    [[nodiscard]] int getLatencySamples() const noexcept { return lookAheadSamples; }

    [[nodiscard]] double getSampleRate() const noexcept { return sampleRate; }
    [[nodiscard]] int getBlockSize() const noexcept { return blockSize; }
    [[nodiscard]] int getNumChannels() const noexcept { return numChannels; }
    [[nodiscard]] int getHop() const noexcept { return hop; }
    /** The longest hop (1 .. `hopLimit`, the default); takes effect with the next `prepare`. */
    void setHopLimit (int samples) noexcept { maxHop = std::clamp (samples, 1, hopLimit); }
    [[nodiscard]] int getHopLimit() const noexcept { return maxHop; }
    [[nodiscard]] int getAttackLength() const noexcept { return attackLength; }
    [[nodiscard]] int getAttackWindow() const noexcept { return attackWindow; }
    [[nodiscard]] std::size_t getRingSize() const noexcept { return ringSize; }
    [[nodiscard]] float getCeiling() const noexcept { return ceiling; }
    [[nodiscard]] float getCeilingDb() const noexcept { return ceilingDb; }
    [[nodiscard]] float getCeilingMarginDb() const noexcept { return ceilingMarginDb; }
    [[nodiscard]] float getLookAheadMs() const noexcept { return lookAheadMs; }
    [[nodiscard]] float getReleaseMs() const noexcept { return releaseMs; }
    [[nodiscard]] bool isStereoLinked() const noexcept { return stereoLinked; }
    [[nodiscard]] bool hasSafetyStage() const noexcept { return safetyStage; }

    /** Whether the last hop's gain search reached the ceiling, and the largest peak it saw. */
    [[nodiscard]] bool hasConverged() const noexcept { return converged; }
    [[nodiscard]] float getEstimatedPeak() const noexcept { return estimatedPeak; }

    /** Readouts of the hops released by the last `process` call (the idle values when it
        released none): true and sample peak in dBFS, the smallest curve gain and the extra
        reduction of the safety stage in dB (both <= 0), the release the search ended with. */
    [[nodiscard]] float getTruePeakDb() const noexcept { return truePeakDb; }
    [[nodiscard]] float getSamplePeakDb() const noexcept { return samplePeakDb; }
    [[nodiscard]] float getGainReductionDb() const noexcept { return gainReductionDb; }
    [[nodiscard]] float getSafetyReductionDb() const noexcept { return safetyReductionDb; }
    [[nodiscard]] float getReleaseMsUsed() const noexcept { return releaseMsUsed; }
    [[nodiscard]] float getReleaseScale() const noexcept { return releaseScale; }

    static constexpr int hopLimit = 32;

private:
    struct Readouts
    {
        float truePeakDb, samplePeakDb, gainReductionDb, safetyReductionDb, releaseMsUsed, releaseScale;
    };
    struct Evaluation
    {
        float peak = 0.0f;
        int changes = 0;
    };
    struct Search
    {
        float peak = 0.0f;
        bool converged = false;
        float release = 0.0f;
    };
    enum class Weighting { focused, minimumNorm };

    void updateTimings() noexcept;
    void updateCeiling() noexcept;
    /** One block of at most `blockSize` samples; returns whether it analysed a hop. */
    bool processPiece (const core::dsp::DspBuffer& audio, const core::dsp::DspBuffer* gainOutput, int channels) noexcept;
    void analyseHop (int channels, std::size_t position) noexcept;
    [[nodiscard]] Search searchGainCurve (int firstChannel, int endChannel, float startGain, float* curve) noexcept;
    /** The gain curve for the required gains; `nothingRequired` says they are all 1 (as a
        search starts), which spares looking. */
    void computeGainCurve (float startGain, float releaseCoefficient, float* curve, bool nothingRequired) const noexcept;
    [[nodiscard]] Evaluation evaluateWindow (int channel, const float* curve) noexcept;
    [[nodiscard]] int reduceForPeak (int channel, int entry, float value, const float* curve) noexcept;
    [[nodiscard]] float applyCurve (int channel, const float* curve) noexcept;
    void runSafetyStage (int channels) noexcept;
    [[nodiscard]] float measureHopPeak (int channels) noexcept;
    [[nodiscard]] bool correctHopSamples (int channels, Weighting weighting) noexcept;
    void storeHistory (int channels) noexcept;
    /** Interpolates `count` samples of a channel whose first lies `history` samples before
        `first` (an absolute position), through the channel's cache unless reuse is off. */
    void interpolate (int channel, const float* samples, int count, std::int64_t first, float* out) noexcept;
    [[nodiscard]] float hopSamplePeak (int channels) const noexcept;
    [[nodiscard]] Readouts readouts() const noexcept;
    void setReadouts (const Readouts& r) noexcept;
    static void mergeReadouts (Readouts& merged, const Readouts& next) noexcept;

    double sampleRate = 44100.0;
    int blockSize = 0;
    int numChannels = 2;
    int lookAheadSamples = 0;
    int windowTail = 0;
    int hop = 1;
    int maxHop = hopLimit;
    int attackLength = 1;
    int attackWindow = 1;
    std::size_t ringSize = 0;
    std::size_t writePosition = 0;
    std::size_t totalInput = 0;
    std::size_t analysisPosition = 0;
    float ceilingDb = 0.0f;
    float ceilingMarginDb = 0.03f;
    float lookAheadMs = 2.0f;
    float releaseMs = 100.0f;
    bool stereoLinked = true;
    bool safetyStage = true;
    bool reusesInterpolation = true;
    bool converged = false;
    float ceiling = 0.99655211f;
    float attackCoefficient = 0.0f;
    // The release coefficient of the last release and rate a search used.
    float coefficientRelease = -1.0f;
    double coefficientRate = 0.0;
    float heldReleaseCoefficient = 0.0f;
    float estimatedPeak = 0.0f;
    core::dsp::DspBuffer inputRing;
    core::dsp::DspBuffer outputRing;
    core::dsp::DspBuffer gainRing;
    bool gainOutputActive = false;
    std::size_t hopPosition = 0;
    std::size_t gainValidFrom = 0;
    core::dsp::DspBuffer hopOutput;
    core::dsp::DspBuffer window;
    core::dsp::DspBuffer upsampled;
    core::dsp::DspBuffer candidate;
    std::vector<float> channelCurve;
    std::vector<float> linkedCurve;
    std::vector<float> requiredGain;
    std::vector<std::uint64_t> aboveCeiling; // marks of the window's values above the ceiling
    std::array<float, 2> lastGain { 1.0f, 1.0f };
    std::array<TruePeakInterpolationCache, MaxChannels> interpolationCache;
    Meter* meter = nullptr;
    float truePeakDb = -100.0f;
    float samplePeakDb = -100.0f;
    float gainReductionDb = 0.0f;
    float safetyReductionDb = 0.0f;
    float releaseMsUsed = 0.0f;
    float releaseScale = 1.0f;
};

extern template class StrictTruePeakLimiter<Tessel2::correctTruePeakMeter, 2>;
} // namespace Brontal
