// The Presence mapping and the settings the chain writes into its Climiters and its strict
// limiter at the start of every block.
#include "chain/NormalProcessor.h"
#include "chain/PresenceSettings.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
constexpr float bodyLookAheadMs = 25.0f;
constexpr float loudLookAheadMs = 25.0f;
constexpr float maximumTransitionMs = 450.0f;
constexpr float strictLookAheadFastMs = 2.0f;
constexpr float strictLookAheadMs = 3.0f;
constexpr float strictCeilingDb = 0.0f;
constexpr float strictCeilingMarginDb = 0.03f;
constexpr float strictReleaseMs = 50.0f;

/** Look-ahead (clamped to the Climiter's capacity) in ms and in samples at the Climiter's rate;
    the Climiter resets when either changes. */
void writeLookAhead (Brontal::Climiter<float, 2, 4>& climiter, float ms, double samplesPerMillisecond) noexcept
{
    const float clamped = std::clamp (ms, 0.0f, climiter.getCapacityMs());
    climiter.setLookAheadMs (clamped, static_cast<float> (static_cast<double> (clamped) * samplesPerMillisecond));
}

/** A clip-mode change resets the Climiter (its setter alone does not). */
void writeClipMode (Brontal::Climiter<float, 2, 4>& climiter, bool clipMode) noexcept
{
    if (climiter.isClipMode() == clipMode)
        return;
    climiter.setClipMode (clipMode);
    climiter.reset();
}

void writeTransition (Brontal::Climiter<float, 2, 4>& climiter, float ms) noexcept
{
    const float clamped = std::isnan (ms) ? 0.0f : std::clamp (ms, 0.0f, maximumTransitionMs);
    if (! approximatelyEqualSetting (clamped, climiter.getReleaseMs()))
        climiter.setReleaseMs (clamped);
}

void writeSmoothing (Brontal::Climiter<float, 2, 4>& climiter, float percent) noexcept
{
    // The Climiter stores only a changed value and derives its coefficient from it.
    climiter.setBusyRelease (std::isnan (percent) ? 0.0f : std::clamp (percent, 0.0f, 200.0f));
}
} // namespace

float fastLoudLookAheadForRate (double sampleRate) noexcept
{
    const double fs = std::isfinite (sampleRate) ? sampleRate : 0.0;
    const double floorTerm = fs > 1.0 ? std::floor (fs * 3.0 * 0.001 + 1.0e-9) : 0.0;
    const double m = std::max (floorTerm, 4.0) - 4.0;
    return static_cast<float> ((m + 0.5) * 1000.0 / std::max (fs, 1.0));
}

bool approximatelyEqualSetting (float a, float b) noexcept
{
    if (std::isfinite (a) && std::isfinite (b))
    {
        const float difference = std::abs (a - b);
        return difference <= 1.17549435e-38f || difference <= std::max (std::abs (a), std::abs (b)) * 1.1920929e-7f;
    }
    return a == b;
}

PresenceSettings NormalProcessor::computePresenceSettings (float releaseHold) noexcept
{
    // A value that is not a number counts as the control's default.
    const double p = std::isnan (releaseHold) ? 50.0 : std::clamp (static_cast<double> (releaseHold), 0.0, 100.0);
    PresenceSettings out;
    if (p <= 50.0)
    {
        const double q = (p + 25.0) * 100.0 / 75.0;
        const double s = q < 0.0 ? 63.75 : 63.75 * (1.0 - std::min (q, 100.0) / 100.0);
        double a = 0.0;
        if (s > 31.875)
            a = std::min (std::round (20.0 + 43.75 * (s - 31.875) / 31.875), 63.75); // halves away from zero
        else if (s >= 0.0)
            a = 20.0 * (std::exp (4.0 * std::min (s / 31.875, 1.0)) - 1.0) / 53.598148;
        out.transitionMs = static_cast<float> (a);
        out.depth = 1.0f;
        out.rampTarget = 1.0f;
        out.shapingAmount = 0.0f;
        return out;
    }

    out.transitionMs = 0.0f;
    out.depth = p < 75.0 ? 1.0f : static_cast<float> (1.0 - std::min ((2.0 * p - 150.0) / 40.0, 1.0));
    out.rampTarget = 1.0f;
    out.shapingAmount = static_cast<float> (p <= 95.0 ? 0.9 * std::min ((p - 50.0) / 25.0, 1.0) : 0.9 * (100.0 - p) / 5.0);
    return out;
}

void NormalProcessor::applyPresenceSettings (const LoudLimiterSettings& settings) noexcept
{
    // 1. The loud look-aheads: the short one in a Fast chain (each at its Climiter's own rate),
    //    25 ms otherwise.
    const float oversampledLookAhead = fastFlag ? fastLoudLookAheadForRate (oversampledSpec->sampleRate) : loudLookAheadMs;
    const float baseLookAhead = fastFlag ? fastLoudLookAheadForRate (baseSpec->sampleRate) : loudLookAheadMs;

    // 2. The Body Climiter (chains that are not Fast).
    if (! fastFlag && bodyClimiter != nullptr)
    {
        auto& body = *bodyClimiter;
        writeLookAhead (body, std::min (body.getCapacityMs(), bodyLookAheadMs), oversampledSpec->samplesPerMillisecond);
        writeClipMode (body, settings.clipMode);
        const double b = std::isnan (settings.bodyAmount) ? 0.0 : std::clamp (static_cast<double> (settings.bodyAmount), 0.0, 1.0);
        const double ratio = 1.0 + 0.5 * b * b;
        if (body.getGainComputer1().getRatio() != ratio || body.getGainComputer2().getRatio() != ratio)
            body.setGainComputerRatio (ratio);
        body.setReleaseDepthDb (10.0);
        body.setAttackRelease (0.0, 1.0);
        const float curve = settings.bodyCurve < 0.0f || std::isnan (settings.bodyCurve) ? 0.0f : std::min (settings.bodyCurve, 1.0f);
        writeTransition (body, 0.05f + 4.95f * curve);
        writeSmoothing (body, settings.smoothingPercent);
    }

    // 3. Both loud Climiters, the oversampled one first.
    const struct
    {
        LoudClimiter* climiter;
        float lookAheadMs;
        double samplesPerMillisecond;
    } loud[] = { { loudLimiterOversampled.get(), oversampledLookAhead, oversampledSpec->samplesPerMillisecond },
                 { loudLimiterBase.get(), baseLookAhead, baseSpec->samplesPerMillisecond } };
    for (const auto& entry : loud)
    {
        auto& climiter = *entry.climiter;
        writeLookAhead (climiter, entry.lookAheadMs, entry.samplesPerMillisecond);
        // The shaping amount is the release weighting, the depth the attack factor.
        climiter.setAttackRelease (static_cast<double> (settings.shapingAmount), std::max (static_cast<double> (settings.depth), 0.0));
        climiter.setReleaseShape (std::isnan (settings.curveShapePercent) ? 0.0f : std::clamp (settings.curveShapePercent, -100.0f, 100.0f));
        writeTransition (climiter, settings.transitionMs);
        const float rampTarget = std::isnan (settings.rampTarget) ? 1.0f : std::clamp (settings.rampTarget, 0.0f, 1.0f);
        if (! approximatelyEqualSetting (rampTarget, climiter.getAttackCurveAmount()))
            climiter.setAttackCurveAmount (rampTarget);
        writeSmoothing (climiter, settings.smoothingPercent);
        writeClipMode (climiter, settings.clipMode);
    }

    // 4. The strict limiter. Its look-ahead is fixed per chain kind, so only the chain build's
    //    first call re-prepares it; later calls find every value unchanged (the setters compare
    //    within 1e-6). The release is the one the final stage's mode 2 keeps.
    try
    {
        strictLimiter->setLookAheadMs (fastFlag ? strictLookAheadFastMs : strictLookAheadMs);
    }
    catch (...)
    {
        jassertfalse; // sizing failed: the limiter passes audio through until a later prepare succeeds
    }
    strictLimiter->setCeilingDb (strictCeilingDb);
    strictLimiter->setCeilingMarginDb (strictCeilingMarginDb);
    strictLimiter->setReleaseMs (strictReleaseMs);
}
} // namespace Tessel2
