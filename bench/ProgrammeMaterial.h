#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

// The benchmarks' programme material: reproducible stereo signals with the broadband and tonal
// content of music, so that filters, detectors and limiters do the work they do in use.
namespace t2bench
{
/** Two partials (60 Hz and 523 Hz, the upper one 2 Hz higher in the right channel) under a slow
    envelope (envelopeMean + envelopeDepth sin(2 pi (0.7 + channel) t)), plus Gaussian noise of
    `noise` RMS, all times `gain`. Seeded with 3, so every run gets the same signal. */
struct TwoPartialProgramme
{
    double sampleRate = 48000.0;
    std::size_t frames = 48000;
    double envelopeMean = 0.5;
    double envelopeDepth = 0.4;
    double noise = 0.1;
    double gain = 1.0;

    [[nodiscard]] std::vector<std::vector<float>> make() const
    {
        std::vector<std::vector<float>> out (2, std::vector<float> (frames));
        std::mt19937 generator (3);
        std::normal_distribution<double> gaussian (0.0, 1.0);
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < frames; ++i)
            {
                const double t = static_cast<double> (i) / sampleRate;
                const double channel = static_cast<double> (c);
                const double envelope = envelopeMean + envelopeDepth * std::sin (2.0 * std::numbers::pi * (0.7 + channel) * t);
                const double v = envelope * (std::sin (2.0 * std::numbers::pi * 60.0 * t) + 0.4 * std::sin (2.0 * std::numbers::pi * (523.0 + 2.0 * channel) * t))
                                 + noise * gaussian (generator);
                out[c][i] = static_cast<float> (gain * v);
            }
        return out;
    }
};

/** One channel of red-tinted noise (a one-pole low-pass at 0.97 over Gaussian noise of 0.1 RMS):
    the slope of a music spectrum without its tones. */
inline std::vector<float> musicLikeNoise (std::size_t n, unsigned seed)
{
    std::mt19937 rng (seed);
    std::normal_distribution<float> dist (0.0f, 0.1f);
    std::vector<float> x (n);
    float y = 0.0f;
    for (auto& v : x)
        v = y = 0.97f * y + dist (rng);
    return x;
}
} // namespace t2bench
