// The snapshot morph's cost on the audio thread: one 64-sample sub-block while a morph moves all
// covered parameters, and one while nothing is requested; and a whole-state save with the
// snapshot values.

#include "processor/Processor.h"
#include "runtime/reflect/SerializingReflector.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
/** A prepared processor whose three snapshots differ in every covered parameter. */
std::unique_ptr<Tessel2::Processor> makeMorphingProcessor()
{
    auto processor = std::make_unique<Tessel2::Processor> (nullptr);
    processor->prepareToPlay (48000.0, 64);
    auto* snapshot = processor->getParameterRegistry().snapshotMode.typedParameter();
    for (int slot = 0; slot < 3; ++slot)
    {
        snapshot->setValueNotifyingHost (static_cast<float> (slot) / 2.0f);
        processor->applySnapshotMorph (4800);
        for (std::size_t i = 0; i < processor->getNumMorphRecords(); ++i)
        {
            auto* parameter = processor->getMorphRecord (i).parameter;
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost (static_cast<float> ((i * 7 + static_cast<std::size_t> (slot) * 5) % 11) / 10.0f);
            parameter->endChangeGesture();
        }
    }
    return processor;
}

void BM_SnapshotMorphWhileMoving (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    auto processor = makeMorphingProcessor();
    auto* snapshot = processor->getParameterRegistry().snapshotMode.typedParameter();
    int calls = 0, slot = 0;
    for (auto _ : state)
    {
        // A new request every 75 sub-blocks (100 ms), so every timed call moves parameters.
        if (calls++ % 75 == 0)
        {
            slot = (slot + 1) % 3;
            snapshot->setValueNotifyingHost (static_cast<float> (slot) / 2.0f);
        }
        processor->applySnapshotMorph (64);
    }
    state.SetItemsProcessed (state.iterations() * static_cast<std::int64_t> (processor->getNumMorphRecords()));
}
BENCHMARK (BM_SnapshotMorphWhileMoving);

void BM_SnapshotMorphIdle (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    auto processor = makeMorphingProcessor();
    processor->applySnapshotMorph (4800);
    for (auto _ : state)
        processor->applySnapshotMorph (64);
}
BENCHMARK (BM_SnapshotMorphIdle);

void BM_ProductStateSave (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    auto processor = makeMorphingProcessor();
    for (auto _ : state)
    {
        juce::MemoryBlock blob;
        processor->getStateInformation (blob);
        benchmark::DoNotOptimize (blob.getData());
    }
}
BENCHMARK (BM_ProductStateSave)->Unit (benchmark::kMicrosecond);
} // namespace
