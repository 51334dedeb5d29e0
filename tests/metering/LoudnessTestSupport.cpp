/*
 * Builds repeatable test signals as planar float vectors and wraps libebur128 so that a meter can
 * be compared with it on the same samples. The generators write whole signals up front;
 * Signal::view then exposes stretches of them as pointers into the vectors, without copying
 * samples. The reference interleaves such blocks into a buffer it keeps between calls and throws
 * when the library reports an error on frames or readings. asComparable maps silence to one number
 * before values are compared.
 */
#include "tests/metering/LoudnessTestSupport.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

namespace t2test::loudness
{
// The caller owns the pointer table, so it outlives this call. Its pointers go stale when a
// channel vector reallocates, as append can make it do. start + length must stay within
// numSamples().
core::dsp::DspBuffer Signal::view (std::size_t start, std::size_t length, std::vector<float*>& table)
{
    table.resize (channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c)
        table[c] = channels[c].data() + start;
    return core::dsp::DspBuffer (table.data(), numChannels(), static_cast<int> (length));
}

void Signal::append (const Signal& other)
{
    // An empty signal takes on the other's channel count, but not its sample rate. The loop below
    // indexes both signals by c, so other needs at least as many channels as this one.
    if (channels.empty())
        channels.resize (other.channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c)
        channels[c].insert (channels[c].end(), other.channels[c].begin(), other.channels[c].end());
}

Signal sineSequence (double sampleRate, int numChannels, const std::vector<std::pair<double, double>>& levelsAndSeconds,
                     double frequency)
{
    Signal signal;
    signal.sampleRate = sampleRate;
    signal.channels.resize (static_cast<std::size_t> (numChannels));
    double total = 0.0;
    for (const auto& piece : levelsAndSeconds)
        total += piece.second;
    // Pieces are rounded to whole samples one by one and can exceed the truncated total by up to
    // half a sample each. The spare sample per piece, plus one, keeps push_back from reallocating.
    for (auto& channel : signal.channels)
        channel.reserve (static_cast<std::size_t> (total * sampleRate) + levelsAndSeconds.size() + 1);
    // n runs on across the pieces; restarting it would make the phase jump where the level
    // changes.
    std::size_t n = 0;
    for (const auto& [levelDb, seconds] : levelsAndSeconds)
    {
        const double amplitude = std::pow (10.0, levelDb / 20.0);
        const auto count = static_cast<std::size_t> (std::llround (seconds * sampleRate));
        for (std::size_t i = 0; i < count; ++i, ++n)
        {
            const auto value = static_cast<float> (
                amplitude * std::sin (2.0 * std::numbers::pi * frequency * static_cast<double> (n) / sampleRate));
            for (auto& channel : signal.channels)
                channel.push_back (value);
        }
    }
    return signal;
}

Signal noise (double sampleRate, int numChannels, double seconds, double rmsDb, std::uint32_t seed)
{
    Signal signal;
    signal.sampleRate = sampleRate;
    const auto count = static_cast<std::size_t> (std::llround (seconds * sampleRate));
    std::mt19937 random (seed);
    // With a mean of zero the standard deviation is the RMS, so −20 dB gives 0.1. Samples aren't
    // clipped, and the channels draw in turn from one generator, which keeps them independent.
    std::normal_distribution<double> gauss (0.0, std::pow (10.0, rmsDb / 20.0));
    for (int c = 0; c < numChannels; ++c)
    {
        std::vector<float> channel (count);
        for (auto& v : channel)
            v = static_cast<float> (gauss (random));
        signal.channels.push_back (std::move (channel));
    }
    return signal;
}

Signal musicLike (double sampleRate, double seconds, std::uint32_t seed)
{
    Signal signal;
    signal.sampleRate = sampleRate;
    const auto count = static_cast<std::size_t> (std::llround (seconds * sampleRate));
    signal.channels.assign (2, std::vector<float> (count, 0.0f));
    std::mt19937 random (seed);
    std::uniform_real_distribution<double> unit (0.0, 1.0);
    const double twoPi = 2.0 * std::numbers::pi;

    const auto step = static_cast<std::size_t> (0.125 * sampleRate);
    for (std::size_t start = 0, index = 0; start < count; start += step, ++index)
    {
        // The middle third is a quieter passage, about 12 dB down.
        const double section = (start > count / 3 && start < 2 * count / 3) ? 0.25 : 1.0;

        // Picks one of 36 semitones from 110 Hz up: a draw of 0.5 gives step 18, or 311 Hz, and
        // the top step, 35, gives about 831 Hz.
        const double pitch = 110.0 * std::pow (2.0, std::floor (unit (random) * 36.0) / 12.0);
        const double level = section * 0.15 * (0.3 + 0.7 * unit (random));
        const double pan = unit (random);
        const double decay = 2.0 + 6.0 * unit (random);
        // Notes last 0.6 s on a 0.125 s grid, so up to five overlap and must be added into the
        // channels, not assigned. The min cuts off notes that would run past the end.
        const auto length = std::min (count - start, static_cast<std::size_t> (0.6 * sampleRate));
        for (std::size_t i = 0; i < length; ++i)
        {
            const double t = static_cast<double> (i) / sampleRate;
            double v = 0.0;
            for (int harmonic = 1; harmonic <= 6; ++harmonic)
                v += std::sin (twoPi * pitch * harmonic * t) / harmonic;
            v *= level * std::exp (-decay * t) * std::min (1.0, t * 200.0);
            signal.channels[0][start + i] += static_cast<float> (v * (1.0 - pan));
            signal.channels[1][start + i] += static_cast<float> (v * pan);
        }

        if (index % 4 == 0) // kick: a falling sine from 120 Hz to 45 Hz
        {
            // The frequency falls from sample to sample, so the phase is accumulated; the sine of
            // frequency times t would sweep at the wrong rate.
            double phase = 0.0;
            const auto kickLength = std::min (count - start, static_cast<std::size_t> (0.3 * sampleRate));
            for (std::size_t i = 0; i < kickLength; ++i)
            {
                const double t = static_cast<double> (i) / sampleRate;
                phase += twoPi * (45.0 + 75.0 * std::exp (-t * 30.0)) / sampleRate;
                const auto v = static_cast<float> (section * 0.4 * std::sin (phase) * std::exp (-t * 9.0));
                signal.channels[0][start + i] += v;
                signal.channels[1][start + i] += v;
            }
        }
        if (index % 2 == 1) // hat: a short noise burst, high-passed by a first difference
        {
            float previous = 0.0f;
            const auto hatLength = std::min (count - start, static_cast<std::size_t> (0.05 * sampleRate));
            for (std::size_t i = 0; i < hatLength; ++i)
            {
                const double t = static_cast<double> (i) / sampleRate;
                const auto white = static_cast<float> (unit (random) * 2.0 - 1.0);
                const auto v = static_cast<float> (section * 0.05 * std::exp (-t * 60.0)) * (white - previous);
                previous = white;
                signal.channels[0][start + i] += v;
                // Inverted on the right, the hat cancels in a mono sum, unlike the kick.
                signal.channels[1][start + i] -= v;
            }
        }
    }
    return signal;
}

// For the relative gate, the −20, −38 and −26 dB sections average about −23.7 dB in power; 10 dB
// below that is −33.7, which drops the −38 section and keeps the −26 one. Changing one level or
// length moves that threshold.
Signal gatedSections (double sampleRate, std::uint32_t seed)
{
    Signal signal = noise (sampleRate, 2, 5.0, -20.0, seed);
    Signal silence;
    silence.channels.assign (2, std::vector<float> (static_cast<std::size_t> (3.0 * sampleRate), 0.0f));
    signal.append (silence);
    signal.append (noise (sampleRate, 2, 5.0, -38.0, seed + 2));
    signal.append (noise (sampleRate, 2, 2.0, -78.0, seed + 3));
    signal.append (noise (sampleRate, 2, 5.0, -26.0, seed + 4));
    return signal;
}

Ebur128Reference::Ebur128Reference (int numChannels, double sampleRate, int mode, const std::vector<int>& channelMap)
    : channels (numChannels)
{
    state = ebur128_init (static_cast<unsigned> (numChannels), static_cast<unsigned long> (sampleRate), mode);
    if (state == nullptr)
        throw std::runtime_error ("libebur128 could not be initialised");
    for (std::size_t c = 0; c < channelMap.size(); ++c)
        ebur128_set_channel (state, static_cast<unsigned> (c), channelMap[c]);
}

Ebur128Reference::~Ebur128Reference()
{
    ebur128_destroy (&state);
}

void Ebur128Reference::add (const core::dsp::DspBuffer& block)
{
    const auto frames = static_cast<std::size_t> (block.getNumSamples());
    interleaved.resize (frames * static_cast<std::size_t> (channels));
    // Sample i of channel c goes to i * channels + c, so in stereo the right channel's sample 3
    // lands at index 7. The block needs at least as many channels as the reference.
    for (int c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < frames; ++i)
            interleaved[i * static_cast<std::size_t> (channels) + static_cast<std::size_t> (c)] = block.getReadPointer (c)[i];
    if (ebur128_add_frames_float (state, interleaved.data(), frames) != EBUR128_SUCCESS)
        throw std::runtime_error ("libebur128 refused the frames");
}

namespace
{
// Turns a library error into an exception, so a failed call can't pass off the initial 0.0 as a
// reading. Asking for a reading that the constructor's mode doesn't include ends here too.
double checked (int error, double value)
{
    if (error != EBUR128_SUCCESS)
        throw std::runtime_error ("libebur128 could not give a reading");
    return value;
}
} // namespace

double Ebur128Reference::momentary() const
{
    double value = 0.0;
    // The call stands in its own statement because the order in which function arguments are
    // evaluated is unspecified: nested inside checked(), value could be read before the library
    // had filled it.
    const int error = ebur128_loudness_momentary (state, &value);
    return checked (error, value);
}

double Ebur128Reference::shortTerm() const
{
    double value = 0.0;
    const int error = ebur128_loudness_shortterm (state, &value);
    return checked (error, value);
}

double Ebur128Reference::integrated() const
{
    double value = 0.0;
    const int error = ebur128_loudness_global (state, &value);
    return checked (error, value);
}

double asComparable (double lufs) noexcept
{
    // Any non-finite value becomes −300, and finite ones below it are raised to it: −320 gives
    // −300, while −23 passes unchanged.
    return std::isfinite (lufs) ? std::max (lufs, -300.0) : -300.0;
}
} // namespace t2test::loudness
