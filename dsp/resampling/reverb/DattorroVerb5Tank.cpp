/*
 * Turns two input channels into early and late plate sound, one sample at a time, through sixteen
 * delay lines that share a single write index. Setup sizes the lines and loads default parameters,
 * after which parameter calls only move ramps or, for the size, read offsets. Each block first
 * expands the ramps into per-sample buffers; every sample then passes the input diffusers, two
 * halves that feed each other, the output taps and a DC blocker. The write index advances once per
 * sample, after both halves have written and before the output taps are read.
 */
#include "dsp/resampling/reverb/DattorroVerb5Tank.h"

#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace core::dsp::reverb
{
namespace
{
/** Room for the largest size: 2 / 0.7254124283790588. */
constexpr double largestSizeScale = 2.7570522943327833;
// The size value at which the base lengths apply unstretched: the size is divided by this, so a
// size of 1 makes the tank lines about 1.3785 times longer.
constexpr double defaultSize = 0.7254124283790588;

/** Segment rates of the two sides' modulation (a new direction may be drawn at each segment
    start) and the triangle rates they sweep at. */
constexpr std::array<float, 2> segmentHz { 2.3f, 2.37f };
// Phase units per second at a modulation rate of 1. The phase runs from -1 to 1, so one full up
// and down covers 4 units: side 0 needs 4 / 2.49, about 1.6 s, when no direction change interrupts
// it.
constexpr std::array<float, 2> sweepHz { 2.49f, 2.9133f };

// Limits a sample count to what the counter type holds before converting, because converting an
// out-of-range double to an integer is undefined.
std::uint32_t toCounter (double value) noexcept
{
    constexpr double largest = static_cast<double> (std::numeric_limits<std::uint32_t>::max());
    // Written as a negated comparison so that NaN also ends up here and gives 1.
    if (! (value >= 1.0))
        return 1;
    return static_cast<std::uint32_t> (std::min (value, largest));
}

// Derives the second tank allpass gain from the decay and its own scale. At scale 1, a decay of
// 0.5 gives 0.5 and a decay of 0.2 gives 0.35; scale 2 at decay 0.5 would give 1 and is held at
// 0.95, since an allpass gain of 1 would no longer die away.
float decayDiffusion2 (float scale, float decay) noexcept
{
    const float m = std::clamp (scale, 0.0f, 2.0f);
    if (! (m > 0.0f))
        return 0.0f;
    const float f = m >= 0.1f ? m : 2.5f * m;
    return std::clamp (f * std::clamp (decay + 0.15f, 0.25f, 0.5f), 0.0f, 0.95f);
}

/** The low band's extra loop gain, so that its loop gain decay x factor approximates
    decay^(1 / multiplier) and never exceeds 0.998. */
float bassFactor (float multiplier, float decay) noexcept
{
    // Two limited copies of the decay: d is the gain the loop applies and sets the ceiling below,
    // while b, kept within 0.2 to 0.98, is the base of the power. Multiplier 2 at decay 0.5 gives
    // 0.5^-0.5 = 1.414, so the lows see 0.707, the square root of 0.5.
    const float d = std::clamp (decay, 0.0f, 0.998f);
    const float b = std::clamp (d, 0.2f, 0.98f);
    const float e = multiplier < 0.5f ? 1.0f : 1.0f / std::min (multiplier, 2.0f) - 1.0f;
    float factor = std::pow (b, e);
    // A decay of 0 has no ceiling to enforce, and dividing by it would not give a usable limit.
    if (d > 0.0f)
        factor = std::clamp (factor, 0.0f, 0.998f / d);
    return factor;
}

// Converts decibels to a linear factor, with -100 dB and below becoming exact zero. The ramp
// itself runs in decibels and is converted sample by sample; -6 dB gives about 0.501.
float shelfGain (float db) noexcept
{
    return db <= -100.0f ? 0.0f : std::pow (10.0f, 0.05f * db);
}

/** 1 - e^(-2 pi f / R), f limited to [0, 0.45 R]. */
float onePoleCoefficient (float hz, double rate) noexcept
{
    const double limited = std::clamp (static_cast<double> (hz), 0.0, 0.45 * rate);
    // For 6400 Hz at 29761 Hz this is 1 - e^-1.351, about 0.74. The limit on the frequency keeps
    // the result from 0 to below 1, so the filters using it stay stable.
    return static_cast<float> (1.0 - std::exp (-2.0 * std::numbers::pi * limited / rate));
}
} // namespace

// The spec has to be in place before the body runs, because setup reads its largest block size as
// well as receiving its sample rate.
DattorroVerb5::Tank::Tank (std::shared_ptr<SpecWrapper> internalSpec)
    : spec (internalSpec != nullptr ? std::move (internalSpec) : std::make_shared<SpecWrapper> (1, 2, referenceRate))
{
    setup (spec->sampleRate);
}

DattorroVerb5::Tank::~Tank() = default;

// Makes room for a delay of the given length and refreshes the mask. Offsets are computed from the
// mask, so they have to be recomputed whenever this has run.
void DattorroVerb5::Tank::growLine (DelayBuffer& line, std::uint32_t length)
{
    // The smallest power of two above the length; lines only grow, so a rate change back and
    // forth never reallocates twice.
    if (line.samples.getLength() < nextPowerOfTwo (static_cast<std::size_t> (length) + 1))
        line.samples.setSize (1, static_cast<std::size_t> (length) + 1);
    // Taken from the real storage, which may be larger than this length needs. A length of 142 in
    // 256 samples has mask 255 and offset 114, and adding 114 modulo 256 is the same as going back
    // 142.
    line.mask = static_cast<std::uint32_t> (line.samples.getLength() - 1);
}

// The rate is stored first because the offset, reset and default steps below read it. This
// allocates, and it replaces the current parameters with the defaults, so a caller who wants other
// values has to send them again afterwards.
void DattorroVerb5::Tank::setup (double newRate)
{
    const double r = newRate > 0.0 ? newRate : referenceRate;
    rate = r;
    // The pole of the DC blocker, e^(-2 pi 10 / R): about 0.9979 at 29761 Hz.
    dcCoefficient = static_cast<float> (std::exp (-62.83185307179586 / std::max (r, 1.0)));
    modSmoothingCoefficient = static_cast<float> (1.0 - std::exp (-1.0 / (std::max (r, 1.0) * 0.025)));

    // The input diffusers follow the rate but not the size, so their offsets are set here and
    // updateDelayLengths leaves them alone. At 48 kHz the base length 142 becomes 229.
    for (int i = leftInputAllpass1; i <= rightInputAllpass4; ++i)
    {
        const double scaled = static_cast<double> (std::lround (baseLengths[static_cast<std::size_t> (i)] * r / referenceRate));
        const auto length = static_cast<std::uint32_t> (std::clamp (scaled, 1.0, static_cast<double> (maximumLength)));
        auto& line = lines[static_cast<std::size_t> (i)];
        growLine (line, length);
        // Offset 1 stands for the longest delay the mask can address; it is the fallback that
        // keeps the unsigned subtraction from wrapping.
        line.readOffsets[0] = line.mask < length ? 1u : line.mask - length + 1;
    }

    // Storage is sized for size 2 whatever the current size is, so later size changes only move
    // offsets. At 48 kHz the base length 4453 needs room for 19801 samples.
    for (int i = leftModulatedAllpass; i < numLines; ++i)
    {
        const double scaled = baseLengths[static_cast<std::size_t> (i)] * (r / referenceRate) * largestSizeScale;
        const auto length = static_cast<std::uint32_t> (std::clamp (scaled, 1.0, static_cast<double> (maximumLength)));
        growLine (lines[static_cast<std::size_t> (i)], length);
    }

    updateDelayLengths();

    // At least one entry per ramp, since the sample loop reads the last filled entry for samples
    // beyond the buffer.
    const auto blockSize = static_cast<std::size_t> (std::max (1, spec->maxBlockSize));
    for (auto& buffer : rampBuffers)
        buffer.resize (blockSize);

    // The ramp length in samples, 4800 at 48 kHz.
    const int rampLength = static_cast<int> (std::floor (r * static_cast<double> (0.1f)));
    for (int i = 0; i < numPlateParameters; ++i)
    {
        const auto which = static_cast<PlateParameter> (i);
        if (which == PlateParameter::size)
            continue;
        auto& ramp = ramps[rampIndex (which)];
        ramp.setStepsToTarget (rampLength);
        ramp.setCurrentAndTargetValue (parameters[index (which)]);
    }

    reset();

    auto defaults = defaultPlateValues;
    // Asking for an absurdly high frequency returns the upper limit at this rate, so the default
    // is lowered where the rate demands it: at 10 kHz the shelf starts at 4500 Hz instead of 6400.
    defaults[index (PlateParameter::shelfHz)] = std::min (6400.0f, limitParameter (PlateParameter::shelfHz, 1.0e9f, 6400.0f, rate));
    defaults[index (PlateParameter::crossoverHz)] = std::min (250.0f, limitParameter (PlateParameter::crossoverHz, 1.0e9f, 250.0f, rate));
    for (int i = 0; i < numPlateParameters; ++i)
        snapParameter (static_cast<PlateParameter> (i), defaults[static_cast<std::size_t> (i)]);
}

// Parameters and their ramps are left as they are. All filter memories must be cleared along with
// the lines, or a remainder of the old sound would re-enter the loop.
void DattorroVerb5::Tank::reset() noexcept
{
    for (auto& line : lines)
        line.samples.clear();
    interpolatorState = {};
    dampingState = {};
    crossoverState = {};
    dcInput = {};
    dcOutput = {};
    blockCount = 0;
    blockIndex = 0;
    rampsFilled = false;
    writeIndex = 0;
    // A fixed non-zero seed: the direction changes repeat identically after each reset, and the
    // generator below could not leave a state of zero.
    randomState = 0x6D2B79F5u;
    // The two sides start at mirrored phases and move in opposite directions.
    lfoPhase = { -0.5f, 0.5f };
    lfoDirection = { 1.0f, -1.0f };
    modSmoothed = { 1.0f, 1.0f };
    const auto r = static_cast<float> (rate);
    // At 48 kHz the first side counts down from 20869. The different segment rates keep the two
    // sides from drawing at the same moments.
    segmentCounter = { toCounter (std::floor (r / segmentHz[0])), toCounter (std::floor (r / segmentHz[1])) };
    updateDelayLengths();
}

// Turns the rate and the size into read offsets for the tank lines and their output taps. The
// stored audio is not touched, so the read points jump at once. At the reference rate and size 1,
// the base length 4453 becomes 6138 and its tap 353 becomes 486.
void DattorroVerb5::Tank::updateDelayLengths() noexcept
{
    const double k = rate > 0.0 ? rate / referenceRate : 1.0;
    const float size = parameters[index (PlateParameter::size)];
    const double s = std::isfinite (size) ? std::clamp (static_cast<double> (size), 0.5, 2.0) / defaultSize : 1.0;

    const auto lengthOf = [k, s] (std::uint32_t base) noexcept {
        const double scaled = std::min (std::max (static_cast<double> (base) * k * s, 1.0), static_cast<double> (maximumLength));
        return static_cast<std::uint32_t> (scaled);
    };

    for (int i = leftModulatedAllpass; i < numLines; ++i)
    {
        auto& line = lines[static_cast<std::size_t> (i)];
        const auto length = lengthOf (baseLengths[static_cast<std::size_t> (i)]);
        // Limiting the length to the mask keeps the unsigned subtraction from wrapping and the
        // read position inside the line.
        line.readOffsets[0] = line.mask - std::min (length, line.mask) + 1;
        for (std::size_t t = 0; t < 3; ++t)
        {
            const auto base = baseTaps[static_cast<std::size_t> (i)][t];
            // A base of 0 marks a tap this line does not have, so its offset is left alone.
            if (base != 0)
                line.readOffsets[t + 1] = line.mask - std::min (lengthOf (base), line.mask) + 1;
        }
        if (i == leftModulatedAllpass || i == rightModulatedAllpass)
            modAllpassLength[static_cast<std::size_t> (i - leftModulatedAllpass)] = length;
    }
}

float DattorroVerb5::Tank::limitParameter (PlateParameter which, float value, float previous, double atRate) noexcept
{
    if (! std::isfinite (value))
        return previous;

    const bool usableRate = std::isnormal (atRate) && atRate > 0.0;
    // The upper limit is never below the floor, because std::clamp requires ordered bounds. At 10
    // kHz the shelf may reach 4500 Hz, at 48 kHz its full 15000 Hz; an unusable rate pins the
    // value to the floor.
    const auto upperFrequency = [&] (float floorHz, float ceilingHz) {
        if (! usableRate)
            return floorHz;
        return std::min (ceilingHz, std::max (floorHz, static_cast<float> (0.45 * atRate)));
    };

    switch (which)
    {
        case PlateParameter::decay: return std::clamp (value, 0.0f, 0.998f);
        case PlateParameter::shelfGainDb: return std::clamp (value, -24.0f, 0.0f);
        case PlateParameter::shelfHz: return std::clamp (value, 200.0f, upperFrequency (200.0f, 15000.0f));
        case PlateParameter::bassMultiplier: return std::clamp (value, 0.5f, 2.0f);
        case PlateParameter::crossoverHz: return std::clamp (value, 80.0f, upperFrequency (80.0f, 1000.0f));
        case PlateParameter::inputDiffusion1:
        case PlateParameter::inputDiffusion2:
        case PlateParameter::decayDiffusion1: return std::clamp (value, 0.0f, 0.95f);
        case PlateParameter::decayDiffusion2Scale: return std::clamp (value, 0.0f, 2.0f);
        case PlateParameter::inputGain: return std::clamp (value, 0.0f, 1.0f);
        case PlateParameter::size: return std::clamp (value, 0.5f, 2.0f);
        case PlateParameter::modRate:
        case PlateParameter::modDepth: return std::clamp (value, 0.0f, 2.0f);
        case PlateParameter::modRandomness: return std::clamp (value, 0.0f, 1.0f);
    }
    return previous;
}

const ParameterRamp& DattorroVerb5::Tank::getRamp (PlateParameter which) const noexcept
{
    jassert (which != PlateParameter::size);
    // The size has no ramp, and its index would land on a neighbour's. Where assertions are
    // compiled out, the decay ramp is returned in its place.
    return ramps[rampIndex (which == PlateParameter::size ? PlateParameter::decay : which)];
}

void DattorroVerb5::Tank::setParameter (PlateParameter which, float value) noexcept
{
    if (which == PlateParameter::size)
    {
        // A NaN size fails this comparison too and leaves the lengths as they were.
        if (std::abs (value - parameters[index (which)]) > 1e-6f)
        {
            parameters[index (which)] = value;
            updateDelayLengths();
        }
        return;
    }
    parameters[index (which)] = value;
    rampTo (which, value);
}

void DattorroVerb5::Tank::snapParameter (PlateParameter which, float value) noexcept
{
    if (which == PlateParameter::size)
    {
        // Without a ramp, setting the size is already a jump.
        setParameter (which, value);
        return;
    }
    parameters[index (which)] = value;
    ramps[rampIndex (which)].setCurrentAndTargetValue (value);
}

// Moves the ramp only; the stored parameter that getParameter reports stays unchanged.
void DattorroVerb5::Tank::rampTo (PlateParameter which, float value) noexcept
{
    if (which != PlateParameter::size)
        ramps[rampIndex (which)].setTargetValue (value);
}

// Advances every ramp by the block's length and stores the values per sample. Call it once per
// block, since a second call would move the ramps on again.
void DattorroVerb5::Tank::prepareBlock (int count) noexcept
{
    blockCount = std::min (count, static_cast<int> (rampBuffers[0].size()));
    blockIndex = 0;
    rampsFilled = true;
    const auto n = static_cast<std::size_t> (blockCount);

    const auto fill = [this, n] (PlateParameter which, auto&& transform) {
        auto& ramp = ramps[rampIndex (which)];
        float* values = rampBuffers[rampIndex (which)].data();
        // A resting ramp needs its transform only once, which saves a power function per sample
        // for the shelf gain.
        if (ramp.isSmoothing())
            for (std::size_t i = 0; i < n; ++i)
                values[i] = transform (ramp.getNextValue());
        else
            std::fill_n (values, n, transform (ramp.getTargetValue()));
    };
    const auto same = [] (float x) noexcept { return x; };

    // Read before the decay is filled: a ramp that ends inside this block no longer reports
    // smoothing afterwards, although its buffer still holds changing values.
    const bool decayMoves = ramps[rampIndex (PlateParameter::decay)].isSmoothing();
    fill (PlateParameter::decay, same);
    fill (PlateParameter::shelfGainDb, shelfGain);
    fill (PlateParameter::shelfHz, same);
    fill (PlateParameter::crossoverHz, same);
    fill (PlateParameter::inputDiffusion1, same);
    fill (PlateParameter::inputDiffusion2, same);
    fill (PlateParameter::decayDiffusion1, same);
    fill (PlateParameter::inputGain, same);
    fill (PlateParameter::modRate, same);
    fill (PlateParameter::modDepth, same);
    fill (PlateParameter::modRandomness, same);

    // The two values derived from the decay and a parameter of their own.
    const float* decay = rampBuffers[rampIndex (PlateParameter::decay)].data();
    // Runs after the decay buffer is filled, because the rule combines sample i of the parameter
    // with sample i of the decay. Movement in either one forces the per-sample path.
    const auto derive = [&] (PlateParameter which, float (*rule) (float, float)) {
        auto& ramp = ramps[rampIndex (which)];
        float* values = rampBuffers[rampIndex (which)].data();
        if (ramp.isSmoothing() || decayMoves)
            for (std::size_t i = 0; i < n; ++i)
                values[i] = rule (ramp.getNextValue(), decay[i]);
        else
            std::fill_n (values, n, rule (ramp.getTargetValue(), ramps[rampIndex (PlateParameter::decay)].getTargetValue()));
    };
    derive (PlateParameter::decayDiffusion2Scale, decayDiffusion2);
    derive (PlateParameter::bassMultiplier, bassFactor);
}

// Moves one side's triangle on by one sample and updates its smoothed fractional delay. Both sides
// draw from the same random state, so the order of calls affects which side gets which number.
void DattorroVerb5::Tank::advanceModulation (int side, float modRate, float modDepth, float modRandomness) noexcept
{
    const auto h = static_cast<std::size_t> (side);
    const double r = std::max (rate, 1.0);

    if (segmentCounter[h] == 0)
    {
        // One xorshift step; a non-zero state stays non-zero.
        std::uint32_t x = randomState;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        if (x == 0)
            x = 0x9E3779B9u;
        randomState = x;
        // The low 24 bits become a number from 0 to just below 1, so the randomness is the chance
        // of a turn: 0 never turns and 1 turns at every draw.
        if (modRandomness > static_cast<float> (x & 0xFFFFFFu) * 0x1.0p-24f)
            lfoDirection[h] = -lfoDirection[h];
        segmentCounter[h] = toCounter (std::floor (r / std::max (static_cast<double> (segmentHz[h]), 0.05)));
    }
    else
    {
        --segmentCounter[h];
    }

    // With at most a quarter unit per sample, one reflection is enough to bring the phase back
    // into range.
    const float step = std::clamp (sweepHz[h] * modRate / static_cast<float> (r), 0.0f, 0.25f);
    float phase = lfoPhase[h] + step * lfoDirection[h];
    while (phase > 1.0f || phase < -1.0f)
    {
        if (phase > 1.0f)
        {
            // Folds the overshoot back: 1.1 becomes 0.9 and the sweep now runs downwards.
            phase = 2.0f - phase;
            lfoDirection[h] = -1.0f;
        }
        else
        {
            phase = -2.0f - phase;
            lfoDirection[h] = 1.0f;
        }
    }
    lfoPhase[h] = phase;

    // At depth 1 the target runs from 1 at phase -1 down to 0.25 at phase 1; at depth 0 it stays
    // at 1.
    const float target = std::clamp (1.0f - 0.375f * std::min (modDepth, 1.0f) * (phase + 1.0f), 0.25f, 1.0f);
    // The smoothing rounds the corners of the triangle and the sudden random turns, so the delay
    // glides.
    modSmoothed[h] = std::clamp (modSmoothed[h] + modSmoothingCoefficient * (target - modSmoothed[h]), 0.25f, 1.0f);
}

void DattorroVerb5::Tank::process (const float* inL, const float* inR, float* earlyL, float* earlyR, float* outL,
                                   float* outR, int count) noexcept
{
    // The outputs are left unwritten here and the ramps do not move.
    if (count <= 0 || inL == nullptr || inR == nullptr)
        return;

    prepareBlock (count);

    const auto value = [this] (PlateParameter which, int i) noexcept {
        return rampBuffers[rampIndex (which)][static_cast<std::size_t> (i)];
    };
    const bool stereo = earlyR != nullptr && outR != nullptr;
    const double r = std::max (rate, 1.0);

    // Impossible frequencies, so the first sample computes both coefficients. After that the
    // exponential is evaluated only when a frequency changes.
    float lastCrossoverHz = -1.0f, crossoverCoefficient = 0.0f;
    float lastShelfHz = -1.0f, dampingCoefficient = 0.0f;

    // The line has to be read before it is written, as the stored value depends on the delayed
    // one. All calls for one sample share the same write index.
    const auto allpass = [this] (DelayBuffer& line, float g, float x) noexcept {
        const float d = line.read (writeIndex);
        const float v = x - g * d;
        line.write (writeIndex, v);
        return d + g * v;
    };

    for (int i = 0; i < count; ++i)
    {
        float decay = 0.5f, inputDiffusion1 = 0.75f, inputDiffusion2 = 0.625f, decayDiffusion1 = 0.7f;
        float decayDiffusion2Value = 0.5f, inputGain = 1.0f, gain = 0.5011872f, shelfHz = 6400.0f;
        float crossoverHz = 250.0f, modRate = 1.0f, modDepth = 1.0f, modRandomness = 0.0f, factor = 1.0f;
        if (blockCount > 0)
        {
            // If the block is longer than the ramp buffers, the remaining samples hold the last
            // value.
            const int at = std::min (blockIndex, blockCount - 1);
            ++blockIndex;
            decay = value (PlateParameter::decay, at);
            gain = value (PlateParameter::shelfGainDb, at);
            shelfHz = value (PlateParameter::shelfHz, at);
            crossoverHz = value (PlateParameter::crossoverHz, at);
            inputDiffusion1 = value (PlateParameter::inputDiffusion1, at);
            inputDiffusion2 = value (PlateParameter::inputDiffusion2, at);
            decayDiffusion1 = value (PlateParameter::decayDiffusion1, at);
            inputGain = value (PlateParameter::inputGain, at);
            modRate = value (PlateParameter::modRate, at);
            modDepth = value (PlateParameter::modDepth, at);
            modRandomness = value (PlateParameter::modRandomness, at);
            decayDiffusion2Value = value (PlateParameter::decayDiffusion2Scale, at);
            factor = value (PlateParameter::bassMultiplier, at);
        }

        // Each channel has its own input diffuser; its midpoint is the channel's early signal.
        std::array<float, 2> early {}, tankInput {};
        // Both input samples are read before any output of this index is written, so an output may
        // share a buffer with an input.
        const float* inputs[] = { inL, inR };
        for (std::size_t side = 0; side < 2; ++side)
        {
            // Relies on each channel's four diffusers being consecutive in the Line order; the
            // tank lines below likewise rely on left and right being adjacent.
            const auto first = static_cast<std::size_t> (side == 0 ? leftInputAllpass1 : rightInputAllpass1);
            float x = inputs[side][i];
            x = allpass (lines[first], inputDiffusion1, x);
            x = allpass (lines[first + 1], inputDiffusion1, x);
            early[side] = x;
            x = allpass (lines[first + 2], inputDiffusion2, x);
            x = allpass (lines[first + 3], inputDiffusion2, x);
            tankInput[side] = x;
        }

        if (crossoverHz != lastCrossoverHz)
        {
            lastCrossoverHz = crossoverHz;
            crossoverCoefficient = onePoleCoefficient (crossoverHz, r);
        }
        if (shelfHz != lastShelfHz)
        {
            lastShelfHz = shelfHz;
            dampingCoefficient = onePoleCoefficient (shelfHz, r);
        }

        const bool modulated = modRate > 0.0f && modDepth > 0.0f;
        for (std::size_t h = 0; h < 2; ++h)
        {
            // Every delay is at least one sample, so the second half does not see what the first
            // has just written. The order of the halves therefore does not affect the sound.
            const std::size_t other = 1 - h;
            float u = tankInput[h] * inputGain;

            // The other half's output, split so that the lows can decay at their own rate.
            const float f = lines[static_cast<std::size_t> (leftDelay2) + other].read (writeIndex);
            float& low = crossoverState[h];
            low += crossoverCoefficient * (f - low);
            // With a factor of 1 the two bands add up to the plain signal times the decay.
            u += decay * ((f - low) + factor * low);

            auto& modulatedLine = lines[static_cast<std::size_t> (leftModulatedAllpass) + h];
            float d;
            if (! modulated)
            {
                // Restores the interpolator's starting state, so modulation switched on later does
                // not resume from old samples. The phase and the segment counter stand still
                // meanwhile.
                modSmoothed[h] = 1.0f;
                interpolatorState[h] = {};
                d = modulatedLine.read (writeIndex);
            }
            else
            {
                advanceModulation (static_cast<int> (h), modRate, modDepth, modRandomness);
                const float d0 = modulatedLine.read (writeIndex);
                const float b = std::isfinite (modSmoothed[h]) ? std::max (0.25f, modSmoothed[h]) : 1.0f;
                // Sets the allpass so that its delay at low frequencies is b samples: b = 0.25
                // gives 0.6, and (1 - 0.6) / (1 + 0.6) is 0.25 again. At b = 1 it is a plain
                // one-sample delay.
                const float eta = (1.0f - b) / (1.0f + b);
                auto& state = interpolatorState[h];
                d = eta * d0 + state.x1 - eta * state.y1;
                state.x1 = d0;
                state.y1 = d;
            }
            // The gain has the opposite sign to that in the allpass helper, so this stage is
            // written out here.
            const float v = u + decayDiffusion1 * d;
            modulatedLine.write (writeIndex, v);
            const float y = d - decayDiffusion1 * v;

            auto& delay1 = lines[static_cast<std::size_t> (leftDelay1) + h];
            delay1.write (writeIndex, y);
            float t = delay1.read (writeIndex);

            float& damp = dampingState[h];
            damp += dampingCoefficient * (t - damp);
            // The part below the shelf passes unchanged and the rest is scaled by the gain. The
            // decay applies here a second time, so at 0.5 and a bass factor of 1 a trip through
            // one half costs a factor of 0.25.
            t = (damp + gain * (t - damp)) * decay;

            lines[static_cast<std::size_t> (leftDelay2) + h].write (
                writeIndex, allpass (lines[static_cast<std::size_t> (leftAllpass2) + h], decayDiffusion2Value, t));
        }

        // Advanced before the taps are read, so a tap of length 1 would return the sample just
        // written. The counter may overflow freely, since the masks cover whole powers of two.
        ++writeIndex;

        const auto tap = [this] (int line, int t) noexcept { return lines[static_cast<std::size_t> (line)].read (writeIndex, t); };
        // Four taps come from the opposite half and three from the side's own, which spreads each
        // half over both outputs. Tap numbers start at 1 because offset 0 holds the line's full
        // length; the first two terms are base taps 266 and 2974.
        const float yL = 0.6f * (tap (rightDelay1, 1) + tap (rightDelay1, 2) - tap (rightAllpass2, 2) + tap (rightDelay2, 2)
                                 - tap (leftDelay1, 3) - tap (leftAllpass2, 1) + tap (leftDelay2, 1));
        const float yR = 0.6f * (tap (leftDelay1, 1) + tap (leftDelay1, 2) - tap (leftAllpass2, 2) + tap (leftDelay2, 2)
                                 - tap (rightDelay1, 3) - tap (rightAllpass2, 1) + tap (rightDelay2, 1));

        // A 10 Hz DC blocker on each side.
        std::array<float, 2> out {};
        const float y[] = { yL, yR };
        for (std::size_t side = 0; side < 2; ++side)
        {
            // Subtracting the previous input removes a constant level, and the fed-back output
            // keeps the loss confined to the lowest frequencies.
            out[side] = y[side] - dcInput[side] + dcCoefficient * dcOutput[side];
            dcInput[side] = y[side];
            dcOutput[side] = out[side];
        }

        if (stereo)
        {
            if (earlyL != nullptr)
                earlyL[i] = early[0];
            earlyR[i] = early[1];
            if (outL != nullptr)
                outL[i] = out[0];
            outR[i] = out[1];
        }
        else
        {
            // Unless both right-hand pointers are given, neither is written and the left ones
            // receive the average of the two sides.
            if (earlyL != nullptr)
                earlyL[i] = 0.5f * (early[0] + early[1]);
            if (outL != nullptr)
                outL[i] = 0.5f * (out[0] + out[1]);
        }
    }

    // Marks the ramp values as used up, so the next block has to fill them again.
    blockCount = 0;
    blockIndex = 0;
    rampsFilled = false;
}
} // namespace core::dsp::reverb
