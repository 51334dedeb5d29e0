#include "metering/LegacyTelemetry.h"

#include "dsp/filters/SpecWrapper.h"
#include "metering/LevelStatistics.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
int lookBackSamples (double rate)
{
    const double samples = std::ceil (2.0 * rate);
    return std::isfinite (samples) ? static_cast<int> (std::clamp (samples, 2.0, static_cast<double> (1 << 24))) : 2;
}

constexpr int historyBlocksPerRecord = 16;
} // namespace

void LegacyLevelReadouts::restart() noexcept
{
    for (auto* level : { &outputRmsDb, &outputPeakDb, &outputLevelDb, &heldOrInputPeakDb, &inputRmsDb, &inputPeakDb })
        level->store (LegacyTelemetry::levelFloorDb, std::memory_order_relaxed);
}

LegacyTelemetry::LegacyTelemetry (std::shared_ptr<core::SpecWrapper> specToKeep)
    : spec (std::move (specToKeep)),
      outputMeter (spec),
      inputMeter (spec)
{
    configureGatedLookbackMeter (outputMeter);
    configureGatedLookbackMeter (inputMeter);
    peakCapture.assign (static_cast<std::size_t> (std::max (1, spec->maxBlockSize)), 0.0f);
    lookBack.setMaximumDelayInSamples (static_cast<int> (std::lround (2.0 * spec->sampleRate)));
    (void) lookBack.prepare (std::max (1, spec->numChannels));
    capture.setSize (std::max (1, spec->numChannels), std::max (1, spec->maxBlockSize));
    history.prepare (std::max (1, spec->maxBlockSize), historyBlocksPerRecord, spec->sampleRate);
    reset();
}

void LegacyTelemetry::prepare()
{
    capture.setSize (std::max (1, spec->numChannels), std::max (1, spec->maxBlockSize));
    lookBack.setMaximumDelayInSamples (lookBackSamples (spec->sampleRate));
    (void) lookBack.prepare (std::max (1, spec->numChannels));
    history.prepare (std::max (1, spec->maxBlockSize), historyBlocksPerRecord, spec->sampleRate);
    peakCapture.assign (static_cast<std::size_t> (std::max (1, spec->maxBlockSize)), 0.0f);
    peakCaptureArmed = peakCaptureDone = false;
    capturedLength = 0;
}

void LegacyTelemetry::reset() noexcept
{
    capture.clear();
    capturedLength = 0;
    history.reset();
    outputMeter.reset();
    inputMeter.reset();
    peakCaptureDone = false;
    levels.restart();
    publishedInputLevelDb = publishedOutputLevelDb = levelFloorDb;
    publishedLoudness = loudnessFloorDb;
    chainFields = {};
}

void LegacyTelemetry::attach (const void* engine, bool passed) noexcept
{
    if (engine != attachedEngine || passed != attachedPassed)
        reset();
    attachedEngine = engine;
    attachedPassed = passed;
}

void LegacyTelemetry::captureInput (const core::dsp::DspBuffer& engineInput, int latencySamples) noexcept
{
    const int channels = std::min (engineInput.getNumChannels(), capture.getNumChannels());
    const int n = std::min (engineInput.getNumSamples(), capture.getNumSamples());
    if (channels <= 0 || n <= 0)
    {
        capturedLength = 0;
        return;
    }
    capturedChannels = channels;
    lookBack.setDelay (static_cast<float> (std::clamp (latencySamples, 0, lookBack.getMaximumDelay())));
    for (int ch = 0; ch < channels; ++ch)
        lookBack.process (ch, engineInput.getReadPointer (ch), capture.getWritePointer (ch), n);
    capturedLength = n;

    const auto delayed = getDelayedInput();
    processLookbackBlock (inputMeter, delayed);
    levels.inputRmsDb.store (lookbackFirstRmsDb (inputMeter), std::memory_order_relaxed);
    levels.inputPeakDb.store (lookbackFirstPeakDb (inputMeter), std::memory_order_relaxed);
}

core::dsp::DspBuffer LegacyTelemetry::getDelayedInput() const noexcept
{
    return capture.getChannelRange (0, capturedChannels).getSubRange (0, capturedLength);
}

void LegacyTelemetry::armPeakCapture (int length) noexcept
{
    peakCaptureArmed = length > 0 && length <= static_cast<int> (peakCapture.size());
    peakCaptureLength = peakCaptureArmed ? length : 0;
    peakCaptureDone = false;
}

const float* LegacyTelemetry::getPeakCapture() const noexcept
{
    return peakCaptureDone ? peakCapture.data() : nullptr;
}

void LegacyTelemetry::onOutputBlock (const core::dsp::DspBuffer& block) noexcept
{
    const int n = block.getNumSamples();
    const int channels = block.getNumChannels();
    if (n <= 0 || channels <= 0)
        return;

    if (peakCaptureArmed && n == peakCaptureLength)
    {
        for (int i = 0; i < n; ++i)
        {
            float peak = 0.0f;
            for (int ch = 0; ch < channels; ++ch)
            {
                const float x = block.getReadPointer (ch)[i];
                if (std::isfinite (x))
                    peak = std::max (peak, std::abs (x));
            }
            peakCapture[static_cast<std::size_t> (i)] = peak;
        }
        peakCaptureDone = true;
    }

    // The input side: the delayed input of this sub-block, silence where none was captured.
    const int length = std::min (n, capture.getNumSamples());
    if (capturedLength < length)
    {
        for (int ch = 0; ch < capturedChannels; ++ch)
            std::fill (capture.getWritePointer (ch) + capturedLength, capture.getWritePointer (ch) + length, 0.0f);
    }
    const auto input = capture.getChannelRange (0, capturedChannels).getSubRange (0, length);
    processLookbackBlock (outputMeter, block.getSubRange (0, length), input, input);

    levels.outputRmsDb.store (lookbackFirstRmsDb (outputMeter), std::memory_order_relaxed);
    levels.outputPeakDb.store (lookbackFirstPeakDb (outputMeter), std::memory_order_relaxed);
    levels.outputLevelDb.store (lookbackSecondRmsDb (outputMeter), std::memory_order_relaxed);
    levels.heldOrInputPeakDb.store (outputMeter.isHoldMode() ? lookbackSecondRmsDb (outputMeter) : lookbackSecondPeakDb (outputMeter),
                                    std::memory_order_relaxed);
}

void LegacyTelemetry::onScopeBlock (const core::dsp::DspBuffer& block) noexcept
{
    const int n = block.getNumSamples();
    if (! scopeEnabled.load (std::memory_order_acquire) || n <= 0 || block.getNumChannels() <= 0)
        return;
    const float* left = block.getReadPointer (0);
    const float* right = block.getReadPointer (block.getNumChannels() >= 2 ? 1 : 0);

    double lr = 0.0, ll = 0.0, rr = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double l = std::isfinite (left[i]) ? left[i] : 0.0;
        const double r = std::isfinite (right[i]) ? right[i] : 0.0;
        lr += l * r;
        ll += l * l;
        rr += r * r;
    }
    const double root = std::sqrt (ll * rr);
    const double levelL = std::sqrt (ll), levelR = std::sqrt (rr);

    auto& record = scopeRecords.writeSlot();
    record.correlation = static_cast<float> (root > 1.0e-12 ? std::clamp (lr / root, -1.0, 1.0) : 0.0);
    record.balance = static_cast<float> (levelL + levelR > 1.0e-12 ? std::clamp ((levelR - levelL) / (levelR + levelL), -1.0, 1.0) : 0.0);
    const int points = std::min (n, LegacyScopeRecord::maxPoints);
    record.left.fill (0.0f);
    record.right.fill (0.0f);
    for (int i = 0; i < points; ++i)
    {
        const auto at = points > 1 ? static_cast<int> ((static_cast<std::int64_t> (i) * (n - 1)) / (points - 1)) : 0;
        record.left[static_cast<std::size_t> (i)] = std::isfinite (left[at]) ? left[at] : 0.0f;
        record.right[static_cast<std::size_t> (i)] = std::isfinite (right[at]) ? right[at] : 0.0f;
    }
    record.pointCount = points;
    record.hold = false;
    record.holdValue = 0.0f;
    record.sequence = ++scopeSequence;
    record.valid = true;
    scopeRecords.publish();
}
} // namespace Tessel2
