/*
 * Checks the three-resolution spectrum analyser against a slow reference that does the same sums
 * in double precision, and against properties that need no reference. The reference keeps the
 * whole signal, recomputes a resolution when a hop has passed and enough samples exist, then
 * blends the three into 512 points from 5 Hz to 20 kHz and smooths the rises. Both must be fed the
 * same blocks in the same order, because the block boundaries decide when an output is due and how
 * far it is smoothed. The remaining tests cover FFT lengths, window, centroid, silence, start-up,
 * reset, failed allocation and allocation-free processing.
 */
#include "metering/MultiResolutionSpectrumAnalyzer.h"

#include "tests/support/ReferenceFft.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace multi_resolution_spectrum_analyzer_test
{

using Tessel2::MultiResolutionSpectrumAnalyzer;
using Tessel2::SpectrumFftAnalyzer;

namespace
{
using Signal = std::vector<std::vector<float>>;
constexpr double pi = std::numbers::pi;

// Five-term flat-top window, symmetric because the angle runs over n - 1 steps, then scaled so
// that its samples sum to n (mean 1). It needs n of at least 2, since n = 1 would divide by zero.
std::vector<double> referenceWindow (int n)
{
    std::vector<double> w (static_cast<std::size_t> (n));
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double x = 2.0 * pi * i / (n - 1);
        w[static_cast<std::size_t> (i)] = 1.0 - 1.93 * std::cos (x) + 1.29 * std::cos (2 * x) - 0.388 * std::cos (3 * x) + 0.028 * std::cos (4 * x);
        sum += w[static_cast<std::size_t> (i)];
    }
    for (auto& v : w)
        v *= n / sum;
    return w;
}

/** The analyser's formulas written out in double precision over the whole signal history. */
class ReferenceAnalyzer
{
public:
    ReferenceAnalyzer (double rateToUse) : rate (rateToUse)
    {
        for (int r = 0; r < 3; ++r)
        {
            auto& res = resolutions[static_cast<std::size_t> (r)];
            const int nominal = std::array { 8192, 4096, 2048 }[static_cast<std::size_t> (r)];
            // Rounds the scaled length to the nearest power of two on a logarithmic scale, within
            // 2^5 to 2^18. At 96 kHz, 8192 * 96000 / 44100 is about 17833, whose log2 of 14.12
            // rounds to 14, giving 16384.
            res.n = 1 << std::clamp (static_cast<int> (std::lround (std::log2 (std::max (nominal * rate / 44100.0, 32.0)))), 5, 18);
            // The shortest resolution advances by half its length, the others by a quarter. At
            // 44.1 kHz the hops are 2048, 1024 and 1024 samples.
            res.hop = r == 2 ? res.n / 2 : res.n / 4;
            res.window = referenceWindow (res.n);
            double s = 0, s2 = 0;
            for (double v : res.window)
            {
                s += v;
                s2 += v * v;
            }
            // The window sums to n, so this comes to n / s2, the reciprocal of the window's noise
            // bandwidth in bins. Multiplying by it cancels the extra power that summing over a
            // smeared tone's several bins would add.
            res.enbw = s * s / std::max (res.n * s2, 1.0);
        }
        previous.assign (512, 0.0);
        out.assign (512, -96.0);
    }

    // Takes one block and returns true if at least one resolution was recomputed, in which case
    // `out` is new as well. `start` and `count` must lie within the signal, and successive calls
    // must continue it without gaps.
    bool process (const Signal& x, std::size_t start, std::size_t count)
    {
        // A mono signal is used for both sides, so the mean of the two powers equals that of the
        // single channel.
        const std::size_t right = x.size() > 1 ? 1 : 0;
        for (std::size_t i = start; i < start + count; ++i)
        {
            left.push_back (x[0][i]);
            rightSignal.push_back (x[right][i]);
        }
        fed += count;
        bool any = false;
        bool shortestUpdated = false;
        for (int r = 0; r < 3; ++r)
        {
            auto& res = resolutions[static_cast<std::size_t> (r)];
            res.since += count;
            bool framed = false;
            // Several hops may pass within one block, but they lead to one frame only, ending at
            // the newest sample. A block of 4096 with a hop of 1024 takes four turns here and
            // yields a single update; the remainder carries over to the next block.
            while (res.since >= static_cast<std::size_t> (res.hop))
            {
                res.since -= static_cast<std::size_t> (res.hop);
                framed = true;
            }
            // Hops are counted from the first sample, even while the history is still shorter than
            // the frame. This check also protects `spectrumOf`, whose start index would wrap below
            // zero if fewer than n samples were stored.
            if (framed && fed >= static_cast<std::size_t> (res.n))
            {
                update (res);
                res.ready = true;
                any = true;
                shortestUpdated = shortestUpdated || r == 2;
            }
        }
        if (! any)
            return false;
        if (shortestUpdated)
        {
            // The centroid is the mean bin frequency weighted by magnitude, not power, and comes
            // from the shortest resolution alone. It keeps its old value when only longer
            // resolutions were updated, and is 0 for silence, where the division would have no
            // meaning.
            const auto& res = resolutions[2];
            double num = 0, den = 0;
            for (int k = 1; k < res.n / 2; ++k)
            {
                const double m = std::sqrt (res.power[static_cast<std::size_t> (k)]);
                num += k * rate / res.n * m;
                den += m;
            }
            centroid = den > 1e-12 ? num / den : 0.0;
        }
        // The share of the old value kept on a rise, from the time since the last output and a 4
        // ms time constant. 1024 samples at 44.1 kHz are 23.2 ms, so a is about 0.003. The first
        // output has nothing to blend with and uses 0.
        const double a = hasOutput ? std::exp (-(static_cast<double> (fed - lastOutput) / rate) / 0.004) : 0.0;
        for (int i = 0; i < 512; ++i)
        {
            const double f = 5.0 * std::pow (4000.0, i / 511.0);
            auto s = [] (double v) { return 3 * v * v - 2 * v * v * v; };
            // Crossfades run smoothly over one octave each, 180 to 360 Hz and 2400 to 4800 Hz. At
            // 254.6 Hz, half an octave above 180, g is 0.5, so the longest and the middle
            // resolution count equally.
            const double g = f <= 180 ? 0 : f >= 360 ? 1 : s (std::log2 (f / 180));
            const double h = f <= 2400 ? 0 : f >= 4800 ? 1 : s (std::log2 (f / 2400));
            // The weights add up to 1 at every point, because h only leaves 0 above 2400 Hz, where
            // g is already 1.
            const double weights[3] { 1 - g, g * (1 - h), h };
            double e = 0, w = 0;
            int first = -1;
            for (int r = 0; r < 3; ++r)
                if (resolutions[static_cast<std::size_t> (r)].ready)
                {
                    first = first < 0 ? r : first;
                    e += weights[r] * resolutions[static_cast<std::size_t> (r)].bands[static_cast<std::size_t> (i)];
                    w += weights[r];
                }
            // During start-up the resolutions meant for a point may not be ready, leaving a total
            // weight of 0. The longest one that is ready then stands in; a partial weight is
            // instead evened out by the division by w below.
            if (w <= 0 && first >= 0)
            {
                e = resolutions[static_cast<std::size_t> (first)].bands[static_cast<std::size_t> (i)];
                w = 1;
            }
            // Works on linear power; 10^-9.6 is the -96 dB floor, which also keeps the logarithm
            // finite.
            double v = std::max (e / std::max (w, 1e-12), std::pow (10.0, -9.6));
            // Only rises are blended; a fall replaces the old value at once. The value is stored
            // before the clamp to 12 dB, so the upper limit never feeds back into the smoothing.
            if (hasOutput && v > previous[static_cast<std::size_t> (i)])
                v = v * (1 - a) + previous[static_cast<std::size_t> (i)] * a;
            previous[static_cast<std::size_t> (i)] = v;
            out[static_cast<std::size_t> (i)] = std::clamp (10 * std::log10 (v), -96.0, 12.0);
        }
        hasOutput = true;
        lastOutput = fed;
        return true;
    }

    std::vector<double> out;
    double centroid = 0.0;

private:
    struct Resolution
    {
        // `since` counts the samples left over after the last whole hop. `ready` stays true once
        // the first frame has been computed, and `bands` then holds the latest linear power per
        // output point.
        int n = 0, hop = 0;
        std::size_t since = 0;
        bool ready = false;
        double enbw = 1;
        std::vector<double> window, power, bands = std::vector<double> (512, 0.0);
    };

    // Windows the newest n samples of the history and transforms them in place. The caller must
    // make sure that at least n samples are stored.
    std::vector<std::complex<double>> spectrumOf (const std::vector<float>& signal, const Resolution& res) const
    {
        std::vector<std::complex<double>> a (static_cast<std::size_t> (res.n));
        const std::size_t end = signal.size();
        for (int t = 0; t < res.n; ++t)
            a[static_cast<std::size_t> (t)] = static_cast<double> (signal[end - static_cast<std::size_t> (res.n) + static_cast<std::size_t> (t)]) * res.window[static_cast<std::size_t> (t)];
        t2test::referenceFft (a);
        return a;
    }

    // Recomputes one resolution: the mean power of the two channels per bin, then the 512 band
    // powers. Bin 0 and the Nyquist bin are left out. Averaging powers rather than samples keeps
    // opposite-phase channels from cancelling.
    void update (Resolution& res)
    {
        const auto l = spectrumOf (left, res), r = spectrumOf (rightSignal, res);
        res.power.assign (static_cast<std::size_t> (res.n / 2), 0.0);
        for (int k = 1; k < res.n / 2; ++k)
            res.power[static_cast<std::size_t> (k)] = 0.5 * (std::norm (l[static_cast<std::size_t> (k)]) + std::norm (r[static_cast<std::size_t> (k)]));
        const double d = rate / res.n;
        for (int i = 0; i < 512; ++i)
        {
            const double c = 5.0 * std::pow (4000.0, i / 511.0);
            double sum = 0;
            // Points at or above half the rate have no bins to read, so their sum stays 0 and they
            // end up at the floor.
            if (c < rate / 2)
            {
                // The Gaussian is a twelfth of an octave wide at half its height; dividing by 2 *
                // sqrt(2 ln 2) turns that width into sigma. At 1 kHz it is 57.8 Hz wide, so sigma
                // is 24.5 Hz. The lower limit of 1.25 bins keeps narrow bass bands from falling
                // between bins.
                const double sigma = std::max (c * (std::pow (2.0, 1.0 / 24) - std::pow (2.0, -1.0 / 24)) / (2 * std::sqrt (2 * std::log (2.0))), 1.25 * d);
                // Sums three sigmas to either side, held within bins 1 to n / 2 - 1. For the
                // lowest points the start is negative and becomes 1; `last` is never below
                // `first`, so at least one bin counts.
                int first = static_cast<int> (std::floor ((c - 3 * sigma) / d));
                first = first <= 0 ? 1 : std::min (first, res.n / 2 - 1);
                const int last = std::clamp (static_cast<int> (std::ceil ((c + 3 * sigma) / d)), first, res.n / 2 - 1);
                for (int k = first; k <= last; ++k)
                    sum += std::exp (-0.5 * std::pow ((k * d - c) / sigma, 2)) * res.power[static_cast<std::size_t> (k)];
            }
            // A sine of amplitude A in both channels has a bin magnitude of A * n / 2 at its peak,
            // so after this scaling a band much wider than the tone reads 4 * A^2, about +6 dB at
            // full scale.
            res.bands[static_cast<std::size_t> (i)] = std::pow (4.0 / res.n, 2) * res.enbw * sum;
        }
    }

    double rate;
    std::array<Resolution, 3> resolutions;
    std::vector<float> left, rightSignal;
    // Both count samples since construction, so their difference gives the time between outputs
    // whatever the block sizes.
    std::size_t fed = 0, lastOutput = 0;
    bool hasOutput = false;
    std::vector<double> previous;
};

// Builds two different channels of a repeatable signal: the fixed seed gives the same noise on
// each call. Any kind other than "noise" and "tones" gives the chirp.
Signal makeSignal (const std::string& kind, double rate, std::size_t length)
{
    Signal x (2, std::vector<float> (length));
    std::mt19937 rng (7);
    std::normal_distribution<float> n (0.0f, 0.1f);
    for (std::size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double> (i) / rate;
        if (kind == "noise")
        {
            x[0][i] = n (rng);
            x[1][i] = n (rng);
        }
        else if (kind == "tones")
        {
            x[0][i] = static_cast<float> (0.5 * std::sin (2 * pi * 440 * t) + 0.25 * std::sin (2 * pi * 5000 * t));
            x[1][i] = static_cast<float> (0.3 * std::sin (2 * pi * 97 * t) + 0.4 * std::sin (2 * pi * 12000 * t));
        }
        else
        {
            // Exponential chirp 20 Hz .. 20 kHz over the signal.
            const double total = static_cast<double> (length) / rate;
            // The instantaneous frequency is 20 * exp(k * t), so with k = ln(1000) / total it
            // reaches 20 kHz at the end. The second channel runs a quarter period apart from the
            // first.
            const double k = std::log (1000.0) / total;
            const double phase = 2 * pi * 20.0 * (std::exp (k * t) - 1.0) / k;
            x[0][i] = static_cast<float> (0.7 * std::sin (phase));
            x[1][i] = static_cast<float> (0.5 * std::cos (phase));
        }
    }
    return x;
}

// Wraps a stretch of the signal without copying its samples here. The cast drops const, so nothing
// may write through the view. The pointer table belongs to the caller so that it outlives this
// call.
core::dsp::DspBuffer viewOf (const Signal& x, std::size_t start, std::size_t count, std::vector<float*>& table)
{
    table.resize (x.size());
    for (std::size_t c = 0; c < x.size(); ++c)
        table[c] = const_cast<float*> (x[c].data()) + start;
    return core::dsp::DspBuffer (table.data(), static_cast<int> (x.size()), static_cast<int> (count));
}

/** Feeds the whole signal in blocks and calls `check` after every recomputed output. */
template <typename Check>
void feed (MultiResolutionSpectrumAnalyzer& a, const Signal& x, std::size_t block, Check&& check)
{
    std::vector<float*> table;
    for (std::size_t pos = 0; pos < x[0].size(); pos += block)
    {
        const auto n = std::min (block, x[0].size() - pos);
        // Runs after each block, including those that gave no new output; the flag tells them
        // apart. The second argument is the number of samples fed so far, this block included.
        check (a.process (viewOf (x, pos, n, table)), pos + n);
    }
}
} // namespace

TEST (SpectrumFftAnalyzer, FftLengthsFollowTheRate)
{
    const std::vector<std::pair<double, std::array<int, 3>>> table {
        { 44100.0, { 8192, 4096, 2048 } },    { 48000.0, { 8192, 4096, 2048 } },    { 88200.0, { 16384, 8192, 4096 } },
        { 96000.0, { 16384, 8192, 4096 } },   { 176400.0, { 32768, 16384, 8192 } }, { 192000.0, { 32768, 16384, 8192 } },
        { 768000.0, { 131072, 65536, 32768 } },
    };
    for (const auto& [rate, lengths] : table)
    {
        const auto a = MultiResolutionSpectrumAnalyzer::build (rate, 64);
        for (int r = 0; r < 3; ++r)
            EXPECT_EQ (a->getResolution (r).fftSize, lengths[static_cast<std::size_t> (r)]) << rate;
    }
}

TEST (SpectrumFftAnalyzer, WindowIsTheNormalisedSymmetricFlatTop)
{
    for (const int n : { 2048, 8192 })
    {
        const auto w = SpectrumFftAnalyzer::makeWindow (n);
        const auto ref = referenceWindow (n);
        const double peak = *std::max_element (ref.begin(), ref.end());
        double worst = 0.0;
        // The error is taken relative to the window's peak, because the window has values near
        // zero where a relative error per sample would say little.
        for (int i = 0; i < n; ++i)
            worst = std::max (worst, std::abs (w[static_cast<std::size_t> (i)] - ref[static_cast<std::size_t> (i)]) / peak);
        EXPECT_LT (worst, 1e-6) << n;
        // Symmetric: the centre is the peak.
        EXPECT_EQ (w[static_cast<std::size_t> (n / 2 - 1)], w[static_cast<std::size_t> (n / 2)]);
    }
    // With a length of 1 the formula would divide by n - 1 = 0, so this case has to be handled on
    // its own.
    EXPECT_EQ (SpectrumFftAnalyzer::makeWindow (1), std::vector<float> { 1.0f });
}

TEST (MultiResolutionSpectrumAnalyzer, MatchesTheDoublePrecisionReference)
{
    for (const double rate : { 44100.0, 96000.0 })
        for (const std::string kind : { "noise", "tones", "chirp" })
            for (const std::size_t block : { std::size_t { 1 }, std::size_t { 64 }, std::size_t { 4096 } })
            {
                const auto length = static_cast<std::size_t> (rate * 0.3);
                const auto x = makeSignal (kind, rate, length);
                auto a = MultiResolutionSpectrumAnalyzer::build (rate, static_cast<int> (block));
                ReferenceAnalyzer ref (rate);
                int outputs = 0;
                std::vector<float*> table;
                for (std::size_t pos = 0; pos < length; pos += block)
                {
                    const auto n = std::min (block, length - pos);
                    const bool got = a->process (viewOf (x, pos, n, table));
                    const bool expected = ref.process (x, pos, n);
                    // Compared for each block, before any values: an output that comes a block
                    // early or late fails here even if its numbers would match.
                    ASSERT_EQ (got, expected) << kind << " " << rate << " " << block << " at " << pos;
                    if (! got)
                        continue;
                    ++outputs;
                    // At 44.1 kHz the eighth output falls at 2048 + 7 * 1024 = 9216 samples, when
                    // the longest resolution of 8192 is already in use.
                    if (block == 1 && outputs % 8 != 0)
                        continue; // every eighth output is enough to see a fault at one sample a block
                    for (int i = 0; i < 512; ++i)
                    {
                        // Quiet points are left out, since single-precision rounding weighs more
                        // the closer they are to the floor.
                        if (ref.out[static_cast<std::size_t> (i)] > -80.0)
                        {
                            ASSERT_NEAR (a->getOutputDb()[static_cast<std::size_t> (i)], ref.out[static_cast<std::size_t> (i)], 0.05)
                                << kind << " " << rate << " " << block << " point " << i << " output " << outputs;
                        }
                    }
                    ASSERT_NEAR (a->getCentroidHz(), ref.centroid, 1e-3 * ref.centroid) << kind << " " << rate << " " << block;
                }
                // The tightest case is 44.1 kHz in blocks of 4096: about 13230 samples give
                // outputs at 4096, 8192 and 12288, and the short rest completes no hop.
                EXPECT_GE (outputs, 3);
                EXPECT_TRUE (a->getResolution (0).ready) << "the longest resolution took part";
            }
}

// Two equally strong tones at 1 and 3 kHz must give their plain mean, 2 kHz.
TEST (MultiResolutionSpectrumAnalyzer, CentroidOfTonesAt48k)
{
    for (const auto& [tones, expected, tolerance] : std::vector<std::tuple<std::vector<double>, double, double>> {
             { { 1000.0 }, 1000.0, 1.0 }, { { 1000.0, 3000.0 }, 2000.0, 2.0 } })
    {
        const double rate = 48000.0;
        Signal x (2, std::vector<float> (24000));
        // Each tone is added to the second channel and the running sum copied to the first, so the
        // two end up identical.
        for (std::size_t i = 0; i < x[0].size(); ++i)
            for (const double f : tones)
                x[0][i] = x[1][i] += static_cast<float> (0.3 * std::sin (2 * pi * f * static_cast<double> (i) / rate));
        auto a = MultiResolutionSpectrumAnalyzer::build (rate, 512);
        feed (*a, x, 512, [] (bool, std::size_t) {});
        EXPECT_NEAR (a->getCentroidHz(), expected, tolerance);
    }
}

TEST (MultiResolutionSpectrumAnalyzer, SilenceAndPointsAboveNyquistReadTheFloor)
{
    {
        auto a = MultiResolutionSpectrumAnalyzer::build (44100.0, 256);
        const Signal silence (2, std::vector<float> (20000, 0.0f));
        int outputs = 0;
        feed (*a, silence, 256, [&] (bool got, std::size_t) { outputs += got ? 1 : 0; });
        EXPECT_GT (outputs, 0);
        for (const float v : a->getOutputDb())
            EXPECT_EQ (v, -96.0f);
        EXPECT_EQ (a->getCentroidHz(), 0.0f);
    }
    {
        // At this rate the points still run up to 20 kHz while the spectrum ends at 12 kHz, so the
        // top points must stay at the floor.
        const double rate = 24000.0;
        auto a = MultiResolutionSpectrumAnalyzer::build (rate, 256);
        Signal noise = makeSignal ("noise", rate, 12000);
        feed (*a, noise, 256, [] (bool, std::size_t) {});
        for (int i = 0; i < 512; ++i)
        {
            if (MultiResolutionSpectrumAnalyzer::pointFrequency (i) >= 12000.0)
            {
                EXPECT_EQ (a->getOutputDb()[static_cast<std::size_t> (i)], -96.0f) << i;
            }
            else if (MultiResolutionSpectrumAnalyzer::pointFrequency (i) > 200.0)
            {
                EXPECT_GT (a->getOutputDb()[static_cast<std::size_t> (i)], -60.0f) << i;
            }
        }
    }
}

// The shortest resolution completes a hop at 1024 samples but has no full frame until 2048. Blocks
// of 64 divide that evenly, so the first output falls exactly there.
TEST (MultiResolutionSpectrumAnalyzer, FirstOutputComesFromTheShortestResolutionAfterItsLength)
{
    auto a = MultiResolutionSpectrumAnalyzer::build (44100.0, 64);
    const auto x = makeSignal ("noise", 44100.0, 9000);
    std::size_t first = 0;
    feed (*a, x, 64, [&] (bool got, std::size_t at) {
        if (got && first == 0)
        {
            first = at;
            EXPECT_TRUE (a->getResolution (2).ready);
            EXPECT_FALSE (a->getResolution (1).ready);
            EXPECT_FALSE (a->getResolution (0).ready);
            // The bass points are filled from the shortest resolution.
            EXPECT_GT (a->getOutputDb()[0], -96.0f);
        }
    });
    EXPECT_EQ (first, 2048u);
}

TEST (MultiResolutionSpectrumAnalyzer, FallsShowAtOnceAndRisesBlendOverFourMilliseconds)
{
    const double rate = 48000.0;
    auto a = MultiResolutionSpectrumAnalyzer::build (rate, 1024);
    ReferenceAnalyzer ref (rate);
    Signal x (2, std::vector<float> (94 * 1024, 0.0f));
    for (std::size_t i = 0; i < x[0].size(); ++i)
    {
        // The level changes every half second between 0.5 and 0.005, a step of 40 dB.
        const float level = (i / 24000) % 2 == 0 ? 0.5f : 0.005f;
        x[0][i] = x[1][i] = level * static_cast<float> (std::sin (2 * pi * 3000.0 * static_cast<double> (i) / rate));
    }
    // Inverts the point spacing 5 * 4000^(i / 511): for 3 kHz the result is 394.1, so point 394 is
    // read.
    const int point = static_cast<int> (std::lround (std::log (3000.0 / 5.0) / std::log (4000.0) * 511.0));
    std::vector<float*> table;
    float last = -96.0f;
    bool sawFall = false, sawBlend = false;
    for (std::size_t pos = 0; pos < x[0].size(); pos += 1024)
    {
        const bool got = a->process (viewOf (x, pos, 1024, table));
        ref.process (x, pos, 1024);
        if (! got)
            continue;
        const float now = a->getOutputDb()[static_cast<std::size_t> (point)];
        EXPECT_NEAR (now, ref.out[static_cast<std::size_t> (point)], 0.05);
        sawFall = sawFall || now < last - 20.0f;
        // A climb of more than 1 but less than 39 dB is only part of the 40 dB step, so the rise
        // took more than one output. Blocks up to sample 24000 are skipped to keep the start of
        // the signal from counting.
        sawBlend = sawBlend || (now > last + 1.0f && now < last + 39.0f && pos > 24000);
        last = now;
    }
    EXPECT_TRUE (sawFall);
    EXPECT_TRUE (sawBlend);
}

TEST (MultiResolutionSpectrumAnalyzer, MonoEqualsTheSameSignalOnBothChannels)
{
    const auto stereo = makeSignal ("chirp", 44100.0, 30000);
    const Signal mono { stereo[0] };
    const Signal doubled { stereo[0], stereo[0] };
    auto a = MultiResolutionSpectrumAnalyzer::build (44100.0, 500);
    auto b = MultiResolutionSpectrumAnalyzer::build (44100.0, 500);
    std::vector<float*> ta, tb;
    for (std::size_t pos = 0; pos < 30000; pos += 500)
    {
        // Exact equality is expected in this test: the mean of two identical powers is that power,
        // with no rounding in between.
        ASSERT_EQ (a->process (viewOf (mono, pos, 500, ta)), b->process (viewOf (doubled, pos, 500, tb)));
        ASSERT_EQ (a->getOutputDb(), b->getOutputDb());
        ASSERT_EQ (a->getCentroidHz(), b->getCentroidHz());
    }
}

TEST (MultiResolutionSpectrumAnalyzer, TwentyDecibelsDownReadsTwentyDecibelsLower)
{
    const double rate = 44100.0;
    Signal loud (2, std::vector<float> (30000)), quiet = loud;
    for (std::size_t i = 0; i < loud[0].size(); ++i)
    {
        const double s = std::sin (2 * pi * 1234.5 * static_cast<double> (i) / rate);
        loud[0][i] = loud[1][i] = static_cast<float> (s);
        quiet[0][i] = quiet[1][i] = static_cast<float> (0.1 * s);
    }
    auto a = MultiResolutionSpectrumAnalyzer::build (rate, 512);
    auto b = MultiResolutionSpectrumAnalyzer::build (rate, 512);
    feed (*a, loud, 512, [] (bool, std::size_t) {});
    feed (*b, quiet, 512, [] (bool, std::size_t) {});
    int compared = 0;
    // Points held at either end of the range are skipped, since clamping would change the 20 dB
    // difference. The count below makes sure that the test did compare something.
    for (int i = 0; i < 512; ++i)
        if (b->getOutputDb()[static_cast<std::size_t> (i)] > -96.0f && a->getOutputDb()[static_cast<std::size_t> (i)] < 12.0f)
        {
            EXPECT_NEAR (a->getOutputDb()[static_cast<std::size_t> (i)] - b->getOutputDb()[static_cast<std::size_t> (i)], 20.0, 0.01) << i;
            ++compared;
        }
    EXPECT_GT (compared, 10);
}

TEST (MultiResolutionSpectrumAnalyzer, ResetAndOverlongBlocks)
{
    const auto x = makeSignal ("noise", 44100.0, 20000);
    auto a = MultiResolutionSpectrumAnalyzer::build (44100.0, 20000);
    auto b = MultiResolutionSpectrumAnalyzer::build (44100.0, 512);
    feed (*a, x, 20000, [] (bool, std::size_t) {});
    a->reset();
    for (const float v : a->getOutputDb())
        ASSERT_EQ (v, -96.0f);
    EXPECT_FALSE (a->hasComputedOutput());
    EXPECT_EQ (a->getCentroidHz(), 0.0f);
    std::vector<float*> table;
    // An empty block with no channels must be accepted and report no new output.
    EXPECT_FALSE (a->process (core::dsp::DspBuffer (table.data(), 0, 0)));
#ifdef NDEBUG
    // An overlong block is a caller's error, but it is taken whole as if `maxBlock` were larger.
    feed (*a, x, 20000, [] (bool, std::size_t) {});
    feed (*b, x, 20000, [] (bool, std::size_t) {});
    // Equality also shows that `reset` left no trace of the first run, because b had never been
    // fed before.
    EXPECT_EQ (a->getOutputDb(), b->getOutputDb());
#endif
}

// A throwing `build` never reaches the assignment, so the analyser in use must stay in place and
// keep working.
TEST (MultiResolutionSpectrumAnalyzer, FailedBuildLeavesThePreviousAnalyser)
{
    auto current = MultiResolutionSpectrumAnalyzer::build (44100.0, 512);
    auto* previous = current.get();
    int failures = 0;
    // Moves the simulated failure through the build in steps of three until a build succeeds or n
    // reaches 40. At least six attempts must fail, so the failures are spread over different
    // stages.
    for (std::size_t n = 1; n < 40; n += 3)
    {
        try
        {
            t2test::AllocationFailure failure (n);
            current = MultiResolutionSpectrumAnalyzer::build (96000.0, 1024);
            break; // this allocation count no longer reaches the failure
        }
        catch (const std::bad_alloc&)
        {
            ++failures;
        }
        ASSERT_EQ (current.get(), previous);
        EXPECT_EQ (current->getSampleRate(), 44100.0);
    }
    EXPECT_GT (failures, 5);
    const auto x = makeSignal ("noise", 44100.0, 4096);
    int outputs = 0;
    // Feeding is skipped if a build succeeded, since `current` is then the new analyser. Otherwise
    // 4096 samples are enough for the shortest resolution, 2048 long, to give an output.
    if (current.get() == previous)
        feed (*current, x, 512, [&] (bool got, std::size_t) { outputs += got ? 1 : 0; });
    EXPECT_TRUE (current.get() != previous || outputs > 0);
    Tessel2::resetMultiResolutionSpectrum (current);
    EXPECT_EQ (current, nullptr);
}

TEST (MultiResolutionSpectrumAnalyzer, ProcessingAllocatesNothing)
{
    const auto x = makeSignal ("tones", 48000.0, 20000);
    auto a = MultiResolutionSpectrumAnalyzer::build (48000.0, 256);
    // Sized in advance so that the resize in `viewOf` has nothing to allocate. The counter starts
    // only after signal, analyser and table exist, so their memory is not counted.
    std::vector<float*> table (2);
    t2test::AllocationCounter counter;
    // One block size is the announced maximum, the other does not divide the hops, so leftover
    // samples carry from block to block.
    for (const std::size_t block : { std::size_t { 256 }, std::size_t { 100 } })
    {
        a->reset();
        for (std::size_t pos = 0; pos + block <= x[0].size(); pos += block)
            (void) a->process (viewOf (x, pos, block, table));
    }
    EXPECT_EQ (counter.allocations(), 0u);
}

} // namespace multi_resolution_spectrum_analyzer_test
