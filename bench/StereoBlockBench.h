#pragma once

#include "dsp/filters/DspBuffer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

// What the block-processing benchmarks share: one reproducible stereo input block (noise over a
// slow sine, so filters see both broadband and tonal content) and the per-second-of-audio counter.
namespace t2bench
{
inline core::dsp::DspBuffer makeStereoTestBlock (int blockSize)
{
    core::dsp::DspBuffer block;
    block.setSize (2, blockSize);
    std::mt19937 rng (1);
    std::uniform_real_distribution<float> u (-0.5f, 0.5f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < blockSize; ++i)
            block.getWritePointer (c)[i] = u (rng) + std::sin (0.01f * static_cast<float> (i + 7 * c));
    return block;
}

/** Items are stereo sample frames; "cpu_per_audio_second" is the processing time one second of
    stereo input at `sampleRate` takes, for a benchmark whose iteration processes one block. */
inline void countStereoFrames (benchmark::State& state, int blockSize, double sampleRate)
{
    state.SetItemsProcessed (state.iterations() * blockSize);
    state.counters["cpu_per_audio_second"] =
        benchmark::Counter (blockSize / sampleRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel ("items = stereo sample frames");
}
} // namespace t2bench
