// Cost of one tone band running matched second-order sections (mode 2) per second of stereo
// audio at 48 kHz, with one and with four sections, in the Fast chain's 16-sample and the Normal
// chain's 64-sample fixed blocks. The counter "cpu_per_audio_second" is the processing time one
// second of stereo input takes.

#include "bench/StereoBlockBench.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/tone/ToneBand.h"

#include <benchmark/benchmark.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <memory>

namespace
{
constexpr double sampleRate = 48000.0;

// state.range (0): sections (1 or 4); state.range (1): block length.
void toneBandSections (benchmark::State& state)
{
    const auto sections = static_cast<std::size_t> (state.range (0));
    const int blockSize = static_cast<int> (state.range (1));
    juce::ScopedNoDenormals noDenormals;

    Tessel2::ToneBand band (std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate));
    Tessel2::ToneBandSettings s;
    s.type = 2;
    s.designB.responseType = 5;
    s.designB.frequencyHz = 1000.0f;
    s.designB.q = 1.2f;
    s.designB.gainDb = 4.0f;
    band.updateSettings (s, sampleRate);
    if (sections == 4)
    {
        // A low shelf, two bells (coupled and state-matrix form) and a high shelf.
        band.setDesign (0, 6, 1, 0, 120.0f, 0.7f, 3.0f, 0.1f, 2.5650997f);
        band.setDesign (1, 5, 1, 0, 900.0f, 1.5f, -4.0f, 0.1f, 2.5650997f);
        band.setDesign (2, 5, 2, 0, 3500.0f, 2.0f, 2.5f, 0.1f, 2.5650997f);
        band.setDesign (3, 7, 1, 0, 10000.0f, 0.7f, -2.0f, 0.1f, 2.5650997f);
        band.sectionCount = band.activeSectionCount = 4;
    }

    auto block = t2bench::makeStereoTestBlock (blockSize);
    const auto source = t2bench::makeStereoTestBlock (blockSize);
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c) // filter fresh input each time, so the level stays put
            std::copy_n (source.getReadPointer (c), blockSize, block.getWritePointer (c));
        band.updateSettings (s, sampleRate); // what owners do every block: one comparison
        band.process (block);
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, blockSize, sampleRate);
}
} // namespace

BENCHMARK (toneBandSections)->ArgNames ({ "sections", "block" })->Args ({ 1, 16 })->Args ({ 1, 64 })->Args ({ 4, 16 })->Args ({ 4, 64 });
