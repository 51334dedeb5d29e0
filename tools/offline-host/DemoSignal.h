#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace t2tools
{
/** A few seconds of stereo music-like material, made from formula so that it is the same on
    every machine: a bass line, a chord pad, a kick and a hi-hat, mixed to about -14 dBFS peak. */
juce::AudioBuffer<float> makeDemoSignal (double sampleRate, double seconds);
} // namespace t2tools
