/*
 * Collects the gains that processing stages apply during a block and lines them up in time for
 * metering. Each stage writes into ring buffers at the current position plus its delay, so gains
 * of stages with different latencies meet in the same cell. A block begins with start, then come
 * the stage writes and output peaks, and advance finally copies the due cells out and moves the
 * position. The `record` buffer is shared scratch space for several of these methods.
 */
#include "metering/GainReductionCapture.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
constexpr float smallestGain = 1.0e-5f;
constexpr float largestGain = 100.0f;

// A non-finite gain counts as 1, meaning no change; others are held to -100..+40 dB, so one zero
// cannot wipe out a cell's product.
[[nodiscard]] inline float sanitisedGain (float g) noexcept
{
    return std::isfinite (g) ? std::clamp (g, smallestGain, largestGain) : 1.0f;
}
} // namespace

// With length 1000 and position 990, offset 25 gives cell 15. The floor of 1 avoids a modulo by
// zero when there is no ring.
std::size_t GainReductionCapture::ringIndex (std::int64_t offset) const noexcept
{
    const std::int64_t length = ringLength();
    return static_cast<std::size_t> ((position + std::max<std::int64_t> (offset, 0)) % std::max<std::int64_t> (length, 1));
}

void GainReductionCapture::restart() noexcept
{
    reset();
    position = 0;
    count = 0;
    active = false;
}

void GainReductionCapture::start (bool captureEnabled, int n) noexcept
{
    if (captureEnabled)
    {
        // Only the change from inactive to active clears the rings. During a running capture they
        // hold delayed gains written ahead for later blocks.
        if (! active)
        {
            reset();
            position = 0;
        }
        // Checked anew for each block. The amount rings must be as long as the gain rings because
        // advance walks them all with one position.
        active = n >= 0 && blockCapacity() >= n && ringLength() > 0 && amountHistories[0].size() == gainHistories[0].size()
                 && amountHistories[1].size() == gainHistories[0].size();
    }
    else
    {
        active = false;
    }
    count = std::max (n, 0);
    outputPeaksValid = false;
}

// Returns a view into `record` filled with 1, or an empty view if it does not fit. Pass it to
// multiplyStageGains before the next call that uses `record`, such as recordClipperGain or
// writeInputGain.
core::dsp::DspBuffer GainReductionCapture::gainWorkView (int channels, int samples) noexcept
{
    if (! active || channels <= 0 || samples <= 0 || channels > record.getNumChannels() || samples > record.getNumSamples())
        return {};
    auto view = record.getChannelRange (0, channels).getSubRange (0, samples);
    for (int c = 0; c < channels; ++c)
        std::fill_n (view.getWritePointer (c), samples, 1.0f);
    return view;
}

void GainReductionCapture::multiplyStageGains (const core::dsp::DspBuffer& gains, int delay, int decimation,
                                               bool alsoLimiterTrace) noexcept
{
    const int channels = gains.getNumChannels();
    const int n = gains.getNumSamples();
    if (! active || channels <= 0 || n <= 0 || ringLength() <= 0)
        return;
    const int e = std::max (decimation, 1);
    // Rounds up so that a short last group still counts: 10 samples at decimation 4 make 3 groups,
    // the last with 2 samples.
    const std::int64_t groups = std::min<std::int64_t> ((static_cast<std::int64_t> (n) + e - 1) / e, count);
    auto& combined = gainHistories[combinedTrace];
    auto& limiter = gainHistories[limiterTrace];
    const auto length = static_cast<std::size_t> (ringLength());
    auto index = ringIndex (std::max (delay, 0));
    for (std::int64_t i = 0; i < groups; ++i, index = index + 1 == length ? 0 : index + 1)
    {
        const int from = static_cast<int> (i) * e;
        const int to = std::min (n, from + e);
        float hi = 1.0f, lo = 1.0f;
        for (int c = 0; c < channels; ++c)
        {
            const float* g = gains.getReadPointer (c);
            for (int k = from; k < to; ++k)
            {
                const float v = sanitisedGain (g[k]);
                hi = std::max (hi, v);
                lo = std::min (lo, v);
            }
        }
        // Keeps whichever extreme lies further from 1 in decibels: 1.5 and 0.8 multiply to 1.2, so
        // 1.5 wins; 1.2 and 0.5 give 0.6, so 0.5 wins. Multiplying lets successive stages add up,
        // while the limiter trace takes reductions only.
        combined[index] *= hi * lo > 1.0f ? hi : lo;
        if (alsoLimiterTrace)
            limiter[index] *= lo;
    }
}

// Needs the signal before clipping, since the gain is derived from the overshoot above 1: a sample
// of 2.0 gives 0.5, one of 0.8 gives 1.
void GainReductionCapture::recordClipperGain (const core::dsp::DspBuffer& block, int delay, int decimation) noexcept
{
    if (! active || block.getNumChannels() <= 0 || block.getNumSamples() <= 0)
        return;
    const int channels = std::min (block.getNumChannels(), record.getNumChannels());
    const int n = std::min (block.getNumSamples(), record.getNumSamples());
    if (channels <= 0 || n <= 0)
        return;
    const auto work = record.getChannelRange (0, channels).getSubRange (0, n);
    for (int c = 0; c < channels; ++c)
    {
        const float* x = block.getReadPointer (c);
        float* g = work.getWritePointer (c);
        for (int i = 0; i < n; ++i)
            g[i] = 1.0f / std::max (std::abs (x[i]), 1.0f);
    }
    multiplyStageGains (work, delay, decimation);
}

void GainReductionCapture::writeInputGain (const float* gains, int n, int latencySamples) noexcept
{
    if (! active || gains == nullptr || n <= 0 || ringLength() <= 0)
        return;
    auto& trace = gainHistories[inputGainTrace];
    const int rowLength = record.getNumChannels() > 0 ? std::min (n, record.getNumSamples()) : 0;
    if (rowLength > 0)
        std::copy_n (gains, rowLength, record.getWritePointer (0));
    const auto length = static_cast<std::size_t> (ringLength());
    auto index = ringIndex (std::max (latencySamples, 0));
    for (int i = 0; i < n; ++i, index = index + 1 == length ? 0 : index + 1)
    {
        const float g = gains[i];
        // Assigned, not multiplied, so a later write to the same cell replaces the earlier one.
        // Zero is kept here, unlike in the stage gains.
        trace[index] = ! std::isfinite (g) ? 1.0f : (g <= 0.0f ? 0.0f : g);
    }
}

void GainReductionCapture::writeOutputPeaks (const core::dsp::DspBuffer& block) noexcept
{
    const int n = block.getNumSamples();
    // The length must equal the one given to start, so that each peak belongs to the gain at the
    // same index.
    if (! active || n != count || n > static_cast<int> (blockOutputPeaks.size()))
        return;
    std::fill_n (blockOutputPeaks.begin(), n, 0.0f);
    for (int c = 0; c < block.getNumChannels(); ++c)
    {
        const float* x = block.getReadPointer (c);
        for (int i = 0; i < n; ++i)
        {
            const float m = std::abs (x[i]);
            if (std::isfinite (m))
                blockOutputPeaks[static_cast<std::size_t> (i)] = std::max (blockOutputPeaks[static_cast<std::size_t> (i)], m);
        }
    }
    outputPeaksValid = true;
}

// Call it after the block's stage writes; later ones would land a block late. Under bypass the
// output is neutral, but the cells are still consumed and the position still moves.
void GainReductionCapture::advance (bool bypassed) noexcept
{
    const std::int64_t length = ringLength();
    if (! active || count <= 0 || length <= 0)
        return;
    if (position < 0 || position >= length)
        position = 0; // the rings were prepared again since
    const auto n = static_cast<std::size_t> (std::min<std::int64_t> (count, blockCapacity()));
    for (std::size_t i = 0; i < n; ++i)
    {
        const auto p = static_cast<std::size_t> (position);
        for (std::size_t t = 0; t < gainHistories.size(); ++t)
        {
            blockGains[t][i] = bypassed ? 1.0f : gainHistories[t][p];
            // Reset to 1, the neutral factor, because the next lap multiplies into this cell; the
            // amounts go back to 0.
            gainHistories[t][p] = 1.0f;
        }
        for (std::size_t t = 0; t < amountHistories.size(); ++t)
        {
            blockTraces[t][i] = bypassed ? 0.0f : amountHistories[t][p];
            amountHistories[t][p] = 0.0f;
        }
        position = position + 1 == length ? 0 : position + 1;
    }
}
} // namespace Tessel2
