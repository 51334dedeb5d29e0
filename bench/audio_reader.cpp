// Decode speed of the audio file reader, in seconds of audio per second, for a 3-minute
// stereo 44.1 kHz file as 16-bit WAV, FLAC and 192 kbit/s MP3. The files are made once by
// sox and ffmpeg in a temporary folder.

#include "reference/audio/Reader.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

// Times a full open-and-decode pass over one file per benchmark, chosen by name. decodeFile asks
// files() for the folder. The first such call builds the three encodings by running external
// programs through run(), which waits for each one and throws if it fails. That happens ahead of
// the timed loop, so encoding never counts as decoding time. Later benchmarks reuse the same
// folder.
extern char** environ;

namespace
{
constexpr double durationSeconds = 180.0;

void run (std::vector<std::string> arguments)
{
    // posix_spawnp wants mutable char pointers. They point into `arguments`, a by-value copy that
    // outlives the child's start.
    std::vector<char*> argv;
    for (auto& a : arguments)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    pid_t pid = 0;
    int status = 0;
    // The order matters: `status` is examined only once waitpid has returned this child. Death by
    // a signal counts as failure too.
    if (posix_spawnp (&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || ::waitpid (pid, &status, 0) != pid
        || ! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        throw std::runtime_error ("cannot run " + arguments[0]);
}

/** The three files, made on first use and removed at exit. */
struct Files
{
    Files()
    {
        // mkdtemp replaces the six X characters in place, so `pattern` holds the real folder name
        // afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "t2-bench-audio-XXXXXX").string();
        if (::mkdtemp (pattern.data()) == nullptr)
            throw std::runtime_error ("cannot make a temporary folder");
        folder = pattern;
        const auto wav = (folder / "a.wav").string();
        // The WAV comes first because both other encodings are made from it.
        run ({ "sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", std::to_string (durationSeconds), "sine",
               "100-8000", "pinknoise", "gain", "-6" });
        run ({ "sox", "-D", wav, (folder / "a.flac").string() });
        run ({ "ffmpeg", "-v", "error", "-nostdin", "-y", "-i", wav, "-c:a", "libmp3lame", "-b:a", "192k", (folder / "a.mp3").string() });
    }
    ~Files()
    {
        // The error_code overload reports failure without throwing, as a destructor must not
        // throw.
        std::error_code ignored;
        std::filesystem::remove_all (folder, ignored);
    }
    std::filesystem::path folder;
};

const Files& files()
{
    static const Files instance;
    return instance;
}

void decodeFile (benchmark::State& state, const char* name)
{
    const auto path = (files().folder / name).string();
    std::vector<std::vector<float>> planar (2, std::vector<float> (4096));
    float* channels[] { planar[0].data(), planar[1].data() };
    double audioSeconds = 0.0;
    for (auto _ : state)
    {
        // Opening is inside the timed loop, so parsing the header is part of the result.
        auto reader = core::audio::openReader (path);
        if (reader == nullptr)
        {
            state.SkipWithError ("cannot open the file");
            return;
        }
        // Every read asks for 4096 frames, even the last: 7,938,000 frames take 1938 reads, the
        // last with 4048 left.
        for (std::int64_t first = 0; first < reader->lengthInSamples; first += 4096)
            if (! reader->read (channels, 2, first, 4096))
            {
                state.SkipWithError ("read failed");
                return;
            }
        benchmark::DoNotOptimize (planar[0][0]);
        audioSeconds += static_cast<double> (reader->lengthInSamples) / reader->sampleRate;
    }
    state.counters["audio_s_per_s"] = benchmark::Counter (audioSeconds, benchmark::Counter::kIsRate);
}
} // namespace

BENCHMARK_CAPTURE (decodeFile, wav16, "a.wav")->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE (decodeFile, flac16, "a.flac")->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE (decodeFile, mp3_192k, "a.mp3")->Unit (benchmark::kMillisecond)->UseRealTime();
