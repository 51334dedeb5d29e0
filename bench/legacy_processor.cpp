// The first edition's engine inside the processor: one host block through `Tessel2::Processor`
// with the product's chains, "legacy_mode" on, at each of its oversampling settings (0 "Off",
// 1 "On", 2 "Ultra"), with the editor's metering on (the telemetry attached and fed) and off, at
// host blocks of 64, 512 and 4096 samples of 48 kHz stereo. The input walks through one second of
// noise over a slow sine, so no two consecutive blocks are the same.

#include "bench/StereoBlockBench.h"
#include "processor/Processor.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

namespace
{
constexpr double rate = 48000.0;

/** One processor per host block size, prepared once (each preparation builds every chain). */
struct Processors
{
    const juce::ScopedJuceInitialiser_GUI juce;
    std::map<int, std::unique_ptr<Tessel2::Processor>> byBlock;

    Tessel2::Processor& get (int block)
    {
        auto& p = byBlock[block];
        if (p == nullptr)
        {
            p = std::make_unique<Tessel2::Processor>();
            for (auto* parameter : p->getParameters())
                if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter); withId != nullptr && withId->paramID == "legacy_mode")
                    parameter->setValueNotifyingHost (1.0f);
            p->prepareToPlay (rate, block);
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes (5);
            while (! (p->getPreparationGeneration() != 0 && p->getChainsReadyGeneration() == p->getPreparationGeneration())
                   && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        return *p;
    }
};

Processors& processors()
{
    static Processors all;
    return all;
}

void BM_LegacyEngineInProcessor (benchmark::State& state)
{
    const int block = static_cast<int> (state.range (0));
    const int factor = static_cast<int> (state.range (1));
    const bool telemetry = state.range (2) != 0;
    auto& p = processors().get (block);
    p.getProductState().gui.setDynamicStateValue ("legacy_oversampling_factor", Miro::Json::Value (factor));
    p.editorMeteringActive = telemetry;

    const auto source = t2bench::makeStereoTestBlock (static_cast<int> (rate));
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    int position = 0;
    auto next = [&] {
        if (position + block > source.getNumSamples())
            position = 0;
        for (int c = 0; c < 2; ++c)
            std::memcpy (buffer.getWritePointer (c), source.getReadPointer (c) + position, static_cast<std::size_t> (block) * sizeof (float));
        position += block;
        p.processBlock (buffer, midi);
    };
    // A second of audio first: the factor switch's crossfade is over and the telemetry runs.
    for (int done = 0; done < static_cast<int> (rate); done += block)
        next();
    if (p.getLegacyCrossfader().getCurrentConfiguration() != factor || p.isTelemetryActive() != telemetry)
    {
        state.SkipWithError ("the engine did not reach the setting");
        return;
    }

    for (auto _ : state)
    {
        next();
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, block, rate);
}
BENCHMARK (BM_LegacyEngineInProcessor)
    ->ArgNames ({ "block", "factor", "telemetry" })
    ->ArgsProduct ({ { 64, 512, 4096 }, { 0, 1, 2 }, { 0, 1 } });
} // namespace
