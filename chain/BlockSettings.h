#pragma once

#include "chain/BandStages.h"
#include "dsp/filters/DBSmoother.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/tone/SarkkaToneFilters.h"
#include "dsp/tone/TapeEqBank.h"

namespace Tessel2
{
class NormalChainParameters;

/** The normal engine's host parameter values as one fixed block reads them, once, at its start:
    plain values in each parameter's own range (switches on at 0.5 and above), "body" as its
    normalised value (0..1), "silk" as its choice index. The defaults are the parameter table's.
    Filled on the audio thread from the parameters' atomic current values. */
struct ChainParameterValues
{
    float normalPass = 0.0f;
    float stereoLink = 0.0f;
    float dcFilter = 1.0f;
    float inGain = 0.0f;   ///< dB, -24..24
    float outGain = -0.1f; ///< dB, -24..0
    float limit = 0.0f;    ///< dB
    float bodyOn = 1.0f;
    float body = 0.0f;          ///< normalised, 0..1
    float releaseHold = 50.0f;  ///< Presence, 0..100
    float wide = 0.0f;          ///< 0..1
    float silk = 0.0f;          ///< choice index: off, 1x, 2x, 3x
    float low = 0.0f;           ///< dB
    float mid = 0.0f;           ///< dB
    float high = 0.0f;          ///< dB
    float lowOn = 1.0f;
    float midOn = 1.0f;
    float highOn = 1.0f;
    float wideOn = 1.0f;
    float loudOn = 1.0f;
    float midEqSelect = 0.5f;   ///< 0..1
    float toneOn = 1.0f;
    float boxTone = 60.0f;      ///< Aura, 0..100
    float clean = 0.0f;
    float cleanMix = 0.0f;      ///< 0..100
    float calm = 0.0f;
    float calmMix = 0.0f;       ///< 0..100
    float multiL = 10.0f;       ///< dB
    float multiM = 10.0f;
    float multiH = 10.0f;
    float smooth = 0.0f;
    float smoothAmount = 0.5f;  ///< 0..1
    float tape = 0.0f;
    float tapeStyle = 0.5f;     ///< 0..1
    float tapeAmount = 50.0f;   ///< 0..100
    float thickOn = 1.0f;
    float thickMood = 0.0f;
    float thickDrive = 0.0f;    ///< 0..100
    float thickTone = 0.5f;     ///< 0..1
    float glowOn = 1.0f;
    float glow = 0.0f;          ///< 0..100
    float unity = 0.0f;
    /** The true-peak switch "normal_true_peak", which lives beside the parameters. */
    bool truePeak = false;
};

/** Every value of `ChainParameterValues` from the chain's parameter block, each read once from
    the parameter's current value. [any thread; the audio thread at the start of a block] */
[[nodiscard]] ChainParameterValues readChainParameterValues (const NormalChainParameters& params) noexcept;

/** Wide's mid/side matrix for one block: L' = d L + s R, R' = s L + d R. */
struct WideSettings
{
    float width = 1.0f;
    float comp = 1.0f;
    /** "wide_on" is on; the stage still skips a one-channel block. */
    bool enabled = false;
};

/** Everything a fixed block derives from the parameter values before it runs its stages. Pure:
    the same values always give the same settings. [any thread] */
struct BlockSettings
{
    bool bypassTarget = false;
    float bodyAmount = 0.0f;
    /** The raw Aura amount 0.01 "box_tone" while "tone_on" is on, else 0; Wide's base width. */
    float rawAura = 0.0f;
    /** As the tone stage receives it (the Mid frequency and Aura not yet limited to the rate). */
    SarkkaToneFilters::ToneSettings tone {};
    TapeEqBank::Parameters tape {};
    float inputGainTarget = 1.0f;
    float glowAmount = 0.0f;
    WideSettings wide {};
    float calmAmount = 0.0f;
    float silkChoice = 0.0f;
    MultiSettings multi {};
    bool thickOn = false;
    bool loudOn = false;
    bool tapeOn = false;
    bool unityOn = false;
    float outputGainDb = 0.0f;
    bool truePeak = false;

    /** The block's settings; `hostBypass` forces the bypass target. */
    [[nodiscard]] static BlockSettings from (const ChainParameterValues& values, bool hostBypass) noexcept;

    /** The Body amount for "body_on" and the normalised "body" x: with u = 1 - min (1, x)
        (1 for a negative x), 1 - u / (2.5 - 1.5 u) within [0, 1]: 0, 0.4545, 0.7143, 0.8824, 1
        at 0, 25, 50, 75, 100 %. */
    [[nodiscard]] static float bodyAmountFor (float bodyOn, float body) noexcept;

    /** The Mid frequency for "midEqSelect" m within [0, 1]: 800 x 2^(4m) up to 0.5, then
        3200 x 3.125^(2 (m - 0.5)): 800, 1600, 3200, about 5657 and 10000 Hz at 0, 0.25, 0.5,
        0.75, 1 (not a number reads as the default 0.5). */
    [[nodiscard]] static float midFrequencyFor (float midEqSelect) noexcept;

    /** The tape bank's settings: style 1 - min (1, "tape_style") (1 for a negative value),
        amount min (0.46, "tape_amount" / 100 within [0, 1]), enabled with "tape", the high loss
        on, no ramping. */
    [[nodiscard]] static TapeEqBank::Parameters tapeFor (float tape, float tapeStyle, float tapeAmount) noexcept;

    /** Wide for the raw Aura amount a and "wide" w within [0, 1]: base 1 + 0.04999995 min (1, a)
        (1 for a negative a), width base + (1.7 - base) w, comp max (0, 1 - 0.05 (width - 1) /
        0.70710677). At the defaults (Aura 60 %, "wide" 0) width 1.03 and comp 0.99788. */
    [[nodiscard]] static WideSettings wideFor (float wideOn, float rawAura, float wide) noexcept;

    /** The Calm amount 0..3: 3 min (100, "calm_mix") / 100 while "calm" is on (0 for a negative
        mix), else 0. */
    [[nodiscard]] static float calmAmountFor (float calm, float calmMix) noexcept;
};

/** Wide in place on a two-channel view; a view with another channel count, or Wide switched
    off, is left alone. [audio thread] */
void applyWide (const core::dsp::DspBuffer& view, const WideSettings& wide) noexcept;

/** Output gain matching ("unity"): the dry loudness minus the output loudness, taken only while
    both readings are finite and above -79 LUFS, so silence or a meter that has not measured yet
    (-300) leaves the last offset in force. */
struct UnityMatch
{
    static constexpr float gateLufs = -79.0f;
    static constexpr float lowestGainDb = -24.0f;

    /** The new offset from the current one and the two readings. */
    [[nodiscard]] static float updateOffset (float offsetDb, float dryLufs, float outputLufs) noexcept;

    /** The gain the offset asks for: within [-24, 0] dB, so matching never boosts. */
    [[nodiscard]] static float gainDbFor (float offsetDb) noexcept;
};

/** Sets a new linear target on a gain smoother's public ramp record, as its own `process` does
    for decibels: a target that counts as the current one changes nothing, a new one ramps over
    the smoother's ramp length (or jumps when that is under one sample). [audio thread] */
void setLinearRampTarget (core::DBSmoother& smoother, float targetGain) noexcept;

/** The n gains the ramp record (current value, target, step, countdown) would apply to the next
    n samples, written to `out` without moving the ramp: a sample with no steps left gets the
    target, otherwise one step is taken and the last step lands exactly on the target.
    [audio thread] */
void previewLinearRamp (float currentValue, float target, float step, int countdown, int n, float* out) noexcept;
} // namespace Tessel2
