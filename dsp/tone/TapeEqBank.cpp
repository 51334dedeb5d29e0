/*
 * Derives nine band designs from a style and an amount and runs a block through them in series.
 * process hands each record to setParameters, which either stores new designs at once or only sets
 * ramp targets; in the second case process redesigns the bands chunk by chunk until both ramps
 * land. Mono and stereo bands receive the same designs but are separate objects. prepare has to
 * follow a change of sample rate, since ramp lengths and designs depend on it.
 */
#include "dsp/tone/TapeEqBank.h"

#include "runtime/core/LinearRampGain.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Tessel2
{
namespace
{
    // The pack expansion constructs the bands directly in the array initialiser, each with its own
    // shared_ptr to the same spec object.
    template <std::size_t... I>
    std::array<ToneBand, sizeof...(I)> makeBands (const std::shared_ptr<core::SpecWrapper>& spec, std::index_sequence<I...>)
    {
        return { { ((void) I, ToneBand (std::shared_ptr<core::SpecWrapper> (spec)))... } };
    }

    [[nodiscard]] float unitClamp (const float x) noexcept
    {
        // Written so that NaN also gives 0.
        if (! (x > 0.0f))
            return 0.0f;
        return std::min (x, 1.0f);
    }

    [[nodiscard]] bool sameRecord (const TapeEqBank::Parameters& a, const TapeEqBank::Parameters& b) noexcept
    {
        return a.enabled == b.enabled && a.highLoss == b.highLoss && a.rampChanges == b.rampChanges
               && soda::isSameRampTarget (a.style, b.style) && soda::isSameRampTarget (a.amount, b.amount);
    }

    /** Moves a ramp towards a new value: at once without a length, else over its length. */
    void retarget (TapeEqBank::Ramp& ramp, const float value) noexcept
    {
        // An unchanged target must not restart a ramp that is already running.
        if (soda::isSameRampTarget (value, ramp.target))
            return;
        if (ramp.length <= 0)
        {
            ramp.current = ramp.target = value;
            ramp.remaining = 0;
            return;
        }
        ramp.target = value;
        ramp.remaining = ramp.length;
        // The step starts from the current value, so a new target in mid-ramp bends the glide
        // without a jump and takes the full length again.
        ramp.step = (value - ramp.current) / static_cast<float> (ramp.length);
    }

    void jump (TapeEqBank::Ramp& ramp, const float value) noexcept
    {
        ramp.current = ramp.target = value;
        ramp.remaining = 0;
    }

    // The last chunk lands exactly on the target, which removes accumulated rounding. With 441
    // samples and chunks of 8, 55 chunks leave 1 sample and the 56th sets the target. A finished
    // ramp just stays there while the other one runs.
    void advance (TapeEqBank::Ramp& ramp, const int n) noexcept
    {
        if (ramp.remaining > n)
        {
            ramp.remaining -= n;
            ramp.current += ramp.step * static_cast<float> (n);
        }
        else
        {
            ramp.remaining = 0;
            ramp.current = ramp.target;
        }
    }
} // namespace

// The bands copy the member spec, not the moved-from parameter, so spec must stay declared before
// the band arrays.
TapeEqBank::TapeEqBank (std::shared_ptr<core::SpecWrapper> specToUse)
    : spec (std::move (specToUse)),
      stereoBands (makeBands (spec, std::make_index_sequence<bandCount>())),
      monoBands (makeBands (spec, std::make_index_sequence<bandCount>()))
{
}

void TapeEqBank::prepare (const double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    const auto length = static_cast<int> (std::floor (0.01 * newSampleRate));
    for (Ramp* ramp : { &amountRamp, &styleRamp })
    {
        ramp->length = std::max (0, length);
        jump (*ramp, ramp->target);
    }
    reset();
}

void TapeEqBank::reset() noexcept
{
    for (auto& band : stereoBands)
        band.reset();
    for (auto& band : monoBands)
        band.reset();
    parametersStored = false;
    rampsPrimed = false;
}

void TapeEqBank::setParameters (const Parameters& input) noexcept
{
    Parameters p = input;
    // A disabled record always has amount 0, so moving the amount while disabled does not count as
    // a change.
    p.amount = p.enabled ? unitClamp (p.amount) : 0.0f;
    p.style = unitClamp (p.style);

    if (parametersStored && sameRecord (p, stored) && std::fabs (storedSampleRate - sampleRate) <= 0.5)
        return;

    stored = p;
    storedSampleRate = sampleRate;
    parametersStored = true;

    if (! p.enabled)
    {
        // With no active bands process leaves the buffer as it is, and clearing rampsPrimed makes
        // the next enabled record jump to its values.
        activeBands = 0;
        rampsPrimed = false;
        return;
    }

    // The amount glides as its square root, because mapToBands moves the high-pass frequency and Q
    // linearly with that root; process squares it again. An amount of 0.25 ramps towards 0.5.
    const float root = std::sqrt (p.amount);
    if (p.rampChanges && rampsPrimed)
    {
        retarget (amountRamp, root);
        retarget (styleRamp, p.style);
        // If neither ramp runs, for instance when only highLoss changed, the designs are stored
        // below.
        if (amountRamp.remaining > 0 || styleRamp.remaining > 0)
            return; // process redesigns while the ramps run
    }
    else
    {
        jump (amountRamp, root);
        jump (styleRamp, p.style);
        rampsPrimed = true;
    }
    storeBands (mapToBands (p, sampleRate));
}

void TapeEqBank::process (core::dsp::DspBuffer& buffer, const Parameters& parameters) noexcept
{
    if (buffer.isEmpty())
        return;
    setParameters (parameters);
    if (activeBands == 0)
        return;

    const int total = buffer.getNumSamples();
    for (int start = 0; start < total;)
    {
        // While a ramp runs, each chunk is at most 8 samples and gets its own designs; afterwards
        // the rest goes through in one piece. A 480-sample ramp starting with a 512-sample block
        // takes 60 chunks of 8 and then one of 32.
        int n = total - start;
        if (stored.rampChanges && (amountRamp.remaining > 0 || styleRamp.remaining > 0))
        {
            n = std::min (n, 8);
            advance (amountRamp, n);
            advance (styleRamp, n);
            Parameters now = stored;
            now.style = styleRamp.current;
            now.amount = amountRamp.current * amountRamp.current;
            storeBands (mapToBands (now, sampleRate));
        }
        filter (buffer.getSubRange (start, n));
        start += n;
    }
}

std::array<TapeEqBank::Band, TapeEqBank::bandCount> TapeEqBank::mapToBands (const Parameters& p, const double fs) noexcept
{
    const float s = unitClamp (p.style);
    const float a = p.enabled ? unitClamp (p.amount) : 0.0f;
    // Upper limit for band frequencies: 19845 Hz at 44.1 kHz, which lowers the 20 kHz shelf.
    const auto top = static_cast<float> (std::max (0.45 * fs, 20.0));
    const float c = std::sqrt (a);
    // g runs from 0.25 to 1 and l from 0 to 0.75 over the style range; w reaches 0 near s = 0.83
    // and m at s = 0.625.
    const float g = 0.75f * s + 0.25f;
    const float l = 0.8f * std::max (0.0f, g * g - 0.0625f);
    const float w = std::max (0.0f, 0.7f - 0.84f * s);
    const float m = std::max (0.0f, 0.7f - 1.12f * s);
    // This is log10 (1 + 9a): 0 at a = 0, 0.74 at a = 0.5 and 1 at a = 1.
    const float ripple = std::log1p (9.0f * a) / 2.3025851f;
    const bool fixedBump = g <= 0.25f;

    // At full amount the corner falls from 45 Hz at s = 0 to 8 Hz from about s = 0.65; at amount 0
    // it is 2 Hz.
    float highpass = (std::max (8.0f, 45.0f - 57.0f * s) - 2.0f) * c + 2.0f;
    highpass = highpass < 2.0f ? 2.0f : std::min (highpass, top);

    Band bump;
    if (fixedBump)
    {
        bump = { 5, 49.7f, 0.707f, 2.45f * a };
    }
    else
    {
        // The frequency reaches its 80.5 Hz cap near s = 0.51 and Q its cap of 3 near s = 0.43.
        float u = 60.3f * s + 49.7f;
        if (u > 80.5f)
            u = 80.5f;
        u = u < 20.0f ? 20.0f : std::min (u, top);
        float q = 5.293f * s + 0.707f;
        if (q > 3.0f)
            q = 3.0f;
        bump = { 5, u, q, a * (0.75f * w * w + 0.5f * (1.4f - w)) };
    }

    // The row order is the band index. The shelf cut is complete from a = 0.46, and the last four
    // bells fade to 0 dB with m.
    return { {
        { 1, highpass, 0.39735f * c + 0.18f, 0.0f },
        { 5, std::min (top, 14180.0f), 0.8f, 0.7f * l * a },
        { 7, std::min (top, 20000.0f), 0.625f, p.highLoss ? -0.9f * (l / 0.75f) * std::min (1.0f, a / 0.46f) : 0.0f },
        bump,
        { 5, std::min (top, 80.5f), 2.0f, fixedBump ? 0.0f : 1.5f * s * a },
        { 5, 76.0f, 1.404f, -3.1f * m * ripple },
        { 5, 108.0f, 1.6f, 1.3f * m * ripple },
        { 5, 141.0f, 1.6f, -0.8f * m * ripple },
        { 5, 193.0f, 2.1f, 0.75f * m * ripple },
    } };
}

void TapeEqBank::storeBands (const std::array<Band, bandCount>& designs) noexcept
{
    bands = designs;
    activeBands = bandCount;
    ++designCount;
    // Both sets are designed every time, so a change of channel count needs no redesign.
    for (std::size_t i = 0; i < bandCount; ++i)
    {
        const Band& b = bands[i];
        stereoBands[i].setSingleSection (b.type, b.frequencyHz, b.q, b.gainDb, sampleRate);
        monoBands[i].setSingleSection (b.type, b.frequencyHz, b.q, b.gainDb, sampleRate);
    }
}

void TapeEqBank::filter (const core::dsp::DspBuffer& chunk) noexcept
{
    auto& array = chunk.getNumChannels() < 2 ? monoBands : stereoBands;
    for (std::size_t i = 0; i < activeBands; ++i)
    {
        // Each band gets a fresh view of the same samples and so filters the previous band's
        // output.
        core::dsp::DspBuffer view = chunk;
        array[i].process (view);
    }
}
} // namespace Tessel2
