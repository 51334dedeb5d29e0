/*
 * Measures sample peak, true peak, windowed RMS and loudness of a stream and gathers them into one
 * set of readouts. A spec change sizes the rings and prepares the meters, after which blocks are
 * cleaned and split into pieces. Each piece updates peaks, windows and loudness at once, while
 * true peak waits for longer stretches. Publishing converts the running state to decibels and
 * starts the per-channel peaks afresh, whereas the held peaks last until a reset.
 */
#include "metering/Metering.h"

#include "dsp/filters/SpecWrapper.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Tessel2
{
namespace
{
// Blocks are measured in pieces of this many samples, copied to the stack with non-finite
// samples replaced by 0, so nothing downstream ever sees them.
constexpr int pieceLength = 64;
// The four-times true peak is measured in stretches of this many cleaned samples (whole pieces).
constexpr int truePeakStretch = 4 * pieceLength;
// Window storage is sized for rates up to this; windows at higher rates are cut to it.
constexpr double largestSizingRate = 768000.0;

float decibels (float linear) noexcept
{
    // The floor of 1.0e-5 makes silence read -100 dB, the same value `publish` writes for readings
    // that are switched off or unused.
    return 20.0f * std::log10 (std::max (1.0e-5f, std::abs (linear)));
}

// The loop ends only for n up to 2^63; `samplesFor` stays at or below 2^50. An input of 192000
// gives 262144.
std::uint64_t smallestPowerOfTwoNotBelow (std::uint64_t n) noexcept
{
    std::uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

std::uint64_t samplesFor (double ms, double rate) noexcept
{
    // Rounding up means 1 ms at 44100 Hz, 44.1 samples, becomes 45.
    const double samples = std::ceil (ms * 0.001 * rate);
    // Written as a negation so that a NaN also gives 1; a window length of 0 would break the ring.
    if (! (samples >= 1.0))
        return 1;
    // Converting a double beyond the integer's range is undefined, hence the cap before the cast.
    return samples < 1.0e15 ? static_cast<std::uint64_t> (samples) : std::uint64_t { 1 } << 50;
}
} // namespace

void Metering::Window::add (float square) noexcept
{
    // In a full ring `writeIndex` stands on the oldest square, which leaves the sum before it is
    // overwritten. With length 3 holding 1, 4 and 9, adding 16 drops the 1 and the sum becomes 29.
    if (filled == length)
        sum -= static_cast<double> (data[writeIndex]);
    else
        ++filled;
    data[writeIndex] = square;
    sum += static_cast<double> (square);
    // Rounding in the running subtraction can push the sum slightly below zero, and `rms` would
    // then take the root of a negative number.
    if (sum < 0.0)
        sum = 0.0;
    writeIndex = writeIndex + 1 == length ? 0 : writeIndex + 1;
}

void Metering::Window::clear() noexcept
{
    // Only the first `filled` entries were written since the last clear (a full window has
    // filled == length), so only they can hold a square. Zeroing the whole 4 s ring on every
    // reset would cost the audio thread a pass over it for nothing.
    if (data != nullptr && filled > 0)
        std::fill_n (data, std::min (filled, capacity), 0.0f);
    writeIndex = 0;
    filled = 0;
    sum = 0.0;
}

double Metering::Window::rms() const noexcept
{
    // Dividing by `filled` rather than the length gives a true average while the window is still
    // filling, instead of a slow rise from silence.
    return filled == 0 ? 0.0 : std::sqrt (sum / static_cast<double> (filled));
}

Metering::Metering (std::shared_ptr<core::SpecWrapper> specToUse)
    : core::SpecListener (specToUse, "Tessel2Metering"),
      windowMilliseconds { maximumWindowMs },
      truePeakMeter (specToUse)
{
    // The qualified name states that this class's own version runs during construction. It gives
    // the windows their storage before any block arrives.
    Metering::specChanged();
}

// The order matters: the rate decides the ring size, the ring size limits the window lengths in
// `resetWindows`, and `reset` copies those lengths into the readouts. Storage may be allocated
// here.
void Metering::specChanged()
{
    const double rate = spec != nullptr ? spec->sampleRate : 44100.0;
    sampleRate = rate > 0.0 && std::isfinite (rate) ? rate : 44100.0;
    numChannels = spec != nullptr && spec->numChannels < 2 ? 1 : 2;
    blockSize = spec != nullptr ? std::max (1, spec->maxBlockSize) : 512;

    // The rings are sized for the longest window, so `resetWindows` can change lengths later
    // without touching this storage.
    ringSize = smallestPowerOfTwoNotBelow (samplesFor (maximumWindowMs, std::min (sampleRate, largestSizingRate)));
    for (std::size_t i = 0; i < windows.size(); ++i)
    {
        auto& storage = windowStorage[i];
        // Storage only grows. A ring larger than needed is kept, and `capacity` records the size
        // in use.
        if (storage.size() < ringSize)
            storage.allocate (static_cast<std::size_t> (ringSize));
        windows[i].data = storage.get();
        windows[i].capacity = ringSize;
        windows[i].clear();
    }

    // The loudness meter measures at whole rates between 8 and 768 kHz only.
    try
    {
        loudness.prepareStereo (numChannels, blockSize, std::round (sampleRate));
        loudnessUnavailable = false;
    }
    catch (const std::invalid_argument&)
    {
        // A refused rate costs only the loudness: `measurePiece` then skips that meter and
        // `publish` reports -300, while everything else keeps measuring.
        loudnessUnavailable = true;
    }
    truePeakMeter.clearState();

    resetWindows();
    reset();
}

void Metering::resetWindows()
{
    windowCount = std::min<std::uint64_t> (windowMilliseconds.size(), maximumWindows);
    windowSamples.clear();
    for (std::size_t w = 0; w < maximumWindows; ++w)
    {
        const bool used = w < windowCount;
        const double requested = used ? windowMilliseconds[w] : 1.0;
        // Requests below 1 ms, NaN and infinity all become 1 ms.
        const double ms = requested >= 1.0 && std::isfinite (requested) ? requested : 1.0;
        const auto length = std::min (samplesFor (ms, sampleRate), std::max<std::uint64_t> (1, ringSize));
        // The reported length is the request in whole milliseconds, so 2.9 shows as 2. It is not
        // shortened when the ring limits the sample count.
        windowLengthMs[w] = used ? static_cast<std::uint64_t> (std::min (ms, 1.0e12)) : 0;
        if (used)
            windowSamples.push_back (static_cast<std::int32_t> (length));
        // Window w owns two neighbouring rings, 2w for the left channel and 2w + 1 for the right.
        // Unused windows also get a length of at least 1, so no ring has length 0.
        for (auto* window : { &windows[2 * w], &windows[2 * w + 1] })
        {
            window->length = length;
            window->clear();
        }
    }
    readouts.windowMs = windowLengthMs;
    readouts.windowCount = windowCount;
}

void Metering::reset() noexcept
{
    for (auto& window : windows)
        window.clear();
    loudness.reset();
    truePeakMeter.clearState();
    // If the next block does not want true peak, `processBlock` sees a change and switches it off
    // there.
    truePeakActive = true;
    hasData = false;
    fedSincePublish = false;
    channelsUsed = 0;
    peakHold = truePeakHold = 0.0f;
    channelPeak = {};
    channelTruePeak = {};

    readouts = MeterReadouts {};
    // Fresh readouts have lost the window layout, so it is written back from the members.
    readouts.windowMs = windowLengthMs;
    readouts.windowCount = windowCount;
}

void Metering::processBlock (const core::dsp::DspBuffer& block, bool measureTruePeak, bool shouldPublish) noexcept
{
    const int n = block.getNumSamples();
    if (n <= 0 || block.getNumChannels() <= 0)
        return;
    // Extra channels in the block are ignored, and a mono block in a stereo setup is measured as
    // mono.
    const int used = std::min (numChannels, block.getNumChannels());

    if (measureTruePeak != truePeakActive)
    {
        // Either way the interpolation restarts from an empty history.
        truePeakMeter.clearState();
        truePeakActive = measureTruePeak;
        // Only the per-channel peaks are dropped. `truePeakHold` survives, so the held value shows
        // again once measuring resumes.
        if (! measureTruePeak)
            channelTruePeak = {};
    }

    float scratch[2][pieceLength];
    float* table[2] = { scratch[0], scratch[1] };
    // The true peak reads the same cleaned samples in longer stretches: fewer joins to its
    // history, the same values (the stretches are whole pieces, so every value is summed alike).
    float truePeakScratch[2][truePeakStretch];
    float* truePeakTable[2] = { truePeakScratch[0], truePeakScratch[1] };
    int gathered = 0;
    for (int start = 0; start < n; start += pieceLength)
    {
        const int m = std::min (pieceLength, n - start);
        for (int ch = 0; ch < used; ++ch)
        {
            const float* source = block.getReadPointer (ch) + start;
            for (int i = 0; i < m; ++i)
                scratch[ch][i] = std::isfinite (source[i]) ? source[i] : 0.0f;
        }
        measurePiece (table, used, m);
        if (truePeakActive)
        {
            for (int ch = 0; ch < used; ++ch)
                std::copy_n (scratch[ch], m, truePeakScratch[ch] + gathered);
            gathered += m;
            // The end of the block flushes what is left, because `gathered` and the scratch do not
            // outlive the call. A block of 600 samples is measured as 256, 256 and 88.
            if (gathered == truePeakStretch || start + m >= n)
            {
                measureTruePeakStretch (truePeakTable, used, gathered);
                gathered = 0;
            }
        }
    }

    channelsUsed = used;
    hasData = true;
    fedSincePublish = true;
    if (shouldPublish)
        publish();
}

void Metering::measurePiece (const float* const* channels, int used, int length) noexcept
{
    for (int ch = 0; ch < used; ++ch)
    {
        const float* x = channels[ch];
        float peak = 0.0f;
        for (int i = 0; i < length; ++i)
            peak = std::max (peak, std::abs (x[i]));
        // This maximum runs since the last publication, the hold below since the last reset.
        channelPeak[static_cast<std::size_t> (ch)] = std::max (channelPeak[static_cast<std::size_t> (ch)], peak);
        peakHold = std::max (peakHold, peak);

        for (std::uint64_t w = 0; w < windowCount; ++w)
        {
            auto& window = windows[static_cast<std::size_t> (2 * w) + static_cast<std::size_t> (ch)];
            for (int i = 0; i < length; ++i)
                window.add (x[i] * x[i]);
        }
    }
    // Mono input shows the same peak on both sides.
    if (used == 1)
        channelPeak[1] = channelPeak[0];

    const core::dsp::DspBuffer view (const_cast<float* const*> (channels), used, length);
    if (! loudnessUnavailable)
        loudness.process (view);
}

void Metering::measureTruePeakStretch (const float* const* channels, int used, int length) noexcept
{
    const core::dsp::DspBuffer view (const_cast<float* const*> (channels), used, length);
    truePeakMeter.process (view);
    for (int ch = 0; ch < used; ++ch)
    {
        const float truePeak = truePeakMeter.getTruePeak (ch);
        // The meter's result is folded into these maxima before its peaks are reset at the end, so
        // each stretch reports its own peak and the larger one is kept here.
        channelTruePeak[static_cast<std::size_t> (ch)] = std::max (channelTruePeak[static_cast<std::size_t> (ch)], truePeak);
        truePeakHold = std::max (truePeakHold, truePeak);
    }
    if (used == 1)
        channelTruePeak[1] = channelTruePeak[0];
    truePeakMeter.resetPeaks();
}

void Metering::publish() noexcept
{
    readouts.peakHoldDb = decibels (peakHold);
    readouts.channelPeakDb = { decibels (channelPeak[0]), decibels (channelPeak[1]) };
    if (truePeakActive)
    {
        readouts.truePeakHoldDb = decibels (truePeakHold);
        readouts.channelTruePeakDb = { decibels (channelTruePeak[0]), decibels (channelTruePeak[1]) };
    }
    else
    {
        readouts.truePeakHoldDb = -100.0f;
        readouts.channelTruePeakDb = { -100.0f, -100.0f };
    }
    // Cleared only after the conversions above have read them; the next publication then covers
    // new audio alone. The holds are left standing.
    channelPeak = {};
    channelTruePeak = {};

    readouts.windowMs = windowLengthMs;
    readouts.windowCount = windowCount;
    if (loudnessUnavailable)
    {
        readouts.integratedLufs = readouts.shortTermLufs = readouts.momentaryLufs = -300.0f;
    }
    else
    {
        readouts.integratedLufs = loudness.integratedLufs;
        readouts.shortTermLufs = loudness.shortTermLufs;
        readouts.momentaryLufs = loudness.momentaryLufs;
    }

    for (std::size_t w = 0; w < maximumWindows; ++w)
    {
        if (w >= windowCount)
        {
            readouts.rmsMaxDb[w] = -100.0f;
            readouts.rmsDb[2 * w] = readouts.rmsDb[2 * w + 1] = -100.0f;
            continue;
        }
        const auto left = static_cast<float> (windows[2 * w].rms());
        // With one channel the right ring is not fed, so the left value stands in for it.
        const auto right = channelsUsed >= 2 ? static_cast<float> (windows[2 * w + 1].rms()) : left;
        readouts.rmsDb[2 * w] = decibels (left);
        readouts.rmsDb[2 * w + 1] = decibels (right);
        readouts.rmsMaxDb[w] = channelsUsed == 0 ? -100.0f : decibels (std::max (left, right));
    }

    // Tells the reader whether any block was measured since the previous publication; a repeated
    // publish without audio gives false.
    readouts.fresh = fedSincePublish;
    fedSincePublish = false;
}
} // namespace Tessel2
