/*
 * Measures block peaks, keeps the output peak holds, and fills the meter, display and stereo
 * records that other threads read through triple buffers. A meter record goes out for each block
 * with valid figures, while the display and stereo records follow sample countdowns of about a
 * thirtieth of a second. The audio thread owns the countdowns, counters and readouts; the holds
 * and the reset flag are atomics because other threads write them too. A record is filled in the
 * buffer's write slot and becomes visible with the publish call that follows.
 */
#include "chain/ChainTelemetry.h"

#include "dsp/dynamics/limiter/correctTruePeakMeter.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
// Zero, negative, NaN and infinite rates fall back to 44100, so later divisions by the rate stay
// defined.
[[nodiscard]] double usableRate (double sampleRate) noexcept
{
    return std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 44100.0;
}

/** Samples between two telemetry ticks: about 30 a second. */
[[nodiscard]] std::int64_t tickPeriod (double sampleRate) noexcept
{
    // 48000 gives 1600 samples and 44100 gives 1470. The outer bound matters for tiny rates: 10 /
    // 30 rounds to 0, and the period is used as a divisor.
    return std::max<std::int64_t> (1, std::llround (std::max (usableRate (sampleRate), 1.0) / 30.0));
}

// A NaN needs its own branch because std::max returns its first argument when the comparison
// fails. A linear 0 is lifted to 1e-30 and reads -600 dB.
[[nodiscard]] float peakDb (float linear) noexcept
{
    // A NaN that reached the meter says nothing about the level: it reads as silence rather than
    // a NaN in the record (an infinite peak stays infinite: that is an over).
    return std::isnan (linear) ? 20.0f * std::log10 (ChainTelemetry::peakFloor)
                               : 20.0f * std::log10 (std::max (linear, ChainTelemetry::peakFloor));
}

void raiseTo (std::atomic<float>& hold, float value) noexcept
{
    if (std::isnan (value))
        return;
    float current = hold.load (std::memory_order_relaxed);
    // A failed exchange reloads `current`, so the comparison runs again on what another thread has
    // just stored. If that was a reset to -100, this value is weighed against -100 and not against
    // the old maximum.
    while (value > current && ! hold.compare_exchange_weak (current, value, std::memory_order_acq_rel, std::memory_order_relaxed))
    {
    }
}
} // namespace

BlockPeaks measureBlockPeaks (correctTruePeakMeter& meter, const core::dsp::DspBuffer& block) noexcept
{
    BlockPeaks peaks;
    const int channels = std::min (block.getNumChannels(), correctTruePeakMeter::maxChannels);
    if (channels <= 0 || block.getNumSamples() <= 0)
        return peaks;
    // Drops the peaks of the previous block but not the interpolation history, which has to run on
    // across block borders.
    meter.resetPeaks();
    meter.process (block);
    float sample = 0.0f, truePeak = 0.0f;
    for (int c = 0; c < channels; ++c)
    {
        sample = std::max (sample, meter.getSamplePeak (c));
        truePeak = std::max (truePeak, meter.getTruePeak (c));
    }
    peaks.samplePeakDb = peakDb (sample);
    // Keeps the reported true peak from falling below the sample peak.
    peaks.truePeakDb = peakDb (std::max (truePeak, sample));
    return peaks;
}

void ChainTelemetry::prepare (int blockLength, double sampleRate)
{
    constexpr int traceSamplesPerOutputSample = 8;
    grCapture.prepare (std::max (1, blockLength), traceSamplesPerOutputSample, usableRate (sampleRate));
    grCapture.restart();
}

void ChainTelemetry::resetReadouts() noexcept
{
    stageReadouts.fill (0.0f);
    gainReductionReadouts.fill (0.0f);
    silkBandGains.fill (1.0f);
    multiBandGains.fill (1.0f);
    cleanReadout = 0.0f;
}

void ChainTelemetry::resetPeakHolds() noexcept
{
    outputPeakHoldDb.store (holdFloorDb, std::memory_order_release);
    outputTruePeakHoldDb.store (holdFloorDb, std::memory_order_release);
}

// The exchange takes the flag and clears it in one step, so several requests made before a block
// collapse into one reset, and a request arriving later stays set for the next call.
bool ChainTelemetry::takeMeterResetRequest (correctTruePeakMeter& outputTruePeakState) noexcept
{
    if (! meterResetRequest.exchange (false, std::memory_order_acq_rel))
        return false;
    outputTruePeakState.clearState();
    resetPeakHolds();
    return true;
}

void ChainTelemetry::raisePeakHolds (float samplePeakDb, float truePeakDb) noexcept
{
    raiseTo (outputPeakHoldDb, samplePeakDb);
    raiseTo (outputTruePeakHoldDb, truePeakDb);
}

bool ChainTelemetry::buildMeterRecord (LevelRecord& record, const core::dsp::DspBuffer& outputBlock,
                                       const BlockMeterRecord& values, correctTruePeakMeter& outputTruePeakState) noexcept
{
    // Leaves before the meter, the holds or the sequence are touched, so a skipped block makes no
    // gap in the numbering.
    if (! values.valid || outputBlock.getNumSamples() <= 0 || outputBlock.getNumChannels() <= 0)
        return false;

    const auto output = measureBlockPeaks (outputTruePeakState, outputBlock);
    // Raised before the holds are loaded below, so the locked fields already take this block's
    // peaks into account.
    raisePeakHolds (output.samplePeakDb, output.truePeakDb);

    // The first two fields are the output level and peak again; the meter they come from has
    // not moved since the block process read it, so they are the block's figures.
    record.inputSourceRmsDb = values.levelDb;
    record.inputSourcePeakDb = values.peakDb;
    record.inputTargetRmsDb = -18.0f;
    record.inputTargetPeakDb = -2.0f;
    record.outputSourceRmsDb = values.levelDb;
    record.outputSourcePeakDb = values.peakDb;
    record.outputTargetRmsDb = values.rmsDb;
    record.outputTargetPeakDb = values.peakMaxDb;
    record.bodySmartAmtCurvePositionL = stageReadouts[0];
    record.bodySmartAmtCurvePositionR = stageReadouts[1];
    record.limiterSmartAmtCurvePositionL = stageReadouts[2];
    record.limiterSmartAmtCurvePositionR = stageReadouts[3];
    record.inputSamplePeakDb = values.preFinalPeakDb;
    record.inputTruePeakDb = values.preFinalTruePeakDb;
    record.finalOutputSamplePeakDb = output.samplePeakDb;
    record.finalOutputTruePeakDb = output.truePeakDb;
    record.lockedFinalOutputSamplePeakDb = outputPeakHoldDb.load (std::memory_order_acquire);
    record.lockedFinalOutputTruePeakDb = outputTruePeakHoldDb.load (std::memory_order_acquire);
    // Indices 2 to 5 follow the order in which NormalProcessor::getFinalStageReadouts builds its
    // array; the two must change together.
    record.gainReductionDb = values.finalStageReadouts[2];
    record.residualRepairDb = values.finalStageReadouts[3];
    record.effectiveReleaseMs = values.finalStageReadouts[4];
    record.effectiveReleaseMultiplier = values.finalStageReadouts[5];
    record.strictTruePeakEnabled = values.truePeakOn;
    record.valid = true;
    record.outputSourceLufs = values.outputLufs;
    record.outputTargetLufs = values.dryLufs;
    record.sequence = ++meterSequence;
    return true;
}

bool ChainTelemetry::publishMeterRecord (const core::dsp::DspBuffer& outputBlock, const BlockMeterRecord& values,
                                         correctTruePeakMeter& outputTruePeakState) noexcept
{
    if (! buildMeterRecord (meterRecordBuffer.writeSlot(), outputBlock, values, outputTruePeakState))
        return false;
    meterRecordBuffer.publish();
    return true;
}

void ChainTelemetry::publishChainStatus (int n, bool processed, bool displayTelemetryEnabled, double sampleRate,
                                         SpectralDynamicEq* calm) noexcept
{
    if (! displayTelemetryEnabled)
    {
        // At zero, the first enabled block with samples takes the countdown below zero and
        // publishes at once.
        displayCountdown = 0;
        return;
    }
    displayCountdown -= std::max (n, 0);
    if (displayCountdown > 0)
        return;
    const std::int64_t period = tickPeriod (sampleRate);
    // Adds enough whole periods to get above zero, keeping the phase. With a period of 1600, a
    // block of 4000 from 0 leaves -4000, adds 3 periods and ends at 800: one record, with the
    // missed ticks skipped.
    displayCountdown += (-displayCountdown / period + 1) * period;

    auto& record = displayRecordBuffer.writeSlot();
    // Clears whatever the reused slot held, so a bypassed block shows unity gains and no Calm
    // snapshot.
    record = ChainDisplayRecord {};
    if (processed)
    {
        if (const auto* snapshot = calm != nullptr ? calm->readSnapshot() : nullptr)
            record.calm = *snapshot;
        record.silkBandGains = silkBandGains;
        record.multiBandGains = multiBandGains;
        record.cleanReadout = cleanReadout;
    }
    record.displayKey = ++displayKey;
    record.displayActive = processed;
    record.valid = true;
    displayRecordBuffer.publish();
}

void ChainTelemetry::captureStereoTelemetry (const core::dsp::DspBuffer& block, int sourceId, bool telemetryEnabled,
                                             double sampleRate, int latencySamples, int blockLength) noexcept
{
    if (! telemetryEnabled)
    {
        stereoPrimed = false;
        return;
    }
    // An unprimed schedule counts as due, so the first non-empty block after a switch-on takes a
    // snapshot.
    const std::int64_t b = stereoPrimed ? stereoCountdown : 0;
    stereoPrimed = true;
    const int n = std::max (block.getNumSamples(), 0);
    const std::int64_t d = b - n;
    stereoCountdown = d;
    if (n == 0 || n < b)
        return;
    // The countdown is already at or below zero here, so a due block without channels leaves the
    // snapshot to the next usable one.
    const int c = block.getNumChannels();
    if (c <= 0)
        return;
    const std::int64_t m = tickPeriod (sampleRate);
    // The schedule keeps its phase: missed intervals are skipped, not caught up (d <= 0 here).
    stereoCountdown = d + (m - d) / m * m;

    auto& record = stereoRecordBuffer.writeSlot();
    record = ChainStereoRecord {};
    record.revision = ++stereoRevision;
    record.active = sourceId != 0;
    record.valid = true;

    const double rate = usableRate (sampleRate);
    // Lengths other than 16 and 64 count as 8. A latency of 1000 with length 64 at 48 kHz gives
    // 1064 samples, about 22.2 ms.
    const int l = blockLength == 16 ? 16 : (blockLength == 64 ? 64 : 8);
    record.delayMs = static_cast<float> (std::max<std::int64_t> (0, std::int64_t { latencySamples } + l)) * 1000.0f
                     / static_cast<float> (rate);

    const float* left = block.getReadPointer (0);
    // Mono reads channel 0 twice, which gives correlation 1 and balance 0 for an audible signal.
    const float* right = block.getReadPointer (c > 1 ? 1 : 0);
    const int points = std::min (n, StereoRecord::maxPoints);
    record.pointCount = static_cast<std::uint64_t> (points);
    // A single sample is handled apart because the spacing below divides by points - 1.
    if (n == 1)
    {
        record.left[0] = left[0];
        record.right[0] = right[0];
    }
    else
    {
        for (int k = 0; k < points; ++k)
        {
            // Spreads the points from the first sample to the last. For n = 128 and 64 points, k =
            // 1 reads sample 2 and k = 63 reads sample 127.
            const auto i = static_cast<std::size_t> (static_cast<std::int64_t> (k) * (n - 1) / (points - 1));
            record.left[static_cast<std::size_t> (k)] = left[i];
            record.right[static_cast<std::size_t> (k)] = right[i];
        }
    }

    // Sums run over the whole block, not just the plotted points, and in double to limit rounding.
    double slr = 0.0, sll = 0.0, srr = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double x = left[i], y = right[i];
        slr += x * y;
        sll += x * x;
        srr += y * y;
    }
    // With one channel silent q is 0 and the correlation keeps its default, while the balance
    // still reads -1 for left alone or 1 for right alone.
    const double q = std::sqrt (sll * srr);
    if (q > 1.0e-12)
        record.correlation = static_cast<float> (std::clamp (slr / q, -1.0, 1.0));
    const double a = std::sqrt (sll), e = std::sqrt (srr);
    if (a + e > 1.0e-12)
        record.balance = static_cast<float> (std::clamp ((e - a) / (a + e), -1.0, 1.0));
    stereoRecordBuffer.publish();
}
} // namespace Tessel2
