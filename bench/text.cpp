// Throughput of Base64 encoding and of the text decoder on valid UTF-8 (checked, then copied)
// and on Windows-1252 text (checked, then converted byte by byte).
#include "runtime/text/Base64.h"
#include "runtime/text/TextUtilities.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace
{
// Each benchmark prepares its input once, outside the timed loop, and then makes one codec call
// per iteration. Throughput counts input bytes, not output bytes. The fixed seed gives Base64 the
// same bytes in every run.
std::string randomBytes (std::size_t size)
{
    std::mt19937 random (7);
    std::string s (size, '\0');
    for (auto& c : s)
        c = static_cast<char> (random());
    return s;
}

void Base64Encode (benchmark::State& state)
{
    const auto input = randomBytes (static_cast<std::size_t> (state.range (0)));
    for (auto _ : state)
        benchmark::DoNotOptimize (okvp::encodeBase64 (input));
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations()) * state.range (0));
}

void DecodeValidUtf8 (benchmark::State& state)
{
    std::string text;
    // Appends whole phrases so that no multi-byte character is cut. The text can therefore exceed
    // the requested size by less than one phrase, which is why the byte count uses text.size().
    while (text.size() < static_cast<std::size_t> (state.range (0)))
        text += "Mastering \xE2\x80\x94 caf\xC3\xA9 \xF0\x9F\x8E\xA7 levels ";
    for (auto _ : state)
        benchmark::DoNotOptimize (okvp::decodeTextToUtf8 (text));
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations()) * static_cast<std::int64_t> (text.size()));
}

void DecodeWindows1252 (benchmark::State& state)
{
    std::string text;
    // A bare 0x96 cannot start a UTF-8 sequence, so the text stops being valid UTF-8 at offset 10
    // of the first phrase.
    while (text.size() < static_cast<std::size_t> (state.range (0)))
        text += "Mastering \x96 caf\xE9 \x80 levels ";
    for (auto _ : state)
        benchmark::DoNotOptimize (okvp::decodeTextToUtf8 (text));
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations()) * static_cast<std::int64_t> (text.size()));
}
} // namespace

BENCHMARK (Base64Encode)->Arg (1 << 10)->Arg (1 << 20);
BENCHMARK (DecodeValidUtf8)->Arg (1 << 20);
BENCHMARK (DecodeWindows1252)->Arg (1 << 20);
