// Beat analysis of a 4-minute stereo 44.1 kHz click track with noise, with the reference job's
// options: once on the real CPU network (the generated stand-in weights of tools/beat-weights,
// published in a temporary folder and mapped through the default model cache), and once with a
// stub network, which shows the cost of everything but the network. One iteration each; every
// stage's wall time is a counter (seconds).

#include "inference/beat/NativeBeatThisModel.h"
#include "inference/models/ModelCacheTestHooks.h"
#include "inference/models/ModelTable.h"
#include "inference/models/Sha256.h"
#include "reference/analysis/BeatAnalysis.h"
#include "tools/beat-weights/BeatWeightsGenerator.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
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
        std::string pattern = (std::filesystem::temp_directory_path() / "t2-beat-analysis-bench-XXXXXX").string();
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

/** 240 s of stereo at 44.1 kHz: a 4/4 click train at 120 BPM (loud first beats) over noise. */
const std::vector<float>& clickTrack()
{
    static const std::vector<float> pcm = [] {
        constexpr double rate = 44100.0;
        constexpr std::size_t frames = 240 * 44100;
        std::vector<float> interleaved (2 * frames);
        std::mt19937 random (5);
        std::normal_distribution<float> noise (0.0f, 0.01f);
        for (float& v : interleaved)
            v = noise (random);
        for (int beat = 0; beat < 480; ++beat)
        {
            const auto start = static_cast<std::size_t> ((0.26 + 0.5 * beat) * rate);
            const double amplitude = beat % 4 == 0 ? 0.8 : 0.3;
            const double frequency = beat % 4 == 0 ? 150.0 : 1000.0;
            for (std::size_t j = 0; j < 2000 && start + j < frames; ++j)
            {
                const double t = static_cast<double> (j) / rate;
                const auto v = static_cast<float> (amplitude * std::exp (-t / 0.02) * std::sin (2.0 * std::numbers::pi * frequency * t));
                interleaved[2 * (start + j)] += v;
                interleaved[2 * (start + j) + 1] += v;
            }
        }
        return interleaved;
    }();
    return pcm;
}

/** Logits from each frame's mean log-mel value, as cheap as a model can be. */
class StubModel : public se::bar::IBeatLogitModel
{
public:
    [[nodiscard]] const char* identity() const override { return "benchmark stub"; }
    [[nodiscard]] std::uint64_t workingMemoryBytes (std::uint64_t) const override { return 0; }
    [[nodiscard]] se::bar::Logits infer (const float* features, std::uint64_t frames, const se::bar::ProgressCallback&) const override
    {
        se::bar::Logits logits;
        for (std::uint64_t f = 0; f < frames; ++f)
        {
            float sum = 0.0f;
            for (int b = 0; b < 128; ++b)
                sum += features[f * 128 + static_cast<std::uint64_t> (b)];
            logits.beat.push_back (sum / 128.0f);
            logits.downbeat.push_back (sum / 128.0f - 1.0f);
        }
        return logits;
    }
};

se::bar::Options jobOptions()
{
    se::bar::Options options; // the reference job's: DBN with the minimal fall-back, snapping, no refinement
    options.backend = se::bar::BeatBackend::automatic;
    return options;
}

void report (benchmark::State& state, const se::bar::Result& result)
{
    static const char* names[] = { "resample_s", "neural_features_s", "inference_s", "secondary_features_s", "grid_s",
                                   "meter_bars_s", "onsets_s", "sections_s", "total_s" };
    for (std::size_t s = 0; s < result.stageSeconds.size(); ++s)
        state.counters[names[s]] = result.stageSeconds[s];
    state.counters["beats"] = static_cast<double> (result.grid.beats.size());
    state.counters["meter"] = result.meter.meter;
}

void BM_BeatAnalysisCpuNetwork (benchmark::State& state)
{
    static PublishedWeights weights;
    const auto& pcm = clickTrack();
    for (auto _ : state)
    {
        auto result = se::bar::detectPcm (pcm.data(), pcm.size() / 2, 2, 44100.0, jobOptions(), {});
        benchmark::DoNotOptimize (result.grid.beats.data());
        report (state, result);
    }
}
BENCHMARK (BM_BeatAnalysisCpuNetwork)->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();

void BM_BeatAnalysisStubModel (benchmark::State& state)
{
    const auto& pcm = clickTrack();
    const StubModel model;
    for (auto _ : state)
    {
        auto result = se::bar::detectPcm (model, pcm.data(), pcm.size() / 2, 2, 44100.0, jobOptions(), {});
        benchmark::DoNotOptimize (result.grid.beats.data());
        report (state, result);
    }
}
BENCHMARK (BM_BeatAnalysisStubModel)->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();
} // namespace
