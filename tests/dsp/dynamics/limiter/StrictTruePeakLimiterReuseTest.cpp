// The limiter reuses interpolated values across its gain search's evaluations and across hops.
// The reference is the plain path, which interpolates every window afresh: the two must agree
// bit for bit in the audio, the gain output and every readout.

#include "dsp/dynamics/limiter/StrictTruePeakLimiter.h"
#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/filters/SpecWrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace strict_true_peak_limiter_reuse_test
{

namespace
{
#ifdef T2_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

using Limiter = Brontal::StrictTruePeakLimiter<Tessel2::correctTruePeakMeter, 2>;

enum class Material { music, noise, squares, pinkNoise };

/** Plucked harmonic tones with noise bursts, noise with a gentle low-pass, naive squares and
    pink noise, each scaled to a sample peak 12 dB above full scale. */
std::vector<float> material (Material m, unsigned seed, int n, double rate)
{
    std::mt19937 generator (seed);
    std::vector<float> x (static_cast<std::size_t> (n), 0.0f);
    if (m == Material::music)
    {
        std::uniform_real_distribution<double> uniform (0.0, 1.0);
        for (int start = 0; start < n; start += 1500)
        {
            const double f0 = 110.0 * std::pow (2.0, std::floor (uniform (generator) * 36.0) / 12.0);
            for (int i = 0; i < 3000 && start + i < n; ++i)
            {
                const double t = i / rate;
                double v = 0.0;
                for (int h = 1; h * f0 < 0.4 * rate; ++h)
                    v += std::sin (2.0 * std::numbers::pi * h * f0 * t) / h;
                v *= std::exp (-t * 5.0);
                if (i < 300)
                    v += (uniform (generator) - 0.5) * std::exp (-i / 50.0);
                x[static_cast<std::size_t> (start + i)] += static_cast<float> (v);
            }
        }
    }
    else if (m == Material::noise)
    {
        std::normal_distribution<float> gauss;
        float previous = 0.0f;
        for (auto& s : x)
        {
            const float v = gauss (generator);
            s = 0.5f * (v + previous);
            previous = v;
        }
    }
    else if (m == Material::squares)
    {
        const int period = seed % 2 == 0 ? 7 : 48;
        for (int i = 0; i < n; ++i)
            x[static_cast<std::size_t> (i)] = (i % period) < period / 2 ? 1.0f : -1.0f;
    }
    else
    {
        // Kellet's economy pink filter on white noise.
        std::normal_distribution<float> gauss;
        float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;
        for (auto& s : x)
        {
            const float w = gauss (generator);
            b0 = 0.99765f * b0 + w * 0.0990460f;
            b1 = 0.96300f * b1 + w * 0.2965164f;
            b2 = 0.57000f * b2 + w * 1.0526913f;
            s = b0 + b1 + b2 + w * 0.1848f;
        }
    }
    float peak = 0.0f;
    for (const float s : x)
        peak = std::max (peak, std::fabs (s));
    for (auto& s : x)
        s *= 3.98f / peak;
    return x;
}

struct Recording
{
    std::vector<float> audio, gain, readouts;
};

struct Settings
{
    double rate;
    int blockSize;
    float lookAheadMs;
    bool linked;
    bool gainOutput;
};

/** Runs the material through a limiter; `toggleEvery` > 0 switches reuse on and off that often. */
Recording run (const Settings& s, Material m, bool reuse, int toggleEvery = 0)
{
    auto spec = std::make_shared<core::SpecWrapper> (s.blockSize, 2, s.rate);
    Tessel2::correctTruePeakMeter meter (spec);
    Limiter limiter (spec, &meter);
    limiter.setLookAheadMs (s.lookAheadMs);
    limiter.setStereoLinked (s.linked);
    limiter.setReusesInterpolation (reuse);
    const int n = 12000;
    const std::vector<float> input[2] = { material (m, 1, n, s.rate), material (m, 2, n, s.rate) };
    core::dsp::DspBuffer block, gain;
    block.setSize (2, s.blockSize);
    gain.setSize (2, s.blockSize);
    Recording out;
    for (int start = 0, b = 0; start + s.blockSize <= n; start += s.blockSize, ++b)
    {
        if (toggleEvery > 0 && b % toggleEvery == 0)
            limiter.setReusesInterpolation (! limiter.reusesInterpolations());
        for (int c = 0; c < 2; ++c)
            std::copy_n (input[c].begin() + start, s.blockSize, block.getWritePointer (c));
        limiter.process (block, s.gainOutput ? &gain : nullptr);
        for (int c = 0; c < 2; ++c)
        {
            out.audio.insert (out.audio.end(), block.getReadPointer (c), block.getReadPointer (c) + s.blockSize);
            if (s.gainOutput)
                out.gain.insert (out.gain.end(), gain.getReadPointer (c), gain.getReadPointer (c) + s.blockSize);
        }
        out.readouts.insert (out.readouts.end(),
                             { limiter.getTruePeakDb(), limiter.getSamplePeakDb(), limiter.getGainReductionDb(),
                               limiter.getSafetyReductionDb(), limiter.getReleaseMsUsed(), limiter.getEstimatedPeak(),
                               limiter.hasConverged() ? 1.0f : 0.0f });
    }
    return out;
}

void expectSameBits (const std::vector<float>& a, const std::vector<float>& b, const std::string& what)
{
    ASSERT_EQ (a.size(), b.size()) << what;
    // One comparison of the whole; the values one by one only to name the first that differs.
    if (a.empty() || std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0)
        return;
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ (std::memcmp (&a[i], &b[i], sizeof (float)), 0) << what << ", value " << i << ": " << a[i] << " vs " << b[i];
}
} // namespace

TEST (StrictTruePeakLimiterReuse, GivesThePlainPathsOutputBitForBit)
{
    const Settings settings[] = {
        { 48000.0, 512, 3.0f, true, false }, // the mastering chain's setting
        { 48000.0, 64, 3.0f, false, true },
        { 44100.0, 333, 0.5f, true, true }, // hops shorter than 32 samples
        { 96000.0, 100, 5.0f, true, false },
    };
    const std::pair<Material, const char*> materials[] = {
        { Material::music, "music" }, { Material::noise, "noise" }, { Material::squares, "squares" }, { Material::pinkNoise, "pink noise" }
    };
    int pairing = 0;
    for (const auto& s : settings)
        for (const auto& [m, name] : materials)
        {
            // Slow under the sanitizers: there each setting hears one material and each material
            // is heard once (the diagonal of four settings by four materials).
            if (sanitized && pairing++ % 5 != 0)
                continue;
            const std::string what = std::string (name) + " at " + std::to_string (static_cast<int> (s.rate)) + " Hz, block "
                                     + std::to_string (s.blockSize) + ", look-ahead " + std::to_string (s.lookAheadMs) + " ms"
                                     + (s.linked ? ", linked" : ", unlinked");
            const Recording plain = run (s, m, false);
            const Recording reused = run (s, m, true);
            expectSameBits (reused.audio, plain.audio, what + ": audio");
            expectSameBits (reused.gain, plain.gain, what + ": gain");
            expectSameBits (reused.readouts, plain.readouts, what + ": readouts");
        }
}

// Values computed while reuse was off were never stored; turning it back on must not hand out
// values whose samples changed meanwhile.
TEST (StrictTruePeakLimiterReuse, SwitchingReuseOnAndOffMidStreamKeepsTheOutput)
{
    const Settings s { 48000.0, 128, 3.0f, true, true };
    const Recording plain = run (s, Material::music, false);
    const Recording toggled = run (s, Material::music, true, 3);
    expectSameBits (toggled.audio, plain.audio, "audio");
    expectSameBits (toggled.gain, plain.gain, "gain");
}

} // namespace strict_true_peak_limiter_reuse_test
