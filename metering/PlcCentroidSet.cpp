/*
 * Measures, in cents, how far a stage's output centroid lies from its input centroid. Samples go
 * through pushSample into ring buffers, hopDue tells when a half-overlapped frame is complete, and
 * analyseHop turns the input and output frames into centroids and folds them into running means.
 * build has to succeed first, because it sizes the rings, window and history that the other steps
 * index unchecked.
 */
#include "metering/PlcCentroidSet.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Tessel2
{
// Rounds to the nearest power of two: factor 1 at 48 kHz gives a length of 2229, log2 11.12, so
// order 11 before the clamp.
int PlcCentroidSet::orderFor (int factor, double rate) noexcept
{
    const double length = std::max (1, factor) * rate * 2048.0 / 44100.0;
    return static_cast<int> (std::clamp (std::lround (std::log2 (length)), static_cast<long> (RealFFT::minimumOrder),
                                         static_cast<long> (RealFFT::maximumOrder)));
}

void PlcCentroidSet::build (const Config& newConfig, double rate)
{
    config = newConfig;
    built = false;
    valid = false;
    cents = 0.0;
    fft.reset();
    hostRate = rate;
    const int order = orderFor (config.factor, rate);
    const int n = 1 << order;
    fft = RealFFT::create (order);
    fftSize = n;
    for (auto& ring : rings)
        ring.assign (static_cast<std::size_t> (n), 0.0f);
    for (auto& line : delayLines)
        line.assign (static_cast<std::size_t> (std::max (config.delay, 0)), 0.0f);
    window.resize (static_cast<std::size_t> (n));
    const double step = 2.0 * std::numbers::pi / static_cast<double> (n - 1);
    for (int i = 0; i < n; ++i)
    {
        const double x = step * i;
        window[static_cast<std::size_t> (i)] = static_cast<float> (1.0 - 1.93 * std::cos (x) + 1.29 * std::cos (2.0 * x)
                                                                  - 0.388 * std::cos (3.0 * x) + 0.028 * std::cos (4.0 * x));
    }
    scratch.assign (static_cast<std::size_t> (2 * n), 0.0f);
    power.assign (static_cast<std::size_t> (n / 2), 0.0);
    // Number of half-frame hops in 4/3 s, kept fractional: factor 1 at 48 kHz with n = 2048 gives
    // 64000 / 1024 = 62.5, hence 63 slots.
    historySpan = std::max (1, config.factor) * rate * 4.0 / 3.0 / (n / 2);
    history.assign (static_cast<std::size_t> (std::ceil (historySpan)), HistoryEntry {});
    clearHistory();
    ringPos = delayPos = samplesSeen = 0;
    built = true;
}

void PlcCentroidSet::invalidate() noexcept
{
    valid = false;
    // Config equality includes the tag, so a configuration with a non-null tag no longer compares
    // equal to this one.
    config.tag = nullptr;
}

// Old entries stay in the vector; with the count at zero they are overwritten before analyseHop
// could subtract them.
void PlcCentroidSet::clearHistory() noexcept
{
    sumInput = sumOutput = 0.0;
    historyIndex = historyCount = 0;
}

void PlcCentroidSet::pushSample (const float* const* input, const float* const* output, int i) noexcept
{
    const auto d = static_cast<std::uint64_t> (config.delay);
    for (int c = 0; c < config.channels; ++c)
    {
        float x = input[c][i];
        if (d >= 1)
        {
            auto& line = delayLines[static_cast<std::size_t> (c)];
            // The slot holds the sample written d pushes ago, so one swap both reads the delayed
            // value and stores the new one.
            std::swap (x, line[delayPos]);
        }
        rings[static_cast<std::size_t> (c)][ringPos] = x;
        rings[static_cast<std::size_t> (2 + c)][ringPos] = output[c][i];
    }
    if (d >= 1)
        delayPos = (delayPos + 1) % d;
    ringPos = (ringPos + 1) & static_cast<std::uint64_t> (fftSize - 1);
    ++samplesSeen;
}

bool PlcCentroidSet::hopDue() const noexcept
{
    // The delay line first gives out its initial zeros, so the input ring is full of real samples
    // only now. With fftSize 2048 and delay 100, hops fall at 2148, 3172, 4196.
    const auto first = static_cast<std::uint64_t> (fftSize) + static_cast<std::uint64_t> (config.delay);
    return samplesSeen >= first && (samplesSeen - first) % static_cast<std::uint64_t> (fftSize / 2) == 0;
}

double PlcCentroidSet::frameCentroid (int firstRing) noexcept
{
    const int channels = std::max (1, config.channels);
    std::fill (power.begin(), power.end(), 0.0);
    const auto n = static_cast<std::size_t> (fftSize);
    for (int c = 0; c < channels; ++c)
    {
        const auto& ring = rings[static_cast<std::size_t> (firstRing + c)];
        // ringPos is the next slot to write, hence the oldest sample; the two copies put the frame
        // in time order.
        const std::size_t older = n - ringPos;
        std::copy_n (ring.begin() + static_cast<std::ptrdiff_t> (ringPos), older, scratch.begin());
        std::copy_n (ring.begin(), ringPos, scratch.begin() + static_cast<std::ptrdiff_t> (older));
        for (std::size_t i = 0; i < n; ++i)
            scratch[i] *= window[i];
        fft->forwardTransform (scratch.data(), true);
        for (std::size_t k = 1; k < n / 2; ++k)
        {
            const double re = scratch[2 * k], im = scratch[2 * k + 1];
            power[k] += re * re + im * im;
        }
    }
    const double spacing = std::max (1, config.factor) * hostRate / fftSize;
    double weighted = 0.0, total = 0.0;
    // Skips DC and stops at the host's Nyquist frequency, so an oversampled stage is judged on the
    // same band as one at the host rate.
    for (int k = 1; k * spacing < hostRate / 2.0 && k < fftSize / 2; ++k)
    {
        const double e = std::sqrt (power[static_cast<std::size_t> (k)] / channels) / fftSize;
        weighted += e * k * spacing;
        total += e;
    }
    return total > 1e-9 ? weighted / total : 0.0;
}

void PlcCentroidSet::analyseHop() noexcept
{
    const double a = frameCentroid (0);
    const double b = frameCentroid (2);
    valid = a > 0.0 && b > 0.0;
    if (! valid)
    {
        clearHistory();
        cents = 0.0;
        return;
    }
    const auto size = static_cast<std::uint64_t> (history.size());
    auto& slot = history[historyIndex];
    if (historyCount == size)
    {
        sumInput -= slot.inputCentroid;
        sumOutput -= slot.outputCentroid;
    }
    slot = { a, b };
    sumInput += a;
    sumOutput += b;
    historyIndex = (historyIndex + 1) % size;
    historyCount = std::min (historyCount + 1, size);
    const auto held = static_cast<double> (historyCount);
    // Trims the window to the fractional span: with span 62.5 and 63 entries held, c = 0.5 takes
    // half of the oldest entry out of each mean. Until the span is reached, c is 0.
    const double m = std::min (historySpan, held);
    const double c = held - m;
    const auto& oldest = history[(historyIndex + size - historyCount) % size];
    const double meanA = (sumInput - c * oldest.inputCentroid) / m;
    const double meanB = (sumOutput - c * oldest.outputCentroid) / m;
    cents = 1200.0 * std::log2 (meanB / meanA);
}
} // namespace Tessel2
