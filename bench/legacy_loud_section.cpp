// The first edition's Loud section on 48 kHz stereo noise driven 12 dB into the ceiling, per
// second of audio: the oversampled and the base-rate limiter alone, the clip stage, the alignment
// delay with the downsampling, and the whole section (up path, drive and oversampled limiter,
// clip, alignment and downsampling, base limiter, true-peak stage), at 4x and 8x, with `truePeak`
// off and on, at host blocks of 64 and 512. The up path in front of the whole section is the
// engine's channel resamplers called once per block, as the upsampling stage calls them.
//
// Arguments: block size, factorLog2, truePeak (the true-peak stage only matters to the whole
// section). One iteration processes one host block; the input is refilled every iteration.

#include "StereoBlockBench.h"

#include "editor/resources/BinaryData.h"
#include "legacy/core/SpecWrapper.h"
#include "legacy/tessel/LoudSection.h"
#include "legacy/tessel/Processors.h"
#include "legacy/tessel/params/Parameters.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>

namespace
{
constexpr double rate = 48000.0;
using core::dsp::DspBuffer;
using tessel2_legacy_tessel::LoudBlock;
using tessel2_legacy_tessel::Processors;

struct Bench
{
    // factorLog2 is 2 for 4x or 3 for 8x; the trailing 0 is the quality. The initialiser may use
    // spec and parameters because they are declared before engine.
    Bench (int blockSize, std::uint64_t factorLog2)
        : engine (std::make_unique<Processors> (spec, &parameters, BinaryData::NS10NEWShort_wav,
                                                static_cast<std::uint64_t> (BinaryData::NS10NEWShort_wavSize), BinaryData::phone_wav,
                                                static_cast<std::uint64_t> (BinaryData::phone_wavSize), factorLog2, 0))
    {
        juce::RangedAudioParameter& peakLevel = *parameters.peakLevel;
        // setValue() expects 0 to 1, so the value 12 is converted through the parameter's own
        // range. It is set before reset() so that the engine starts with it.
        peakLevel.setValue (peakLevel.convertTo0to1 (12.0f));
        spec->update (rate, blockSize, 2);
        engine->reset();
        engine->updateLatency();
        // Read from the prepared engine rather than computed from factorLog2, so the buffers fit
        // the factor it really uses.
        const int factor = engine->upsamplingEngine->getFactor();
        // The whole section starts from this noise at full scale and applies its own drive. The
        // benchmarks of single oversampled stages skip that step, so their source is already at a
        // peak of 4: 20 * log10 (4) is about 12 dB.
        base = noise (blockSize, 1.0f);
        oversampledSource = noise (blockSize * factor, 4.0f); // 12 dB over full scale
        main.setSize (2, blockSize);
        oversampledWork.setSize (2, blockSize * factor);
    }

    // The generator is seeded anew on each call, so equal lengths give the same pattern at
    // different levels. The channels are filled one after the other from one sequence and
    // therefore differ.
    static DspBuffer noise (int n, float peak)
    {
        DspBuffer b;
        b.setSize (2, n);
        std::mt19937 random (3);
        std::uniform_real_distribution<float> u (-peak, peak);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                b.getWritePointer (ch)[i] = u (random);
        return b;
    }

    static void refill (const DspBuffer& source, const DspBuffer& work)
    {
        for (int ch = 0; ch < 2; ++ch)
            std::copy_n (source.getReadPointer (ch), source.getNumSamples(), work.getWritePointer (ch));
    }

    // Turns main into oversampled audio and returns the used part of the engine's own buffer. The
    // next call fills that same buffer again, so finish with the result first.
    DspBuffer upsample()
    {
        auto& up = *engine->upsamplingEngine;
        const int n = main.getNumSamples();
        for (int ch = 0; ch < 2; ++ch)
        {
            // The resampler works on doubles, so the float block is widened into the engine's
            // double buffer first.
            double* d = up.doubleBuffer.getWritePointer (ch);
            const float* x = main.getReadPointer (ch);
            for (int i = 0; i < n; ++i)
                d[i] = x[i];
            const double* out = nullptr;
            // The resampler points out at its result and returns the number of samples there.
            // Exactly that many are narrowed to float for the stages that follow.
            const int produced = up.upsamplers[ch]->process (d, n, out);
            float* o = up.oversampledBuffer.getWritePointer (ch);
            for (int i = 0; i < produced; ++i)
                o[i] = static_cast<float> (out[i]);
        }
        // The length follows from the factor: 64 samples at 4x give 256, and 512 at 8x give 4096.
        return up.oversampledBuffer.getChannelRange (0, 2).getSubRange (0, n * up.getFactor());
    }

    // Keep this order: engine is built from spec and parameters and must be destroyed before them.
    std::shared_ptr<tessel2_legacy_core::SpecWrapper> spec = std::make_shared<tessel2_legacy_core::SpecWrapper>();
    tessel2_legacy_tessel::params::Parameters parameters;
    std::unique_ptr<Processors> engine;
    DspBuffer base, oversampledSource, main, oversampledWork;
};

// Registers every combination of block size and factor: four rows, or eight when the true-peak
// stage is switched both off and on. Without it the third argument is still present, as 0, so the
// rows keep the same columns.
void args (benchmark::internal::Benchmark* b, bool withTruePeak)
{
    for (const int block : { 64, 512 })
        for (const int factorLog2 : { 2, 3 })
            for (int truePeak = 0; truePeak <= (withTruePeak ? 1 : 0); ++truePeak)
                b->Args ({ block, factorLog2, truePeak });
    b->ArgNames ({ "block", "factorLog2", "truePeak" });
}

void BM_OversampledLimiter (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    Bench b (blockSize, static_cast<std::uint64_t> (state.range (1)));
    for (auto _ : state)
    {
        // The limiter works in place, so without a refill it would get its own limited output in
        // the next pass and have less and less to do.
        Bench::refill (b.oversampledSource, b.oversampledWork);
        b.engine->oversampledLimiter.process (b.oversampledWork);
        benchmark::DoNotOptimize (b.oversampledWork.getReadPointer (0)[0]);
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}
// Apply() passes just the benchmark, so the lambda supplies the second argument of args().
BENCHMARK (BM_OversampledLimiter)->Apply ([] (benchmark::internal::Benchmark* b) { args (b, false); });

void BM_BaseLimiter (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    Bench b (blockSize, static_cast<std::uint64_t> (state.range (1)));
    // The base noise in Bench peaks at 1, so this limiter gets its own input at a peak of 4 to
    // have something to reduce.
    const auto hot = Bench::noise (blockSize, 4.0f);
    for (auto _ : state)
    {
        Bench::refill (hot, b.main);
        b.engine->baseLimiter.process (b.main);
        benchmark::DoNotOptimize (b.main.getReadPointer (0)[0]);
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}
BENCHMARK (BM_BaseLimiter)->Args ({ 64 })->Args ({ 512 })->ArgNames ({ "block" });

void BM_ClipStage (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    Bench b (blockSize, static_cast<std::uint64_t> (state.range (1)));
    // The same values as in BM_WholeLoudSection, with the last one, the true-peak switch there,
    // fixed to off.
    const LoudBlock block { nullptr, false, true, false };
    for (auto _ : state)
    {
        Bench::refill (b.oversampledSource, b.oversampledWork);
        b.engine->loudSection.clip (b.oversampledWork, block);
        benchmark::DoNotOptimize (b.oversampledWork.getReadPointer (0)[0]);
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}
BENCHMARK (BM_ClipStage)->Apply ([] (benchmark::internal::Benchmark* b) { args (b, false); });

void BM_AlignmentAndDownsampling (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    Bench b (blockSize, static_cast<std::uint64_t> (state.range (1)));
    for (auto _ : state)
    {
        Bench::refill (b.oversampledSource, b.oversampledWork);
        // Reads the oversampled block and delivers the result at the host rate in main, which is
        // why main itself is not refilled here.
        b.engine->loudSection.alignAndDownsample (b.oversampledWork, b.main);
        benchmark::DoNotOptimize (b.main.getReadPointer (0)[0]);
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}
BENCHMARK (BM_AlignmentAndDownsampling)->Apply ([] (benchmark::internal::Benchmark* b) { args (b, false); });

void BM_WholeLoudSection (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    Bench b (blockSize, static_cast<std::uint64_t> (state.range (1)));
    // The third benchmark argument becomes the last field, which turns the true-peak stage on or
    // off.
    const LoudBlock block { nullptr, false, true, state.range (2) != 0 };
    auto& loud = b.engine->loudSection;
    for (auto _ : state)
    {
        Bench::refill (b.base, b.main);
        const auto oversampled = b.upsample();
        // Clipping depends on what driveAndLimit() returns. The separate clip benchmark calls it
        // unconditionally, so the single figures need not add up to this one.
        if (loud.driveAndLimit (oversampled, block))
            loud.clip (oversampled, block);
        // From here on the signal is in main at the host rate. The base limiter must come after
        // this step, and the true-peak stage last, so that it sees the final level.
        loud.alignAndDownsample (oversampled, b.main);
        loud.limitBase (b.main, block);
        loud.limitTruePeak (b.main, block);
        benchmark::DoNotOptimize (b.main.getReadPointer (0)[0]);
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}
BENCHMARK (BM_WholeLoudSection)->Apply ([] (benchmark::internal::Benchmark* b) { args (b, true); });
} // namespace
