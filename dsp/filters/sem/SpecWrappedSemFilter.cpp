/*
 * Steps SemFilterCore twice per input sample, keeps its last five results and reduces them to one,
 * which the output stage morphs, mixes and scales. Parameters live in plain members, with ramps as
 * a second source: the take functions copy a set ramp's value over its member, limit it and
 * refresh what is derived from it. The setter of a ramped parameter writes the member and a set
 * ramp together, so the two agree. A spec change takes the ramp targets, clears the states and
 * then restarts the ramps. For each sample step has to run before output, which reads what step
 * left.
 */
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
    // At 44.1 kHz this gives exactly 18000 Hz, so from that rate up maximumCutoffHz is the limit;
    // at 32 kHz the limit is about 13061 Hz.
    constexpr float cutoffPerRate = 20.0f / 49.0f; // the highest cutoff as a fraction of the rate
    constexpr float minimumResonance = 1.0e-6f;
    constexpr float maximumResonance = 40.0f;

    // Ramp times in seconds, in the order of the smoother indices. SemFilterSmoother::restart
    // floors time times rate: at 44.1 kHz, 0.025 s gives 1102 samples.
    constexpr std::array<double, SpecWrappedSemFilter::numSmoothers> smootherSeconds { 0.1, 0.05, 0.025, 0.025, 0.025,
                                                                                      0.05, 0.025, 0.05, 0.05 };

    /** The spec's rate as a whole number of hertz; a rate that is not positive counts as 44.1 kHz. */
    std::int64_t integerRate (const double rate) noexcept
    {
        if (! (std::isfinite (rate) && rate > 0.0))
            return 44100;
        // The cap comes before the rounding because llround has no defined result for a value
        // outside its integer type.
        return std::llround (std::min (rate, 1.0e12));
    }

    // NaN compares false with both bounds and would pass through, so it has to be screened out
    // before the call.
    float clampUnit (const float v) noexcept { return std::clamp (v, 0.0f, 1.0f); }
} // namespace

// The ramp times go in before specChanged, because restart multiplies them by the rate; with the
// default of zero seconds each ramp would get zero steps and jump. The qualified call states that
// this class's version runs, as an override in a derived class cannot be reached during
// construction.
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

// Works out the rate-dependent limits, settles the parameters, clears the signal state and
// restarts the ramps, in that order. The design rate is held within 1 to 192000, while the ramps
// get fs itself.
void SpecWrappedSemFilter::updateCoefficients (const std::int64_t fs) noexcept
{
    prepared = true;
    const float rate = fs < 1 ? 1.0f : static_cast<float> (std::min<std::int64_t> (fs, 192000));
    piOverSampleRate = std::numbers::pi_v<float> / rate;
    maxCutoffHz = std::min (rate * cutoffPerRate, maximumCutoffHz);
    // The upper limit is applied last, so it wins when a very low rate puts it under 20 Hz. The
    // default cutoff of 22000 Hz also comes down to the limit here.
    if (cutoffHz < minimumCutoffHz)
        cutoffHz = minimumCutoffHz;
    if (cutoffHz > maxCutoffHz)
        cutoffHz = maxCutoffHz;

    // A running ramp ends at its target: the parameters take the targets before the ramps forget
    // that they were set.
    for (auto& smoother : smoothers)
        if (smoother.initialised)
            smoother.current = smoother.target;
    takeDriveTerms();
    takeOutputTerms();
    takeCutoffAndQ();

    reset();
    // takeCutoffAndQ redesigns only when cutoff or Q moved, but g depends on the rate too, so the
    // core is redesigned here in any case.
    updateCore();
    // Has to come last: restart clears `initialised`, and the take functions above ignore a ramp
    // without it. Afterwards the parameters hold their values until a ramp is set again.
    for (auto& smoother : smoothers)
        smoother.restart (fs);
}

// Derives the linear terms from cutoffHz, resonanceQ and piOverSampleRate, which must be current.
// Q is limited here rather than in its setter: a Q of 100 acts as 40 and gives k = 0.025.
void SpecWrappedSemFilter::updateCore() noexcept
{
    auto& c = core.coefficients;
    c.g = std::tan (0.25f * piOverSampleRate * cutoffHz);
    c.k = resonanceQ < minimumResonance ? 1.0e6f : 1.0f / std::min (resonanceQ, maximumResonance);
    // Normaliser of the linear solution that solveHigh starts from: putting band = g h + bandState
    // into the linear equation leaves h (1 + k g + g^2) on one side. With k = 2 and g = 0.1 it is
    // 1 / 1.21, about 0.826.
    c.h = 1.0f / ((c.k + c.g) * c.g + 1.0f);
    updateShaping();
}

// Turns amount m, drive gain o and character r into the core's saturation terms, limiting them on
// the way because the setters store raw values. With m = 0.5, o = 2 and r = 0.5 the band drive is
// 8, the leak drive 4, the leak 0.02, the character weight 0.4 and the character drive 1.625 * 2 =
// 3.25.
void SpecWrappedSemFilter::updateShaping() noexcept
{
    auto& c = core.coefficients;
    const float r = std::isnan (character) ? 0.0f : clampUnit (character);
    characterScale = 0.8f * r;
    const float characterShape = 0.25f + 2.75f * r;
    const float m = std::isnan (driveAmount) ? 0.0f : clampUnit (driveAmount);
    // The floor keeps the character drive above zero even at zero drive gain, since characterShape
    // is at least 0.25.
    const float o = std::max (driveGain, 1.0e-6f);
    driveCoefficients = { 8.0f * m * o, 4.0f * m * o, 0.08f * m * m, characterShape * o };

    c.driveWeight = m;
    c.bandDrive = driveCoefficients[0];
    c.leakDrive = driveCoefficients[1];
    c.leak = driveCoefficients[2];
    c.characterWeight = characterScale;
    c.characterDrive = driveCoefficients[3];
    c.bias = std::isnan (bias) ? 0.0f : std::clamp (bias, -1.0f, 1.0f);
}

// Two straight crossfades that meet at 0.5, where the mid output stands alone. The weights add up
// to 1: a morph of 0.25 gives 0.5 low and 0.5 mid, 0.75 gives 0.5 mid and 0.5 high.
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

// Leaves the parameters, the ramps and `decimated` alone, so output still returns the last result
// until the next step.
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
    // Runs from the oldest entry down so that each result is copied before it is overwritten.
    for (std::size_t i = history.size() - 1; i > 0; --i)
        history[i] = history[i - 1];
    history[0] = outputs;
}

// Zeroing `decimated` as well makes output return silence for the sample that caused the clear,
// instead of repeating the previous one.
void SpecWrappedSemFilter::clearAll() noexcept
{
    reset();
    decimated = {};
}

bool SpecWrappedSemFilter::statesRanAway() const noexcept
{
    // The finite tests are needed beside the limit because NaN > 100 is false.
    return ! std::isfinite (core.lowState) || ! std::isfinite (core.bandState) || std::fabs (core.lowState) > 100.0f
        || std::fabs (core.bandState) > 100.0f;
}

void SpecWrappedSemFilter::step (const float x) noexcept
{
    if (! std::isfinite (x))
    {
        clearAll();
        return;
    }

    // Without a previous sample both core steps get x itself, so a fresh start does not
    // interpolate up from zero.
    float midpoint = x;
    if (statesRanAway())
    {
        core.clear();
        clearHistory();
    }
    else if (hasPreviousInput)
    {
        // The core runs at twice the rate, so it first gets the point halfway between the samples:
        // after 0.2, an input of 0.6 feeds 0.4 and then 0.6.
        midpoint = 0.5f * (previousInput + x);
    }
    // Stored before the input gain, so a changed gain applies to both of the next core steps.
    previousInput = x;
    hasPreviousInput = true;

    for (const float u : { midpoint, x })
    {
        SemFilterOutputs out;
        // The limit applies after the gain, so neither a large drive nor an overflowing product
        // gets past maximumCoreInput.
        if (! core.step (std::clamp (u * inputGain, -maximumCoreInput, maximumCoreInput), out))
        {
            // The core cleared its states; everything that remembers the past goes too.
            previousInput = 0.0f;
            // If the midpoint step fails, the loop still runs x on the cleared core. The flag
            // stays down after it, so the next sample is not interpolated either.
            hasPreviousInput = false;
            clearHistory();
        }
        push (out);
    }

    // Runs once for every two pushes, which halves the rate. The weights add up to 16, so the
    // factor 1/16 leaves a constant signal unchanged, while a signal alternating at the core's
    // rate cancels: 1 - 4 + 6 - 4 + 1 = 0. The centre tap is two core steps old, a delay of one
    // base-rate sample.
    const auto decimate = [this] (float SemFilterOutputs::*field) noexcept {
        return (history[0].*field + 4.0f * history[1].*field + 6.0f * history[2].*field + 4.0f * history[3].*field
                + history[4].*field)
               * 0.0625f;
    };
    decimated.low = decimate (&SemFilterOutputs::low);
    decimated.high = decimate (&SemFilterOutputs::high);
    decimated.band = decimate (&SemFilterOutputs::band);
    decimated.notch = decimate (&SemFilterOutputs::notch);
    decimated.highMinusLow = decimate (&SemFilterOutputs::highMinusLow);
    decimated.allpass = decimate (&SemFilterOutputs::allpass);
}

// The unmixed side is the allpass output rather than the input, so both sides have been through
// the same core and decimation. With w = 0.8, allpass 0.4 and a mix of 0.5 the result is 0.6 times
// the output gain. Changes no state.
float SpecWrappedSemFilter::output() const noexcept
{
    const float mid = bandpassMid ? decimated.band : decimated.notch;
    const float w = lowWeight * decimated.low + midWeight * mid + highWeight * decimated.high;
    return ((w - decimated.allpass) * wetMix + decimated.allpass) * outputGain;
}

float SpecWrappedSemFilter::processSample (const float x) noexcept
{
    step (x);
    return output();
}

// Brings cutoff and Q from their ramps, keeping the member where a ramp is unset or not finite.
// Both are read before the one redesign, so a joint move costs a single updateCore.
void SpecWrappedSemFilter::takeCutoffAndQ() noexcept
{
    const auto& cutoff = smoothers[cutoffSmoother];
    const auto& resonance = smoothers[resonanceSmoother];
    float hz = cutoffHz, q = resonanceQ;
    if (cutoff.initialised && std::isfinite (cutoff.current))
        hz = cutoff.current < minimumCutoffHz ? minimumCutoffHz : std::min (cutoff.current, std::max (minimumCutoffHz, maxCutoffHz));
    if (resonance.initialised && std::isfinite (resonance.current))
        q = std::clamp (resonance.current, minimumResonance, maximumResonance);
    // Skips the tangent in updateCore while nothing moves, as refreshDesign comes through here
    // every block.
    if (std::fabs (static_cast<double> (hz) - static_cast<double> (cutoffHz)) >= 1.0e-12
        || std::fabs (static_cast<double> (q) - static_cast<double> (resonanceQ)) >= 1.0e-12)
    {
        cutoffHz = hz;
        resonanceQ = q;
        updateCore();
    }
}

// Reads the four drive ramps, falling back to the member for an unset one, so that a value from a
// plain setter stands. NaN becomes 0 for amount, character and bias; a drive that is not finite
// becomes 1.
void SpecWrappedSemFilter::takeDriveTerms() noexcept
{
    const auto value = [this] (const int index, const float fallback) {
        const auto& s = smoothers[static_cast<std::size_t> (index)];
        return s.initialised ? s.current : fallback;
    };
    const float drive = value (driveSmoother, inputGain);
    inputGain = std::isfinite (drive) ? std::max (0.0f, drive) : 1.0f;
    // One ramp feeds two gains: a drive of 100 scales the input by 100 but reaches the clippers as
    // 64. This also replaces a value given through setDriveGain.
    driveGain = std::min (maximumCoreDrive, inputGain);
    const float amount = value (driveAmountSmoother, driveAmount);
    driveAmount = std::isnan (amount) ? 0.0f : clampUnit (amount);
    const float second = value (characterSmoother, character);
    character = std::isnan (second) ? 0.0f : clampUnit (second);
    const float b = value (biasSmoother, bias);
    bias = std::isnan (b) ? 0.0f : std::clamp (b, -1.0f, 1.0f);
    updateShaping();
}

// The counterpart of takeDriveTerms for what output reads. It touches no core coefficient, so it
// may run between step and output.
void SpecWrappedSemFilter::takeOutputTerms() noexcept
{
    const auto value = [this] (const int index, const float fallback) {
        const auto& s = smoothers[static_cast<std::size_t> (index)];
        return s.initialised ? s.current : fallback;
    };
    const float m = value (morphSmoother, morph);
    morph = std::isnan (m) ? 0.0f : clampUnit (m);
    updateMorphWeights();
    const float mix = value (mixSmoother, wetMix);
    wetMix = std::isnan (mix) ? 0.0f : clampUnit (mix);
    const float gain = value (outputGainSmoother, outputGain);
    outputGain = std::isfinite (gain) ? std::max (0.0f, gain) : 1.0f;
}

void SpecWrappedSemFilter::refreshDesign() noexcept
{
    takeCutoffAndQ();
    takeOutputTerms();
    // The drive terms are re-derived every block, not only with a new cutoff: a drive, amount or
    // bias taken at once must reach the core too.
    takeDriveTerms();
}

void SpecWrappedSemFilter::processBlock (float* samples, const int count) noexcept
{
    if (samples == nullptr || count <= 0)
        return;
    // Decided once per block. When the ramps end partway through, the rest of the block stays in
    // the loop below, where a finished ramp's advance does nothing.
    if (! isSmoothing())
    {
        refreshDesign();
        for (int i = 0; i < count; ++i)
        {
            step (samples[i]);
            samples[i] = output();
        }
        return;
    }

    const auto advance = [this] (const int index) {
        auto& s = smoothers[static_cast<std::size_t> (index)];
        // Read before advancing: the last advance brings the counter to zero, and reading
        // afterwards would miss the landing on the target.
        const bool moving = s.isRamping();
        s.advance();
        return moving;
    };
    for (int i = 0; i < count; ++i)
    {
        const bool cutoffMoved = advance (cutoffSmoother);
        const bool resonanceMoved = advance (resonanceSmoother);
        if (cutoffMoved || resonanceMoved)
            takeCutoffAndQ();
        bool driveMoved = advance (driveSmoother);
        // advance stands left of the || so that it runs even when an earlier ramp moved; the other
        // way round, short-circuiting would hold this ramp back.
        driveMoved = advance (driveAmountSmoother) || driveMoved;
        driveMoved = advance (characterSmoother) || driveMoved;
        driveMoved = advance (biasSmoother) || driveMoved;
        if (driveMoved)
            takeDriveTerms();
        step (samples[i]);
        // These three ramps affect output alone, so they move after the step and still count for
        // this sample.
        bool outputMoved = advance (morphSmoother);
        outputMoved = advance (mixSmoother) || outputMoved;
        outputMoved = advance (outputGainSmoother) || outputMoved;
        if (outputMoved)
            takeOutputTerms();
        samples[i] = output();
    }
}

bool SpecWrappedSemFilter::stepLinked (SpecWrappedSemFilter& a, SpecWrappedSemFilter& b, float& x0, float& x1) noexcept
{
    // Both lanes are checked before either one steps, so a false return leaves both filters and
    // both samples as they were. Ramps are not advanced here.
    if (! std::isfinite (x0) || ! std::isfinite (x1) || a.statesRanAway() || b.statesRanAway())
        return false;
    // Each lane runs its own step: the pair gives exactly what each channel alone would give.
    a.step (x0);
    b.step (x1);
    x0 = a.output();
    x1 = b.output();
    return true;
}

bool SpecWrappedSemFilter::sameDesign (const SpecWrappedSemFilter& a, const SpecWrappedSemFilter& b) noexcept
{
    // A difference of NaN is not zero, so NaN, and two equal infinities as well, count as
    // different.
    const auto same = [] (const float p, const float q) { return p - q == 0.0f; };
    const auto& ca = a.core.coefficients;
    const auto& cb = b.core.coefficients;
    return a.enabled == b.enabled && same (a.cutoffHz, b.cutoffHz) && same (a.resonanceQ, b.resonanceQ)
        && same (a.piOverSampleRate, b.piOverSampleRate) && same (a.maxCutoffHz, b.maxCutoffHz) && same (a.morph, b.morph)
        && same (a.wetMix, b.wetMix) && same (a.inputGain, b.inputGain) && same (a.outputGain, b.outputGain)
        && a.bandpassMid == b.bandpassMid && same (ca.g, cb.g) && same (ca.k, cb.k) && same (ca.h, cb.h)
        && ! (a.driveAmount > 0.0f) && ! (b.driveAmount > 0.0f)
        && ! (a.characterScale > 0.0f) && ! (b.characterScale > 0.0f);
}

void SpecWrappedSemFilter::setCutoffAndQ (float hz, float q) noexcept
{
    auto& cutoff = smoothers[cutoffSmoother];
    auto& resonance = smoothers[resonanceSmoother];
    // A value that is not finite would pass the clamps and leave the filter silent for good.
    if (! std::isfinite (hz))
        hz = cutoff.initialised ? cutoff.target : cutoffHz;
    if (! std::isfinite (q))
        q = resonance.initialised ? resonance.target : resonanceQ;

    const double rate = spec != nullptr ? spec->sampleRate : 44100.0;
    const float fs = static_cast<float> (std::clamp (std::isfinite (rate) ? rate : 44100.0, 1.0, 192000.0));
    const float fmax = std::min (maximumCutoffHz, cutoffPerRate * fs);
    const float f = hz < minimumCutoffHz ? minimumCutoffHz : std::min (fmax, hz);
    q = std::clamp (q, minimumResonance, maximumResonance);

    // First call after construction: ramps, members and core take the values together, so the
    // filter does not sweep in from its default cutoff.
    if (resetPending != 0)
    {
        cutoff.jumpTo (f);
        resonance.jumpTo (q);
        // maxCutoffHz comes from the last updateCoefficients, whereas f was limited by the spec's
        // rate as it reads now.
        const float f2 = std::clamp (f, minimumCutoffHz, std::max (minimumCutoffHz, maxCutoffHz));
        const float q2 = std::max (minimumResonance, q);
        if (std::fabs (static_cast<double> (f2) - cutoffHz) >= 1.0e-12 || std::fabs (static_cast<double> (q2) - resonanceQ) >= 1.0e-12)
        {
            cutoffHz = f2;
            resonanceQ = q2;
            updateCore();
        }
        // A running output gain ramp is ended too. outputGain itself takes the target at the next
        // takeOutputTerms.
        auto& gain = smoothers[outputGainSmoother];
        gain.current = gain.target;
        gain.counter = 0;
        resetPending = 0;
        return;
    }

    // Changes the ramp alone; cutoffHz, resonanceQ and the core follow when takeCutoffAndQ next
    // runs.
    const auto retarget = [] (SemFilterSmoother& s, const float v) {
        if (! s.initialised)
        {
            s.jumpTo (v);
            return;
        }
        // Lets the caller repeat the same values without restarting a running ramp.
        if (SemFilterSmoother::approximatelyEqual (v, s.target))
            return;
        s.target = v;
        if (s.steps > 0)
        {
            s.counter = s.steps;
            // Measured from the current value, so a new target in mid-ramp causes no jump and
            // takes the full length again. From 1000 to 2000 Hz in 4800 steps is about 0.21 Hz per
            // sample.
            s.delta = (v - s.current) / static_cast<float> (s.steps);
        }
        else
        {
            s.current = v;
            s.counter = 0;
        }
    };
    retarget (cutoff, f);
    retarget (resonance, q);
}

// Without this the next take function would put the ramp's old value back over the member. An
// unset ramp stays unset, so its first value is still taken at once.
void SpecWrappedSemFilter::syncSmoother (const int index, const float value) noexcept
{
    auto& s = smoothers[static_cast<std::size_t> (index)];
    if (s.initialised)
        s.jumpTo (value);
}

void SpecWrappedSemFilter::jumpSmoother (const int index, const float value) noexcept
{
    if (index < 0 || index >= numSmoothers || ! std::isfinite (value))
        return;
    smoothers[static_cast<std::size_t> (index)].jumpTo (value);
    // Refreshes just the group the ramp belongs to; bias, drive, amount and character share the
    // last branch.
    if (index == cutoffSmoother || index == resonanceSmoother)
        takeCutoffAndQ();
    else if (index == morphSmoother || index == mixSmoother || index == outputGainSmoother)
        takeOutputTerms();
    else
        takeDriveTerms();
}

void SpecWrappedSemFilter::setBias (const float b) noexcept
{
    if (! std::isfinite (b))
        return;
    bias = b;
    syncSmoother (biasSmoother, b);
    updateShaping();
}

// Only records the flag: step and processBlock do not test it, sameDesign compares it and
// isEnabled hands it out.
void SpecWrappedSemFilter::setEnabled (const bool shouldBeEnabled) noexcept
{
    enabled = shouldBeEnabled ? 1 : 0;
}

void SpecWrappedSemFilter::setCutoffHz (const float hz) noexcept
{
    if (! std::isfinite (hz))
        return;
    cutoffHz = std::min (std::max (hz, minimumCutoffHz), maxCutoffHz);
    // The ramp gets the unlimited value; takeCutoffAndQ limits it when it is read back.
    syncSmoother (cutoffSmoother, hz);
    updateCore();
}

void SpecWrappedSemFilter::setResonanceQ (const float q) noexcept
{
    if (! std::isfinite (q))
        return;
    resonanceQ = q;
    syncSmoother (resonanceSmoother, q);
    updateCore();
}

void SpecWrappedSemFilter::setMorph (const float amount) noexcept
{
    if (! std::isfinite (amount))
        return;
    morph = amount;
    syncSmoother (morphSmoother, amount);
    updateMorphWeights();
}

// Needs no refresh because output reads wetMix directly; takeOutputTerms later clamps it to 0 to
// 1.
void SpecWrappedSemFilter::setWetMix (const float mix) noexcept
{
    if (! std::isfinite (mix))
        return;
    wetMix = mix;
    syncSmoother (mixSmoother, mix);
}

// Scales the input from the next step on, while driveGain follows at the next takeDriveTerms.
void SpecWrappedSemFilter::setInputGain (const float gain) noexcept
{
    if (! std::isfinite (gain))
        return;
    inputGain = gain;
    syncSmoother (driveSmoother, gain);
}

void SpecWrappedSemFilter::setOutputGain (const float gain) noexcept
{
    if (! std::isfinite (gain))
        return;
    outputGain = gain;
    syncSmoother (outputGainSmoother, gain);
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
    syncSmoother (driveAmountSmoother, amount);
    updateShaping();
}

// Has no ramp of its own, so the value holds until takeDriveTerms derives driveGain from the input
// gain again.
void SpecWrappedSemFilter::setDriveGain (const float gain) noexcept
{
    if (! std::isfinite (gain))
        return;
    driveGain = gain;
    updateShaping();
}

void SpecWrappedSemFilter::setCharacter (const float amount) noexcept
{
    if (! std::isfinite (amount))
        return;
    character = amount;
    syncSmoother (characterSmoother, amount);
    updateShaping();
}

// With zero iterations solveHigh returns the linear solution, and the saturated feedback then
// shows in the allpass output alone.
void SpecWrappedSemFilter::setNewtonIterations (const int iterations) noexcept
{
    core.coefficients.newtonIterations = std::max (0, iterations);
}

void SpecWrappedSemFilter::setSmootherValue (const int index, const float value) noexcept
{
    jassert (index >= 0 && index < numSmoothers);
    // jassert acts in debug builds only, so the range is tested again before the index is used.
    if (index < 0 || index >= numSmoothers)
        return;
    auto& smoother = smoothers[static_cast<std::size_t> (index)];
    smoother.setValue (value);
    // A running ramp reaches its parameter through processBlock or advanceSmoothers; a value taken
    // at once has no later step to carry it, so it is passed on here.
    if (smoother.isRamping())
        return;
    if (index == cutoffSmoother || index == resonanceSmoother)
        followSmoothers();
    else if (index == morphSmoother || index == mixSmoother || index == outputGainSmoother)
        takeOutputTerms();
    else
        takeDriveTerms();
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
    // The derived terms are refreshed once, after all ramps have moved, so the core does not see a
    // mix of old and new values.
    if (any)
    {
        followSmoothers();
        takeDriveTerms();
        takeOutputTerms();
    }
    return any;
}

void SpecWrappedSemFilter::followSmoothers() noexcept
{
    takeCutoffAndQ();
}

const SemFilterSmoother& SpecWrappedSemFilter::getSmoother (const int index) const noexcept
{
    jassert (index >= 0 && index < numSmoothers);
    // The clamp keeps the reference valid in release builds too: an index of -1 gives the cutoff
    // ramp and 9 the character ramp.
    return smoothers[static_cast<std::size_t> (std::clamp (index, 0, numSmoothers - 1))];
}

bool SpecWrappedSemFilter::isSmoothing() const noexcept
{
    return std::any_of (smoothers.begin(), smoothers.end(), [] (const SemFilterSmoother& s) { return s.isRamping(); });
}
} // namespace core
