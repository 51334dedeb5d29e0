// The theme panel's save checks: validating a schema 2 visual theme at every bound of the
// validator (512 layout entries with appearances, 128 groups sharing the entries, 512 object
// overrides, 64 colour variables, 32 materials), alone and with the parse of its text; and a
// named theme store of the same document's size. The validator is linear in the document, so
// these figures are the worst a page's save can ask for (documents are at most 1 MiB).

#include "presets/MaterialStudioStore.h"
#include "presets/VisualThemeValidator.h"
#include "runtime/json/Json.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{
using Miro::Json::Array;
using Miro::Json::Object;
using Miro::Json::Value;

// The strings made here are the only links inside the test document: a group's members, a style's
// material and its colour source match an entry only if prefix and index agree at both ends.
std::string key (const char* prefix, int i)
{
    std::string text (prefix);
    return text.append (std::to_string (i));
}

// The index wraps at the number of materials and colours that maximalTheme creates, so a style
// refers to entries that exist. With i = 100 the material is "m4" (100 % 32) and the colour source
// "color:c36" (100 % 64).
Value style (int i, bool individual)
{
    Object s { { "material", key ("m", i % 32) }, { "color", 0x336699 + i }, { "colorSource", key ("color:c", i % 64) },
               { "cornerRadius", 4.5 }, { "typography", Object { { "fontWeight", "500" }, { "fontSize", 12 } } } };
    // Only the 512 object overrides ask for a frame and a text; the global, kind and group styles
    // are built without them.
    if (individual)
    {
        s["frame"] = Object { { "x", 10 }, { "y", 20 }, { "width", 40 }, { "height", 40 } };
        s["text"] = key ("Label ", i);
    }
    return s;
}

// The id is a parameter because the store benchmark files each theme under a key equal to its own
// id.
Value maximalTheme (const std::string& id)
{
    Object colors, materials, layout, groups, objects;
    for (int i = 0; i < 64; ++i)
        colors[key ("c", i)] = Object { { "color", i * 1000 }, { "source", "gui-dark" } };
    for (int i = 0; i < 32; ++i)
        materials[key ("m", i)] = Object { { "assetId", "t2.brushed-metal.black" }, { "finish", "anodized" }, { "color", i },
                                           { "roughness", 0.5 }, { "normalStrength", 1.0 }, { "brushAngle", -45 }, { "warmth", 0.2 } };
    for (int i = 0; i < 512; ++i)
    {
        // Each of the five turns wraps the previous value in one more object, so changing the turn
        // count, or the nesting around "ring", moves the array off the depth limit. The array
        // mixes an integer, a fraction, a string, a null and a boolean.
        Value nested = Object { { "level", Array { 1, 2.5, "three", nullptr, true } } };
        for (int d = 0; d < 5; ++d) // the array's elements end up at the deepest level allowed, 8
            nested = Object { { "inner", nested }, { "depth", d } };
        // The order equals i here, since i stays below 512; the modulo would only take effect with
        // more than 1024 entries.
        layout[key ("e", i)] = Object { { "kind", "knob" }, { "widget", "color-knob" }, { "parameterId", key ("p", i) },
                                        { "frame", Object { { "x", i }, { "y", i }, { "width", 48 }, { "height", 48 } } },
                                        { "appearance", Object { { "ring", nested }, { "label", "Gain" } } },
                                        { "layer", "controls" }, { "order", i % 1024 } };
        objects[key ("o", i)] = style (i, true);
    }
    for (int g = 0; g < 128; ++g)
    {
        Miro::Json::Array members;
        // Group g takes the entries 4g to 4g + 3, so group 127 ends at "e511" and the 128 groups
        // cover each of the 512 layout entries exactly once. Changing one of these counts alone
        // would leave entries without a group or members without an entry.
        for (int m = 0; m < 4; ++m)
            members.emplace_back (key ("e", g * 4 + m));
        groups[key ("g", g)] = Object { { "name", key ("Group ", g) }, { "kind", "knob" },
                                        { "members", std::move (members) }, { "style", style (g, false) } };
    }
    return Object { { "schemaVersion", 2 }, { "id", id }, { "name", "Maximal deck" },
                    { "target", Object { { "product", "tessel2" }, { "layoutRevision", "deck-v1" } } },
                    { "colors", std::move (colors) }, { "materials", std::move (materials) },
                    { "lighting", Object { { "lightColor", 0xFFFFFF }, { "lightIntensity", 2 }, { "lightAngle", 30 },
                                           { "lightElevation", 1.5 }, { "studioContrast", 1 }, { "exposure", 1 } } },
                    { "global", style (0, false) }, { "kinds", Object { { "knob", style (1, false) } } },
                    { "groups", std::move (groups) }, { "objects", std::move (objects) }, { "layout", std::move (layout) },
                    { "rendering", Object { { "maxResolution", 1.5 }, { "cacheBudgetMiB", 128 }, { "refreshHz", 30 } } } };
}

void BM_ValidateMaximalTheme (benchmark::State& state)
{
    // Built before the loop, so that the timing covers validation and not the making of the
    // document.
    const auto theme = maximalTheme ("deck");
    for (auto _ : state)
        core::presets::validateVisualTheme (theme);
    // The validator works on the tree, not on text. The tree is serialised after the timed loop
    // merely to express the throughput in bytes.
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations()) * static_cast<std::int64_t> (Miro::Json::toString (theme).size()));
    state.counters["document_bytes"] = static_cast<double> (Miro::Json::toString (theme).size());
}
BENCHMARK (BM_ValidateMaximalTheme)->Unit (benchmark::kMicrosecond);

void BM_ParseAndValidateMaximalTheme (benchmark::State& state)
{
    // The byte rate below uses the size of this very text, which is written with different
    // arguments than in the benchmark above, so the two sizes need not agree.
    const auto text = Miro::Json::toString (maximalTheme ("deck"), 2);
    for (auto _ : state)
    {
        // A fresh tree is made and destroyed in every iteration, so both costs are part of the
        // measured time.
        auto parsed = Miro::Json::parse (text);
        core::presets::validateVisualTheme (parsed);
        benchmark::DoNotOptimize (parsed);
    }
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations()) * static_cast<std::int64_t> (text.size()));
}
BENCHMARK (BM_ParseAndValidateMaximalTheme)->Unit (benchmark::kMicrosecond);

void BM_ValidateNamedStoreOfFourThemes (benchmark::State& state)
{
    Object themes;
    // Key and id are the same string, and "a" is also the active id. The store therefore holds
    // four complete maximal themes, and document_bytes counts them all.
    for (const char* id : { "a", "b", "c", "d" })
        themes[id] = maximalTheme (id);
    const Value store = Object { { "schemaVersion", 1 }, { "activeId", "a" }, { "themes", std::move (themes) } };
    for (auto _ : state)
        core::presets::validateNamedThemeStore (store);
    state.counters["document_bytes"] = static_cast<double> (Miro::Json::toString (store).size());
}
BENCHMARK (BM_ValidateNamedStoreOfFourThemes)->Unit (benchmark::kMicrosecond);
} // namespace
