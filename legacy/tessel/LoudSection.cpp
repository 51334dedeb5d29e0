/*
 * Drives, limits and clips the oversampled block, returns it to the base rate, limits it again and
 * ends with a true-peak limiter or a clip at 1. A block goes through driveAndLimit, clip,
 * alignAndDownsample, limitBase and limitTruePeak, and publishTruePeakReadouts then completes the
 * readouts from the final output. The filters, limiters and delay rings belong to the engine; the
 * members kept here carry the clip path's latency and the telemetry delay from one step to the
 * next. With Loud inactive both Loud limiters still run, but delayed input replaces their output,
 * so the latency stays the same.
 */
#include "legacy/tessel/LoudSection.h"

#include "legacy/TelemetrySink.h"
#include "legacy/core/dsp/SampleRange.h"
#include "legacy/tessel/Processors.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tessel2_legacy_tessel
{
namespace
{
using core::dsp::DspBuffer;
using tessel2_legacy_core::dsp::SampleDelay;

// The two halves of a SampleDelay's block use, for the stages that write a block and then either
// read it back or only move on. Each ring copy is at most two pieces per channel.

/** Whether the ring can serve a block of n samples at its delay; a ring that was never prepared is
    misuse, after which the block passes undelayed. */
bool canServe (const SampleDelay& delay, int n) noexcept
{
    if (delay.ringLength <= 0 || delay.ring.getNumSamples() < delay.ringLength)
    {
        jassertfalse; // every delay is prepared before the first block
        return false;
    }
    // The span from the write position to the end of the block written ahead must fit in one ring
    // length, or new samples would land on ones not yet read. With length 8 and delay 3, a block
    // may have at most 5 samples.
    jassert (delay.delay >= 0 && delay.delay + n <= delay.ringLength);
    return delay.delay >= 0 && delay.delay + n <= delay.ringLength;
}

int wrapped (long long position, int length) noexcept
{
    // The second remainder turns a negative position into a valid index: -1 in a ring of 8 gives
    // 7. The length must be above 0, which the callers test first.
    return static_cast<int> (((position % length) + length) % length);
}

// Needs a start inside the ring and n no larger than its length. With length 8, start 6 and n 4,
// two samples go to 6 and 7 and the other two to 0 and 1.
void copyIntoRing (float* ring, int length, int start, const float* source, int n) noexcept
{
    const int first = std::min (n, length - start);
    std::memcpy (ring + start, source, static_cast<std::size_t> (first) * sizeof (float));
    std::memcpy (ring, source + first, static_cast<std::size_t> (n - first) * sizeof (float));
}

void copyFromRing (const float* ring, int length, int start, float* destination, int n) noexcept
{
    const int first = std::min (n, length - start);
    std::memcpy (destination, ring + start, static_cast<std::size_t> (first) * sizeof (float));
    std::memcpy (destination + first, ring, static_cast<std::size_t> (n - first) * sizeof (float));
}

/** Writes the view at (write position + delay); the write position stays. */
void writeAhead (SampleDelay& delay, const DspBuffer& view) noexcept
{
    const int n = view.getNumSamples();
    if (n <= 0 || ! canServe (delay, n))
        return;
    // With length 8, write position 6 and delay 3 the block starts at index 1, while readBehind
    // starts at 6 and so returns samples written three positions earlier.
    const int start = wrapped (static_cast<long long> (delay.writePos) + delay.delay, delay.ringLength);
    const int channels = std::min ({ view.getNumChannels(), delay.ring.getNumChannels(), 2 });
    for (int ch = 0; ch < channels; ++ch)
        copyIntoRing (delay.ring.getWritePointer (ch), delay.ringLength, start, view.getReadPointer (ch), n);
}

/** Reads n samples from the write position into the view (the channels both have). */
void readBehind (const SampleDelay& delay, const DspBuffer& view) noexcept
{
    const int n = view.getNumSamples();
    if (n <= 0 || ! canServe (delay, n))
        return;
    const int channels = std::min ({ view.getNumChannels(), delay.ring.getNumChannels(), 2 });
    for (int ch = 0; ch < channels; ++ch)
        copyFromRing (delay.ring.getReadPointer (ch), delay.ringLength, delay.writePos, view.getWritePointer (ch), n);
}

// Ends the block's use of the ring. It must come after readBehind, which reads from the unmoved
// write position, and it is also needed when nothing is read, so that the next block is written
// right behind this one.
void advance (SampleDelay& delay, int n) noexcept
{
    if (delay.ringLength > 0 && n > 0)
        delay.writePos = wrapped (static_cast<long long> (delay.writePos) + n, delay.ringLength);
}

/** 20 log10 of a linear level, -100 for 0 (or less) and below. */
float toDecibels (float level) noexcept
{
    // The negated comparison also sends NaN to -100, which a plain test for level <= 0 would let
    // through to the logarithm.
    if (! (level > 0.0f))
        return -100.0f;
    return std::max (20.0f * std::log10 (level), -100.0f);
}

float samplePeak (const DspBuffer& view) noexcept
{
    const auto [low, high] = tessel2_legacy_core::dsp::findSampleRange (view);
    return std::max (std::abs (low), std::abs (high));
}

/** Gain reduction in dB (positive, at most 100) of a limiter's smallest gain. */
float limiterReductionDb (float minGain) noexcept
{
    // The lower bound keeps a gain of 0 out of the logarithm and corresponds to 100 dB; a gain
    // above 1 counts as no reduction. A smallest gain of 0.5 gives about 6.02.
    const float clamped = std::clamp (minGain, 1.0e-5f, 1.0f);
    return -std::max (20.0f * std::log10 (clamped), -100.0f);
}

/** The largest per-sample true peak of channel 0 (and 1 of a stereo view) of the block, measured
    by `meter`, whose interpolation history carries over from the block before. */
float truePeakOf (Tessel2::correctTruePeakMeter& meter, const DspBuffer& view) noexcept
{
    meter.resetPeaks();
    meter.process (view);
    float peak = meter.getTruePeak (0);
    if (view.getNumChannels() >= 2)
        peak = std::max (peak, meter.getTruePeak (1));
    return peak;
}

/** The clamp f and its first and second antiderivatives, in double. */
double clampAt1 (double x) noexcept
{
    return std::min (1.0, std::max (-1.0, x));
}

double firstAntiderivative (double x) noexcept
{
    return std::abs (x) <= 1.0 ? x * x / 2.0 : std::abs (x) - 0.5;
}

// Integral of firstAntiderivative, an odd function. The pieces meet at 1, where both give 1/6, and
// at -1, where both give -1/6; x = 2 gives 7/6.
double secondAntiderivative (double x) noexcept
{
    if (x * x <= 1.0)
        return x * x * x * 0.16666666666666666;
    const double sign = x < 0.0 ? -1.0 : 1.0;
    return -x / 2.0 + sign * (x * x / 2.0 + 1.0 / 6.0);
}

// Without an upsampling engine the factor is 1, so callers can divide by it and take remainders
// without a check of their own.
int factorOf (const Processors& engine) noexcept
{
    return engine.upsamplingEngine != nullptr ? engine.upsamplingEngine->getFactor() : 1;
}

/** r: the oversampled samples that round the limiter's latency (look-ahead + 4) up to a whole
    number of base samples. */
int roundingSamples (const Processors& engine, int factor) noexcept
{
    const auto l1 = engine.oversampledLimiter.lookAheadSamples;
    const auto f = static_cast<std::uint64_t> (factor);
    // With factor 4 and a look-ahead of 30, 34 leaves remainder 2 and r is 2, making 36
    // oversampled or 9 base samples. The outer remainder turns a result of 4 into 0 when the
    // latency is already whole.
    return static_cast<int> ((f - (l1 + 4) % f) % f);
}
} // namespace

LoudSection::~LoudSection()
{
    logPendingFaults();
}

void LoudSection::logPendingFaults() noexcept
{
    // The exchange claims the flag, so several faults before one call produce a single message and
    // a fault arriving later sets it again.
    if (! faultLogPending.exchange (false))
        return;
    // Building the string and writing the log can throw, and an exception leaving this noexcept
    // function would end the process. The message is given up instead.
    try
    {
        juce::Logger::writeToLog ("First-edition engine: " + juce::String (static_cast<juce::int64> (getDownFifoFaultCount()))
                                  + " downsampling FIFO faults were recovered from by a reset.");
    }
    catch (...)
    {
    }
}

bool LoudSection::usesAntiderivativeClip() const noexcept
{
    const auto* up = engine.upsamplingEngine.get();
    // The rate tested is the oversampled one: 4 times 44.1 kHz is 176.4 kHz and qualifies, while 2
    // times 48 kHz is 96 kHz and gets the plain clamp.
    return up != nullptr && up->getFactorLog2() != 0 && engine.oversampledSpec->sampleRate >= 150000.0;
}

bool LoudSection::usesClipLowPass() const noexcept
{
    // At 4 times 48 kHz, 192 kHz, the antiderivative clip runs without the low-pass; at 8 times
    // 44.1 kHz, 352.8 kHz, it runs with it.
    return usesAntiderivativeClip() && engine.oversampledSpec->sampleRate > 200000.0;
}

double LoudSection::getClipLowPassGroupDelay() const noexcept
{
    if (! usesClipLowPass())
        return 0.0;
    // Section 1 is the one clip() runs on channel 0, and its delay stands for both channels, so
    // section 9 on channel 1 needs the same coefficients. The result is in oversampled samples: k
    // = 1.4 and g = 0.1 give 7.
    const auto& section = engine.tapeEqFilters[1];
    return section.g > 0.0 ? section.k / (2.0 * section.g) : 0.0;
}

int LoudSection::getClipLowPassAlignment() const noexcept
{
    // The alignment ring shifts by whole samples only, so a delay of 7.4 counts as 7 here;
    // getLoudTelemetryDelaySamples adds the remaining 0.4 back.
    return static_cast<int> (std::lround (getClipLowPassGroupDelay()));
}

int LoudSection::getClipLowPassLatency() const noexcept
{
    const int p = getClipLowPassAlignment();
    if (p <= 0)
        return 0;
    // The low-pass path's alignment before the low-pass is taken off: r + F - 2.
    const int factor = factorOf (engine);
    const int available = roundingSamples (engine, factor) + factor - 2;
    // Rounds the shortfall up to whole base samples. With factor 4 and r = 2, 4 oversampled
    // samples are available; an alignment of 7 lacks 3, so one base sample is added, and an
    // alignment of 4 needs none.
    return p > available ? (p - available + factor - 1) / factor : 0;
}

double LoudSection::getLoudTelemetryDelaySamples() const noexcept
{
    const int factor = factorOf (engine);
    double a = 0.0;
    if (factor >= 2)
    {
        // By the stage delays the clip and alignment add r + F - 1 oversampled samples on both
        // clip paths; z places the antiderivative path's trace one oversampled sample early.
        // With the low-pass, its group delay and the alignment's share for it come on top.
        const int z = usesAntiderivativeClip() ? 1 : 0;
        // With factor 4, r = 2, the antiderivative clip and no low-pass this is 2 + 3 - 1 = 4
        // oversampled samples, or one base sample after the division below.
        a = static_cast<double> (roundingSamples (engine, factor) + (factor - 1) - z + getClipLowPassLatency() * factor
                                 - getClipLowPassAlignment())
            + getClipLowPassGroupDelay();
    }
    // Only the down path lies between the limiter's gains and the output.
    const double down = engine.upsamplingEngine != nullptr ? engine.upsamplingEngine->getDownsamplingLatency() : 0.0;
    const double baseLimiterLatency = static_cast<double> (engine.baseLimiter.lookAheadSamples + 4);
    const double truePeakLatency = static_cast<double> (engine.truePeakStage->getLatencySamples());
    return a / factor + down + baseLimiterLatency + truePeakLatency;
}

bool LoudSection::driveAndLimit (const DspBuffer& oversampled, const LoudBlock& block) noexcept
{
    auto& limiter = engine.oversampledLimiter;
    auto& delay = engine.oversampledLimiterDelay;
    const int n = oversampled.getNumSamples();

    // The limiter works in place, so the clean input has to be stored before it runs.
    writeAhead (delay, oversampled);

    if (! block.loudActive)
    {
        // The limiter keeps its state warm; its delay stands in for it.
        limiter.process (oversampled);
        readBehind (delay, oversampled);
        advance (delay, n);
        // No clip delay is to be made up on this path. alignAndDownsample then adds r + F - 1 plus
        // the low-pass's extra latency, which gives the same total as the active path.
        clipLatencyOffset = -1;
        lowPassAlignment = 0;
        return false;
    }

    // Nothing is read back here, but the ring still follows the input, so a later inactive block
    // finds valid delayed samples at once.
    advance (delay, n);
    const double baseRate = engine.getBaseSpec().sampleRate;
    // Kept in a member because clip() stamps its own telemetry with the same delay; this has to
    // run before clip() in a block.
    loudDelayMs = static_cast<float> (getLoudTelemetryDelaySamples() * 1000.0 / baseRate);

    // Drive: the smoothed peakLevel gain, one smoother tick per oversampled sample.
    const float peakLevel = Processors::plainValue (*engine.parameters->peakLevel);
    const auto target = static_cast<double> (std::pow (10.0f, peakLevel / 20.0f));
    // Borrows the first three-band scratch buffer for the gain curve, overwriting whatever it
    // held.
    const auto& driveBuffer = engine.threeBandScratch.bands[0];
    jassert (n <= driveBuffer.getNumSamples());
    const int driven = std::min (n, driveBuffer.getNumSamples());
    float* const drive = driveBuffer.getWritePointer (0);
    // The curve is computed once and then applied to every channel, so the smoother advances once
    // per sample whatever the channel count and the channels keep their balance.
    for (int j = 0; j < driven; ++j)
        drive[j] = static_cast<float> (engine.driveSmoother.tick (0, target));
    for (int ch = 0; ch < oversampled.getNumChannels(); ++ch)
    {
        float* const x = oversampled.getWritePointer (ch);
        for (int j = 0; j < driven; ++j)
            x[j] *= drive[j];
    }

    if (auto* sink = block.sink)
    {
        const int factor = factorOf (engine);
        const auto gains = sink->gainScratch (oversampled.getNumChannels(), n);
        // An empty scratch means the gain trace is skipped for this block; the audio is limited
        // either way.
        if (gains.getNumSamples() > 0)
        {
            limiter.process (oversampled, gains);
            sink->recordDecimatedGain (gains, factor, loudDelayMs);
        }
        else
        {
            limiter.process (oversampled);
        }
        sink->setMeterValue (4, limiterReductionDb (limiter.minGain), loudDelayMs);
    }
    else
    {
        limiter.process (oversampled);
    }

    if (block.metering)
    {
        engine.loudLimiterGain[0].exchange (limiter.lastGain[0]);
        engine.loudLimiterGain[1].exchange (limiter.lastGain[1]);
    }
    return true;
}

void LoudSection::clip (const DspBuffer& oversampled, const LoudBlock& block) noexcept
{
    const int channels = std::min (oversampled.getNumChannels(), 2);
    const int n = oversampled.getNumSamples();
    const bool antiderivative = usesAntiderivativeClip();
    // Remembered for alignAndDownsample, which takes these samples off the alignment delay because
    // the low-pass already delays the signal by about as much.
    lowPassAlignment = antiderivative && usesClipLowPass() ? getClipLowPassAlignment() : 0;

    if (antiderivative && usesClipLowPass())
        for (int ch = 0; ch < channels; ++ch)
        {
            // Uses sections 1 and 9 of the engine's tape EQ filters, so their state carries over
            // between blocks and is shared with whatever else runs those sections.
            auto& section = engine.tapeEqFilters[static_cast<std::size_t> (8 * ch + 1)];
            float* const x = oversampled.getWritePointer (ch);
            // Starting from the stored outputs means an empty block writes the same values back
            // instead of clearing them.
            tessel2_legacy_core::dsp::SVFilter::Outputs last { section.lastHp, section.lastBp, section.lastLp };
            for (int j = 0; j < n; ++j)
            {
                last = section.tick (static_cast<double> (x[j]));
                x[j] = static_cast<float> (last.lp);
            }
            section.storeLast (last);
        }

    if (auto* sink = block.sink)
    {
        const int factor = factorOf (engine);
        const float peak = samplePeak (oversampled);
        // Both readings need the signal before clipping but after the low-pass. A peak of 2
        // reports about 6.02 dB, and a peak of 1 or less reports 0.
        sink->recordClipperGain (oversampled, factor, loudDelayMs);
        sink->setMeterValue (5, std::max (20.0f * std::log10 (std::max (peak, 1.0f)), -100.0f), loudDelayMs);
    }

    if (! antiderivative)
    {
        clipLatencyOffset = -1;
        for (int ch = 0; ch < oversampled.getNumChannels(); ++ch)
        {
            float* const x = oversampled.getWritePointer (ch);
            for (int j = 0; j < n; ++j)
                x[j] = std::clamp (x[j], -1.0f, 1.0f);
        }
        return;
    }

    // The antiderivative clip delays by one oversampled sample, so the alignment gets one sample
    // less than on the clamp path. For the ramp 0, 0.5, 1 the quotients are 0.0417 and 0.2917, and
    // the output is 0.5, the middle sample.
    clipLatencyOffset = -2;
    auto& state = engine.clipper.secondOrder;
    const double epsilon = engine.clipper.epsilon;
    for (int ch = 0; ch < channels; ++ch)
    {
        // Each channel owns four values: the last two inputs, the second antiderivative at the
        // last input, and the last first-order quotient. They join the blocks without a step.
        const auto base = static_cast<std::size_t> (4 * ch);
        double x1 = state[base], x2 = state[base + 1], f2x1 = state[base + 2], d1 = state[base + 3];
        float* const samples = oversampled.getWritePointer (ch);
        for (int j = 0; j < n; ++j)
        {
            const auto x = static_cast<double> (samples[j]);
            const double f2 = secondAntiderivative (x);
            // Average of the first antiderivative between the two newest inputs. When they nearly
            // coincide the quotient would approach 0 / 0, so the midpoint value is used; epsilon
            // has to be above 0 for a constant input to take that branch.
            const double d1n = std::abs (x - x1) < epsilon ? firstAntiderivative ((x + x1) / 2.0) : (f2 - f2x1) / (x - x1);
            double y;
            if (std::abs (x - x2) >= epsilon)
            {
                y = (d1n - d1) * 2.0 / (x - x2);
            }
            else
            {
                // The newest and the second-last input nearly coincide, so their midpoint m
                // replaces both and is set against x1. If x1 is close too, the clamp itself is
                // enough: a constant input of 0.5 gives 0.5, and 2 gives 1.
                const double m = (x + x2) / 2.0;
                const double d = m - x1;
                y = std::abs (d) < epsilon ? clampAt1 ((m + x1) / 2.0)
                                           : (2.0 / d) * (firstAntiderivative (m) + (f2x1 - secondAntiderivative (m)) / d);
            }
            x2 = x1;
            x1 = x;
            f2x1 = f2;
            d1 = d1n;
            samples[j] = static_cast<float> (y);
        }
        state[base] = x1;
        state[base + 1] = x2;
        state[base + 2] = f2x1;
        state[base + 3] = d1;
    }
}

void LoudSection::alignAndDownsample (const DspBuffer& oversampled, const DspBuffer& main) noexcept
{
    // Stays 0 unless the delay is really applied below.
    alignmentDelay = 0;
    const int factor = factorOf (engine);
    if (factor >= 2)
    {
        // The oversampled section's delay becomes a whole number of base samples minus one
        // oversampled sample, whichever clip path ran (the low-pass's delay included).
        const int d = roundingSamples (engine, factor) + factor + clipLatencyOffset + getClipLowPassLatency() * factor - lowPassAlignment;
        // The low-pass can use up the whole allowance, leaving 0. With factor 4, r = 2 and an
        // alignment of 7, the sum is 2 + 4 - 2 + 4 - 7 = 1.
        if (d >= 1)
        {
            auto& delay = engine.downsampleAlignDelay;
            delay.delay = d;
            if (canServe (delay, oversampled.getNumSamples()))
            {
                delay.process (oversampled, oversampled);
                alignmentDelay = d;
            }
        }
    }
    downsample (oversampled, main);
}

void LoudSection::downsample (const DspBuffer& oversampled, const DspBuffer& main) noexcept
{
    auto* up = engine.upsamplingEngine.get();
    if (up == nullptr)
        return;

    // In this mode the oversampler receives only the output view and `oversampled` is not read
    // here.
    if (up->getMode() == 0)
    {
        auto* oversampler = up->stereoActive ? up->stereoOversampler.get() : up->monoOversampler.get();
        if (oversampler != nullptr)
            oversampler->processSamplesDown (main);
        return;
    }
    if (up->getMode() != 2)
        return;

    const int n = main.getNumSamples();
    const int mainChannels = main.getNumChannels();
    if (up->downsamplers[0] == nullptr || (mainChannels >= 2 && up->downsamplers[1] == nullptr))
        return;
    // Cleared first because the loop below fills at most two channels, and only one when any of
    // the buffers lacks a second; the others come out silent.
    for (int ch = 0; ch < mainChannels; ++ch)
        std::fill_n (main.getWritePointer (ch), std::max (n, 0), 0.0f);

    const int total = std::min (oversampled.getNumSamples(), up->doubleBuffer.getNumSamples());
    jassert (total == oversampled.getNumSamples());
    const bool stereo = mainChannels >= 2 && oversampled.getNumChannels() >= 2 && up->doubleBuffer.getNumChannels() >= 2
                        && up->oversampledBuffer.getNumChannels() >= 2;
    bool faulty = false;
    for (int ch = 0; ch < (stereo ? 2 : 1); ++ch)
    {
        double* const doubles = up->doubleBuffer.getWritePointer (ch);
        const float* const source = oversampled.getReadPointer (ch);
        for (int j = 0; j < total; ++j)
            doubles[j] = static_cast<double> (source[j]);
        const double* converted = nullptr;
        const int produced = up->downsamplers[ch]->process (doubles, total, converted);
        auto& fifo = up->downFifo[ch];
        // Overfills the first channel's FIFO on request, once, to bring about the fault path. The
        // test for produced > 0 matters: pushing zero samples would return zero each time and the
        // loop would not end.
        if (ch == 0 && overflowRequested && produced > 0)
        {
            overflowRequested = false;
            while (fifo.push (converted, produced) == produced)
            {
            }
        }
        faulty |= fifo.push (converted, produced) != produced;
        faulty |= fifo.popOrZero (main.getWritePointer (ch), n) != n;
    }
    // The reset waits until both channels are done, since it acts on the whole upsampling engine,
    // and two faulty channels count as one fault.
    if (faulty)
        downFifoFault();
}

void LoudSection::downFifoFault() noexcept
{
    // With block-exact resamplers the FIFOs never hold anything between blocks.
    jassertfalse;
    // The count is raised before the flag is set, so a thread that sees the flag also sees the new
    // count. The message itself is left to logPendingFaults, as logging may allocate or block.
    downFifoFaults.fetch_add (1, std::memory_order_relaxed);
    faultLogPending.store (true);
    engine.upsamplingEngine->reset();
}

void LoudSection::limitBase (const DspBuffer& main, const LoudBlock& block) noexcept
{
    auto& limiter = engine.baseLimiter;
    auto& delay = engine.baseLimiterDelay;
    const int n = main.getNumSamples();
    // Same scheme as driveAndLimit at the base rate: store the input, run the limiter in place,
    // and read the delayed input back only when Loud is inactive.
    writeAhead (delay, main);

    if (! block.loudActive)
    {
        limiter.process (main);
        readBehind (delay, main);
        advance (delay, n);
        return;
    }

    advance (delay, n);
    auto* sink = block.sink;
    if (sink == nullptr)
    {
        limiter.process (main);
        return;
    }
    // Only the true-peak stage still follows this limiter, so its latency is the whole delay: 48
    // samples at 48 kHz are 1 ms.
    const float delayMs = static_cast<float> (static_cast<double> (engine.truePeakStage->getLatencySamples()) * 1000.0
                                              / engine.getBaseSpec().sampleRate);
    const auto gains = sink->gainScratch (main.getNumChannels(), n);
    if (gains.getNumSamples() > 0)
    {
        limiter.process (main, gains);
        sink->recordDecimatedGain (gains, 1, delayMs);
    }
    else
    {
        limiter.process (main);
    }
    sink->setMeterValue (6, limiterReductionDb (limiter.minGain), delayMs);
}

void LoudSection::limitTruePeak (const DspBuffer& main, const LoudBlock& block) noexcept
{
    auto& stage = *engine.truePeakStage;
    auto& values = stage.getEngineValues();
    auto& readouts = values.readouts;
    const bool t = block.truePeak;
    auto* const sink = block.sink;
    const bool ts = t && sink != nullptr;
    const int n = main.getNumSamples();

    readouts = Tessel2::TruePeakReadouts {};
    readouts.active = t;

    // The input meter and the output meter run only in blocks with both true peak and a sink.
    // After a change their interpolation history would belong to audio from before the gap, so it
    // is cleared.
    if (t != values.lastTruePeak || ts != values.lastTruePeakWithSink)
    {
        stage.getMeter (1).clearState();
        stage.getMeter (2).clearState();
    }
    values.lastTruePeak = t;
    values.lastTruePeakWithSink = ts;

    // The input has to be measured here, before the delay below overwrites the block in place.
    if (ts)
    {
        readouts.inputPeakDb = toDecibels (samplePeak (main));
        readouts.inputTruePeakDb = toDecibels (truePeakOf (stage.getMeter (1), main));
    }

    auto& buffer = stage.getBuffer();
    const int channels = std::min (main.getNumChannels(), buffer.getNumChannels());
    const int samples = std::min (n, buffer.getNumSamples());
    // The limiter works on this copy in every block, even with true peak off, so its state is
    // current when the mode is switched on.
    const auto limited = buffer.getChannelRange (0, channels).getSubRange (0, samples);
    for (int ch = 0; ch < channels; ++ch)
        std::copy_n (main.getReadPointer (ch), samples, limited.getWritePointer (ch));

    DspBuffer gains;
    if (ts)
        gains = sink->gainScratch (main.getNumChannels(), n);
    // The gain trace is passed on only if it has a channel for each limited one; otherwise the
    // limiter runs without it and no trace is recorded.
    const bool withGains = gains.getNumSamples() > 0 && gains.getNumChannels() >= channels;
    stage.getLimiter().process (limited, withGains ? &gains : nullptr);

    // Runs in both modes, which keeps the ring current. With true peak on, the limited copy then
    // replaces the delayed samples; with it off, they go on to the clip.
    for (int ch = 0; ch < main.getNumChannels(); ++ch)
        stage.getDelay().process (ch, main.getReadPointer (ch), main.getWritePointer (ch), n);

    if (t)
    {
        for (int ch = 0; ch < channels; ++ch)
            std::copy_n (limited.getReadPointer (ch), samples, main.getWritePointer (ch));
        const auto& limiter = stage.getLimiter();
        readouts.limiterReadouts = { limiter.getGainReductionDb(), limiter.getSafetyReductionDb(), limiter.getReleaseMsUsed(),
                                     limiter.getReleaseScale() };
        if (sink != nullptr)
        {
            if (withGains)
                sink->recordGain (gains);
            // The limiter's reduction is negated and floored at 0, so a readout of -3 dB shows as
            // 3.
            sink->setMeterValue (8, std::max (-readouts.limiterReadouts[0], 0.0f), 0.0f);
        }
        return;
    }

    float peakDb = -100.0f;
    if (sink != nullptr)
    {
        // The trace and the peak have to be taken before the clamp below, which would hide every
        // overshoot.
        sink->recordClipperGain (main, 1, 0.0f);
        peakDb = toDecibels (samplePeak (main));
    }
    for (int ch = 0; ch < main.getNumChannels(); ++ch)
    {
        float* const x = main.getWritePointer (ch);
        for (int j = 0; j < n; ++j)
            x[j] = std::clamp (x[j], -1.0f, 1.0f);
    }
    // Shows how far the peak exceeded full scale: a peak of 2 gives about 6.02 dB, and anything up
    // to 1 gives 0.
    if (sink != nullptr)
        sink->setMeterValue (7, std::max (peakDb, 0.0f), 0.0f);
}

// Call it after limitTruePeak in the same block: that call resets the readouts, fills the input
// side and clears the output meter on a mode change. Without a sink nothing is measured or sent.
void LoudSection::publishTruePeakReadouts (const DspBuffer& finalOutput, const LoudBlock& block) noexcept
{
    auto* const sink = block.sink;
    if (sink == nullptr)
        return;
    auto& stage = *engine.truePeakStage;
    auto& readouts = stage.getEngineValues().readouts;
    if (block.truePeak)
    {
        readouts.active = true;
        readouts.outputPeakDb = toDecibels (samplePeak (finalOutput));
        readouts.outputTruePeakDb = toDecibels (truePeakOf (stage.getMeter (2), finalOutput));
    }
    else
    {
        readouts.active = false;
    }
    sink->setTruePeakReadouts (readouts);
}
} // namespace tessel2_legacy_tessel
