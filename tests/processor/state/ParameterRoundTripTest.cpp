// Every parameter saved in a session and loaded into a fresh processor comes back so that the
// fresh processor saves the same bytes; the parameters saved through their normalised values
// hold exactly the saved value. Each float parameter is set to a value whose plain conversion
// (normalised -> real units -> normalised) lands one float step away, where its range has one.

#include "plugin/state/ParameterValue.h"
#include "processor/Processor.h"
#include "tests/processor/ProcessorTestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>

namespace parameter_round_trip_test
{

namespace
{
float readBack (const juce::RangedAudioParameter& parameter, float normalised)
{
    return parameter.convertTo0to1 (parameter.convertFrom0to1 (normalised));
}

/** A normalised value the parameter can hold (it reads back as itself once set from the host)
    which, set again as it is, would read back as another value; none when the first candidates
    have no such value. */
std::optional<float> driftingValue (const juce::RangedAudioParameter& parameter)
{
#ifdef T2_SANITIZED
    // The search runs through the host conversions under instrumentation: the sanitizer builds
    // look through the first candidates only, so a parameter whose drifting value lies further
    // out takes the fallback value instead (both kinds of parameter remain).
    constexpr int candidates = 10000;
#else
    constexpr int candidates = 200000;
#endif
    const float defaultValue = parameter.getDefaultValue();
    for (int k = 1; k <= candidates; ++k)
    {
        double whole = 0.0;
        const auto n = static_cast<float> (std::modf (k * 0.6180339887498949, &whole));
        const float held = readBack (parameter, n);
        if (readBack (parameter, held) != held && ! plugins::approximatelyEqual (held, defaultValue))
            return n;
    }
    return std::nullopt;
}

TEST (ParameterRoundTrip, AFreshProcessorLoadsEverySavedValueAndSavesTheSameBytes)
{
    auto source = t2test::makeProcessor();
    std::set<std::string> drifting;
    int index = 0;
    for (auto* base : source->getParameters())
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (base);
        ASSERT_NE (parameter, nullptr);
        ++index;
        // The snapshot selector would start a switch, and a save during one stores its targets.
        if (parameter->getParameterID() == "snapshot_mode")
            continue;
        float n = 0.0f;
        if (const auto value = driftingValue (*parameter))
        {
            n = *value;
            drifting.insert (parameter->getParameterID().toStdString());
        }
        else
        {
            // Choices, switches and ranges without such values: any value away from the default.
            n = parameter->getDefaultValue() < 0.5f ? 1.0f - 0.13f * static_cast<float> (index % 3) : 0.05f * static_cast<float> (index % 3);
        }
        parameter->setValueNotifyingHost (n);
    }
    // The value the host found drifting; others of its kind may join it.
    EXPECT_TRUE (drifting.count ("ts1_cleanMix") == 1);

    juce::MemoryBlock saved;
    source->getStateInformation (saved);
    auto fresh = t2test::makeProcessor();
    fresh->setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));

    for (std::size_t i = 0; i < source->getNumMorphRecords(); ++i)
    {
        const auto* parameter = source->getMorphRecord (i).parameter;
        const auto id = parameter->getParameterID();
        EXPECT_EQ (fresh->getParameter (id.toStdString())->getValue(), parameter->getValue()) << id;
    }

    juce::MemoryBlock again;
    fresh->getStateInformation (again);
    EXPECT_TRUE (again == saved) << "the fresh processor saves another session";

    // And once more through a third instance: the bytes stay put.
    auto third = t2test::makeProcessor();
    third->setStateInformation (again.getData(), static_cast<int> (again.getSize()));
    juce::MemoryBlock thirdSaved;
    third->getStateInformation (thirdSaved);
    EXPECT_TRUE (thirdSaved == saved);
}
} // namespace

} // namespace parameter_round_trip_test
