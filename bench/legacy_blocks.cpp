// The first edition's small blocks on 48 kHz stereo: the state-variable bell, the three-lane
// one-pole smoother, the sample delay, the DC blocker, a ramping save-point smoother, and one
// borrow and return of a pool buffer.
#include "StereoBlockBench.h"

#include "legacy/core/SpecWrapper.h"
#include "legacy/core/dsp/BufferPool.h"
#include "legacy/core/dsp/BufferPoolCollection.h"
#include "legacy/core/dsp/DCFilter.h"
#include "legacy/core/dsp/LinearOnePole.h"
#include "legacy/core/dsp/SVFilter.h"
#include "legacy/core/dsp/SampleDelay.h"
#include "legacy/core/dsp/SavePointSmoother.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

namespace
{
// Used both for the spec and for counting frames, so the filters and the reported figures refer to
// the same rate.
constexpr double rate = 48000.0;

// Gives each benchmark a stereo spec of its own, so that no block sees the settings of another.
// The result is shared because the blocks take the pointer in their constructors.
std::shared_ptr<tessel2_legacy_core::SpecWrapper> makeSpec (int blockSize)
{
    auto spec = std::make_shared<tessel2_legacy_core::SpecWrapper>();
    spec->update (rate, blockSize, 2);
    return spec;
}

/** Copies the source block into the work block, so that every iteration filters fresh input. */
void refill (const core::dsp::DspBuffer& source, const core::dsp::DspBuffer& work)
{
    // The length comes from the source, so work must hold at least as many samples. The copy runs
    // inside the timed loops and is part of the reported figures.
    for (int ch = 0; ch < 2; ++ch)
        std::copy_n (source.getReadPointer (ch), source.getNumSamples(), work.getWritePointer (ch));
}

void LegacySVFilterBellStereo (benchmark::State& state)
{
    // Denormals are flushed to zero on this thread while the object lives. Without it, decaying
    // values in a recursive filter could become denormal and slow the arithmetic down.
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = makeSpec (blockSize);
    // A filter takes one sample at a time and keeps its history, so each channel needs its own.
    tessel2_legacy_core::dsp::SVFilter left (spec), right (spec);
    for (auto* f : { &left, &right })
    {
        // Both channels get the same settings before the loop, so setting them up is not timed and
        // the two filters do equal work.
        f->setType (4);
        f->setQ (0.525);
        f->setCutoff (207.33);
        f->setGainDb (-0.5);
    }
    const auto source = t2bench::makeStereoTestBlock (blockSize);
    auto work = t2bench::makeStereoTestBlock (blockSize);
    for (auto _ : state)
    {
        refill (source, work);
        tessel2_legacy_core::dsp::SVFilter* filters[] { &left, &right };
        for (int ch = 0; ch < 2; ++ch)
        {
            // The left channel is filtered to its end before the right one starts; the pointer
            // array picks the filter that belongs to the channel.
            float* x = work.getWritePointer (ch);
            for (int i = 0; i < blockSize; ++i)
                x[i] = static_cast<float> (filters[ch]->tickBell (x[i]));
        }
        // Handing over the last sample keeps the compiler from dropping the filtering as unused.
        // It needs a block of at least one sample.
        benchmark::DoNotOptimize (work.getReadPointer (1)[blockSize - 1]);
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}

void LegacyLinearOnePoleStereoGains (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = makeSpec (blockSize);
    // One object holds three independent lanes, all with the same cutoff. The loop ticks each lane
    // once per frame.
    tessel2_legacy_core::dsp::LinearOnePole<3> smoother (spec);
    for (std::size_t lane = 0; lane < 3; ++lane)
        smoother.setCutoff (lane, 50.0);
    const auto source = t2bench::makeStereoTestBlock (blockSize);
    auto work = t2bench::makeStereoTestBlock (blockSize);
    for (auto _ : state)
    {
        refill (source, work);
        float* l = work.getWritePointer (0);
        float* r = work.getWritePointer (1);
        // Three smoothed gains (left, right, common) from a moving target, applied to the block.
        for (int i = 0; i < blockSize; ++i)
        {
            // Read from source because l is overwritten in this loop. A sample from -1 to 1 maps
            // to a target from 0 to 1: 0.5 gives 0.75 for the left and common lanes and 0.25 for
            // the right.
            const double target = 0.5 + 0.5 * static_cast<double> (source.getReadPointer (0)[i]);
            const double gl = smoother.tick (0, target), gr = smoother.tick (1, 1.0 - target), gc = smoother.tick (2, target);
            // Each channel takes its own gain times the common one. If the lanes had settled at
            // the targets 0.75, 0.25 and 0.75, the left factor would be 0.5625 and the right
            // 0.1875.
            l[i] = static_cast<float> (l[i] * gl * gc);
            r[i] = static_cast<float> (r[i] * gr * gc);
        }
        benchmark::DoNotOptimize (r[blockSize - 1]);
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}

void LegacySampleDelayStereo (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = makeSpec (blockSize);
    tessel2_legacy_core::dsp::SampleDelay delay (spec, 4096);
    // About 20.8 ms at 48 kHz and longer than either block size, so input from one block comes out
    // in a later one. The field is written first so that specChanged() runs with the new delay in
    // place.
    delay.delay = 1000;
    delay.specChanged();
    const auto source = t2bench::makeStereoTestBlock (blockSize);
    auto work = t2bench::makeStereoTestBlock (blockSize);
    for (auto _ : state)
    {
        refill (source, work);
        // The same buffer is input and output, so the delay is measured working in place.
        delay.process (work, work);
        benchmark::DoNotOptimize (work.getReadPointer (1)[blockSize - 1]);
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}

void LegacyDCFilterStereo (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = makeSpec (blockSize);
    tessel2_legacy_core::dsp::DCFilter left (spec), right (spec);
    const auto source = t2bench::makeStereoTestBlock (blockSize);
    auto work = t2bench::makeStereoTestBlock (blockSize);
    for (auto _ : state)
    {
        refill (source, work);
        // As with the bell, one filter per channel: tick() sees a single sample and cannot tell
        // the channels apart.
        tessel2_legacy_core::dsp::DCFilter* filters[] { &left, &right };
        for (int ch = 0; ch < 2; ++ch)
        {
            float* x = work.getWritePointer (ch);
            for (int i = 0; i < blockSize; ++i)
                x[i] = filters[ch]->tick (x[i]);
        }
        benchmark::DoNotOptimize (work.getReadPointer (1)[blockSize - 1]);
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}

void LegacySavePointSmootherRampStereo (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = makeSpec (blockSize);
    tessel2_legacy_core::dsp::SavePointSmoother<float> smoother (spec);
    const auto source = t2bench::makeStereoTestBlock (blockSize);
    auto work = t2bench::makeStereoTestBlock (blockSize);
    // Flipped before use, so the first target is 1.0 and the next 0.25. A 10 ms ramp is 480
    // samples at 48 kHz: blocks of 512 get a new target each time, blocks of 64 about every eighth
    // block.
    bool up = false;
    for (auto _ : state)
    {
        refill (source, work);
        // A new target whenever the 10 ms ramp has ended, so that it is always ramping.
        if (! smoother.isSmoothing())
            smoother.setTargetValue ((up = ! up) ? 1.0f : 0.25f);
        smoother.save();
        float* l = work.getWritePointer (0);
        float* r = work.getWritePointer (1);
        for (int i = 0; i < blockSize; ++i)
        {
            // Drawn once per frame and used for both channels. A second call for the right channel
            // would advance the ramp twice as fast and give the channels different gains.
            const float g = smoother.getNextValue();
            l[i] *= g;
            r[i] *= g;
        }
        benchmark::DoNotOptimize (r[blockSize - 1]);
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}

void LegacyBufferPoolAcquireRelease (benchmark::State& state)
{
    // The block size is fixed here because the benchmark is registered without arguments.
    auto spec = makeSpec (512);
    spec->pools = std::make_unique<tessel2_legacy_core::dsp::BufferPoolCollection> (*spec);
    // The pool belongs to the collection and the collection to the spec, so spec must stay alive
    // while this reference is in use.
    auto& pool = spec->pools->addPool ("block", 10, -1.0);
    for (auto _ : state)
    {
        auto handle = pool.acquire();
        benchmark::DoNotOptimize (handle.index);
        // Returning the handle in the same pass keeps the number of free buffers steady, however
        // many iterations run. With a single thread, the figure shows the cost without contention.
        pool.release (handle);
    }
    state.SetItemsProcessed (state.iterations());
    state.SetLabel ("items = acquire plus release");
}
} // namespace

// Each Arg is a block size in samples, read back through state.range (0).
BENCHMARK (LegacySVFilterBellStereo)->Arg (64)->Arg (512);
BENCHMARK (LegacyLinearOnePoleStereoGains)->Arg (64)->Arg (512);
BENCHMARK (LegacySampleDelayStereo)->Arg (64)->Arg (512);
BENCHMARK (LegacyDCFilterStereo)->Arg (64)->Arg (512);
BENCHMARK (LegacySavePointSmootherRampStereo)->Arg (64)->Arg (512);
BENCHMARK (LegacyBufferPoolAcquireRelease);
