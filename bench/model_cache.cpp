// The model cache's own costs: SHA-256 throughput (every ensure hashes the whole published
// model), and one verifying ensure of a published beat model of its real size, which every
// reference analysis pays once. No request is made: the model lies verified in a temporary
// folder of the benchmark's own.

#include "inference/models/ModelCacheTestHooks.h"
#include "inference/models/Sha256.h"
#include "inference/models/Warmup.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace se::inference::models;

namespace
{
std::vector<char> generated (std::size_t length)
{
    std::vector<char> bytes (length);
    std::uint32_t state = 987654321u;
    for (auto& b : bytes)
    {
        state = state * 1664525u + 1013904223u;
        b = static_cast<char> (state >> 24);
    }
    return bytes;
}

/** A published beat model in a temporary folder, the default cache pointed at it. */
class PublishedModel
{
public:
    PublishedModel()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "t2-model-cache-bench-XXXXXX").string();
        if (::mkdtemp (pattern.data()) == nullptr)
            throw std::runtime_error ("cannot make a temporary folder");
        folder = pattern;

        const auto bytes = generated (beatModelSize);
        Sha256 hash;
        hash.update (bytes.data(), bytes.size());
        const auto path = folder / beatModelFileName;
        {
            std::ofstream out (path, std::ios::binary);
            out.write (bytes.data(), static_cast<std::streamsize> (bytes.size()));
        }
        std::filesystem::permissions (path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read
                                                | std::filesystem::perms::others_read);

        testhooks::setBeatModelSha256 (hash.finish());
        Options options;
        options.directory = folder.string();
        testhooks::setDefaultCacheOptions (options);
    }

    ~PublishedModel()
    {
        std::error_code ignored;
        std::filesystem::remove_all (folder, ignored);
    }

private:
    std::filesystem::path folder;
};
} // namespace

static void BM_Sha256Throughput (benchmark::State& state)
{
    const auto block = generated (static_cast<std::size_t> (state.range (0)));
    for (auto _ : state)
    {
        Sha256 hash;
        hash.update (block.data(), block.size());
        auto digest = hash.finish();
        benchmark::DoNotOptimize (digest);
    }
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations()) * state.range (0));
}
BENCHMARK (BM_Sha256Throughput)->Arg (262'144)->Arg (16 << 20);

static void BM_EnsureVerifiesPublishedBeatModel (benchmark::State& state)
{
    static PublishedModel model;
    for (auto _ : state)
    {
        auto path = ensure (Model::beatThis, {});
        benchmark::DoNotOptimize (path);
    }
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations() * beatModelSize));
}
BENCHMARK (BM_EnsureVerifiesPublishedBeatModel)->Unit (benchmark::kMillisecond)->Iterations (10);
