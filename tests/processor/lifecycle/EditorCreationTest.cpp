// What creating and closing the product's editor switches in the processor: the editor flags the
// audio thread reads, the analysers (only while an editor is visible and the host renders in real
// time), the tonal-response thread (one per processor while an editor exists), the gain-reduction
// worker of each editor, and the closing steps, which wait for the last of several editors.

#include "tests/processor/lifecycle/EditorTestSupport.h"

#include "processor/tonal/FrequencyResponseProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace editor_creation_test
{

namespace
{
using t2test::countThreadsNamed;
using t2test::makeProcessor;
using t2test::openEditor;
using t2test::TestChainFactory;
using Tessel2::Processor;

std::unique_ptr<Processor> preparedProcessor (double rate = 48000.0, int block = 512)
{
    auto processor = makeProcessor (std::make_shared<TestChainFactory>());
    t2test::useSilentWebHost (*processor);
    processor->prepareToPlay (rate, block);
    return processor;
}

/** Runs `blocks` host blocks of a sine through the processor; returns the output's peak. */
float runSine (Processor& processor, int blocks, int block = 512)
{
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    float peak = 0.0f;
    for (int b = 0; b < blocks; ++b)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
                buffer.setSample (ch, i, 0.5f * std::sin (0.03f * static_cast<float> (b * block + i)));
        processor.processBlock (buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
            {
                const float s = buffer.getSample (ch, i);
                EXPECT_TRUE (std::isfinite (s));
                peak = std::max (peak, std::abs (s));
            }
    }
    return peak;
}

/** Lets the editor count as showing on screen (or not); returns whether metering runs. */
bool show (Tessel2::Editor& editor, bool showing = true)
{
    editor.getWebEditor().setShowingForTest (showing);
    return editor.getWebEditor().isMeteringActive();
}

bool anyAnalyserThreadRuns (const Processor& p)
{
    return p.getIoSpectrumAnalyser()->isThreadRunning() || p.getReferenceSpectrumAnalyser()->isThreadRunning()
           || p.getSaturationAnalyser()->isThreadRunning();
}
} // namespace

TEST (EditorCreation, AnEditorSwitchesItsTelemetryOnWhileVisibleAndClosingSwitchesItAllOff)
{
    auto p = preparedProcessor();
    p->referenceSpectrumWanted = true;
    p->getReferenceAudio().setComparing (true);
    auto editor = openEditor (*p);
    ASSERT_NE (editor, nullptr);
    auto& web = editor->getWebEditor();

    EXPECT_TRUE (p->editorOpen);
    EXPECT_TRUE (p->isEditorAttached());
    EXPECT_TRUE (p->ioSpectrumEnabled);
    EXPECT_TRUE (p->saturationSpectrumWanted);
    EXPECT_EQ (p->getOpenWebEditorCount(), 1);
    EXPECT_NE (web.getGainReductionWorker(), nullptr);
    ASSERT_NE (p->getTonalResponse(), nullptr);
    EXPECT_TRUE (p->getTonalResponse()->isRunning());
    // The page is the provider's start page, under the window's size.
    EXPECT_EQ (editor->getChildComponent (0), &web);
    EXPECT_EQ (web.getBounds(), editor->getLocalBounds());
    EXPECT_FALSE (editor->getLocalBounds().isEmpty());

    // Not on screen yet: nothing is visible, so no analyser runs.
    EXPECT_FALSE (web.wasVisible());
    EXPECT_FALSE (p->editorMeteringActive);
    EXPECT_FALSE (anyAnalyserThreadRuns (*p));

    // Shown: the three analysers start, and the visibility change asks for a meter reset and a
    // new gain-reduction epoch.
    p->meterResetRequested = false;
    const auto epoch = p->getGainReductionFeed().captureEpoch.load();
    EXPECT_TRUE (show (*editor));
    EXPECT_TRUE (p->meterResetRequested);
    EXPECT_EQ (p->getGainReductionFeed().captureEpoch.load(), epoch + 1);
    EXPECT_TRUE (p->getIoSpectrumAnalyser()->isThreadRunning());
    EXPECT_TRUE (p->getReferenceSpectrumAnalyser()->isThreadRunning());
    EXPECT_TRUE (p->getSaturationAnalyser()->isThreadRunning());
    EXPECT_TRUE (p->telemetryWanted());
    // The same visibility again changes nothing.
    p->meterResetRequested = false;
    EXPECT_TRUE (show (*editor));
    EXPECT_FALSE (p->meterResetRequested);

    // The fixed-block runner captures saturation blocks for the analyser while it is wanted.
    (void) runSine (*p, 4);
    auto* chain = p->readChainSlot (Tessel2::normalEngineKind, 1);
    ASSERT_NE (chain, nullptr);
    EXPECT_TRUE (chain->fixedBlocks.saturationCaptureWanted);
    p->saturationSpectrumWanted = false;
    (void) runSine (*p, 1);
    EXPECT_FALSE (chain->fixedBlocks.saturationCaptureWanted);
    p->saturationSpectrumWanted = true;
    (void) runSine (*p, 1);
    EXPECT_TRUE (chain->fixedBlocks.saturationCaptureWanted);

    // Closing: every thread joined and every flag cleared, the comparison stopped.
    p->meterResetRequested = false;
    editor.reset();
    EXPECT_FALSE (anyAnalyserThreadRuns (*p));
    EXPECT_FALSE (p->getIoSpectrumAnalyser()->isEnabled());
    EXPECT_FALSE (p->getReferenceSpectrumAnalyser()->isEnabled());
    EXPECT_FALSE (p->getSaturationAnalyser()->isEnabled());
    EXPECT_EQ (p->getTonalResponse(), nullptr);
    EXPECT_EQ (countThreadsNamed ("Tessel2 tonal r"), 0);
    EXPECT_TRUE (p->meterResetRequested);
    EXPECT_FALSE (p->editorMeteringActive);
    EXPECT_FALSE (p->editorOpen);
    EXPECT_FALSE (p->isEditorAttached());
    EXPECT_FALSE (p->ioSpectrumEnabled);
    EXPECT_FALSE (p->saturationSpectrumWanted);
    EXPECT_FALSE (p->referenceSpectrumWanted);
    EXPECT_FALSE (p->getReference().comparing);
    EXPECT_EQ (p->getOpenWebEditorCount(), 0);
    (void) runSine (*p, 1);
    EXPECT_FALSE (chain->fixedBlocks.saturationCaptureWanted);
    p->releaseResources();
}

TEST (EditorCreation, WhileTheHostRendersOfflineTheAnalysersStayOff)
{
    auto p = preparedProcessor();
    p->setNonRealtime (true);
    auto editor = openEditor (*p);
    ASSERT_NE (editor, nullptr);
    EXPECT_FALSE (show (*editor));
    EXPECT_FALSE (p->getIoSpectrumAnalyser()->isEnabled());
    EXPECT_FALSE (p->getSaturationAnalyser()->isEnabled());
    EXPECT_FALSE (anyAnalyserThreadRuns (*p));
    EXPECT_FALSE (p->telemetryWanted());

    // Back to real time, the next visibility update starts them.
    p->setNonRealtime (false);
    EXPECT_TRUE (show (*editor));
    EXPECT_TRUE (p->getIoSpectrumAnalyser()->isThreadRunning());
    EXPECT_TRUE (p->getSaturationAnalyser()->isThreadRunning());
    editor.reset();
    p->releaseResources();
}

TEST (EditorCreation, ASecondEditorSharesTheTonalResponseAndClosingOneLeavesTheOthersTelemetry)
{
    auto p = preparedProcessor();
    auto first = openEditor (*p);
    ASSERT_NE (first, nullptr);
    auto* tonal = p->getTonalResponse();
    ASSERT_NE (tonal, nullptr);
    EXPECT_FALSE (tonal->requestSent);
    ASSERT_TRUE (show (*first));
    // The publisher has sent a request meanwhile.
    tonal->requestSent = true;

    auto second = openEditor (*p);
    ASSERT_NE (second, nullptr);
    EXPECT_EQ (p->getOpenWebEditorCount(), 2);
    EXPECT_EQ (p->getTonalResponse(), tonal);
    // Give a second thread, if there were one, the time to name itself.
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_EQ (countThreadsNamed ("Tessel2 tonal r"), 1);
    // The spectrum was on already, so what was sent still stands.
    EXPECT_TRUE (tonal->requestSent);
    // Each editor has its own gain-reduction worker.
    EXPECT_NE (second->getWebEditor().getGainReductionWorker(), nullptr);
    EXPECT_NE (second->getWebEditor().getGainReductionWorker(), first->getWebEditor().getGainReductionWorker());
    // The second is not showing yet; the first still is, so the analysers keep running.
    EXPECT_TRUE (p->editorMeteringActive);
    EXPECT_TRUE (p->getIoSpectrumAnalyser()->isThreadRunning());
    EXPECT_TRUE (show (*second));

    first.reset();
    EXPECT_EQ (p->getOpenWebEditorCount(), 1);
    EXPECT_EQ (p->getTonalResponse(), tonal);
    EXPECT_TRUE (tonal->isRunning());
    EXPECT_TRUE (p->editorOpen);
    EXPECT_TRUE (p->isEditorAttached());
    EXPECT_TRUE (p->editorMeteringActive);
    EXPECT_TRUE (p->getIoSpectrumAnalyser()->isThreadRunning());
    EXPECT_TRUE (p->getSaturationAnalyser()->isThreadRunning());

    second.reset();
    EXPECT_EQ (p->getOpenWebEditorCount(), 0);
    EXPECT_EQ (p->getTonalResponse(), nullptr);
    EXPECT_EQ (countThreadsNamed ("Tessel2 tonal r"), 0);
    EXPECT_FALSE (anyAnalyserThreadRuns (*p));
    EXPECT_FALSE (p->editorOpen);

    // A new editor after all had closed starts afresh, with the sent flag clear.
    auto third = openEditor (*p);
    ASSERT_NE (p->getTonalResponse(), nullptr);
    EXPECT_FALSE (p->getTonalResponse()->requestSent);
    third.reset();
    p->releaseResources();
}

TEST (EditorCreation, AnalyserSwitchesStartEachThreadOnceAndOnlyWhenPrepared)
{
    // Wished for before the first preparation: nothing exists yet, and the preparation starts it.
    auto p = makeProcessor (std::make_shared<TestChainFactory>());
    t2test::useSilentWebHost (*p);
    auto editor = openEditor (*p);
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (p->getIoSpectrumAnalyser(), nullptr);
    EXPECT_TRUE (show (*editor));
    p->prepareToPlay (48000.0, 512);
    auto* io = p->getIoSpectrumAnalyser();
    ASSERT_NE (io, nullptr);
    EXPECT_TRUE (io->isThreadRunning());
    EXPECT_TRUE (p->getSaturationAnalyser()->isThreadRunning());
    EXPECT_EQ (io->getThreadStarts(), 1u);

    // Enabling twice starts the thread once.
    io->setEnabled (true);
    (void) show (*editor);
    EXPECT_EQ (io->getThreadStarts(), 1u);

    // Disabling a stopped analyser only records the flag.
    io->setEnabled (false);
    EXPECT_FALSE (io->isThreadRunning());
    const auto generation = io->getSwitchGeneration();
    io->setEnabled (false);
    EXPECT_EQ (io->getSwitchGeneration(), generation);
    EXPECT_FALSE (io->isEnabled());
    EXPECT_EQ (io->getThreadStarts(), 1u);

    // After a release, an enable starts nothing; the next preparation restarts it.
    io->setEnabled (true);
    EXPECT_EQ (io->getThreadStarts(), 2u);
    p->releaseResources();
    EXPECT_FALSE (anyAnalyserThreadRuns (*p));
    io->setEnabled (false);
    io->setEnabled (true);
    EXPECT_FALSE (io->isThreadRunning());
    EXPECT_EQ (io->getThreadStarts(), 2u);
    p->prepareToPlay (44100.0, 256);
    EXPECT_TRUE (io->isThreadRunning());
    EXPECT_TRUE (p->getSaturationAnalyser()->isThreadRunning());
    EXPECT_EQ (io->getThreadStarts(), 3u);
    editor.reset();
    p->releaseResources();
}

TEST (EditorCreation, TheTelemetryThreadsRunUnderTheirNames)
{
    auto p = preparedProcessor();
    p->referenceSpectrumWanted = true;
    auto editor = openEditor (*p);
    ASSERT_TRUE (show (*editor));
    // Names are cut to the system's 15 bytes; both spectrum analysers share one. Each thread
    // names itself once it runs.
    const auto named = [] (const char* name, int count) {
        return t2test::waitUntil ([&] { return countThreadsNamed (name) == count; });
    };
    EXPECT_TRUE (named ("Tessel2 input/o", 2));
    EXPECT_TRUE (named ("Tessel2 saturat", 1));
    EXPECT_TRUE (named ("Tessel2 PLC", 1));
    EXPECT_TRUE (named ("Tessel2 tonal r", 1));
    editor.reset();
    EXPECT_EQ (countThreadsNamed ("Tessel2 input/o"), 0);
    EXPECT_EQ (countThreadsNamed ("Tessel2 saturat"), 0);
    EXPECT_EQ (countThreadsNamed ("Tessel2 PLC"), 1);
    p->releaseResources();
    EXPECT_EQ (countThreadsNamed ("Tessel2 PLC"), 0);
}

TEST (EditorCreation, AFailedAnalyserThreadStartLeavesItSilentAndTheAudioPassing)
{
    auto p = preparedProcessor();
    p->getIoSpectrumAnalyser()->failThreadStartsForTest (true);
    p->getSaturationAnalyser()->failThreadStartsForTest (true);
    auto editor = openEditor (*p);
    ASSERT_NE (editor, nullptr);
    (void) show (*editor);
    for (Tessel2::TelemetryAnalyzer* analyser : { p->getIoSpectrumAnalyser(), static_cast<Tessel2::TelemetryAnalyzer*> (p->getSaturationAnalyser()) })
    {
        EXPECT_TRUE (analyser->isEnabled());
        EXPECT_FALSE (analyser->isThreadRunning());
        EXPECT_FALSE (analyser->running);
    }
    EXPECT_GT (runSine (*p, 20), 0.1f);
    EXPECT_EQ (p->getIoSpectrumFrames().read(), nullptr);
    EXPECT_EQ (p->getSaturationFrames().read(), nullptr);

    // The next preparation tries again.
    p->getIoSpectrumAnalyser()->failThreadStartsForTest (false);
    p->prepareToPlay (48000.0, 512);
    EXPECT_TRUE (p->getIoSpectrumAnalyser()->isThreadRunning());
    editor.reset();
    p->releaseResources();
}

class TelemetryPreparationFailure : public ::testing::TestWithParam<Processor::TelemetryObject>
{
};

TEST_P (TelemetryPreparationFailure, LeavesThatObjectSilentAndPreparesEverythingElse)
{
    const auto failing = GetParam();
    auto p = preparedProcessor (44100.0, 256);
    auto editor = openEditor (*p);
    ASSERT_TRUE (show (*editor));
    p->referenceSpectrumWanted = true;
    int failures = 0;
    p->testHooks.beforeTelemetryPreparation = [&] (Processor::TelemetryObject object) {
        if (object == failing)
        {
            ++failures;
            throw std::bad_alloc();
        }
    };
    // A new rate and block size: the failed object would otherwise keep the old sizes.
    p->prepareToPlay (48000.0, 512);
    p->prepareToPlay (48000.0, 512);
    EXPECT_EQ (failures, 2);

    // The rest of the preparation ran: the active chain is built and its latency reported.
    auto* chain = p->readChainSlot (Tessel2::normalEngineKind, 1);
    ASSERT_NE (chain, nullptr);
    EXPECT_GT (p->getLatencySamples(), 0);
    EXPECT_EQ (p->getLatencySamples(), p->readChainLatency (Tessel2::normalEngineKind, 1));
    EXPECT_EQ (p->getMaxBlockSize(), 512);
    EXPECT_EQ (p->getMeterPublishPeriod(), 400);

    const auto* io = p->getIoSpectrumAnalyser();
    const auto* ref = p->getReferenceSpectrumAnalyser();
    const auto* sat = p->getSaturationAnalyser();
    using Object = Processor::TelemetryObject;
    EXPECT_EQ (io->isPrepared(), failing != Object::ioSpectrum);
    EXPECT_EQ (io->isThreadRunning(), failing != Object::ioSpectrum);
    EXPECT_EQ (ref->isPrepared(), failing != Object::referenceSpectrum);
    EXPECT_EQ (sat->isPrepared(), failing != Object::saturation);
    EXPECT_EQ (sat->isThreadRunning(), failing != Object::saturation);
    EXPECT_EQ (p->getPlcTelemetry().isRunning(), failing != Object::plc);
    EXPECT_GT (runSine (*p, 20), 0.1f);
    if (failing == Object::ioSpectrum)
    {
        EXPECT_EQ (p->getIoSpectrumFrames().read(), nullptr);
    }

    // Without the failure the next preparation brings it back.
    p->testHooks.beforeTelemetryPreparation = nullptr;
    p->prepareToPlay (48000.0, 512);
    EXPECT_TRUE (io->isThreadRunning());
    EXPECT_TRUE (sat->isThreadRunning());
    EXPECT_TRUE (p->getPlcTelemetry().isRunning());
    editor.reset();
    p->releaseResources();
}

INSTANTIATE_TEST_SUITE_P (EachObject, TelemetryPreparationFailure,
                          ::testing::Values (Processor::TelemetryObject::referenceSpectrum, Processor::TelemetryObject::plc,
                                             Processor::TelemetryObject::ioSpectrum, Processor::TelemetryObject::saturation));

TEST (EditorCreation, AGainReductionWorkerThatCannotStartLeavesTheEditorOpenWithoutIt)
{
    auto p = preparedProcessor();
    p->testHooks.beforeGainReductionWorker = [] {
        throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again), "thread constructor failed");
    };
    auto editor = openEditor (*p);
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getWebEditor().getGainReductionWorker(), nullptr);
    EXPECT_TRUE (p->editorOpen);
    EXPECT_NE (p->getTonalResponse(), nullptr);
    EXPECT_TRUE (show (*editor));
    EXPECT_TRUE (p->getIoSpectrumAnalyser()->isThreadRunning());
    EXPECT_GT (runSine (*p, 10), 0.1f);
    editor.reset();
    EXPECT_EQ (p->getTonalResponse(), nullptr);
    p->releaseResources();
}

TEST (EditorCreation, AnEditorsGainReductionGraphStartsAtThirtySecondsTwentyFourDecibelsAnd44100Hz)
{
    auto p = preparedProcessor();
    auto editor = openEditor (*p);
    ASSERT_NE (editor, nullptr);
    auto* worker = editor->getWebEditor().getGainReductionWorker();
    ASSERT_NE (worker, nullptr);
    const auto take = [worker] (Tessel2::GainReductionSnapshot& s) {
        return t2test::waitUntil ([&] {
            worker->requestSnapshot();
            return worker->takeSnapshot (s);
        });
    };

    // Before any audio: the whole 30 s view at 44100 Hz, 367 samples a column, so 3605 visible
    // columns and a 4 s margin of 481, with the graph's 24 dB range.
    Tessel2::GainReductionSnapshot first;
    ASSERT_TRUE (take (first));
    EXPECT_EQ (first.seconds, 30.0);
    EXPECT_EQ (first.sampleRate, 44100.0);
    EXPECT_EQ (first.gainRangeDb, 24.0f);
    EXPECT_EQ (first.count, 4088u);
    EXPECT_DOUBLE_EQ (first.xStep, 367.0 / (30.0 * 44100.0));

    // Those were only where it starts: the host's records bring their own rate.
    EXPECT_TRUE (show (*editor));
    (void) runSine (*p, 20);
    Tessel2::GainReductionSnapshot later;
    ASSERT_TRUE (t2test::waitUntil ([&] { return take (later) && later.sampleRate == 48000.0; }));
    EXPECT_EQ (later.seconds, 30.0);
    editor.reset();
}

TEST (EditorCreation, TheSpectrumCaptureFollowsTheRateAndTheSaturationBlockTheHostBlock)
{
    struct Case
    {
        double rate;
        int capacity;
    };
#ifdef T2_SANITIZED
    // Each preparation is slow under the sanitizers: the lowest rate, one in the middle and the
    // highest.
    const Case cases[] = { { 22050.0, 256 }, { 96000.0, 1024 }, { 384000.0, 4096 } };
#else
    const Case cases[] = { { 22050.0, 256 }, { 44100.0, 512 }, { 48000.0, 512 }, { 96000.0, 1024 }, { 192000.0, 2048 }, { 384000.0, 4096 } };
#endif
    auto p = makeProcessor();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        p->prepareToPlay (c.rate, 512);
        EXPECT_EQ (p->getIoSpectrumSlots().getSlotCapacity(), c.capacity);
        EXPECT_EQ (p->getReferenceSpectrumSlots().getSlotCapacity(), c.capacity);
    }
    p->prepareToPlay (48000.0, 32);
    EXPECT_EQ (p->getSaturationAnalyser()->getBlockSize(), 64);
    EXPECT_EQ (p->getSaturationAnalyser()->getSlotCapacity(), 512);
    p->releaseResources();
}

TEST (EditorCreation, AProcessorDestroyedWithItsAnalysersRunningStopsThemFirst)
{
    // No editor: the analysers were switched on by the flags alone.
    auto p = makeProcessor (std::make_shared<TestChainFactory>());
    p->editorMeteringActive = true;
    p->ioSpectrumEnabled = true;
    p->referenceSpectrumWanted = true;
    p->saturationSpectrumWanted = true;
    p->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (anyAnalyserThreadRuns (*p));
    (void) runSine (*p, 20);
    p.reset();
    EXPECT_EQ (countThreadsNamed ("Tessel2 input/o"), 0);
    EXPECT_EQ (countThreadsNamed ("Tessel2 saturat"), 0);
    EXPECT_EQ (countThreadsNamed ("Tessel2 PLC"), 0);

    // Never prepared: nothing was started, and nothing waits.
    auto never = makeProcessor (std::make_shared<TestChainFactory>());
    never.reset();
}

TEST (EditorCreation, ClosingTheEditorAndThenDestroyingTheProcessorJoinsEveryThread)
{
    auto p = preparedProcessor();
    p->referenceSpectrumWanted = true;
    auto editor = openEditor (*p);
    ASSERT_TRUE (show (*editor));
    // The audio thread feeds the analysers while the editor runs.
    std::atomic<bool> stop { false };
    std::thread audio ([&] {
        while (! stop)
            (void) runSine (*p, 1);
    });
    t2test::runMessageLoopFor (std::chrono::milliseconds (200));
    stop = true;
    audio.join();
    editor.reset();
    p.reset();
    EXPECT_EQ (countThreadsNamed ("Tessel2 input/o"), 0);
    EXPECT_EQ (countThreadsNamed ("Tessel2 saturat"), 0);
    EXPECT_EQ (countThreadsNamed ("Tessel2 tonal r"), 0);
    EXPECT_EQ (countThreadsNamed ("Tessel2 PLC"), 0);
}

TEST (EditorCreation, PreparingTwiceLeavesExactlySixtyFourFreeSpectrumSlots)
{
    auto p = makeProcessor (std::make_shared<TestChainFactory>());
    p->prepareToPlay (48000.0, 512);
    std::vector<float> samples (512, 0.25f);
    float* table[2] = { samples.data(), samples.data() };
    const core::dsp::DspBuffer view (table, 2, 512);
    // No analyser runs (no editor), so the test is the slots' only reader. Each pair of 512
    // samples fills one slot at 48 kHz.
    const auto fill = [&] (Tessel2::SpectrumSlotHandoff& slots, int count) {
        for (int i = 0; i < count; ++i)
        {
            slots.stage (view, nullptr, true);
            slots.complete (view, 0, true);
        }
    };
    for (auto* slots : { &p->getIoSpectrumSlots(), &p->getReferenceSpectrumSlots() })
    {
        ASSERT_EQ (slots->getSlotCapacity(), 512);
        fill (*slots, 10);
        int held = -1;
        ASSERT_TRUE (slots->takeReady (held));
    }
    p->prepareToPlay (48000.0, 512);
    p->prepareToPlay (44100.0, 512);
    for (auto* slots : { &p->getIoSpectrumSlots(), &p->getReferenceSpectrumSlots() })
    {
        fill (*slots, 70);
        std::set<int> taken;
        for (int index = 0; slots->takeReady (index);)
            taken.insert (index);
        EXPECT_EQ (taken.size(), 64u);
        EXPECT_EQ (*taken.begin(), 0);
        EXPECT_EQ (*taken.rbegin(), 63);
        EXPECT_TRUE (slots->takeOverflow());
    }
    p->releaseResources();
}

} // namespace editor_creation_test
