// Cost of the compressors per second of stereo audio at 48 kHz: one iteration processes 48000
// stereo frames in fixed blocks, so the time per iteration is the cost of one second of audio.
// Also the chain crossfader during a transition and the look-back meter.

#include "dsp/dynamics/compressor/Compressor.h"
#include "dsp/dynamics/compressor/LookaheadCompressor.h"
#include "dsp/dynamics/crossfader/FullBlockChainCrossfader.h"
#include "dsp/dynamics/ott/OTT.h"
#include "dsp/dynamics/utility/LookbackGainMeter.h"
#include "dsp/filters/SpecWrapper.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int framesPerIteration = 48000;

/** One second of programme material with a moving envelope, peaking near 2. */
const std::vector<std::vector<float>>& programme()
{
    // Made once, on the first call, which runSecond places ahead of its timed loop. The fixed seed
    // gives each run the same samples.
    static const auto signal = [] {
        std::vector<std::vector<float>> out (2, std::vector<float> (framesPerIteration));
        std::mt19937 generator (9);
        std::normal_distribution<double> noise (0.0, 1.0);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < framesPerIteration; ++i)
            {
                const double t = i / sampleRate;
                // Swings between 0.1 and 1.0, at 1.7 Hz in channel 0 and 2.7 Hz in channel 1. The
                // noise is added outside the envelope, so the quiet stretches never fall silent:
                // after the 1.3 scaling its standard deviation is 0.26.
                const double envelope = 0.55 + 0.45 * std::sin (2.0 * std::numbers::pi * (1.7 + c) * t);
                const double v = envelope * (std::sin (2.0 * std::numbers::pi * 60.0 * t) + 0.4 * std::sin (2.0 * std::numbers::pi * (800.0 + 5.0 * c) * t))
                                 + 0.2 * noise (generator);
                out[static_cast<std::size_t> (c)][static_cast<std::size_t> (i)] = static_cast<float> (1.3 * v);
            }
        return out;
    }();
    return signal;
}

/** Runs `step` on one second of audio in blocks of the benchmark's argument. */
template <typename Step>
void runSecond (benchmark::State& state, int blockSize, Step&& step)
{
    // Callers build and set up their processors before calling this, so that work stays out of the
    // time. Nothing is reset between blocks or iterations: whatever the step captures by reference
    // carries its state on.
    const auto& input = programme();
    core::dsp::DspBuffer block;
    block.setSize (2, blockSize);
    for (auto _ : state)
    {
        for (int pos = 0; pos + blockSize <= framesPerIteration; pos += blockSize)
        {
            // Steps may write into the block, so it is filled afresh before each call; otherwise
            // their gains would pile up from one block to the next. The copy counts towards the
            // measured time.
            for (int c = 0; c < 2; ++c)
                std::copy_n (input[static_cast<std::size_t> (c)].data() + pos, blockSize, block.getWritePointer (c));
            step (block);
            benchmark::DoNotOptimize (block.getReadPointer (0));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * framesPerIteration);
    state.SetLabel ("time = one second of stereo audio");
}

// The gentle compressor of the chain: gains computed, then multiplied into the block.
void CompressorStereo (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    core::dsp::Compressor<float> compressor (spec);
    compressor.setThreshold (-18.0);
    compressor.setRatio (2.0);
    compressor.setKneeWidth (6.0);
    compressor.setAttackTime (10.0);
    compressor.setReleaseTime (120.0);
    // A const DspBuffer still allows writing to its samples, which is how the steps here change
    // the block through a const reference.
    runSecond (state, blockSize, [&] (const core::dsp::DspBuffer& block) {
        // The gains must be complete before the product overwrites the block they are computed
        // from.
        const auto gains = compressor.computeGains (block, 2, block.getNumSamples());
        block.setToProduct (block, gains);
    });
}

void LookaheadCompressorStereo (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    core::dsp::LookaheadCompressor<float, 2> compressor (spec);
    compressor.setThreshold (-12.0);
    compressor.setRatio (4.0);
    compressor.setAttackTime (1.0);
    compressor.setReleaseTime (60.0);
    // Benchmark arguments are integers, so the look-ahead is passed in hundredths: 100 becomes 1.0
    // and 0 stays 0.0.
    compressor.setLookahead (static_cast<float> (state.range (1)) / 100.0f);
    runSecond (state, blockSize, [&] (const core::dsp::DspBuffer& block) { compressor.process (block, block); });
}

using ThreeBandCompressor = semacro::OTT<float, 2, core::dsp::ModernSVFilterThreeWayCrossover>;

// Gives both three-band benchmarks the same settings, so that their figures differ by the work
// done and not by the tuning.
void configure (ThreeBandCompressor& ott)
{
    ott.setSplitFrequencies (225.0, 2500.0);
    for (int i = 0; i < 6; ++i)
        ott.getBandCompressor (i).setLookahead (0.0f);
    ott.setBandTimeConstants ({ 16.0f, 25.6f }, { 8.0f, 4.8f }, { 16.0f, 9.6f });
    ott.setDepth (0.6f);
    ott.setBandGains (1.0f, 1.0f, 1.0f);
}

// The whole three-band block: split, six compressors, recombine.
void ThreeBandCompressorStereo (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    ThreeBandCompressor ott (spec);
    configure (ott);
    runSecond (state, blockSize, [&] (const core::dsp::DspBuffer& block) { ott.process (block, block, nullptr, false); });
}

// The band-gain computation for all three bands of a block split elsewhere (here: the same
// block standing in for each band).
void ThreeBandGainsStereo (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    ThreeBandCompressor ott (spec);
    configure (ott);
    core::dsp::DspBuffer gain;
    gain.setSize (2, blockSize);
    runSecond (state, blockSize, [&] (const core::dsp::DspBuffer& block) {
        const auto g = gain.getSubRange (0, block.getNumSamples());
        // The index runs 0, 2, 4 for the three bands. All calls are handed the same view g,
        // allocated once outside the timed loop.
        for (int b = 0; b < 3; ++b)
            ott.computeBandGain (block, g, 2 * b, false, 1.0f);
        benchmark::DoNotOptimize (g.getReadPointer (0));
    });
}

// Cost of a transition: both configurations run, then the mix; here each configuration is a
// plain gain, so the figure is the crossfader's own overhead. A request flips every 2000 frames.
void CrossfaderTransitionStereo (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    core::FullBlockChainCrossfader fader (spec, 0.01);
    int frame = 0;
    runSecond (state, blockSize, [&] (const core::dsp::DspBuffer& block) {
        // The count rises before it is used. With blocks of 64 the 32nd call reaches 2048 and 2048
        // / 2000 = 1 requests configuration 1; the 63rd reaches 4032, and 2 % 2 goes back to 0. A
        // second holds 24 such flips, an even number, so each iteration begins with the same
        // request.
        frame += block.getNumSamples();
        // The fader chooses the configuration and the view for each call, so the loops take their
        // sizes from the view and not from the outer block. The two gains differ, which gives the
        // mix two different signals.
        fader.process (block, (frame / 2000) % 2, [] (const core::dsp::DspBuffer& view, int configuration) {
            const float g = configuration == 0 ? 0.5f : 1.0f;
            for (int c = 0; c < view.getNumChannels(); ++c)
                for (int i = 0; i < view.getNumSamples(); ++i)
                    view.getWritePointer (c)[i] *= g;
        });
    });
}

void LookbackGainMeterStereo (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    core::dsp::LookbackGainMeter meter (spec);
    std::vector<float> power (static_cast<std::size_t> (blockSize)), peak (static_cast<std::size_t> (blockSize));
    runSecond (state, blockSize, [&] (const core::dsp::DspBuffer& block) {
        // The meter takes ready-made power and peak values, so this scan is part of the measured
        // time. For l = 0.6 and r = -0.8 the power is 0.5 * (0.36 + 0.64) = 0.5 and the peak 0.8.
        for (int i = 0; i < block.getNumSamples(); ++i)
        {
            const float l = block.getReadPointer (0)[i], r = block.getReadPointer (1)[i];
            power[static_cast<std::size_t> (i)] = 0.5f * (l * l + r * r);
            peak[static_cast<std::size_t> (i)] = std::max (std::abs (l), std::abs (r));
        }
        // Two arrays serve five inputs: power fills three of them and peak two. The level is then
        // read after each push, so the cost of the reading is included.
        meter.push (power.data(), power.data(), peak.data(), power.data(), peak.data(), block.getNumSamples());
        benchmark::DoNotOptimize (meter.getLevelDb());
    });
}
} // namespace

BENCHMARK (CompressorStereo)->Arg (16)->Arg (64)->Unit (benchmark::kMillisecond);
// The last two cases differ only in look-ahead and show what it costs; the first two differ only
// in block size.
BENCHMARK (LookaheadCompressorStereo)->Args ({ 16, 0 })->Args ({ 64, 0 })->Args ({ 64, 100 })->Unit (benchmark::kMillisecond);
BENCHMARK (ThreeBandCompressorStereo)->Arg (16)->Arg (64)->Unit (benchmark::kMillisecond);
BENCHMARK (ThreeBandGainsStereo)->Arg (16)->Arg (64)->Unit (benchmark::kMillisecond);
BENCHMARK (CrossfaderTransitionStereo)->Arg (64)->Unit (benchmark::kMillisecond);
BENCHMARK (LookbackGainMeterStereo)->Arg (64)->Unit (benchmark::kMillisecond);
