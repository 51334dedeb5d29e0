// Throughput of the JSON reader and writer on a document of about 1 MB shaped like the system's
// own: preset-like records with names, numbers, flags and arrays of doubles.

#include "runtime/json/Json.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>

namespace
{
using Miro::Json::Array;
using Miro::Json::Object;
using Miro::Json::Value;

// Adds records until the sum of their compact sizes reaches targetBytes, so the last record
// usually carries the total a little past the target. A target of 0 leaves the presets array
// empty. The outer object is not counted.
Value makeDocument (std::size_t targetBytes)
{
    // The fixed seed makes each run with the same standard library build the same document. The
    // distributions may give other numbers in another library.
    std::mt19937_64 random (42);
    std::uniform_real_distribution<double> unit (-1.0, 1.0);
    std::uniform_int_distribution<std::int64_t> count (0, 100000);
    // Quotes, a backslash, a newline and multi-byte UTF-8 put the reader's and writer's string
    // escapes to work; the last name needs none.
    const char* names[] = { "Warm \"vinyl\" master", "Loud & clear", "Stem\\bus 2", "Caf\xc3\xa9 n\xc2\xb0 7",
                            "Tape \xe2\x80\x94 slow", "Line\nbreak", "Plain" };

    Value document = Object {};
    // This reference points into document, so it must not be used once document is moved or its
    // tree is replaced.
    auto& records = document.ensureObject()["presets"].ensureArray();
    std::size_t bytes = 0;
    for (std::size_t i = 0; bytes < targetBytes; ++i)
    {
        Object record;
        record["name"] = std::string (names[i % std::size (names)]) + " " + std::to_string (i);
        record["category"] = i % 3 == 0 ? "Mastering" : "Mixing";
        record["version"] = static_cast<std::int32_t> (i % 7);
        // Steps of 1000 from 0 to 100,000,000, held as a 64-bit integer.
        record["sample_position"] = count (random) * 1000;
        record["favourite"] = i % 5 == 0;
        record["author"] = nullptr;
        Array bands;
        // A draw from -1 to 1 becomes an exponent from 0 to 1, which spreads frequencies
        // logarithmically from 20 to 20000: a draw of 0 gives 20 * sqrt(1000), about 632. Braced
        // lists are evaluated left to right, so the frequency takes its random number before the
        // gain.
        for (int b = 0; b < 4; ++b)
            bands.push_back (Object { { "frequency", 20.0 * std::pow (1000.0, (unit (random) + 1.0) / 2.0) },
                                      { "gain", unit (random) * 12.0 },
                                      { "q", 0.7 },
                                      { "enabled", b % 2 == 0 } });
        record["bands"] = std::move (bands);
        Array curve;
        for (int p = 0; p < 16; ++p)
            curve.push_back (unit (random));
        record["curve"] = std::move (curve);
        Value recordValue = std::move (record);
        // Measured before the move below, which leaves recordValue unusable. The extra 1 stands
        // for the comma between records.
        bytes += Miro::Json::toString (recordValue).size() + 1;
        records.push_back (std::move (recordValue));
    }
    return document;
}

const Value& document()
{
    // Built at the first call and then shared. Each benchmark calls document() before its timed
    // loop, so the build is not measured.
    static const Value value = makeDocument (1'000'000);
    return value;
}

void parseCompact (benchmark::State& state)
{
    const auto text = Miro::Json::toString (document());
    // The parsed value is a temporary, so the time includes freeing it.
    for (auto _ : state)
        benchmark::DoNotOptimize (Miro::Json::parse (text));
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double> (text.size());
}

void parseIndented (benchmark::State& state)
{
    // Indentation adds bytes but no values, so compare the time per iteration with parseCompact
    // rather than the bytes per second.
    const auto text = Miro::Json::toString (document(), 4);
    for (auto _ : state)
        benchmark::DoNotOptimize (Miro::Json::parse (text));
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double> (text.size());
}

void writeCompact (benchmark::State& state)
{
    const auto& value = document();
    std::size_t size = 0;
    for (auto _ : state)
    {
        // The string is created and freed inside the loop, so its allocation counts towards the
        // time.
        auto text = Miro::Json::toString (value);
        size = text.size();
        benchmark::DoNotOptimize (text);
    }
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations() * size));
    state.counters["bytes"] = static_cast<double> (size);
}

void writeIndented (benchmark::State& state)
{
    const auto& value = document();
    std::size_t size = 0;
    for (auto _ : state)
    {
        auto text = Miro::Json::toString (value, 4);
        size = text.size();
        benchmark::DoNotOptimize (text);
    }
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations() * size));
    state.counters["bytes"] = static_cast<double> (size);
}

void copyValue (benchmark::State& state)
{
    const auto& value = document();
    for (auto _ : state)
    {
        // The copy is destroyed at the end of the pass, so the figure covers copying and freeing
        // together. No byte rate is reported.
        Value copy = value;
        benchmark::DoNotOptimize (copy);
    }
}
} // namespace

BENCHMARK (parseCompact)->Unit (benchmark::kMillisecond);
BENCHMARK (parseIndented)->Unit (benchmark::kMillisecond);
BENCHMARK (writeCompact)->Unit (benchmark::kMillisecond);
BENCHMARK (writeIndented)->Unit (benchmark::kMillisecond);
BENCHMARK (copyValue)->Unit (benchmark::kMillisecond);
