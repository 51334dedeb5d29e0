// The reference track's background work: building an 8 s stereo loop at the host rate through
// each converter (libsoxr at 44.1 -> 48 kHz, the fixed-latency cascade at 48 -> 96 kHz), and
// decoding a 3-minute stereo 16-bit WAV with its overview and mono mix, in seconds of audio per
// second.

#include "reference/ReferenceDecoder.h"
#include "reference/ReferenceLoopBuilder.h"
#include "reference/audio/Reader.h"

#include <benchmark/benchmark.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace
{
using Tessel2::ReferenceAudio;

/** Music-like test material: a few tones over noise, different in each channel. */
float material (int channel, std::int64_t frame, double rate, std::mt19937& noise)
{
    // Each call advances the caller's generator, so the noise a sample gets depends on the order
    // of calls as well as on the seed.
    std::uniform_real_distribution<float> uniform (-0.05f, 0.05f);
    const double t = static_cast<double> (frame) / rate;
    // The lowest tone is 110 Hz in channel 0 and 165 Hz in channel 1. The peaks add up to at most
    // 0.35, or 0.4 with the noise, which stays inside full scale when written as 16-bit.
    const double tones = 0.2 * std::sin (2.0 * std::numbers::pi * (110.0 + 55.0 * channel) * t)
                         + 0.1 * std::sin (2.0 * std::numbers::pi * 1760.0 * t) + 0.05 * std::sin (2.0 * std::numbers::pi * 7040.0 * t);
    return static_cast<float> (tones) + uniform (noise);
}

// Builds the source in memory, one whole channel after the other, from a fixed seed, so every run
// converts the same samples. At 44.1 kHz, 20 seconds give 882000 frames per channel.
std::shared_ptr<ReferenceAudio::Source> makeSource (double rate, double seconds)
{
    auto source = std::make_shared<ReferenceAudio::Source>();
    const auto frames = static_cast<int> (rate * seconds);
    source->audio.setSize (2, frames);
    source->sampleRate = rate;
    std::mt19937 noise (3);
    for (int c = 0; c < 2; ++c)
        for (int f = 0; f < frames; ++f)
            source->audio.getWritePointer (c)[f] = material (c, f, rate, noise);
    return source;
}

void buildLoop (benchmark::State& state, double sourceRate, double hostRate)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto source = makeSource (sourceRate, 20.0);
    for (auto _ : state)
    {
        // The bounds 6.0 and 14.0 lie inside the 20-second source and span 8 seconds; the 8.0 in
        // the counter below must follow if they change.
        auto loop = Tessel2::ReferenceLoopBuilder::build (*source, hostRate, 6.0, 14.0, 1, [] { return true; });
        benchmark::DoNotOptimize (loop->samples.getReadPointer (1)[1000]);
    }
    // kIsRate divides the total by the measured time: 10 iterations taking 0.2 seconds together
    // would show 80 / 0.2 = 400.
    state.counters["loop seconds per second"] = benchmark::Counter (8.0 * static_cast<double> (state.iterations()),
                                                                    benchmark::Counter::kIsRate);
}

void BM_ReferenceLoop8sStereo_44k1To48k (benchmark::State& state)
{
    buildLoop (state, 44100.0, 48000.0);
}
BENCHMARK (BM_ReferenceLoop8sStereo_44k1To48k)->Unit (benchmark::kMillisecond);

void BM_ReferenceLoop8sStereo_48kTo96k (benchmark::State& state)
{
    buildLoop (state, 48000.0, 96000.0);
}
BENCHMARK (BM_ReferenceLoop8sStereo_48kTo96k)->Unit (benchmark::kMillisecond);

void BM_ReferenceDecodeWithOverview3MinStereoWav (benchmark::State& state)
{
    constexpr int rate = 44100;
    constexpr int seconds = 180;
    std::string pattern = (std::filesystem::temp_directory_path() / "t2-bench-reference-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string itself, so the folder path may only be
    // copied from it afterwards.
    if (::mkdtemp (pattern.data()) == nullptr)
        throw std::runtime_error ("cannot make a temporary folder");
    const std::filesystem::path folder = pattern;
    const auto path = (folder / "a.wav").string();
    {
        SF_INFO info {};
        info.channels = 2;
        info.samplerate = rate;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open (path.c_str(), SFM_WRITE, &info);
        if (file == nullptr)
            throw std::runtime_error ("cannot write " + path);
        std::mt19937 noise (5);
        // Holds one second of interleaved stereo, 88200 floats, and is reused for each of the 180
        // seconds to avoid holding the whole track.
        std::vector<float> block (2 * rate);
        for (int s = 0; s < seconds; ++s)
        {
            // The frame number continues across seconds, so the tones have no jump at block
            // borders: s = 2, f = 0 gives frame 88200, exactly t = 2.0.
            for (int f = 0; f < rate; ++f)
                for (int c = 0; c < 2; ++c)
                    block[static_cast<std::size_t> (2 * f + c)] = material (c, static_cast<std::int64_t> (s) * rate + f, rate, noise);
            // The count is in frames, not floats: 44100 frames consume all 88200 values.
            sf_writef_float (file, block.data(), rate);
        }
        // Closing completes the file before the timed loop opens it for reading.
        sf_close (file);
    }

    for (auto _ : state)
    {
        // A new reader for every iteration starts each decode at the beginning of the file, and
        // includes the cost of opening it in the time.
        const auto reader = ReferenceAudio::openFileReader (path);
        if (reader == nullptr)
            throw std::runtime_error ("cannot open " + path);
        auto result = Tessel2::ReferenceDecoder::decode (*reader, 1, [] { return true; });
        benchmark::DoNotOptimize (result.overview[100].second);
    }
    state.counters["audio seconds per second"] = benchmark::Counter (seconds * static_cast<double> (state.iterations()),
                                                                     benchmark::Counter::kIsRate);
    // With an error code, remove_all reports a failed clean-up there instead of throwing a
    // filesystem error after the measurement.
    std::error_code ignored;
    std::filesystem::remove_all (folder, ignored);
}
BENCHMARK (BM_ReferenceDecodeWithOverview3MinStereoWav)->Unit (benchmark::kMillisecond);
} // namespace
