#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"

#include <functional>
#include <memory>

namespace Tessel2
{
/** The processor's hold on a crossfader between two chains of one engine, for as long as the
    dynamics library's full-block chain crossfader is not linked into this build: the same
    construction, spec change, hard switch and change callback, without the fade itself (the
    block driver that runs fades is not here either). Only what the processor's construction,
    preparation and reset use.

    Built and re-specified on prepare paths; the audio thread owns it between preparations. */
class ProvisionalChainCrossfader : public core::SpecListener
{
public:
    /** Registers with the spec; both times in seconds, a negative or non-finite one counts as 0. */
    ProvisionalChainCrossfader (std::shared_ptr<core::SpecWrapper> spec, double warmUpSeconds,
                                double crossfadeSeconds = 0.025);

    /** Re-derives the warm-up and crossfade lengths, sizes the copy buffers and arms a hard
        switch for the next block. */
    void specChanged() override;

    /** Makes the configuration the heard one at once, ending any transition. */
    void hardSwitch (int configuration) noexcept;

    /** Replaces the function called when a change completes; an empty one does nothing. */
    void setOnChange (std::function<void()> callback);

    [[nodiscard]] bool isTransitioning() const noexcept { return false; }
    [[nodiscard]] int getCurrentConfiguration() const noexcept { return current; }
    [[nodiscard]] int getIncomingConfiguration() const noexcept { return current; }
    [[nodiscard]] int getRequestedConfiguration() const noexcept { return current; }
    [[nodiscard]] bool needsHardSwitch() const noexcept { return needsReset; }
    [[nodiscard]] int getWarmUpLength() const noexcept { return warmUpLength; }
    [[nodiscard]] int getCrossfadeLength() const noexcept { return crossfadeLength; }
    [[nodiscard]] float getMixGain() const noexcept { return 1.0f; }

private:
    std::function<void()> onChange = [] {};
    double warmUpTime = 0.0;
    double crossfadeTime = 0.025;
    bool needsReset = true;
    int current = 0;
    int warmUpLength = 0;
    int crossfadeLength = 0;
    core::dsp::DspBuffer bufferA;
    core::dsp::DspBuffer bufferB;
};

/** The crossfader type the processor holds. */
using ChainCrossfader = ProvisionalChainCrossfader;

/** Puts a crossfader at rest on a factor: that factor is heard, no transition runs. */
inline void putCrossfaderAtRest (ChainCrossfader& crossfader, int factor) noexcept { crossfader.hardSwitch (factor); }
} // namespace Tessel2
