// XML reading and writing on a document shaped like the plug-in state: a root with a few
// hundred parameter elements carrying attributes, some nested groups and text values.
#include "runtime/xml/XmlReader.h"
#include "runtime/xml/XmlWriter.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{
// The count is rounded down to whole groups of 20: 100 gives 5 groups, 2000 gives 100, and
// anything below 20 gives a root without children.
Miro::Xml::Element makeStateDocument (int parameters)
{
    Miro::Xml::Element root;
    root.name = "Root";
    root.attributes.emplace ("version", "2");
    for (int g = 0; g < parameters / 20; ++g)
    {
        Miro::Xml::Element group;
        group.name = "Group";
        group.attributes.emplace ("id", "group_" + std::to_string (g));
        for (int p = 0; p < 20; ++p)
        {
            Miro::Xml::Element param;
            param.name = "Param";
            // Ids run on across the groups, so they stay unique: parameter 7 of group 3 is
            // "param_67".
            param.attributes.emplace ("id", "param_" + std::to_string (g * 20 + p));
            param.attributes.emplace ("RealWorld", std::to_string (-12.5 + p * 0.75) + " dB");
            param.attributes.emplace ("Value", std::to_string (p / 20.0));
            // Four parameters of each group (0, 5, 10 and 15) carry text with an ampersand, angle
            // brackets and quotes, so escaping and unescaping are part of both measurements.
            if (p % 5 == 0)
                param.text = "note & <comment> \"" + std::to_string (p) + "\"";
            group.children.push_back (std::move (param));
        }
        root.children.push_back (std::move (group));
    }
    return root;
}

void XmlParse (benchmark::State& state)
{
    // The parser's input is the writer's own output, made before timing starts.
    const auto text = Miro::Xml::toString (makeStateDocument (static_cast<int> (state.range (0))));
    for (auto _ : state)
        benchmark::DoNotOptimize (Miro::Xml::parse (text));
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations()) * static_cast<std::int64_t> (text.size()));
    state.counters["document_bytes"] = static_cast<double> (text.size());
}

void XmlWrite (benchmark::State& state)
{
    const auto document = makeStateDocument (static_cast<int> (state.range (0)));
    std::size_t bytes = 0;
    for (auto _ : state)
    {
        auto text = Miro::Xml::toString (document);
        // The document is constant, so the size from the last iteration holds for them all.
        bytes = text.size();
        benchmark::DoNotOptimize (text);
    }
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations()) * static_cast<std::int64_t> (bytes));
}
} // namespace

// The arguments are parameter counts, read through range (0).
BENCHMARK (XmlParse)->Arg (100)->Arg (2000);
BENCHMARK (XmlWrite)->Arg (100)->Arg (2000);
