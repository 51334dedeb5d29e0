#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

namespace Tessel2
{
/** The switch from one oversampling factor's chain to another's within one engine, without a
    click. The new chain first runs beside the old one on a copy of the input until it has been
    fed its own latency plus the pre-roll time; then the two outputs crossfade sample by sample
    when both chains have the same latency, or the old chain fades out and the new one fades in
    when they differ (a crossfade between signals that are not aligned would comb-filter).

    States: 0 idle, 1 pre-roll, 2 crossfade, 3 fade-out, 4 fade-in. A request for another factor
    starts a pre-roll; during a pre-roll a request back to the current factor abandons it and a
    request for a third factor restarts it. Once fading has begun (states 2 to 4) requests wait
    until the record is idle again, so the output never jumps out of a partial mix.

    Registered with the processor's four-channel spec: a spec change (prepare paths) sizes the two
    scratch buffers, derives the lengths and sets `reinitialise`, after which the block driver
    puts the record at rest. Everything else runs on the audio thread and never allocates. */
class StageTransition : public core::SpecListener
{
public:
    enum State : std::int32_t
    {
        idle = 0,
        preRolling = 1,
        crossfading = 2,
        fadingOut = 3,
        fadingIn = 4
    };

    /** Both times in seconds; a negative or non-finite time counts as 0. */
    StageTransition (std::shared_ptr<core::SpecWrapper> spec, double preRollTime, double fadeTime = 0.025);
    ~StageTransition() override;

    void specChanged() override;

    /** The factor is heard at once; no transition runs. */
    void putAtRest (int factor) noexcept;
    void hardSwitch (int factor) noexcept { putAtRest (factor); }

    /** Called (on the audio thread) when a transition hands over to the new chain. An empty
        function installs one that does nothing. Prepare paths only. */
    void setOnChange (std::function<void()> callback);

    /** The request rule, run before each dispatch. */
    void request (int requested) noexcept;

    /** Runs one sub-block for the requested factor. `run (view, factor)` processes a view in
        place with that factor's chain; `latency (factor)` is that chain's latency (0 when it is
        not usable). `view` must fit the scratch buffers (`fits`). */
    template <typename Run, typename Latency>
    void process (const core::dsp::DspBuffer& view, int requested, Run&& run, Latency&& latency) noexcept
    {
        request (requested);
        switch (state)
        {
            case idle: run (view, current); break;
            case preRolling: switchPreRoll (view, run, latency); break;
            case crossfading: switchCrossfade (view, run); break;
            case fadingOut: switchFadeOut (view, run); break;
            case fadingIn:
                run (view, current);
                applyRamp (view);
                if (gainLeft <= 0)
                    state = idle;
                break;
            default: break;
        }
    }

    /** True when a view of this size can run a transition (else the driver puts the record at
        rest and runs the chain directly). */
    [[nodiscard]] bool fits (int channels, int samples) const noexcept
    {
        return channels <= scratchA.getNumChannels() && samples <= scratchA.getNumSamples();
    }

    /** Multiplies the view in place by the ramp, one ramp value per sample for all channels. */
    void applyRamp (const core::dsp::DspBuffer& view) noexcept;

    [[nodiscard]] bool isTransitioning() const noexcept { return state != idle; }
    [[nodiscard]] int getCurrentConfiguration() const noexcept { return current; }
    [[nodiscard]] bool needsHardSwitch() const noexcept { return reinitialise; }
    [[nodiscard]] int getWarmUpLength() const noexcept { return preRoll; }
    [[nodiscard]] int getCrossfadeLength() const noexcept { return fadeLength; }

    std::function<void()> onChange;
    double preRollSeconds = 0.01;
    double fadeSeconds = 0.025;
    bool reinitialise = true;
    std::int32_t current = 0;
    std::int32_t target = 0;
    std::int32_t next = 0;
    std::int32_t preRoll = 0;
    std::int32_t preRollLeft = 0;
    std::int32_t fed = 0;
    std::int32_t state = idle;
    float gain = 1.0f;
    float gainTarget = 1.0f;
    float gainStep = 0.0f;
    std::int32_t gainLeft = 0;
    std::int32_t fadeLength = 0;
    core::dsp::DspBuffer scratchA;
    core::dsp::DspBuffer scratchB;

private:
    [[nodiscard]] std::int32_t preRollSamples() const noexcept;
    [[nodiscard]] float nextRampValue() noexcept;
    void rampToward (float value) noexcept;
    [[nodiscard]] core::dsp::DspBuffer copyInto (const core::dsp::DspBuffer& scratch,
                                                 const core::dsp::DspBuffer& view) const noexcept;
    void finishPreRoll (std::int32_t newLatency, std::int32_t currentLatency) noexcept;
    void finishCrossfade() noexcept;
    void finishFadeOut() noexcept;
    void mix (const core::dsp::DspBuffer& view, const core::dsp::DspBuffer& a, const core::dsp::DspBuffer& b) noexcept;

    template <typename Run, typename Latency>
    void switchPreRoll (const core::dsp::DspBuffer& view, Run& run, Latency& latency) noexcept
    {
        const auto b = copyInto (scratchB, view);
        run (b, next);
        run (view, current);
        fed += view.getNumSamples();
        const std::int32_t newLatency = std::max<std::int32_t> (0, latency (next));
        preRollLeft = newLatency + preRoll - fed;
        if (preRollLeft <= 0)
            finishPreRoll (newLatency, latency (current));
    }

    template <typename Run>
    void switchCrossfade (const core::dsp::DspBuffer& view, Run& run) noexcept
    {
        const auto a = copyInto (scratchA, view);
        const auto b = copyInto (scratchB, view);
        run (a, current);
        run (b, target);
        mix (view, a, b);
        if (gainLeft == 0)
            finishCrossfade();
    }

    template <typename Run>
    void switchFadeOut (const core::dsp::DspBuffer& view, Run& run) noexcept
    {
        const auto b = copyInto (scratchB, view);
        run (b, target);
        run (view, current);
        applyRamp (view);
        if (gainLeft == 0)
            finishFadeOut();
    }
};
} // namespace Tessel2
