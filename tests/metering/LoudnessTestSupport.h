#pragma once

#include "dsp/filters/DspBuffer.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <ebur128.h>

namespace t2test::loudness
{
/** A planar test signal: one vector of samples per channel, all of equal length. */
struct Signal
{
    double sampleRate = 48000.0;
    std::vector<std::vector<float>> channels;

    [[nodiscard]] int numChannels() const noexcept { return static_cast<int> (channels.size()); }
    [[nodiscard]] std::size_t numSamples() const noexcept { return channels.empty() ? 0 : channels[0].size(); }

    /** A view of `length` samples from `start` over every channel; the table lives in `table`. */
    [[nodiscard]] core::dsp::DspBuffer view (std::size_t start, std::size_t length, std::vector<float*>& table);

    /** Appends another signal of the same layout. */
    void append (const Signal& other);
};

/** A 1 kHz sine (or another frequency), of the given peak level in dBFS (0 dBFS = full-scale
    peak), in every channel, phase continuous across the pieces: {level dBFS, seconds}. */
[[nodiscard]] Signal sineSequence (double sampleRate, int numChannels,
                                   const std::vector<std::pair<double, double>>& levelsAndSeconds,
                                   double frequency = 1000.0);

/** Independent white Gaussian noise per channel at the given RMS level in dBFS. */
[[nodiscard]] Signal noise (double sampleRate, int numChannels, double seconds, double rmsDb, std::uint32_t seed);

/** Stereo programme-like material: decaying harmonic notes on a 125 ms grid with changing
    pitch, level and panning, a low kick every 500 ms and noise hats, with a quieter middle part. */
[[nodiscard]] Signal musicLike (double sampleRate, double seconds, std::uint32_t seed);

/** Stereo noise in sections that exercise both gates: loud, digital silence, 18 dB down (below
    the relative gate), below −70 LUFS, then 6 dB down. */
[[nodiscard]] Signal gatedSections (double sampleRate, std::uint32_t seed);

/** Feeds [from, to) of the signal to `consume` (a callable taking a DspBuffer view) in blocks of
    at most blockSize samples, with the views' channel table in `table` (which allocates nothing
    once it holds as many entries as the signal has channels). */
template <typename Consume>
void feed (Signal& signal, std::size_t from, std::size_t to, int blockSize, std::vector<float*>& table, Consume&& consume)
{
    for (std::size_t position = from; position < to;)
    {
        const auto length = std::min<std::size_t> (static_cast<std::size_t> (blockSize), to - position);
        consume (signal.view (position, length, table));
        position += length;
    }
}

template <typename Consume>
void feed (Signal& signal, std::size_t from, std::size_t to, int blockSize, Consume&& consume)
{
    std::vector<float*> table;
    feed (signal, from, to, blockSize, table, consume);
}

/** libebur128 as the reference meter, fed the same planar blocks (interleaved for it). */
class Ebur128Reference
{
public:
    /** channelMap holds libebur128's channel kinds; empty means its default map. (Debian's
        libebur128 1.2.6 takes gigabytes and many seconds to widen its window beyond 3 s, so
        longer windows are composed from momentary readings by the tests.) */
    Ebur128Reference (int numChannels, double sampleRate, int mode, const std::vector<int>& channelMap = {});
    ~Ebur128Reference();
    Ebur128Reference (const Ebur128Reference&) = delete;
    Ebur128Reference& operator= (const Ebur128Reference&) = delete;

    void add (const core::dsp::DspBuffer& block);
    [[nodiscard]] double momentary() const;
    [[nodiscard]] double shortTerm() const;
    [[nodiscard]] double integrated() const;

private:
    ebur128_state* state = nullptr;
    int channels;
    std::vector<float> interleaved;
};

/** Our −300 stands for libebur128's −infinity (no energy); both are "silent". */
[[nodiscard]] double asComparable (double lufs) noexcept;
} // namespace t2test::loudness
