#include "plugin/state/ParameterValue.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plugins
{
bool approximatelyEqual (float a, float b) noexcept
{
    if (! std::isfinite (a) || ! std::isfinite (b))
        return a == b;
    const float difference = std::abs (a - b);
    return difference <= std::numeric_limits<float>::min()
        || difference <= std::numeric_limits<float>::epsilon() * std::max (std::abs (a), std::abs (b));
}

namespace
{
/** A ranged parameter keeps its value in real units, so setting a normalised value v and reading
    it back gives convertTo0to1 (convertFrom0to1 (v)), which in float arithmetic can be one step
    away from v. Then a neighbouring value that reads back as exactly v is set instead, so that a
    saved normalised value loads to the very value that was saved. Values that read back as
    they are, and values no neighbour restores (choices, switches), are set unchanged. */
float valueThatReadsBackAs (const juce::AudioProcessorParameter& parameter, float normalisedValue) noexcept
{
    const auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (&parameter);
    if (ranged == nullptr || ! std::isfinite (normalisedValue) || normalisedValue < 0.0f || normalisedValue > 1.0f)
        return normalisedValue;
    const auto readsBackExactly = [ranged, normalisedValue] (float candidate) {
        return ranged->convertTo0to1 (ranged->convertFrom0to1 (candidate)) == normalisedValue;
    };
    if (readsBackExactly (normalisedValue))
        return normalisedValue;
    constexpr int maximumSteps = 4;
    float below = normalisedValue, above = normalisedValue;
    for (int step = 0; step < maximumSteps; ++step)
    {
        above = std::nextafter (above, 2.0f);
        if (above <= 1.0f && readsBackExactly (above))
            return above;
        below = std::nextafter (below, -1.0f);
        if (below >= 0.0f && readsBackExactly (below))
            return below;
    }
    return normalisedValue;
}
} // namespace

void setValueWithGesture (juce::AudioProcessorParameter& parameter, float normalisedValue)
{
    if (approximatelyEqual (normalisedValue, parameter.getValue()))
        return;
    parameter.beginChangeGesture();
    parameter.setValueNotifyingHost (valueThatReadsBackAs (parameter, normalisedValue));
    parameter.endChangeGesture();
}

void serializeParameterValue (serializing::Reflector& reflector, juce::AudioProcessorParameter& parameter)
{
    if (reflector.isWriting())
    {
        auto text = parameter.getCurrentValueAsText();
        reflector.reflect ("RealWorld", text);
        return;
    }

    float normalised = -1.0f;
    reflector.reflect ("Value", normalised);
    if (normalised >= 0.0f)
    {
        setValueWithGesture (parameter, normalised);
        return;
    }

    juce::String text;
    reflector.reflect ("RealWorld", text);
    setValueWithGesture (parameter, parameter.getValueForText (text));
}
} // namespace plugins
