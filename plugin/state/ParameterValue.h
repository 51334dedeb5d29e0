#pragma once

#include "runtime/reflect/SerializingReflector.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace plugins
{
/** JUCE's float comparison with its default tolerance: values that are not finite are equal
    only when they compare equal; otherwise the difference is at most the smallest normal float
    or at most float epsilon times the larger magnitude. */
[[nodiscard]] bool approximatelyEqual (float a, float b) noexcept;

/** Sets a normalised value inside a change gesture with host notification; nothing happens
    when it is approximately the current value. Where the parameter's range conversions would
    make it read back one float step or so away, the neighbouring normalised value that reads
    back as exactly the given one is set. The parameter must belong to a processor. Any
    thread but the audio thread; the parameter's listeners run on the calling thread. */
void setValueWithGesture (juce::AudioProcessorParameter& parameter, float normalisedValue);

/** One entry of "Params". Writing stores "RealWorld", the display text of the current value.
    Reading takes "Value", a normalised value, when it is 0 or more; otherwise the value that
    the parameter's text conversion gives for "RealWorld" (empty when absent). */
void serializeParameterValue (serializing::Reflector& reflector, juce::AudioProcessorParameter& parameter);
} // namespace plugins
