// The block driver's own cost: 48 kHz stereo through the processor's host entry with a trivial
// chain in every slot (a gain, so what is measured is the driver: sub-blocks, the fixed-block
// exchange, the chain choice and the feeds), steady and during a factor switch, where two chains
// run side by side. The counter "cpu_per_audio_second" is the time one second of audio takes.

#include "StereoBlockBench.h"
#include "processor/Processor.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
class GainChain final : public Tessel2::PreparedChain
{
public:
    GainChain (int blockLength, const Tessel2::ChainPrepareRequest& request) : block (blockLength)
    {
        if (block > 0)
            prepareFixedBlocks (request.numChannels, block, request.blockSize);
    }
    std::int32_t getLatencySamples() const noexcept override { return 0; }
    std::int32_t getFixedBlockLength() const noexcept override { return block; }
    void processBlock (const core::dsp::DspBuffer& audio, int, bool, const core::dsp::DspBuffer& metering) noexcept override
    {
        scale (audio, metering);
    }
    void processLegacy (const core::dsp::DspBuffer& audio, Tessel2::legacy::TelemetrySink*,
                        const core::dsp::DspBuffer& metering) noexcept override
    {
        scale (audio, metering);
    }

protected:
    void resetChain() noexcept override {}

private:
    static void scale (const core::dsp::DspBuffer& audio, const core::dsp::DspBuffer& metering) noexcept
    {
        for (int c = 0; c < audio.getNumChannels(); ++c)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                metering.getWritePointer (c)[i] = audio.getWritePointer (c)[i] *= 0.5f;
    }
    int block;
};

class GainFactory final : public Tessel2::ChainFactory
{
public:
    std::shared_ptr<Tessel2::PreparedChain> build (int engine, int factor, const Tessel2::ChainPrepareRequest& request) override
    {
        const int block = engine == Tessel2::normalEngineKind ? (factor == 0 ? 16 : 64) : 0;
        return std::make_shared<GainChain> (block, request);
    }
};

void waitForChains (const Tessel2::Processor& processor)
{
    while (processor.getChainsReadyGeneration() != processor.getPreparationGeneration())
        juce::Thread::sleep (1);
}

void setFactor (Tessel2::Processor& processor, int factor)
{
    processor.getProductState().gui.setDynamicStateValue ("normal_saturation_oversampling_factor", Miro::Json::Value (factor));
}

/** Steady state: the normal engine at one factor, host blocks of range(0) samples. */
void BM_BlockDriverSteady (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const int block = static_cast<int> (state.range (0));
    Tessel2::Processor processor (std::make_shared<GainFactory>());
    processor.prepareToPlay (48000.0, block);
    waitForChains (processor);
    setFactor (processor, static_cast<int> (state.range (1)));
    auto input = t2bench::makeStereoTestBlock (block);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, input.getReadPointer (c), block);
        processor.processBlock (buffer, midi);
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, block, 48000.0);
    processor.releaseResources();
}
BENCHMARK (BM_BlockDriverSteady)->Args ({ 64, 1 })->Args ({ 512, 1 })->Args ({ 512, 0 })->Args ({ 4096, 1 });

/** Switching between factors 1 and 2 over and over: most blocks run two chains. */
void BM_BlockDriverSwitching (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const int block = 512;
    Tessel2::Processor processor (std::make_shared<GainFactory>());
    processor.prepareToPlay (48000.0, block);
    waitForChains (processor);
    auto input = t2bench::makeStereoTestBlock (block);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    int factor = 1;
    for (auto _ : state)
    {
        if (! processor.getNormalCrossfader().isTransitioning())
        {
            state.PauseTiming();
            factor = 3 - factor;
            setFactor (processor, factor);
            state.ResumeTiming();
        }
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, input.getReadPointer (c), block);
        processor.processBlock (buffer, midi);
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, block, 48000.0);
    processor.releaseResources();
}
BENCHMARK (BM_BlockDriverSwitching);
} // namespace
