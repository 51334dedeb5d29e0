/*
 * Delays channels by a whole number of samples through a power-of-two ring. The sizing calls set
 * the ring length and clear the history, setDelay moves the read distance, and process stores the
 * input before copying out what lies that distance behind it. The channels keep separate
 * positions, so they can be processed one after another with the same block.
 */
#include "dsp/dynamics/DelayLine.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace core::dsp
{
namespace
{
std::size_t delayRingLengthFor (std::size_t maximumDelay) noexcept
{
    return std::max<std::size_t> (64, maximumDelay + 8);
}
} // namespace

void DelayLine::setMaximumDelayInSamples (int n)
{
    // The check must precede the conversion to an unsigned size: -1 would become the largest
    // size_t, adding 8 would wrap to 7, and a 64-sample ring would be accepted without an error.
    if (n < 0)
        throw std::bad_alloc();

    ring.setSize (static_cast<int> (channels.size()), delayRingLengthFor (static_cast<std::size_t> (n)));
    maxDelay = std::max (2, n);

    if (! std::isfinite (delay))
    {
        jassertfalse; // the delay can only become non-finite through memory corruption
        delay = 0.0f;
    }
    delay = std::max (0.0f, std::min (static_cast<float> (maxDelay), delay));
    splitDelay();
    clearHistory();
}

bool DelayLine::prepare (int numChannels)
{
    if (numChannels <= 0)
    {
        jassertfalse; // a delay line needs at least one channel
        return false;
    }

    ring.setSize (numChannels, delayRingLengthFor (static_cast<std::size_t> (maxDelay)));
    channels.resize (static_cast<std::size_t> (numChannels));
    clearHistory();
    return true;
}

void DelayLine::setDelay (float newDelay) noexcept
{
    // The comparison is written so that a NaN fails it and yields 0; positive infinity ends at the
    // maximum.
    delay = newDelay >= 0.0f ? std::min (static_cast<float> (maxDelay), newDelay) : 0.0f;
    splitDelay();
}

void DelayLine::splitDelay() noexcept
{
    // A delay of 3.7 gives 3 and 0.7, and process shifts by 3; the cast truncates and does not
    // round.
    delayInteger = static_cast<std::size_t> (delay);
    delayFraction = delay - static_cast<float> (delayInteger);
}

void DelayLine::clearHistory() noexcept
{
    ring.clear();
    std::fill (channels.begin(), channels.end(), ChannelRecord {});
}

void DelayLine::process (int channel, const float* in, float* out, int count) noexcept
{
    if (channel < 0 || static_cast<std::size_t> (channel) >= channels.size() || channel >= ring.getNumChannels())
    {
        // Not prepared for this channel (a refused prepare): pass the signal through.
        if (in != out && count > 0)
            std::memmove (out, in, static_cast<std::size_t> (count) * sizeof (float));
        return;
    }

    auto& record = channels[static_cast<std::size_t> (channel)];
    float* const samples = ring.getWritePointer (channel);
    const std::size_t length = ring.getLength();
    const std::size_t mask = ring.getMask();
    const std::size_t d = delayInteger;
    std::size_t w = record.writeIndex;
    std::size_t r = record.readIndex;

    if (w == r)
    {
        const auto total = static_cast<std::size_t> (std::max (0, count));
        std::size_t done = 0;
        while (done < total)
        {
            // With length 64, a delay of 10 and both indices at 0, reading starts at 54 and the
            // first chunk is 10 samples, up to the ring's end. The next chunk reads from 0 and
            // takes 54. A delay of 0 reads back the samples just written.
            const std::size_t readPosition = (r - d) & mask;
            // A chunk no longer than length - d never overwrites a sample it still has to read.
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
        for (int i = 0; i < count; ++i)
        {
            samples[w] = in[i];
            out[i] = samples[(r - d) & mask];
            w = (w + 1) & mask;
            r = (r + 1) & mask;
        }
    }

    record.writeIndex = w;
    record.readIndex = r;
}
} // namespace core::dsp
