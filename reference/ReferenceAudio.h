#pragma once

#include "dsp/dynamics/utility/LookbackGainMeter.h"
#include "dsp/filters/DspBuffer.h"
#include "inference/models/Warmup.h"
#include "metering/Metering.h"
#include "metering/SpectrumSlotHandoff.h"
#include "metering/RollingLoudness.h"
#include "runtime/json/JsonValue.h"
#include "runtime/reflect/SerializingReflector.h"
#include "runtime/threads/ThreadPool.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace core
{
class SpecWrapper;
}

namespace Tessel2
{
/** The reference track the output is compared with. Constructed with the processor's stereo
    spec: it starts the warm-up of the beat model and its two one-worker pools (loading and
    analysis) and holds no reference.

    A file travels: `loadFile` (message thread) queues its decode on the loader pool, which
    publishes the source and the status (overview included), queues a first loop on the same
    pool and the beat analysis on the analysis pool. Every loop request (`select`, the default
    choice, a rate change in `prepare`) makes the loop once at the host rate on the loader pool
    and hands it to the audio thread. Background work is cancelled by generations: a job carries
    the load or loop generation it was started for, checks it between steps and again under the
    mutex before it publishes, and ends silently when a newer request has replaced it.

    The page sees everything through the status object (`statusSnapshot`) and the telemetry
    record (`readTelemetry`). The mutex guards the source, the loops kept alive, the status and
    the selection; it is held for bookkeeping only, never while a file is decoded or a loop is
    resampled, and the audio thread never takes it.

    `loadFile`, `select`, `prepare`, `serialize` and the destructor run on the message thread;
    the audio thread reads the atomics and runs `renderBlock`.

    Loops reach the audio thread through `publishedLoop` and two hazard slots: the publisher keeps
    every loop it ever published in `keepAlive` until `collectRetiredLoops` finds it in none of
    the three atomics, so the audio thread only exchanges pointers and never frees one. */
class ReferenceAudio
{
    // Declared first so that it is destroyed last: its thread stops after everything else.
    // Null when its thread could not start (the reference works without the warm-up).
    std::unique_ptr<se::inference::models::Warmup> warmup;

public:
    /** An immutable loop made for one host rate: `startSeconds` is its start in the source,
        `id` the loop generation of the request that made it (never reused within an object; it
        also tags the reference spectrum). */
    struct Loop
    {
        core::dsp::DspBuffer samples;
        double startSeconds = 0.0;
        double sampleRate = 0.0;
        std::uint64_t id = 0;
    };

    /** A decoded reference file: 1 or 2 channels of at least 2 frames, its sample rate and the
        load generation its decode began with. Immutable once published. */
    struct Source
    {
        core::dsp::DspBuffer audio;
        double sampleRate = 0.0;
        std::uint64_t generation = 0;

        [[nodiscard]] int numFrames() const noexcept { return audio.getNumSamples(); }
        [[nodiscard]] int numChannels() const noexcept { return audio.getNumChannels(); }
        /** Frames / sample rate, in seconds. */
        [[nodiscard]] double duration() const noexcept { return numFrames() / sampleRate; }
    };

    /** What a decode hands to the beat analysis: the source, its mono mix (the mean of its
        channels), the load generation, and the loop generation and restore flag noted when the
        decode finished. */
    struct AnalysisJob
    {
        std::shared_ptr<const Source> source;
        std::vector<float> monoMix;
        std::uint64_t loadGeneration = 0;
        std::uint64_t loopGeneration = 0;
        bool restoreSelection = false;
    };

    /** The decoder's view of a file: its format, and planar reads of frames (false on a
        failure). The default opens `core::audio::openReader`; tests give their own. Used by one
        loader job at a time. */
    class DecodeReader
    {
    public:
        virtual ~DecodeReader() = default;
        [[nodiscard]] virtual bool read (float* const* destChannels, int numChannels, std::int64_t startFrame,
                                         int numFrames) = 0;

        double sampleRate = 0.0;
        int numChannels = 0;
        std::int64_t lengthInSamples = 0;
    };

    /** A reader for the path, or null when the file cannot be decoded. Called on the loader
        worker. */
    using ReaderFactory = std::function<std::unique_ptr<DecodeReader> (const std::string& path)>;

    /** The default reader factory: the system's audio file reader behind this interface, or
        null when it cannot open the path. Any thread. */
    [[nodiscard]] static std::unique_ptr<DecodeReader> openFileReader (const std::string& path);

    /** The beat analysis of one decoded file, run on the analysis worker. It reports through
        `publishAnalysis` and `reportError`; what it throws is reported as a beat detection
        failure. */
    using AnalysisFunction = std::function<void (ReferenceAudio&, AnalysisJob&)>;

    /** The warm-up of the beat model; the default starts it for the beat model. */
    using WarmupFactory = std::function<std::unique_ptr<se::inference::models::Warmup>()>;

    /** What a processor leaves at its defaults and tests replace. */
    struct Options
    {
        /** Empty: the analysis does nothing and the status stays "analyzing". */
        AnalysisFunction analysis;
        /** Empty: `core::audio::openReader`. */
        ReaderFactory openReader;
        /** Empty: the beat model's warm-up. */
        WarmupFactory makeWarmup;
        /** The seed of the default loop's random generator; empty: one from std::random_device. */
        std::optional<std::int64_t> randomSeed;
        /** Called under the mutex with the generation of every loop job queued (tests count
            them). */
        std::function<void (std::uint64_t)> loopRequested;
        /** Called on the loader worker before each chunk of a loop build (tests hold a build
            there). */
        std::function<void()> loopChunk;
    };

    /** The reference gain: a new target ramps linearly over `rampSamples`, and every sample is
        clipped to [-1, 1] after the gain. Audio thread. */
    class GainRamp
    {
    public:
        /** A non-finite gain counts as 0 dB; the gain is held within -24..+24 dB. */
        void process (const core::dsp::DspBuffer& block, float gainDb) noexcept;
        /** Unity, no ramp running, the given length (at least 1). */
        void restart (int lengthSamples) noexcept;

        int rampSamples = 662;
        int remaining = 0;
        float current = 1.0f;
        float target = 1.0f;
        float step = 0.0f;
    };

    /** What the audio thread hands to the editor for each measured piece of reference: the
        reference meter's readouts as they stood right after that piece (copied by value, so the
        editor never reads the meter the audio thread writes), then the reference's own
        measurements, where it plays and which loop. */
    struct TelemetryRecord
    {
        MeterReadouts readouts;
        float correlation = 0.0f;
        float crest = 0.0f;
        float sourceLufs = -300.0f;
        float pluginLufs = -300.0f;
        double positionSeconds = 0.0;
        std::uint64_t counter = 0;
        std::uint64_t loopGeneration = 0;
        bool valid = false;
    };

    /** Where the audio thread hands the reference and the plug-in's output to the reference
        spectrum analyser: each played piece of reference (tagged with its loop's id) is paired
        with the same samples of `output` (the output's metering signal, at least as long as
        the host block and with at least one channel). `open` is the analyser's gate. */
    struct SpectrumFeed
    {
        SpectrumSlotHandoff* slots = nullptr;
        core::dsp::DspBuffer output;
        bool open = false;
    };

    explicit ReferenceAudio (std::shared_ptr<core::SpecWrapper> spec);
    ReferenceAudio (std::shared_ptr<core::SpecWrapper> spec, Options options);
    /** Overtakes every job (both generations move on), drops the queued ones and waits for the
        running ones; the warm-up goes last. Message thread. */
    ~ReferenceAudio();

    ReferenceAudio (const ReferenceAudio&) = delete;
    ReferenceAudio& operator= (const ReferenceAudio&) = delete;

    /** Sets the host rate and the gain ramp to max(1, ceil(0.015 x rate)) samples at unity,
        clears the playback state for the rate, channel count and block size and, when the rate
        differs by more than 0.01 Hz from the one the loop was made for, queues the stored
        selection's loop at the new rate. Message thread, audio stopped. */
    void prepare (double sampleRate, int numChannels, int blockSize);

    /** True when the reader takes the text after the last "." of the full path. Any thread. */
    [[nodiscard]] static bool supportsFile (const juce::File& file);

    /** Starts loading a file: "loading" at once, the decode on the loader pool. An unsupported
        extension reports "Choose WAV, AIFF, MP3, M4A or FLAC." instead. `restoreSelection`
        makes the decode play the stored selection rather than choose a loop. Message thread. */
    void loadFile (const juce::File& file, bool restoreSelection);

    /** Requests the loop [start, end] (seconds, clamped to the source, at least one source
        sample long); non-finite values and a missing source change nothing. Message thread. */
    void select (double start, double end);

    /** chooseRandom's choice for a source of `duration` seconds, as [start, end] in seconds:
        one `nextDouble` draw always, and one `nextInt` among the grid candidates when there are
        any. Any thread (the generator is the caller's). */
    [[nodiscard]] static std::pair<double, double> chooseDefaultLoop (double duration, const std::vector<double>& grid,
                                                                     std::uint64_t unitsPerLoop, juce::Random& random);

    /** The loader job of `loadFile`: decodes the file, publishes it and queues the first loop
        and the analysis. Loader worker. */
    void decode (const juce::File& file, const juce::String& name, std::uint64_t generation);

    /** The error sink of every job: the status becomes "ready" (a source is loaded) or "error"
        with the message, unless `generation` is no longer the load generation. Any thread but the
        audio thread. */
    void reportError (const std::string& message, std::uint64_t generation);

    /** Publishes the analysis of a job when its load is still current: the beats and bars (times
        beyond the source are dropped) go into the status, which becomes "ready", and unless a
        selection was restored or a loop requested since the decode, a loop of 2 bars (8 beats
        without bars) replaces the provisional one. Analysis worker. */
    void publishAnalysis (const AnalysisJob& job, std::vector<double> beatTimes, std::vector<double> barTimes);

    /** A revision or generation as JSON: an integer below 2^63, a double from there on. */
    [[nodiscard]] static Miro::Json::Value countValue (std::uint64_t count);

    /** Whether the reference plays in place of the output. Any thread. */
    void setComparing (bool shouldCompare) noexcept { comparing = shouldCompare; }
    /** Restarts the reference measurements at the next sub-block. Any thread. */
    void requestMeterReset() noexcept { meterResetRequest = true; }

    /** A copy of the status object when its revision differs from `lastRevision` (which then
        becomes the current one), else nothing; releases the loops no reader can reach any
        more. Editor timer (message thread). */
    [[nodiscard]] std::optional<Miro::Json::Value> statusSnapshot (std::uint64_t& lastRevision);

    /** The decoded source, or null. Any thread but the audio thread. */
    [[nodiscard]] std::shared_ptr<const Source> getSource() const;
    /** The stored selection (seconds of the source). Any thread but the audio thread. */
    [[nodiscard]] std::pair<double, double> getSelection() const;
    /** How many loops are kept alive for the audio thread. Any thread but the audio thread. */
    [[nodiscard]] std::size_t getNumLoopsKeptAlive() const;
    /** The generations now (a job started for an older one stops). Any thread. */
    [[nodiscard]] std::uint64_t getLoadGeneration() const noexcept { return loadGeneration.load(); }
    [[nodiscard]] std::uint64_t getLoopGeneration() const noexcept { return loopGeneration.load(); }

    /** Mode 1 only: "reference_audio_path" (string), "reference_loop_start" and
        "reference_loop_end" (seconds). Reading first drops the reference (comparison off, loop
        withdrawn, source gone, status "empty"); a path that is absolute ("/" or "~" first) then
        goes to the loader pool ("loading"), whose decode plays the stored selection when it lies
        within the file and reports a missing file as "missing". Any other path leaves the
        reference empty, without a message. A value that does not convert throws before anything
        changes. Message thread. */
    void serialize (serializing::Reflector& reflector);

    [[nodiscard]] std::string getPath() const;
    [[nodiscard]] std::int32_t getGainRampLength() const noexcept { return gainRampLength; }

    /** Makes `loop` (null withdraws the reference) the published loop under the mutex, keeps it
        alive and releases the loops no reader can reach any more. Not for the audio thread. */
    void publishLoop (std::shared_ptr<const Loop> loop);

    /** Keeps in `keepAlive`, in their order, exactly the loops named by `publishedLoop` or a
        hazard slot and releases the others (which may free them here). Takes the mutex; not for
        the audio thread. */
    void collectRetiredLoops();

    /** The audio thread's step for one host sub-block, after the chain wrote its output into
        `output`: takes over a newly published loop, plays the current one (crossfading from the
        previous one), applies the reference gain, measures in real time and, while comparing,
        blends the reference into `output` over 15 ms. `passOn` (host bypass or the plug-in's
        own bypass) and `nonRealtime` silence the reference at once. With `spectrum`, every
        played piece also goes to the reference spectrum analyser. Never allocates, locks or
        frees. */
    void renderBlock (const core::dsp::DspBuffer& output, bool passOn, bool nonRealtime, float gainDb,
                      const SpectrumFeed* spectrum = nullptr) noexcept;

    /** The editor's side of the telemetry exchange: true, with the newest record, when one was
        written since the last call that returned true; false (and `record` untouched) otherwise,
        so a reader that shows the newest record on every tick keeps its last copy. One reader
        thread. */
    bool readTelemetry (TelemetryRecord& record) noexcept;

    /** The path of a file the decode did not find (a restored session's, above all), once: it
        and the saved path are cleared and the status becomes "empty"; the selection stays, for a
        located file. Nothing when no file is missing. The editor's timer calls it while the
        editor shows, then asks the user to locate the file. Message thread. */
    [[nodiscard]] std::optional<std::string> takeMissingPath();

    /** Test-only: when set, `renderBlock` calls it with `handOverProbeContext` between announcing
        a candidate loop in the hazard slots and checking that it is still the published one, so
        a test can publish something newer at exactly that point. The product never sets it. Set
        while audio is stopped. */
    void (*handOverProbe) (ReferenceAudio&, void* context) = nullptr;
    void* handOverProbeContext = nullptr;

    std::atomic<bool> comparing { false };
    /** Set by `prepare` only. */
    std::atomic<double> hostRate { 44100.0 };
    /** Restarts the reference measurements at the next sub-block. */
    std::atomic<bool> meterResetRequest { false };

    // Hand-over of loops (see the class comment).
    std::atomic<const Loop*> publishedLoop { nullptr };
    std::atomic<const Loop*> hazardA { nullptr };
    std::atomic<const Loop*> hazardB { nullptr };

    // Audio-thread playback state; read by tests while audio is stopped.
    const Loop* currentLoop = nullptr;
    const Loop* previousLoop = nullptr;
    std::int32_t position = 0;
    std::int32_t previousPosition = 0;
    float mix = 0.0f;
    float switchFade = 0.0f;
    bool metersLive = false;
    std::uint64_t telemetryCounter = 0;

    GainRamp gainRamp;
    Metering referenceMeter;
    /** The reference's peak and RMS over the last 4 s, for its crest; gated (-50 dB, 300 ms hold)
        so the silence around a loop does not count. */
    core::dsp::LookbackGainMeter referenceLevelMeter;
    core::dsp::lufs::RollingLoudness sourceLoudness;
    core::dsp::lufs::RollingLoudness pluginLoudness;

private:
    /** Chooses a default loop and queues it: a stretch of min(D / 2, 8 s) at a random place in
        the middle of the source, or `unitsPerLoop` units of the grid inside its middle half when
        there are candidates. The caller holds the mutex (a decode or the analysis). */
    void chooseRandom (std::shared_ptr<const Source> source, const std::vector<double>& grid, std::uint64_t unitsPerLoop);
    void collectRetiredLoopsLocked();
    /** `publishLoop` for a caller that holds the mutex. */
    void publishLoopLocked (std::shared_ptr<const Loop> loop);
    /** Queues the loop [start, end] of the source with a new loop generation. Mutex held. */
    void requestLoopLocked (std::shared_ptr<const Source> source, double start, double end);
    /** The loop job: builds the loop at the host rate and publishes it while its request is
        current. Loader worker. */
    void makeLoop (const std::shared_ptr<const Source>& source, std::uint64_t generation, double start, double end);
    void setStatusLocked (std::string_view key, Miro::Json::Value value);
    [[nodiscard]] Miro::Json::Value nextRevisionLocked();
    void resetMeasurements() noexcept;
    void measure (const core::dsp::DspBuffer& piece) noexcept;

    core::dsp::DspBuffer scratch;

    // Three-slot exchange of telemetry records: bits 0-1 of the word name the middle slot,
    // bit 2 says a record was ever written, bit 3 that the middle slot is newer than the reader's.
    std::array<TelemetryRecord, 3> telemetrySlots {};
    std::atomic<std::uint32_t> telemetryWord { 1 };
    std::uint32_t telemetryWriteIndex = 2;
    std::uint32_t telemetryReadIndex = 0;

    std::shared_ptr<core::SpecWrapper> spec;
    AnalysisFunction analysisFunction;
    ReaderFactory readerFactory;
    std::function<void (std::uint64_t)> loopRequested;
    std::function<void()> loopChunk;

    // Jobs read the generations without the mutex and check them again under it before they
    // publish or queue anything.
    std::atomic<std::uint64_t> loadGeneration { 0 };
    std::atomic<std::uint64_t> loopGeneration { 0 };

    // Guarded by the mutex.
    mutable std::mutex mutex;
    std::shared_ptr<const Source> source;
    std::vector<std::shared_ptr<const Loop>> keepAlive;
    std::vector<double> beats;
    Miro::Json::Value status;
    std::uint64_t revision = 0;
    std::string path;
    double loopStart = 0.0;
    double loopEnd = 0.0;
    double selectionRate = 0.0;
    std::string missingPath;
    bool restoreSelection = false;
    // The default loop's generator, for this object alone (used only by chooseRandom).
    juce::Random random;
    std::int32_t gainRampLength = 662;
    int numChannels = 2;
    int blockSize = 512;

    // Declared last, so they go first: no job outlives the members it uses.
    soda::ThreadPool loaderPool { 1 };
    soda::ThreadPool analysisPool { 1 };
};
} // namespace Tessel2
