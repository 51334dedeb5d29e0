// The block driver's own cost: 48 kHz stereo through the processor's host entry with a trivial
// chain in every slot (a gain, so what is measured is the driver: sub-blocks, the fixed-block
// exchange, the chain choice and the feeds), steady and during a factor switch, where two chains
// run side by side. The counter "cpu_per_audio_second" is the time one second of audio takes.
//
// Each case runs with the telemetry off (no editor, as in a host with the window closed) and on
// (the input and output meters, the input/output spectrum slots, the gain-reduction records and
// the meter snapshots all fed). With the telemetry on, a consumer thread stands in for the
// analysers and the editor: it takes every spectrum slot and gain-reduction record as they
// arrive, so the audio side always finds room and does its whole work; the counters
// "spectrum_slots", "gain_reduction_records" and "dropped" show that it kept up.
//
// The third telemetry case (2) opens the product's editor instead (with a web view that shows
// nothing) and makes it visible: the analysers' own threads and the editor's gain-reduction
// worker take what the audio side captures, as in a host with the window open.

#include "StereoBlockBench.h"
#include "processor/Processor.h"
#include "processor/editor/Editor.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

namespace Tessel2
{
/** The gain-reduction feed follows the editor's attachment; without an editor the benchmark
    sets it through the processor's test access, as the tests do. */
struct MeterFeedsTestAccess
{
    static void attachEditor (Processor& p, bool attached) { p.editorAttached = attached; }
};
} // namespace Tessel2

namespace
{
class GainChain final : public Tessel2::PreparedChain
{
public:
    GainChain (int blockLength, const Tessel2::ChainPrepareRequest& request) : block (blockLength)
    {
        if (block > 0)
            prepareFixedBlocks (request.numChannels, block, request.blockSize);
    }
    std::int32_t getLatencySamples() const noexcept override { return 0; }
    std::int32_t getFixedBlockLength() const noexcept override { return block; }
    void processBlock (const core::dsp::DspBuffer& audio, int, bool, const core::dsp::DspBuffer& metering) noexcept override
    {
        scale (audio, metering);
    }
    void processLegacy (const core::dsp::DspBuffer& audio, Tessel2::legacy::TelemetrySink*,
                        const core::dsp::DspBuffer& metering) noexcept override
    {
        scale (audio, metering);
    }

protected:
    void resetChain() noexcept override {}

private:
    static void scale (const core::dsp::DspBuffer& audio, const core::dsp::DspBuffer& metering) noexcept
    {
        for (int c = 0; c < audio.getNumChannels(); ++c)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                metering.getWritePointer (c)[i] = audio.getWritePointer (c)[i] *= 0.5f;
    }
    int block;
};

class GainFactory final : public Tessel2::ChainFactory
{
public:
    std::shared_ptr<Tessel2::PreparedChain> build (int engine, int factor, const Tessel2::ChainPrepareRequest& request) override
    {
        const int block = engine == Tessel2::normalEngineKind ? (factor == 0 ? 16 : 64) : 0;
        return std::make_shared<GainChain> (block, request);
    }
};

void waitForChains (const Tessel2::Processor& processor)
{
    while (processor.getChainsReadyGeneration() != processor.getPreparationGeneration())
        juce::Thread::sleep (1);
}

void setFactor (Tessel2::Processor& processor, int factor)
{
    processor.getProductState().gui.setDynamicStateValue ("normal_saturation_oversampling_factor", Miro::Json::Value (factor));
}

/** Switches the editor-side telemetry on before preparation, as an open editor showing its
    meters would. */
void switchTelemetryOn (Tessel2::Processor& processor)
{
    processor.editorMeteringActive = true;
    processor.ioSpectrumEnabled = true;
    processor.saturationSpectrumWanted = true;
    Tessel2::MeterFeedsTestAccess::attachEditor (processor, true);
}

/** A web view that shows nothing. */
class SilentView final : public semacro::BrowserView
{
public:
    juce::Component& getComponent() override { return component; }
    void goToURL (const juce::String&) override {}
    void evaluateJavascript (const juce::String&) override {}
    void setKeyboardCapture (bool) override {}
    void grabKeyboardFocus() override {}
    void giveAwayKeyboardFocus() override {}
    juce::Component component;
};

/** The product's editor over the prepared processor, made visible: its analysers run. */
std::unique_ptr<juce::AudioProcessorEditor> openVisibleEditor (Tessel2::Processor& processor)
{
    processor.testHooks.configureWebHost = [] (Tessel2::WebHostServices& host) {
        host.services.flags = [] (const std::string&) { return false; };
        host.services.makeView = [] (const semacro::WebViewOptions&) { return std::make_unique<SilentView>(); };
        host.services.log = [] (const juce::String&) {};
    };
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    if (auto* productEditor = dynamic_cast<Tessel2::Editor*> (editor.get()))
        productEditor->getWebEditor().setShowingForTest (true);
    return editor;
}

bool analysersRun (const Tessel2::Processor& processor)
{
    return processor.getIoSpectrumAnalyser() != nullptr && processor.getIoSpectrumAnalyser()->isThreadRunning()
           && processor.getSaturationAnalyser() != nullptr && processor.getSaturationAnalyser()->isThreadRunning();
}

/** Takes what the audio side hands over, on its own thread, while it exists. */
class TelemetryConsumer
{
public:
    explicit TelemetryConsumer (Tessel2::Processor& p) : processor (p), thread ([this] { run(); }) {}
    ~TelemetryConsumer()
    {
        stopRequested = true;
        thread.join();
    }

    void report (benchmark::State& state) const
    {
        state.counters["spectrum_slots"] = static_cast<double> (slotsTaken.load());
        state.counters["gain_reduction_records"] = static_cast<double> (recordsTaken.load());
        state.counters["dropped"] = static_cast<double> (dropped.load());
    }

private:
    void run()
    {
        auto& slots = processor.getIoSpectrumSlots();
        auto& feed = processor.getGainReductionFeed();
        auto record = std::make_unique<Tessel2::GainReductionRecord>();
        while (! stopRequested.load())
        {
            bool took = false;
            for (int index = 0; slots.takeReady (index); took = true)
            {
                slots.release (index);
                ++slotsTaken;
            }
            dropped += slots.reclaimDropped();
            if (slots.takeOverflow())
                ++dropped;
            while (feed.popRecord (*record))
            {
                ++recordsTaken;
                took = true;
            }
            (void) processor.readNewMeterSnapshot();
            if (! took)
                std::this_thread::yield();
        }
    }

    Tessel2::Processor& processor;
    std::atomic<bool> stopRequested { false };
    std::atomic<std::int64_t> slotsTaken { 0 }, recordsTaken { 0 }, dropped { 0 };
    std::thread thread;
};

/** Steady state: the normal engine at factor range(1), host blocks of range(0) samples, the
    telemetry off, on, or on with a visible editor (range(2): 0, 1, 2). */
void BM_BlockDriverSteady (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const int block = static_cast<int> (state.range (0));
    const bool telemetry = state.range (2) != 0;
    const bool withEditor = state.range (2) == 2;
    Tessel2::Processor processor (std::make_shared<GainFactory>());
    if (telemetry && ! withEditor)
        switchTelemetryOn (processor);
    processor.prepareToPlay (48000.0, block);
    waitForChains (processor);
    setFactor (processor, static_cast<int> (state.range (1)));
    auto editor = withEditor ? openVisibleEditor (processor) : nullptr;
    if (withEditor && ! analysersRun (processor))
        state.SkipWithError ("the analysers did not start");
    auto input = t2bench::makeStereoTestBlock (block);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    {
        const auto consumer = telemetry && ! withEditor ? std::make_unique<TelemetryConsumer> (processor) : nullptr;
        for (auto _ : state)
        {
            for (int c = 0; c < 2; ++c)
                buffer.copyFrom (c, 0, input.getReadPointer (c), block);
            processor.processBlock (buffer, midi);
            benchmark::ClobberMemory();
        }
        if (consumer != nullptr)
            consumer->report (state);
    }
    if (telemetry && ! processor.isTelemetryActive())
        state.SkipWithError ("the telemetry did not run");
    t2bench::countStereoFrames (state, block, 48000.0);
    editor.reset();
    processor.releaseResources();
}
BENCHMARK (BM_BlockDriverSteady)
    ->ArgsProduct ({ { 64, 512, 4096 }, { 1 }, { 0, 1, 2 } })
    ->ArgsProduct ({ { 512 }, { 0 }, { 0, 1, 2 } })
    ->ArgNames ({ "block", "factor", "telemetry" });

/** Switching between factors 1 and 2 over and over: most blocks run two chains; the telemetry
    off or on (range(0)). */
void BM_BlockDriverSwitching (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const int block = 512;
    const bool telemetry = state.range (0) != 0;
    Tessel2::Processor processor (std::make_shared<GainFactory>());
    if (telemetry)
        switchTelemetryOn (processor);
    processor.prepareToPlay (48000.0, block);
    waitForChains (processor);
    auto consumer = telemetry ? std::make_unique<TelemetryConsumer> (processor) : nullptr;
    auto input = t2bench::makeStereoTestBlock (block);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    int factor = 1;
    for (auto _ : state)
    {
        if (! processor.getNormalCrossfader().isTransitioning())
        {
            state.PauseTiming();
            factor = 3 - factor;
            setFactor (processor, factor);
            state.ResumeTiming();
        }
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, input.getReadPointer (c), block);
        processor.processBlock (buffer, midi);
        benchmark::ClobberMemory();
    }
    if (consumer != nullptr)
        consumer->report (state);
    consumer.reset();
    if (telemetry && ! processor.isTelemetryActive())
        state.SkipWithError ("the telemetry did not run");
    t2bench::countStereoFrames (state, block, 48000.0);
    processor.releaseResources();
}
BENCHMARK (BM_BlockDriverSwitching)->Arg (0)->Arg (1)->ArgName ("telemetry");
} // namespace
