/*
 * Convolves audio in chunks and blends from one impulse response to the next without blocking the
 * audio thread. setImpulseResponse builds a convolver and either installs it or leaves it in
 * pending; process picks it up at the start of a call, moves current to fading and mixes both
 * outputs until retireFading passes the old one to retired. fadePosition equal to fadeLength
 * stands for no fade in progress. A queued response is taken only once a current convolver exists,
 * so the first one has to be installed directly.
 */
#include "dsp/resampling/convolution/CrossfadingConvolver.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace
{
int fadeLengthFor (double sampleRate) noexcept
{
    const double samples = sampleRate * 0.05;
    // The negated test also sends NaN to a length of 1, so the ramp never divides by zero; 48000
    // Hz gives 2400 samples.
    if (! (samples >= 1.0))
        return 1;
    // The cap keeps the cast within int for huge or infinite rates.
    return static_cast<int> (std::min (samples, static_cast<double> (1 << 30)));
}

// A power of two comes back as it is (512 stays 512, 600 becomes 1024); the caller's limit of 2^25
// on the head size keeps the shift from overflowing.
int nextPowerOfTwo (int n) noexcept
{
    int p = 1;
    while (p < n)
        p <<= 1;
    return p;
}
} // namespace

CrossfadingConvolver::CrossfadingConvolver (double sampleRate, int maxBlockSize, int channels, int headSizeRequest)
    : maxBlock (maxBlockSize), numChannels (channels), headSize (headSizeRequest), fadeLength (fadeLengthFor (sampleRate))
{
    if (maxBlockSize < 1 || channels < 1)
        throw std::invalid_argument ("Invalid convolution preparation");
    fadePosition = fadeLength;
    inputCopy.setSize (numChannels, maxBlock);
    fadeOutput.setSize (numChannels, maxBlock);
    fadeRamp.setSize (1, maxBlock);
}

CrossfadingConvolver::~CrossfadingConvolver() = default;

int CrossfadingConvolver::headBlockFor (int headSpan, int maxBlockSize) noexcept
{
    const int block = std::min (headSpan, maxBlockSize);
    return block <= maximumHeadBlock ? block : maximumHeadBlock;
}

void CrossfadingConvolver::setImpulseResponse (const core::dsp::DspBuffer& ir, bool installNow)
{
    if (maxBlock == 0)
        throw std::logic_error ("Prepare convolution before loading");
    // Emptying the slot first lets process take the next response, which it refuses while retired
    // is occupied.
    releaseRetired();

    const long long length = ir.getNumSamples();
    if (ir.getNumChannels() < 1 || length < 1 || length > maximumIrLength)
        throw std::invalid_argument ("Invalid convolution IR channels or length");
    if (headSize > maximumHeadSize)
        throw std::invalid_argument ("Convolution size out of range");

    const int headSpan = nextPowerOfTwo (std::max (32, headSize));
    // Built before pending or current is touched, so a throw leaves the response in use playing.
    auto built = std::make_unique<HeadTailConvolver> (ir, numChannels, maxBlock, headSpan, headBlockFor (headSpan, maxBlock));

    if (! installNow)
    {
        // A response still waiting is superseded: only the newest one matters.
        auto superseded = pending.exchange (std::move (built));
        return;
    }

    // An older queued response would otherwise replace the one installed here at the next process
    // call.
    auto dropped = pending.exchange (nullptr);
    fading.reset();
    current = std::move (built);
    fadePosition = fadeLength;
}

void CrossfadingConvolver::releaseRetired() noexcept
{
    auto finished = retired.exchange (nullptr);
}

void CrossfadingConvolver::retireFading() noexcept
{
    if (fading == nullptr)
        return;
    // `retired` is empty while a crossfade runs (a swap-in waits for it); should it not be, the
    // outgoing convolver stays in `fading` at full fade rather than being freed here.
    const bool stored = retired.storeIfEmpty (fading);
    jassert (stored);
    (void) stored;
    fadePosition = fadeLength;
}

void CrossfadingConvolver::reset() noexcept
{
    if (current != nullptr)
        current->reset();
    retireFading();
    fadePosition = fadeLength;
}

void CrossfadingConvolver::passThrough (const core::dsp::DspBuffer& input, const core::dsp::DspBuffer& output) noexcept
{
    const int channels = std::min (input.getNumChannels(), output.getNumChannels());
    const int n = std::min (input.getNumSamples(), output.getNumSamples());
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* in = input.getReadPointer (ch);
        float* out = output.getWritePointer (ch);
        if (in != out)
            std::copy (in, in + n, out);
    }
}

void CrossfadingConvolver::process (const core::dsp::DspBuffer& input, const core::dsp::DspBuffer& output) noexcept
{
    const int n = input.getNumSamples();
    if (n == 0)
        return;

    if (current == nullptr || input.getNumChannels() != numChannels || output.getNumChannels() != numChannels
        || output.getNumSamples() != n)
    {
        jassert (current == nullptr); // callers pass views of the prepared shape
        passThrough (input, output);
        return;
    }

    // Only the audio side fills retired, so a slot found empty here is still empty when the fade
    // ends.
    if (fading == nullptr && ! retired.isSet())
    {
        if (auto incoming = pending.exchange (nullptr))
        {
            fading = std::move (current);
            current = std::move (incoming);
            fadePosition = 0;
        }
    }

    for (int offset = 0; offset < n; offset += maxBlock)
    {
        const int c = std::min (maxBlock, n - offset);
        // Input and output may share memory, and current writes its result before fading reads, so
        // both convolve this copy.
        const auto copy = inputCopy.getSubRange (0, c);
        for (int ch = 0; ch < numChannels; ++ch)
        {
            const float* in = input.getReadPointer (ch) + offset;
            std::copy (in, in + c, copy.getWritePointer (ch));
        }

        const auto out = output.getSubRange (offset, c);
        current->process (copy, out);

        if (fading != nullptr)
        {
            const auto old = fadeOutput.getSubRange (0, c);
            fading->process (copy, old);

            float* ramp = fadeRamp.getWritePointer (0);
            const float length = static_cast<float> (fadeLength);
            // The position starts at 0, so a 2400-sample fade weights its first sample 1/2400 and
            // its last 2400/2400; later samples of the chunk hold at 1.
            for (int j = 0; j < c; ++j)
                ramp[j] = static_cast<float> (std::min (fadePosition + 1 + j, fadeLength)) / length;

            for (int ch = 0; ch < numChannels; ++ch)
            {
                const float* before = old.getReadPointer (ch);
                float* after = out.getWritePointer (ch);
                for (int j = 0; j < c; ++j)
                    after[j] = before[j] + ramp[j] * (after[j] - before[j]);
            }

            fadePosition += c;
            if (fadePosition >= fadeLength)
                retireFading();
        }
    }
}
