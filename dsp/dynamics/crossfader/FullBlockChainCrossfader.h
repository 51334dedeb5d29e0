#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace core
{
/** Switches a block-processing path between two configurations without clicks. The owner names
    a configuration (a small integer: a chain slot, a processing mode on or off) for every block;
    when the request changes, the new configuration first runs beside the old one for a warm-up
    (its output discarded), then the output crossfades linearly from the old configuration to the
    new one, and finally `onChange` reports the completed change.

    The crossfader processes no audio of its own: the owner's step processes a view in place with
    a given configuration, and may keep per-configuration state, since both configurations run
    during warm-up and crossfade.

    Built and re-prepared on prepare paths (`specChanged` sizes the two copy buffers for the
    spec's largest block); `process`, the hard switch and the `onChange` call run on the audio
    thread and never allocate. A block larger than the buffers switches hard instead. */
class FullBlockChainCrossfader : public SpecListener
{
public:
    enum class State : int
    {
        steady = 0,
        warmUp = 1,
        crossfade = 2
    };

    /** Registers with an empty name and prepares for the spec. Both times are in seconds; a
        negative or non-finite time counts as 0. */
    FullBlockChainCrossfader (std::shared_ptr<SpecWrapper> spec, double warmUpSeconds,
                              double crossfadeSeconds = 0.025);
    ~FullBlockChainCrossfader() override;

    /** Re-derives the warm-up and crossfade lengths, sizes the copy buffers and arms a hard
        switch for the next block. */
    void specChanged() override;

    /** Makes `configuration` the heard one at once, ending any transition. */
    void hardSwitch (int configuration) noexcept;

    /** Processes `block` in place for the requested configuration. `step` is called as
        step (const core::dsp::DspBuffer& view, int configuration) and must process the view in
        place; it is not stored. */
    template <typename Step>
    void process (const dsp::DspBuffer& block, int requested, Step&& step) noexcept
    {
        using StepType = std::remove_reference_t<Step>;
        processWith (block, requested, const_cast<void*> (static_cast<const void*> (std::addressof (step))),
                     [] (void* context, const dsp::DspBuffer& view, int configuration) noexcept {
                         (*static_cast<StepType*> (context)) (view, configuration);
                     });
    }

    /** Replaces the function called (on the audio thread) when a crossfade completes. An empty
        function installs one that does nothing, so the call is always safe. Prepare paths only. */
    void setOnChange (std::function<void()> callback);

    [[nodiscard]] State getState() const noexcept { return state; }
    [[nodiscard]] bool isTransitioning() const noexcept { return state != State::steady; }
    [[nodiscard]] int getCurrentConfiguration() const noexcept { return current; }
    [[nodiscard]] int getIncomingConfiguration() const noexcept { return incoming; }
    [[nodiscard]] int getRequestedConfiguration() const noexcept { return requested; }
    [[nodiscard]] bool needsHardSwitch() const noexcept { return needsReset; }
    [[nodiscard]] int getWarmUpLength() const noexcept { return warmUpLength; }
    [[nodiscard]] int getWarmUpSamplesDone() const noexcept { return warmUpDone; }
    [[nodiscard]] int getWarmUpSamplesRemaining() const noexcept { return warmUpRemaining; }
    [[nodiscard]] int getCrossfadeLength() const noexcept { return crossfadeLength; }
    [[nodiscard]] float getMixGain() const noexcept { return mixCurrent; }
    [[nodiscard]] double getWarmUpTime() const noexcept { return warmUpTime; }
    [[nodiscard]] double getCrossfadeTime() const noexcept { return crossfadeTime; }

private:
    using StepFunction = void (*) (void* context, const dsp::DspBuffer& view, int configuration) noexcept;

    void processWith (const dsp::DspBuffer& block, int request, void* context, StepFunction step) noexcept;
    void startWarmUp (int request) noexcept;
    void resetMixGain() noexcept;
    [[nodiscard]] int computeWarmUpLength() const noexcept;
    void mixInto (const dsp::DspBuffer& block, const dsp::DspBuffer& a, const dsp::DspBuffer& b) noexcept;

    std::function<void()> onChange;
    double warmUpTime = 0.0;
    double crossfadeTime = 0.025;
    bool needsReset = true;
    int current = 0;
    int incoming = 0;
    int requested = 0;
    int warmUpLength = 0;
    int warmUpRemaining = 0;
    int warmUpDone = 0;
    State state = State::steady;
    float mixCurrent = 1.0f;
    float mixTarget = 1.0f;
    float mixStep = 0.0f;
    int mixStepsRemaining = 0;
    int crossfadeLength = 0;
    dsp::DspBuffer bufferA;
    dsp::DspBuffer bufferB;
};
} // namespace core
