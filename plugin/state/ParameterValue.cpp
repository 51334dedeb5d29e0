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

void setValueWithGesture (juce::AudioProcessorParameter& parameter, float normalisedValue)
{
    if (approximatelyEqual (normalisedValue, parameter.getValue()))
        return;
    parameter.beginChangeGesture();
    parameter.setValueNotifyingHost (normalisedValue);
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
