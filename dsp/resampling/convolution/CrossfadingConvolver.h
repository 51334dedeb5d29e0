#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/resampling/convolution/HeadTailConvolver.h"

#include <atomic>
#include <memory>

/** Zero-latency convolution whose impulse response can be replaced while audio runs.

    A new response is built into a HeadTailConvolver off the audio thread and handed over through
    the atomic `pending` slot; the audio thread takes it at the start of a call, runs old and new
    side by side and crossfades linearly over `fadeLength` samples (50 ms), then hands the old one
    back through the atomic `retired` slot, from which the loader thread frees it. A new response
    is only taken while no crossfade runs and `retired` is empty, so the audio thread never frees
    anything and never has more than two convolvers running.

    Threads: construction, `setImpulseResponse` and `releaseRetired` run on the loader thread or
    during preparation (immediate installation only while the audio thread does not process);
    `process` and `reset` run on the audio thread (or during preparation) and neither allocate,
    free nor lock. */
class CrossfadingConvolver
{
public:
    /** The largest head span request and the response length limit. */
    static constexpr long long maximumHeadSize = 1LL << 25;
    static constexpr long long maximumIrLength = 1LL << 24;
    /** The largest block the head engine runs with. */
    static constexpr int maximumHeadBlock = 256;

    /** An unprepared convolver: `maxBlock` 0, loading fails. */
    CrossfadingConvolver() = default;

    /** A convolver for chunks of up to maxBlock samples of numChannels channels, crossfading over
        50 ms at sampleRate. Throws std::bad_alloc. */
    CrossfadingConvolver (double sampleRate, int maxBlock, int numChannels, int headSize);

    ~CrossfadingConvolver();
    CrossfadingConvolver (const CrossfadingConvolver&) = delete;
    CrossfadingConvolver& operator= (const CrossfadingConvolver&) = delete;

    /** Builds a convolver for every sample of `ir` and queues it (`installNow` false: the audio
        thread crossfades to it; a convolver still pending is freed, so only the newest survives)
        or installs it at once (`installNow` true, only while the audio thread does not process).
        Throws std::logic_error "Prepare convolution before loading" when unprepared,
        std::invalid_argument "Invalid convolution IR channels or length" for a response without
        channels or with a length outside 1..2^24, "Convolution size out of range", and
        std::bad_alloc; then nothing changes. */
    void setImpulseResponse (const core::dsp::DspBuffer& ir, bool installNow);

    /** Convolves `input` into `output` (they may be the same memory). Both need `numChannels`
        channels and the same length; other views, or a convolver without a response, pass the
        input through (a caller's fault, asserted in debug builds). */
    void process (const core::dsp::DspBuffer& input, const core::dsp::DspBuffer& output) noexcept;

    /** Frees the convolver that the audio thread has finished with, if any. Loader thread. */
    void releaseRetired() noexcept;

    /** Clears the current convolver's history and ends a running crossfade at once (the outgoing
        convolver goes to `retired`). A pending response stays pending. */
    void reset() noexcept;

    [[nodiscard]] int getMaxBlock() const noexcept { return maxBlock; }
    [[nodiscard]] int getNumChannels() const noexcept { return numChannels; }
    [[nodiscard]] int getFadeLength() const noexcept { return fadeLength; }
    [[nodiscard]] bool isCrossfading() const noexcept { return fading != nullptr; }
    [[nodiscard]] bool hasPending() const noexcept { return pending.isSet(); }
    [[nodiscard]] bool hasRetired() const noexcept { return retired.isSet(); }
    /** The convolver in use; audio-thread state, for preparation code and tests. */
    [[nodiscard]] const HeadTailConvolver* getCurrent() const noexcept { return current.get(); }

    /** The head engine's block for a head span and largest chunk. */
    [[nodiscard]] static int headBlockFor (int headSpan, int maxBlock) noexcept;

private:
    /** An owning pointer that two threads hand over by exchange. */
    class AtomicOwner
    {
    public:
        AtomicOwner() noexcept = default;
        ~AtomicOwner() { delete pointer.exchange (nullptr); }
        AtomicOwner (const AtomicOwner&) = delete;
        AtomicOwner& operator= (const AtomicOwner&) = delete;

        [[nodiscard]] std::unique_ptr<HeadTailConvolver> exchange (std::unique_ptr<HeadTailConvolver> next) noexcept
        {
            return std::unique_ptr<HeadTailConvolver> (pointer.exchange (next.release()));
        }
        /** Stores `next` only into an empty slot; on failure `next` keeps its convolver. */
        bool storeIfEmpty (std::unique_ptr<HeadTailConvolver>& next) noexcept
        {
            HeadTailConvolver* expected = nullptr;
            if (! pointer.compare_exchange_strong (expected, next.get()))
                return false;
            (void) next.release();
            return true;
        }
        [[nodiscard]] bool isSet() const noexcept { return pointer.load() != nullptr; }

    private:
        std::atomic<HeadTailConvolver*> pointer { nullptr };
    };

    void retireFading() noexcept;
    void passThrough (const core::dsp::DspBuffer& input, const core::dsp::DspBuffer& output) noexcept;

    int maxBlock = 0;
    int numChannels = 0;
    int headSize = 512;
    int fadeLength = 1;
    int fadePosition = 1;
    core::dsp::DspBuffer inputCopy;
    core::dsp::DspBuffer fadeOutput;
    core::dsp::DspBuffer fadeRamp;
    AtomicOwner pending;
    AtomicOwner retired;
    std::unique_ptr<HeadTailConvolver> current;
    std::unique_ptr<HeadTailConvolver> fading;
};
