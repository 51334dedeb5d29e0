// Cost of the chain's saturation block (the Aura drive and the Thick stage, hand-off and power
// capture included) per second of stereo audio at 48 kHz: at the base rate in a Fast chain
// (16-sample blocks), and at 4x and 8x in a Normal and a Pristine chain (64-sample base blocks,
// so 256 and 512 oversampled samples per block), with "smooth" off and on and the Thick stage in
// each colour ("dense", "pure", "raise", "juice") at 80 % drive, Aura at 60 %. One iteration
// processes one block, refilled from a second of programme material at the block's rate;
// "cpu_per_audio_second" is the figure to read.

#include "ProgrammeMaterial.h"
#include "StereoBlockBench.h"
#include "chain/NormalProcessor.h"
#include "runtime/threads/MessageThreadDeleteQueue.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;

/** One second of programme at `rate`: two tones under a slow envelope with some noise. */
std::vector<std::vector<float>> programme (double rate)
{
    return t2bench::TwoPartialProgramme { rate, static_cast<std::size_t> (rate), 0.5, 0.4, 0.1, 0.8 }.make();
}

/** A sink that takes every slot, as the analyser does while the editor shows. */
class AcceptingSink final : public Tessel2::SaturationResidualTelemetrySink
{
public:
    std::int32_t acquireSlot (const core::dsp::DspBuffer& input, int, const void*, bool, bool) noexcept override
    {
        benchmark::DoNotOptimize (input.getReadPointer (0)[0]);
        return 1;
    }
    void commitSlot (std::int32_t, const core::dsp::DspBuffer&) noexcept override {}
    void commitDelayedSlot (std::int32_t, const core::dsp::DspBuffer& output) noexcept override
    {
        benchmark::DoNotOptimize (output.getReadPointer (0)[0]);
    }
    void abandonSlot (std::int32_t) noexcept override {}
};

constexpr float colourMood[] = { 0.0f, 0.25f, 0.5f, 0.75f };
constexpr const char* colourName[] = { "dense", "pure", "raise", "juice" };

void runBlock (benchmark::State& state, int choice)
{
    const juce::ScopedJuceInitialiser_GUI juce; // the message-thread delete queue lives here
    const juce::ScopedNoDenormals noDenormals;
    const int k = choice == 0 ? 0 : choice == 1 ? 2 : 3;
    const auto colour = static_cast<std::size_t> (state.range (0));
    const bool smooth = state.range (1) != 0;

    auto chain = Tessel2::NormalProcessor::createForTesting (choice, sampleRate, 2, false);
    AcceptingSink sink;
    chain->residualSink = &sink;
    chain->saturationCaptureWanted = true;
    auto& p = chain->sectionParams;
    p.toneOn = 1.0f;
    p.boxTone = 60.0f;
    p.thickMood = colourMood[colour];
    p.thickDrive = 80.0f;
    p.thickTone = 0.65f;
    p.smooth = smooth ? 1.0f : 0.0f;

    const int baseBlock = choice == 0 ? 16 : 64;
    const int n = baseBlock << k;
    core::dsp::DspBuffer block;
    block.setSize (2, n);
    const auto input = programme (sampleRate * (1 << k));
    const auto frames = static_cast<int> (input[0].size());
    auto& capture = chain->telemetry.grCapture;
    int offset = 0;
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            std::copy_n (input[static_cast<std::size_t> (c)].data() + offset, n, block.getWritePointer (c));
        offset = offset + 2 * n > frames ? 0 : offset + n;
        capture.start (true, baseBlock);
        chain->processSaturationBlock (block, k, true);
        capture.advance (false);
        benchmark::DoNotOptimize (block.getReadPointer (0)[0]);
    }
    t2bench::countStereoFrames (state, baseBlock, sampleRate);
    state.SetLabel (std::string (colourName[colour]) + (smooth ? ", smooth" : "") + "; items = stereo sample frames");
    chain.reset();
    for (int pass = 0; pass < 2; ++pass)
        core::threads::MessageThreadDeleteQueue::getInstance()->timerCallback();
}

void BM_SaturationBlockFast (benchmark::State& state) { runBlock (state, 0); }
void BM_SaturationBlockNormal4x (benchmark::State& state) { runBlock (state, 1); }
void BM_SaturationBlockPristine8x (benchmark::State& state) { runBlock (state, 2); }
} // namespace

BENCHMARK (BM_SaturationBlockFast)->ArgNames ({ "colour", "smooth" })->ArgsProduct ({ { 0, 1, 2, 3 }, { 0, 1 } });
BENCHMARK (BM_SaturationBlockNormal4x)->ArgNames ({ "colour", "smooth" })->ArgsProduct ({ { 0, 1, 2, 3 }, { 0, 1 } });
BENCHMARK (BM_SaturationBlockPristine8x)->ArgNames ({ "colour", "smooth" })->ArgsProduct ({ { 0, 1, 2, 3 }, { 0, 1 } });
