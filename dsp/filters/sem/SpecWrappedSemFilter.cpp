#include "dsp/filters/sem/SpecWrappedSemFilter.h"

#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core
{
namespace
{
    constexpr float minimumCutoffHz = 20.0f;
    constexpr float maximumCutoffHz = 18000.0f;
    constexpr float cutoffPerRate = 20.0f / 49.0f; // the highest cutoff as a fraction of the rate
    constexpr float minimumResonance = 1.0e-6f;
    constexpr float maximumResonance = 40.0f;

    constexpr std::array<double, SpecWrappedSemFilter::numSmoothers> smootherSeconds { 0.1, 0.05, 0.025, 0.025, 0.025,
                                                                                      0.05, 0.025, 0.05, 0.05 };

    /** The spec's rate as a whole number of hertz; a rate that is not positive counts as 44.1 kHz. */
    std::int64_t integerRate (const double rate) noexcept
    {
        if (! (std::isfinite (rate) && rate > 0.0))
            return 44100;
        return std::llround (std::min (rate, 1.0e12));
    }

    float clampUnit (const float v) noexcept { return std::clamp (v, 0.0f, 1.0f); }
} // namespace

SpecWrappedSemFilter::SpecWrappedSemFilter (std::shared_ptr<SpecWrapper> s)
    : SpecListener (std::move (s), "SemFilter")
{
    for (std::size_t i = 0; i < smoothers.size(); ++i)
        smoothers[i].seconds = smootherSeconds[i];
    updateMorphWeights();
    SpecWrappedSemFilter::specChanged();
}

void SpecWrappedSemFilter::specChanged()
{
    updateCoefficients (integerRate (spec != nullptr ? spec->sampleRate : 44100.0));
}

void SpecWrappedSemFilter::updateCoefficients (const std::int64_t fs) noexcept
{
    prepared = true;
    const float rate = fs < 1 ? 1.0f : static_cast<float> (std::min<std::int64_t> (fs, 192000));
    piOverSampleRate = std::numbers::pi_v<float> / rate;
    maxCutoffHz = std::min (rate * cutoffPerRate, maximumCutoffHz);
    if (cutoffHz < minimumCutoffHz)
        cutoffHz = minimumCutoffHz;
    if (cutoffHz > maxCutoffHz)
        cutoffHz = maxCutoffHz;

    reset();
    updateCore();
    for (auto& smoother : smoothers)
        smoother.restart (fs);
}

void SpecWrappedSemFilter::updateCore() noexcept
{
    auto& c = core.coefficients;
    c.g = std::tan (0.25f * piOverSampleRate * cutoffHz);
    c.k = resonanceQ < minimumResonance ? 1.0e6f : 1.0f / std::min (resonanceQ, maximumResonance);
    c.h = 1.0f / ((c.g + c.k) * c.g + 1.0f);

    const float r = std::isnan (character) ? 0.0f : clampUnit (character);
    characterScale = 0.8f * r;
    const float characterShape = 2.75f * r + 0.25f;
    const float m = clampUnit (driveAmount);
    const float o = std::max (driveGain, 1.0e-6f);
    driveCoefficients = { 8.0f * m * o, 4.0f * m * o, 0.08f * m * m, characterShape * o };

    c.driveWeight = m;
    c.bandDrive = driveCoefficients[0];
    c.leakDrive = driveCoefficients[1];
    c.leak = driveCoefficients[2];
    c.characterWeight = clampUnit (characterScale);
    c.characterDrive = driveCoefficients[3];
}

void SpecWrappedSemFilter::updateMorphWeights() noexcept
{
    const float a = clampUnit (morph);
    if (a <= 0.5f)
    {
        lowWeight = 1.0f - 2.0f * a;
        midWeight = 2.0f * a;
        highWeight = 0.0f;
    }
    else
    {
        const float b = 2.0f * (a - 0.5f);
        lowWeight = 0.0f;
        midWeight = 1.0f - b;
        highWeight = b;
    }
}

void SpecWrappedSemFilter::reset() noexcept
{
    core.clear();
    previousInput = 0.0f;
    hasPreviousInput = false;
    clearHistory();
}

void SpecWrappedSemFilter::clearHistory() noexcept
{
    history.fill ({});
}

void SpecWrappedSemFilter::push (const SemFilterOutputs& outputs) noexcept
{
    for (std::size_t i = history.size() - 1; i > 0; --i)
        history[i] = history[i - 1];
    history[0] = outputs;
}

float SpecWrappedSemFilter::processSample (const float x) noexcept
{
    if (! std::isfinite (x))
    {
        reset();
        return 0.0f;
    }

    float midpoint = x;
    if (! std::isfinite (core.lowState) || ! std::isfinite (core.bandState) || std::fabs (core.lowState) > 100.0f
        || std::fabs (core.bandState) > 100.0f)
    {
        core.clear();
        clearHistory();
    }
    else if (hasPreviousInput)
    {
        midpoint = 0.5f * (previousInput + x);
    }
    previousInput = x;
    hasPreviousInput = true;

    for (const float u : { midpoint, x })
    {
        SemFilterOutputs out;
        if (! core.step (std::clamp (u * inputGain, -maximumCoreInput, maximumCoreInput), out))
        {
            // The core cleared its states; everything that remembers the past goes too.
            previousInput = 0.0f;
            hasPreviousInput = false;
            clearHistory();
        }
        push (out);
    }

    const auto decimate = [this] (float SemFilterOutputs::*field) noexcept {
        return (history[0].*field + 4.0f * history[1].*field + 6.0f * history[2].*field + 4.0f * history[3].*field
                + history[4].*field)
               * 0.0625f;
    };
    const float low = decimate (&SemFilterOutputs::low);
    const float high = decimate (&SemFilterOutputs::high);
    const float mid = bandpassMid ? decimate (&SemFilterOutputs::band) : decimate (&SemFilterOutputs::notch);
    const float allpass = decimate (&SemFilterOutputs::allpass);

    const float w = lowWeight * low + midWeight * mid + highWeight * high;
    return ((w - allpass) * wetMix + allpass) * outputGain;
}

void SpecWrappedSemFilter::setCutoffHz (const float hz) noexcept
{
    if (! std::isfinite (hz))
        return;
    cutoffHz = std::min (std::max (hz, minimumCutoffHz), maxCutoffHz);
    updateCore();
}

void SpecWrappedSemFilter::setResonanceQ (const float q) noexcept
{
    if (! std::isfinite (q))
        return;
    resonanceQ = q;
    updateCore();
}

void SpecWrappedSemFilter::setMorph (const float amount) noexcept
{
    if (! std::isfinite (amount))
        return;
    morph = amount;
    updateMorphWeights();
}

void SpecWrappedSemFilter::setWetMix (const float mix) noexcept
{
    if (std::isfinite (mix))
        wetMix = mix;
}

void SpecWrappedSemFilter::setInputGain (const float gain) noexcept
{
    if (std::isfinite (gain))
        inputGain = gain;
}

void SpecWrappedSemFilter::setOutputGain (const float gain) noexcept
{
    if (std::isfinite (gain))
        outputGain = gain;
}

void SpecWrappedSemFilter::setBandpassMid (const bool bandpass) noexcept
{
    bandpassMid = bandpass;
}

void SpecWrappedSemFilter::setDriveAmount (const float amount) noexcept
{
    if (! std::isfinite (amount))
        return;
    driveAmount = amount;
    updateCore();
}

void SpecWrappedSemFilter::setDriveGain (const float gain) noexcept
{
    if (! std::isfinite (gain))
        return;
    driveGain = gain;
    updateCore();
}

void SpecWrappedSemFilter::setCharacter (const float amount) noexcept
{
    if (! std::isfinite (amount))
        return;
    character = amount;
    updateCore();
}

void SpecWrappedSemFilter::setNewtonIterations (const int iterations) noexcept
{
    core.coefficients.newtonIterations = std::max (0, iterations);
}

void SpecWrappedSemFilter::setSmootherValue (const int index, const float value) noexcept
{
    jassert (index >= 0 && index < numSmoothers);
    if (index < 0 || index >= numSmoothers)
        return;
    auto& smoother = smoothers[static_cast<std::size_t> (index)];
    smoother.setValue (value);
    if ((index == cutoffSmoother || index == resonanceSmoother) && ! smoother.isRamping())
        followSmoothers();
}

bool SpecWrappedSemFilter::advanceSmoothers() noexcept
{
    bool any = false;
    for (auto& smoother : smoothers)
    {
        if (smoother.isRamping())
        {
            smoother.advance();
            any = true;
        }
    }
    if (any)
        followSmoothers();
    return any;
}

void SpecWrappedSemFilter::followSmoothers() noexcept
{
    bool changed = false;
    const auto& cutoff = smoothers[cutoffSmoother];
    if (cutoff.initialised)
    {
        const float hz = std::clamp (cutoff.current, minimumCutoffHz, std::max (minimumCutoffHz, maxCutoffHz));
        if (std::fabs (static_cast<double> (hz) - static_cast<double> (cutoffHz)) >= 1.0e-12)
        {
            cutoffHz = std::min (hz, maxCutoffHz);
            changed = true;
        }
    }
    const auto& resonance = smoothers[resonanceSmoother];
    if (resonance.initialised)
    {
        const float q = std::clamp (resonance.current, minimumResonance, maximumResonance);
        if (std::fabs (static_cast<double> (q) - static_cast<double> (resonanceQ)) >= 1.0e-12)
        {
            resonanceQ = q;
            changed = true;
        }
    }
    if (changed)
        updateCore();
}

const SemFilterSmoother& SpecWrappedSemFilter::getSmoother (const int index) const noexcept
{
    jassert (index >= 0 && index < numSmoothers);
    return smoothers[static_cast<std::size_t> (std::clamp (index, 0, numSmoothers - 1))];
}

bool SpecWrappedSemFilter::isSmoothing() const noexcept
{
    return std::any_of (smoothers.begin(), smoothers.end(), [] (const SemFilterSmoother& s) { return s.isRamping(); });
}
} // namespace core
