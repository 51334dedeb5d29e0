#include "processor/Processor.h"

// The entry that every plug-in format's wrapper calls to create an instance.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new Tessel2::Processor();
}
