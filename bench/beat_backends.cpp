// The cost of a beat model built for a backend: the network's program (136 tensor look-ups in
// the mapping and the folded batch normalisation), a whole CPU backend construction, and one
// inference through the prepared CPU program beside the plain CPU model on the same block. The
// weights are the generated stand-in (tools/beat-weights), published in a temporary folder of
// the benchmark's own and mapped through the default model cache as in the product.

#include "inference/backends/BackendSelection.h"
#include "inference/backends/Program.h"
#include "inference/beat/NativeBeatThisModel.h"
#include "inference/models/ModelCacheTestHooks.h"
#include "inference/models/ModelTable.h"
#include "inference/models/Sha256.h"
#include "tools/beat-weights/BeatWeightsGenerator.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
/** The generated weight file in a temporary folder, the default cache pointed at it. */
class PublishedWeights
{
public:
    PublishedWeights()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "t2-beat-backends-bench-XXXXXX").string();
        if (::mkdtemp (pattern.data()) == nullptr)
            throw std::runtime_error ("cannot make a temporary folder");
        folder = pattern;

        const auto bytes = t2tools::makeBeatWeights (20260101);
        se::inference::models::Sha256 hash;
        hash.update (bytes.data(), bytes.size());
        const auto path = folder / se::inference::models::beatModelFileName;
        {
            std::ofstream out (path, std::ios::binary);
            out.write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
        }
        std::filesystem::permissions (path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read
                                                | std::filesystem::perms::others_read);

        se::inference::models::testhooks::setBeatModelSha256 (hash.finish());
        se::inference::models::Options options;
        options.directory = folder.string();
        se::inference::models::testhooks::setDefaultCacheOptions (options);
    }

    ~PublishedWeights()
    {
        std::error_code ignored;
        std::filesystem::remove_all (folder, ignored);
    }

private:
    std::filesystem::path folder;
};

void publishWeights()
{
    static PublishedWeights weights;
    const se::bar::NativeBeatThisModel mapped; // maps and validates once, outside the timing
}

std::vector<float> normalFeatures (std::uint64_t frames)
{
    std::mt19937 generator (7);
    std::normal_distribution<float> distribution (0.0f, 1.0f);
    std::vector<float> features (frames * 128);
    for (auto& v : features)
        v = distribution (generator);
    return features;
}

void BM_MakeBeatProgram (benchmark::State& state)
{
    publishWeights();
    for (auto _ : state)
    {
        auto program = se::analysis::detail::makeBeatProgram();
        benchmark::DoNotOptimize (program.tensors.data());
    }
}

void BM_ConstructCpuBackendModel (benchmark::State& state)
{
    publishWeights();
    for (auto _ : state)
    {
        const se::bar::NativeBeatThisModel model (se::bar::BeatBackend::cpu);
        benchmark::DoNotOptimize (model.identity());
    }
}

/** range(0): 1 through the prepared CPU program, 0 the plain model; range(1): frames. */
void BM_BeatInferPreparedOrPlain (benchmark::State& state)
{
    publishWeights();
    juce::ScopedNoDenormals noDenormals;
    const bool prepared = state.range (0) != 0;
    const auto frames = static_cast<std::uint64_t> (state.range (1));
    const auto model = prepared ? se::bar::NativeBeatThisModel (se::bar::BeatBackend::cpu) : se::bar::NativeBeatThisModel();
    const auto features = normalFeatures (frames);
    for (auto _ : state)
    {
        auto logits = model.infer (features.data(), frames, {});
        benchmark::DoNotOptimize (logits.beat.data());
    }
    state.counters["frames_per_second"] = benchmark::Counter (static_cast<double> (frames), benchmark::Counter::kIsIterationInvariantRate);
}
} // namespace

BENCHMARK (BM_MakeBeatProgram)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ConstructCpuBackendModel)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_BeatInferPreparedOrPlain)
    ->ArgNames ({ "prepared", "frames" })
    ->Args ({ 1, 32 })
    ->Args ({ 0, 32 })
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();
