#pragma once

#include "dsp/filters/SpecListener.h"
#include "dsp/filters/sem/SemFilterCore.h"
#include "dsp/filters/sem/SemFilterSmoother.h"

#include <array>
#include <cstdint>
#include <memory>

namespace core
{
/** A resonant two-pole state-variable filter for the tone bands: its core (SemFilterCore) runs at
    twice the sample rate on a linearly interpolated input, and a binomial (1 4 6 4 1) / 16 filter
    over the core's last five results brings its outputs back to the base rate. The output morphs
    continuously from low-pass (0) over the mid output (0.5: notch, or band-pass when selected) to
    high-pass (1), mixed against the core's allpass output, between an input and an output gain.
    Drive and character saturate the core's feedback.

    Parameters that are not finite are ignored (the previous value stays); cutoff, resonance,
    morph, drive and character are clamped into their ranges where they are used. Non-finite
    input, or states that ran away, reset the filter instead of carrying NaN on.

    Nine linear ramps drive the parameters, in this order: cutoff, resonance, morph, mix, output
    gain, saturation amount (driveAmount), drive (the input gain, and the core drive up to 64),
    bias and second amount (character). A ramp that has been set drives its parameter in
    processBlock; the plain setters move the parameter and a set ramp with it.

    Registered as "SemFilter". One channel; the owner (a tone band) holds one per channel, sets the
    parameters and runs processBlock (or step and output) on the audio thread, which allocates
    nothing. specChanged runs on prepare paths. */
class SpecWrappedSemFilter : public SpecListener
{
public:
    static constexpr int numSmoothers = 9;
    /** The ramps, by the parameter each one drives. */
    static constexpr int cutoffSmoother = 0;
    static constexpr int resonanceSmoother = 1;
    static constexpr int morphSmoother = 2;
    static constexpr int mixSmoother = 3;
    static constexpr int outputGainSmoother = 4;
    static constexpr int driveAmountSmoother = 5;
    static constexpr int driveSmoother = 6;
    static constexpr int biasSmoother = 7;
    static constexpr int characterSmoother = 8;
    /** The highest core drive. */
    static constexpr float maximumCoreDrive = 64.0f;
    /** +6 dB: the core never sees more than this. */
    static constexpr float maximumCoreInput = 1.9952623f;

    explicit SpecWrappedSemFilter (std::shared_ptr<SpecWrapper> spec);

    /** Redesigns at the spec's rate, clears the states and snaps the ramps to their targets. */
    void specChanged() override;

    /** One sample of one channel: step, then output. */
    [[nodiscard]] float processSample (float x) noexcept;

    /** Audio thread. The per-sample step: the core twice at the doubled rate on the interpolated
        input, then the decimated outputs. A non-finite input clears the filter and its outputs;
        states that ran away (non-finite or above 100) are cleared and the sample is taken
        without interpolation. */
    void step (float x) noexcept;

    /** Audio thread. The morph and mix of the last step's decimated outputs, times the output
        gain. */
    [[nodiscard]] float output() const noexcept;

    /** Audio thread. Filters `count` samples in place. While a ramp runs the parameters move
        sample by sample (cutoff and resonance, then the drive terms, the step, then morph, mix
        and output gain); otherwise the design is refreshed once and every sample runs with it. */
    void processBlock (float* samples, int count) noexcept;

    /** Audio thread. Takes the set ramps' values into the parameters and refreshes the derived
        design, redesigning the core only when cutoff or resonance moved. */
    void refreshDesign() noexcept;

    /** Audio thread. Both filters' step and output for one sample of a linked pair; false (and
        nothing changed) when an input is not finite or a state ran away. */
    [[nodiscard]] static bool stepLinked (SpecWrappedSemFilter& a, SpecWrappedSemFilter& b, float& x0, float& x1) noexcept;

    /** Whether two filters run the same linear design: enable bytes, cutoff, Q, prewarp factor,
        upper cutoff limit, morph, mix, drive, output gain and tap equal, the same g, 1/Q and
        normaliser, and neither saturates. Any thread that owns both. */
    [[nodiscard]] static bool sameDesign (const SpecWrappedSemFilter& a, const SpecWrappedSemFilter& b) noexcept;

    /** Band thread. The tone band's cutoff and Q: the cutoff kept within [20, min (18000,
        0.40816328 rate)], Q within [1e-6, 40]; the first call after construction designs at
        once, later ones ramp (a value equal to the ramp's target within rounding leaves it
        alone). A value that is not finite keeps the previous one. */
    void setCutoffAndQ (float cutoffHz, float q) noexcept;

    /** Takes a ramp's value at once (a set ramp from then on), and the parameter with it. */
    void jumpSmoother (int index, float value) noexcept;

    /** Clears the core's states, the last input and the output history. */
    void reset() noexcept;

    // Parameters. Each one that is not finite is ignored.
    void setCutoffHz (float hz) noexcept;         ///< kept within [20, getMaxCutoffHz()]
    void setResonanceQ (float q) noexcept;        ///< below 1e-6 gives damping 1e6; above 40 acts as 40
    void setMorph (float amount) noexcept;        ///< used within [0, 1]
    void setWetMix (float mix) noexcept;          ///< 1: the morph output alone, 0: the allpass output
    void setInputGain (float gain) noexcept;
    void setOutputGain (float gain) noexcept;
    void setBandpassMid (bool bandpass) noexcept; ///< the mid output: band-pass when set, notch otherwise
    void setDriveAmount (float amount) noexcept;  ///< used within [0, 1]; 0 leaves the damping linear
    void setDriveGain (float gain) noexcept;      ///< used from 1e-6 up
    void setCharacter (float amount) noexcept;    ///< used within [0, 1]; 0 leaves the low-pass feedback linear
    void setNewtonIterations (int iterations) noexcept;
    void setBias (float bias) noexcept;           ///< used within [-1, 1]: asymmetry of the clippers
    void setEnabled (bool enabled) noexcept;

    /** Sets a ramp's value: the first one after a spec change is taken at once, later ones ramp
        (a value equal to the target within rounding changes nothing). A value a ramp takes at
        once reaches its parameter at once. */
    void setSmootherValue (int index, float value) noexcept;

    /** Advances every running ramp by one sample at once and follows them all, redesigning the
        core when cutoff or resonance moved. Returns whether any ramp ran. processBlock steps
        the ramps one by one around the step instead. */
    bool advanceSmoothers() noexcept;

    [[nodiscard]] const SemFilterSmoother& getSmoother (int index) const noexcept;
    [[nodiscard]] bool isSmoothing() const noexcept;

    [[nodiscard]] bool isPrepared() const noexcept { return prepared; }
    [[nodiscard]] bool isEnabled() const noexcept { return enabled != 0; }
    [[nodiscard]] bool isResetPending() const noexcept { return resetPending != 0; }
    [[nodiscard]] bool hasPrevious() const noexcept { return hasPreviousInput; }
    [[nodiscard]] float getBias() const noexcept { return bias; }
    [[nodiscard]] const SemFilterOutputs& getDecimated() const noexcept { return decimated; }
    [[nodiscard]] float getCutoffHz() const noexcept { return cutoffHz; }
    [[nodiscard]] float getResonanceQ() const noexcept { return resonanceQ; }
    [[nodiscard]] float getMaxCutoffHz() const noexcept { return maxCutoffHz; }
    [[nodiscard]] float getPiOverSampleRate() const noexcept { return piOverSampleRate; }
    [[nodiscard]] float getMorph() const noexcept { return morph; }
    [[nodiscard]] float getWetMix() const noexcept { return wetMix; }
    [[nodiscard]] float getInputGain() const noexcept { return inputGain; }
    [[nodiscard]] float getOutputGain() const noexcept { return outputGain; }
    [[nodiscard]] bool getBandpassMid() const noexcept { return bandpassMid; }
    [[nodiscard]] float getDriveAmount() const noexcept { return driveAmount; }
    [[nodiscard]] float getDriveGain() const noexcept { return driveGain; }
    [[nodiscard]] float getCharacter() const noexcept { return character; }
    [[nodiscard]] float getCharacterScale() const noexcept { return characterScale; }
    /** {8 m o, 4 m o, 0.08 m^2, (2.75 r + 0.25) o} for drive m, drive gain o and character r. */
    [[nodiscard]] const std::array<float, 4>& getDriveCoefficients() const noexcept { return driveCoefficients; }
    [[nodiscard]] const SemFilterCore::Coefficients& getCoreCoefficients() const noexcept { return core.coefficients; }
    [[nodiscard]] const SemFilterCore& getCore() const noexcept { return core; }

private:
    void updateCoefficients (std::int64_t sampleRate) noexcept;
    void updateCore() noexcept;
    void updateShaping() noexcept;
    void updateMorphWeights() noexcept;
    void followSmoothers() noexcept;
    void takeCutoffAndQ() noexcept;
    void takeDriveTerms() noexcept;
    void takeOutputTerms() noexcept;
    void syncSmoother (int index, float value) noexcept;
    void clearAll() noexcept;
    [[nodiscard]] bool statesRanAway() const noexcept;
    void clearHistory() noexcept;
    void push (const SemFilterOutputs& outputs) noexcept;

    bool prepared = false;
    std::uint8_t enabled = 1;
    float cutoffHz = 22000.0f;
    float resonanceQ = 0.71f;
    float piOverSampleRate = 0.0f;
    float maxCutoffHz = 22000.0f;
    float morph = 0.5f;
    float wetMix = 1.0f;
    float inputGain = 1.0f;
    float outputGain = 1.0f;
    bool bandpassMid = false;
    float driveGain = 1.0f;
    float driveAmount = 0.0f;
    float character = 0.0f;
    float bias = 0.0f;
    std::array<float, 4> driveCoefficients {};
    float characterScale = 0.0f;

    float lowWeight = 0.0f, midWeight = 1.0f, highWeight = 0.0f;

    float previousInput = 0.0f;
    bool hasPreviousInput = false;
    SemFilterCore core;
    /** The core's results at twice the rate, newest first. */
    std::array<SemFilterOutputs, 5> history {};
    /** The decimated outputs of the last step. */
    SemFilterOutputs decimated {};

    std::array<SemFilterSmoother, numSmoothers> smoothers {};
    /** Set by the constructor only: the first setCutoffAndQ designs at once. */
    std::uint8_t resetPending = 1;
};
} // namespace core
