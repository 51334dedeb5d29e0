#include "processor/Processor.h"

#include <new>

namespace Tessel2
{
namespace
{
// The processor is allocated with cache-line alignment so that its audio-thread members
// never share a line with another object's.
constexpr std::align_val_t processorAlignment { 64 };
} // namespace

Processor::Processor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
}

Processor::~Processor() = default;

void* Processor::operator new (std::size_t size) { return ::operator new (size, processorAlignment); }

void Processor::operator delete (void* p) { ::operator delete (p, processorAlignment); }

const juce::String Processor::getName() const { return "Tessel2"; }

bool Processor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    return in == out && (out == juce::AudioChannelSet::stereo() || out == juce::AudioChannelSet::mono());
}

void Processor::prepareToPlay (double, int) { setLatencySamples (0); }

void Processor::releaseResources() {}

void Processor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    // Output channels without an input are cleared; the others pass through unchanged.
    for (int ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear (ch, 0, buffer.getNumSamples());
}

void Processor::getStateInformation (juce::MemoryBlock& destData) { destData.reset(); }

void Processor::setStateInformation (const void*, int) {}
} // namespace Tessel2
