#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/resampling/fft/RealFFT.h"
#include "dsp/tone/ToneBand.h"
#include "dsp/tone/ToneBandSettings.h"
#include "metering/TripleBuffer.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Tessel2
{
/** The Calm stage's resonance reducer: a spectral dynamic EQ. It analyses the stereo signal in
    overlapping windowed FFT frames, finds narrow resonances that stand out of a smoothed
    percentile floor (and, outside mode 1, broad problem zones), allocates them to up to 32 bell
    bands, one per frequency segment, with hysteresis, and cuts each with a matched bell whose
    centre, Q and depth follow the detections smoothly. The processed signal is delayed by a
    look-ahead so that a cut is in place when the resonance reaches the output.

    Threads: the object belongs to one chain. Construction, `setBand` and `prepare` run on the
    thread that builds the chain before it is published; afterwards `setSettings`, `process` and
    `reset` run on the audio thread only and take no lock, wait for nothing and allocate nothing
    (a change of the window kind in `setSettings` excepted; the chain never makes one while
    running). `readSnapshot` is the one operation for another thread: the chain's telemetry. */
class SpectralDynamicEq
{
public:
    static constexpr int numBands = 32;
    static constexpr int maxCandidates = 80;
    static constexpr int maxGridPoints = 512;

    /** The settings record; `setSettings` validates every field (see there). */
    struct Settings
    {
        std::int32_t bandKind = 4;      ///< written into every band slot; selects the band design
        std::int32_t mode = 1;          ///< 1 resonance bands only; anything else adds broad zone bands
        float segmentOctaves = 1.0f;    ///< [0.25, 2]
        float depthDb = 6.0f;           ///< [0, 30]
        float rangeDb = 24.0f;          ///< [0, 48], the largest cut
        float kindMix = 0.0f;
        float sensitivity = 0.0f;
        float focus = 0.0f;
        float qScale = 1.0f;            ///< [0.25, 4]
        float qMin = 1.0f;              ///< [1, 25]
        float qMax = 0.0f;              ///< positive: min(x, 25); else 16 * focus + 4
        float speed = 0.0f;
        float attackScale = 1.0f;       ///< [0.1, 10]
        float harmonicPenalty = 0.0f;
        float transientPenalty = 0.0f;
        float duckLowHz = 2000.0f;      ///< [20, 20000]
        float duckHighHz = 10000.0f;    ///< [duckLowHz + 1, 24000]
        float qAdapt = 0.0f;
        float glide = 0.0f;
        float splitHz = 0.0f;           ///< 0 (or out of its window): no split
        std::uint8_t useLowSegment = 0;
        float broadConfirm = 0.0f;
        float topSplitHz = 0.0f;
        std::int32_t topCount = 0;
        float seriesWeight = 0.0f;
        float minHz = 80.0f;            ///< [60, 10000]
        float maxHz = 12000.0f;         ///< [1000, 24000], then at least minHz + 100
        std::int32_t frameSize = 2048;  ///< power of two, [512, 8192]
        std::int32_t hopSize = 256;     ///< [64, frameSize]
        std::int32_t windowKind = 1;    ///< 2 Gaussian, 1 Blackman-Harris, else Hann
        std::int32_t lookahead = 1024;  ///< [0, frameSize / 2]
        std::int32_t controlInterval = 0; ///< [0, 4096]; 0: 32 with a sidechain, else once a block
    };

    /** What `setSettings` derives from the validated record. */
    struct Derived
    {
        float attackMs = 0.0f;
        float releaseMs = 0.0f;
        float frequencySmoothingMs = 0.0f;
        float qSmoothingMs = 0.0f;
        float narrowStartQ = 0.0f;
        float qCeiling = 0.0f;
    };

    /** One FFT of `size` points with its aligned buffers: the windowed input, the spectrum in the
        packed layout (element 0 DC, element 1 Nyquist, then the real and imaginary parts of bins
        1 .. size/2 - 1) and a work buffer of 2 * size floats the transform runs in. */
    struct FftSet
    {
        std::int32_t size = 0;
        std::int32_t halfSize = 0;
        RealFFT::Pointer setup;
        core::dsp::DspBuffer input;
        core::dsp::DspBuffer spectrum;
        core::dsp::DspBuffer work;
    };

    /** The analysis state: the input ring, the frame, the spectra and floors of the last frame. */
    struct Analyzer
    {
        std::int32_t frameSize = 0;
        std::int32_t hop = 0;
        std::int32_t windowKind = 0;
        float minHz = 80.0f;
        float maxHz = 12000.0f;
        float prominenceStartDb = 2.0f; ///< P0
        double sampleRate = 44100.0;
        std::int32_t ringSize = 0;
        std::int32_t ringWrite = 0;
        std::int32_t ringFill = 0;
        std::int32_t sinceLastFrame = 0;
        std::int64_t frameCounter = 0;
        std::array<std::vector<float>, 2> ring;
        std::array<std::vector<float>, 2> frame;
        std::vector<float> window;
        std::vector<float> magnitude;  ///< N/2 + 1
        std::vector<float> level;      ///< N/2 + 1, dB
        std::vector<float> rawFloor;   ///< grid points, dB
        std::vector<float> floor;      ///< smoothed, dB
        std::vector<float> gridHz;
        std::int32_t gridPoints = 0;
        std::vector<float> scratch;    ///< N/2 + 1, for the order statistics
        std::array<FftSet, 2> fft;
        bool stereo = false;
    };

    struct Candidate
    {
        float centreHz = 0.0f;
        float prominenceDb = 0.0f;
        float q = 0.0f;
        float series = 0.0f; ///< broad candidates only
        float score = 0.0f;
        std::uint8_t kind = 0; ///< 0 narrow, 1 broad
    };

    struct FrameResult
    {
        std::int64_t frame = 0;
        std::int32_t count = 0;
        std::array<Candidate, maxCandidates> candidates {};
        float levelDb = -160.0f;
        float transientScore = 0.0f;

        void clear() noexcept
        {
            count = 0;
            levelDb = -160.0f;
            transientScore = 0.0f;
        }
    };

    struct BandRequest
    {
        float centreHz = 1000.0f;
        float q = 4.0f;
        float gainDb = 0.0f; ///< <= 0
        float strength = 0.0f;
        std::uint8_t kind = 0; ///< 0 narrow, 1 broad
        std::uint8_t active = 0;
    };

    struct Band
    {
        std::unique_ptr<ToneBand> filter;
        std::int32_t kind = 4;
        std::int32_t appliedKind = 0;
        float centreHz = 1000.0f, centreTargetHz = 1000.0f;
        float q = 4.0f, qTarget = 4.0f;
        float designQ = 4.0f;
        float gainDb = 0.0f, effectiveGainDb = 0.0f, duck = 0.0f, gainTargetDb = 0.0f;
        float strength = 0.0f, strengthTarget = 0.0f;
        std::uint8_t hasTarget = 0, engaged = 0, started = 0, pending = 0;
        BandRequest pendingRequest {};
        std::uint8_t requestKind = 0;
    };

    /** The per-slot allocation state of the band allocator. */
    struct SlotState
    {
        std::int32_t missed = 0;
        float heldHz = 0.0f;
        std::int32_t holdCount = 0;
        float secondHeldHz = 0.0f;
        std::int32_t secondHoldCount = 0;
        float adaptation = 0.0f;
        std::uint8_t active = 0;
    };

    /** The record the chain's telemetry reads. */
    struct Snapshot
    {
        std::uint8_t valid = 0;
        std::int64_t sequence = 0;
        std::array<float, numBands> centreHz {};
        std::array<float, numBands> effectiveGainDb {};
        std::array<float, numBands> designQ {};
        std::array<float, numBands> strength {};
        std::array<std::uint8_t, numBands> requestKind {};
        std::array<std::uint8_t, numBands> active {};
    };

    /** An allocation segment: slot s serves segment s. */
    struct Segment
    {
        float lowHz = 0.0f;
        float highHz = 0.0f;
        std::uint8_t kind = 0; ///< 0 narrow, 1 broad
        std::uint8_t low = 0;
    };

    struct SegmentList
    {
        std::array<Segment, numBands> segments {};
        int count = 0;
    };

    /** Preparation thread. The spec is the one the band filters are created on; without one the
        slots get no filters and the bands do nothing. */
    explicit SpectralDynamicEq (std::shared_ptr<core::SpecWrapper> spec = {});

    /** Preparation thread: sizes the analyser, the delay and the 32 bands for the stored settings,
        then resets. Throws std::runtime_error when the FFTs cannot be set up, leaving the object
        as it was. */
    void prepare (double sampleRate, int maximumBlockSize);

    /** Audio thread (or the preparation thread before publication): validates and stores. */
    void setSettings (const Settings& settings);

    /** Audio thread: clears every running state; keeps settings and filter designs. */
    void reset() noexcept;

    /** Audio thread: processes `main` in place. `sidechain` (per-sample transient weights, any
        channel count) is used only when it has at least as many samples as `main`. */
    void process (const core::dsp::DspBuffer& main, const core::dsp::DspBuffer* sidechain = nullptr) noexcept;

    /** Preparation thread: gives slot `slot` a new filter on `bandSpec` (none without a spec). */
    void setBand (int slot, const std::shared_ptr<core::SpecWrapper>& bandSpec);

    /** Samples by which `process` delays its output. Owner thread. */
    [[nodiscard]] int getLatencySamples() const noexcept;

    /** Telemetry thread (one reader): the newest published snapshot, or null before the first. */
    [[nodiscard]] const Snapshot* readSnapshot() noexcept { return snapshots.read(); }

    // Building blocks, public for the chain's owner and for tests. Any thread unless stated.
    [[nodiscard]] static Settings validated (const Settings& settings) noexcept;
    [[nodiscard]] static Derived derive (const Settings& validatedSettings) noexcept;
    [[nodiscard]] static std::vector<float> makeWindow (int n, int kind);
    /** Preparation thread. Throws std::runtime_error when the set-up or a buffer is missing. */
    static void prepareFft (FftSet& set, int n);
    /** The kind-4 Q floor of a design gain (dB). */
    [[nodiscard]] static float qFloorForGain (float gainDb) noexcept;
    /** Whether a kind-4 bell of Q `q` at `centreHz`, `gainDb` and rate `fs` passes the checks of
        the state-matrix section (real-coefficient, complex-pole and margin checks). */
    [[nodiscard]] static bool stabilityGuardPasses (double q, double centreHz, double gainDb, double fs) noexcept;
    /** The Q a kind-4 bell at or above 0.4 fs is designed with; false when none passes. */
    [[nodiscard]] static bool guardedQ (float q, float qFloor, float centreHz, float gainDb, double fs, float& out) noexcept;
    /** The allocation segments of validated settings. */
    [[nodiscard]] static SegmentList makeSegments (const Settings& validatedSettings) noexcept;

    /** Audio thread: analyses the frame buffers into `result`. */
    void analyseFrame (FrameResult& result) noexcept;
    [[nodiscard]] float harmonicity (float frequencyHz) const noexcept;
    [[nodiscard]] float harmonicSeriesScore (float frequencyHz) const noexcept;
    /** Audio thread: turns a frame's candidates into band requests and retargets the slots. */
    void allocateBands (const FrameResult& result) noexcept;
    void retargetBand (int slot, const BandRequest& request) noexcept;
    void updateBand (int slot, int samples, float duckInput) noexcept;

    // State, public records like the band filter's (read by tests and the chain's telemetry path).
    std::shared_ptr<core::SpecWrapper> spec;
    double sampleRate = 0.0;
    int maximumBlockSize = 0;
    int controlCountdown = 0;
    Settings settings = validated (Settings {});
    Derived derived = derive (settings);
    Analyzer analyzer;
    std::array<std::vector<float>, 2> delayLines;
    int delayLength = 0;
    int delayWrite = 0;
    std::array<Band, numBands> bands;
    std::array<BandRequest, numBands> requests {};
    std::array<SlotState, numBands> slots {};
    FrameResult lastFrame {}; ///< the most recent analysed frame (kept for telemetry and tests)
    Snapshot latestSnapshot {};
    std::int64_t snapshotCounter = 0;
    /** Audio thread writes, the telemetry thread reads (through `readSnapshot`). */
    TripleBuffer<Snapshot> snapshots;
    bool prepared = false;

private:
    void storeAnalysisConstants() noexcept;
    void appendToRing (const core::dsp::DspBuffer& main, int start, int length) noexcept;
    void applyLookahead (const core::dsp::DspBuffer& main, int start, int length) noexcept;
    void filterEngaged (const core::dsp::DspBuffer& chunk) noexcept;
    void analysisStep() noexcept;
    void publishSnapshot() noexcept;
    void resetBand (Band& band) noexcept;
    [[nodiscard]] float floorAt (float frequencyHz) const noexcept;
    void insertCandidate (FrameResult& result, const Candidate& candidate) const noexcept;
};
} // namespace Tessel2
