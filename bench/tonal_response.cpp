// The tonal response thread's computations, and a mode-7 tone band's processing cost.

#include "processor/tonal/FrequencyResponseProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using Response = Tessel2::Processor::FrequencyResponseProcessor;

// Curve computation and band processing are timed separately. The curve benchmarks start from this
// common request and call computeCurve directly on the benchmark thread, reusing one Curve:
// changing a tone setting makes the static part run again, while changing only a band gain leaves
// the cached part in use. The tone band benchmarks push noise through a single band, after waiting
// for the prepared set where one is wanted.
Response::Request baseRequest (bool sixBands)
{
    Response::Request r;
    r.active = true;
    r.sampleRate = 48000.0;
    r.settings.chainSampleRate = 48000.0;
    r.settings.bypass = false;
    r.settings.sixBandTone = sixBands;
    r.settings.tone = { true, true, true, 3.0f, -2.0f, 1.5f, 1200.0f, 0.5f };
    r.settings.tape.amount = 0.5f;
    r.settings.dcFilter = true;
    return r;
}

// The impulse, the tone realisation, Clean, tape and the FFT: a settings change every iteration.
void staticCurve (benchmark::State& state, bool sixBands)
{
    // Flushes denormals to zero, as decaying filter tails could otherwise reach them and slow the
    // arithmetic.
    juce::ScopedNoDenormals noDenormals;
    Response thread ([] { return false; }); // never computes on its own
    auto request = baseRequest (sixBands);
    auto curve = std::make_unique<Response::Curve>();
    int i = 0;
    for (auto _ : state)
    {
        // Steps through 3.01, 3.02 up to 3.99, then 3.00 at the hundredth call, so two consecutive
        // requests always differ and the previous result cannot be reused.
        request.settings.tone.low = 3.0f + 0.01f * static_cast<float> (++i % 100);
        thread.computeCurve (request, *curve);
        benchmark::DoNotOptimize (curve->db.data());
    }
}
void BM_StaticCurveSixBands (benchmark::State& state) { staticCurve (state, true); }
void BM_StaticCurveStateSpace (benchmark::State& state) { staticCurve (state, false); }
BENCHMARK (BM_StaticCurveSixBands)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_StaticCurveStateSpace)->Unit (benchmark::kMillisecond);

// One analytic pass over a cached static curve: DC filter, eight dynamic bands, both crossovers.
void BM_AnalyticPass (benchmark::State& state)
{
    Response thread ([] { return false; });
    auto request = baseRequest (false);
    request.dynamicEqOn = true;
    for (int b = 0; b < 8; ++b)
    {
        const auto i = static_cast<std::size_t> (b);
        request.bandEnabled[i] = true;
        // Squared spacing spreads the bands from 100 Hz over 400 and 900 up to 6400 Hz.
        request.bandFrequencyHz[i] = 100.0f * static_cast<float> (b + 1) * static_cast<float> (b + 1);
        request.bandGainDb[i] = -3.0f;
        request.bandQ[i] = 2.0f;
    }
    request.crossoverAOn = request.crossoverBOn = true;
    request.mixA = 0.8f;
    request.gainsA = { 0.6f, 0.7f, 1.3f, 1.2f, 0.9f, 1.0f };
    request.gainsB = { 1.1f, 1.0f, 0.8f, 0.9f, 1.4f, 1.3f };
    auto curve = std::make_unique<Response::Curve>();
    thread.computeCurve (request, *curve); // fills the cache
    for (auto _ : state)
    {
        // Toggles between -3 and -5 dB, so every request is new while its settings, and with them
        // the static curve, stay the same.
        request.bandGainDb[0] = request.bandGainDb[0] > -4.0f ? -5.0f : -3.0f;
        thread.computeCurve (request, *curve);
        benchmark::DoNotOptimize (curve->db.data());
    }
}
BENCHMARK (BM_AnalyticPass)->Unit (benchmark::kMicrosecond);

// One second of 48 kHz stereo through a mode-7 band: an eight-state set from the worker, or a
// bank of four sections, at the given block size.
void mode7Band (benchmark::State& state, int prepared)
{
    juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    auto band = std::make_unique<Tessel2::ToneBand> (std::make_shared<core::SpecWrapper> (blockSize, 2, 48000.0));
    band->sampleRate = 48000.0;
    Tessel2::ToneBandSettings s;
    s.type = 7;
    s.kernelBand.family = 1;
    s.kernelBand.response = 0;
    s.kernelBand.order = 8; // four second-order sections: eight states
    s.kernelBand.frequencyHz = 3000.0f;
    s.kernelPreferPrepared = prepared;
    // Derived from the same settings the band gets, so it can be compared with the design the
    // kernel has active.
    const auto request = Tessel2::ToneBand::kernelRequestFor (s);
    band->applySettings (s);
    if (prepared == 1)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        // The set is made on another thread, so its arrival is polled every 5 ms for at most 10
        // seconds, with the settings applied again after each wait. The steady clock keeps the
        // limit independent of changes to the system time.
        while (! band->sarkkaKernel.isActiveDesign (request, 48000.0) && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
            band->applySettings (s);
        }
        // The loop also ends on the time limit, so the design is checked once more; otherwise the
        // timings could belong to a different realisation than the benchmark's name says.
        if (! band->sarkkaKernel.isActiveDesign (request, 48000.0))
        {
            state.SkipWithError ("the worker did not deliver the set");
            return;
        }
    }

    std::vector<float> left (static_cast<std::size_t> (blockSize)), right (left.size());
    juce::Random random (7);
    for (auto _ : state)
    {
        // Both registered block sizes divide 48000 (3000 blocks of 16, 750 of 64). A size that
        // does not would run past one second, as the last block is always processed whole.
        for (int done = 0; done < 48000; done += blockSize)
        {
            // The band works in place, so the buffers are refilled for each block; otherwise it
            // would filter its own output again and again. Samples lie from -0.5 to just below
            // 0.5. Generating them is inside the timed loop and adds the same work per sample to
            // both variants.
            for (std::size_t n = 0; n < left.size(); ++n)
            {
                left[n] = random.nextFloat() - 0.5f;
                right[n] = random.nextFloat() - 0.5f;
            }
            float* table[] { left.data(), right.data() };
            core::dsp::DspBuffer view (table, 2, blockSize);
            band->process (view);
        }
        benchmark::DoNotOptimize (left.data());
    }
    state.SetLabel ("per second of 48 kHz stereo");
}
void BM_Mode7SlotEightStates (benchmark::State& state) { mode7Band (state, 1); }
void BM_Mode7BankFourSections (benchmark::State& state) { mode7Band (state, 0); }
BENCHMARK (BM_Mode7SlotEightStates)->Arg (16)->Arg (64)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Mode7BankFourSections)->Arg (16)->Arg (64)->Unit (benchmark::kMillisecond);
} // namespace
