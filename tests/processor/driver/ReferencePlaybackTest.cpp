// The reference step of the block driver: loops taken over without freeing, played seamlessly
// over and over, blended in over 15 ms while comparing, and kept out of offline renders.

#include "tests/processor/ProcessorTestSupport.h"
#include "tests/processor/driver/ReferencePlaybackSupport.h"

#include "dsp/filters/DspBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace reference_playback_test
{

namespace
{
using t2test::makeProcessor;
using namespace t2test::playback;

// Asks for the same channel set on the main input and output and returns whether the processor
// accepted it, so a caller has to check the result before relying on the layout. The layout must
// be in place before prepareToPlay.
bool setLayout (juce::AudioProcessor& processor, const juce::AudioChannelSet& set)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    return processor.setBusesLayout (layout);
}

// Prepares a fresh processor at 48 kHz for each test. At that rate a 720-frame ramp is longer than
// one 512-frame block, which is why the tests below run at least two blocks before they treat a
// ramp as finished.
class ReferencePlayback : public ::testing::Test
{
protected:
    void SetUp() override { processor->prepareToPlay (48000.0, 512); }

    // The block is processed in place even though it is passed as const: it holds the chain's
    // output on entry and the blended result on return. A block that is run twice therefore feeds
    // its first result in as the second pass's chain output.
    void run (const core::dsp::DspBuffer& block, bool passOn = false, bool nonRealtime = false, float gainDb = 0.0f)
    {
        processor->processReferenceComparison (block, passOn, nonRealtime, gainDb);
    }

    std::unique_ptr<Tessel2::Processor> processor = makeProcessor();
    // Bound to an object the processor owns, so it has to stay declared after `processor`: members
    // are initialised in declaration order.
    Tessel2::ReferenceAudio& reference = processor->getReferenceAudio();
};

TEST_F (ReferencePlayback, ComparingMovesTheOutputToTheReferenceLinearlyIn720SamplesAt48kHz)
{
    reference.publishLoop (constantLoop (0.5f));
    reference.comparing = true;

    // A value of opposite sign to the loop's, so the blend has to remove the chain as well as add
    // the reference. Halfway, at frame 359, the share is 360/720 and the output -0.25 + 0.75 * 0.5
    // = 0.125.
    const float chainOutput = -0.25f;
    auto block = filled (2, 512, chainOutput);
    auto second = filled (2, 512, chainOutput);
    run (block);
    run (second);

    for (int i = 0; i < 1024; ++i)
    {
        const auto& b = i < 512 ? block : second;
        const double expected = chainOutput + (0.5 - chainOutput) * expectedMix (i);
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_NEAR (b.getReadPointer (ch)[i % 512], expected, 1.0e-5) << "frame " << i;
    }
    EXPECT_LT (block.getReadPointer (0)[718], 0.5f);
    // Frame 719 is index 207 of the second block. The share there is 720/720, so the comparison is
    // exact: nothing of the chain's output may remain.
    EXPECT_EQ (second.getReadPointer (0)[719 - 512], 0.5f);
}

TEST_F (ReferencePlayback, AThousandFrameLoopWrapsWithoutAGap)
{
    // Each frame has its own value, and the channels have opposite signs. A frame skipped or
    // repeated at the wrap is off by at least 0.001, far beyond the 1e-5 tolerance, and swapped
    // channels show as a wrong sign.
    reference.publishLoop (makeLoop (2, 1000, 48000.0, 7, [] (int ch, int i) { return (ch == 0 ? 1.0f : -1.0f) * (i + 1) / 1000.0f; }));
    reference.comparing = true;

    std::vector<core::dsp::DspBuffer> blocks;
    // 2048 frames wrap the loop at frames 1000 and 2000, both after the mix ramp has ended, so the
    // joins are checked at full level.
    for (int b = 0; b < 4; ++b)
    {
        blocks.push_back (filled (2, 512, 0.0f));
        run (blocks.back());
    }
    for (int t = 0; t < 4 * 512; ++t)
    {
        const double loopValue = ((t % 1000) + 1) / 1000.0;
        const auto& b = blocks[static_cast<std::size_t> (t / 512)];
        ASSERT_NEAR (b.getReadPointer (0)[t % 512], loopValue * expectedMix (t), 1.0e-5) << "frame " << t;
        ASSERT_NEAR (b.getReadPointer (1)[t % 512], -loopValue * expectedMix (t), 1.0e-5) << "frame " << t;
    }
    // The position is the next loop frame to play: 2048 % 1000 = 48.
    EXPECT_EQ (reference.position, (4 * 512) % 1000);
}

TEST (ReferencePlaybackLayout, AOneChannelHostLayoutPlaysTheMeanOfATwoChannelLoop)
{
    auto processor = makeProcessor();
    // Done before prepareToPlay, which is why this test builds its own processor instead of using
    // the fixture, whose SetUp has already prepared one.
    ASSERT_TRUE (setLayout (*processor, juce::AudioChannelSet::mono()));
    processor->prepareToPlay (48000.0, 512);
    auto& reference = processor->getReferenceAudio();
    // The slopes differ so that the mean can be told from either channel or their sum: at frame
    // 1024 the channels are 0.4096 and -0.1024, the mean 0.1536. With 3000 frames the loop does
    // not wrap within the 1536 played.
    reference.publishLoop (makeLoop (2, 3000, 48000.0, 1, [] (int ch, int i) { return ch == 0 ? 0.0004f * i : -0.0001f * i; }));
    reference.comparing = true;

    for (int b = 0; b < 3; ++b)
    {
        auto block = filled (1, 512, 0.0f);
        processor->processReferenceComparison (block, false, false, 0.0f);
        if (b < 2)
            continue; // the mix ramp is over after 720 frames
        for (int i = 0; i < 512; ++i)
        {
            const int frame = 1024 + i;
            ASSERT_NEAR (block.getReadPointer (0)[i], (0.0004 * frame - 0.0001 * frame) / 2.0, 1.0e-6) << frame;
        }
    }
}

TEST_F (ReferencePlayback, PassingOnOrRenderingOfflineSilencesTheReferenceAtOnce)
{
    // The host's non-realtime flag is what the driver hands on.
    for (const auto& [passOn, offline] : { std::pair { true, false }, std::pair { false, true } })
    {
        processor->prepareToPlay (48000.0, 512);
        reference.publishLoop (constantLoop (0.5f));
        reference.comparing = true;
        // 1536 frames take the mix to 1, so the reference is fully audible when the flag changes.
        for (int b = 0; b < 3; ++b)
        {
            auto block = filled (2, 512, 0.1f);
            run (block);
        }

        processor->setNonRealtime (offline);
        auto block = filled (2, 512, 0.1f);
        run (block, passOn, processor->isNonRealtime());
        // Exact equality from frame 0 on rules out a fade: a ramp down would still leave some of
        // the 0.5 loop in the first frames.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ (block.getReadPointer (ch)[i], 0.1f) << passOn << offline;
        EXPECT_EQ (reference.mix, 0.0f);
        processor->setNonRealtime (false);
    }
}

TEST_F (ReferencePlayback, AnOfflineRenderContainsNoReferenceAudio)
{
    processor->setNonRealtime (true);
    reference.publishLoop (constantLoop (0.5f));
    reference.comparing = true;
    Tessel2::ReferenceAudio::TelemetryRecord record;
    // 4096 frames are well over five ramp lengths, so a reference that merely came in late would
    // also be caught.
    for (int b = 0; b < 8; ++b)
    {
        auto block = filled (2, 512, 0.1f);
        run (block, false, processor->isNonRealtime());
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ (block.getReadPointer (ch)[i], 0.1f);
    }
    EXPECT_FALSE (reference.readTelemetry (record)); // nor is anything measured
}

TEST_F (ReferencePlayback, ALoopForAnotherRateIsNeitherHeardNorMeasured)
{
    // The loop's rate differs from the prepared 48 kHz. Played frame for frame it would sound
    // about 9 % too fast, so the step has to leave it out altogether.
    reference.publishLoop (constantLoop (0.5f, 44100.0));
    reference.comparing = true;
    auto block = filled (2, 512, 0.1f);
    // The same block goes through twice. Since it is processed in place, a blend in either pass
    // would move it away from 0.1.
    run (block);
    run (block);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (block.getReadPointer (0)[i], 0.1f);
    Tessel2::ReferenceAudio::TelemetryRecord record;
    EXPECT_FALSE (reference.readTelemetry (record));
}

TEST_F (ReferencePlayback, AReplacedLoopIsCrossfadedWhileAudibleAndFreedOnlyOnceTheAudioThreadLetsGo)
{
    auto first = constantLoop (0.2f, 48000.0, 1);
    std::weak_ptr<const Loop> watch = first;
    // Moving hands over the test's only owning pointer. The weak pointer keeps nothing alive, so
    // `watch` expires exactly when the last owner inside the reference object lets go.
    reference.publishLoop (std::move (first));
    reference.comparing = true;
    auto block = filled (2, 512, 0.0f);
    run (block);
    run (block); // the mix has reached 1

    reference.publishLoop (constantLoop (0.6f, 48000.0, 2));
    EXPECT_FALSE (watch.expired()) << "still announced by the audio thread";

    auto a = filled (2, 512, 0.0f);
    auto b = filled (2, 512, 0.0f);
    run (a);
    // Only 512 of the crossfade's 720 frames have been played, so collecting here must leave the
    // old loop alone: the next block still reads it.
    reference.collectRetiredLoops();
    EXPECT_FALSE (watch.expired()) << "still fading out";
    run (b);
    for (int i = 0; i < 1024; ++i)
    {
        const float value = (i < 512 ? a : b).getReadPointer (1)[i % 512];
        // The mix is already at 1, so only the two loops contribute: at frame 359 the value is 0.2
        // + 0.4 * 0.5 = 0.4.
        ASSERT_NEAR (value, 0.2 + 0.4 * expectedMix (i), 1.0e-5) << i;
    }
    // The crossfade ended inside the second block, at its index 207, so this call can now free the
    // old loop.
    reference.collectRetiredLoops();
    EXPECT_TRUE (watch.expired());
}

TEST_F (ReferencePlayback, AWithdrawnReferenceFadesOutBeforeItsLoopIsDropped)
{
    reference.publishLoop (constantLoop (0.5f));
    reference.comparing = true;
    auto block = filled (2, 512, 0.0f);
    run (block);
    run (block);

    reference.publishLoop (nullptr);
    auto a = filled (2, 512, 0.0f);
    auto b = filled (2, 512, 0.0f);
    run (a);
    run (b);
    // The chain's output is silent here, which leaves just the reference's falling share: 0.25 at
    // frame 359 and 0 from frame 719 on.
    for (int i = 0; i < 1024; ++i)
        ASSERT_NEAR ((i < 512 ? a : b).getReadPointer (0)[i % 512], 0.5 * (1.0 - expectedMix (i)), 1.0e-5) << i;

    // The chain's output is now 0.1 instead of silence, so the exact check on the first frame
    // shows that it passes through unscaled.
    auto after = filled (2, 512, 0.1f);
    run (after); // the silent reference is dropped now
    EXPECT_EQ (reference.currentLoop, nullptr);
    EXPECT_EQ (after.getReadPointer (0)[0], 0.1f);
}

TEST_F (ReferencePlayback, TheReferenceGainRampsOver15msAndClipsAtFullScale)
{
    reference.publishLoop (constantLoop (0.5f));
    reference.comparing = true;
    auto block = filled (2, 512, 0.0f);
    // Two blocks at 0 dB bring the mix to 1, so that only the gain moves in the blocks checked
    // below.
    run (block, false, false, 0.0f);
    run (block, false, false, 0.0f);

    auto a = filled (2, 512, 0.0f);
    auto b = filled (2, 512, 0.0f);
    run (a, false, false, 12.0f);
    run (b, false, false, 12.0f);
    const double target = std::pow (10.0, 12.0 / 20.0);
    for (int i = 0; i < 1024; ++i)
    {
        // The ramp is linear in gain, not in decibels: 12 dB is a factor of about 3.981. The 0.5
        // loop reaches full scale when the gain passes 2, at frame 241, and is held at 1 from
        // there although the gain goes on rising.
        const double gain = 1.0 + (target - 1.0) * expectedMix (i);
        ASSERT_NEAR ((i < 512 ? a : b).getReadPointer (0)[i % 512], std::min (1.0, 0.5 * gain), 1.0e-5) << i;
    }
}

TEST_F (ReferencePlayback, TheTelemetryRecordCarriesCorrelationPositionAndLoop)
{
    struct Case
    {
        float rightSign;
        float correlation;
    };
    for (const auto c : { Case { 1.0f, 1.0f }, Case { -1.0f, -1.0f } })
    {
        // Both cases expect the position to count from the loop's first frame, so the second one
        // must not carry on from where the first stopped.
        processor->prepareToPlay (48000.0, 512);
        reference.publishLoop (makeLoop (2, 48000, 48000.0, 42, [c] (int ch, int i) {
            return (ch == 0 ? 0.3f : 0.3f * c.rightSign) * std::sin (0.01f * static_cast<float> (i));
        }));
        auto block = filled (2, 512, 0.0f);
        run (block);
        run (block);
        Tessel2::ReferenceAudio::TelemetryRecord record;
        ASSERT_TRUE (reference.readTelemetry (record));
        EXPECT_TRUE (record.valid);
        EXPECT_NEAR (record.correlation, c.correlation, 1.0e-6);
        EXPECT_EQ (record.loopGeneration, 42u);
        // The position is given in seconds of the source: 1024 frames played plus the loop's own
        // start at 1.5 s, about 1.5213 s.
        EXPECT_NEAR (record.positionSeconds, 1024.0 / 48000.0 + 1.5, 1.0e-9);
        // A record is handed out once. With no block run in between, a second read has to report
        // false.
        EXPECT_FALSE (reference.readTelemetry (record)) << "nothing new since";
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (block.getReadPointer (0)[i], 0.0f) << "not comparing";
    }
}

// The crest is the reference's 4-second peak minus its RMS: 3.01 dB for a sine once the window is
// full. A new loop restarts the measurement, so a square wave after it reads from its own samples
// only, the window's unfilled part counting as the power floor (1e-8).
TEST_F (ReferencePlayback, TheCrestIsTheFourSecondPeakOverRmsAndRestartsWithANewLoop)
{
    auto block = filled (2, 512, 0.0f);
    Tessel2::ReferenceAudio::TelemetryRecord record;
    // A period is 48 frames, so frame 12 falls on the sine's crest, and the 4800 frames hold 100
    // whole periods and loop without a step.
    reference.publishLoop (makeLoop (2, 4800, 48000.0, 1, [] (int, int i) {
        return static_cast<float> (std::sin (2.0 * M_PI * (i % 48) / 48.0)); // peak exactly 1
    }));
    // Integer arithmetic gives 384 blocks, 196608 frames or about 4.1 s, just enough to fill the
    // 4-second window.
    for (int b = 0; b < 48000 * 41 / 10 / 512; ++b)
        run (block);
    ASSERT_TRUE (reference.readTelemetry (record));
    EXPECT_NEAR (record.crest, 10.0 * std::log10 (2.0), 1.0e-3);

    reference.publishLoop (makeLoop (2, 4800, 48000.0, 2, [] (int, int i) { return (i / 24) % 2 == 0 ? 0.25f : -0.25f; }));
    // 48128 frames, about a quarter of the window. Its unfilled part lowers the RMS to about
    // 0.125, so the expected crest is about 6.01 dB and not the 0 dB of a square wave filling the
    // window. A peak left over from the sine would read far higher.
    const int blocks = 94;
    for (int b = 0; b < blocks; ++b)
        run (block);
    ASSERT_TRUE (reference.readTelemetry (record));
    ASSERT_EQ (record.loopGeneration, 2u);
    const double played = blocks * 512.0, window = 4.0 * 48000.0;
    const double rms = std::sqrt ((played * 0.0625 + (window - played) * 1.0e-8) / window);
    EXPECT_NEAR (record.crest, 20.0 * std::log10 (0.25 / rms), 1.0e-3);
}

// The reference spectrum receives each played piece of reference paired with the plug-in's
// output for the same samples, tagged with the loop, whether or not the reference is heard.
TEST (ReferencePlaybackSpectrum, TheReferenceSpectrumPairsTheReferenceWithTheOutput)
{
    auto processor = makeProcessor (std::make_shared<t2test::TestChainFactory>());
    processor->editorMeteringActive = true;
    processor->referenceSpectrumWanted = true;
    processor->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (t2test::waitForAllChains (*processor));
    // This test takes the analyser's place as the slots' reader.
    processor->getReferenceSpectrumAnalyser()->holdAnalysisThreadForTest();
    auto& reference = processor->getReferenceAudio();
    // The two reference levels and the two input levels all differ, so a swapped channel or a
    // swapped pair shows in the slot checks below.
    reference.publishLoop (makeLoop (2, 4800, 48000.0, 7, [] (int ch, int) { return ch == 0 ? 0.5f : 0.25f; }));

    const int blocks = 4;
    std::vector<float> left (blocks * 512, 0.1f), right (blocks * 512, -0.2f);
    t2test::runThrough (*processor, left.data(), right.data(), blocks * 512, 512);
    EXPECT_EQ (left.back(), 0.1f) << "not comparing: the output is the chain's";

    auto& slots = processor->getReferenceSpectrumSlots();
    EXPECT_EQ (slots.getCapturedSamples(), static_cast<std::uint64_t> (blocks * 512));
    int index = -1, full = 0;
    while (slots.takeReady (index))
    {
        const auto& slot = slots.slot (index);
        ++full;
        // The tag is the loop's id stored as a pointer value. It is there to be compared, not
        // dereferenced.
        EXPECT_EQ (slot.tag, reinterpret_cast<const void*> (std::uintptr_t { 7 }));
        const int last = slot.fill - 1;
        ASSERT_GE (last, 0);
        // Channels 0 and 1 of a slot hold the reference, 2 and 3 the plug-in's output for the same
        // samples.
        EXPECT_EQ (slot.samples.getReadPointer (0)[last], 0.5f);
        EXPECT_EQ (slot.samples.getReadPointer (1)[last], 0.25f);
        EXPECT_EQ (slot.samples.getReadPointer (2)[last], 0.1f);
        EXPECT_EQ (slot.samples.getReadPointer (3)[last], -0.2f);
        slots.release (index);
    }
    // The integer division leaves out a slot that is only partly filled, since takeReady hands
    // over full ones.
    EXPECT_EQ (full, blocks * 512 / slots.getSlotCapacity());

    {
        const t2test::AllocationCounter counter;
        t2test::runThrough (*processor, left.data(), right.data(), blocks * 512, 512);
        EXPECT_EQ (counter.allocations(), 0u);
        EXPECT_EQ (counter.deallocations(), 0u);
    }
    // The count runs on from the first pass, which proves that the pass measured for allocations
    // really captured its 2048 samples.
    EXPECT_EQ (slots.getCapturedSamples(), static_cast<std::uint64_t> (2 * blocks * 512));
    processor->releaseResources();
}

TEST_F (ReferencePlayback, LoopsPublishedWhileAudioRunsAreNeverFreedUnderTheReader)
{
    // Under the sanitizers a loop freed while the audio thread still reads it shows up here.
    reference.comparing = true;
    std::atomic<bool> done { false };
    std::thread publisher ([&] {
        for (std::uint64_t id = 1; ! done; ++id)
        {
            // Every fifth publication withdraws the reference, so fades to nothing are mixed in
            // with loop changes. The loop values are 0 to 0.6 (id % 7 is at most 6), and a blend
            // of such values and silence cannot exceed 0.6, which is the bound checked below.
            reference.publishLoop (id % 5 == 0 ? nullptr : makeLoop (2, 700, 48000.0, id, [id] (int, int) { return 0.1f * (id % 7); }));
            reference.collectRetiredLoops();
            std::this_thread::yield();
        }
    });
    auto block = filled (2, 64, 0.0f);
    for (int b = 0; b < 4000; ++b)
    {
        run (block);
        for (int i = 0; i < 64; ++i)
            ASSERT_LE (std::abs (block.getReadPointer (0)[i]), 0.6f + 1.0e-6f);
        // The block is processed in place, so it is silenced again. Otherwise the last result
        // would go in as the next chain output.
        std::fill_n (block.getWritePointer (0), 64, 0.0f);
        std::fill_n (block.getWritePointer (1), 64, 0.0f);
    }
    done = true;
    publisher.join();
    reference.publishLoop (nullptr);
}

TEST_F (ReferencePlayback, TheTelemetryReaderAlwaysGetsAWholeNewerRecord)
{
    reference.publishLoop (makeLoop (2, 9000, 48000.0, 42, [] (int, int i) { return 0.001f * (i % 100); }));
    std::atomic<bool> done { false };
    std::uint64_t lastCounter = 0;
    int reads = 0;
    std::thread reader ([&] {
        Tessel2::ReferenceAudio::TelemetryRecord record;
        while (! done)
        {
            if (! reference.readTelemetry (record))
                continue;
            ++reads;
            // Every record is whole: its position belongs to its counter (64 frames a block).
            EXPECT_GT (record.counter, lastCounter);
            // Counter and position change with every block, so a record mixing two blocks would
            // not fit this formula. For counter 200, 12800 frames % 9000 = 3800, which gives about
            // 1.5792 s.
            EXPECT_NEAR (record.positionSeconds, static_cast<double> ((record.counter * 64) % 9000) / 48000.0 + 1.5, 1.0e-9);
            EXPECT_EQ (record.loopGeneration, 42u);
            lastCounter = record.counter;
        }
    });
    auto block = filled (2, 64, 0.0f);
    for (int b = 0; b < 3000; ++b)
        run (block);
    done = true;
    reader.join();
    // Without this the test would pass even if the reader never got a record, as all its checks
    // sit behind a successful read. The plain int can be read here because join comes first.
    EXPECT_GT (reads, 0);
}

TEST_F (ReferencePlayback, PlayingSwitchingAndMeasuringAllocateNothing)
{
    reference.publishLoop (constantLoop (0.5f));
    reference.comparing = true;
    auto block = filled (2, 512, 0.0f);
    run (block); // the first pass may touch lazily set-up state of the host library

    // Publishing happens on other threads in the product; only the audio side is counted here.
    std::size_t allocations = 0, deallocations = 0;
    const std::function<void()> publishers[] = {
        [&] { reference.publishLoop (constantLoop (0.3f, 48000.0, 2)); }, // crossfaded in
        [&] { reference.publishLoop (nullptr); },                          // faded out
        [&] { reference.publishLoop (constantLoop (0.4f, 48000.0, 3)); },  // played again
    };
    for (const auto& publish : publishers)
    {
        publish();
        // Constructed after publish(), so the allocations of the new loop are not counted.
        const t2test::AllocationCounter counter;
        // Eight blocks outlast the 720-frame switch. The gain target changes with every block, so
        // its ramp is still moving when the next change comes, and block 6 runs as an offline
        // render, which cuts the reference off before block 7 brings it back.
        for (int b = 0; b < 8; ++b)
            run (block, false, b == 6, b % 2 == 0 ? 0.0f : -6.0f);
        allocations += counter.allocations();
        deallocations += counter.deallocations();
    }
    EXPECT_EQ (allocations, 0u);
    // Nothing calls collectRetiredLoops here, so replaced loops have to be kept waiting: dropping
    // the last owner on the audio side would be counted.
    EXPECT_EQ (deallocations, 0u);
}
} // namespace

} // namespace reference_playback_test
