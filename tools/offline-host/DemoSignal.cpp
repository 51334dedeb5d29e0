/*
 * Computes a looping four-bar pattern sample by sample from the time t. Bass and kick go equally
 * to both channels, while pad and hat are weighted differently to give width. Only the hi-hat
 * carries state between samples, so they must be made in order.
 */
#include "tools/offline-host/DemoSignal.h"

#include <cmath>
#include <cstdint>

namespace t2tools
{
namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;

// Note 69 is 440 Hz and 12 steps double it, so note 33, three octaves lower, is 55 Hz.
double midiToHz (int note) { return 440.0 * std::pow (2.0, (note - 69) / 12.0); }

// A small deterministic noise source (xorshift), so the hi-hat is the same on every run.
struct Noise
{
    // Must not be zero, since xorshift would then return zero forever.
    std::uint32_t state = 0x9E3779B9u;
    float next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float> (state) / 2147483648.0f - 1.0f;
    }
};
} // namespace

juce::AudioBuffer<float> makeDemoSignal (double sampleRate, double seconds)
{
    const int length = static_cast<int> (std::lround (sampleRate * seconds));
    juce::AudioBuffer<float> out (2, length);
    out.clear();

    const double beat = 60.0 / 120.0; // 120 beats per minute
    const int bassNotes[] = { 33, 33, 36, 31 };
    const int chords[][3] = { { 57, 60, 64 }, { 57, 60, 64 }, { 60, 64, 67 }, { 55, 59, 62 } };
    Noise noise;
    double hatState = 0.0;

    for (int i = 0; i < length; ++i)
    {
        const double t = i / sampleRate;
        // A bar lasts 2 s, so t = 5 s falls in bar 2 and the pattern repeats every 8 s.
        const int bar = static_cast<int> (t / (4.0 * beat)) % 4;
        const double inBeat = std::fmod (t, beat);

        const double bassHz = midiToHz (bassNotes[bar]);
        const double bass = 0.35 * std::sin (twoPi * bassHz * t) * std::exp (-2.0 * inBeat);

        double pad = 0.0;
        for (int note : chords[bar])
            pad += 0.06 * std::sin (twoPi * midiToHz (note) * t + 0.3 * std::sin (twoPi * 0.5 * t));

        // The pitch term falls from 170 Hz towards 50 Hz within each beat. The sine runs on
        // inBeat, not t, so each kick starts at phase zero.
        const double kickHz = 50.0 + 120.0 * std::exp (-30.0 * inBeat);
        const double kick = 0.5 * std::sin (twoPi * kickHz * inBeat) * std::exp (-9.0 * inBeat);

        // High-passed noise, struck on every off-beat eighth.
        const double inEighth = std::fmod (t + beat / 2.0, beat);
        const double white = noise.next();
        // Subtracting the previous noise value removes the slow part of the noise.
        const double hat = 0.08 * (white - hatState) * std::exp (-40.0 * inEighth);
        hatState = white;

        const double mid = bass + kick;
        const double left = mid + pad * 0.9 + hat * 0.6;
        const double right = mid + pad * 1.1 + hat * 1.0;
        out.setSample (0, i, static_cast<float> (0.2 * left));
        out.setSample (1, i, static_cast<float> (0.2 * right));
    }

    // Short fades so the file starts and ends in silence.
    const int fade = std::min (length / 2, static_cast<int> (sampleRate * 0.01));
    // At 48000 Hz each ramp is 480 samples; the limit of half the length keeps the two from
    // overlapping in a very short signal.
    for (int ch = 0; ch < 2; ++ch)
    {
        out.applyGainRamp (ch, 0, fade, 0.0f, 1.0f);
        out.applyGainRamp (ch, length - fade, fade, 1.0f, 0.0f);
    }
    return out;
}
} // namespace t2tools
