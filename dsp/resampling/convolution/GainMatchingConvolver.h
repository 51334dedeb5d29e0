#pragma once

#include "dsp/dynamics/AllpassFractionalDelay.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"
#include "dsp/resampling/convolution/Convolution.h"
#include "dsp/resampling/convolution/GainMatcher.h"
#include "dsp/resampling/convolution/LoaderThread.h"
#include "dsp/resampling/convolution/SavePointSmoother.h"

#include <memory>
#include <string>

namespace core::dsp
{
/** The monitor stage's convolver: convolves the block with a loaded impulse response and blends
    the result with the unconvolved signal, block = 1.2 x mix x wet + (1 - mix) x dry, under a
    10 ms mix ramp. Optionally the wet signal follows the dry signal's level (per-channel level
    estimators) and the dry path is delayed by a fractional number of samples.

    If the convolution cannot be prepared for a spec, the stage passes audio through unchanged
    until a later spec change succeeds, and reports it through `hasPreparationFailed`.

    Threads: construction and `specChanged` on prepare paths (audio stopped); `process` and
    `reset` on the audio thread, without allocating or locking (scratch comes from the spec's
    "block" pool: two buffers, three while matching levels). The owner sets the flags and the
    delay between blocks on the audio thread or while it is stopped. */
class GainMatchingConvolver : public core::SpecListener
{
public:
    GainMatchingConvolver (std::shared_ptr<core::SpecWrapper> spec,
                           std::unique_ptr<convolution_loading::LoaderThread>* loader, int numChannels);

    /** Prepares the dry delay and the convolution (for at least 33 ms blocks) and resets. */
    void specChanged() override;

    /** Ends a running crossfade, clears the convolution's history and restarts the estimators. */
    void reset() noexcept;

    /** Processes a block of one or two channels in place (at most the spec's block size). */
    void process (const DspBuffer& block) noexcept;

    /** True when the last preparation failed and the stage passes audio through. */
    [[nodiscard]] bool hasPreparationFailed() const noexcept { return preparationFailed; }
    /** What the failed preparation reported (empty otherwise). Prepare paths only. */
    [[nodiscard]] const std::string& getPreparationError() const noexcept { return preparationError; }

    /** The dry delay in samples at the spec's rate; a non-finite result counts as 0. */
    [[nodiscard]] float dryDelayAtRate() const noexcept;

    const int numChannels;
    bool bypassed = false;
    bool matchGain = false;
    /** Delay of the dry path in samples at 44.1 kHz (scaled to the rate); 0 = none. */
    double dryDelay = 0.0;
    GainMatcher<float> gainMatcher;
    SavePointSmoother<float> mix;
    AllpassFractionalDelay dryDelayLine;
    Convolution convolution;

private:
    void processChunk (const DspBuffer& block, const DspBuffer& ramp, const DspBuffer& dry, const DspBuffer* levels) noexcept;

    bool preparationFailed = false;
    std::string preparationError;
};
} // namespace core::dsp
