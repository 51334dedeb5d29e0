#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"
#include "dsp/resampling/reverb/EarlyReflectionTap.h"
#include "dsp/resampling/reverb/PriorityInheritanceMutex.h"

#include <array>
#include <cstdint>
#include <memory>

namespace core::dsp::reverb
{
/** The plate reverb of the mastering chain's "glow" stage: a figure-of-eight plate after
    J. Dattorro, "Effect Design, Part 1: Reverberator and Other Filters", J. Audio Eng. Soc.
    45(9), 1997, run at a reduced internal sample rate, with early reflections, a pre-delayed
    direct path and host-rate input and output conditioning. `process` returns the wet signal
    only; the owner mixes it with the dry one.

    This object keeps the complete parameter record and owns the working engine. Setters store a
    value in the record and forward it to the engine; a spec change rebuilds the engine and a
    reset clears it, and both re-apply the whole record.

    Threads and locks. The audio thread calls `process`, `reset` and `setFixedDecay`, and these
    take `mutex` (and, inside the engine, the plate mutex): the one place in the system where the
    audio thread locks. Both mutexes are recursive and priority-inheriting, and no thread ever
    allocates, designs or does I/O while holding either: whatever needs memory (a new engine for
    a spec change or a new internal rate) is built beforehand without any lock and installed by
    swapping a pointer under `mutex`; what it replaces is freed after the unlock.
    Lock order: the spec's mutex (through a spec update), `mutex`, the plate mutex. */
class DattorroVerb5 : public SpecListener
{
public:
    class Engine;
    class Tank;
    struct DelayBuffer;

    /** The fourteen parameters of the plate itself, in the order of the tank's parameter record. */
    enum class PlateParameter
    {
        decay,
        shelfGainDb,
        shelfHz,
        bassMultiplier,
        crossoverHz,
        inputDiffusion1,
        inputDiffusion2,
        decayDiffusion1,
        decayDiffusion2Scale,
        inputGain,
        size,
        modRate,
        modDepth,
        modRandomness,
    };
    static constexpr int numPlateParameters = 14;
    using PlateValues = std::array<float, numPlateParameters>;
    static constexpr PlateValues defaultPlateValues { 0.5f, -6.0f, 6400.0f, 1.0f, 250.0f, 0.75f, 0.625f,
                                                      0.7f, 1.0f, 1.0f, 0.7254124283790588f, 1.0f, 1.0f, 0.0f };

    /** The host-rate parameters that ramp, in the order of the engine's host ramps. */
    enum class HostParameter
    {
        inputLowCutHz,
        inputHighCutHz,
        inputDarkAmount,
        inputDarkHz,
        earlyLevel,
        lateLevel,
        directLevel,
        outputDarkAmount,
        outputDarkHz,
        outputLowCutHz,
        outputHighCutHz,
        outputSoftAmount,
        outputSoftHz,
        outputGain,
    };
    static constexpr int numHostParameters = 14;

    static constexpr int numReflections = 8;

    /** The decay the glow stage runs the plate at: the single-precision value 0x3E33BF45. */
    static constexpr float fixedDecay = 0.17553432f;

    /** The complete parameter record. Values are stored as given; the engine limits them. */
    struct Parameters
    {
        double internalRate = 10000.0;
        float predelayMs = 0.0f;
        float reflectionTilt = 50.0f;
        float reflectionSpread = 1.0f;
        std::array<EarlyReflectionTap, numReflections> reflections {};
        float inputLowCutHz = 10.0f;
        float inputHighCutHz = 6000.0f;
        float inputDarkAmount = 0.0f;
        float inputDarkHz = 1000.0f;
        float decay = 0.5f;
        float shelfGainDb = -6.0f;
        float shelfHz = 6400.0f;
        float bassMultiplier = 1.0f;
        float crossoverHz = 250.0f;
        float inputDiffusion1 = 0.75f;
        float inputDiffusion2 = 0.625f;
        float decayDiffusion1 = 0.7f;
        float decayDiffusion2Scale = 1.0f;
        float earlyLevel = 0.0f;
        float inputGain = 1.0f;
        float size = 0.7254124283790588f;
        float directLevel = 0.0f;
        float modRate = 1.0f;
        float modDepth = 1.0f;
        float modRandomness = 0.0f;
        float lateLevel = 1.0f;
        float outputDarkAmount = 0.0f;
        float outputDarkHz = 1200.0f;
        float outputLowCutHz = 10.0f;
        float outputHighCutHz = 20000.0f;
        float outputSoftAmount = 0.0f;
        float outputSoftHz = 6000.0f;
        float outputGain = 1.0f;

        [[nodiscard]] float plate (PlateParameter which) const noexcept;
        [[nodiscard]] float host (HostParameter which) const noexcept;
    };

    /** Registers as "DattorroVerb5"; no engine yet (the owner's first `specChanged` makes it),
        the record at its defaults. */
    explicit DattorroVerb5 (std::shared_ptr<SpecWrapper> spec);
    ~DattorroVerb5() override;

    /** Builds an engine for the spec as it is now, applies the record to it and installs it in
        place of the previous one (whose memory is lost, like a reset). Prepare paths only. */
    void specChanged() override;

    /** Clears the engine's memory and re-applies the record. Without an engine (before the first
        `specChanged`) there is nothing to clear and nothing happens; the record waits for the
        engine that `specChanged` builds. Audio thread safe; never allocates. */
    void reset();

    /** Runs one host block of the wet signal from `input` into `output` (the two may be the same
        buffer). Without an engine the output is left as it is. Audio thread; no allocation. */
    void process (const DspBuffer& input, const DspBuffer& output) noexcept;

    /** Sets the decay to `fixedDecay` in the record, the engine and the tank (a 100 ms ramp).
        Audio thread safe; no allocation. */
    void setFixedDecay() noexcept;

    /** Copies the whole record into an engine (limits applied there); the internal rate is
        applied with force, so the engine's memory is cleared. The caller holds `mutex` when the
        engine is the installed one. */
    void applyParameters (Engine& target);

    /** A change of more than 0.5 Hz of the effective internal rate (or one after a reset)
        rebuilds the engine's rate-dependent parts, losing the tail; smaller changes keep it. */
    void setInternalRate (double rate);
    void setPredelayMs (float value);
    void setReflectionTilt (float value);
    void setReflectionSpread (float value);
    /** Index 0 to 7; other indices are ignored. */
    void setReflection (int index, const EarlyReflectionTap& tap);

    void setInputLowCutHz (float value) { setHost (&Parameters::inputLowCutHz, HostParameter::inputLowCutHz, value); }
    void setInputHighCutHz (float value) { setHost (&Parameters::inputHighCutHz, HostParameter::inputHighCutHz, value); }
    void setInputDarkAmount (float value) { setHost (&Parameters::inputDarkAmount, HostParameter::inputDarkAmount, value); }
    void setInputDarkHz (float value) { setHost (&Parameters::inputDarkHz, HostParameter::inputDarkHz, value); }
    void setEarlyLevel (float value) { setHost (&Parameters::earlyLevel, HostParameter::earlyLevel, value); }
    void setLateLevel (float value) { setHost (&Parameters::lateLevel, HostParameter::lateLevel, value); }
    void setDirectLevel (float value) { setHost (&Parameters::directLevel, HostParameter::directLevel, value); }
    void setOutputDarkAmount (float value) { setHost (&Parameters::outputDarkAmount, HostParameter::outputDarkAmount, value); }
    void setOutputDarkHz (float value) { setHost (&Parameters::outputDarkHz, HostParameter::outputDarkHz, value); }
    void setOutputLowCutHz (float value) { setHost (&Parameters::outputLowCutHz, HostParameter::outputLowCutHz, value); }
    void setOutputHighCutHz (float value) { setHost (&Parameters::outputHighCutHz, HostParameter::outputHighCutHz, value); }
    void setOutputSoftAmount (float value) { setHost (&Parameters::outputSoftAmount, HostParameter::outputSoftAmount, value); }
    void setOutputSoftHz (float value) { setHost (&Parameters::outputSoftHz, HostParameter::outputSoftHz, value); }
    void setOutputGain (float value) { setHost (&Parameters::outputGain, HostParameter::outputGain, value); }

    void setDecay (float value) noexcept { setPlate (&Parameters::decay, PlateParameter::decay, value); }
    void setShelfGainDb (float value) noexcept { setPlate (&Parameters::shelfGainDb, PlateParameter::shelfGainDb, value); }
    void setShelfHz (float value) noexcept { setPlate (&Parameters::shelfHz, PlateParameter::shelfHz, value); }
    void setBassMultiplier (float value) noexcept { setPlate (&Parameters::bassMultiplier, PlateParameter::bassMultiplier, value); }
    void setCrossoverHz (float value) noexcept { setPlate (&Parameters::crossoverHz, PlateParameter::crossoverHz, value); }
    void setInputDiffusion1 (float value) noexcept { setPlate (&Parameters::inputDiffusion1, PlateParameter::inputDiffusion1, value); }
    void setInputDiffusion2 (float value) noexcept { setPlate (&Parameters::inputDiffusion2, PlateParameter::inputDiffusion2, value); }
    void setDecayDiffusion1 (float value) noexcept { setPlate (&Parameters::decayDiffusion1, PlateParameter::decayDiffusion1, value); }
    void setDecayDiffusion2Scale (float value) noexcept { setPlate (&Parameters::decayDiffusion2Scale, PlateParameter::decayDiffusion2Scale, value); }
    void setInputGain (float value) noexcept { setPlate (&Parameters::inputGain, PlateParameter::inputGain, value); }
    void setSize (float value) noexcept { setPlate (&Parameters::size, PlateParameter::size, value); }
    void setModRate (float value) noexcept { setPlate (&Parameters::modRate, PlateParameter::modRate, value); }
    void setModDepth (float value) noexcept { setPlate (&Parameters::modDepth, PlateParameter::modDepth, value); }
    void setModRandomness (float value) noexcept { setPlate (&Parameters::modRandomness, PlateParameter::modRandomness, value); }

    /** A copy of the record, taken under `mutex`. */
    [[nodiscard]] Parameters getParameters();

    /** The lock that guards the record and the engine, for code that drives the engine itself. */
    [[nodiscard]] PriorityInheritanceMutex& getMutex() noexcept { return mutex; }

    /** The installed engine or null; only to be used while holding `getMutex()`. */
    [[nodiscard]] Engine* getEngine() noexcept { return engine.get(); }

private:
    static void applyRecord (Engine& target, const Parameters& values);
    static void applyChangedValues (Engine& target, const Parameters& built, const Parameters& now) noexcept;
    [[nodiscard]] std::unique_ptr<Engine> buildEngine (const Parameters& values) const;

    /** Builds an engine from a snapshot of the record without holding a lock and installs it,
        unless the record's rate or the spec changed meanwhile, in which case it starts again. */
    void installFreshEngine (bool keepHostState);

    void setPlate (float Parameters::*field, PlateParameter which, float value) noexcept;
    void setHost (float Parameters::*field, HostParameter which, float value) noexcept;

    PriorityInheritanceMutex mutex;
    std::unique_ptr<Engine> engine;
    Parameters record;
    /** Moves on with every change that an engine built from an older snapshot would miss (the
        internal rate, the spec); guarded by `mutex`. */
    std::uint64_t generation = 0;
};
} // namespace core::dsp::reverb
