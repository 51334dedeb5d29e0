#pragma once

#include "dsp/dynamics/AllpassFractionalDelay.h"
#include "dsp/resampling/convolution/Convolution.h"
#include "dsp/resampling/convolution/LoaderThread.h"
#include "legacy/core/SpecListener.h"
#include "legacy/core/dsp/GainMatcher.h"
#include "legacy/core/dsp/SavePointSmoother.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tessel2_legacy_core::dsp
{
/** The first edition's monitor convolver (the Phone and N-10 monitor modes): convolves the output
    with an impulse response that its convolution loads on the engine's loader thread, under an
    output gain ramp, optionally matched to the input's level (per-channel level estimators; the
    engine leaves matching off) and with a fractional latency delay (0 samples as the engine uses
    it).

    Registered as "GainMatchingConvolver". Construction, `specChanged` and `reprepare` (which
    allocate and may throw) on the thread that builds the chain, or from the engine's reset when it
    loads a response; `reset` and `queueImpulseResponse` also on the audio thread, without
    allocating. */
class GainMatchingConvolver : public SpecListener
{
public:
    /** `loader` is the engine's loader handle, which outlives this object. */
    GainMatchingConvolver (std::shared_ptr<SpecWrapper> spec, std::unique_ptr<core::dsp::convolution_loading::LoaderThread>* loader,
                           int numChannels);
    ~GainMatchingConvolver() override;

    /** The latency delay for the spec's channels and latencyAt44k at its rate (cleared), then
        `reprepare`. Throws the convolution's preparation errors (std::invalid_argument "Invalid
        convolution preparation" for a rate outside (0, 768000]). */
    void specChanged() override;

    /** Prepares the convolution for {rate, max(block, 33 ms), channels}, which installs what is
        queued at once, resets it and restarts the level estimators. Throws as `specChanged`. */
    void reprepare();

    /** [audio thread] Clears the convolution's history and restarts the level estimators. */
    void reset() noexcept;

    /** [any one thread] Queues an encoded audio file held in memory (it must outlive the load) as
        the next impulse response. Never decodes here: false, with nothing queued, when the
        request ring is full. */
    [[nodiscard]] bool queueImpulseResponse (const void* data, std::size_t size) noexcept;

    /** [audio thread] Convolves one block of one or two channels in place and blends it with the
        block as it came: 1.2 x mix x convolved + (1 - mix) x dry, the mix from `gainSmoother`
        (clamped to 0..1), the convolved signal matched to the dry level when `levelMatching` is
        set and the dry signal delayed by `latencyAt44k` (at the rate) when that is positive.
        Returns at once while `busy`. Scratch comes from the spec's "block" pool (two buffers,
        three while matching levels), taken and given back here; when the pool lends none the
        block passes unchanged. No allocation, no lock. */
    void process (const core::dsp::DspBuffer& block) noexcept;

    /** The convolution block length for the spec: max(block, 33 ms of samples), as an integer. */
    [[nodiscard]] int convolutionBlockLength() const noexcept;

    /** While set, block processing returns at once. */
    bool busy = false;
    /** When set, the convolved signal follows the input's level. */
    bool levelMatching = false;
    int numChannels;
    /** Latency compensation in samples at 44.1 kHz, scaled to the rate by `specChanged`. */
    double latencyAt44k = 0.0;
    GainMatcher<float> matcher;
    SavePointSmoother<float> gainSmoother;
    core::dsp::AllpassFractionalDelay latencyDelay;
    std::unique_ptr<core::dsp::Convolution> convolution;

    /** The monitor mode whose response this convolver queued last (0: none), and how many
        responses it has queued. */
    std::int32_t queuedMonitorMode = 0;
    std::uint64_t queuedLoads = 0;

    static constexpr int maximumLatencySamples = 2048;
};
} // namespace tessel2_legacy_core::dsp
