#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/resampling/convolution/CrossfadingConvolver.h"
#include "dsp/resampling/convolution/LoaderThread.h"

#include <cstddef>
#include <memory>

namespace juce
{
class String;
}

namespace core::dsp
{
/** Impulse-response convolution for the monitor simulations: requests to load a response are
    queued without blocking, decoded, trimmed and resampled to the processing rate on the loader
    thread, and crossfaded into the running zero-latency convolver (CrossfadingConvolver).

    Threads: construction, `prepare` and destruction on prepare paths (audio stopped);
    `process`, `reset` and the `loadImpulseResponse` overloads for encoded data and buffers on the
    audio thread, allocation-free and lock-free (one producer thread at a time); the decoding on
    the loader thread. Without a loader, queued requests are decoded by the next `prepare`.

    A request that cannot be decoded or loaded sets the failure flag and leaves the response in
    use playing; the next good one clears the flag. */
class Convolution
{
public:
    /** `loader` points at the owner's loader handle, which must outlive this object; a null
        handle (or pointer) means no background loading. */
    explicit Convolution (std::unique_ptr<convolution_loading::LoaderThread>* loader);
    ~Convolution();

    Convolution (const Convolution&) = delete;
    Convolution& operator= (const Convolution&) = delete;

    /** Decodes what is queued, builds a convolver for the rate, largest block and channel count
        and installs the current response at once (resampled to the rate). Throws
        std::invalid_argument "Invalid convolution preparation" for a rate outside (0, 768000],
        a block outside 1..2^20 or a channel count outside 1..64 (the convolver stays as it was),
        and the errors of loading the response (the unit impulse then stays installed). */
    void prepare (double sampleRate, int maxBlock, int numChannels);

    /** Convolves in place or out of place; see CrossfadingConvolver::process. Unprepared, the
        input passes through. */
    void process (const DspBuffer& input, const DspBuffer& output) noexcept;

    /** Ends a running crossfade and clears the convolution's history. */
    void reset() noexcept;

    /** Queues an encoded audio file held in memory (trimmed, not normalised); the bytes must
        stay valid until decoded. Never decodes on the calling thread: false, with nothing queued,
        when the request ring is full (ask again later). */
    [[nodiscard]] bool loadImpulseResponse (const void* data, std::size_t size) noexcept;

    /** Queues audio already in memory at its sample rate (moved into the request; untrimmed, not
        normalised). False, leaving `buffer` alone, when the ring is full. */
    [[nodiscard]] bool loadImpulseResponse (DspBuffer&& buffer, double sampleRate) noexcept;

    /** The same with audio that stays shared: the loader takes a copy. */
    [[nodiscard]] bool loadImpulseResponse (std::shared_ptr<DspBuffer> buffer, double sampleRate) noexcept;

    /** Queues an audio file by path (trimmed, not normalised). Copies the path, so not for the
        audio thread. False when the ring is full. */
    [[nodiscard]] bool loadImpulseResponseFromFile (const juce::String& path);

    [[nodiscard]] bool hasFreeRequestSlot() const noexcept;
    /** True after a request failed to decode or load, until a later one decodes. Any thread. */
    [[nodiscard]] bool hasFailed() const noexcept;
    [[nodiscard]] bool isPrepared() const noexcept;

    /** The convolver in use (replaced by every preparation). */
    [[nodiscard]] CrossfadingConvolver& getConvolver() noexcept;

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};
} // namespace core::dsp
