// Building one processing chain, as the chain-preparation thread does for each slot: the normal
// engine's chain at each oversampling choice ("Fast", "Normal", "Pristine": construction, every
// stage prepared, the tone system fitted, no warm-up) and the first edition's (its engine on its
// spec and half a second of silence in host blocks). 2 channels, host block 512.
//
// BM_PrepareAllSlots times one whole preparation as the product's chain factory runs it: the six
// chains (the three normal ones and the three of the first edition) at 44.1 and 48 kHz, either
// on the designs earlier preparations left in the process-wide stores ("shared"), as a host that
// re-prepares or loads another instance meets it, or with the stores emptied first ("empty"), as
// the first preparation in a process meets it.
//
// The counter "heap_bytes" is what the built chain holds on the heap while it is alive (the
// allocator's in-use bytes after the build less before it; the oversampling loader's thread
// stack is not counted), reported at 48, 192 and 768 kHz. The time is measured at every rate
// but the figure of interest is 48 kHz.

#include "chain/NormalChainParameters.h"
#include "chain/NormalProcessor.h"
#include "dsp/resampling/resampler/FirFilterCache.h"
#include "dsp/resampling/resampler/PartitionedFirTail.h"
#include "legacy/LegacyTessel159Processor.h"
#include "processor/resources/MonitorResponses.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <vector>

namespace
{
Tessel2::ChainPrepareRequest requestAt (double rate)
{
    Tessel2::ChainPrepareRequest request;
    request.sampleRate = rate;
    request.blockSize = 512;
    request.numChannels = 2;
    request.generation = 1;
    request.valid = true;
    return request;
}

/** The allocator's bytes in use over all arenas, small blocks and mapped large ones. */
double heapInUse()
{
    const auto info = mallinfo2();
    return static_cast<double> (info.uordblks) + static_cast<double> (info.hblkhd);
}

std::shared_ptr<Tessel2::PreparedChain> buildChain (int kind, int factor, double rate)
{
    if (kind == 0)
    {
        const Tessel2::legacy::MonitorResponses responses { BinaryData::NS10NEWShort_wav,
                                                            static_cast<std::uint64_t> (BinaryData::NS10NEWShort_wavSize),
                                                            BinaryData::phone_wav,
                                                            static_cast<std::uint64_t> (BinaryData::phone_wavSize) };
        return Tessel2::legacy::LegacyTessel159Processor::build (factor, requestAt (rate), Tessel2::LegacySettings {}, responses);
    }
    return Tessel2::NormalProcessor::build (Tessel2::NormalChainParameters::defaults(), factor, requestAt (rate));
}

void BM_BuildChain (benchmark::State& state)
{
    const int kind = static_cast<int> (state.range (0));
    const int factor = static_cast<int> (state.range (1));
    const double rate = static_cast<double> (state.range (2));
    double heapBytes = 0.0;
    for (auto _ : state)
    {
        const auto before = heapInUse();
        auto chain = buildChain (kind, factor, rate);
        const auto after = heapInUse();
        benchmark::DoNotOptimize (chain.get());
        heapBytes = after - before;
        state.PauseTiming();
        chain.reset();
        state.ResumeTiming();
    }
    state.counters["heap_bytes"] = heapBytes;
    static const char* const labels[2][3] { { "first edition Off", "first edition On", "first edition Ultra" },
                                            { "Fast", "Normal", "Pristine" } };
    state.SetLabel (labels[kind][factor]);
}

void chainArguments (benchmark::internal::Benchmark* b)
{
    for (const int rate : { 48000, 192000, 768000 })
        for (const int kind : { 1, 0 })
            for (const int factor : { 0, 1, 2 })
                b->Args ({ kind, factor, rate });
}

void BM_PrepareAllSlots (benchmark::State& state)
{
    const bool emptyStores = state.range (0) != 0;
    const double rate = static_cast<double> (state.range (1));
    std::vector<std::shared_ptr<Tessel2::PreparedChain>> chains;
    auto prepareAll = [&] {
        for (const int kind : { 1, 0 })
            for (const int factor : { 0, 1, 2 })
                chains.push_back (buildChain (kind, factor, rate));
    };
    if (! emptyStores)
    {
        prepareAll(); // what the stores hold after a first preparation
        chains.clear();
    }
    for (auto _ : state)
    {
        if (emptyStores)
        {
            state.PauseTiming();
            core::dsp::resampling::FirFilterCache::clear();
            core::dsp::resampling::PartitionedFirTail::clearSharedSpectra();
            state.ResumeTiming();
        }
        prepareAll();
        benchmark::DoNotOptimize (chains.data());
        state.PauseTiming();
        chains.clear();
        state.ResumeTiming();
    }
    state.SetLabel (emptyStores ? "empty" : "shared");
}
} // namespace

BENCHMARK (BM_PrepareAllSlots)
    ->ArgsProduct ({ { 0, 1 }, { 44100, 48000 } })
    ->ArgNames ({ "empty", "rate" })
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK (BM_BuildChain)->Apply (chainArguments)->ArgNames ({ "kind", "factor", "rate" })->Unit (benchmark::kMillisecond)->UseRealTime();
