#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace tessel2_legacy_core::dsp
{
/** A range from start to end whose travel follows a square law: value = start + (end - start) x^2.
    A value outside the range maps to the nearest end of the travel. The function objects keep no
    state, so the range can be used from any thread. */
juce::NormalisableRange<float> getSquareRange (float start, float end);
} // namespace tessel2_legacy_core::dsp
