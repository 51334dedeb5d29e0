// The processor's life-cycle costs: creating and destroying an instance (threads, meters,
// monitor stage, parameters and state), one preparation with a small chain per slot, and one
// host block while audio passes through.

#include "processor/Processor.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
class NullChain final : public Tessel2::PreparedChain
{
public:
    NullChain (int channels, int maxSubBlock) { prepareFixedBlocks (channels, 16, maxSubBlock); }

    std::int32_t getLatencySamples() const noexcept override { return 0; }
    std::int32_t getFixedBlockLength() const noexcept override { return 16; }

protected:
    void resetChain() noexcept override {}
};

class NullFactory final : public Tessel2::ChainFactory
{
public:
    // Both integer arguments are ignored, so each call returns a new, identically configured chain
    // sized only by the request's channel count and block size.
    std::shared_ptr<Tessel2::PreparedChain> build (int, int, const Tessel2::ChainPrepareRequest& request) override
    {
        return std::make_shared<NullChain> (request.numChannels, request.blockSize);
    }
};

void BM_ProcessorCreateAndDestroy (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    for (auto _ : state)
    {
        // The pointer dies at the end of the loop body, which puts destruction inside the timed
        // region along with construction.
        auto processor = std::make_unique<Tessel2::Processor>();
        benchmark::DoNotOptimize (processor.get());
    }
}
BENCHMARK (BM_ProcessorCreateAndDestroy)->Unit (benchmark::kMillisecond);

void BM_ProcessorPrepare (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    Tessel2::Processor processor (std::make_shared<NullFactory>());
    bool high = false;
    for (auto _ : state)
    {
        // Alternating rates make every preparation re-specify the DSP objects.
        processor.prepareToPlay (high ? 96000.0 : 48000.0, static_cast<int> (state.range (0)));
        // The first pass prepares at 48 kHz, the second at 96 kHz, and so on, so the reported time
        // averages both directions of the switch.
        high = ! high;
    }
    processor.releaseResources();
}
BENCHMARK (BM_ProcessorPrepare)->Arg (512)->Arg (4096)->Unit (benchmark::kMillisecond);

void BM_ProcessorPassThroughBlock (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    Tessel2::Processor processor;
    const int block = static_cast<int> (state.range (0));
    processor.prepareToPlay (48000.0, block);
    juce::AudioBuffer<float> buffer (2, block);
    // The buffer starts silent and is processed in place without a refill, so each pass receives
    // whatever the previous one left.
    buffer.clear();
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        processor.processBlock (buffer, midi);
        benchmark::ClobberMemory();
    }
    processor.releaseResources();
}
BENCHMARK (BM_ProcessorPassThroughBlock)->Arg (64)->Arg (512);
} // namespace
