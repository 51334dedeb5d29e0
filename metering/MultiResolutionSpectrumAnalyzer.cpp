/*
 * Turns blocks of stereo audio into a 512-point dB spectrum and a centroid. Each block feeds three
 * pairs of FFT analysers; when a pair has a new frame, its bin powers are summed into display
 * bands, and then the ready resolutions are blended, smoothed and converted to dB. The band
 * weights are computed once in `build`, since they depend only on rate and FFT size, so `process`
 * only multiplies and adds. The sample counters decide when a resolution may contribute and how
 * much time the smoothing has to cover, so they are cleared together with the spectra.
 */
#include "metering/MultiResolutionSpectrumAnalyzer.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace Tessel2
{
namespace
{
// Runs from 0 at x = 0 to 1 at x = 1 with zero slope at both ends, so a crossfade has no visible
// kink. Only meaningful for x within 0 and 1.
double smoothStep (double x) noexcept { return 3.0 * x * x - 2.0 * x * x * x; }

// Fades in over the octave above `from`. With from = 180, 180 Hz gives 0, 254.6 Hz (half an octave
// up) gives 0.5 and 360 Hz gives 1. The two early returns keep the argument of `smoothStep` within
// its range.
double crossWeight (double f, double from) noexcept
{
    if (f <= from)
        return 0.0;
    if (f >= 2.0 * from)
        return 1.0;
    return smoothStep (std::log2 (f / from));
}
} // namespace

// Scales the length with the rate so that a frame lasts about as long at any rate, then rounds to
// the nearest power of two. 8192 at 96000 Hz becomes 17833, log2 is 14.12, so the order is 14
// (16384 points). Orders stay within 5 and 18, that is 32 to 262144 points.
int MultiResolutionSpectrumAnalyzer::orderFor (int nominalLength, double rate) noexcept
{
    const double r = rate > 0.0 ? rate : 44100.0;
    const double length = std::max (static_cast<double> (nominalLength) * r / 44100.0, 32.0);
    return static_cast<int> (std::clamp (std::lround (std::log2 (length)), 5L, 18L));
}

// Neighbouring points differ by a constant factor of about 1.0164, which puts roughly 43 points in
// each octave.
double MultiResolutionSpectrumAnalyzer::pointFrequency (int i) noexcept
{
    return std::exp (static_cast<double> (i) / 511.0 * 8.294049640102028 + 1.6094379124341003);
}

std::unique_ptr<MultiResolutionSpectrumAnalyzer> MultiResolutionSpectrumAnalyzer::build (double rate, int block)
{
    std::unique_ptr<MultiResolutionSpectrumAnalyzer> a (new MultiResolutionSpectrumAnalyzer());
    a->sampleRate = rate > 0.0 ? rate : 44100.0;
    a->maxBlock = std::max (1, block);
    for (int r = 0; r < numResolutions; ++r)
    {
        auto& res = a->resolutions[static_cast<std::size_t> (r)];
        const int order = orderFor (nominalLengths[static_cast<std::size_t> (r)], a->sampleRate);
        const int size = 1 << order;
        // The shortest FFT advances by half its length, the others by a quarter. At 44100 Hz the
        // hops are 2048, 1024 and 1024 samples.
        const int hop = r == numResolutions - 1 ? size / 2 : size / 4;
        res.left = std::make_unique<SpectrumFftAnalyzer>();
        res.right = std::make_unique<SpectrumFftAnalyzer>();
        res.left->prepare (a->sampleRate, order, hop, a->maxBlock);
        res.right->prepare (a->sampleRate, order, hop, a->maxBlock);
        res.fftSize = size;
        res.power.assign (static_cast<std::size_t> (size / 2), 0.0);
        // Needs `fftSize`, which is why that is set first.
        res.buildBands (a->sampleRate);
    }
    // Also moves `outputDb` from its zero initial value, which would read as 0 dB, to the floor.
    a->reset();
    return a;
}

MultiResolutionSpectrumAnalyzer::~MultiResolutionSpectrumAnalyzer()
{
    for (int r = numResolutions - 1; r >= 0; --r)
    {
        auto& res = resolutions[static_cast<std::size_t> (r)];
        res.right.reset();
        res.left.reset();
    }
}

void MultiResolutionSpectrumAnalyzer::Resolution::buildBands (double rate)
{
    bands.assign (numPoints, Band {});
    const double d = rate / fftSize;
    const int lastUsable = fftSize / 2 - 1;
    for (int i = 0; i < numPoints; ++i)
    {
        const double c = pointFrequency (i);
        // Points at or above half the sample rate keep an empty weight list, so their band value
        // is 0 and they show the floor.
        if (c >= rate / 2.0)
            continue;
        // The Gaussian's width follows the frequency but never drops below 1.25 bins, so a low
        // point still spans several bins. With 8192 points at 44100 Hz (5.38 Hz per bin) the
        // minimum applies below about 274 Hz.
        const double sigma = std::max (c * 0.057770295489886214 * 0.42466090014959085, 1.25 * d);
        auto first = static_cast<int> (std::floor ((c - 3.0 * sigma) / d));
        // Bin 0 (DC) and the Nyquist bin are left out, and `last` never falls below `first`, so
        // each point handled here has at least one weight. At 1000 Hz with 8192 points sigma is
        // 24.5 Hz and the bins run from 172 to 200.
        first = first <= 0 ? 1 : std::min (first, lastUsable);
        auto last = static_cast<int> (std::ceil ((c + 3.0 * sigma) / d));
        last = std::clamp (last, first, lastUsable);
        auto& band = bands[static_cast<std::size_t> (i)];
        band.firstBin = first;
        band.weights.resize (static_cast<std::size_t> (last - first + 1));
        for (int k = first; k <= last; ++k)
        {
            const double x = (k * d - c) / sigma;
            band.weights[static_cast<std::size_t> (k - first)] = static_cast<float> (std::exp (-0.5 * x * x));
        }
    }
}

void MultiResolutionSpectrumAnalyzer::Resolution::updateBands() noexcept
{
    const float* l = left->getSpectrum();
    const float* r = right->getSpectrum();
    const int half = fftSize / 2;
    for (int k = 1; k < half; ++k)
    {
        // The spectrum holds interleaved real and imaginary parts. The two channels' powers are
        // averaged, so a mono signal fed to both sides reads the same as one channel alone.
        const double lr = l[2 * k], li = l[2 * k + 1], rr = r[2 * k], ri = r[2 * k + 1];
        power[static_cast<std::size_t> (k)] = 0.5 * (lr * lr + li * li + rr * rr + ri * ri);
    }
    const double scale = (4.0 / fftSize) * (4.0 / fftSize) * left->getEnbwFactor();
    for (int i = 0; i < numPoints; ++i)
    {
        const auto& band = bands[static_cast<std::size_t> (i)];
        double sum = 0.0;
        for (std::size_t j = 0; j < band.weights.size(); ++j)
            sum += band.weights[j] * power[static_cast<std::size_t> (band.firstBin) + j];
        bandValue[static_cast<std::size_t> (i)] = scale * sum;
    }
}

void MultiResolutionSpectrumAnalyzer::reset() noexcept
{
    for (auto& res : resolutions)
    {
        if (res.left != nullptr)
            res.left->reset();
        if (res.right != nullptr)
            res.right->reset();
        res.bandValue.fill (0.0);
        std::fill (res.power.begin(), res.power.end(), 0.0);
        res.samplesFed = 0;
        res.lastFrameCount = 0;
        res.ready = false;
    }
    previousPower.fill (0.0);
    outputDb.fill (floorDb);
    centroidHz = 0.0f;
    hasOutput = false;
    lastOutputSample = 0;
    samplesFed = 0;
}

bool MultiResolutionSpectrumAnalyzer::process (const core::dsp::DspBuffer& view) noexcept
{
    const int channels = view.getNumChannels();
    const int n = view.getNumSamples();
    if (channels <= 0 || n <= 0)
        return false;
    // Longer blocks are a caller's error; the analysers take them in pieces all the same.
    assert (n <= maxBlock);

    const auto leftView = view.getChannelRange (0, 1);
    // Picks channel 1 when there is one, otherwise channel 0 again; further channels are ignored.
    const auto rightView = view.getChannelRange (std::min (channels, 2) - 1, 1);
    std::array<bool, numResolutions> updated {};
    bool anyUpdated = false;
    for (int r = 0; r < numResolutions; ++r)
    {
        auto& res = resolutions[static_cast<std::size_t> (r)];
        res.left->process (leftView);
        res.right->process (rightView);
        res.samplesFed += static_cast<std::uint64_t> (n);
        const auto count = res.left->getFrameCount();
        // Waits until a whole FFT length has been fed, so no frame still partly filled with
        // start-up zeros is shown. The frame count is stored only on acceptance, so a frame
        // finished during the wait still counts as new. Several frames within one block cause a
        // single update.
        if (count != res.lastFrameCount && res.samplesFed >= static_cast<std::uint64_t> (res.fftSize))
        {
            res.lastFrameCount = count;
            res.updateBands();
            res.ready = true;
            updated[static_cast<std::size_t> (r)] = true;
            anyUpdated = true;
        }
    }
    samplesFed += static_cast<std::uint64_t> (n);
    if (! anyUpdated)
        return false;

    // The centroid is the magnitude-weighted mean frequency of the shortest FFT; equal magnitudes
    // at 1000 and 3000 Hz give 2000 Hz. It keeps its value until that resolution updates again,
    // and near silence gives 0.
    if (updated[numResolutions - 1])
    {
        const auto& res = resolutions[numResolutions - 1];
        const double spacing = sampleRate / res.fftSize;
        double weighted = 0.0, total = 0.0;
        for (int k = 1; k < res.fftSize / 2; ++k)
        {
            const double m = std::sqrt (res.power[static_cast<std::size_t> (k)]);
            weighted += k * spacing * m;
            total += m;
        }
        centroidHz = total > 1e-12 ? static_cast<float> (weighted / total) : 0.0f;
    }

    // The share of the old value kept on a rise, from the time since the last output. After 1024
    // samples at 44100 Hz (23.2 ms) it is about 0.003. The first output has no predecessor and is
    // taken as is.
    const double a = hasOutput ? std::exp (-(static_cast<double> (samplesFed - lastOutputSample) / sampleRate) / 0.004) : 0.0;
    for (int i = 0; i < numPoints; ++i)
    {
        const double f = pointFrequency (i);
        const double g = crossWeight (f, 180.0);
        const double h = crossWeight (f, 2400.0);
        // These add up to 1 at every frequency, because h leaves 0 only above 2400 Hz, where g is
        // already 1.
        const std::array<double, numResolutions> weights { 1.0 - g, g * (1.0 - h), h };
        double e = 0.0, w = 0.0;
        int firstReady = -1;
        for (int r = 0; r < numResolutions; ++r)
        {
            const auto& res = resolutions[static_cast<std::size_t> (r)];
            if (! res.ready)
                continue;
            if (firstReady < 0)
                firstReady = r;
            e += weights[static_cast<std::size_t> (r)] * res.bandValue[static_cast<std::size_t> (i)];
            w += weights[static_cast<std::size_t> (r)];
        }
        // During start-up the resolutions meant for a point may not be ready yet. A 100 Hz point
        // belongs wholly to the longest FFT; until that is ready it borrows the longest one that
        // is.
        if (w <= 0.0 && firstReady >= 0)
        {
            e = resolutions[static_cast<std::size_t> (firstReady)].bandValue[static_cast<std::size_t> (i)];
            w = 1.0;
        }
        double v = std::max (e / std::max (w, 1e-12), floorPower);
        auto& previous = previousPower[static_cast<std::size_t> (i)];
        if (hasOutput && v > previous)
            v = v * (1.0 - a) + previous * a;
        // Stored as power before the dB clamp, so smoothing goes on from the true level even when
        // the display sits at its ceiling.
        previous = v;
        outputDb[static_cast<std::size_t> (i)] = std::clamp (static_cast<float> (10.0 * std::log10 (v)), floorDb, ceilingDb);
    }
    hasOutput = true;
    lastOutputSample = samplesFed;
    return true;
}

void resetMultiResolutionSpectrum (std::unique_ptr<MultiResolutionSpectrumAnalyzer>& analyser) noexcept
{
    analyser.reset();
}
} // namespace Tessel2
