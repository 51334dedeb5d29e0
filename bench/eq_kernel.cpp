// The state-space EQ kernel: the coefficient worker's cost of one design, and the audio thread's
// cost of playing a set or direct sections.

#include "dsp/filters/eqkernel/EqSectionDesignDouble.h"
#include "dsp/filters/eqkernel/ModernSarkkaEqKernel.h"
#include "dsp/filters/eqkernel/SarkkaSection.h"
#include "dsp/filters/eqkernel/SectionStateSpace.h"

#include <benchmark/benchmark.h>

#include <cmath>

using namespace core::dsp::modern_filter_detail;
using Kernel = core::dsp::ModernSarkkaEqKernel<float, 20>;

namespace
{
// Used for the design, the discretisation and the kernel alike, so a set is played at the rate it
// was built for.
constexpr double sampleRate = 48000.0;

// Fixes gain and Q and leaves every other field at its default. The frequency therefore stays at
// its default too, unless the caller sets it as workerDesign does.
SarkkaEqDesign makeDesign (int family, int type, int order)
{
    SarkkaEqDesign d;
    d.family = family;
    d.responseType = type;
    d.order = order;
    d.gainDb = 6.0f;
    d.q = 1.2f;
    return d;
}

// Runs both stages of a design: analogue sections first, then their discretised state space. The
// cache is local and starts empty, so no call profits from an earlier elliptic prototype.
SarkkaStateSpaceSet designSet (const SarkkaEqDesign& design)
{
    EllipticPrototypeCacheDouble cache;
    std::array<PreciseAnalogSection, maximumEqSections> sections {};
    const int count = designEqSectionsDouble (design, cache, sections, sampleRate);
    // Only the first count entries of the fixed-size array were designed, so the span stops there.
    return buildSectionStateSpace (std::span (sections.data(), static_cast<std::size_t> (count)), design.halfTaps,
                                   design.quadratureIntervals, sampleRate);
}

/** One background design (sections and discretisation); state.range: family, type, order. */
void workerDesign (benchmark::State& state)
{
    auto design = makeDesign (static_cast<int> (state.range (0)), static_cast<int> (state.range (1)), static_cast<int> (state.range (2)));
    int i = 0;
    for (auto _ : state)
    {
        // Steps through 64 frequencies from 500 Hz to 500 + 37 * 63 = 2831 Hz and then repeats, so
        // neighbouring iterations never design the same filter.
        design.frequencyHz = 500.0f + 37.0f * static_cast<float> (i++ & 63);
        benchmark::DoNotOptimize (designSet (design));
    }
}
BENCHMARK (workerDesign)
    ->ArgNames ({ "family", "type", "order" })
    ->Args ({ 0, 5, 2 })  // bell: two states
    ->Args ({ 1, 0, 4 })  // Butterworth lowpass: four states
    ->Args ({ 1, 0, 8 })  // Butterworth lowpass: eight states
    ->Args ({ 5, 0, 6 })  // elliptic lowpass: modulus search, six states
    ->Unit (benchmark::kMicrosecond);

/** A stereo block of 512 samples through a playing set; state.range: family, type, order. */
void playSet (benchmark::State& state)
{
    const auto design = makeDesign (static_cast<int> (state.range (0)), static_cast<int> (state.range (1)), static_cast<int> (state.range (2)));
    Kernel kernel;
    // Designing and installing happen before the loop, which leaves only playback in the measured
    // time.
    kernel.installDesign (designSet (design), design, sampleRate);
    core::dsp::DspBuffer block;
    block.setSize (2, 512);
    for (int ch = 0; ch < 2; ++ch)
        for (int n = 0; n < 512; ++n)
            block.getWritePointer (ch)[n] = static_cast<float> (0.1 * std::sin (0.01 * n + ch));
    for (auto _ : state)
    {
        kernel.process (block);
        benchmark::ClobberMemory();
    }
    // Items are sample frames: 512 per iteration, although two channels are filtered.
    state.SetItemsProcessed (state.iterations() * 512);
}
BENCHMARK (playSet)->ArgNames ({ "family", "type", "order" })->Args ({ 0, 5, 2 })->Args ({ 1, 0, 4 })->Args ({ 1, 0, 8 });

/** A stereo block of 512 samples through four direct sections. */
void playDirectSections (benchmark::State& state)
{
    Kernel kernel;
    // 1 kHz as an angle per sample, about 0.131 radians at 48 kHz.
    const double w = 2.0 * 3.14159265358979 * 1000.0 / sampleRate;
    // The two quadratics differ only in their middle coefficient, 1.4 w against 0.7 w. That is a
    // ratio of two, or about 6 dB, at w.
    const auto analog = makeSecondOrderSection (1.0f, static_cast<float> (1.4 * w), static_cast<float> (w * w), 1.0f,
                                                static_cast<float> (0.7 * w), static_cast<float> (w * w));
    std::array<SarkkaSection, 4> records {};
    // One section is designed once and copied to all four places.
    records.fill (designSarkkaSection (analog, 12, 10, sampleRate));
    kernel.useDirectSections (records);
    core::dsp::DspBuffer block;
    block.setSize (2, 512);
    for (auto _ : state)
    {
        kernel.process (block);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * 512);
}
BENCHMARK (playDirectSections);

// Times the matrix exponential alone; the sections and the continuous system are built once
// beforehand.
void matrixExponential8 (benchmark::State& state)
{
    EllipticPrototypeCacheDouble cache;
    std::array<PreciseAnalogSection, maximumEqSections> sections {};
    const int count = designEqSectionsDouble (makeDesign (1, 0, 8), cache, sections, sampleRate);
    const auto system = buildContinuousStateSpace (std::span (sections.data(), static_cast<std::size_t> (count)), sampleRate);
    // An eight-state system has an 8 by 8 matrix, hence 64 entries.
    std::array<double, 64> result {};
    for (auto _ : state)
    {
        // The step is one sample period, 1/48000 s.
        matrixExponential (system.a, system.order, 1.0 / sampleRate, result);
        benchmark::DoNotOptimize (result);
    }
}
BENCHMARK (matrixExponential8);
} // namespace
