/*
 * Gives a derived plug-in a neutral default for the operations of a JUCE processor. The methods
 * keep no state and mostly return constants or do nothing. The exception is the layout check,
 * which asks the virtual isMidiEffect first, so overriding that also changes which layouts are
 * accepted.
 */
#include "plugin/base/ProcessorBase.h"

namespace core::plugins
{
ProcessorBase::ProcessorBase (const BusesProperties& buses) : juce::AudioProcessor (buses) {}

const juce::String ProcessorBase::getName() const { return "Tessel 2"; }

void ProcessorBase::prepareToPlay (double, int) {}
void ProcessorBase::releaseResources() {}
void ProcessorBase::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) {}

double ProcessorBase::getTailLengthSeconds() const { return 0.0; }
bool ProcessorBase::acceptsMidi() const { return false; }
bool ProcessorBase::producesMidi() const { return false; }
bool ProcessorBase::isMidiEffect() const { return false; }

// The caller takes ownership of the new editor, as JUCE requires.
juce::AudioProcessorEditor* ProcessorBase::createEditor() { return new juce::GenericAudioProcessorEditor (*this); }
bool ProcessorBase::hasEditor() const { return true; }

// One rather than zero, because some hosts cope badly with a processor that reports no programs.
int ProcessorBase::getNumPrograms() { return 1; }
int ProcessorBase::getCurrentProgram() { return 0; }
void ProcessorBase::setCurrentProgram (int) {}
const juce::String ProcessorBase::getProgramName (int) { return {}; }
void ProcessorBase::changeProgramName (int, const juce::String&) {}

void ProcessorBase::getStateInformation (juce::MemoryBlock&) {}
void ProcessorBase::setStateInformation (const void*, int) {}

bool ProcessorBase::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (isMidiEffect())
        return true;
    // Stereo in and out passes; mono into stereo fails, and so does a stereo output with a
    // disabled input. Buses other than the main ones are not looked at.
    const auto output = layouts.getMainOutputChannelSet();
    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainInputChannelSet() == output;
}
} // namespace core::plugins
