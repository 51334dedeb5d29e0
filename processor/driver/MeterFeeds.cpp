// The audio thread's meter feeds: spectrum slots for the analysers, the gain-reduction history's
// two sides, and the periodic meter publication with its snapshot record. Nothing here waits,
// locks or allocates; every hand-over is an atomic, a single-producer single-consumer queue or a
// triple buffer.

#include "processor/Processor.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
/** Raises an accumulator to `value` (positive and finite only) without a lock; when another
    writer changed it meanwhile and it is still smaller, one more attempt. */
void mergeMaximum (std::atomic<float>& accumulator, float value) noexcept
{
    if (! (std::isfinite (value) && value > 0.0f))
        return;
    // The swap below compares against this value. When it fails, it reloads `current` with what
    // the other writer left, so the second attempt is judged afresh: with 2 stored and 5 offered,
    // a rival 3 is still replaced by 5, while a rival 6 stands.
    float current = accumulator.load (std::memory_order_relaxed);
    if (! (value > current))
        return;
    if (accumulator.compare_exchange_strong (current, value, std::memory_order_acq_rel))
        return;
    if (value > current)
        (void) accumulator.compare_exchange_strong (current, value, std::memory_order_acq_rel);
}

// The rate is floored at 1 so that a rate of 0 cannot divide by zero; 480 samples at 48000 Hz give
// 10 ms.
float toMs (double samples, double rate) noexcept
{
    return static_cast<float> (samples * 1000.0 / std::max (rate, 1.0));
}
} // namespace

// The null test must stay first, since the later operands dereference the analyser. An open editor
// or a loaded reference loop is enough to want spectra, but offline rendering closes the gate in
// both cases.
bool Processor::spectrumGateOpen (const TelemetryAnalyzer* analyser) const noexcept
{
    return analyser != nullptr && (editorMeteringActive.load (std::memory_order_acquire) || referenceLoopLoaded()) && ! nonRealtime.load()
           && analyser->isEnabled() && analyser->running.load (std::memory_order_acquire);
}

void Processor::stageIoSpectrum (const core::dsp::DspBuffer& block) noexcept
{
    ioSpectrumSlots.stage (block, &inputMetering, spectrumGateOpen (ioSpectrumAnalyser.get()));
}

// The gate is evaluated again here, so it can differ from the one `stageIoSpectrum` passed for the
// same block.
void Processor::completeIoSpectrum (const core::dsp::DspBuffer& block, int latency) noexcept
{
    ioSpectrumSlots.complete (block, latency, spectrumGateOpen (ioSpectrumAnalyser.get()));
}

GainReductionPlayHead Processor::readPlayHead (int offset) noexcept
{
    // The defaults (playing, no position) are what the early returns hand back. A position with
    // neither samples nor seconds still updates `playing` but leaves `hasPosition` false.
    GainReductionPlayHead head;
    auto* playHead = getPlayHead();
    if (playHead == nullptr)
        return head;
    const auto position = playHead->getPosition();
    if (! position.hasValue())
        return head;
    head.playing = position->getIsPlaying();
    if (const auto samples = position->getTimeInSamples(); samples.hasValue())
    {
        head.hasPosition = true;
        head.position = *samples + offset;
    }
    else if (const auto seconds = position->getTimeInSeconds(); seconds.hasValue() && std::isfinite (*seconds))
    {
        // Seconds are only the fallback, converted at the feed's own rate: 1.5 s at 48000 Hz with
        // offset 128 gives 72128. The clamp keeps the product inside the range of `llround`, with
        // room left to add the offset.
        const double s = std::clamp (*seconds * gainReductionFeed.sampleRate, -9.0e15, 9.0e15);
        head.hasPosition = true;
        head.position = static_cast<std::int64_t> (std::llround (s)) + offset;
    }
    return head;
}

void Processor::captureGainReduction (const core::dsp::DspBuffer& block, int offset) noexcept
{
    const auto head = readPlayHead (offset);
    // Kept for `writeMeterSnapshot`, which reports it as the snapshot's playing state.
    hostPlaying = head.playing;
    gainReductionFeed.capture (block, head);
}

void Processor::pushGainReductionBlock (const core::dsp::DspBuffer& block, int latency,
                                        const std::array<const float*, 6>& traces) noexcept
{
    gainReductionFeed.processBlock (block, latency, traces);
}

float Processor::takeMeterFeedAccumulator (int index) noexcept
{
    if (index < 0 || index >= static_cast<int> (meterFeedAccumulators.size()))
        return 0.0f;
    // Reading and zeroing are one atomic step, so a maximum merged by the audio thread at the same
    // moment lands either in this result or in the next one.
    return meterFeedAccumulators[static_cast<std::size_t> (index)].exchange (0.0f, std::memory_order_acq_rel);
}

void Processor::publishMeterStep (int numSamples, PreparedChain* normalChain) noexcept
{
    if (! telemetryActive)
        return;

    const auto gainReductions = engineInUseIsLegacy
                                    ? legacyTelemetry.chainFields.gainReductions()
                                    : (normalChain != nullptr ? normalChain->getMeterReadouts().gainReductionMaxima
                                                              : std::array<float, 8> {});
    // Merged on every sub-block, before the period test below, so a short peak between two
    // publications is kept. The zeros used when there is no chain change nothing.
    for (std::size_t i = 0; i < gainReductions.size(); ++i)
        mergeMaximum (meterFeedAccumulators[i], gainReductions[i]);

    const auto period = std::max<std::int32_t> (1, meterPublishPeriod);
    meterPublishPosition += std::max (0, numSamples);
    if (meterPublishPosition < period && ! meterPublishNext)
        return;
    // The remainder carries over to keep the average pace: with a period of 1024, position 900
    // plus 300 samples publishes and leaves 176. A block spanning several periods publishes once.
    meterPublishPosition %= period;
    meterPublishNext = false;

    inputMetering.publish();
    outputMetering.publish();
    if (! engineInUseIsLegacy && normalChain != nullptr)
        republishStrictTruePeak (*normalChain);
    // Counts publication steps, not snapshots, so the number also rises when neither meter is
    // fresh and no snapshot is written.
    ++meterSequence;
    if (inputMetering.getReadouts().fresh || outputMetering.getReadouts().fresh)
        writeMeterSnapshot (normalChain);
}

void Processor::republishStrictTruePeak (PreparedChain& chain) noexcept
{
    const auto* record = chain.readStrictTruePeakRecord();
    if (record == nullptr || ! record->valid)
        return;
    // A completed settings change restarts the readouts of every normal chain, once.
    const auto settings = settingsChangeCounter.load (std::memory_order_acquire);
    // Only a difference is tested, so several changes between two valid records cause one reset,
    // and the first valid record always causes one.
    if (! truePeakSettingsNoted || settings != truePeakSettingsSeen)
    {
        truePeakSettingsNoted = true;
        truePeakSettingsSeen = settings;
        resetStrictTruePeakReadouts();
    }
    normalTruePeakRecords.publish (*record);
}

void Processor::writeMeterSnapshot (PreparedChain* normalChain) noexcept
{
    // The slot is reused, so every branch below must assign `chain`, or values from an older
    // snapshot would show through.
    auto& record = meterSnapshots.writeSlot();
    record.input = inputMetering.getReadouts();
    record.output = outputMetering.getReadouts();
    record.sequence = meterSequence;
    record.playing = hostPlaying;
    record.valid = true;

    if (engineInUseIsLegacy)
    {
        record.chain = legacyTelemetry.chainFields;
    }
    else if (normalChain == nullptr)
    {
        record.chain = {};
    }
    else
    {
        const auto readouts = normalChain->getMeterReadouts();
        const double rate = readouts.available ? readouts.sampleRate : 0.0;
        const double block = normalChain->getFixedBlockLength();
        const double reported = std::max (0, latencyReporter.latency.load (std::memory_order_acquire));

        MeterChainFields fields;
        fields.setGainReductions (readouts.gainReductionMaxima);
        // Without available readouts the latency fields keep their initial values; only the gain
        // reductions are set.
        if (readouts.available)
        {
            const double trimmed = reported - (readouts.fast ? 0.0 : 11.0) - static_cast<double> (readouts.calmDelaySamples());
            // With the true-peak stage off, 2 samples stand in for its latency: a block of 64 at
            // 48000 Hz then gives 66 samples, or 1.375 ms.
            const double truePeakSection = readouts.truePeakOn ? readouts.truePeakLatency : 2.0;
            fields.adjustedLatencyMs = toMs (std::max (0.0, trimmed), rate);
            fields.totalLatencyMs = toMs (reported, rate);
            fields.postSaturationLatencyMs = toMs (std::max (0.0, readouts.postSaturationLatency + block), rate);
            fields.truePeakLatencyMs = toMs (std::max (0.0, readouts.truePeakLatency + block), rate);
            fields.truePeakSectionLatencyMs = toMs (std::max (0.0, truePeakSection + block), rate);
            fields.blockMs = toMs (block, rate);
        }
        record.chain = fields;
    }
    // Hands the slot to the reader, so it must follow the last write to `record`.
    meterSnapshots.publish();
}
} // namespace Tessel2
