/*
 * Mixes incoming blocks down to one signal, keeps the latest samples in a ring and turns that ring
 * into a windowed spectrum once per hop. Preparation must come first, since it sets the sizes and
 * creates the transform and the window; without a transform, processing returns at once.
 * Processing moves the ring's write position and counts samples towards the next frame, and the
 * frame computation then unrolls the ring, applies the window and transforms in place. The windows
 * are shared through a process-wide cache, from which each analyser takes its own copy.
 */
#include "metering/SpectrumFftAnalyzer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>

namespace Tessel2
{
namespace
{
/** The window of 2^order points, made once per process for each order and kept: every analyser
    of that length (each channel, resolution and instance) copies the same values in place of
    working out some 4 cosines a point again. Preparation threads only (it locks a mutex). */
std::vector<float> windowOfOrder (int order)
{
    static std::mutex mutex;
    static std::array<std::shared_ptr<const std::vector<float>>, RealFFT::maximumOrder - RealFFT::minimumOrder + 1> windows;
    const auto slot = static_cast<std::size_t> (order - RealFFT::minimumOrder);
    // The shared pointer is copied under the lock, so the vector itself can be copied after the
    // lock is gone.
    std::shared_ptr<const std::vector<float>> window;
    {
        const std::scoped_lock lock (mutex);
        window = windows[slot];
    }
    // The window is computed outside the lock, so a long one does not hold up other threads. Two
    // threads may both make the same window; the check under the second lock keeps the first one
    // stored, and both return that.
    if (window == nullptr)
    {
        auto made = std::make_shared<const std::vector<float>> (SpectrumFftAnalyzer::makeWindow (1 << order));
        const std::scoped_lock lock (mutex);
        if (windows[slot] == nullptr)
            windows[slot] = std::move (made);
        window = windows[slot];
    }
    return *window;
}
} // namespace

std::vector<float> SpectrumFftAnalyzer::makeWindow (int n)
{
    // A length of 1 or less gives a single 1.0, which also keeps n - 1 below from being zero.
    std::vector<float> w (static_cast<std::size_t> (std::max (n, 1)), 1.0f);
    if (n <= 1)
        return w;
    std::vector<double> values (static_cast<std::size_t> (n));
    // Dividing by n - 1 puts the last point at a full turn, so both ends match. For n = 5 the raw
    // values are 0, -0.262, 4.636, -0.262 and 0; their sum is 4.112, the scale about 1.216 and the
    // centre about 5.637.
    const double step = 2.0 * std::numbers::pi / static_cast<double> (n - 1);
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double x = step * i;
        const double v = 1.0 - 1.93 * std::cos (x) + 1.29 * std::cos (2.0 * x) - 0.388 * std::cos (3.0 * x)
                         + 0.028 * std::cos (4.0 * x);
        values[static_cast<std::size_t> (i)] = v;
        sum += v;
    }
    const double scale = std::abs (sum) > 1.1754944e-38 ? static_cast<double> (n) / sum : 1.0;
    for (int i = 0; i < n; ++i)
        w[static_cast<std::size_t> (i)] = static_cast<float> (values[static_cast<std::size_t> (i)] * scale);
    return w;
}

void SpectrumFftAnalyzer::prepare (double rate, int newOrder, int newHop, int maxBlock)
{
    sampleRate = rate > 0.0 ? static_cast<float> (rate) : 44100.0f;
    order = std::clamp (newOrder, RealFFT::minimumOrder, RealFFT::maximumOrder);
    fftSize = 1 << order;
    // A hop longer than the ring would let samples be overwritten before any frame had seen them.
    hop = std::clamp (newHop, 1, fftSize);
    fft = RealFFT::create (order);
    window = windowOfOrder (order);
    double sum = 0.0, sumSquares = 0.0;
    for (const float v : window)
    {
        sum += v;
        sumSquares += static_cast<double> (v) * v;
    }
    // This is the reciprocal of the window's equivalent noise bandwidth in bins: 1 for a flat
    // window, and about 0.265 for this one at long lengths.
    enbwFactor = sum * sum / std::max (static_cast<double> (fftSize) * sumSquares, 1.0);
    inputRing.setSize (1, fftSize);
    frame.setSize (1, fftSize);
    spectrum.setSize (1, 2 * fftSize);
    // At least one sample, because process advances by this capacity and a zero step would never
    // end its loop.
    mix.setSize (1, std::max (1, maxBlock));
    reset();
}

void SpectrumFftAnalyzer::reset() noexcept
{
    inputRing.clear();
    frame.clear();
    spectrum.clear();
    mix.clear();
    // The ring starts as silence, so the first frame comes after one hop, with zeros ahead of the
    // samples received so far.
    writePos = 0;
    samplesSinceFrame = 0;
    frameCount = 0;
}

void SpectrumFftAnalyzer::process (const core::dsp::DspBuffer& view) noexcept
{
    const int channels = view.getNumChannels();
    const int n = view.getNumSamples();
    if (channels <= 0 || n <= 0 || fft == nullptr)
        return;
    const int capacity = mix.getNumSamples();
    float* m = mix.getWritePointer (0);
    float* ring = inputRing.getWritePointer (0);
    for (int start = 0; start < n; start += capacity)
    {
        const int length = std::min (capacity, n - start);
        std::copy_n (view.getReadPointer (0) + start, length, m);
        for (int c = 1; c < channels; ++c)
        {
            const float* src = view.getReadPointer (c) + start;
            for (int i = 0; i < length; ++i)
                m[i] += src[i];
        }
        if (channels > 1)
        {
            const float scale = 1.0f / static_cast<float> (channels);
            for (int i = 0; i < length; ++i)
                m[i] *= scale;
        }
        for (int done = 0; done < length;)
        {
            // Copies at most up to the end of the ring, then wraps; the mask works because fftSize
            // is a power of two. With 32 points, a write position of 24 and 12 samples, the pieces
            // are 8 and 4.
            const int piece = std::min (length - done, fftSize - writePos);
            std::copy_n (m + done, piece, ring + writePos);
            writePos = (writePos + piece) & (fftSize - 1);
            samplesSinceFrame += piece;
            done += piece;
        }
    }
    // The remainder carries over to the next block. With a hop of 32 and 100 new samples, three
    // frames are counted, all from the same ring contents, and 4 samples remain.
    while (samplesSinceFrame >= hop)
    {
        computeFrame();
        ++frameCount;
        samplesSinceFrame -= hop;
    }
}

void SpectrumFftAnalyzer::computeFrame() noexcept
{
    const float* ring = inputRing.getReadPointer (0);
    float* f = frame.getWritePointer (0);
    // The oldest sample sits at the write position, so the part from there to the end goes first
    // and the frame comes out in time order.
    const int older = fftSize - writePos;
    std::copy_n (ring + writePos, older, f);
    std::copy_n (ring, writePos, f + older);
    float* s = spectrum.getWritePointer (0);
    for (int i = 0; i < fftSize; ++i)
        s[i] = f[i] * window[static_cast<std::size_t> (i)];
    // The transform works in place, so the upper half still holds output of the previous frame
    // until it is cleared.
    std::fill (s + fftSize, s + 2 * fftSize, 0.0f);
    // Only bins 1 .. fftSize / 2 - 1 are read, so the non-negative half is enough.
    fft->forwardTransform (s, true);
}
} // namespace Tessel2
