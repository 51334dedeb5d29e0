#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/resampling/reverb/DattorroVerb5.h"
#include "dsp/resampling/reverb/DattorroVerb5Tank.h"
#include "dsp/resampling/reverb/EarlyReflectionTap.h"
#include "dsp/resampling/reverb/EllipticReducer.h"
#include "dsp/resampling/reverb/MultiTapDelayRing.h"
#include "dsp/resampling/reverb/OnePoleSection.h"
#include "dsp/resampling/reverb/ParameterRamp.h"
#include "dsp/resampling/reverb/PriorityInheritanceMutex.h"

#include <array>
#include <memory>

namespace core::dsp::reverb
{
/** The working part of the plate reverb. Per host block it conditions the input at the host
    rate, converts it to the internal rate with an elliptic reducer, forms up to eight early
    reflections there, runs the plate tank under the plate mutex, mixes early and late sound,
    converts back to the host rate, adds a pre-delayed direct signal and shapes the result with
    an output filter chain. The output is the wet signal only.

    Every caller holds the owner's mutex (see DattorroVerb5). The plate mutex is taken besides,
    around everything that touches the tank; what the tank needs in memory is allocated before
    that lock is taken. `process` allocates nothing; sizing happens in the constructor,
    `prepare`, `setInternalSampleRate` and `preparePlate`, which the owner only runs on an engine
    the audio thread cannot reach yet, or (for a reset at an unchanged rate) where they find
    every buffer already sized. */
class DattorroVerb5::Engine
{
public:
    /** The default host spec is 512 samples, 2 channels, 48 kHz. */
    explicit Engine (std::shared_ptr<SpecWrapper> hostSpec);
    ~Engine();

    Engine (const Engine&) = delete;
    Engine& operator= (const Engine&) = delete;

    /** Sizes the buffers and rings for the host spec, snaps the host ramps, then `reset`. */
    void prepare();

    /** Silences everything; parameters, ramps and filter designs stay. */
    void reset() noexcept;

    /** Requests an internal rate: limited to [10000, min (max (host, 10000), 384000)] Hz and
        never above the host rate (a request within 0.1 % of it gives the host rate). A change of
        more than 0.5 Hz, or `force`, resets the reducer and the tank and re-sizes the reflection
        rings; the tank is set up again when the reducer's target moves by more than 0.5 Hz. */
    void setInternalSampleRate (bool force, double rate);

    /** The internal rate a request gives at this engine's host rate. */
    [[nodiscard]] double effectiveInternalRate (double rate) const noexcept;

    /** True when `setInternalSampleRate (false, rate)` would reset the reducer, the tank and the
        rings, or when the rings would need other storage for the rate: the change then needs
        memory of its own. False when it only moves the reducer's target. */
    [[nodiscard]] bool internalRateChangeResets (double rate) const noexcept;

    /** Sets the tank up for the internal rate (making a new one, outside the plate mutex) and
        gives it the plate parameters. */
    void preparePlate();

    /** Clears the tank and gives it the plate parameters with every ramp snapped. */
    void resetPlate() noexcept;

    /** Copies the plate parameters into the tank, limited at the tank's rate, ramps snapped. */
    void applyPlateParameters() noexcept;

    /** The damping shelf frequency and the crossover frequency: limited at the internal rate,
        stored, and ramped to on the tank. */
    void setHighCutHz (float hz) noexcept;
    void setLowCutHz (float hz) noexcept;

    /** Any plate parameter: limited, stored, ramped to on the tank over 100 ms (the size at
        once); a value that is not finite is ignored. */
    void setPlateParameter (PlateParameter which, float value) noexcept;

    /** Any ramped host-rate parameter: frequencies limited to [10, max (10, min (20000,
        0.45 x host rate))] Hz, then a 100 ms ramp; a value that is not finite is ignored. */
    void setHostParameter (HostParameter which, float value) noexcept;

    /** Ends every host-rate ramp at its target. */
    void snapHostRamps() noexcept;

    /** Stored as given; limited where they are used. */
    void setPredelayMs (float value) noexcept { predelayMs = value; }
    void setReflectionTilt (float value) noexcept { reflectionTilt = value; }
    void setReflectionSpread (float value) noexcept { reflectionSpread = value; }
    void setReflection (int index, const EarlyReflectionTap& tap) noexcept;

    /** Recomputes the tank's delay lengths from its rate and size. */
    void updateDelayLengths() noexcept;

    /** One host block from `input` into `output` (channel 1 falls back to channel 0 on either
        side); the two may be the same buffer. Blocks longer than the spec's largest block are
        processed in parts. */
    void process (const DspBuffer& input, const DspBuffer& output) noexcept;

    /** Takes over the host-rate filter states, designs and ramps of an engine at the same host
        rate, so that an engine rebuilt for a new internal rate continues its output filters. */
    void adoptHostState (const Engine& other) noexcept;

    [[nodiscard]] float getPlateParameter (PlateParameter which) const noexcept { return plateParameters[static_cast<std::size_t> (which)]; }
    [[nodiscard]] float getHostParameter (HostParameter which) const noexcept;
    [[nodiscard]] const ParameterRamp& getHostRamp (HostParameter which) const noexcept { return hostRamps[static_cast<std::size_t> (which)]; }
    [[nodiscard]] float getPredelayMs() const noexcept { return predelayMs; }
    [[nodiscard]] const EarlyReflectionTap& getReflection (int index) const noexcept { return reflections[static_cast<std::size_t> (index)]; }
    [[nodiscard]] double getHostRate() const noexcept { return hostRate; }
    [[nodiscard]] double getReflectionRate() const noexcept { return reflectionRate; }
    [[nodiscard]] const EllipticReducer& getReducer() const noexcept { return reducer; }
    [[nodiscard]] const std::shared_ptr<SpecWrapper>& getInternalSpec() const noexcept { return internalSpec; }
    [[nodiscard]] PriorityInheritanceMutex& getPlateMutex() noexcept { return plateMutex; }
    /** The tank or null; only to be used while holding the plate mutex. */
    [[nodiscard]] Tank* getTank() noexcept { return tank.get(); }
    [[nodiscard]] const MultiTapDelayRing* getReflectionRing (int side) const noexcept { return reflectionRings[static_cast<std::size_t> (side)].get(); }

private:
    void processBlock (const DspBuffer& input, const DspBuffer& output, int offset, int n) noexcept;
    void conditionInput (int n) noexcept;
    void formReflections (int m) noexcept;
    void mixInternal (int m) noexcept;
    void mixDirect (int n) noexcept;
    void shapeOutput (int n) noexcept;
    [[nodiscard]] float nextHostValue (HostParameter which) noexcept;
    [[nodiscard]] bool hostRampsIdle (HostParameter first, HostParameter last) const noexcept;
    void storeHostParameter (HostParameter which, float value) noexcept;
    [[nodiscard]] static std::size_t ringCapacity (double rate, double milliseconds) noexcept;
    static void resizeRings (std::array<std::unique_ptr<MultiTapDelayRing>, 2>& rings, double rate, double milliseconds);

    std::shared_ptr<SpecWrapper> hostSpec;
    EllipticReducer reducer;
    std::shared_ptr<SpecWrapper> internalSpec;
    PriorityInheritanceMutex plateMutex;
    std::unique_ptr<Tank> tank;
    PlateValues plateParameters = defaultPlateValues;
    DspBuffer inputBuffer, earlyBuffer, directBuffer;
    std::array<std::unique_ptr<MultiTapDelayRing>, 2> reflectionRings;
    std::array<std::unique_ptr<MultiTapDelayRing>, 2> predelayRings;
    std::array<EarlyReflectionTap, numReflections> reflections {};
    std::array<std::array<OnePoleSection, 7>, 2> sections {};
    double hostRate = 48000.0;
    double reflectionRate = 48000.0;
    double predelayRate = 48000.0;

    float predelayMs = 10.0f;
    float reflectionTilt = 50.0f;
    float reflectionSpread = 1.0f;
    std::array<float, numHostParameters> hostParameters { 10.0f, 6000.0f, 0.0f, 1000.0f, 0.0f, 1.0f, 0.0f,
                                                          0.0f, 1200.0f, 10.0f, 20000.0f, 0.0f, 6000.0f, 1.0f };
    std::array<ParameterRamp, numHostParameters> hostRamps {};

    /** Gains of the reflections enabled in the current block, in tap order. */
    std::array<float, numReflections> tapGains {};
    std::array<bool, numReflections> tapCrosses {};
    int numActiveTaps = 0;
};
} // namespace core::dsp::reverb
