#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/resampling/reverb/DattorroVerb5.h"

#include <memory>

namespace Tessel2
{
/** The chain's Glow stage: a short, gated plate-reverb halo added under the signal. The dry
    block's mean absolute level drives a hysteresis gate (closes below -30 dB, opens above -22 dB)
    whose ramped gain (up in 20 ms, down in 200 ms) shapes the mono-fed, widened plate return,
    which is then added at the Glow wet gain. The dry signal always passes at unity.

    Members in the chain's construction order: the spec, the reverb, the two work buffers and
    the stage state.

    Threads: construction and `prepareBuffers` on the chain's building thread (they allocate).
    `processGlow` and `resetGlowStage` run on the audio thread: no allocation; the only lock is
    the reverb's own (recursive, priority-inheriting) mutex around the engine call and the reset. */
class GlowReverbStage
{
public:
    struct Buffers
    {
        core::dsp::DspBuffer send; ///< reverb input
        core::dsp::DspBuffer ret;  ///< reverb output
    };

    struct State
    {
        float decayMarker = 1.0f; ///< 1 once the plate's fixed decay is applied
        float envelope = 0.0f;    ///< level follower of the dry input (linear)
        float gateGain = 1.0f;    ///< ramped gate gain 0 .. 1 on the return
        bool gateOpen = true;
        bool active = false;      ///< the stage produced output in the last block
    };

    /** Building thread. With `buildEngine` the reverb's engine is created for the spec and the
        fixed Glow voicing applied; without it the reverb has no engine and the stage adds
        nothing (only tests leave it out). */
    explicit GlowReverbStage (std::shared_ptr<core::SpecWrapper> spec, bool buildEngine = true);

    GlowReverbStage (const GlowReverbStage&) = delete;
    GlowReverbStage& operator= (const GlowReverbStage&) = delete;

    /** Building thread: sizes both work buffers for blocks of up to `channels` x `samples`. */
    void prepareBuffers (int channels, int samples);

    /** Audio thread: the stage in place on `block` with the "glow" percentage (0 when Glow is
        switched off). A wet gain of 1e-6 or less, or an empty block, passes the block untouched
        and clears the stage if it was active. A block larger than the work buffers passes
        untouched. */
    void processGlow (const core::dsp::DspBuffer& block, float glowPercent) noexcept;

    /** Audio thread (also the chain reset and the chain build): clears the plate's memory when it
        has an engine, both work buffers and the gate; the stage is inactive afterwards. Never
        creates an engine, so it allocates nothing. */
    void resetGlowStage() noexcept;

    /** The wet gain for a Glow percentage: (e^(3 min (g, 1)) - 1) / (e^3 - 1) x 0.1176 with
        g = percent / 100, in single precision; 0 for negative percentages. Any thread. */
    [[nodiscard]] static float wetGain (float glowPercent) noexcept;

    static constexpr float activeThreshold = 1.0e-6f;
    static constexpr float gateCloseLevel = 0.031622775f; ///< -30 dB
    static constexpr float gateOpenLevel = 0.07943282f;   ///< -22 dB
    static constexpr float returnWidth = 1.4025974f;

    std::shared_ptr<core::SpecWrapper> glowSpec;
    core::dsp::reverb::DattorroVerb5 glowReverb;
    Buffers glowBuffers;
    State glowState;

private:
    [[nodiscard]] double sampleRate() const noexcept;
};
} // namespace Tessel2
