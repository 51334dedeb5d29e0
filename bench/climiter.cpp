// Cost of the segment-analysing clipper-limiter per second of stereo audio at 48 kHz, in the
// configurations the mastering chain runs: one iteration processes 48000 stereo frames in fixed
// blocks, so the time per iteration is the cost of one second of audio.

#include "dsp/dynamics/climiter/Climiter.h"
#include "dsp/filters/SpecWrapper.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace
{
using Limiter = Brontal::Climiter<float, 2, 4>;
constexpr double sampleRate = 48000.0;
// One second at sampleRate. The block sizes registered below divide it evenly, into 3000 blocks of
// 16 or 750 of 64; runLimiter processes whole blocks only, so a new size should divide it too.
constexpr int framesPerIteration = 48000;

/** One second of dense programme material peaking near 3 (about 10 dB over the threshold):
    partials under moving envelopes, noise and hits, different in each channel. */
const std::vector<std::vector<float>>& programme()
{
    // Built on the first call and shared by the benchmarks here; runLimiter makes that call before
    // its timed loop. The fixed seed repeats the same samples in each run, and the channels draw
    // on one generator in turn, so their noise differs.
    static const auto signal = [] {
        std::vector<std::vector<float>> out (2, std::vector<float> (framesPerIteration));
        std::mt19937 generator (5);
        std::normal_distribution<double> noise (0.0, 1.0);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < framesPerIteration; ++i)
            {
                const double t = i / sampleRate;
                // The envelope moves between 0.2 and 1.0, at 1.3 Hz in channel 0 and 2.3 Hz in
                // channel 1, so the two levels drift apart and stereo linking has a difference to
                // deal with.
                const double envelope = 0.6 + 0.4 * std::sin (2.0 * std::numbers::pi * (1.3 + c) * t);
                double v = envelope * (std::sin (2.0 * std::numbers::pi * 55.0 * t) + 0.5 * std::sin (2.0 * std::numbers::pi * (440.0 + 3.0 * c) * t)
                                       + 0.3 * std::sin (2.0 * std::numbers::pi * 3100.0 * t));
                v += 0.15 * noise (generator);
                // A noise burst starts every 0.25 s and fades in a straight line over 400 samples
                // (8.3 ms): at i = 12200 the factor is 1 - 200 / 400 = 0.5, and from i = 12400
                // there is none until 24000.
                if (i % 12000 < 400)
                    v += 1.2 * noise (generator) * (1.0 - (i % 12000) / 400.0);
                out[static_cast<std::size_t> (c)][static_cast<std::size_t> (i)] = static_cast<float> (1.6 * v);
            }
        return out;
    }();
    return signal;
}

struct Setup
{
    float lookAheadMs = 25.0f;
    bool link = false;
    bool clip = true;
    int attackForm = 0;
    float releaseMs = 0.0f;
    float busy = 0.0f;
};

void runLimiter (benchmark::State& state, const Setup& setup)
{
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    spec->bufferPools->addBlockPool();
    Limiter limiter (spec, setup.lookAheadMs);
    limiter.setStereoLink (setup.link);
    limiter.setClipMode (setup.clip);
    // In clip mode these three stay at the limiter's own defaults; of the cases below, only
    // CompressorLinked25ms enters this branch.
    if (! setup.clip)
    {
        limiter.setUseSecondGainComputer (true);
        limiter.setGainComputerThreshold (-12.0);
        limiter.setGainComputerRatio (1.5);
    }
    limiter.setAttackForm (setup.attackForm);
    limiter.setReleaseMs (setup.releaseMs);
    limiter.setBusyRelease (setup.busy);

    const auto& input = programme();
    core::dsp::DspBuffer block;
    block.setSize (2, blockSize);
    for (auto _ : state)
    {
        for (int pos = 0; pos + blockSize <= framesPerIteration; pos += blockSize)
        {
            // Refilling the block from the programme keeps processed audio from being limited
            // again; the copy is part of the measured time. The limiter is not reset, so its state
            // runs on from one iteration to the next.
            for (int c = 0; c < 2; ++c)
                std::copy_n (input[static_cast<std::size_t> (c)].data() + pos, blockSize, block.getWritePointer (c));
            limiter.process (block, true);
            benchmark::DoNotOptimize (block.getReadPointer (0));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * framesPerIteration);
    state.SetLabel ("time = one second of stereo audio; items = stereo frames");
}

void ClipUnlinked25ms (benchmark::State& state) { runLimiter (state, {}); }
void ClipLinked25ms (benchmark::State& state) { runLimiter (state, { .link = true }); }
// At 48 kHz this look-ahead is about 139.9 samples, against 1200 in the 25 ms cases.
void ClipLinkedFast2_9ms (benchmark::State& state) { runLimiter (state, { .lookAheadMs = 2.9138322f, .link = true }); }
void CompressorLinked25ms (benchmark::State& state) { runLimiter (state, { .link = true, .clip = false }); }
void ClipCurvedShapedBusy25ms (benchmark::State& state)
{
    runLimiter (state, { .link = true, .attackForm = 2, .releaseMs = 80.0f, .busy = 60.0f });
}
} // namespace

BENCHMARK (ClipUnlinked25ms)->Arg (16)->Arg (64)->Unit (benchmark::kMillisecond);
BENCHMARK (ClipLinked25ms)->Arg (16)->Arg (64)->Unit (benchmark::kMillisecond);
BENCHMARK (ClipLinkedFast2_9ms)->Arg (64)->Unit (benchmark::kMillisecond);
BENCHMARK (CompressorLinked25ms)->Arg (64)->Unit (benchmark::kMillisecond);
BENCHMARK (ClipCurvedShapedBusy25ms)->Arg (64)->Unit (benchmark::kMillisecond);
