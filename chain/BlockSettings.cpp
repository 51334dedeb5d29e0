/*
 * Turns one block's raw parameter values into the settings its stages use.
 * readChainParameterValues copies the values once, and BlockSettings::from converts that copy
 * through per-stage functions that limit their inputs, while tone gains and thresholds pass
 * through as they are. The Wide, unity and ramp helpers keep no state of their own: the caller
 * holds the unity offset and the smoother between calls.
 */
#include "chain/BlockSettings.h"

#include "chain/AuraDrive.h"
#include "chain/NormalChainParameters.h"
#include "dsp/filters/LinearRamp.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
[[nodiscard]] bool isOn (float value) noexcept
{
    return value >= 0.5f;
}
} // namespace

float BlockSettings::bodyAmountFor (const float bodyOn, const float body) noexcept
{
    const float x = isOn (bodyOn) ? body : 0.0f;
    // A negative (or not-a-number) amount counts as none.
    const float u = x > 0.0f ? 1.0f - std::min (1.0f, x) : 1.0f;
    // The divisor runs from 2.5 at u = 0 to 1 at u = 1, so it never reaches zero. For body 0.5, u
    // is 0.5 and the result is 1 - 0.5 / 1.75 = 0.7143.
    return std::clamp (1.0f - u / (2.5f - 1.5f * u), 0.0f, 1.0f);
}

float BlockSettings::midFrequencyFor (const float midEqSelect) noexcept
{
    // Not-a-number is replaced first because the clamp would pass it through. Both curves below
    // give 3200 at 0.5, so the frequency does not jump where they meet.
    const double m = std::isnan (midEqSelect) ? 0.5 : std::clamp (static_cast<double> (midEqSelect), 0.0, 1.0);
    return static_cast<float> (m <= 0.5 ? 800.0 * std::pow (2.0, 4.0 * m) : 3200.0 * std::pow (3.125, 2.0 * (m - 0.5)));
}

TapeEqBank::Parameters BlockSettings::tapeFor (const float tape, const float tapeStyle, const float tapeAmount) noexcept
{
    TapeEqBank::Parameters p;
    p.style = tapeStyle >= 0.0f ? 1.0f - std::min (1.0f, tapeStyle) : 1.0f;
    const float amount = tapeAmount > 0.0f ? std::min (tapeAmount, 100.0f) : 0.0f;
    // The ceiling is reached at 46, so the default of 50 already gives 0.46.
    p.amount = std::min (0.46f, amount / 100.0f);
    p.enabled = isOn (tape);
    p.highLoss = true;
    p.rampChanges = false;
    return p;
}

WideSettings BlockSettings::wideFor (const float wideOn, const float rawAura, const float wide) noexcept
{
    WideSettings s;
    s.enabled = isOn (wideOn);
    const float w = wide > 0.0f ? std::min (wide, 1.0f) : 0.0f;
    const float base = rawAura >= 0.0f ? 1.0f + 0.0499999523f * std::min (1.0f, rawAura) : 1.0f;
    s.width = base + (1.7f - base) * w;
    // The level drops slightly as the width grows: with wide at 1 the width is 1.7 whatever the
    // base, and comp is about 0.9505.
    s.comp = std::max (0.0f, 1.0f - 0.0500000007f * (s.width - 1.0f) / 0.707106769f);
    return s;
}

float BlockSettings::calmAmountFor (const float calm, const float calmMix) noexcept
{
    // The negated comparison also catches not-a-number. A mix of 50 gives 1.5.
    if (! isOn (calm) || ! (calmMix >= 0.0f))
        return 0.0f;
    return std::min (100.0f, calmMix) * 3.0f / 100.0f;
}

BlockSettings BlockSettings::from (const ChainParameterValues& v, const bool hostBypass) noexcept
{
    BlockSettings s;
    s.bypassTarget = hostBypass || isOn (v.normalPass);
    s.bodyAmount = bodyAmountFor (v.bodyOn, v.body);

    // Must be set before wideFor reads it below; it is not clamped here because wideFor limits it
    // itself.
    s.rawAura = isOn (v.toneOn) ? 0.01f * v.boxTone : 0.0f;
    s.tone.lowOn = isOn (v.lowOn);
    s.tone.midOn = isOn (v.midOn);
    s.tone.highOn = isOn (v.highOn);
    s.tone.low = v.low;
    s.tone.mid = v.mid;
    s.tone.high = v.high;
    s.tone.midFrequencyHz = midFrequencyFor (v.midEqSelect);
    s.tone.aura = AuraDrive::amountFor (v.toneOn, v.boxTone);

    s.tape = tapeFor (v.tape, v.tapeStyle, v.tapeAmount);
    s.inputGainTarget = core::DBSmoother::decibelsToGain (v.inGain);
    s.glowAmount = isOn (v.glowOn) ? v.glow : 0.0f;
    s.wide = wideFor (v.wideOn, s.rawAura, v.wide);
    s.calmAmount = calmAmountFor (v.calm, v.calmMix);
    s.silkChoice = v.silk;

    // Multi shares the tone stage's Mid frequency and band switches, so the tone fields have to be
    // filled first.
    s.multi.midFrequencyHz = s.tone.midFrequencyHz;
    s.multi.bandOn = { s.tone.lowOn, s.tone.midOn, s.tone.highOn };
    s.multi.thresholdsDb = { v.multiL, v.multiM, v.multiH };

    s.thickOn = isOn (v.thickOn);
    s.loudOn = isOn (v.loudOn);
    s.tapeOn = isOn (v.tape);
    s.unityOn = isOn (v.unity);
    s.outputGainDb = v.outGain;
    s.truePeak = v.truePeak;
    return s;
}

ChainParameterValues readChainParameterValues (const NormalChainParameters& p) noexcept
{
    using Id = NormalChainParameters::Id;
    ChainParameterValues v;
    v.normalPass = p.plain (Id::normalPass);
    v.stereoLink = p.plain (Id::stereoLink);
    v.dcFilter = p.plain (Id::dcFilter);
    v.inGain = p.plain (Id::inGain);
    v.outGain = p.plain (Id::outGain);
    v.limit = p.plain (Id::limit);
    v.bodyOn = p.plain (Id::bodyOn);
    v.body = p.normalised (Id::body);
    v.releaseHold = p.plain (Id::releaseHold);
    v.wide = p.plain (Id::wide);
    v.silk = static_cast<float> (p.choiceIndex (Id::silk));
    v.low = p.plain (Id::low);
    v.mid = p.plain (Id::mid);
    v.high = p.plain (Id::high);
    v.lowOn = p.plain (Id::lowOn);
    v.midOn = p.plain (Id::midOn);
    v.highOn = p.plain (Id::highOn);
    v.wideOn = p.plain (Id::wideOn);
    v.loudOn = p.plain (Id::loudOn);
    v.midEqSelect = p.plain (Id::midEqSelect);
    v.toneOn = p.plain (Id::toneOn);
    v.boxTone = p.plain (Id::boxTone);
    v.clean = p.plain (Id::clean);
    v.cleanMix = p.plain (Id::cleanMix);
    v.calm = p.plain (Id::calm);
    v.calmMix = p.plain (Id::calmMix);
    v.multiL = p.plain (Id::multiL);
    v.multiM = p.plain (Id::multiM);
    v.multiH = p.plain (Id::multiH);
    v.smooth = p.plain (Id::smooth);
    v.smoothAmount = p.plain (Id::smoothAmount);
    v.tape = p.plain (Id::tape);
    v.tapeStyle = p.plain (Id::tapeStyle);
    v.tapeAmount = p.plain (Id::tapeAmount);
    v.thickOn = p.plain (Id::thickOn);
    v.thickMood = p.plain (Id::thickMood);
    v.thickDrive = p.plain (Id::thickDrive);
    v.thickTone = p.plain (Id::thickTone);
    v.glowOn = p.plain (Id::glowOn);
    v.glow = p.plain (Id::glow);
    v.unity = p.plain (Id::unity);
    v.truePeak = p.truePeakOn();
    return v;
}

void applyWide (const core::dsp::DspBuffer& view, const WideSettings& wide) noexcept
{
    const int n = view.getNumSamples();
    if (! wide.enabled || view.getNumChannels() != 2 || n <= 0)
        return;
    // d + s equals comp, the gain of what both channels share, and d - s equals comp x width, the
    // gain of their difference. At width 1, s is 0 and the channels do not mix.
    const float d = wide.comp * (1.0f + wide.width) * 0.5f;
    const float s = wide.comp * (1.0f - wide.width) * 0.5f;
    float* left = view.getWritePointer (0);
    float* right = view.getWritePointer (1);
    for (int i = 0; i < n; ++i)
    {
        // Both inputs are read before either is overwritten, since each output needs both.
        const float l = left[i];
        const float r = right[i];
        left[i] = d * l + s * r;
        right[i] = s * l + d * r;
    }
}

float UnityMatch::updateOffset (const float offsetDb, const float dryLufs, const float outputLufs) noexcept
{
    // A dry reading of -20 and an output reading of -14 give an offset of -6.
    if (std::isfinite (dryLufs) && std::isfinite (outputLufs) && dryLufs > gateLufs && outputLufs > gateLufs)
        return dryLufs - outputLufs;
    return offsetDb;
}

float UnityMatch::gainDbFor (const float offsetDb) noexcept
{
    // Checked first because the clamp would let not-a-number through; an infinite offset also
    // gives 0 dB.
    if (! std::isfinite (offsetDb))
        return 0.0f;
    return std::clamp (offsetDb, lowestGainDb, 0.0f);
}

void setLinearRampTarget (core::DBSmoother& smoother, const float targetGain) noexcept
{
    // Repeating a target must not restart the countdown, or each call would prolong a ramp in
    // progress.
    if (core::dsp::isSameRampTarget (smoother.targetGain, targetGain))
        return;
    if (smoother.rampSamples < 1)
    {
        // Jumping here keeps a zero ramp length out of the division below, and clearing the
        // countdown ends any earlier ramp.
        smoother.currentGain = smoother.targetGain = targetGain;
        smoother.countdown = 0;
        return;
    }
    smoother.targetGain = targetGain;
    smoother.countdown = smoother.rampSamples;
    // The step is measured from the gain reached so far, so a new target in mid-ramp causes no
    // jump. Going from 1 to 0.5 over 100 samples gives -0.005.
    smoother.step = (targetGain - smoother.currentGain) / static_cast<float> (smoother.rampSamples);
}

void previewLinearRamp (float currentValue, const float target, const float step, int countdown, const int n,
                        float* out) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        if (countdown < 1)
        {
            out[i] = target;
            continue;
        }
        --countdown;
        // Assigning the target on the last step removes accumulated rounding. From 0 to 1 with
        // step 0.25 and countdown 4, the output is 0.25, 0.5, 0.75, 1, then stays at 1.
        currentValue = countdown == 0 ? target : currentValue + step;
        out[i] = currentValue;
    }
}
} // namespace Tessel2
