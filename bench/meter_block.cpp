// Cost of the meters' block step (peaks, two RMS windows, loudness, true peak) and of the
// gain-reduction feed per stereo block at 48 kHz, for several host block sizes. One iteration
// is one block; "cpu_per_audio_second" gives the cost per second of audio.

#include "metering/Metering.h"
#include "processor/driver/GainReductionFeed.h"

#include "bench/StereoBlockBench.h"
#include "dsp/filters/SpecWrapper.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
constexpr double sampleRate = 48000.0;

void meterBlock (benchmark::State& state, bool truePeak)
{
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    Tessel2::Metering meter (spec);
    meter.windowMilliseconds = { 400.0, 4000.0 };
    meter.resetWindows();
    const auto block = t2bench::makeStereoTestBlock (blockSize);
    int blocks = 0;
    for (auto _ : state)
    {
        // A publication about every 8 ms, as the processor does.
        meter.processBlock (block, truePeak, (++blocks * blockSize) % 400 < blockSize);
        benchmark::DoNotOptimize (meter.getReadouts());
    }
    t2bench::countStereoFrames (state, blockSize, sampleRate);
}

void BM_MeterBlockWithTruePeak (benchmark::State& state) { meterBlock (state, true); }
void BM_MeterBlockWithoutTruePeak (benchmark::State& state) { meterBlock (state, false); }

void BM_GainReductionFeedBlock (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    Tessel2::GainReductionFeed feed;
    feed.prepare (sampleRate, blockSize);
    feed.enabled = true;
    const auto block = t2bench::makeStereoTestBlock (blockSize);
    const std::array<const float*, 6> traces { block.getReadPointer (0), block.getReadPointer (1), nullptr, nullptr, nullptr, nullptr };
    Tessel2::GainReductionRecord record;
    for (auto _ : state)
    {
        feed.capture (block, {});
        feed.processBlock (block, 165, traces);
        while (feed.popRecord (record))
            benchmark::DoNotOptimize (record.count);
    }
    t2bench::countStereoFrames (state, blockSize, sampleRate);
}
} // namespace

BENCHMARK (BM_MeterBlockWithTruePeak)->Arg (64)->Arg (512)->Arg (4096);
BENCHMARK (BM_MeterBlockWithoutTruePeak)->Arg (64)->Arg (512)->Arg (4096);
BENCHMARK (BM_GainReductionFeedBlock)->Arg (64)->Arg (512);
