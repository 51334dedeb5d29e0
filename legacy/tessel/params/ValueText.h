#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace tessel2_legacy_tessel::params
{
/** Value-to-text and text-to-value functions of the first edition's float parameters. Every
    function object owns copies of what it captured and keeps no state, so texts can be made on any
    thread. The maximum-length argument is ignored: a text is never shortened.

    Reading a number: blanks at both ends are removed, every character but the digits, the point
    and the minus sign is dropped, and the leading decimal number of what is left is read (0 when
    there is none). */
using ValueToText = std::function<juce::String (float, int)>;
using TextToValue = std::function<float (const juce::String&)>;

/** The number a text holds, as described above. */
[[nodiscard]] float readNumber (const juce::String& text);

/** Shows (value + offset) with two decimals and the suffix, no blank between. */
[[nodiscard]] ValueToText doubleDigitLabel (juce::String suffix, float offset);
/** Reads the number and adds the offset; the suffix takes no part in the reading. */
[[nodiscard]] TextToValue doubleDigitValue (juce::String suffix, float offset);

/** Label "dB", two decimals and "dB"; shared by every dB parameter. */
[[nodiscard]] const juce::AudioParameterFloatAttributes& getDbAttrs();
/** Label "%": the linear position between min and max in percent (two decimals); a text's percent
    is clamped to 0..100 and mapped back between min and max. */
[[nodiscard]] juce::AudioParameterFloatAttributes getPercentAttrs (float min, float max);
/** No label: "<100 - n>% tight, <n>% warm" with n the whole percent of the value; a text's
    percent is clamped to 0..100. */
[[nodiscard]] juce::AudioParameterFloatAttributes getTapeAttrs();
} // namespace tessel2_legacy_tessel::params
