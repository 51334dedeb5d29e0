// Cost of one editor state publisher tick on the message thread.
//
// BM_PublisherTickAllBlocks: every block present: a new meter record and reduction maxima, the
// reference status and telemetry, the gain-reduction frame, a new tonal curve, the limiter
// analysis, stereo and level records, and new input/output, reference and saturation spectra, so
// every writer runs and the payload is the largest a frame carries. The producers and the bridge
// are the tests' fakes, whose records are refilled with programme-like values before every tick.
//
// BM_EditorTickOnAPreparedProcessor: the product's editor from createEditor over a processor
// prepared at 48 kHz with the product's chains, with its real web host (a view that only counts
// what it is sent) and its analysers, gain-reduction worker and tonal-response thread running.
// Between ticks the host's audio thread stands in with about 16 ms of programme material
// (alternately one and two 512-sample blocks) and the page acknowledges the frames; the tick
// also pays for the host frame that announces the frame (its JSON text and script).
//
// "allocations_per_tick" counts the heap allocations the tick makes on its own thread (JSON
// values, the packet, the descriptor, the announcement).

#include "bench/ProgrammeMaterial.h"
#include "runtime/json/Json.h"
#include "tests/processor/lifecycle/EditorTestSupport.h"
#include "tests/processor/telemetry/PublisherFakes.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>

namespace
{
// Counted per thread: the editor's background threads allocate on their own.
thread_local std::uint64_t allocationCount = 0;
} // namespace

void* operator new (std::size_t size)
{
    ++allocationCount;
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
        const auto before = allocationCount;
        state.ResumeTiming();

        f.publisher.tick();

        state.PauseTiming();
        allocations += allocationCount - before;
        ++ticks;
        benchmark::DoNotOptimize (f.editor.published.data());
        state.ResumeTiming();
    }
    state.counters["allocations_per_tick"] = static_cast<double> (allocations) / static_cast<double> (ticks);
    state.counters["payload_bytes"] = static_cast<double> (f.editor.telemetryFrames().back()->payload.size());
}
BENCHMARK (BM_PublisherTickAllBlocks)->Unit (benchmark::kMicrosecond);

/** A web view that shows nothing and keeps the size of the last script it was sent. */
class CountingView final : public semacro::BrowserView
{
public:
    explicit CountingView (std::size_t& bytes) : lastScriptBytes (bytes) {}
    juce::Component& getComponent() override { return component; }
    void goToURL (const juce::String&) override {}
    void evaluateJavascript (const juce::String& script) override { lastScriptBytes = script.getNumBytesAsUTF8(); }
    void setKeyboardCapture (bool) override {}
    void grabKeyboardFocus() override {}
    void giveAwayKeyboardFocus() override {}

    juce::Component component;
    std::size_t& lastScriptBytes;
};

void BM_EditorTickOnAPreparedProcessor (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    constexpr int block = 512;
    auto processor = std::make_unique<Tessel2::Processor>();
    std::size_t scriptBytes = 0;
    CountingView* view = nullptr;
    processor->testHooks.configureWebHost = [&] (Tessel2::WebHostServices& host) {
        host.services.flags = [] (const std::string&) { return false; };
        host.services.log = [] (const juce::String&) {};
        host.services.makeView = [&] (const semacro::WebViewOptions&) {
            auto made = std::make_unique<CountingView> (scriptBytes);
            view = made.get();
            return made;
        };
        host.showAlert = [] (const juce::MessageBoxOptions&, std::function<void (int)>) {};
    };
    processor->prepareToPlay (48000.0, block);
    // The other five chains come from the chain-preparation thread.
    for (int i = 0; i < 600 && processor->getChainsReadyGeneration() != processor->getPreparationGeneration(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));

    auto editor = t2test::openEditor (*processor);
    if (editor == nullptr || view == nullptr)
    {
        state.SkipWithError ("the editor could not be made");
        return;
    }
    auto& web = editor->getWebEditor();
    auto& host = web.getHost();
    web.setShowingForTest (true);
    view->pageFinished ("tessel2://app/index.html");
    const auto request = [&host] (const char* json) {
        semacro::ReqInfo info;
        info.request = Miro::Json::parse (json);
        host.handleRequestSafely (info);
    };
    request (R"({"action": "renderingStarted"})");
    request (R"({"action": "configureGainReduction", "zoom": 1, "width": 640, "pixelsPerUnit": 1, "enabled": true})");

    t2bench::TwoPartialProgramme programme;
    programme.frames = 48000 * 4;
    const auto material = programme.make();
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    std::size_t position = 0;
    const auto feed = [&] (int blocks) {
        for (int b = 0; b < blocks; ++b)
        {
            if (position + block > material[0].size())
                position = 0;
            for (int ch = 0; ch < 2; ++ch)
                buffer.copyFrom (ch, 0, material[static_cast<std::size_t> (ch)].data() + position, block);
            position += block;
            processor->processBlock (buffer, midi);
        }
    };
    const auto acknowledge = [&host] (const char* channel) {
        std::uint64_t revision = 0;
        {
            const std::scoped_lock lock (host.binaryFrameMutex);
            if (const auto* entry = host.findBinaryChannel (channel))
                revision = entry->currentRevision;
        }
        host.acknowledgeBinaryFrame (channel, revision);
    };
    feed (40); // the meters and analysers have something to show

    std::uint64_t allocations = 0, ticks = 0, frames = 0, lastRevision = 0;
    std::size_t payloadBytes = 0, announcementBytes = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        feed (1 + static_cast<int> (ticks % 2));
        acknowledge ("telemetry");
        acknowledge ("gainReduction");
        const auto before = allocationCount;
        state.ResumeTiming();

        web.getStatePublisher().tick();

        state.PauseTiming();
        allocations += allocationCount - before;
        ++ticks;
        {
            const std::scoped_lock lock (host.binaryFrameMutex);
            if (const auto* entry = host.findBinaryChannel ("telemetry"); entry != nullptr && entry->currentRevision != lastRevision)
            {
                lastRevision = entry->currentRevision;
                ++frames;
                payloadBytes = entry->payload.size();
                announcementBytes = scriptBytes; // the tick's last script announces the frame
            }
        }
        state.ResumeTiming();
    }
    state.counters["allocations_per_tick"] = static_cast<double> (allocations) / static_cast<double> (ticks);
    state.counters["frames_per_tick"] = static_cast<double> (frames) / static_cast<double> (ticks);
    state.counters["payload_bytes"] = static_cast<double> (payloadBytes);
    state.counters["announcement_bytes"] = static_cast<double> (announcementBytes);
    editor.reset();
    processor->releaseResources();
}
BENCHMARK (BM_EditorTickOnAPreparedProcessor)->Unit (benchmark::kMicrosecond)->Iterations (2000);
} // namespace
