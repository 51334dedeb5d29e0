// The CPU beat network: one 1500-frame block (the largest the analysis hands the model) on each
// instruction-set path, in seconds and frames per second, and the dense layer at the
// transformer's two feed-forward shapes in GFLOP/s. The weights are a generated stand-in of the
// real file's layout and size (tools/beat-weights), held in memory.

#include "inference/beat/BeatThisNetwork.h"
#include "inference/beat/Final0WeightFile.h"
#include "inference/kernels/CpuFeatures.h"
#include "inference/kernels/Kernels.h"
#include "tools/beat-weights/BeatWeightsGenerator.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace
{
namespace kernels = se::inference::kernels;

// Times the forward pass and its dense kernel, once with AVX2 and once with SSE2 forced. Each
// benchmark takes the path from range(0), lets selectPath set a switch that outlives the call,
// prepares its inputs, runs the timed loop and then releases the switch for the next benchmark.
// The weight bytes are generated and their header validated on first use, then shared by later
// runs.
const std::vector<std::byte>& weights()
{
    static const std::vector<std::byte> file = [] {
        auto bytes = t2tools::makeBeatWeights (20260101);
        se::bar::detail::validateFinal0Header (bytes);
        return bytes;
    }();
    return file;
}

// The same seed gives the same values on each call, so both paths work on identical input.
std::vector<float> normalValues (std::size_t n, std::uint32_t seed)
{
    std::mt19937 generator (seed);
    std::normal_distribution<float> distribution (0.0f, 1.0f);
    std::vector<float> values (n);
    for (auto& v : values)
        v = distribution (generator);
    return values;
}

/** Selects a path for one benchmark; false when the processor lacks it. */
bool selectPath (benchmark::State& state, bool avx2)
{
    // This return leaves the switch untouched, so callers can leave at once without resetting it.
    if (avx2 && ! core::simd::inferenceHasAvx2())
    {
        state.SkipWithError ("this processor has no AVX2/FMA");
        return false;
    }
    // The argument is inverted: avx2 = 1 passes false, which lifts the forcing, and avx2 = 0
    // passes true.
    kernels::detail::forceSse2ForTesting (! avx2);
    return true;
}

void BM_BeatForward1500 (benchmark::State& state)
{
    const bool avx2 = state.range (0) != 0;
    if (! selectPath (state, avx2))
        return;
    juce::ScopedNoDenormals noDenormals;
    constexpr std::uint64_t frames = 1500;
    const auto features = normalValues (frames * 128, 3);
    // Fetched before the loop so that generating the weights is not timed.
    const auto& file = weights();
    for (auto _ : state)
    {
        auto logits = se::bar::detail::inferBeatThis (file, features.data(), frames, {}, &kernels::linear);
        benchmark::DoNotOptimize (logits.beat.data());
    }
    // The invariant rate multiplies by the iteration count: two iterations in 3 s would give 1000
    // frames per second.
    state.counters["frames_per_second"] = benchmark::Counter (static_cast<double> (frames), benchmark::Counter::kIsIterationInvariantRate);
    // Read before the reset below, so that the label describes the path just timed.
    state.SetLabel (kernels::cpuBackend());
    kernels::detail::forceSse2ForTesting (false);
}

void BM_Linear (benchmark::State& state)
{
    const bool avx2 = state.range (0) != 0;
    const auto rows = static_cast<std::uint64_t> (state.range (1));
    const auto in = static_cast<std::uint64_t> (state.range (2));
    const auto out = static_cast<std::uint64_t> (state.range (3));
    if (! selectPath (state, avx2))
        return;
    juce::ScopedNoDenormals noDenormals;
    const auto x = normalValues (rows * in, 1);
    // Scaling keeps the outputs moderate: a sum of 512 products has a spread of about 0.05 *
    // sqrt(512) = 1.1.
    auto W = normalValues (in * out, 2);
    for (auto& w : W)
        w *= 0.05f;
    const auto b = normalValues (out, 3);
    std::vector<float> y (rows * out);
    for (auto _ : state)
    {
        kernels::linear (x.data(), W.data(), b.data(), y.data(), rows, in, out);
        benchmark::DoNotOptimize (y.data());
        // Makes the compiler treat the contents of `y` as observed, so the stores cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    // One multiply and one add per weight and row, bias left out: 2 * 128 * 512 * 2048 is about
    // 0.268 GFLOP per call, the same for both shapes.
    state.counters["GFLOP/s"] = benchmark::Counter (2.0 * static_cast<double> (rows * in * out) * 1e-9,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel (kernels::cpuBackend());
    kernels::detail::forceSse2ForTesting (false);
}
} // namespace

BENCHMARK (BM_BeatForward1500)->ArgName ("avx2")->Arg (1)->Arg (0)->Unit (benchmark::kSecond)->Iterations (2)->UseRealTime();
// Each Args list follows the order of range(0) to range(3) in BM_Linear.
BENCHMARK (BM_Linear)
    ->ArgNames ({ "avx2", "rows", "in", "out" })
    ->Args ({ 1, 128, 512, 2048 })
    ->Args ({ 1, 128, 2048, 512 })
    ->Args ({ 0, 128, 512, 2048 })
    ->Args ({ 0, 128, 2048, 512 })
    ->Unit (benchmark::kMicrosecond);
