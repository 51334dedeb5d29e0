#pragma once

#include "dsp/resampling/reverb/DattorroVerb5.h"

namespace Tessel2
{
/** Writes the Glow stage's fixed plate voicing into its reverb: a 20 kHz internal rate, a short
    bright early pattern, a fast-decaying damped tank and a darkened, shelved output. The user only
    controls the Glow amount and switch; everything here is fixed.

    Each value goes through the reverb's own setter, which stores it in the reverb's record and,
    when an engine exists, forwards it (limited and ramped there) under the reverb's lock, one
    setter at a time, so the audio thread's glow processing may run between two steps. Without an
    engine the values land in the record only and the engine's first preparation applies them.
    After the fixed decay is set, `appliedDecayMarker` (the glow stage's record of the decay it
    has applied) becomes 1.0.

    Applying the voicing a second time changes nothing: every ramp already has its target.

    Threads: the chain's constructor and the chain build, before the chain is published (any
    thread but the audio thread: a new internal rate may build a fresh engine, which allocates). */
void applyGlowSettings (core::dsp::reverb::DattorroVerb5& reverb, float& appliedDecayMarker);
} // namespace Tessel2
