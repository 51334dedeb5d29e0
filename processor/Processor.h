#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace Tessel2
{
/** The object the host creates for each instance of the plug-in.

    For now it declares the product's buses ("Input" and "Output", both stereo), reports no
    latency and passes audio through unchanged; the mastering chain, its parameters and state
    arrive behind this same entry. Called by the host on its message and audio threads. */
class Processor final : public juce::AudioProcessor
{
public:
    Processor();
    ~Processor() override;

    static void* operator new (std::size_t size);
    static void operator delete (void* p);

    const juce::String getName() const override;
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Processor)
};
} // namespace Tessel2
