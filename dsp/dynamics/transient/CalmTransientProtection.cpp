/*
 * Turns a block of audio into per-sample transient amounts for up to two channels. Each channel
 * passes through its own low-pass and detector into a preallocated buffer, and rings then delay
 * the amounts. Both channels share one delay position, so they stay lined up with each other.
 * Buffer sizes come from specChanged and ring sizes from setAlignmentDelay, which leaves
 * processBlock nothing to allocate.
 */
#include "dsp/dynamics/transient/CalmTransientProtection.h"

#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/design/FilterDesignSpec.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace Tessel2
{
CalmTransientProtection::CalmTransientProtection (std::shared_ptr<core::SpecWrapper> s)
    : core::SpecListener (std::move (s), ""), detectors (getSpec()), lowPassLeft (getSpec()), lowPassRight (getSpec())
{
    CalmTransientProtection::specChanged();
}

void CalmTransientProtection::specChanged()
{
    const int length = std::max (0, spec != nullptr ? spec->maxBlockSize : 0);
    // These sizes cap what processBlock can analyse; without a spec the length is 0 and no samples
    // are processed.
    detectorBuffer.setSize (maxChannels, length);
    amountBuffer.setSize (maxChannels, length);
    reset();
}

void CalmTransientProtection::reset() noexcept
{
    delayPosition = 0;
    for (auto& ring : delayRings)
        std::fill (ring.begin(), ring.end(), 0.0f);
    detectors.reset();
    lowPassLeft.reset();
    lowPassRight.reset();
    detectorBuffer.clear();
    amountBuffer.clear();
}

void CalmTransientProtection::setAlignmentDelay (const int samples)
{
    delayLength = std::max (0, samples);
    for (auto& ring : delayRings)
        ring.assign (static_cast<std::size_t> (delayLength), 0.0f);
    // The old position could lie past the end of a shorter ring, so it restarts with the new one.
    delayPosition = 0;
}

float CalmTransientProtection::detectorCutoff() const noexcept
{
    const double r = spec != nullptr ? spec->sampleRate : 0.0;
    const double rate = std::isfinite (r) && r > 0.0 ? r : 44100.0;
    // At 44100 Hz, 0.49 x rate is 21609, so the result is 10000; at 16000 Hz it is 7840, just
    // below half the rate.
    return static_cast<float> (std::min (std::max (0.49 * rate, 10.0), 10000.0));
}

void CalmTransientProtection::tune() noexcept
{
    const float cutoff = detectorCutoff();
    lowPassLeft.setFilter (core::dsp::modern_filter_detail::ResponseType::lowpass, cutoff);
    lowPassRight.setFilter (core::dsp::modern_filter_detail::ResponseType::lowpass, cutoff);
    detectors.tuneBandLimit (cutoff);
}

core::dsp::DspBuffer CalmTransientProtection::processBlock (const core::dsp::DspBuffer& audio, const float calmAmount) noexcept
{
    const bool on = calmAmount > 0.0f;
    if (on != active)
    {
        // Filter and detector states, and stored amounts, date from before the gap, so they must
        // not reach the first block after a switch.
        reset();
        active = on;
    }

    tune();
    const int blockLength = std::max (0, audio.getNumSamples());
    if (! on)
    {
        // The modulo needs a length above 0, and the sum is widened so that it can't overflow int.
        // Position 3 plus 512 samples in a ring of 10 gives 515 % 10 = 5.
        if (delayLength > 0)
            delayPosition = static_cast<int> ((static_cast<long long> (delayPosition) + blockLength) % delayLength);
        return {};
    }

    jassert (blockLength <= amountBuffer.getNumSamples());
    const int n = std::min (blockLength, amountBuffer.getNumSamples());
    const int channels = std::clamp (audio.getNumChannels(), 0, maxChannels);

    for (int ch = 0; ch < channels; ++ch)
    {
        const float* in = audio.getReadPointer (ch);
        float* detector = detectorBuffer.getWritePointer (ch);
        float* amounts = amountBuffer.getWritePointer (ch);
        auto& filter = ch == 0 ? lowPassLeft : lowPassRight;
        for (int i = 0; i < n; ++i)
            detector[i] = filter.processSample (in[i]);
        detectors[ch].process (detector, amounts, n);
        // fmax / fmin rather than clamp: an amount that is not a number becomes 0 too.
        for (int i = 0; i < n; ++i)
            amounts[i] = std::fmin (std::fmax (amounts[i], 0.0f), 1.0f);
    }

    if (delayLength > 0)
    {
        // Each amount trades places with the one stored a ring length ago.
        for (int i = 0; i < n; ++i)
        {
            // The channel loop sits inside the sample loop because the position may advance only
            // after both rings have used it.
            const auto at = static_cast<std::size_t> (delayPosition);
            for (int ch = 0; ch < channels; ++ch)
                std::swap (amountBuffer.getWritePointer (ch)[i], delayRings[static_cast<std::size_t> (ch)][at]);
            if (++delayPosition == delayLength)
                delayPosition = 0;
        }
    }

    return amountBuffer.getChannelRange (0, channels).getSubRange (0, n);
}
} // namespace Tessel2
