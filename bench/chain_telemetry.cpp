// Cost of the chain's telemetry per block of 48 kHz stereo, at the 16- and 64-sample blocks of
// Fast and Normal chains: the gain-reduction capture (start, the input gain, the oversampled loud
// stage's gains and clipper, the strict limiter's gains, output peaks and the advance), the meter
// record with both true-peak measurements, the stereo snapshot and the display record on their
// 30-a-second schedule, and both limiter-analysis taps (the loud one at 4x with its drive copy).
// "cpu_per_audio_second" is the time one second of audio costs.

#include "StereoBlockBench.h"

#include "chain/ChainTelemetry.h"
#include "chain/LimiterCaptureTaps.h"
#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/filters/SpecWrapper.h"
#include "metering/PlcTelemetry.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int oversampling = 4;
const int chainTag = 0;

void BM_ChainTelemetryCapture (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = static_cast<int> (state.range (0));
    Tessel2::ChainTelemetry telemetry;
    telemetry.prepare (n, sampleRate);
    auto block = t2bench::makeStereoTestBlock (n);
    auto oversampled = t2bench::makeStereoTestBlock (n * oversampling);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::multiply (oversampled.getWritePointer (c), 1.6f, n * oversampling); // some clipping
    std::vector<float> inputGains (static_cast<std::size_t> (n), 0.9f);
    auto& capture = telemetry.grCapture;
    for (auto _ : state)
    {
        // The calls follow the signal: input gain, loud stage, clipper, strict limiter, output
        // peaks. With start first and advance last, each iteration is one whole capture cycle of n
        // samples.
        capture.start (true, n);
        capture.writeInputGain (inputGains.data(), n, 3000);
        auto loud = capture.gainWorkView (2, n * oversampling);
        // The work view is refilled on each pass because multiplyStageGains then works on it; the
        // constant 0.8 gives every iteration the same input. At n = 64 it holds 256 gains per
        // channel, and the factor 4 passed below relates them to the 64 base-rate samples.
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (loud.getWritePointer (c), 0.8f, n * oversampling);
        capture.multiplyStageGains (loud, 2800, oversampling);
        capture.recordClipperGain (oversampled, 2700, oversampling);
        auto strict = capture.gainWorkView (2, n);
        capture.multiplyStageGains (strict, 0, 1, true);
        capture.writeOutputPeaks (block);
        capture.advance (false);
        benchmark::DoNotOptimize (capture.blockGains[0].data());
    }
    t2bench::countStereoFrames (state, n, sampleRate);
}

void BM_ChainTelemetryMeterRecord (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = static_cast<int> (state.range (0));
    auto spec = std::make_shared<core::SpecWrapper> (n, 2, sampleRate);
    // Two meters for two measuring points: measureBlockPeaks uses preFinal, publishMeterRecord is
    // handed output. Both get the same block here, so the figure contains both measurements.
    Tessel2::correctTruePeakMeter preFinal (spec), output (spec);
    Tessel2::ChainTelemetry telemetry;
    const auto block = t2bench::makeStereoTestBlock (n);
    Tessel2::BlockMeterRecord values;
    values.valid = true;
    for (auto _ : state)
    {
        const auto pre = Tessel2::measureBlockPeaks (preFinal, block);
        values.preFinalPeakDb = pre.samplePeakDb;
        values.preFinalTruePeakDb = pre.truePeakDb;
        // The reset request is looked at before publishMeterRecord uses the same meter, so a reset
        // comes ahead of this block's measurement.
        telemetry.takeMeterResetRequest (output);
        telemetry.publishMeterRecord (block, values, output);
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, n, sampleRate);
}

void BM_ChainTelemetryStereoSnapshot (benchmark::State& state)
{
    const int n = static_cast<int> (state.range (0));
    Tessel2::ChainTelemetry telemetry;
    const auto block = t2bench::makeStereoTestBlock (n);
    for (auto _ : state)
    {
        // On the 30-a-second schedule two snapshots lie 48000 / 30 = 1600 samples apart, which is
        // 100 calls at n = 16 and 25 at n = 64. The time per iteration is therefore an average
        // over calls of which few are due.
        telemetry.captureStereoTelemetry (block, 1, true, sampleRate, 3000, n);
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, n, sampleRate);
}

void BM_ChainTelemetryDisplayRecord (benchmark::State& state)
{
    const int n = static_cast<int> (state.range (0));
    Tessel2::ChainTelemetry telemetry;
    for (auto _ : state)
    {
        telemetry.publishChainStatus (n, true, true, sampleRate, nullptr);
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, n, sampleRate);
}

void BM_ChainTelemetryLimiterTaps (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = static_cast<int> (state.range (0));
    Tessel2::PlcTelemetry plc;
    plc.prepare (sampleRate, n);
    plc.stop(); // the slots are given back below, as the thread would, without their analysis
    const auto block = t2bench::makeStereoTestBlock (n);
    const auto oversampled = t2bench::makeStereoTestBlock (n * oversampling);
    std::int64_t b = 0;
    for (auto _ : state)
    {
        // The returned int stands for this capture until close, so opening, copying the drive and
        // closing must keep this order and pass the same value.
        const int loud = Tessel2::LimiterCaptureTaps::openLoudStage (&plc, oversampled, &chainTag, oversampling, 4410, true,
                                                                     false, true);
        Tessel2::LimiterCaptureTaps::writeLoudStageDrive (&plc, loud, oversampled);
        Tessel2::LimiterCaptureTaps::close (&plc, loud, oversampled);
        const int final = Tessel2::LimiterCaptureTaps::openFinalStage (&plc, block, &chainTag, true, 144);
        Tessel2::LimiterCaptureTaps::close (&plc, final, block);
        // With the thread stopped, this loop gives the slots back itself, outside the timing. It
        // does so on every 64th iteration, after 1024 samples at n = 16 or 4096 at n = 64, because
        // pausing the timer on each one would weigh on such short work.
        if (++b % 64 == 0)
        {
            state.PauseTiming();
            // Raised before the drain, so the waiting slots were captured under an earlier
            // generation. Relaxed order is enough between these two calls, as one thread makes
            // both.
            plc.captureGeneration.fetch_add (1, std::memory_order_relaxed);
            plc.drainReadySlots();
            state.ResumeTiming();
        }
    }
    // Frames are counted at the base rate: an iteration stands for n / 48000 s of audio, 1.33 ms
    // at n = 64, although the loud tap was given 256 frames.
    t2bench::countStereoFrames (state, n, sampleRate);
}
} // namespace

BENCHMARK (BM_ChainTelemetryCapture)->Arg (16)->Arg (64);
BENCHMARK (BM_ChainTelemetryMeterRecord)->Arg (16)->Arg (64);
BENCHMARK (BM_ChainTelemetryStereoSnapshot)->Arg (16)->Arg (64);
BENCHMARK (BM_ChainTelemetryDisplayRecord)->Arg (16)->Arg (64);
BENCHMARK (BM_ChainTelemetryLimiterTaps)->Arg (16)->Arg (64);
