#pragma once

namespace Tessel2
{
/** The four values the Presence control ("release_hold", 0..100 %) maps to, in this order:
    A, the loud Climiters' transition time (ms, 0..35); B, their depth (0..1), also the target of
    the two Presence smoothers; C, their ramped curve amount (always 1); D, their shaping amount
    (0..0.9). */
struct PresenceSettings
{
    float transitionMs = 0.0f; // A
    float depth = 1.0f;        // B
    float rampTarget = 1.0f;   // C
    float shapingAmount = 0.0f; // D
};

/** What the chain writes into its Climiters and its strict limiter at the start of every block
    (`NormalProcessor::applyPresenceSettings`), fields in this order. */
struct LoudLimiterSettings
{
    float depth = 1.0f;
    float bodyAmount = 0.0f;
    float bodyCurve = 0.70830244f;
    float curveShapePercent = 0.0f;
    float transitionMs = 0.0f;
    float rampTarget = 1.0f;
    float smoothingPercent = 0.0f;
    float shapingAmount = 0.0f;
    bool clipMode = false;

    /** The record the block process builds: {B, bodyAmount, 0.708302438, 0, A, C, 0, D, false}. */
    [[nodiscard]] static LoudLimiterSettings fromPresence (const PresenceSettings& presence, float bodyAmount) noexcept
    {
        LoudLimiterSettings s;
        s.depth = presence.depth;
        s.bodyAmount = bodyAmount;
        s.bodyCurve = 0.708302438f;
        s.curveShapePercent = 0.0f;
        s.transitionMs = presence.transitionMs;
        s.rampTarget = presence.rampTarget;
        s.smoothingPercent = 0.0f;
        s.shapingAmount = presence.shapingAmount;
        s.clipMode = false;
        return s;
    }
};

/** The loud Climiters' look-ahead in a Fast chain at `sampleRate`: with
    m = max (floor (3 ms of samples + 1e-9), 4) - 4 (the floor term 0 at or below 1 Hz), the
    time (m + 0.5) / fs, so that the Climiter's truncated sample count is exactly m
    (128 at 44.1 kHz: 2.9138322 ms). [any thread] */
[[nodiscard]] float fastLoudLookAheadForRate (double sampleRate) noexcept;

/** The chains' own rule for comparing float settings: both finite and within the smallest
    normal float, or within the larger magnitude times the float epsilon; otherwise exact
    equality. [any thread] */
[[nodiscard]] bool approximatelyEqualSetting (float a, float b) noexcept;
} // namespace Tessel2
