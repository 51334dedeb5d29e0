#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/core/dsp/SVFilter.h"
#include "legacy/tessel/Processors.h"

#include <array>
#include <cstdint>

namespace tessel2_legacy_tessel
{
/** The first edition's High EQ (`highEq`, -8..8 dB, switched by `highOn`): a very wide boost or
    cut high in the spectrum, on the oversampled view after Thick. Two realisations, chosen per
    block:
    - at factorLog2 0 below 88.2 kHz, a peaking biquad (R. Bristow-Johnson's audio EQ cookbook,
      Q 0.1982) centred at 32323/88200 of the rate, so that it keeps its shape relative to the
      audio band. It is redesigned at the block boundary whenever the rate or the gain moves,
      without clearing its states and without a ramp;
    - otherwise the state-variable bell at 32323 Hz designed at preparation, of which only the gain
      follows the parameter (its damping stays as prepared).
    With `highOn` off a channel passes untouched and its states freeze.

    Audio thread only; nothing allocates. */
struct HighEq
{
    using Biquad = Processors::Biquad;

    /** The biquad serves factorLog2 0 below 88.2 kHz; the state-variable bell every other case. */
    [[nodiscard]] static bool usesBiquad (std::uint64_t factorLog2, double oversampledRate) noexcept;

    /** Equal within rounding: |a - b| at most the smallest normal double or at most
        max(|a|, |b|) x the double epsilon; a value that is not finite compares exactly (so the
        initial NaN gain never equals). */
    [[nodiscard]] static bool approximatelyEqual (double a, double b) noexcept;

    /** Redesigns `biquad` for `rate` and `gainDb` unless both equal the last design's; never
        touches its states. */
    static void updateBiquad (Biquad& biquad, double rate, double gainDb) noexcept;

    /** [audio thread] One channel through the biquad (transposed direct form II, double). */
    static void processBiquad (Biquad& biquad, float* samples, int n) noexcept;

    /** [audio thread] One channel through the state-variable bell with the gain `gainDb`; a new
        gain changes only A. */
    static void processBell (tessel2_legacy_core::dsp::SVFilter& bell, float gainDb, float* samples, int n) noexcept;

    /** [audio thread] The stage on the engine's members for every channel of `block`, with
        `highOn` and `highEq` read from the engine's parameters. */
    static void process (Processors& engine, const core::dsp::DspBuffer& block) noexcept;
};
} // namespace tessel2_legacy_tessel
