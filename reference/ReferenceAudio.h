#pragma once

#include "inference/models/Warmup.h"
#include "runtime/reflect/SerializingReflector.h"
#include "runtime/threads/ThreadPool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace core
{
class SpecWrapper;
}

namespace Tessel2
{
/** The reference track the output is compared with. Constructed with the processor's stereo
    spec: it starts the warm-up of the beat model and its two one-worker pools (loading and
    analysis) and holds no reference.

    `prepare` and `serialize` run on the host's threads; the audio thread reads the atomics. */
class ReferenceAudio
{
public:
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

    std::atomic<bool> comparing { false };
    std::atomic<double> hostRate { 44100.0 };

private:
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
