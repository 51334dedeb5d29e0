/*
 * Runs one tone band as one of seven processors picked by a mode number: nonlinear stages, matched
 * sections, a shelf, two SEM filters, two kinds of ladder or a kernel. Settings enter through
 * updateSettings, which fixes the sample rate and ramp length first, then aims the output gain and
 * lets the apply step for the type write coefficients into the members. process reads those
 * members, filters the buffer in place through the matching routine and ends with the output gain
 * shared by the modes. setSingleSection is a shorter way in that loads one section directly. Both
 * paths meet in the same unlocked members, so settings and audio calls have to follow one another,
 * not overlap.
 */
#include "dsp/tone/ToneBand.h"

#include "dsp/filters/LinearRamp.h"
#include "dsp/tone/ToneBandDesignApi.h"
#include "dsp/tone/ToneBandKernelsApi.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <complex>

namespace Tessel2
{
namespace
{
    using core::dsp::modern_filter_detail::AnalogSection;

    constexpr double pi = 3.141592653589793;
    constexpr double defaultShape = 2.565099660323728;
    constexpr float twoPiFloat = 6.2831855f;

    /** [0, 1], with NaN and infinities giving 0. */
    double unitClamp (const float v) noexcept
    {
        return std::isfinite (v) ? std::clamp (static_cast<double> (v), 0.0, 1.0) : 0.0;
    }

    // Drive as decibels above unity: 2 gives about 6.02 dB. Anything from 1 downwards, negative
    // values included, is raised to 1 and gives 0, so the logarithm never sees zero.
    double driveDb (const float drive) noexcept
    {
        return std::isfinite (drive) ? 20.0 * std::log10 (std::max (static_cast<double> (drive), 1.0)) : 0.0;
    }

    // The sign of the bias is dropped because an offset either way counts as the same loss in the
    // level estimate.
    double absoluteBias (const float bias) noexcept
    {
        return std::isfinite (bias) ? std::abs (static_cast<double> (bias)) : 0.0;
    }

    /** The level change of a mode-1 or mode-2 design: its structure's offset, or the loss its
        character and resonance bring. */
    double designLevelChange (const ToneBandDesign& d, const bool withCharacter) noexcept
    {
        // Structures 2 to 4 have a fixed offset that is returned whatever the character holds, so
        // it also applies to plain sections, which call this with withCharacter false.
        switch (d.structure)
        {
            case 2: return -3.0;
            case 3: return -6.0;
            case 4: return 2.0;
            default: break;
        }

        double z = 0.0, a = 2.5, y = 0.0, x = 0.0, m = 0.0;
        // Kind 4 has its own weights; the other kinds use only the amount weight of 2.5, which
        // acts through the resonance, and the remaining terms vanish.
        if (d.character.kind == 4)
        {
            z = 0.35;
            a = 3.0;
            y = 0.5;
            x = 1.0;
            m = 1.0;
        }
        // Sections carry no character: with no amount, drive, bias or second amount the change is 0.
        if (! withCharacter)
            return 0.0;
        // Maps q from 0.7071 to 8 onto 0 to 1, so a design at or below 0.7071 loses nothing
        // through resonance. For kind 4 with drive 2, amount 0.5, q 8 and no bias or second
        // amount, the sum is -2.11 - 1.5 - 0.125, about -3.7 dB.
        const double v = unitClamp ((d.q - 0.70710677f) / 7.2928934f);

        const double driveTerm = driveDb (d.character.drive);
        const double t = unitClamp (d.character.amount);
        const double b = absoluteBias (d.character.bias);
        const double e = unitClamp (d.character.secondAmount);
        return -z * driveTerm - a * t * v * v - y * t * t - x * t * b - m * e * e;
    }

    // Estimates the SEM level change in dB from an offset for the morph region, less terms for
    // drive, resonance, amount and second amount. The morph splits at 0.25 and 0.75, and only the
    // middle region looks at the tap. With morph 0 and drive 2 and the rest at zero, the result is
    // 1 - 0.62 * 6.02, about -2.7 dB.
    double semLevelChange (const ToneBandSettings& s) noexcept
    {
        const float morph = s.semMorph;
        double u, a, y;
        // A non-finite morph joins the lowest region, matching applySemFilters, where unitClamp
        // turns it into 0.
        if (! std::isfinite (morph) || morph < 0.25f)
        {
            u = 1.0;
            a = 4.0;
            y = 0.5;
        }
        else if (morph > 0.75f)
        {
            u = 0.5;
            a = 2.5;
            y = 0.5;
        }
        else if (s.semTap == 1)
        {
            u = 3.0;
            a = 5.0;
            y = 0.75;
        }
        else
        {
            u = 0.5;
            a = 2.0;
            y = 0.5;
        }
        constexpr double z = 0.62, m = 0.5;
        const double d = driveDb (s.semDrive);
        const double v = unitClamp (s.semResonance);
        const double t = unitClamp (s.semAmount);
        const double e = unitClamp (s.semSecondAmount);
        return u - z * d - a * t * v * v - y * t * t - m * e * e;
    }

    // Fixed dB offset for each ladder response; responses 1 and 4, and numbers outside the list,
    // are taken as level-neutral.
    double ladderLevelChange (const int response) noexcept
    {
        switch (response)
        {
            case 0: return -1.0;
            case 2: return 3.0;
            case 3: return 0.4;
            case 5: return 3.0;
            default: return 0.0;
        }
    }

    /** The extra damping that keeps a section's resonance where its poles put it. */
    double poleDamping (const double a1, const double a2) noexcept
    {
        // The two roots are the denominator's values at DC and at half the sample rate, so both
        // have to be positive, as they are for stable poles.
        double t = (1.0 - a2) / (std::sqrt (1.0 + a1 + a2) * std::sqrt (1.0 - a1 + a2));
        // Above the square root of 2 the value is folded back: 2 becomes 1 / (0.7071 + 1), about
        // 0.586. Both branches give 1.4142 at the boundary, so damping does not jump as a setting
        // sweeps across it. The negated test also sends NaN this way, and it comes out as NaN.
        if (! (t <= 1.4142135623730951))
            t = (2.0 / t) / (std::sqrt (std::max (0.0, 1.0 - 2.0 / (t * t))) + 1.0);
        return t;
    }

    /** One section sample in double precision; `s1`, `s2` are the state of one lane. */
    inline double tickSection (const ToneBandSectionCoefficients& c, double& s1, double& s2, const double x) noexcept
    {
        // Form 4 updates its two states through a matrix and reads them differently from the other
        // forms. The same state numbers therefore mean different things in each, which is why
        // installSection clears them on a change into or out of form 4.
        if (c.form == 4)
        {
            const double e = x - s1;
            const double y = c.d0 * x + c.c1 * s1 + c.c2 * s2;
            // Output and new first state are both taken from the old second state, so they have to
            // be computed before s2 is overwritten.
            const double n1 = s1 + c.a11 * e - c.a12 * s2;
            s2 = c.a22 * s2 - c.a12 * e;
            s1 = n1;
            return y;
        }

        const double t = c.coupled ? c.cross * s1 + s2 : s2;
        const double hp = c.hpGain * (x - s1 - c.fb * t);
        const double y = c.out1 * s1 + c.outHp * (c.mix2 * t + hp);
        // The coupled update of s2 needs the first state as it was before this sample, so it is
        // saved before s1 moves on.
        const double oldS1 = s1;
        s1 = s1 + c.g1 * hp;
        // The second state changes sign on every sample as part of the recursion; the minus cannot
        // be dropped without changing the filter.
        s2 = c.coupled ? -(s2 + c.g2x * hp + c.k2 * oldS1) : -(s2 + c.g2 * hp);
        return y;
    }

    // Narrows the value handed from one section to the next to float precision while the section
    // states stay in double.
    inline double roundToFloat (const double v) noexcept
    {
        return static_cast<double> (static_cast<float> (v));
    }

    // Shifts from the oldest entry down, so no value is overwritten before it has been copied;
    // history[0] is then the newest sample at the doubled rate.
    inline void pushHistory (ToneBandOversamplingMemory& m, const float v) noexcept
    {
        m.history[4] = m.history[3];
        m.history[3] = m.history[2];
        m.history[2] = m.history[1];
        m.history[1] = m.history[0];
        m.history[0] = v;
    }

    // Weights 1, 4, 6, 4, 1 over 16 add up to 1, so a constant passes unchanged, while a signal
    // alternating in sign at the doubled rate sums to 1 - 4 + 6 - 4 + 1 = 0 and is removed.
    inline float decimate (const ToneBandOversamplingMemory& m) noexcept
    {
        const auto& h = m.history;
        return (h[0] + 4.0f * h[1] + 6.0f * h[2] + 4.0f * h[3] + h[4]) * 0.0625f;
    }

    // Runs one sample through a stage, at twice the rate if the stage asks for it. The midpoint
    // between the previous and current input goes first and the current input second, since the
    // stage is recursive and must see them in time order. The filter's centre tap then falls on
    // the result for the previous input, so an oversampled stage delays by one sample.
    float stageOutput (ToneBandStage& stage, const float x) noexcept
    {
        if (! stage.isOversampled())
            return processStage (stage, x);
        auto& m = stage.monoOversampling;
        pushHistory (m, processStage (stage, (m.previousInput + x) * 0.5f));
        pushHistory (m, processStage (stage, x));
        m.previousInput = x;
        return decimate (m);
    }

    // Two-channel counterpart of stageOutput, with the same order of midpoint, then full sample.
    // Its oversampling memory is separate from the mono one, so mono and stereo blocks do not
    // continue each other's history.
    void stageOutputPair (ToneBandStage& stage, float& x0, float& x1) noexcept
    {
        if (! stage.isOversampled())
        {
            processStagePair (stage, x0, x1);
            return;
        }
        auto& m0 = stage.pairOversampling[0];
        auto& m1 = stage.pairOversampling[1];
        float mid0 = (m0.previousInput + x0) * 0.5f;
        float mid1 = (m1.previousInput + x1) * 0.5f;
        processStagePair (stage, mid0, mid1);
        pushHistory (m0, mid0);
        pushHistory (m1, mid1);
        // processStagePair overwrites its arguments, so it works on copies; the untouched x0 and
        // x1 are still needed as the previous inputs of the next call.
        float full0 = x0, full1 = x1;
        processStagePair (stage, full0, full1);
        pushHistory (m0, full0);
        pushHistory (m1, full1);
        m0.previousInput = x0;
        m1.previousInput = x1;
        x0 = decimate (m0);
        x1 = decimate (m1);
    }

    /** Natural frequency (Hz, at fs) and Q of an analog section of the bilinear variable. */
    struct SectionTuning
    {
        float frequencyHz;
        float q;
    };

    // Reads frequency and Q from the denominator, whose coefficients are stored from the highest
    // power down. For order 2, w is sqrt(a0 / a2) and Q is sqrt(a2 * a0) / |a1|, so 1, 1.4142, 1
    // gives w = 1 and Q = 0.7071. Order 1 keeps Q at 0.5, and degenerate coefficients keep the
    // defaults instead of producing infinities.
    SectionTuning tuningOf (const AnalogSection& a, const float fallbackHz, const double fs) noexcept
    {
        float w = 1.0f;
        float q = 0.5f;
        if (a.order == 2)
        {
            const float a2 = a.den[0], a1 = a.den[1], a0 = a.den[2];
            if (a2 > 0.0f && a0 > 0.0f)
                w = std::sqrt (a0 / a2);
            const float product = a2 * a0;
            if (std::isnormal (product) && product > 0.0f && std::abs (a1) > 1e-12f)
            {
                const float candidate = std::sqrt (product) / std::abs (a1);
                if (std::isnormal (candidate) && candidate > 0.0f)
                    q = candidate;
            }
        }
        else
        {
            const float a1 = a.den[0], a0 = a.den[1];
            if (std::abs (a1) > 1e-12f)
                w = std::abs (a0 / a1);
        }

        float f = fallbackHz;
        if (std::isnormal (w) && w > 0.0f && fs > 0.0)
        {
            // Undoes the bilinear warping w = 2 tan(pi f / fs). A w of 2 gives atan(1) = pi / 4
            // and so a quarter of the sample rate, 12 kHz at 48 kHz. A result that is zero,
            // subnormal or not finite leaves the fallback frequency in place.
            const float candidate = static_cast<float> (fs) * 2.0f * std::atan (w / 2.0f) / twoPiFloat;
            if (std::isnormal (candidate) && candidate > 0.0f)
                f = candidate;
        }
        return { f, q };
    }
} // namespace

// The shelf and both SEM filters are built from the member spec, not from the parameter, which has
// been moved from by then. Members are initialised in order of declaration, so spec has to be
// declared ahead of them.
ToneBand::ToneBand (std::shared_ptr<core::SpecWrapper> specToUse)
    : spec (std::move (specToUse)),
      shelf (spec),
      semFilters { core::SpecWrappedSemFilter { spec }, core::SpecWrappedSemFilter { spec } }
{
    // Both ladders keep state for the channel pair from the start, so that applying their
    // settings never allocates on the band's thread.
    ladder.channelStates.assign (2, {});
    coupledLadder.channelStates.assign (2, {});
    // No coefficient glide runs: target = current, and the shelf's schedule names no records.
    shelf.setSchedule ({}, 1);
    sarkkaKernel.registerWithWorker();
}

// Returns the band to rest and to mode 0, in which process leaves the audio unchanged until
// settings or a single section are applied. The ramp length and its sample rate are kept, since
// they depend only on the rate.
void ToneBand::reset() noexcept
{
    for (auto& stage : stages)
        stage.clearState();
    stageCount = 0;
    for (auto& section : sections)
        section.clearState();
    activeSectionCount = 0;
    shelf.reset();
    for (auto& filter : semFilters)
        filter.reset();
    for (auto& state : ladder.channelStates)
        state = {};
    for (auto& state : coupledLadder.channelStates)
        state = {};
    sarkkaKernel.reset();
    kernelApplied = {};

    // Forces the next updateSettings to apply in full, even when it brings the same settings as
    // before the reset.
    hasApplied = false;
    mode = 0;
    schedule.index = 0;
    schedule.counter = 0;
    sectionCount = 0;
    // The gain jumps to unity with no ramp, because the filter states have just been cleared as
    // well.
    outputGain.current = 1.0f;
    outputGain.target = 1.0f;
    outputGain.remaining = 0;
}

void ToneBand::clearSchedule() noexcept
{
    schedule = {};
}

// Sets the gain ramp to 25 ms in whole samples, 1200 at 48 kHz and 1102 at 44.1 kHz. It acts only
// when the rate moves by more than half a hertz. A ramp in progress is finished at once, because
// its remaining count and step were worked out for the old rate.
void ToneBand::takeRampLength (const double fs) noexcept
{
    if (std::abs (rampSampleRate - fs) > 0.5)
    {
        const double length = std::floor (0.025 * fs);
        // The clamp keeps the conversion to int in range; a length of 0 makes later gain changes
        // immediate.
        outputGain.length = std::isfinite (length) ? static_cast<int> (std::clamp (length, 0.0, 2147483647.0)) : 0;
        outputGain.current = outputGain.target;
        outputGain.remaining = 0;
        rampSampleRate = fs;
    }
}

// Applies settings only when they or the rate differ from those last applied. Skipped settings are
// not stored, so a slow drift is measured against the last applied values and takes effect once it
// adds up to more than the tolerance.
void ToneBand::updateSettings (const ToneBandSettings& s, const double fs) noexcept
{
    if (hasApplied && std::abs (fs - appliedSampleRate) <= 0.5 && ToneBandSettings::approximatelyEquals (appliedSettings, s))
        return;

    clearSchedule();
    // The rate and ramp length have to be in place before applySettings, because the designs read
    // sampleRate and a new gain ramp reads its length.
    sampleRate = fs;
    takeRampLength (fs);
    applySettings (s);
    appliedSettings = s;
    appliedSampleRate = fs;
    hasApplied = true;
}

// Loads a single matched section without going through ToneBandSettings, using structure 0, no Q
// correction and zero for the extra damping. The output gain glides back to unity, since no
// compensation applies to this path.
void ToneBand::setSingleSection (const int responseType, const float frequencyHz, const float q, const float gainDb,
                                 const double fs) noexcept
{
    clearSchedule();
    sampleRate = fs;
    // What is installed no longer matches appliedSettings, so the next updateSettings must not be
    // skipped as unchanged.
    hasApplied = false;
    takeRampLength (fs);

    if (! core::dsp::isSameRampTarget (outputGain.target, 1.0f))
    {
        if (outputGain.length <= 0)
        {
            outputGain.current = outputGain.target = 1.0f;
            outputGain.remaining = 0;
        }
        else
        {
            outputGain.target = 1.0f;
            outputGain.remaining = outputGain.length;
            outputGain.step = (1.0f - outputGain.current) / static_cast<float> (outputGain.length);
        }
    }

    mode = 2;
    sectionCount = 1;
    setDesign (0, responseType, 0, 0, frequencyHz, q, gainDb, 0.0f, 2.5650997f);
    activeSectionCount = std::min<std::size_t> (sectionCount, 4);
}

// Turns the estimated level change into a linear gain, limited to the range from -18 to +3 dB. A
// change of -6 dB gives about 0.501, and anything below -18 dB gives 0.1259. Without compensation,
// and for types 3 and 7, the gain is unity.
float ToneBand::outputGainTargetFor (const ToneBandSettings& s) noexcept
{
    if (s.gainCompensation != 1)
        return 1.0f;

    double change = 0.0;
    switch (s.type)
    {
        case 1: change = designLevelChange (s.designA, true); break;
        case 2: change = designLevelChange (s.designB, false); break;
        case 4: change = semLevelChange (s); break;
        case 5: change = ladderLevelChange (s.ladder.response); break;
        case 6: change = 3.0; break;
        default: return 1.0f;
    }
    if (change < -18.0)
        return 0.12589253f;
    return static_cast<float> (std::pow (10.0, 0.05 * std::min (change, 3.0)));
}

// Starts a linear ramp from wherever the gain is now, so retargeting in mid-ramp causes no step. A
// repeat of the current target is ignored; restarting would stretch the glide each time settings
// arrive. Going from 1 to 0.5 over 1200 samples steps by about -0.000417.
void ToneBand::retargetOutputGain (const float value) noexcept
{
    if (core::dsp::isSameRampTarget (outputGain.target, value))
        return;
    if (outputGain.length < 1)
    {
        outputGain.current = outputGain.target = value;
        outputGain.remaining = 0;
        return;
    }
    outputGain.target = value;
    outputGain.remaining = outputGain.length;
    outputGain.step = (value - outputGain.current) / static_cast<float> (outputGain.length);
}

// Aims the gain, selects the processor and lets the matching apply step write its coefficients.
// Changing the type does not in itself clear the states of the processor being entered; where
// states are cleared, the apply steps decide it.
void ToneBand::applySettings (const ToneBandSettings& s) noexcept
{
    retargetOutputGain (outputGainTargetFor (s));
    mode = s.type;

    switch (s.type)
    {
        case 1:
            designStages (*this, s.designA);
            break;
        case 2:
            applySections (s);
            break;
        case 3:
            // Designs at the spec's rate and replaces the coefficients at once; the states carry on
            // and no coefficient schedule runs.
            shelf.setDesign (s.shelf);
            break;
        case 4:
            applySemFilters (s);
            break;
        case 5:
            applyLadder (s);
            break;
        case 6:
            applyCoupledLadder (s);
            break;
        case 7:
            applyKernel (s);
            break;
        default:
            break;
    }
}

// Puts a design into a section while keeping its states where the old and new forms can share
// them. If the coefficients are refused, the section goes on with what it had.
void ToneBand::installSection (const std::size_t slot, const MatchedSectionDesign& design, const int structure,
                               const int qCorrection) noexcept
{
    auto& section = sections[slot];
    const auto crossesStateMatrixForm = [] (const int before, const int after) { return (before == 4) != (after == 4); };

    // Structures other than 1 and 2 are treated as 0.
    const int s = structure == 2 ? 2 : (structure == 1 ? 1 : 0);
    if (s != section.structure)
    {
        section.structure = s;
        if (section.valid)
        {
            const int before = section.coefficients.form;
            // On a change of structure the design already loaded is converted first. If the new
            // design is then refused below, the section still runs the old one in the structure it
            // now claims to have.
            if (ToneBandSection::setCoefficients (section.coefficients, section.coefficients.head, s))
            {
                if (crossesStateMatrixForm (before, section.coefficients.form))
                    section.clearState();
                section.valid = true;
            }
        }
    }

    MatchedSectionDesign d = design;
    // With the correction on, the damping carried by the design is replaced by one derived from
    // its poles, so the caller's extra damping has no effect.
    if (qCorrection == 1)
        d.damping = poleDamping (d.a1, d.a2);

    // Read again here because the conversion above may already have changed the form.
    const int before = section.coefficients.form;
    if (! ToneBandSection::setCoefficients (section.coefficients, d, section.structure))
        return;
    if (crossesStateMatrixForm (before, section.coefficients.form))
        section.clearState();
    section.valid = true;
}

// Designs one matched section at the member sampleRate, which callers have to set beforehand.
// Slots past the four available are ignored, and response types outside 1 to 9 become 0.
void ToneBand::setDesign (const std::size_t slot, const int responseType, const int structure, const int qCorrection,
                          const float frequencyHz, const float q, const float gainDb, const float x, const float shape) noexcept
{
    if (slot > 3)
        return;
    const int type = responseType >= 1 && responseType <= 9 ? responseType : 0;
    installSection (slot, designMatchedSection (type, sampleRate, frequencyHz, q, gainDb, x, shape), structure, qCorrection);
}

// Chooses between three ways of filling the sections: the allpass bell for a dynamic section, one
// matched section when there is no prototype, or a cascade derived from an analog prototype. A
// prototype that yields no sections falls back to the single matched section, so the band does not
// end up with an empty cascade.
void ToneBand::applySections (const ToneBandSettings& s) noexcept
{
    const auto& d = s.designB;
    if (s.dynamicSection == 1)
    {
        applyAllpassBell (s);
        return;
    }

    sectionCount = 0;
    const auto designOneSection = [&] {
        sectionCount = 1;
        setDesign (0, d.responseType, s.sectionStructure, s.qCorrection, d.frequencyHz, d.q, d.gainDb, s.sectionX, s.sectionShape);
        activeSectionCount = std::min<std::size_t> (sectionCount, 4);
    };

    if (d.prototype == 0)
    {
        designOneSection();
        return;
    }

    std::array<AnalogSection, 4> analog {};
    const std::size_t n = std::min<std::size_t> (designAnalogSections (d.responseType, d.prototype, d.prototypeParams(), sectionDesignScratch,
                                                                       analog, 2, d.frequencyHz, d.gainDb, sampleRate, d.q),
                                                 4);
    // Set before the cascade is built, since both builders copy it into activeSectionCount when
    // they finish.
    sectionCount = n;
    if (n == 0)
    {
        designOneSection();
        return;
    }

    const std::span<const AnalogSection> designed (analog.data(), n);
    if (d.prototype == 4 || d.prototype == 5)
        applyImaginaryZeroSections (s, designed);
    else
        redesignSections (s, designed);
}

// Takes only the frequency and Q of each analog section and designs a matched section of the
// requested response type with them. The analog numerators are not used, which is why prototypes 4
// and 5 go through applyImaginaryZeroSections instead.
void ToneBand::redesignSections (const ToneBandSettings& s, const std::span<const AnalogSection> analog) noexcept
{
    const auto& d = s.designB;
    for (std::size_t i = 0; i < analog.size(); ++i)
    {
        const auto tuning = tuningOf (analog[i], d.frequencyHz, sampleRate);
        setDesign (i, d.responseType, s.sectionStructure, s.qCorrection, tuning.frequencyHz, tuning.q, d.gainDb, s.sectionX,
                   s.sectionShape);
    }
    activeSectionCount = sectionCount;
}

// Builds matched sections that keep the zeros of the analog prototype. All records are worked out
// first, then the whole cascade is normalised at one reference frequency, and only then are the
// sections installed, because the correction depends on every section together.
void ToneBand::applyImaginaryZeroSections (const ToneBandSettings& s, const std::span<const AnalogSection> analog) noexcept
{
    const auto& d = s.designB;
    const double fs = sampleRate;
    const int kind = d.responseType >= 1 && d.responseType <= 9 ? d.responseType : 0;

    double shape = s.sectionShape;
    if (! std::isfinite (shape))
        shape = defaultShape;
    shape = std::max (shape, 1e-9);
    const double v = shape * shape;
    // Position of the default zeros, a double one at z = -w0. The default shape of 2.5651 gives
    // about 0.101, and a shape equal to pi would give 0.
    const double w0 = (pi - shape) / (shape + pi);
    double x = s.sectionX;
    if (! std::isfinite (x))
        x = 0.0;

    std::array<MatchedSectionDesign, 4> records {};
    for (std::size_t i = 0; i < analog.size(); ++i)
    {
        const auto& a = analog[i];
        const auto tuning = tuningOf (a, d.frequencyHz, fs);
        const double f = std::isfinite (tuning.frequencyHz) ? tuning.frequencyHz : 1000.0;
        const double q = std::isfinite (tuning.q) ? tuning.q : 0.7071067811865476;
        // Damping ratio from Q, so 0.7071 gives 0.7071; first-order sections count as critically
        // damped with 1. The floors keep later divisions finite.
        const double zeta = std::max (a.order == 2 ? 0.5 / std::max (q, 1e-6) : 1.0, 1e-9);

        enum class Zeros { none, dc, imaginary } zeros = Zeros::none;
        double zeroHz = f;
        if (a.order == 2)
        {
            const double b2 = a.num[0], b1 = a.num[1], b0 = a.num[2];
            // Coefficients count as zero relative to the largest of the three, with at least 1 as
            // the scale, so rounding residue is not mistaken for a real zero.
            const double tol = std::max ({ std::abs (b0), std::abs (b1), std::abs (b2), 1.0 }) * 1e-8;
            // Only the constant term is left, so the analog section has no finite zeros.
            // Numerators that fit none of the tests, and first-order sections, are handled the
            // same way.
            if (std::abs (b2) <= tol && std::abs (b1) <= tol)
                zeros = Zeros::none;
            else if (const auto found = imaginaryZeroFrequency (a); found.found)
            {
                zeros = Zeros::imaginary;
                const double candidate = fs * 2.0 * std::atan (static_cast<double> (found.frequency) / 2.0) / (2.0 * pi);
                zeroHz = std::isnormal (candidate) && candidate > 0.0 ? candidate : f;
            }
            else if (std::abs (b0) <= tol && std::abs (b1) <= tol && std::abs (b2) > tol)
                zeros = Zeros::dc;
        }

        auto& r = records[i];
        r.kind = kind;
        const double k = fs / std::max (f, 1e-6);
        // The middle argument is 0 for a damping ratio of 0.7071 and reaches -1 at zero damping. k
        // is the ratio of sample rate to frequency, 48 for 1 kHz at 48 kHz.
        const auto poles = matchedSectionPair (k * k, 2.0 * zeta * zeta - 1.0, v);
        r.a1 = poles[0];
        r.a2 = poles[1];
        const double ii = 1.0 + r.a1 + r.a2;
        const double jj = 1.0 - r.a1 + r.a2;
        // Root of the denominator at half the sample rate over the denominator at DC; poles
        // centred on a quarter of the rate, where a1 is 0, give 1. Unusable values also fall back
        // to 1.
        r.frequencyTerm = std::isnormal (ii) && ii > 0.0 && std::isfinite (jj) && jj >= 0.0 ? std::max (1e-9, std::sqrt (jj / ii)) : 1.0;
        switch (zeros)
        {
            case Zeros::dc:
                // A double zero at DC is (1 - 1/z) squared, which expands to 1, -2, 1.
                r.b1 = -2.0;
                r.b2 = 1.0;
                r.zeroAtDc = true;
                break;
            case Zeros::imaginary:
            {
                const double kz = fs / std::max (zeroHz, 1e-6);
                // The same helper as for the poles, with -1 as the undamped case, so the zeros
                // stay on the unit circle and the notch keeps its depth.
                const auto numerator = matchedSectionPair (kz * kz, -1.0, v);
                r.b1 = numerator[0];
                r.b2 = numerator[1];
                break;
            }
            case Zeros::none:
                r.b1 = 2.0 * w0;
                r.b2 = w0 * w0;
                break;
        }
        r.gain = 1.0;
        // The extra damping is held between 0 and twice the damping ratio, for example at most
        // 1.414 for a Q of 0.7071.
        r.damping = x < 0.0 ? 0.0 : std::min (x, 2.0 * std::max (zeta, 0.0));
    }

    // Frequency at which the cascade is brought to unity: the set frequency for response 2, just
    // under half the rate for response 1 (23.52 kHz at 48 kHz), and DC otherwise.
    const double referenceHz = d.responseType == 2 ? std::max (static_cast<double> (d.frequencyHz), 0.0)
                             : d.responseType == 1 ? std::max (0.49 * fs, 1.0)
                                                   : 0.0;
    if (fs > 0.0 && ! analog.empty())
    {
        const std::complex<double> zi = std::polar (1.0, -2.0 * pi * referenceHz / fs);
        std::complex<double> product = 1.0;
        for (std::size_t i = 0; i < analog.size(); ++i)
        {
            const auto& r = records[i];
            const auto den = 1.0 + r.a1 * zi + r.a2 * zi * zi;
            if (std::abs (den) <= 1e-20)
                product = 0.0;
            else
                product *= r.gain * (1.0 + r.a1 + r.a2) * (1.0 + r.b1 * zi + r.b2 * zi * zi) / den;
        }
        const double magnitude = std::abs (product);
        if (std::isfinite (magnitude) && magnitude > 1e-12)
            records[0].gain /= magnitude;
    }

    for (std::size_t i = 0; i < analog.size(); ++i)
        installSection (i, records[i], s.sectionStructure, s.qCorrection);
    activeSectionCount = sectionCount;
}

// Builds a bell from an allpass, so the frequency and bandwidth fix the poles and the gain only
// moves the numerator. Every early return comes before anything is stored, so unusable values
// leave the running section, the counts and the cache as they were.
void ToneBand::applyAllpassBell (const ToneBandSettings& s) noexcept
{
    const auto& d = s.designB;
    const double fs = sampleRate;
    const double w1 = 2.0 * pi * static_cast<double> (d.frequencyHz) / fs;
    const double w2 = 2.0 * pi * static_cast<double> (s.bandwidthHz) / fs;
    const double g = std::pow (10.0, static_cast<double> (d.gainDb) / 20.0);
    const double x = s.sectionX;

    auto& cache = dynamicSectionCache;
    MatchedSectionDesign design;
    // The key leaves out the gain, so a moving gain reuses the poles and recomputes only the
    // numerator. Exact comparison is enough, as a tiny difference merely costs a new design. NaN
    // never matches and is turned away by the range checks in the other branch.
    if (cache.valid && w1 == cache.w1 && w2 == cache.w2 && s.qCorrection == cache.qCorrection && x == cache.sectionX)
    {
        if (! std::isfinite (g))
            return;
        design = cache.design;
    }
    else
    {
        if (! std::isfinite (w1) || ! std::isfinite (w2) || ! std::isfinite (x) || w1 <= 0.0 || w1 >= pi || w2 <= 0.0 || w2 >= pi)
            return;
        const double t = std::tan (w2 / 2.0);
        // The second pole coefficient comes from the bandwidth alone: 1 kHz at 48 kHz gives t =
        // 0.0655 and k = 0.877. A narrower band moves k towards 1 and the poles towards the unit
        // circle.
        const double k = (1.0 - t) / (1.0 + t);
        if (! (k < 1.0))
            return;
        const double a1 = -(1.0 + k) * std::cos (w1);
        const double i = 1.0 + a1 + k;
        const double j = 1.0 - a1 + k;
        if (! (i > 0.0) || ! (j > 0.0))
            return;
        const double e = (1.0 - k) / std::sqrt (i * j);
        design.kind = 5;
        design.a1 = a1;
        design.a2 = k;
        design.frequencyTerm = std::sqrt (j / i);
        design.damping = x < 0.0 ? 0.0 : std::min (x, 2.0 * e);
        // The same correction as poleDamping, worked out here from e, which is why installSection
        // is later called with its own correction off.
        if (s.qCorrection == 1)
            design.damping = e > 1.4142135623730951 ? (2.0 / e) / (std::sqrt (std::max (0.0, 1.0 - 2.0 / (e * e))) + 1.0) : e;
        design.zeroAtDc = false;
        if (! std::isfinite (design.a1) || ! std::isfinite (design.frequencyTerm) || ! std::isfinite (design.damping))
            return;
    }

    // The gain part: H(z) = ((1 + G) + (1 - G) A(z)) / 2 with the allpass A of the poles.
    const double k = design.a2;
    // Multiplying out H gives these numerator terms, scaled so that the first is 1. With g = 1, n0
    // is 1, b1 equals a1 and b2 equals k, so the numerator cancels the denominator and the section
    // is flat.
    const double n0 = ((1.0 + k) + g * (1.0 - k)) / 2.0;
    const double b1 = design.a1 / n0;
    const double b2 = ((1.0 + k) - g * (1.0 - k)) / 2.0 / n0;
    const double gain = n0 / (1.0 + design.a1 + k);
    if (! std::isfinite (n0) || ! std::isfinite (b1) || ! std::isfinite (b2) || ! std::isfinite (gain))
        return;
    design.b1 = b1;
    design.b2 = b2;
    design.gain = gain;

    // Structure 2 is tried on scratch coefficients first. installSection would already have
    // changed the live section's structure by the time it met a refusal.
    if (s.sectionStructure == 2)
    {
        ToneBandSectionCoefficients check;
        if (! ToneBandSection::setCoefficients (check, design, 2))
            return;
    }

    cache.design = design;
    cache.w1 = w1;
    cache.w2 = w2;
    cache.sectionX = x;
    cache.qCorrection = s.qCorrection;
    cache.valid = true;
    installSection (0, design, s.sectionStructure, 0);
    sectionCount = 1;
    activeSectionCount = 1;
}

// Cleans the SEM settings and gives both filters the same values, which the paired processing
// depends on. Amounts and morph are held to 0 to 1 and bias to -1 to 1, while a non-finite drive
// becomes 1 and a negative one 0.
void ToneBand::applySemFilters (const ToneBandSettings& s) noexcept
{
    SemFilterApply values;
    values.cutoffHz = s.semCutoffHz;
    values.q = s.semResonance;
    values.saturationAmount = static_cast<float> (unitClamp (s.semAmount));
    values.secondAmount = static_cast<float> (unitClamp (s.semSecondAmount));
    values.bias = std::isfinite (s.semBias) ? std::clamp (s.semBias, -1.0f, 1.0f) : 0.0f;
    values.drive = std::isfinite (s.semDrive) ? std::max (s.semDrive, 0.0f) : 1.0f;
    // The drive normalisation, 0.5 for a drive of 2, applies only when the band's own gain
    // compensation is off, so the level is not corrected twice.
    values.normalise = s.gainCompensation != 1 && s.semNormalise;
    values.outputGain = values.normalise ? 1.0f / std::max (values.drive, 1.0f) : 1.0f;
    values.character = std::clamp (s.semCharacter, 1, 6);
    values.morph = static_cast<float> (unitClamp (s.semMorph));
    values.tap = s.semTap;
    for (auto& filter : semFilters)
        applySemFilterSettings (filter, values);
}

// Brings both ladders to the current rate, whichever of them is being applied, and clears their
// states, which belong to the old rate. Nothing happens while the rate stays within half a hertz.
void ToneBand::prepareLadders() noexcept
{
    if (std::abs (ladderSampleRate - sampleRate) <= 0.5)
        return;
    const float fs = static_cast<float> (sampleRate);
    // Multiplied by a cutoff in Hz this gives negative radians per sample, about -0.131 for 1 kHz
    // at 48 kHz.
    ladder.cutoffFactor = -twoPiFloat / fs;
    // Sized to two records at construction, so these only clear.
    ladder.channelStates.resize (2);
    std::fill (ladder.channelStates.begin(), ladder.channelStates.end(), std::array<float, 5> {});
    coupledLadder.sampleRate = fs;
    coupledLadder.channelStates.resize (2);
    std::fill (coupledLadder.channelStates.begin(), coupledLadder.channelStates.end(), std::array<float, 8> {});
    ladderSampleRate = sampleRate;
}

void ToneBand::applyLadder (const ToneBandSettings& s) noexcept
{
    // One row of tap weights per response. Rows 0 and 3 pick a single tap; the others sum to 0, so
    // equal signals on all five taps cancel. Rows 1 and 4 follow the expansions of (1 - p) squared
    // and to the fourth power.
    static constexpr std::array<std::array<float, 5>, 6> weights { {
        { 0, 0, 1, 0, 0 },
        { 1, -2, 1, 0, 0 },
        { 0, 0, -1, 1, 0 },
        { 0, 0, 0, 0, 1 },
        { 1, -4, 6, -4, 1 },
        { 0, 0, 1, -2, 1 },
    } };
    static constexpr std::array<float, 6> compensations { 0.5f, 0.0f, 0.5f, 0.5f, 0.0f, 0.5f };

    prepareLadders();
    ladderCutoffHz = s.ladder.cutoffHz;
    ladderResonance = s.ladder.resonance;

    const int r = s.ladder.response;
    // The gains and states change only with the response, so moving the cutoff or resonance does
    // not interrupt the sound. A response outside 0 to 5 is stored and clears the states, but
    // keeps the previous tap gains and compensation.
    if (r != ladder.response)
    {
        if (r >= 0 && r <= 5)
        {
            const auto row = static_cast<std::size_t> (r);
            for (std::size_t i = 0; i < 5; ++i)
                ladder.tapGains[i] = weights[row][i] * 1.2f;
            ladder.compensation = compensations[row];
        }
        ladder.response = r;
        for (auto& state : ladder.channelStates)
            state = {};
    }

    ladder.inputDrive = 1.0f;
    ladder.inputLevel = 1.0f;
    ladder.feedbackDrive = 1.0006f;
    ladder.feedbackLevel = 1.0006f;
    ladder.shaperMode = s.ladder.shaperMode;
    ladder.drive = s.ladder.drive;
    ladder.amount = s.ladder.amount;
    ladder.inputAmount = s.ladder.inputAmount;
    ladder.stageAmount = s.ladder.stageAmount;
    ladder.feedbackAmount = s.ladder.feedbackAmount;
    ladder.character = s.ladder.character;
    ladder.solveMode = s.ladder.solveMode;
}

void ToneBand::applyCoupledLadder (const ToneBandSettings& s) noexcept
{
    prepareLadders();
    coupledCutoffHz = s.coupledLadder.cutoffHz;
    coupledResonance = s.coupledLadder.resonance;
    coupledLadder.tap = s.coupledLadder.tap;

    // Compared before the new values are copied in, since afterwards there would be no difference
    // to find. Only the saturation mode and aux flag clear the states; the other settings change
    // while the ladder runs on.
    const bool structureChanged = coupledLadder.saturationMode != s.coupledLadder.saturationMode
                               || coupledLadder.auxFlag != s.coupledLadder.auxFlag;
    coupledLadder.saturationMode = s.coupledLadder.saturationMode;
    coupledLadder.drive = s.coupledLadder.drive;
    coupledLadder.amount = s.coupledLadder.amount;
    coupledLadder.inputAmount = s.coupledLadder.inputAmount;
    coupledLadder.feedbackAmount = s.coupledLadder.feedbackAmount;
    coupledLadder.stageAmount = s.coupledLadder.stageAmount;
    coupledLadder.character = s.coupledLadder.character;
    coupledLadder.auxFlag = s.coupledLadder.auxFlag;
    if (structureChanged)
        for (auto& state : coupledLadder.channelStates)
            state = {};
}

void ToneBand::process (core::dsp::DspBuffer& buffer) noexcept
{
    if (buffer.getNumSamples() <= 0)
        return;
    processModes (buffer);
}

// Runs the selected processor and then the output gain, which also applies in mode 0 so that a
// ramp can finish there.
void ToneBand::processModes (const core::dsp::DspBuffer& view) noexcept
{
    jassert (view.getNumChannels() <= 2);
    if (view.getNumChannels() > 0 && view.getNumSamples() > 0)
    {
        switch (mode)
        {
            case 1: processStages (view); break;
            case 2: processSections (view); break;
            case 3:
            {
                const int channels = view.getNumChannels();
                // The shelf takes at most a pair at once; for one channel the second pointer stays
                // null and the buffer is declared with a single channel.
                float* pair[2] { view.getWritePointer (0), channels > 1 ? view.getWritePointer (1) : nullptr };
                shelf.process (core::dsp::DspBuffer (pair, std::min (channels, 2), view.getNumSamples()));
                for (int c = 2; c < channels; ++c)
                {
                    float* data = view.getWritePointer (c);
                    for (int i = 0; i < view.getNumSamples(); ++i)
                        data[i] = shelf.processSample (data[i]);
                }
                break;
            }
            case 4: processSemFilters (view); break;
            case 5: processLadder (view); break;
            case 6: processCoupledLadder (view); break;
            case 7: processKernel (view); break;
            default: break;
        }
    }
    applyOutputGain (view);
}

// Sends each sample through the whole cascade before taking the next. One channel uses the mono
// states and two use the pair states, so after a change of channel count the stages resume from
// whatever that layout last held.
void ToneBand::processStages (const core::dsp::DspBuffer& view) noexcept
{
    const int channels = view.getNumChannels();
    const int n = view.getNumSamples();
    const std::size_t count = std::min<std::size_t> (stageCount, stages.size());
    if (count == 0)
        return;

    const auto runMono = [&] (float* data) {
        for (int i = 0; i < n; ++i)
        {
            float x = data[i];
            for (std::size_t k = 0; k < count; ++k)
                x = stageOutput (stages[k], x);
            data[i] = x;
        }
    };

    if (channels == 1)
    {
        runMono (view.getWritePointer (0));
        return;
    }

    float* left = view.getWritePointer (0);
    float* right = view.getWritePointer (1);
    for (int i = 0; i < n; ++i)
    {
        float x0 = left[i], x1 = right[i];
        for (std::size_t k = 0; k < count; ++k)
            stageOutputPair (stages[k], x0, x1);
        left[i] = x0;
        right[i] = x1;
    }
    for (int c = 2; c < channels; ++c)
        runMono (view.getWritePointer (c));
}

void ToneBand::processSections (const core::dsp::DspBuffer& view) noexcept
{
    const int channels = view.getNumChannels();
    const int n = view.getNumSamples();
    const std::size_t count = std::min<std::size_t> (activeSectionCount, sections.size());
    if (count == 0)
        return;

    const auto runMono = [&] (float* data) {
        for (int i = 0; i < n; ++i)
        {
            double x = data[i];
            for (std::size_t k = 0; k < count; ++k)
            {
                auto& section = sections[k];
                // The section's state is double but its output is rounded before the next section,
                // and the pair loop below has to do the same to give equal results.
                x = roundToFloat (tickSection (section.coefficients, section.monoState[0], section.monoState[1], x));
            }
            data[i] = static_cast<float> (x);
        }
    };

    if (channels == 1)
    {
        runMono (view.getWritePointer (0));
        clearRunawaySectionStates();
        return;
    }

    // The pair runs the one-channel arithmetic lane by lane (compiled without contraction), so
    // each channel gets exactly what a one-channel block would give it.
    float* left = view.getWritePointer (0);
    float* right = view.getWritePointer (1);
    for (int i = 0; i < n; ++i)
    {
        double x0 = left[i], x1 = right[i];
        for (std::size_t k = 0; k < count; ++k)
        {
            auto& section = sections[k];
            // Index 0 or 1 picks the channel; pairState1 holds the first state of both and
            // pairState2 the second, whereas monoState holds both states of one channel.
            x0 = roundToFloat (tickSection (section.coefficients, section.pairState1[0], section.pairState2[0], x0));
            x1 = roundToFloat (tickSection (section.coefficients, section.pairState1[1], section.pairState2[1], x1));
        }
        left[i] = static_cast<float> (x0);
        right[i] = static_cast<float> (x1);
    }
    for (int c = 2; c < channels; ++c)
        runMono (view.getWritePointer (c));
    clearRunawaySectionStates();
}

void ToneBand::clearRunawaySectionStates() noexcept
{
    // A non-finite sample would otherwise stay in a recursion for good: the block that carried it
    // is lost, but the band starts the next block from rest.
    const auto finite = [] (const std::array<double, 2>& v) { return std::isfinite (v[0]) && std::isfinite (v[1]); };
    // Checks every section rather than just the active ones, once per block, and clears a
    // section's mono and pair states together.
    for (auto& section : sections)
        if (! finite (section.monoState) || ! finite (section.pairState1) || ! finite (section.pairState2))
            section.clearState();
}

// Filters one or two channels and, where possible, steps both filters together. While either
// filter is still moving, each channel is run as its own block instead.
void ToneBand::processSemFilters (const core::dsp::DspBuffer& view) noexcept
{
    const int channels = view.getNumChannels();
    const int n = view.getNumSamples();
    auto& f0 = semFilters[0];
    auto& f1 = semFilters[1];
    float* left = view.getWritePointer (0);

    if (channels == 1)
    {
        processSemFilterBlock (f0, left, n);
        return;
    }

    float* right = view.getWritePointer (1);
    const auto runSeparately = [&] (const int from) {
        processSemFilterBlock (f0, left + from, n - from);
        processSemFilterBlock (f1, right + from, n - from);
    };

    if (isSemFilterMoving (f0) || isSemFilterMoving (f1))
    {
        runSeparately (0);
        return;
    }

    // Both designs are brought up to date before the filters are compared, so that linkable judges
    // the coefficients about to be used.
    refreshSemFilterDesign (f0);
    refreshSemFilterDesign (f1);
    const auto linkable = [&] { return left != nullptr && right != nullptr && semFiltersLinkable (f0, f1); };
    if (! linkable())
    {
        runSeparately (0);
        return;
    }

    bool linked = true;
    for (int i = 0; i < n; ++i)
    {
        // When the paired step declines, the same input samples go through the single steps, so a
        // declined step must leave samples and states untouched. Linking is then tested again, and
        // once it fails the rest of the block runs singly.
        if (linked && stepSemFilterPair (f0, f1, left[i], right[i]))
            continue;
        left[i] = stepSemFilter (f0, left[i]);
        right[i] = stepSemFilter (f1, right[i]);
        if (linked)
            linked = linkable();
    }
}

void ToneBand::processLadder (const core::dsp::DspBuffer& view) noexcept
{
    const int channels = view.getNumChannels();
    const int n = view.getNumSamples();
    const int withState = std::min (channels, static_cast<int> (ladder.channelStates.size()));

    // The paired solver is used only when the ladder really saturates: a solve mode and shaper are
    // chosen, drive is positive and finite, and amount is finite and above 0. Otherwise each
    // channel runs separately.
    const bool saturating = ladder.solveMode != 0 && ladder.shaperMode != 0 && ladder.drive > 0.0f && std::isfinite (ladder.drive)
                         && std::isfinite (ladder.amount) && ladder.amount >= 0.0f && std::min (1.0f, ladder.amount) > 0.0f;
    if (channels >= 2 && withState >= 2 && saturating)
    {
        float* left = view.getWritePointer (0);
        float* right = view.getWritePointer (1);
        for (int i = 0; i < n; ++i)
        {
            float x0 = left[i], x1 = right[i];
            if (processLadderPair (ladder, x0, x1, ladderCutoffHz, ladderResonance))
            {
                left[i] = x0;
                right[i] = x1;
                continue;
            }
            // The pair works on copies, so left[i] and right[i] still hold the input. The rest of
            // the block continues from sample i one channel at a time, and the next block tries
            // the pair again.
            for (int j = i; j < n; ++j)
            {
                left[j] = processLadderSample (ladder, 0, left[j], ladderCutoffHz, ladderResonance);
                right[j] = processLadderSample (ladder, 1, right[j], ladderCutoffHz, ladderResonance);
            }
            return;
        }
        return;
    }

    for (int c = 0; c < withState; ++c)
    {
        float* data = view.getWritePointer (c);
        for (int i = 0; i < n; ++i)
            data[i] = processLadderSample (ladder, c, data[i], ladderCutoffHz, ladderResonance);
    }
}

// Tries the pair for two channels whatever the saturation settings, unlike processLadder, and
// otherwise runs each channel that has a state record.
void ToneBand::processCoupledLadder (const core::dsp::DspBuffer& view) noexcept
{
    const int channels = view.getNumChannels();
    const int n = view.getNumSamples();
    const int withState = std::min (channels, static_cast<int> (coupledLadder.channelStates.size()));

    if (channels >= 2 && withState >= 2)
    {
        float* left = view.getWritePointer (0);
        float* right = view.getWritePointer (1);
        for (int i = 0; i < n; ++i)
        {
            float x0 = left[i], x1 = right[i];
            if (processCoupledLadderPair (coupledLadder, x0, x1, coupledCutoffHz, coupledResonance))
            {
                left[i] = x0;
                right[i] = x1;
                continue;
            }
            // After a declined pair step both channels restart from rest, where processLadder
            // carries its states on, so the single-channel path does not inherit values the pair
            // could not continue from.
            coupledLadder.channelStates[0] = {};
            coupledLadder.channelStates[1] = {};
            for (int j = i; j < n; ++j)
            {
                left[j] = processCoupledLadderSample (coupledLadder, 0, left[j], coupledCutoffHz, coupledResonance);
                right[j] = processCoupledLadderSample (coupledLadder, 1, right[j], coupledCutoffHz, coupledResonance);
            }
            return;
        }
        return;
    }

    for (int c = 0; c < withState; ++c)
    {
        float* data = view.getWritePointer (c);
        for (int i = 0; i < n; ++i)
            data[i] = processCoupledLadderSample (coupledLadder, c, data[i], coupledCutoffHz, coupledResonance);
    }
}

void ToneBand::applyOutputGain (const core::dsp::DspBuffer& view) noexcept
{
    if (outputGain.remaining > 0)
    {
        // Nothing else in the band advances a running ramp, so applyGain has to move the current
        // value and the remaining count forward itself.
        core::dsp::applyGain (outputGain.current, outputGain.target, outputGain.step, outputGain.remaining, view);
        return;
    }
    // A settled gain within a millionth of unity skips the multiplication and leaves the samples
    // bit for bit as they are.
    if (std::abs (outputGain.current - 1.0f) <= 1e-6f)
        return;
    const float gain = outputGain.current;
    for (int c = 0; c < view.getNumChannels(); ++c)
    {
        float* data = view.getWritePointer (c);
        for (int i = 0; i < view.getNumSamples(); ++i)
            data[i] *= gain;
    }
}
} // namespace Tessel2
