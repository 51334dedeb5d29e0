#pragma once

#include "dsp/filters/DspBuffer.h"

namespace Tessel2
{
/** The parameter values the loud path reads in one block, written by the block process before
    it runs the loud set-up, the oversampled section and the final stage. Switches are on at
    0.5 and above. [audio thread] */
struct LoudParameters
{
    bool loudOn = false;      // "loud_on"
    float limitDb = 0.0f;     // "limit", 0..24 dB
    float releaseHold = 50.0f; // "release_hold" (Presence), 0..100 %
    bool smoothOn = false;    // "smooth": the inter-sample clippers' kernel
    bool tapeOn = false;      // "tape"

    /** From the parameters' raw values. */
    static LoudParameters fromValues (float loudOn, float limitDb, float releaseHold, float smooth, float tape) noexcept
    {
        return { loudOn >= 0.5f, limitDb, releaseHold, smooth >= 0.5f, tape >= 0.5f };
    }
};

/** Clips every sample of `block` to [-1, 1]. With `measure`, returns the clip amount in dB of
    the largest magnitude before the clip (0 when it was not above 1); else 0. [audio thread] */
float hardClipToFullScale (const core::dsp::DspBuffer& block, bool measure) noexcept;
} // namespace Tessel2
