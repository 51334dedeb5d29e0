#pragma once

#include "dsp/dynamics/utility/LookbackGainMeter.h"
#include "dsp/filters/DspBuffer.h"
#include "inference/models/Warmup.h"
#include "metering/Metering.h"
#include "metering/SpectrumSlotHandoff.h"
#include "metering/RollingLoudness.h"
#include "runtime/reflect/SerializingReflector.h"
#include "runtime/threads/ThreadPool.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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

    `prepare` and `serialize` run on the host's threads; the audio thread reads the atomics and
    runs `renderBlock`.

    Loops reach the audio thread through `publishedLoop` and two hazard slots: the publisher keeps
    every loop it ever published in `keepAlive` until `collectRetiredLoops` finds it in none of
    the three atomics, so the audio thread only exchanges pointers and never frees one. */
class ReferenceAudio
{
public:
    /** An immutable loop made for one host rate. */
    struct Loop
    {
        core::dsp::DspBuffer samples;
        double startSeconds = 0.0;
        double sampleRate = 0.0;
        std::uint64_t id = 0;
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

    /** What the audio thread hands to the editor for each measured piece of reference. */
    struct TelemetryRecord
    {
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
    ~ReferenceAudio();

    ReferenceAudio (const ReferenceAudio&) = delete;
    ReferenceAudio& operator= (const ReferenceAudio&) = delete;

    /** Sets the gain ramp to max(1, ceil(0.015 x rate)) samples at unity and clears the
        playback state for the rate, channel count and block size. */
    void prepare (double sampleRate, int numChannels, int blockSize);

    /** Mode 1 only: "reference_audio_path" (string), "reference_loop_start" and
        "reference_loop_end" (seconds). Reading clears the comparison and keeps a path only when
        it is absolute ("/" or "~" first); nothing is reported. */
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
        written since the last call that returned true. One reader thread. */
    bool readTelemetry (TelemetryRecord& record) noexcept;

    std::atomic<bool> comparing { false };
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
    void collectRetiredLoopsLocked();
    void resetMeasurements() noexcept;
    void measure (const core::dsp::DspBuffer& piece) noexcept;

    core::dsp::DspBuffer scratch;
    std::vector<std::shared_ptr<const Loop>> keepAlive;

    // Three-slot exchange of telemetry records: bits 0-1 of the word name the middle slot,
    // bit 2 says a record was ever written, bit 3 that the middle slot is newer than the reader's.
    std::array<TelemetryRecord, 3> telemetrySlots {};
    std::atomic<std::uint32_t> telemetryWord { 1 };
    std::uint32_t telemetryWriteIndex = 2;
    std::uint32_t telemetryReadIndex = 0;

    std::shared_ptr<core::SpecWrapper> spec;
    se::inference::models::Warmup warmup;
    mutable std::mutex mutex;
    std::string path;
    double loopStart = 0.0;
    double loopEnd = 0.0;
    std::uint64_t loadGeneration = 0;
    std::int32_t gainRampLength = 662;
    int numChannels = 2;
    int blockSize = 512;
    soda::ThreadPool loaderPool { 1 };
    soda::ThreadPool analysisPool { 1 };
};
} // namespace Tessel2
