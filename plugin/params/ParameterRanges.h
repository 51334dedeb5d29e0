#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>

namespace core::dsp
{
/** Five frequencies in Hz and the normalised positions where they sit, for a range that moves
    logarithmically between neighbouring break points. Positions rise from 0 to 1. */
struct PiecewiseLogBreakPoints
{
    std::array<float, 5> frequencies;
    std::array<float, 5> positions;
};

/** The break points of the delay's high-cut control: 200 Hz .. 20 kHz, 1 kHz in the middle. */
inline constexpr PiecewiseLogBreakPoints delayHighCutBreakPoints { { 200.0f, 300.0f, 1000.0f, 4000.0f, 20000.0f },
                                                                   { 0.0f, 0.132f, 0.5f, 0.9f, 1.0f } };
/** The break points of the delay's low-cut control: 20 Hz .. 1 kHz. */
inline constexpr PiecewiseLogBreakPoints delayLowCutBreakPoints { { 20.0f, 100.0f, 300.0f, 600.0f, 1000.0f },
                                                                  { 0.0f, 0.08f, 0.47f, 0.82f, 1.0f } };

/* Value ranges of float parameters. Each returns a JUCE range over [start, end] (interval 0,
   skew 1) whose three functions map a normalised value v to the real value, back, and snap a
   real value to a legal one. The functions allocate nothing and may run on any thread, the
   audio thread included; JUCE keeps the normalised value inside [0, 1] around them.

   The builders do not check their arguments: a range of zero width divides by zero in its
   to-0-to-1 conversion. Code that creates parameters checks ranges first (see
   `plugins::checkParameterRange`). */

/** s + (e - s) v^2; the snap clamps to [s, e]. */
[[nodiscard]] juce::NormalisableRange<float> getSquareRange (float start, float end);
/** s + (e - s) v^3; the snap clamps to [s, e]. */
[[nodiscard]] juce::NormalisableRange<float> getCubicRange (float start, float end);
/** s + (e - s) v^4; the snap clamps to [s, e]. */
[[nodiscard]] juce::NormalisableRange<float> getQuarticRange (float start, float end);
/** s + (e - s) log10 (9 v + 1), computed in double; the snap clamps to [s, e]. */
[[nodiscard]] juce::NormalisableRange<float> getLogRange (float start, float end);
/** L (H / L)^v with L = max (s, 1e-5) and H = max (e, L + 1e-5), so that a start of 0 or below
    still works; the snap clamps to [s, e]. */
[[nodiscard]] juce::NormalisableRange<float> getLogRatioRange (float start, float end);
/** A quality factor centred on 1 at v = 0.5: linear from min (1, s) up to 1, quadratic from 1 up
    to max (1, e). Needs s below 1 and e above 1. */
[[nodiscard]] juce::NormalisableRange<float> getFilterbankQRange (float start, float end);
/** From the first to the last frequency, logarithmic inside each segment of the break points;
    the snap rounds to whole hertz (ties to even) and clamps. */
[[nodiscard]] juce::NormalisableRange<float> getPiecewiseLogRange (const PiecewiseLogBreakPoints& breakPoints);
} // namespace core::dsp
