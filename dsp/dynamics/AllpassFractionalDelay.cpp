/*
 * Delays audio by a fractional number of samples, with a power-of-two ring for the whole part and
 * a first-order allpass for the rest. The setters store a clamped delay and split it into whole
 * part, fraction and coefficient, which the block calls then just read. A block's input goes into
 * the ring before its output is read from behind it, so in-place buffers work. Ring contents,
 * indices and allpass memory carry over between blocks and are cleared together.
 */
#include "dsp/dynamics/AllpassFractionalDelay.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace core::dsp
{
namespace
{
// Below this fraction the allpass would sit with its pole near -1; a sample is borrowed instead.
constexpr float smallestFraction = 0.618f;

// The extra 8 samples keep the oldest read, D + 1 behind the write, inside the ring and leave room
// for chunks of at least 7 samples even at the maximum delay. The ring then rounds this up to a
// power of two: a maximum of 100 asks for 108 and gets 128.
std::size_t ringLengthFor (std::size_t maximumDelay) noexcept
{
    return std::max<std::size_t> (64, maximumDelay + 8);
}

void passThrough (const float* in, float* out, int count) noexcept
{
    if (in != out && count > 0)
        std::memmove (out, in, static_cast<std::size_t> (count) * sizeof (float));
}
} // namespace

AllpassFractionalDelay::Split AllpassFractionalDelay::splitDelay (float clampedDelay) noexcept
{
    Split split;
    split.delayInteger = static_cast<std::size_t> (clampedDelay);
    split.delayFraction = clampedDelay - static_cast<float> (split.delayInteger);
    // A delay of 3.25 becomes D = 2, f = 1.25 and eta = -0.25 / 2.25, about -0.111; exactly 3
    // becomes D = 2, f = 1 and eta = 0, which reads x[n - 3] alone. Below one sample there is
    // nothing to borrow, so 0.25 keeps D = 0, f = 0.25 and eta = 0.6.
    if (split.delayInteger > 0 && split.delayFraction < smallestFraction)
    {
        split.delayInteger -= 1;
        split.delayFraction += 1.0f;
    }
    split.coefficient = (1.0f - split.delayFraction) / (1.0f + split.delayFraction);
    return split;
}

void AllpassFractionalDelay::applySplit() noexcept
{
    const auto split = splitDelay (delay);
    delayInteger = split.delayInteger;
    delayFraction = split.delayFraction;
    coefficient = split.coefficient;
}

void AllpassFractionalDelay::clearHistory() noexcept
{
    // The records go with the ring: a kept allpass state would ring on into the output through the
    // recursion although the ring is silent. Both indices return to 0, which also puts the
    // channels back in step for the joint loop in process.
    ring.clear();
    std::fill (channels.begin(), channels.end(), ChannelRecord {});
}

void AllpassFractionalDelay::setMaximumDelayInSamples (unsigned int n)
{
    // The ring is sized first because this call can throw; the maximum and the delay are then
    // still the old, matching pair.
    ring.setSize (static_cast<int> (channels.size()), ringLengthFor (static_cast<std::size_t> (n)));
    maxDelay = std::max (2, static_cast<int> (n));

    if (! std::isfinite (delay))
    {
        jassertfalse; // setDelay never stores a non-finite delay
        delay = 0.0f;
    }
    // A smaller maximum may leave the stored delay too long for the new ring, so it is clamped and
    // split again before the next block reads it.
    delay = std::max (0.0f, std::min (static_cast<float> (maxDelay), delay));
    applySplit();
    clearHistory();
}

bool AllpassFractionalDelay::prepare (int numChannels)
{
    if (numChannels <= 0)
    {
        jassertfalse; // a delay needs at least one channel
        return false;
    }

    ring.setSize (numChannels, ringLengthFor (static_cast<std::size_t> (maxDelay)));
    channels.resize (static_cast<std::size_t> (numChannels));
    clearHistory();
    return true;
}

void AllpassFractionalDelay::setDelay (float newDelay) noexcept
{
    if (! std::isfinite (newDelay))
    {
        jassertfalse; // owners pass finite delays
        return;
    }
    // The upper clamp is what guarantees that D stays within the ring. Only the split changes
    // here, so the next block continues from the same samples and allpass state at the new
    // distance.
    delay = newDelay < 0.0f ? 0.0f : std::min (static_cast<float> (maxDelay), newDelay);
    applySplit();
}

void AllpassFractionalDelay::reset() noexcept
{
    clearHistory();
}

void AllpassFractionalDelay::process (const DspBuffer& input, const DspBuffer& output) noexcept
{
    const int numSamples = output.getNumSamples();
    const int numToProcess = std::min ({ 2, input.getNumChannels(), output.getNumChannels() });

    if (channels.size() < 2 || ring.getNumChannels() < 2)
    {
        for (int c = 0; c < numToProcess; ++c)
            passThrough (input.getReadPointer (c), output.getWritePointer (c), numSamples);
        return;
    }

    auto& left = channels[0];
    auto& right = channels[1];
    // The joint loop uses one pair of indices for both channels, so it runs only while their
    // records agree. They drift apart when delayChannel has been called for one channel alone;
    // each channel then goes through its own loop below. A fraction of zero also goes there, for
    // the whole-sample path.
    const bool together = numToProcess == 2 && numSamples > 0 && delayFraction > std::numeric_limits<float>::min()
                          && left.writeIndex == left.readIndex && right.writeIndex == left.writeIndex
                          && right.readIndex == left.readIndex;
    if (! together)
    {
        for (int c = 0; c < numToProcess; ++c)
            delayChannel (c, input.getReadPointer (c), output.getWritePointer (c), numSamples);
        return;
    }

    // Both channels in one loop: two independent recursions hide each other's latency.
    float* const ringL = ring.getWritePointer (0);
    float* const ringR = ring.getWritePointer (1);
    const float* const inL = input.getReadPointer (0);
    const float* const inR = input.getReadPointer (1);
    float* const outL = output.getWritePointer (0);
    float* const outR = output.getWritePointer (1);
    const std::size_t length = ring.getLength();
    const std::size_t mask = ring.getMask();
    const std::size_t d = delayInteger;
    const auto total = static_cast<std::size_t> (numSamples);
    const float eta = coefficient;
    float stateL = left.state, stateR = right.state;
    std::size_t w = left.writeIndex, r = left.readIndex;

    std::size_t done = 0;
    while (done < total)
    {
        const std::size_t newer = (r - d) & mask;
        const std::size_t older = (r - d - 1) & mask;
        // A chunk ends where the write or either read would wrap, so the loops below need no
        // masking. With length 64, D = 10 and both indices at 0, the reads start at 54 and 53 and
        // the first chunk is 10 samples; the next is 1, because the older read sits at 63, and
        // then 53 follow. No operand can be 0, so the loop advances.
        const std::size_t chunk = std::min ({ length - w, total - done, length - newer, length - older, length - d - 1 });
        // Written before reading, since with a short delay the chunk reads samples that it has
        // just stored, and since the output may overwrite the input.
        std::memcpy (ringL + w, inL + done, chunk * sizeof (float));
        std::memcpy (ringR + w, inR + done, chunk * sizeof (float));
        for (std::size_t k = 0; k < chunk; ++k)
        {
            stateL = ringL[older + k] + eta * (ringL[newer + k] - stateL);
            stateR = ringR[older + k] + eta * (ringR[newer + k] - stateR);
            outL[done + k] = stateL;
            outR[done + k] = stateR;
        }
        w = (w + chunk) & mask;
        r = (r + chunk) & mask;
        done += chunk;
    }

    left.state = stateL;
    right.state = stateR;
    left.writeIndex = right.writeIndex = w;
    left.readIndex = right.readIndex = r;
}

void AllpassFractionalDelay::delayChannel (int channel, const float* in, float* out, int count) noexcept
{
    if (channel < 0 || static_cast<std::size_t> (channel) >= channels.size() || channel >= ring.getNumChannels())
    {
        passThrough (in, out, count);
        return;
    }
    if (count <= 0)
        return;

    auto& record = channels[static_cast<std::size_t> (channel)];
    float* const samples = ring.getWritePointer (channel);
    const std::size_t length = ring.getLength();
    const std::size_t mask = ring.getMask();
    const std::size_t d = delayInteger;
    const auto total = static_cast<std::size_t> (count);
    std::size_t w = record.writeIndex;
    std::size_t r = record.readIndex;

    // Since splitDelay borrows from one sample on, a vanishing fraction occurs only with D = 0.
    // Eta would then be 1, which puts the allpass pole on the unit circle at -1 where an old state
    // never decays, so the recursion is bypassed.
    if (delayFraction <= std::numeric_limits<float>::min())
    {
        // A pure whole-sample delay; the allpass memory is left alone.
        if (w == r)
        {
            std::size_t done = 0;
            while (done < total)
            {
                const std::size_t readPosition = (r - d) & mask;
                const std::size_t chunk = std::min ({ length - w, total - done, length - d, length - readPosition });
                std::memcpy (samples + w, in + done, chunk * sizeof (float));
                std::memcpy (out + done, samples + readPosition, chunk * sizeof (float));
                w = (w + chunk) & mask;
                r = (r + chunk) & mask;
                done += chunk;
            }
        }
        else
        {
            for (std::size_t i = 0; i < total; ++i)
            {
                samples[w] = in[i];
                out[i] = samples[(r - d) & mask];
                w = (w + 1) & mask;
                r = (r + 1) & mask;
            }
        }
        record.writeIndex = w;
        record.readIndex = r;
        return;
    }

    const float eta = coefficient;
    float state = record.state;

    if (w == r)
    {
        std::size_t done = 0;
        while (done < total)
        {
            const std::size_t newer = (r - d) & mask;     // x[n - D]
            const std::size_t older = (r - d - 1) & mask; // x[n - D - 1]
            // Up to length - d - 1 samples, a chunk's write never reaches a sample it still reads.
            const std::size_t chunk = std::min ({ length - w, total - done, length - newer, length - older, length - d - 1 });
            std::memcpy (samples + w, in + done, chunk * sizeof (float));
            const float* x0 = samples + newer;
            const float* x1 = samples + older;
            float* y = out + done;
            for (std::size_t k = 0; k < chunk; ++k)
            {
                // The header's difference equation regrouped to a single multiplication; state is
                // y[n - 1] on the right and y[n] on the left.
                state = x1[k] + eta * (x0[k] - state);
                y[k] = state;
            }
            w = (w + chunk) & mask;
            r = (r + chunk) & mask;
            done += chunk;
        }
    }
    else
    {
        for (std::size_t i = 0; i < total; ++i)
        {
            samples[w] = in[i];
            state = samples[(r - d - 1) & mask] + eta * (samples[(r - d) & mask] - state);
            out[i] = state;
            w = (w + 1) & mask;
            r = (r + 1) & mask;
        }
    }

    record.state = state;
    record.writeIndex = w;
    record.readIndex = r;
}
} // namespace core::dsp
