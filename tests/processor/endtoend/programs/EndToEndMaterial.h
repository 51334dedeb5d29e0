#pragma once

// Material and measurements of the normal chain's end-to-end tests: a multi-instrument arrangement
// written as a Standard MIDI File and rendered with General MIDI instruments by fluidsynth, its
// band-limited copy, an impulse and pink noise; WAV files in and out; the ideal true peak (16x
// band-limited reconstruction), libebur128's loudness and true peak; and the offline host run as
// a child process.

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace t2e2e
{
/** Two channels of float samples and their rate. */
struct Stereo
{
    std::vector<float> left, right;
    double sampleRate = 48000.0;

    [[nodiscard]] std::size_t size() const noexcept { return left.size(); }
    [[nodiscard]] const std::vector<float>& channel (int c) const noexcept { return c == 0 ? left : right; }
    [[nodiscard]] std::vector<float>& channel (int c) noexcept { return c == 0 ? left : right; }
};

/** The arrangement (drums, bass, piano and strings; four bars at 120 bpm, 8 s) as the bytes of a
    format-0 Standard MIDI File. */
[[nodiscard]] std::vector<std::uint8_t> arrangementMidiFile();

/** The fluidsynth program, or empty when it or the General MIDI bank is not installed. */
[[nodiscard]] std::string fluidsynthProgram();
[[nodiscard]] std::string generalMidiBank();

/** The arrangement rendered at `sampleRate` (fluidsynth renders up to 96 kHz; 192 kHz is the
    96 kHz render upsampled 2x by band-limited interpolation), reverb and chorus off, scaled to a
    peak of -3 dBFS, with `padSeconds` of silence at both ends. Empty when fluidsynth fails.
    Renders once per rate and process. */
[[nodiscard]] const Stereo& music (double sampleRate, double padSeconds = 0.25);

/** `x` with every frequency component above `cutoffHz` removed (its FFT bins zeroed; the signal
    should end in silence at both ends so that the circular wrap adds nothing). */
[[nodiscard]] Stereo bandLimited (const Stereo& x, double cutoffHz);

/** An impulse of `amplitude` at sample `at` in both channels of `length` samples. */
[[nodiscard]] Stereo impulse (double sampleRate, std::size_t length, std::size_t at, float amplitude);

/** Steady pink noise (Voss-McCartney over 16 rows), the same in both channels' spectrum but
    independent, at an RMS of about `rms`. */
[[nodiscard]] Stereo pinkNoise (double sampleRate, double seconds, float rms, std::uint32_t seed);

/** 32-bit float WAV files. */
void writeWav (const Stereo& x, const std::filesystem::path& file);
[[nodiscard]] std::optional<Stereo> readWav (const std::filesystem::path& file);

/** The largest |x| over both channels of the ideal band-limited reconstruction at 16 times the
    rate (the spectrum zero-padded 16x; the signal is taken as one period). */
[[nodiscard]] double idealTruePeak (const Stereo& x);
/** libebur128's true peak (the larger channel), linear. */
[[nodiscard]] double ebur128TruePeak (const Stereo& x);
/** libebur128's integrated loudness of samples [from, to), LUFS. */
[[nodiscard]] double ebur128Loudness (const Stereo& x, std::size_t from = 0, std::size_t to = SIZE_MAX);

[[nodiscard]] double samplePeak (const Stereo& x);
[[nodiscard]] double rms (const Stereo& x);
[[nodiscard]] bool allFinite (const Stereo& x);
[[nodiscard]] inline double toDb (double linear) { return 20.0 * std::log10 (std::max (linear, 1.0e-30)); }

/** One run of the offline host: its exit code and everything it printed. */
struct HostRun
{
    int exitCode = -1;
    std::string output;
    /** The latency it printed, -1 when none. */
    [[nodiscard]] int latency() const;
};
[[nodiscard]] HostRun runOfflineHost (const juce::StringArray& arguments);
} // namespace t2e2e
