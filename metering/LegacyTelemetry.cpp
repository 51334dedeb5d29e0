/*
 * Turns the engine's input, output and gain reports into levels, scope pictures, gain traces and
 * display records. For each block the input is captured and delayed first, because the output is
 * then metered against that stored copy. The gain reports in between land in a shared ring: most
 * multiply into what is there, so several stages add up to one trace, while the input-gain trace
 * is overwritten. Levels leave through atomics and larger records through triple buffers, so the
 * audio thread does not wait for a reader.
 */
#include "metering/LegacyTelemetry.h"

#include "dsp/filters/SpecWrapper.h"
#include "metering/LevelStatistics.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
// Two seconds of samples, rounded up: 88200 at 44.1 kHz. The finite test comes before the cast
// because converting NaN or infinity to int is undefined; such a rate gives the minimum of 2, and
// the ceiling is 2^24.
int lookBackSamples (double rate)
{
    const double samples = std::ceil (2.0 * rate);
    return std::isfinite (samples) ? static_cast<int> (std::clamp (samples, 2.0, static_cast<double> (1 << 24))) : 2;
}

constexpr int historyBlocksPerRecord = 16;
/** A first-edition stage runs at most this many times the host rate. */
constexpr int maxStageOversampling = 8;

/** A gain made safe: not finite counts as no reduction, and it stays within [1e-5, 100]. */
float safeGain (float g) noexcept
{
    // In decibels the limits are -100 and +40, so a zero gain cannot wipe out a trace that later
    // factors multiply into.
    return std::isfinite (g) ? std::clamp (g, 1.0e-5f, 100.0f) : 1.0f;
}

/** The factor a group of gains applies to a trace entry: the largest when the group boosts
    more than it cuts, else the smallest. */
float groupFactor (float largest, float smallest) noexcept
{
    // Callers start both values at 1, so largest >= 1 >= smallest. With 1.5 and 0.8 the product is
    // 1.2 and the boost 1.5 wins; with 1.2 and 0.5 it is 0.6 and the cut 0.5 wins. A product of
    // exactly 1 takes the smallest.
    return largest * smallest > 1.0f ? largest : smallest;
}
} // namespace

void LegacyLevelReadouts::restart() noexcept
{
    // Relaxed order is enough because each level is read on its own; a reader may see some levels
    // from one block and some from the next.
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
    // Room for two channels of one block at the highest stage rate: 8 x 512 = 4096 samples for a
    // block size of 512. `gainScratch` refuses larger requests.
    gainScratchBuffer.setSize (2, maxStageOversampling * std::max (1, spec->maxBlockSize));
    reset();
}

// Follows a change of the spec. It resizes the storage but leaves the published levels and both
// meters as they are; those belong to `reset()`.
void LegacyTelemetry::prepare()
{
    capture.setSize (std::max (1, spec->numChannels), std::max (1, spec->maxBlockSize));
    lookBack.setMaximumDelayInSamples (lookBackSamples (spec->sampleRate));
    (void) lookBack.prepare (std::max (1, spec->numChannels));
    history.prepare (std::max (1, spec->maxBlockSize), historyBlocksPerRecord, spec->sampleRate);
    peakCapture.assign (static_cast<std::size_t> (std::max (1, spec->maxBlockSize)), 0.0f);
    gainScratchBuffer.setSize (2, maxStageOversampling * std::max (1, spec->maxBlockSize));
    // The armed length was checked against the old buffer size, so it must be armed again after a
    // resize.
    peakCaptureArmed = peakCaptureDone = false;
    capturedLength = 0;
}

// The scope sequence, the display revision and the frame countdown carry on across a reset, so a
// reader comparing those numbers still sees each new record as new. An armed peak capture also
// stays armed; only its result is withdrawn.
void LegacyTelemetry::reset() noexcept
{
    capture.clear();
    capturedLength = 0;
    history.restart();
    outputMeter.reset();
    inputMeter.reset();
    peakCaptureDone = false;
    levels.restart();
    publishedInputLevelDb = publishedOutputLevelDb = levelFloorDb;
    publishedLoudness = loudnessFloorDb;
    chainFields = {};
    truePeakReadouts = {};
    truePeakReadoutsActive = false;
    lastTruePeakReadouts = {};
}

void LegacyTelemetry::attach (const void* engine, bool passed) noexcept
{
    // The engine pointer serves as an identity and is only compared here, not dereferenced.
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
        // Without a captured length the next output block is metered against silence. The input
        // levels keep their last values.
        capturedLength = 0;
        return;
    }
    capturedChannels = channels;
    // A negative latency counts as 0.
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
    // A length beyond the buffer disarms the capture instead of being shortened. Arming lasts past
    // the first match: a later block of the same length overwrites the peaks.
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

    // Only an exact length match is captured, so the reader can rely on having `peakCaptureLength`
    // fresh values.
    if (peakCaptureArmed && n == peakCaptureLength)
    {
        for (int i = 0; i < n; ++i)
        {
            float peak = 0.0f;
            for (int ch = 0; ch < channels; ++ch)
            {
                const float x = block.getReadPointer (ch)[i];
                // Non-finite samples are left out; a position where no channel is finite reads 0.
                if (std::isfinite (x))
                    peak = std::max (peak, std::abs (x));
            }
            peakCapture[static_cast<std::size_t> (i)] = peak;
        }
        peakCaptureDone = true;
    }

    // The input side: the delayed input of this sub-block, silence where none was captured.
    const int length = std::min (n, capture.getNumSamples());
    // The tail still holds samples of earlier blocks. With 256 samples captured and a block of
    // 512, positions 256 to 511 are zeroed.
    if (capturedLength < length)
    {
        for (int ch = 0; ch < capturedChannels; ++ch)
            std::fill (capture.getWritePointer (ch) + capturedLength, capture.getWritePointer (ch) + length, 0.0f);
    }
    const auto input = capture.getChannelRange (0, capturedChannels).getSubRange (0, length);
    // The delayed input is passed twice: as the second metered signal and as the gate. Output
    // beyond the capture's length is not metered.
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
    // A mono block uses channel 0 for both sides, which gives correlation 1 and balance 0 unless
    // it is silent.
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
    // The square root of the product of both energies normalises the correlation: identical
    // channels give 1, inverted ones -1. The small thresholds below avoid dividing by zero on
    // silence.
    const double root = std::sqrt (ll * rr);
    const double levelL = std::sqrt (ll), levelR = std::sqrt (rr);

    auto& record = scopeRecords.writeSlot();
    record.correlation = static_cast<float> (root > 1.0e-12 ? std::clamp (lr / root, -1.0, 1.0) : 0.0);
    // Positive means the right side is louder: levels of 1 left and 3 right give (3 - 1) / 4 =
    // 0.5.
    record.balance = static_cast<float> (levelL + levelR > 1.0e-12 ? std::clamp ((levelR - levelL) / (levelR + levelL), -1.0, 1.0) : 0.0);
    const int points = std::min (n, LegacyScopeRecord::maxPoints);
    // The slot is reused, so a block shorter than 64 samples would otherwise leave points of an
    // older picture behind its own.
    record.left.fill (0.0f);
    record.right.fill (0.0f);
    for (int i = 0; i < points; ++i)
    {
        // Spreads the points from the first to the last sample: with n = 512 and 64 points, point
        // 1 reads sample 8 and point 63 sample 511. The product is formed in 64 bits so long
        // blocks cannot overflow, and a single point avoids the division by zero.
        const auto at = points > 1 ? static_cast<int> ((static_cast<std::int64_t> (i) * (n - 1)) / (points - 1)) : 0;
        record.left[static_cast<std::size_t> (i)] = std::isfinite (left[at]) ? left[at] : 0.0f;
        record.right[static_cast<std::size_t> (i)] = std::isfinite (right[at]) ? right[at] : 0.0f;
    }
    record.pointCount = points;
    record.hold = false;
    record.holdValue = 0.0f;
    record.sequence = ++scopeSequence;
    record.valid = true;
    record.sourceActive = sourceActive;
    record.sourceDelayMs = sourceActive ? sourceDelayMs : 0.0f;
    scopeRecords.publish();
}

//==============================================================================
std::int64_t LegacyTelemetry::delaySamples (float delayMs) const noexcept
{
    // 10 ms at 48 kHz gives 480. The result may be negative; each caller decides what that means.
    const double samples = static_cast<double> (delayMs) * spec->sampleRate / 1000.0;
    if (! std::isfinite (samples))
        return 0;
    // Beyond the ring nothing lines up anyway; keep llround in range.
    return std::llround (std::clamp (samples, -1.0e12, 1.0e12));
}

bool LegacyTelemetry::takeFrameDue (int n) noexcept
{
    // Same condition as the branch below: the block reaches the end of the countdown.
    const bool due = frameCountdown - n < 1;
    if (n >= frameCountdown)
        frameCountdown += std::max<std::int64_t> (1, static_cast<std::int64_t> (spec->sampleRate / 30.0)) - n;
    else
        frameCountdown -= n;
    return due;
}

void LegacyTelemetry::publishNeutralDisplayRecord() noexcept
{
    // Goes through the normal publishing path, so it too is skipped while the scope is off and
    // raises the revision.
    const LegacyDisplayFields neutral {};
    publishDisplayRecord (&neutral);
}

void LegacyTelemetry::beginSaturationCapture (const core::dsp::DspBuffer& input, int oversamplingExponent, bool stageActive) noexcept
{
    if (saturationSink != nullptr)
        saturationSlot = saturationSink->acquireSlot (input, oversamplingExponent, saturationTag, true, stageActive);
}

void LegacyTelemetry::endSaturationCapture (const core::dsp::DspBuffer& output) noexcept
{
    // A slot is committed only if the matching begin obtained one. It is forgotten afterwards
    // either way, so a second end cannot commit it twice.
    if (saturationSlot != -1 && saturationSink != nullptr)
        saturationSink->commitSlot (saturationSlot, output);
    saturationSlot = -1;
}

void LegacyTelemetry::setMeterValue (int index, float value, float delayMs) noexcept
{
    // Indices 1 to 3 share one latency field, so the last report wins. The sums and the maximum
    // build on what `chainFields` already holds; `reset()` takes them back to 0.
    auto& f = chainFields;
    switch (index)
    {
        case 1: f.gainReduction0 = value; f.adjustedLatencyMs = delayMs; break;
        case 2: f.gainReduction1 = value; f.adjustedLatencyMs = delayMs; break;
        case 3: f.gainReduction2 = value; f.adjustedLatencyMs = delayMs; break;
        case 0: f.gainReduction3 = value; f.totalLatencyMs = delayMs; break;
        case 4:
        case 5: f.gainReduction5 += value; f.truePeakLatencyMs = delayMs; break;
        case 6:
        case 7: f.gainReduction6 += value; f.truePeakSectionLatencyMs = delayMs; break;
        case 8: f.gainReduction7 = std::max (f.gainReduction7, value); f.blockMs = delayMs; break;
        default: break;
    }
}

void LegacyTelemetry::publishDisplayRecord (const LegacyDisplayFields* fields) noexcept
{
    if (fields == nullptr || ! scopeEnabled.load (std::memory_order_acquire))
        return;
    auto& record = displayRecords.writeSlot();
    // Assigns only the base part, the engine's fields; the four members added by the derived
    // record are filled below, before the slot is published.
    static_cast<LegacyDisplayFields&> (record) = *fields;
    record.revision = ++displayRevision;
    record.active = sourceActive;
    record.delayMs = sourceDelayMs;
    record.tag = displayTag;
    displayRecords.publish();
}

void LegacyTelemetry::writeStageGain (const core::dsp::DspBuffer& gain, int offset) noexcept
{
    // A block whose length differs from the history's current one would not line up with the ring,
    // so it is ignored.
    if (! history.active || gain.getNumChannels() < 1 || gain.getNumSamples() != history.count)
        return;
    auto& ring = history.gainHistories[GainReductionCapture::inputGainTrace];
    const float* g = gain.getReadPointer (0);
    for (int i = 0; i < gain.getNumSamples(); ++i)
    {
        const float v = g[i];
        // The finite test must come first: NaN fails `v > 0` and would be stored as 0, full
        // reduction, instead of 1. Only channel 0 is read, negative gains become 0, and a negative
        // offset counts as 0.
        ring[history.ringIndex (static_cast<std::int64_t> (std::max (offset, 0)) + i)] = ! std::isfinite (v) ? 1.0f : (v > 0.0f ? v : 0.0f);
    }
}

// Lends the engine a place to write gains without allocating. Each call refills the same storage,
// so a stage must record its gains before the next request.
core::dsp::DspBuffer LegacyTelemetry::gainScratch (int channels, int samples) noexcept
{
    if (! history.active || channels < 1 || samples < 1 || channels > gainScratchBuffer.getNumChannels()
        || samples > gainScratchBuffer.getNumSamples())
        return {};
    auto view = gainScratchBuffer.getChannelRange (0, channels).getSubRange (0, samples);
    // Unity everywhere, so samples the stage does not write count as unchanged.
    for (int ch = 0; ch < channels; ++ch)
        std::fill (view.getWritePointer (ch), view.getWritePointer (ch) + samples, 1.0f);
    return view;
}

void LegacyTelemetry::recordDecimatedGain (const core::dsp::DspBuffer& gain, int factor, float delayMs) noexcept
{
    const int n = gain.getNumSamples();
    const int channels = gain.getNumChannels();
    if (! history.active || n < 1 || channels < 1)
        return;
    // A negative delay is treated as 0 here, so gains are not written ahead of the block's own
    // start.
    const auto delay = std::max<std::int64_t> (0, delaySamples (delayMs));
    const int f = std::max (1, factor);
    // Rounds up so a partial last group still counts: 10 gains at factor 4 make 3 groups, the last
    // holding gains 8 and 9. The block's sample count caps it.
    const auto steps = std::min<std::int64_t> ((n + f - 1) / f, history.count);
    auto& ring = history.gainHistories[GainReductionCapture::combinedTrace];
    for (std::int64_t h = 0; h < steps; ++h)
    {
        float largest = 1.0f, smallest = 1.0f;
        const auto end = std::min<std::int64_t> ((h + 1) * f, n);
        for (int ch = 0; ch < channels; ++ch)
        {
            const float* g = gain.getReadPointer (ch);
            for (auto i = h * f; i < end; ++i)
            {
                const float v = safeGain (g[i]);
                largest = std::max (largest, v);
                smallest = std::min (smallest, v);
            }
        }
        // One entry stands for the whole group across all channels. Multiplying keeps what other
        // stages already reported for this position.
        ring[history.ringIndex (delay + h)] *= groupFactor (largest, smallest);
    }
}

void LegacyTelemetry::recordClipperGain (const core::dsp::DspBuffer& block, int factor, float delayMs) noexcept
{
    // The clamp keeps the conversion to int in range. Unlike in `recordDecimatedGain`, a negative
    // delay is passed on.
    history.recordClipperGain (block, static_cast<int> (std::clamp<std::int64_t> (delaySamples (delayMs), -(1 << 30), 1 << 30)), factor);
}

void LegacyTelemetry::recordGain (const core::dsp::DspBuffer& gain) noexcept
{
    const int channels = gain.getNumChannels();
    if (! history.active || channels < 1)
        return;
    // These gains are at the host rate and carry no delay, so they start at the block's own ring
    // position.
    const auto n = std::min<std::int64_t> (history.count, gain.getNumSamples());
    auto& combined = history.gainHistories[GainReductionCapture::combinedTrace];
    auto& minimum = history.gainHistories[GainReductionCapture::limiterTrace];
    for (std::int64_t i = 0; i < n; ++i)
    {
        float largest = 1.0f, smallest = 1.0f;
        for (int ch = 0; ch < channels; ++ch)
        {
            const float v = safeGain (gain.getReadPointer (ch)[i]);
            largest = std::max (largest, v);
            smallest = std::min (smallest, v);
        }
        const auto at = history.ringIndex (i);
        combined[at] *= groupFactor (largest, smallest);
        // This trace follows reduction only: gains of 1.5 and 0.8 multiply the combined trace by
        // 1.5 but this one by 0.8.
        minimum[at] *= smallest;
    }
}

void LegacyTelemetry::setTruePeakReadouts (const TruePeakReadouts& readouts) noexcept
{
    // Stored before the activity test, so inactive records are kept as well.
    lastTruePeakReadouts = readouts;
    auto& block = truePeakReadouts;
    if (! readouts.active)
    {
        // Only the held values fall back; the other readouts keep their last state until an active
        // record or a reset.
        block.heldPeakDb = levelFloorDb;
        block.heldReductionDb = levelFloorDb;
        return;
    }
    truePeakReadoutsActive = true;
    // The record's third and fourth fields are what the held peak and reduction follow.
    block.active = true;
    block.inputPeakDb = readouts.inputPeakDb;
    block.inputTruePeakDb = readouts.inputTruePeakDb;
    block.peakDb = readouts.outputPeakDb;
    // A running maximum: -3 dB followed by -6 dB stays at -3 dB until an inactive record or a
    // reset.
    block.heldPeakDb = std::max (block.heldPeakDb, readouts.outputPeakDb);
    block.heldReductionDb = std::max (block.heldReductionDb, readouts.outputTruePeakDb);
    block.limiterReadouts = readouts.limiterReadouts;
}
} // namespace Tessel2
