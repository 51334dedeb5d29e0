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

    Registered as "SemFilter". One channel; the owner (a tone band) holds one per channel, sets the
    parameters, advances the parameter ramps and calls processSample on the audio thread, which
    allocates nothing. specChanged runs on prepare paths. */
class SpecWrappedSemFilter : public SpecListener
{
public:
    static constexpr int numSmoothers = 9;
    /** The ramps that drive the cutoff and the resonance; the owner maps the others. */
    static constexpr int cutoffSmoother = 0;
    static constexpr int resonanceSmoother = 1;
    /** +6 dB: the core never sees more than this. */
    static constexpr float maximumCoreInput = 1.9952623f;

    explicit SpecWrappedSemFilter (std::shared_ptr<SpecWrapper> spec);

    /** Redesigns at the spec's rate, clears the states and snaps the ramps to their targets. */
    void specChanged() override;

    /** One sample of one channel. */
    [[nodiscard]] float processSample (float x) noexcept;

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

    /** Sets a ramp's value: the first one after a spec change is taken at once, later ones ramp.
        A value the cutoff or resonance ramp takes at once is applied at once. */
    void setSmootherValue (int index, float value) noexcept;

    /** Advances every running ramp by one sample and follows the cutoff and resonance ramps,
        redesigning the core when either moved. Returns whether any ramp ran. */
    bool advanceSmoothers() noexcept;

    [[nodiscard]] const SemFilterSmoother& getSmoother (int index) const noexcept;
    [[nodiscard]] bool isSmoothing() const noexcept;

    [[nodiscard]] bool isPrepared() const noexcept { return prepared; }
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
    void updateMorphWeights() noexcept;
    void followSmoothers() noexcept;
    void clearHistory() noexcept;
    void push (const SemFilterOutputs& outputs) noexcept;

    bool prepared = false;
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
    std::array<float, 4> driveCoefficients {};
    float characterScale = 0.0f;

    float lowWeight = 0.0f, midWeight = 1.0f, highWeight = 0.0f;

    float previousInput = 0.0f;
    bool hasPreviousInput = false;
    SemFilterCore core;
    /** The core's results at twice the rate, newest first. */
    std::array<SemFilterOutputs, 5> history {};

    std::array<SemFilterSmoother, numSmoothers> smoothers {};
};
} // namespace core
