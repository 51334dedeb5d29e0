#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Tessel2
{
/** The processor's hold on a crossfader between two chains of one engine: what it constructs
    and what it sets directly (the resting state on a factor, the change callback). The block
    driver's fade itself belongs to the dynamics library's full-block chain crossfader; until
    that is linked here, this record carries the same fields with its spec-change rule, so the
    processor's construction, preparation and reset are already what they will be.

    Built and re-specified on prepare paths; the audio thread owns it between preparations. */
class ProvisionalChainCrossfader : public core::SpecListener
{
public:
    /** Registers with the spec; the pre-roll is given in seconds. */
    ProvisionalChainCrossfader (std::shared_ptr<core::SpecWrapper> spec, double preRollSeconds);

    void specChanged() override;

    /** Runs the change callback (whenever the crossfader's factor changes). */
    void notifyChange() const;

    std::int32_t current = 0;
    std::int32_t target = 0;
    std::int32_t next = 0;
    std::int64_t preRoll = 0;
    std::int64_t preRollLeft = 0;
    std::int64_t fed = 0;
    std::int32_t state = 0;
    float gain = 1.0f;
    float gainTarget = 1.0f;
    float gainStep = 0.0f;
    std::int64_t gainLeft = 0;
    std::int64_t fadeLength = 0;
    bool reinitialise = true;
    std::function<void()> onChange = [] {};
    core::dsp::DspBuffer scratchA;
    core::dsp::DspBuffer scratchB;

    const double preRollTime;
    static constexpr double fadeTime = 0.025;
};

/** The crossfader type the processor holds. */
using ChainCrossfader = ProvisionalChainCrossfader;

/** Puts a crossfader at rest on a factor: current, target and next factor equal it, the fade
    counters are 0, both fade gains 1 and no fade runs. */
void putCrossfaderAtRest (ChainCrossfader& crossfader, std::int32_t factor) noexcept;
} // namespace Tessel2
