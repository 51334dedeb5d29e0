#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace core::plugins
{
/** A juce::AudioProcessor whose every pure or optional operation has a neutral answer, so that
    a derived plug-in overrides only what it needs: no audio work, no MIDI, one unnamed program,
    no state, JUCE's generic editor. Called by the host on its message and audio threads. */
class ProcessorBase : public juce::AudioProcessor
{
public:
    /** Public here, so that an owner that is no processor can describe the buses of one. */
    using BusesProperties = juce::AudioProcessor::BusesProperties;

    explicit ProcessorBase (const BusesProperties& buses);
    ~ProcessorBase() override = default;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** A MIDI effect takes any layout; otherwise the main output is mono or stereo and the main
        input equals it. */
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
};
} // namespace core::plugins
