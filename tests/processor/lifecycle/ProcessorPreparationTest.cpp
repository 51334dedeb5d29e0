// Preparation, release and reset as the host calls them: the specs and buffers follow the
// host's rate, block size and layout, the active chain is there when preparation returns and
// its latency is reported, and release stops only the telemetry threads.

#include "tests/processor/ProcessorTestSupport.h"

#include "dsp/filters/SpecListener.h"
#include "dsp/filters/SpecWrapper.h"

#include <gtest/gtest.h>

#include <cmath>

namespace processor_preparation_test
{

namespace
{
using t2test::makeProcessor;
using t2test::TestChainFactory;

/** Counts the spec's change notifications. */
class CountingListener final : public core::SpecListener
{
public:
    explicit CountingListener (std::shared_ptr<core::SpecWrapper> spec) : core::SpecListener (std::move (spec), "CountingListener") {}
    void specChanged() override { ++changes; }
    // A plain int without synchronisation, so the count is dependable only while the spec notifies
    // on the thread that reads it, as these tests expect of prepareToPlay.
    int changes = 0;
};

// Asks for one input and one output bus of the same channel set. The result says whether the
// processor took the layout, so callers assert on it before they rely on the channel counts.
bool setLayout (juce::AudioProcessor& processor, const juce::AudioChannelSet& set)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    return processor.setBusesLayout (layout);
}

// The zero is raised to one in both specs and in the dry buffer, so nothing is sized to zero
// samples. The telemetry capture has its own floor of 512 samples, which wins over a block of 1.
TEST (ProcessorPreparation, ABlockSizeOfZeroCountsAsOne)
{
    auto processor = makeProcessor (std::make_shared<TestChainFactory>());
    processor->prepareToPlay (48000.0, 0);
    EXPECT_EQ (processor->getMaxBlockSize(), 1);
    EXPECT_EQ (processor->getStereoSpec()->maxBlockSize, 1);
    EXPECT_EQ (processor->getQuadSpec()->maxBlockSize, 1);
    EXPECT_EQ (processor->getStereoSpec()->sampleRate, 48000.0);
    EXPECT_EQ (processor->getPlcTelemetry().getCaptureSamples(), 512);
    EXPECT_EQ (processor->getDryBuffer().getNumSamples(), 1);
    // The period is the rate divided by 120: 48000 / 120 = 400 samples. The block size plays no
    // part in it.
    EXPECT_EQ (processor->getMeterPublishPeriod(), 400);
    processor->releaseResources();
}

// Covers a host that prepares before it knows its rate. Values derived from the rate need a floor
// here, while the chain's latency, counted in samples, stays at 165.
TEST (ProcessorPreparation, ARateOfZeroOrLessStillPreparesAndPassesAudio)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    for (const double rate : { 0.0, -48000.0 })
    {
        SCOPED_TRACE (rate);
        processor->prepareToPlay (rate, 256);
        // The specs carry the host's value; the telemetry measures at 44.1 kHz instead.
        EXPECT_EQ (processor->getStereoSpec()->sampleRate, rate);
        // Dividing by 120 would give 0 or -400 samples for these two rates, so the period is held
        // at its minimum of 1.
        EXPECT_EQ (processor->getMeterPublishPeriod(), 1);
        EXPECT_EQ (processor->getLatencySamples(), 165);

        juce::AudioBuffer<float> buffer (2, 256);
        buffer.clear();
        // A single impulse at sample 10 makes the delay visible. With 165 samples of latency it
        // comes out at 175, still inside the 256-sample block, so one processBlock call is enough.
        buffer.setSample (0, 10, 0.5f);
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
        // The chain delays by the latency it reported.
        EXPECT_EQ (buffer.getSample (0, 10), 0.0f);
        EXPECT_EQ (buffer.getSample (0, 10 + 165), 0.5f);
        // Released inside the loop, so the second rate starts from a released processor as the
        // first did.
        processor->releaseResources();
    }
}

TEST (ProcessorPreparation, AMonoLayoutGivesOneChannelToTheChainsAndTwoToTheCrossfaders)
{
    auto processor = makeProcessor (std::make_shared<TestChainFactory>());
    // The layout has to be in place before prepareToPlay, which takes the channel counts of the
    // specs and the dry buffer from it.
    ASSERT_TRUE (setLayout (*processor, juce::AudioChannelSet::mono()));
    processor->prepareToPlay (44100.0, 256);
    EXPECT_EQ (processor->getStereoSpec()->numChannels, 1);
    EXPECT_EQ (processor->getQuadSpec()->numChannels, 2);
    EXPECT_EQ (processor->getDryBuffer().getNumChannels(), 1);
    processor->releaseResources();
}

// Separates two effects of prepareToPlay: spec listeners hear only of changed values, whereas the
// generation and the active chain are renewed on each call, even when rate and block size are the
// same.
TEST (ProcessorPreparation, SameValuesNotifyNobodyButStillRebuildTheActiveChain)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    CountingListener stereo (processor->getStereoSpec());
    CountingListener quad (processor->getQuadSpec());
    // The baseline is read from the stereo listener but serves the quad one too, as both have only
    // just been constructed and nothing has been prepared yet.
    const int initial = stereo.changes;

    processor->prepareToPlay (48000.0, 256);
    EXPECT_EQ (stereo.changes, initial + 1);
    EXPECT_EQ (quad.changes, initial + 1);
    processor->prepareToPlay (48000.0, 256);
    EXPECT_EQ (stereo.changes, initial + 1);
    EXPECT_EQ (quad.changes, initial + 1);
    EXPECT_EQ (processor->getPreparationGeneration(), 2u);

    // Each preparation builds the active chain on the preparing thread before it returns.
    int synchronous = 0;
    // The test does not wait for background builds, so how many of them are listed here is left
    // open. Only the synchronous entries are counted: the first must carry generation 1 and the
    // second generation 2.
    for (const auto& b : factory->built())
        if (! b.background)
        {
            ++synchronous;
            EXPECT_EQ (b.engine, Tessel2::normalEngineKind);
            EXPECT_EQ (b.factor, 1);
            EXPECT_EQ (b.generation, static_cast<std::uint64_t> (synchronous));
        }
    EXPECT_EQ (synchronous, 2);
    EXPECT_NE (processor->readChainSlot (Tessel2::normalEngineKind, 1), nullptr);
    processor->releaseResources();
}

// One row of the latency table. The name becomes the test's suffix, and the expected latency is in
// samples.
struct LatencyCase
{
    const char* name;
    bool legacy;
    int factorSetting;
    int expected;
};

class ProcessorLatency : public ::testing::TestWithParam<LatencyCase>
{
};

// The engine mode and its factor are set before prepareToPlay, because the chain built during that
// call determines the latency. For example, NormalFactor2 gives 100 + 2 + 64 = 166, and
// LegacyFactor2 gives 40 + 2 = 42.
TEST_P (ProcessorLatency, IsTheActiveChainsLatencyPlusItsFixedBlock)
{
    const auto c = GetParam();
    auto processor = makeProcessor (std::make_shared<TestChainFactory>());
    auto& gui = processor->getProductState().gui;
    {
        // The mutex guards the dynamic state. The inner scope gives it up before the parameter
        // change and the preparation, so neither runs while this thread holds it.
        const std::scoped_lock lock (gui.mutex);
        // Each engine has its own factor key, so only the key of the engine under test is written.
        gui.dynamicState.ensureObject()[c.legacy ? "legacy_oversampling_factor" : "normal_saturation_oversampling_factor"] = c.factorSetting;
    }
    t2test::parameterById (*processor, "legacy_mode")->setValueNotifyingHost (c.legacy ? 1.0f : 0.0f);

    processor->prepareToPlay (44100.0, 512);
    EXPECT_EQ (processor->getLatencySamples(), c.expected);
    // The value handed to the host and the one kept by the reporter must agree.
    EXPECT_EQ (processor->latencyReporter.latency.load(), c.expected);
    processor->releaseResources();
}

// The tests' normal chains report 100 + factor samples in 16-sample blocks at factor 0 and
// 64-sample blocks above; the first edition's report 40 + factor and run no fixed blocks.
INSTANTIATE_TEST_SUITE_P (Engines, ProcessorLatency,
                          ::testing::Values (LatencyCase { "NormalFast", false, 0, 116 },
                                             LatencyCase { "NormalFactor1", false, 1, 165 },
                                             LatencyCase { "NormalFactor2", false, 2, 166 },
                                             LatencyCase { "LegacyFactor0", true, 0, 40 },
                                             LatencyCase { "LegacyFactor2", true, 2, 42 }),
                          [] (const auto& info) { return std::string (info.param.name); });

// With no chain factory nothing can be published in the slots, so processBlock must leave the
// buffer as it is, report no delay and allocate nothing.
TEST (ProcessorPreparation, WithoutChainsTheLatencyIsZeroAndAudioPassesUnchanged)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (96000.0, 128);
    EXPECT_EQ (processor->getLatencySamples(), 0);

    juce::AudioBuffer<float> buffer (2, 128);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 128; ++i)
            buffer.setSample (ch, i, std::sin (0.05f * static_cast<float> (i + 7 * ch)));
    // processBlock works in place, so the input is copied beforehand. The copy also stays outside
    // the allocation counter's scope.
    const juce::AudioBuffer<float> expected (buffer);
    juce::MidiBuffer midi;
    {
        t2test::AllocationCounter counter;
        processor->processBlock (buffer, midi);
        EXPECT_EQ (counter.allocations(), 0u);
    }
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), expected.getSample (ch, i));
    processor->releaseResources();
}

// Takes one processor through rates and block sizes that go both up and down, so a buffer or
// period left over from the step before would show.
TEST (ProcessorPreparation, PrepareReleasePrepareFollowsNewRatesAndBlockSizes)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    // Both switches are set before the first preparation and stay on, so each prepareToPlay in the
    // loop has to start the analyser again after the release before it.
    processor->editorMeteringActive = true;
    processor->ioSpectrumEnabled = true;

    struct Step
    {
        double rate;
        int block;
    };
    for (const auto [rate, block] : { Step { 44100.0, 512 }, Step { 96000.0, 64 }, Step { 22050.0, 4096 }, Step { 192000.0, 1 } })
    {
        SCOPED_TRACE (rate);
        processor->prepareToPlay (rate, block);
        EXPECT_EQ (processor->getStereoSpec()->sampleRate, rate);
        EXPECT_EQ (processor->getStereoSpec()->maxBlockSize, block);
        EXPECT_DOUBLE_EQ (processor->getStereoSpec()->samplesPerMillisecond, 0.001 * rate);
        EXPECT_EQ (processor->getQuadSpec()->sampleRate, rate);
        EXPECT_EQ (processor->getDryBuffer().getNumSamples(), block);
        // Never below 512 samples: the blocks of 512, 64 and 1 give 512, and the block of 4096
        // gives 4096.
        EXPECT_EQ (processor->getPlcTelemetry().getCaptureSamples(), std::max (512, block));
        // Rounded up to whole samples: 44100 / 120 = 367.5 gives 368, and 22050 / 120 = 183.75
        // gives 184.
        EXPECT_EQ (processor->getMeterPublishPeriod(), static_cast<int> (std::ceil (rate / 120.0)));
        EXPECT_EQ (processor->getInputMetering().windowSamples[0], static_cast<int> (std::ceil (0.4 * rate)));
        EXPECT_TRUE (processor->getPlcTelemetry().isRunning());
        // Switched on and prepared, so the audio thread captures for it and its thread runs.
        EXPECT_TRUE (processor->getIoSpectrumAnalyser()->isPrepared());
        EXPECT_TRUE (processor->getIoSpectrumAnalyser()->running);
        EXPECT_EQ (processor->getIoSpectrumAnalyser()->isThreadRunning(), processor->ioSpectrumEnabled && processor->editorMeteringActive);
        EXPECT_EQ (processor->getIoSpectrumSlots().getSlotCapacity(), Tessel2::SpectrumSlotHandoff::slotCapacityFor (rate));
        // A ramp of 15 ms, also rounded up: 0.015 * 44100 = 661.5 gives 662 samples.
        EXPECT_EQ (processor->getReference().getGainRampLength(), static_cast<int> (std::ceil (0.015 * rate)));
        EXPECT_EQ (processor->getLatencySamples(), 165);
        // Waits for the background builds too, so each step releases a processor whose slots are
        // all filled.
        ASSERT_TRUE (t2test::waitForAllChains (*processor));

        processor->releaseResources();
        EXPECT_FALSE (processor->getPlcTelemetry().isRunning());
        EXPECT_FALSE (processor->getIoSpectrumAnalyser()->isPrepared());
        EXPECT_FALSE (processor->getIoSpectrumAnalyser()->running);
        // Release ends the prepared and running states but leaves the analyser enabled, which lets
        // the next preparation bring it back without setting the switches again.
        EXPECT_TRUE (processor->getIoSpectrumAnalyser()->isEnabled());
        // The chains stay where they are.
        EXPECT_NE (processor->readChainSlot (Tessel2::normalEngineKind, 1), nullptr);
    }
}

TEST (ProcessorPreparation, SwitchedOnAnalysersRunAThreadOnlyWithAnalysis)
{
    auto processor = makeProcessor (std::make_shared<TestChainFactory>());
    processor->editorMeteringActive = true;
    processor->ioSpectrumEnabled = true;
    processor->saturationSpectrumWanted = true;
    processor->referenceSpectrumWanted = true;
    // The second round prepares without a release in between, so preparation must also work while
    // the analyser threads are already running.
    for (int round = 0; round < 2; ++round)
    {
        processor->prepareToPlay (48000.0, 512);
        // The saturation analyser is cast to the common base because a braced list in a range-for
        // needs one element type.
        for (Tessel2::TelemetryAnalyzer* analyser : { processor->getIoSpectrumAnalyser(),
                                                      static_cast<Tessel2::TelemetryAnalyzer*> (processor->getSaturationAnalyser()) })
        {
            ASSERT_NE (analyser, nullptr);
            EXPECT_TRUE (analyser->isEnabled());
            EXPECT_TRUE (analyser->isPrepared());
        }
        // Both the spectrum and the saturation analysers have their loops.
        EXPECT_TRUE (processor->getIoSpectrumAnalyser()->isThreadRunning());
        EXPECT_TRUE (processor->getSaturationAnalyser()->isThreadRunning());
        // The input/output hand-off is sized for this preparation, so the audio side captures.
        EXPECT_TRUE (processor->getIoSpectrumSlots().isPrepared());
        EXPECT_TRUE (processor->getReferenceSpectrumSlots().isPrepared());
        EXPECT_EQ (processor->getIoSpectrumSlots().getSlotCapacity(), 512);
    }
    processor->releaseResources();
}

TEST (ProcessorPreparation, ResetClearsThePublishedChainsWithoutRebuildingThem)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    processor->prepareToPlay (48000.0, 512);
    // All six slots must be filled before the build count is taken. A background build finishing
    // later would change the count or leave a slot empty.
    ASSERT_TRUE (t2test::waitForAllChains (*processor));
    const auto builds = factory->built().size();
    const auto generation = processor->getPreparationGeneration();

    processor->reset();
    for (int engine : { Tessel2::legacyEngineKind, Tessel2::normalEngineKind })
        for (int factor = 0; factor <= 2; ++factor)
        {
            auto* chain = dynamic_cast<t2test::TestChain*> (processor->readChainSlot (engine, factor));
            ASSERT_NE (chain, nullptr);
            // Exactly one: reset reaches each chain of both engines once, not just the active one,
            // and preparation itself has not reset them.
            EXPECT_EQ (chain->resets.load(), 1);
        }
    EXPECT_EQ (factory->built().size(), builds);
    EXPECT_EQ (processor->getPreparationGeneration(), generation);
    processor->releaseResources();
}

// Input and output must be the same set, and that set must be mono or stereo. The query takes a
// layout of its own, so the cases do not depend on each other.
TEST (ProcessorPreparation, AcceptsMatchingMonoOrStereoLayoutsOnly)
{
    auto processor = makeProcessor();
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto none = juce::AudioChannelSet::disabled();
    struct Case
    {
        juce::AudioChannelSet in, out;
        bool accepted;
    };
    for (const auto& c : { Case { mono, mono, true }, Case { stereo, stereo, true }, Case { mono, stereo, false },
                           Case { stereo, mono, false }, Case { none, stereo, false }, Case { stereo, none, false },
                           Case { juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(), false } })
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (processor->checkBusesLayoutSupported (layout), c.accepted) << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

// A request is raised by a change of mode, not by the call itself: repeating the current mode
// raises none, and switching back to real time raises one again.
TEST (ProcessorPreparation, OfflineRenderingSwitchesRequestOneReset)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (44100.0, 512);
    ASSERT_FALSE (processor->isResetRequested());
    processor->setNonRealtime (true);
    EXPECT_TRUE (processor->isResetRequested());
    processor->prepareToPlay (44100.0, 512); // consumes the request
    processor->setNonRealtime (true);
    EXPECT_FALSE (processor->isResetRequested());
    processor->setNonRealtime (false);
    EXPECT_TRUE (processor->isResetRequested());
    processor->releaseResources();
}

TEST (ProcessorPreparation, HostAnswersOfTheProduct)
{
    auto processor = makeProcessor();
    EXPECT_TRUE (processor->acceptsMidi());
    EXPECT_FALSE (processor->producesMidi());
    EXPECT_FALSE (processor->isMidiEffect());
    EXPECT_EQ (processor->getTailLengthSeconds(), 0.0);
    // One program rather than none, since JUCE expects at least one even from a processor without
    // presets.
    EXPECT_EQ (processor->getNumPrograms(), 1);
    EXPECT_EQ (processor->getCurrentProgram(), 0);
    EXPECT_EQ (processor->getProgramName (0), "None");
    EXPECT_TRUE (processor->hasEditor());
}
} // namespace

} // namespace processor_preparation_test
