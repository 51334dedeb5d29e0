// The analysers' shared switch and life cycle: a thread only for an analyser with analysis, and
// only while it is both switched on and prepared; preparation resizes what the analysis thread
// reads (its state and its hand-off slots) only while that thread is stopped, with a reader
// polling the slots throughout (ThreadSanitizer and AddressSanitizer see any overlap).

#include "metering/SpectrumSlotHandoff.h"
#include "processor/lifecycle/TelemetryAnalyzer.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace telemetry_analyzer_test
{

namespace
{
using Tessel2::SpectrumSlotHandoff;
using Tessel2::TelemetryAnalyzer;

/** Takes every full slot of its hand-off on its own thread and checks what it holds: the
    producer writes each sample's capture position, so a slot resized or refilled under the
    reader shows up as a wrong value. */
class PollingAnalyzer final : public TelemetryAnalyzer
{
public:
    PollingAnalyzer (SpectrumSlotHandoff& handOff, bool analysis)
        : TelemetryAnalyzer ("Tessel2 test analysis"), slots (handOff), withAnalysis (analysis)
    {
    }
    ~PollingAnalyzer() override { release(); }

    std::atomic<int> slotsTaken { 0 };
    std::atomic<int> wrongSamples { 0 };
    std::atomic<int> reallocationsUnderReader { 0 };
    std::atomic<int> clearsOnCaller { 0 };
    std::atomic<int> clearsOnAnalysisThread { 0 };
    std::atomic<int> clearsDuringPass { 0 };
    /** Added to the capture position of the samples this round produces. */
    std::atomic<std::uint64_t> roundOrigin { 0 };

protected:
    bool hasAnalysis() const noexcept override { return withAnalysis; }

    void analyse() override
    {
        inPass = true;
        for (int index = 0; slots.takeReady (index);)
        {
            // Stored before the round's first block, so a slot taken sees its own round's.
            const auto origin = roundOrigin.load();
            const auto& slot = slots.slot (index);
            const auto first = slot.endPosition - static_cast<std::uint64_t> (slot.fill);
            for (int i = 0; i < slot.fill; ++i)
            {
                const auto expected = static_cast<float> (origin + first + static_cast<std::uint64_t> (i));
                for (int ch = 0; ch < 4; ++ch)
                    if (slot.samples.getReadPointer (ch)[i] != expected)
                        ++wrongSamples;
            }
            slots.release (index);
            ++slotsTaken;
        }
        (void) slots.reclaimDropped();
        (void) slots.takeOverflow();
        inPass = false;
    }

    void prepareAnalysis (bool reallocate) override
    {
        if (reallocate)
        {
            if (isThreadRunning() || inPass)
                ++reallocationsUnderReader;
            return;
        }
        if (inPass)
            ++clearsDuringPass;
        if (std::this_thread::get_id() == owner)
            ++clearsOnCaller;
        else
            ++clearsOnAnalysisThread;
    }

private:
    SpectrumSlotHandoff& slots;
    const bool withAnalysis;
    const std::thread::id owner = std::this_thread::get_id();
    std::atomic<bool> inPass { false };
};

/** The audio side of one round: whole blocks of `block` samples, at least `samples` of them in
    all, each sample holding `origin` plus its capture position in all four channels. Returns the
    number of samples produced. */
int produce (SpectrumSlotHandoff& slots, std::uint64_t origin, int samples, int block)
{
    std::vector<float> data (static_cast<std::size_t> (block));
    float* table[2] = { data.data(), data.data() };
    const core::dsp::DspBuffer view (table, 2, block);
    int done = 0;
    for (; done < samples; done += block)
    {
        for (int i = 0; i < block; ++i)
            data[static_cast<std::size_t> (i)] = static_cast<float> (origin + slots.getCapturedSamples() + static_cast<std::uint64_t> (i));
        slots.stage (view, nullptr, true);
        slots.complete (view, 0, true);
    }
    return done;
}

struct Fixture
{
    std::unique_ptr<SpectrumSlotHandoff> slots = std::make_unique<SpectrumSlotHandoff>();
    std::unique_ptr<PollingAnalyzer> analyser;

    explicit Fixture (bool analysis) : analyser (std::make_unique<PollingAnalyzer> (*slots, analysis)) {}
};
} // namespace

TEST (TelemetryAnalyzer, RunsAThreadOnlyWhileSwitchedOnAndPrepared)
{
    Fixture f (true);
    auto& a = *f.analyser;

    // Switched on before any preparation: only the wish is recorded.
    a.setEnabled (true);
    EXPECT_TRUE (a.isEnabled());
    EXPECT_FALSE (a.isThreadRunning());
    EXPECT_FALSE (a.running);

    a.prepare (256, 48000.0, f.slots.get());
    EXPECT_TRUE (a.isThreadRunning());
    EXPECT_TRUE (a.running);
    EXPECT_TRUE (a.isPrepared());

    // A repeated value changes nothing, not even the switch generation.
    const auto generation = a.getSwitchGeneration();
    a.setEnabled (true);
    EXPECT_EQ (a.getSwitchGeneration(), generation);
    EXPECT_TRUE (a.isThreadRunning());

    // Off: the thread goes; the preparation stays, so switching on again restarts it at once.
    a.setEnabled (false);
    EXPECT_FALSE (a.isThreadRunning());
    EXPECT_TRUE (a.isPrepared());
    EXPECT_EQ (a.getSwitchGeneration(), generation + 1);
    a.setEnabled (true);
    EXPECT_TRUE (a.isThreadRunning());

    // Release stops it and forgets the preparation but keeps the switch; the next preparation
    // starts it again.
    a.release();
    EXPECT_FALSE (a.isThreadRunning());
    EXPECT_FALSE (a.running);
    EXPECT_FALSE (a.isPrepared());
    EXPECT_TRUE (a.isEnabled());
    a.setEnabled (false);
    a.setEnabled (true);
    EXPECT_FALSE (a.isThreadRunning());
    a.prepare (0, -1.0, f.slots.get());
    EXPECT_TRUE (a.isThreadRunning());
    EXPECT_EQ (a.getBlockSize(), 1);
    EXPECT_EQ (a.getSampleRate(), 44100.0);
    EXPECT_EQ (f.slots->getSlotCapacity(), 512);
}

TEST (TelemetryAnalyzer, WithoutAnalysisItStartsNoThreadButStillOpensTheCapture)
{
    Fixture f (false);
    auto& a = *f.analyser;
    a.setEnabled (true);
    a.prepare (480, 96000.0, f.slots.get());
    EXPECT_FALSE (a.isThreadRunning());
    EXPECT_TRUE (a.isEnabled());
    EXPECT_TRUE (a.running);
    EXPECT_TRUE (f.slots->isPrepared());
    EXPECT_EQ (f.slots->getSlotCapacity(), 1024);

    a.setEnabled (false);
    a.setEnabled (true);
    EXPECT_FALSE (a.isThreadRunning());

    // A reset is only a request (the audio thread may ask): nothing runs on the caller.
    a.resetAnalysis();
    EXPECT_EQ (a.clearsOnCaller.load(), 0);
    a.release();
    EXPECT_FALSE (a.running);
}

TEST (TelemetryAnalyzer, AClearAskedForWhileTheAnalysisRunsIsDoneByTheAnalysisThreadBetweenPasses)
{
    Fixture f (true);
    auto& a = *f.analyser;
    a.setEnabled (true);
    a.prepare (64, 48000.0, f.slots.get());
    ASSERT_TRUE (a.isThreadRunning());
    for (int i = 0; i < 20; ++i)
    {
        const int before = a.clearsOnAnalysisThread.load();
        a.resetAnalysis();
        ASSERT_TRUE (t2test::waitUntil ([&] { return a.clearsOnAnalysisThread.load() > before; }));
    }
    EXPECT_EQ (a.clearsOnCaller.load(), 0);
    EXPECT_EQ (a.clearsDuringPass.load(), 0);
    a.release();
}

TEST (TelemetryAnalyzer, PreparationResizesTheSlotsOnlyWhileTheReaderIsStopped)
{
    Fixture f (true);
    auto& a = *f.analyser;
    a.setEnabled (true);

    struct Round
    {
        int block;
        double rate;
    };
    const Round rounds[] = { { 64, 48000.0 }, { 480, 96000.0 }, { 1024, 22050.0 }, { 32, 192000.0 }, { 256, 44100.0 } };
    std::uint64_t origin = 0;
    int expectedSlots = 0;
    for (int pass = 0; pass < 4; ++pass)
        for (const auto& round : rounds)
        {
            SCOPED_TRACE (round.rate);
            // The audio side is stopped here, as during the host's preparation; the reader polls.
            a.prepare (round.block, round.rate, f.slots.get());
            ASSERT_TRUE (a.isThreadRunning());
            const int capacity = f.slots->getSlotCapacity();
            ASSERT_EQ (capacity, SpectrumSlotHandoff::slotCapacityFor (round.rate));

            // Each round's samples start again at capture position 0: the origin tells rounds apart
            // (and keeps every value exact in a float).
            origin += 100000;
            a.roundOrigin = origin;
            expectedSlots += produce (*f.slots, origin, 3 * capacity, round.block) / capacity;
            ASSERT_TRUE (t2test::waitUntil ([&] { return a.slotsTaken.load() >= expectedSlots; }));
        }
    a.release();
    EXPECT_EQ (a.reallocationsUnderReader.load(), 0);
    EXPECT_EQ (a.wrongSamples.load(), 0);
    EXPECT_EQ (a.slotsTaken.load(), expectedSlots);
}

} // namespace telemetry_analyzer_test
