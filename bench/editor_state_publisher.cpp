// Cost of one editor state publisher tick on the message thread with every block present: a new
// meter record and reduction maxima, the reference status and telemetry, the gain-reduction
// frame, a new tonal curve, the limiter analysis, stereo and level records, and new input/output,
// reference and saturation spectra, so every writer runs and the payload is the largest a frame
// carries. The producers and the bridge are the tests' fakes, whose records are refilled with
// programme-like values before every tick; "allocations_per_tick" counts the heap allocations of
// the tick itself (JSON values, the packet, the descriptor).

#include "tests/processor/telemetry/PublisherFakes.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

namespace
{
std::atomic<std::uint64_t> allocationCount { 0 };
} // namespace

void* operator new (std::size_t size)
{
    allocationCount.fetch_add (1, std::memory_order_relaxed);
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }

namespace
{
void fillDb (float* values, std::size_t n, std::mt19937& random, float low, float high)
{
    std::uniform_real_distribution<float> u (low, high);
    for (std::size_t i = 0; i < n; ++i)
        values[i] = u (random);
}

void refill (t2test::PublisherFixture& f, std::uint64_t tick, std::mt19937& random)
{
    auto& s = f.sources;
    Tessel2::MeterSnapshotRecord meter;
    meter.sequence = tick;
    meter.valid = true;
    for (auto* r : { &meter.input, &meter.output })
    {
        fillDb (&r->peakHoldDb, 1, random, -12.0f, -0.1f);
        fillDb (r->channelPeakDb.data(), 2, random, -12.0f, -0.1f);
        fillDb (r->channelTruePeakDb.data(), 2, random, -12.0f, 0.5f);
        fillDb (r->rmsDb.data(), 4, random, -30.0f, -8.0f);
        r->integratedLufs = -14.0f;
        r->shortTermLufs = -13.0f;
        r->momentaryLufs = -12.0f;
    }
    s.meter = meter;
    fillDb (s.maxima.data(), 8, random, 0.0f, 6.0f);

    Tessel2::ReferenceAudio::TelemetryRecord ref;
    ref.readouts = meter.output;
    ref.counter = tick;
    ref.valid = true;
    s.newReferenceTelemetry = ref;

    s.plc = Tessel2::PlcTelemetryFrame { 25.0f, true, -1.0f, true, tick, 0 };
    Tessel2::StereoRecord stereo;
    fillDb (stereo.left.data(), 64, random, -1.0f, 1.0f);
    fillDb (stereo.right.data(), 64, random, -1.0f, 1.0f);
    stereo.pointCount = 64;
    stereo.revision = tick;
    s.normalStereo = stereo;
    s.normalLevel = Tessel2::LevelRecord { .valid = true, .sequence = tick };

    for (auto* spectrum : { &s.spectrum, &s.referenceSpectrum })
    {
        if (! *spectrum)
            *spectrum = Tessel2::SpectrumTelemetryFrame {};
        fillDb ((*spectrum)->firstDb.data(), 512, random, -96.0f, 12.0f);
        fillDb ((*spectrum)->secondDb.data(), 512, random, -96.0f, 12.0f);
        (*spectrum)->revision = tick;
        (*spectrum)->valid = true;
    }
    if (! s.saturation)
        s.saturation = Tessel2::SaturationTelemetryFrame {};
    fillDb (s.saturation->responseDb.data(), 512, random, -60.0f, 0.0f);
    s.saturation->revision = tick;
    s.saturation->valid = true;
    Tessel2::TonalResponseCurve tonal;
    fillDb (tonal.db.data(), 512, random, -6.0f, 6.0f);
    fillDb (tonal.phaseY.data(), 512, random, 0.0f, 1.0f);
    tonal.valid = true;
    s.newTonal = tonal;
    s.statusRevision = tick / 30; // the reference status changes now and then

    f.editor.published.clear();
    f.editor.hostFrames.clear();
    f.editor.paramFrames.clear();
}

void BM_PublisherTickAllBlocks (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    std::mt19937 random (11);
    t2test::PublisherFixture f;
    f.editor.gainReductionView = true;
    Tessel2::GainReductionSnapshot gr;
    gr.payload.assign (4096, 0x3f);
    f.editor.snapshot = gr;
    for (int i = 0; i < 48; ++i)
        f.editor.parameters.emplace_back ("param" + juce::String (i), 0.5f);

    std::uint64_t tick = 1;
    std::uint64_t allocations = 0;
    std::uint64_t ticks = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        refill (f, tick++, random);
        f.editor.parameters[tick % 48].second = static_cast<float> (tick % 100) / 100.0f;
        const auto before = allocationCount.load (std::memory_order_relaxed);
        state.ResumeTiming();

        f.publisher.tick();

        state.PauseTiming();
        allocations += allocationCount.load (std::memory_order_relaxed) - before;
        ++ticks;
        benchmark::DoNotOptimize (f.editor.published.data());
        state.ResumeTiming();
    }
    state.counters["allocations_per_tick"] = static_cast<double> (allocations) / static_cast<double> (ticks);
    state.counters["payload_bytes"] = static_cast<double> (f.editor.telemetryFrames().back()->payload.size());
}
BENCHMARK (BM_PublisherTickAllBlocks)->Unit (benchmark::kMicrosecond);
} // namespace
