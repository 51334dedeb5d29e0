// Cost of the limiter-analysis thread's work for one second of stereo at 48 and 192 kHz: both
// centroid sets (the loud stage at factor 1 with the stress analysis through the private
// limiter, and the final stage), fed in 64-sample blocks as the chain captures them. One
// iteration is one second of audio; the capture itself (a small part) is included.

#include "metering/PlcTelemetry.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{
const int tag = 0;

void BM_PlcAnalysisSecond (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const double rate = static_cast<double> (state.range (0));
    constexpr int block = 64;
    const auto samples = static_cast<std::size_t> (rate);
    std::vector<float> left (samples), right (samples), outLeft (samples), outRight (samples);
    std::mt19937 rng (4);
    std::normal_distribution<float> n (0.0f, 0.3f);
    for (std::size_t i = 0; i < samples; ++i)
    {
        left[i] = n (rng);
        right[i] = n (rng);
        outLeft[i] = std::clamp (left[i], -0.9f, 0.9f);
        outRight[i] = std::clamp (right[i], -0.9f, 0.9f);
    }
    Tessel2::PlcTelemetry plc;
    plc.prepare (rate, 512);
    plc.stop();
    for (auto _ : state)
    {
        for (std::size_t pos = 0; pos + block <= samples; pos += block)
        {
            std::array<float*, 2> in { left.data() + pos, right.data() + pos }, out { outLeft.data() + pos, outRight.data() + pos };
            const core::dsp::DspBuffer inView (in.data(), 2, block), outView (out.data(), 2, block);
            const int loud = plc.beginCaptureSlot (inView, 0, 1, 14, &tag, 14, block, 1, true);
            if (loud >= 0)
                plc.writeStressInput (loud, inView);
            plc.completeCaptureSlot (loud, outView);
            plc.completeCaptureSlot (plc.beginCaptureSlot (outView, 1, 1, 2, &tag, 0, 0, 0, false), outView);
            plc.drainReadySlots();
        }
        benchmark::DoNotOptimize (plc.readFrame());
    }
}
} // namespace

BENCHMARK (BM_PlcAnalysisSecond)->Arg (48000)->Arg (192000)->Unit (benchmark::kMillisecond);
