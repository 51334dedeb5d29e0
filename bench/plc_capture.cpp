// Cost of the audio thread's limiter-analysis capture (`beginCaptureSlot` + `completeCaptureSlot`)
// for one second of 48 kHz stereo: set 1 in the chain's fixed blocks of 8, 16 and 64 samples, and
// set 0 with stress fields (and the stress copy) in 256-sample blocks at factor 4. One iteration
// is one second of audio. The slots are given back as the thread would, without their analysis:
// each full slot costs two more queue operations, which are included.

#include "metering/PlcTelemetry.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
const int tag = 0;

struct Source
{
    explicit Source (int samples) : left (static_cast<std::size_t> (samples)), right (left.size())
    {
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            left[i] = 0.5f * std::sin (0.01f * static_cast<float> (i));
            right[i] = 0.4f * std::sin (0.013f * static_cast<float> (i));
        }
        table = { left.data(), right.data() };
    }
    core::dsp::DspBuffer view() { return core::dsp::DspBuffer (table.data(), 2, static_cast<int> (left.size())); }
    std::vector<float> left, right;
    std::array<float*, 2> table {};
};

void captureSecond (benchmark::State& state, int set, int factor, bool stress)
{
    juce::ScopedNoDenormals noDenormals;
    const int block = static_cast<int> (state.range (0));
    Tessel2::PlcTelemetry plc;
    plc.prepare (sampleRate, 512);
    plc.stop();
    Source in (block), out (block);
    const auto inView = in.view(), outView = out.view();
    const int perSlot = factor * plc.getCaptureSamples();
    const int blocksPerSecond = static_cast<int> (sampleRate) * factor / block;
    std::int64_t refused = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < blocksPerSecond; ++b)
        {
            const int index = plc.beginCaptureSlot (inView, set, factor, 6, &tag, stress ? 10 : 0, stress ? block : 0, 0, true);
            if (stress && index >= 0)
                plc.writeStressInput (index, inView);
            plc.completeCaptureSlot (index, outView);
            refused += index < 0 ? 1 : 0;
            if (((b + 1) * block) % perSlot == 0)
            {
                // Stale slots go straight back to the free queue.
                plc.captureGeneration.fetch_add (1, std::memory_order_relaxed);
                plc.drainReadySlots();
            }
        }
        benchmark::ClobberMemory();
    }
    state.counters["refused"] = static_cast<double> (refused);
    state.SetItemsProcessed (state.iterations() * static_cast<std::int64_t> (sampleRate));
}

void BM_PlcCaptureFinalStage (benchmark::State& state) { captureSecond (state, 1, 1, false); }
void BM_PlcCaptureLoudStageWithStress (benchmark::State& state) { captureSecond (state, 0, 4, true); }
} // namespace

BENCHMARK (BM_PlcCaptureFinalStage)->Arg (8)->Arg (16)->Arg (64)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_PlcCaptureLoudStageWithStress)->Arg (256)->Unit (benchmark::kMicrosecond);
