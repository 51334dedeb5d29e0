/*
 * Builds a limiter with its meters and scratch buffer, then sets a delay line to the limiter's
 * latency so that a parallel path stays aligned.
 */
#include "dsp/dynamics/limiter/TruePeakLimiterStage.h"

#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace Tessel2
{
// Members are initialised in declaration order, so the meters exist before the limiter takes the
// first one's address, and they outlive it on destruction.
TruePeakLimiterStage::TruePeakLimiterStage (int blockSize, int numChannels, double sampleRate)
    : spec (std::make_shared<core::SpecWrapper> (blockSize, numChannels, sampleRate)),
      meters { correctTruePeakMeter (spec), correctTruePeakMeter (spec), correctTruePeakMeter (spec) },
      limiter (spec, &meters[0])
{
    buffer.setSize (numChannels, blockSize);
    delay.setMaximumDelayInSamples (0);

    limiter.setLookAheadMs (3.0f);
    limiter.setReleaseMs (50.0f);
    limiter.setStereoLinked (false);
    limiter.setSafetyStage (true);
    limiter.setCeilingDb (0.0f);
    limiter.setCeilingMarginDb (0.03f);

    // Read only after the look-ahead is set, since the delay copies this value once.
    const int latency = limiter.getLookAheadSamples();
    delay.setMaximumDelayInSamples (latency);
    (void) delay.prepare (numChannels);
    delay.setDelay (static_cast<float> (latency));
}

TruePeakLimiterStage::~TruePeakLimiterStage() = default;

correctTruePeakMeter& TruePeakLimiterStage::getMeter (int index) noexcept
{
    jassert (index >= 0 && index < static_cast<int> (meters.size()));
    // In builds without assertions, index 5 yields the last meter.
    return meters[static_cast<std::size_t> (std::clamp (index, 0, static_cast<int> (meters.size()) - 1))];
}
} // namespace Tessel2
