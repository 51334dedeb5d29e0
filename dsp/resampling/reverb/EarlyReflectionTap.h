#pragma once

namespace core::dsp::reverb
{
/** One early reflection of the plate reverb: a tap of the internal-rate input, `timeMs` after
    the pre-delay (times the reflection spread), weighted by `gain` and the reflection tilt. The
    engine limits the values where it uses them (time [0, 200] ms, gain [0, 2]). */
struct EarlyReflectionTap
{
    bool enabled = false;
    float timeMs = 0.0f;
    float gain = 1.0f;
    bool invert = false;
    /** Reads the other channel's input. */
    bool crossChannel = false;

    friend bool operator== (const EarlyReflectionTap&, const EarlyReflectionTap&) = default;
};
} // namespace core::dsp::reverb
