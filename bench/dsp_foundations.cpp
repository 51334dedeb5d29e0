// Cost of the DSP foundations per 64-sample stereo block: smoothers, delay lines, scratch pools.

#include "dsp/dynamics/AllpassFractionalDelay.h"
#include "dsp/dynamics/DelayLine.h"
#include "dsp/filters/BufferPoolCollection.h"
#include "dsp/filters/DBSmoother.h"
#include "dsp/filters/SmoothValue.h"
#include "dsp/filters/SpecWrapper.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace
{
constexpr int blockSize = 64;
constexpr double sampleRate = 48000.0;

// Called once by each benchmark that needs a spec, before its timed loop, so pools added to one
// spec are not shared with another benchmark.
std::shared_ptr<core::SpecWrapper> makeSpec()
{
    return std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
}

// The right channel runs seven samples ahead of the left: at i = 0 the left holds sin(0) = 0 and
// the right sin(0.07). The two channels therefore differ, and the signal is the same on every run.
core::dsp::DspBuffer makeBlock()
{
    core::dsp::DspBuffer block;
    block.setSize (2, blockSize);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < blockSize; ++i)
            block.getWritePointer (c)[i] = std::sin (0.01f * static_cast<float> (i + 7 * c));
    return block;
}

// Counts frames, not channel samples: an iteration adds 64 items although it handles 128 floats.
// Call it after the timed loop, when the iteration count is final.
void finish (benchmark::State& state)
{
    state.SetItemsProcessed (state.iterations() * blockSize);
    state.SetLabel ("items = stereo sample frames");
}

// A 30 ms ramp kept moving: every block takes one value per sample.
void SmoothValuePerSample (benchmark::State& state)
{
    auto spec = makeSpec();
    core::SmoothValue smoother (spec, 0.03f);
    auto block = makeBlock();
    smoother.setTargetValue (0.0f);
    int n = 0;
    for (auto _ : state)
    {
        // The target flips only once the previous ramp has ended: n = 1 aims at 1, n = 2 at 0, and
        // so on. The test runs at block starts; 30 ms is 1440 samples, or 22.5 blocks, so a ramp
        // ending inside a block is followed by a new one at the next block.
        if (! smoother.isSmoothing())
            smoother.setTargetValue ((++n & 1) != 0 ? 1.0f : 0.0f);
        float* left = block.getWritePointer (0);
        float* right = block.getWritePointer (1);
        for (int i = 0; i < blockSize; ++i)
        {
            // Drawn once per frame and shared by both channels; a second call for the right
            // channel would advance the ramp twice as fast.
            const float g = smoother.getNextValue();
            left[i] *= g;
            right[i] *= g;
        }
        // Together with the clobber below, this makes the compiler treat the samples as observed,
        // so the multiplications are not removed.
        benchmark::DoNotOptimize (left);
        benchmark::ClobberMemory();
    }
    finish (state);
}
BENCHMARK (SmoothValuePerSample);

// The per-block form: one value for the block, then skip the rest.
void SmoothValuePerBlock (benchmark::State& state)
{
    auto spec = makeSpec();
    core::SmoothValue smoother (spec, 0.03f);
    smoother.setTargetValue (0.0f);
    int n = 0;
    for (auto _ : state)
    {
        if (! smoother.isSmoothing())
            smoother.setTargetValue ((++n & 1) != 0 ? 1.0f : 0.0f);
        benchmark::DoNotOptimize (smoother.getNextValue());
        // One value taken plus 63 skipped moves the smoother by 64 samples, the same distance as
        // the per-sample benchmark covers in a block.
        smoother.skip (blockSize - 1);
    }
    finish (state);
}
BENCHMARK (SmoothValuePerBlock);

// range(0) = 1: the gain changes every block, so the ramp never ends; 0: steady gain.
void DBSmootherProcess (benchmark::State& state)
{
    auto spec = makeSpec();
    core::DBSmoother smoother (spec);
    auto block = makeBlock();
    const bool ramping = state.range (0) != 0;
    int n = 0;
    for (auto _ : state)
    {
        // When ramping, odd blocks ask for -0.5 dB and even ones for +0.5 dB, so consecutive
        // blocks never share a target.
        const float db = ramping ? ((++n & 1) != 0 ? -0.5f : 0.5f) : -3.0f;
        smoother.process (block, db);
        benchmark::ClobberMemory();
    }
    finish (state);
}
BENCHMARK (DBSmootherProcess)->Arg (0)->Arg (1)->ArgName ("ramping");

// range(0) = whole-sample delay.
void DelayLineStereo (benchmark::State& state)
{
    core::dsp::DelayLine line;
    // The capacity must cover the largest registered delay, 1500 samples.
    line.setMaximumDelayInSamples (2048);
    line.prepare (2);
    line.setDelay (static_cast<float> (state.range (0)));
    auto block = makeBlock();
    for (auto _ : state)
    {
        line.process (0, block.getReadPointer (0), block.getWritePointer (0), blockSize);
        line.process (1, block.getReadPointer (1), block.getWritePointer (1), blockSize);
        benchmark::ClobberMemory();
    }
    finish (state);
}
BENCHMARK (DelayLineStereo)->Arg (0)->Arg (3)->Arg (1500)->ArgName ("delay");

// range(0) = delay in hundredths of a sample.
void AllpassFractionalDelayStereo (benchmark::State& state)
{
    core::dsp::AllpassFractionalDelay delay;
    delay.setMaximumDelayInSamples (2048);
    delay.prepare (2);
    // Benchmark arguments are integers, hence the scaling: 130 gives 1.3 samples and 150025 gives
    // 1500.25, still below the 2048 maximum.
    delay.setDelay (static_cast<float> (state.range (0)) * 0.01f);
    auto block = makeBlock();
    for (auto _ : state)
    {
        delay.process (block, block);
        benchmark::ClobberMemory();
    }
    finish (state);
}
BENCHMARK (AllpassFractionalDelayStereo)->Arg (0)->Arg (130)->Arg (270)->Arg (150025)->ArgName ("delay_x100");

// Borrowing two scratch buffers by name and returning them, as a block routine does.
void BlockPoolBorrowAndReturn (benchmark::State& state)
{
    auto spec = makeSpec();
    spec->bufferPools->addBlockPool();
    auto& pools = *spec->bufferPools;
    for (auto _ : state)
    {
        const auto a = pools.acquire ("block");
        const auto b = pools.acquire ("block");
        benchmark::DoNotOptimize (a.pool->getBuffer (a).getWritePointer (0));
        // Each handle goes back to the pool it names, in reverse order of borrowing, so every
        // iteration starts with both buffers returned.
        b.pool->release (b);
        a.pool->release (a);
    }
    // Here an iteration is one item, so the frame count and label from finish() would not fit.
    state.SetItemsProcessed (state.iterations());
    state.SetLabel ("items = blocks");
}
BENCHMARK (BlockPoolBorrowAndReturn);
} // namespace
