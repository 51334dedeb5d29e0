// Cost of designing one filter section, per design path.

#include "dsp/filters/design/SecondOrderDesign.h"
#include "dsp/filters/design/SectionDesigner.h"
#include "dsp/filters/design/ShelfDesigns.h"
#include "dsp/filters/design/SvfConversions.h"

#include <benchmark/benchmark.h>

using namespace core::dsp::modern_filter_detail;

namespace
{
constexpr double sampleRate = 48000.0;

/** Frequencies to cycle through, so that every iteration designs a new section. */
float nextFrequency (int& i)
{
    i = (i + 1) & 63;
    return 200.0f + 150.0f * static_cast<float> (i);
}

void designSecondOrderWarped (benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize (designSecondOrder (4, 0, 0, nextFrequency (i), 1.2f, 4.0f, sampleRate, 0.15f));
}
BENCHMARK (designSecondOrderWarped);

void designSecondOrderStateSpace (benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize (designSecondOrder (4, 0, 1, nextFrequency (i), 1.2f, 4.0f, sampleRate, 0.15f));
}
BENCHMARK (designSecondOrderStateSpace);

/** designSections for one family, method and response type (state.range: family, method, type). */
void designFamilySection (benchmark::State& state)
{
    FilterDesignSpec spec;
    spec.family = static_cast<int> (state.range (0));
    spec.method = static_cast<int> (state.range (1));
    spec.responseType = static_cast<int> (state.range (2));
    spec.gainDb = 4.0f;
    spec.passbandRippleDb = 1.0f;
    EllipticPrototypeCache cache;
    int i = 0;
    for (auto _ : state)
    {
        spec.frequencyHz = nextFrequency (i);
        benchmark::DoNotOptimize (designSections (spec, &cache, sampleRate));
    }
}
BENCHMARK (designFamilySection)
    ->ArgNames ({ "family", "method", "type" })
    ->Args ({ 1, 2, 0 })  // Butterworth lowpass
    ->Args ({ 2, 2, 0 })  // Bessel lowpass (root finding, -3 dB search)
    ->Args ({ 3, 2, 1 })  // Chebyshev I highpass
    ->Args ({ 4, 2, 0 })  // Chebyshev II lowpass (-3 dB search)
    ->Args ({ 5, 2, 0 })  // elliptic lowpass, prototype from the cache
    ->Args ({ 1, 0, 7 })  // Butterworth high shelf, warp corrected
    ->Args ({ 0, 3, 0 })  // matched lowpass
    ->Args ({ 0, 3, 4 })  // matched bell
    ->Args ({ 0, 3, 6 })  // matched low shelf (second order)
    ->Args ({ 0, 1, 1 })  // transformed highpass (damping search)
    ->Args ({ 0, 1, 4 })  // transformed bell (prescribed Nyquist gain)
    ->Args ({ 0, 1, 6 }); // transformed low shelf

void designEllipticWithoutCache (benchmark::State& state)
{
    FilterDesignSpec spec;
    spec.family = 5;
    spec.method = 2;
    spec.passbandRippleDb = 1.0f;
    int i = 0;
    for (auto _ : state)
    {
        spec.selectivity = 1.5f + 0.01f * static_cast<float> (i);
        spec.frequencyHz = nextFrequency (i);
        benchmark::DoNotOptimize (designSections (spec, nullptr, sampleRate));
    }
}
BENCHMARK (designEllipticWithoutCache);

void designTransformedShelfWithShape (benchmark::State& state)
{
    FilterDesignSpec spec;
    spec.method = 1;
    spec.responseType = 6;
    spec.gainDb = 6.0f;
    spec.shelfShape = 1.3f; // not 1/sqrt 2: the corner is found by bisection
    int i = 0;
    for (auto _ : state)
    {
        spec.frequencyHz = nextFrequency (i);
        benchmark::DoNotOptimize (designSections (spec, nullptr, sampleRate));
    }
}
BENCHMARK (designTransformedShelfWithShape);

void designFirstOrderShelf (benchmark::State& state)
{
    ShelfDesignInput input { 1, 1000.0f, 6.0f, 0.9f, 1 };
    int i = 0;
    for (auto _ : state)
    {
        input.frequencyHz = nextFrequency (i);
        benchmark::DoNotOptimize (designShelf (input, sampleRate));
    }
}
BENCHMARK (designFirstOrderShelf);
} // namespace
