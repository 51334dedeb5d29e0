// The preset library's cost per page request: "getPresets" lists and parses every preset file of
// both folders anew (no cache, no index), so its time grows with the number of presets. The
// files have the product's size (74 parameters with display texts and a snapshot table); they
// sit in a temporary home and in the page cache, so the figures are the library's own work.
// Beside it, the writer of one preset file from the product-sized state document.

#include "presets/PresetLibrary.h"
#include "runtime/json/Json.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{
namespace fs = std::filesystem;

Miro::Json::Value productSizedDocument()
{
    Miro::Json::Object params, snapshots;
    for (int i = 0; i < 74; ++i)
    {
        const auto id = "parameter_" + std::to_string (i);
        params[id] = Miro::Json::Object { { "RealWorld", std::to_string (i * 0.37) + " dB" } };
        snapshots[id] = Miro::Json::Array { 0.6000000238418579, 0.25, static_cast<double> (i) / 74.0 };
    }
    Miro::Json::Object document;
    document["Version"] = "0.9.12";
    document["ModeSnapshots"] = Miro::Json::toString (Miro::Json::Value (std::move (snapshots)));
    document["Params"] = std::move (params);
    return Miro::Json::Value (std::move (document));
}

/** A home of its own with `count` factory and `count` user presets, removed when it goes. */
class PresetFolders
{
public:
    explicit PresetFolders (int count)
    {
        char pattern[] = "/tmp/t2-bench-presets-XXXXXX";
        root = ::mkdtemp (pattern);
        fs::create_directories (root / "data" / "Orvane");
        fs::create_directories (root / "sys" / "Orvane");
        ::setenv ("HOME", root.c_str(), 1);
        ::setenv ("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv ("XDG_DATA_DIRS", (root / "sys").c_str(), 1);
        const auto document = productSizedDocument();
        for (int i = 0; i < count; ++i)
        {
            for (const auto& folder : { root / "sys" / "Orvane" / "Tessel2" / "Presets" / "Factory",
                                        root / "data" / "Orvane" / "Tessel2" / "Presets" })
            {
                fs::create_directories (folder);
                const auto name = "Preset " + std::to_string (i);
                std::ofstream (folder / (name + ".xml"), std::ios::binary)
                    << core::presets::presetFileText (document, { name, "Mastering", "" });
            }
        }
    }
    ~PresetFolders()
    {
        std::error_code ignored;
        fs::remove_all (root, ignored);
    }

    fs::path root;
};

void presetListAnswer (benchmark::State& state)
{
    const auto perFolder = static_cast<int> (state.range (0));
    PresetFolders folders (perFolder);
    for (auto _ : state)
    {
        auto answer = core::presets::presetsToJson();
        benchmark::DoNotOptimize (answer);
    }
    state.counters["presets"] = 2.0 * perFolder;
    state.SetItemsProcessed (state.iterations() * 2 * perFolder);
}
BENCHMARK (presetListAnswer)->Arg (10)->Arg (100)->Unit (benchmark::kMillisecond);

void presetFileWriter (benchmark::State& state)
{
    const auto document = productSizedDocument();
    const core::presets::MetaData meta { "Loud & clear", "Mastering", "" };
    std::size_t bytes = 0;
    for (auto _ : state)
    {
        auto text = core::presets::presetFileText (document, meta);
        bytes = text.size();
        benchmark::DoNotOptimize (text);
    }
    state.counters["bytes"] = static_cast<double> (bytes);
}
BENCHMARK (presetFileWriter)->Unit (benchmark::kMicrosecond);
} // namespace
