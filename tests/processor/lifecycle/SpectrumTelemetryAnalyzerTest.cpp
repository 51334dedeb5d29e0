// The spectrum telemetry analysers: the published spectra of a delayed output match a
// multi-resolution analyser fed directly with the same aligned audio (the analyser itself is
// checked against a double-precision model in the metering tests), a change of latency or of the
// source tag restarts the analysis, overflows are counted once per reset taken, a closed gate
// keeps asking for a reset, the lag figures follow the capture count, both threads carry their
// name, preparations at any rate run both, and the captures neither allocate nor race with the
// loop while the editor switches it.

#include "processor/Processor.h"

#include "tests/processor/ProcessorTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <random>
#include <thread>
#include <vector>

namespace Tessel2
{
struct SpectrumTelemetryTestAccess
{
    /** The heap bytes one analyser and its hand-off hold once prepared at `rate`. */
    static std::int64_t preparedBytes (const Processor& owner, double rate)
    {
        t2test::AllocationCounter counter;
        auto slots = std::make_unique<SpectrumSlotHandoff>();
        auto frames = std::make_unique<TripleBuffer<SpectrumTelemetryFrame>>();
        Processor::SpectrumTelemetryAnalyzer analyser (owner, *slots, *frames);
        analyser.prepare (512, rate);
        return counter.bytesHeld();
    }

    using Analyser = Processor::SpectrumTelemetryAnalyzer;
    static Analyser& io (Processor& p) { return *p.ioSpectrumAnalyser; }

    /** With the analysis thread held: runs the loop's steps on the caller's thread until the
        loop would wait; returns the number of slots analysed. */
    static int analyseUntilIdle (Processor& p)
    {
        int analysed = 0;
        while (io (p).analyseNext())
            ++analysed;
        return analysed;
    }
    /** What the thread's loop does before each pass: takes a reset request. */
    static bool takeRefreshRequest (Processor& p) { return io (p).takeRefreshRequest(); }

    static const std::array<float, 512>& firstDb (Processor& p) { return io (p).firstAnalyzer->getOutputDb(); }
    static const std::array<float, 512>& secondDb (Processor& p) { return io (p).secondAnalyzer->getOutputDb(); }
    static std::uint64_t lastCapturePosition (Processor& p) { return io (p).lastCapturePosition; }
    static float captureLagMs (Processor& p) { return io (p).captureLagMs; }
    static float maxCaptureLagMs (Processor& p) { return io (p).maxCaptureLagMs; }
    static std::uint64_t queueResetCount (Processor& p) { return io (p).queueResetCount; }
    static int waitMs (Processor& p) { return io (p).analysisWaitMs(); }
};
} // namespace Tessel2

namespace spectrum_telemetry_analyzer_test
{

namespace
{
using Tessel2::MultiResolutionSpectrumAnalyzer;
using Tessel2::SpectrumTelemetryFrame;

std::vector<float> noise (std::size_t n, unsigned seed)
{
    std::mt19937 rng (seed);
    std::normal_distribution<float> dist (0.0f, 0.2f);
    std::vector<float> x (n);
    for (auto& v : x)
        v = dist (rng);
    return x;
}

/** Feeds the processor's input/output capture as the block driver does: the input block first,
    then the output block with its latency. Waits for the analyser whenever the hand-off would
    otherwise run out of free slots, so no block is lost. */
struct IoFeeder
{
    Tessel2::Processor& processor;
    int block;
    std::vector<float> inL, inR, outL, outR;

    void feed (const std::vector<float>& x, const std::vector<float>& y, int latency)
    {
        inL.resize (static_cast<std::size_t> (block));
        inR.resize (static_cast<std::size_t> (block));
        outL.resize (static_cast<std::size_t> (block));
        outR.resize (static_cast<std::size_t> (block));
        for (std::size_t pos = 0; pos < x.size(); pos += static_cast<std::size_t> (block))
        {
            const int n = static_cast<int> (std::min (x.size() - pos, static_cast<std::size_t> (block)));
            for (int i = 0; i < n; ++i)
            {
                inL[static_cast<std::size_t> (i)] = x[pos + static_cast<std::size_t> (i)];
                inR[static_cast<std::size_t> (i)] = -0.5f * x[pos + static_cast<std::size_t> (i)];
                outL[static_cast<std::size_t> (i)] = y[pos + static_cast<std::size_t> (i)];
                outR[static_cast<std::size_t> (i)] = -0.5f * y[pos + static_cast<std::size_t> (i)];
            }
            float* in[2] = { inL.data(), inR.data() };
            float* out[2] = { outL.data(), outR.data() };
            processor.stageIoSpectrum (core::dsp::DspBuffer (in, 2, n));
            processor.completeIoSpectrum (core::dsp::DspBuffer (out, 2, n), latency);
            waitForAnalysis (16);
        }
    }

    /** Waits until at most `slotsBehind` slots' worth of captured audio waits for the thread. */
    void waitForAnalysis (int slotsBehind)
    {
        auto& slots = processor.getIoSpectrumSlots();
        const auto limit = static_cast<std::uint64_t> (slotsBehind * slots.getSlotCapacity());
        ASSERT_TRUE (t2test::waitUntil ([&] {
            const auto* frame = processor.getIoSpectrumFrames().read();
            const auto done = frame != nullptr ? frame->lastCapturePosition : 0;
            return slots.getCapturedSamples() <= done + limit;
        }));
    }
};

/** A fresh analyser fed in slot-sized pieces, as the analysis thread feeds its own. */
struct DirectAnalysis
{
    std::unique_ptr<MultiResolutionSpectrumAnalyzer> analyser;
    int piece;

    DirectAnalysis (double rate, int slotCapacity) : analyser (MultiResolutionSpectrumAnalyzer::build (rate, slotCapacity)), piece (slotCapacity) {}

    void feed (const std::vector<float>& x)
    {
        std::vector<float> l, r;
        for (std::size_t pos = 0; pos + static_cast<std::size_t> (piece) <= x.size(); pos += static_cast<std::size_t> (piece))
        {
            l.assign (x.begin() + static_cast<std::ptrdiff_t> (pos), x.begin() + static_cast<std::ptrdiff_t> (pos) + piece);
            r = l;
            for (auto& v : r)
                v *= -0.5f;
            float* t[2] = { l.data(), r.data() };
            (void) analyser->process (core::dsp::DspBuffer (t, 2, piece));
        }
    }
};

std::unique_ptr<Tessel2::Processor> preparedProcessor (double rate, int block, bool reference = false)
{
    auto p = t2test::makeProcessor (std::make_shared<t2test::TestChainFactory>());
    p->editorMeteringActive = true;
    p->ioSpectrumEnabled = true;
    p->referenceSpectrumWanted = reference;
    p->prepareToPlay (rate, block);
    // The enable's reset is taken before any audio arrives, so no slot is lost to it.
    EXPECT_TRUE (t2test::waitUntil ([&] { return ! p->getIoSpectrumAnalyser()->isRefreshPending(); }));
    return p;
}

/** The newest frame once the analyser has caught up: every whole slot captured so far analysed,
    or (when the last slots gave no new spectrum) no new frame for a while. */
const SpectrumTelemetryFrame* settledFrame (Tessel2::Processor& p)
{
    auto& slots = p.getIoSpectrumSlots();
    const auto capacity = static_cast<std::uint64_t> (slots.getSlotCapacity());
    const auto whole = slots.getCapturedSamples() / capacity * capacity;
    const SpectrumTelemetryFrame* frame = nullptr;
    std::uint64_t seen = 0;
    int quiet = 0;
    const bool settled = t2test::waitUntil ([&] {
        frame = p.getIoSpectrumFrames().read();
        if (frame == nullptr)
            return false;
        if (frame->lastCapturePosition == whole)
            return true;
        quiet = frame->revision == seen ? quiet + 1 : 0;
        seen = frame->revision;
        if (quiet < 50)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (4));
            return false;
        }
        return true;
    });
    return settled ? frame : nullptr;
}

std::vector<float> headOf (const std::vector<float>& x, std::uint64_t n)
{
    return { x.begin(), x.begin() + static_cast<std::ptrdiff_t> (std::min<std::uint64_t> (n, x.size())) };
}
} // namespace

TEST (SpectrumTelemetryAnalyzer, ADelayedOutputGivesTheSameSpectraAsTheAlignedInput)
{
    constexpr double rate = 48000.0;
    for (const int latency : { 0, 137, 4096 })
        for (const int block : { 64, 333 })
        {
            SCOPED_TRACE (testing::Message() << "latency " << latency << " block " << block);
            auto p = preparedProcessor (rate, 512);
            ASSERT_TRUE (p->getIoSpectrumAnalyser()->isThreadRunning());
            const int capacity = p->getIoSpectrumSlots().getSlotCapacity();
            ASSERT_EQ (capacity, 512);

            const auto x = noise (static_cast<std::size_t> (capacity * 24), 7u + static_cast<unsigned> (latency));
            std::vector<float> y (x.size(), 0.0f);
            for (std::size_t i = static_cast<std::size_t> (latency); i < x.size(); ++i)
                y[i] = x[i - static_cast<std::size_t> (latency)];

            IoFeeder feeder { *p, block, {}, {}, {}, {} };
            feeder.feed (x, y, latency);
            const auto* frame = settledFrame (*p);
            ASSERT_NE (frame, nullptr);
            EXPECT_TRUE (frame->valid && frame->fresh);
            EXPECT_EQ (frame->queueResetCount, 0u);
            EXPECT_GE (frame->revision, 1u);
            for (int i = 0; i < SpectrumTelemetryFrame::numPoints; ++i)
                ASSERT_EQ (frame->firstDb[static_cast<std::size_t> (i)], frame->secondDb[static_cast<std::size_t> (i)]) << "point " << i;
            EXPECT_EQ (frame->firstCentroidHz, frame->secondCentroidHz);

            // Against the analyser fed directly with the aligned output.
            DirectAnalysis direct (rate, capacity);
            direct.feed (headOf (y, frame->lastCapturePosition));
            for (int i = 0; i < SpectrumTelemetryFrame::numPoints; ++i)
                ASSERT_FLOAT_EQ (frame->secondDb[static_cast<std::size_t> (i)], direct.analyser->getOutputDb()[static_cast<std::size_t> (i)]) << "point " << i;
            EXPECT_EQ (frame->sourceTag, reinterpret_cast<std::uintptr_t> (&p->getInputMetering()));
            p->releaseResources();
        }
}

TEST (SpectrumTelemetryAnalyzer, AChangeOfLatencyRestartsBothAnalysesWithAPrimedDelayLine)
{
    constexpr double rate = 44100.0;
    auto p = preparedProcessor (rate, 512);
    const int capacity = p->getIoSpectrumSlots().getSlotCapacity();
    IoFeeder feeder { *p, 512, {}, {}, {}, {} };

    const auto first = noise (static_cast<std::size_t> (capacity * 20), 1u);
    feeder.feed (first, first, 0);
    ASSERT_NE (settledFrame (*p), nullptr);

    // The chain's latency becomes 137: the output is the input 137 samples late, and the first
    // view's delay line starts from silence.
    constexpr int latency = 137;
    const auto x = noise (static_cast<std::size_t> (capacity * 20), 2u);
    std::vector<float> y (x.size(), 0.0f);
    for (std::size_t i = latency; i < x.size(); ++i)
        y[i] = x[i - latency];
    feeder.feed (x, y, latency);
    const auto* frame = settledFrame (*p);
    ASSERT_NE (frame, nullptr);

    ASSERT_GT (frame->lastCapturePosition, first.size());
    DirectAnalysis second (rate, capacity);
    second.feed (headOf (y, frame->lastCapturePosition - first.size()));
    for (int i = 0; i < SpectrumTelemetryFrame::numPoints; ++i)
    {
        ASSERT_FLOAT_EQ (frame->secondDb[static_cast<std::size_t> (i)], second.analyser->getOutputDb()[static_cast<std::size_t> (i)]) << "point " << i;
        ASSERT_EQ (frame->firstDb[static_cast<std::size_t> (i)], frame->secondDb[static_cast<std::size_t> (i)]) << "point " << i;
    }
    p->releaseResources();
}

TEST (SpectrumTelemetryAnalyzer, BothInstancesRunUnderTheirThreadNameEvenAt768k)
{
    auto p = preparedProcessor (768000.0, 4096, true);
    ASSERT_TRUE (p->getIoSpectrumAnalyser()->isThreadRunning());
    EXPECT_EQ (p->getIoSpectrumSlots().getSlotCapacity(), 4096);
    EXPECT_EQ (p->getReferenceSpectrumSlots().getSlotCapacity(), 4096);

    int named = 0;
    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
    {
        std::ifstream comm (task.path() / "comm");
        std::string name;
        std::getline (comm, name);
        if (name == "Tessel2 input/o")
            ++named;
    }
    EXPECT_EQ (named, 2);

    // The input/output analyser publishes at this rate too.
    IoFeeder feeder { *p, 4096, {}, {}, {}, {} };
    const auto x = noise (4096 * 12, 3u);
    feeder.feed (x, x, 0);
    const auto* frame = settledFrame (*p);
    ASSERT_NE (frame, nullptr);
    EXPECT_GT (frame->firstCentroidHz, 0.0f);
    p->releaseResources();
}

TEST (SpectrumTelemetryAnalyzer, TheCapturesAllocateNothing)
{
    auto p = preparedProcessor (48000.0, 512);
    std::vector<float> l (512, 0.1f), r (512, -0.1f);
    float* t[2] = { l.data(), r.data() };
    const core::dsp::DspBuffer view (t, 2, 512);
    t2test::AllocationCounter counter;
    for (int i = 0; i < 200; ++i)
    {
        p->stageIoSpectrum (view);
        p->completeIoSpectrum (view, i < 100 ? 0 : 64);
    }
    p->reset();
    EXPECT_EQ (counter.allocations(), 0u);
    p->releaseResources();
}

TEST (SpectrumTelemetryAnalyzer, CapturesRaceNothingWhileTheEditorSwitchesTheAnalyser)
{
    auto p = preparedProcessor (48000.0, 256);
    for (int round = 0; round < 3; ++round)
    {
        std::atomic<bool> done { false };
        std::thread audio ([&] {
            std::vector<float> l (256), r (256);
            float* t[2] = { l.data(), r.data() };
            const core::dsp::DspBuffer view (t, 2, 256);
            for (int i = 0; i < 1500; ++i)
            {
                for (int k = 0; k < 256; ++k)
                    l[static_cast<std::size_t> (k)] = r[static_cast<std::size_t> (k)] = static_cast<float> ((i * 256 + k) % 97) * 0.01f;
                p->stageIoSpectrum (view);
                p->completeIoSpectrum (view, (i / 300) * 11);
                if (i % 200 == 0)
                    p->reset();
            }
            done = true;
        });
        std::thread editor ([&] {
            auto* analyser = p->getIoSpectrumAnalyser();
            for (int i = 0; ! done; ++i)
            {
                analyser->setEnabled (i % 2 == 1);
                std::this_thread::sleep_for (std::chrono::microseconds (300));
            }
            analyser->setEnabled (true);
        });
        audio.join();
        editor.join();
        // A new preparation while the thread runs (the audio side is stopped, as a host stops it).
        p->prepareToPlay (round == 1 ? 96000.0 : 48000.0, 256);
        ASSERT_TRUE (p->getIoSpectrumAnalyser()->isThreadRunning());
    }
    p->releaseResources();
}

TEST (SpectrumTelemetryAnalyzer, MemoryHeldFollowsTheRate)
{
    const auto p = t2test::makeProcessor();
    for (const double rate : { 48000.0, 192000.0, 768000.0 })
    {
        const auto bytes = Tessel2::SpectrumTelemetryTestAccess::preparedBytes (*p, rate);
        const auto slotBytes = 64.0 * 4.0 * Tessel2::SpectrumSlotHandoff::slotCapacityFor (rate) * sizeof (float);
        std::cout << "spectrum analyser at " << rate << " Hz holds " << static_cast<double> (bytes) / 1.0e6 << " MB\n";
        RecordProperty ("bytes_at_" + std::to_string (static_cast<int> (rate)), std::to_string (bytes));
        EXPECT_GT (static_cast<double> (bytes), slotBytes);
        EXPECT_LT (static_cast<double> (bytes), slotBytes + 2 * 16.0e6) << "two analysers of about 10 MB at most";
    }
}

// The loop's rules, stepped on the test's thread: the analysis thread is held once prepared, the
// test captures as the audio thread does and then runs the loop's steps until it would wait, so
// every figure is read at a known point of the stream.
namespace
{
using Access = Tessel2::SpectrumTelemetryTestAccess;
constexpr double heldRate = 44100.0; // slots of 512 samples; the shortest analysis frame is 2048
constexpr auto points = static_cast<std::size_t> (SpectrumTelemetryFrame::numPoints);

std::unique_ptr<Tessel2::Processor> heldProcessor()
{
    auto p = preparedProcessor (heldRate, 512);
    p->getIoSpectrumAnalyser()->holdAnalysisThreadForTest();
    EXPECT_EQ (p->getIoSpectrumSlots().getSlotCapacity(), 512);
    return p;
}

/** Captures x as the first view and y as the second in blocks of `block` samples, the right
    channels at -0.5 times the left as IoFeeder has them. Through the processor's captures, or,
    with `tag`, straight into the hand-off under that source tag (the gate taken as open). */
void capture (Tessel2::Processor& p, const std::vector<float>& x, const std::vector<float>& y, int latency, int block,
              const void* tag = nullptr)
{
    std::vector<float> inL (static_cast<std::size_t> (block)), inR (inL), outL (inL), outR (inL);
    for (std::size_t pos = 0; pos < x.size(); pos += static_cast<std::size_t> (block))
    {
        const int n = static_cast<int> (std::min (x.size() - pos, static_cast<std::size_t> (block)));
        for (std::size_t i = 0; i < static_cast<std::size_t> (n); ++i)
        {
            inL[i] = x[pos + i];
            inR[i] = -0.5f * x[pos + i];
            outL[i] = y[pos + i];
            outR[i] = -0.5f * y[pos + i];
        }
        float* in[2] = { inL.data(), inR.data() };
        float* out[2] = { outL.data(), outR.data() };
        const core::dsp::DspBuffer first (in, 2, n), second (out, 2, n);
        if (tag == nullptr)
        {
            p.stageIoSpectrum (first);
            p.completeIoSpectrum (second, latency);
        }
        else
        {
            p.getIoSpectrumSlots().stage (first, tag, true);
            p.getIoSpectrumSlots().complete (second, latency, true);
        }
    }
}

/** x delayed by `latency` samples, silence before it: the chain's output for input x. */
std::vector<float> delayed (const std::vector<float>& x, int latency)
{
    std::vector<float> y (x.size(), 0.0f);
    for (std::size_t i = static_cast<std::size_t> (latency); i < x.size(); ++i)
        y[i] = x[i - static_cast<std::size_t> (latency)];
    return y;
}

std::vector<float> slice (const std::vector<float>& x, std::size_t from, std::size_t to)
{
    return { x.begin() + static_cast<std::ptrdiff_t> (from), x.begin() + static_cast<std::ptrdiff_t> (to) };
}

/** The newest frame matches an analyser fed directly with `since` (the second view captured
    since the analysis restarted), and both views agree point for point. */
void expectFreshAnalysisOf (Tessel2::Processor& p, const std::vector<float>& since, std::uint64_t restartedAt)
{
    const auto* frame = p.getIoSpectrumFrames().read();
    ASSERT_NE (frame, nullptr);
    ASSERT_GT (frame->lastCapturePosition, restartedAt);
    DirectAnalysis direct (heldRate, 512);
    direct.feed (headOf (since, frame->lastCapturePosition - restartedAt));
    for (std::size_t i = 0; i < points; ++i)
    {
        ASSERT_FLOAT_EQ (frame->secondDb[i], direct.analyser->getOutputDb()[i]) << "point " << i;
        ASSERT_EQ (frame->firstDb[i], frame->secondDb[i]) << "point " << i;
    }
}
} // namespace

TEST (SpectrumTelemetryAnalyzer, AChangeOfLatencyOrTagRestartsBothAnalysesAtMinus96UntilNewFrames)
{
    struct Change
    {
        const char* what;
        int latencyBefore, latencyAfter;
        bool newTag;
    };
    const int otherSource = 0;
    for (const Change c : { Change { "latency 0 to 137", 0, 137, false }, Change { "latency 137 to 0", 137, 0, false },
                            Change { "tag", 0, 0, true }, Change { "tag, latency 137 kept", 137, 137, true } })
    {
        SCOPED_TRACE (c.what);
        auto p = heldProcessor();
        const auto before = noise (512 * 8, 21);
        capture (*p, before, delayed (before, c.latencyBefore), c.latencyBefore, 512);
        ASSERT_EQ (Access::analyseUntilIdle (*p), 8);
        const auto* frame = p->getIoSpectrumFrames().read();
        ASSERT_NE (frame, nullptr);
        const auto revisionBefore = frame->revision;
        ASSERT_GT (*std::max_element (Access::firstDb (*p).begin(), Access::firstDb (*p).end()), -60.0f);
        ASSERT_GT (*std::max_element (Access::secondDb (*p).begin(), Access::secondDb (*p).end()), -60.0f);

        // One slot after the change: both analyses start again and have no frame of their own yet.
        const auto x = noise (512 * 6, 22);
        const auto y = delayed (x, c.latencyAfter);
        const void* tag = c.newTag ? static_cast<const void*> (&otherSource) : nullptr;
        capture (*p, slice (x, 0, 512), slice (y, 0, 512), c.latencyAfter, 512, tag);
        ASSERT_EQ (Access::analyseUntilIdle (*p), 1);
        for (std::size_t i = 0; i < points; ++i)
        {
            ASSERT_EQ (Access::firstDb (*p)[i], -96.0f) << "point " << i;
            ASSERT_EQ (Access::secondDb (*p)[i], -96.0f) << "point " << i;
        }
        EXPECT_EQ (p->getIoSpectrumFrames().read()->revision, revisionBefore);

        // The first frames after the change are those of a fresh analysis of the new audio, the
        // first view's delay line primed with silence.
        capture (*p, slice (x, 512, x.size()), slice (y, 512, y.size()), c.latencyAfter, 512, tag);
        ASSERT_EQ (Access::analyseUntilIdle (*p), 5);
        frame = p->getIoSpectrumFrames().read();
        EXPECT_GT (frame->revision, revisionBefore);
        EXPECT_EQ (frame->sourceTag, reinterpret_cast<std::uintptr_t> (c.newTag ? tag : &p->getInputMetering()));
        expectFreshAnalysisOf (*p, y, before.size());
        p->releaseResources();
    }
}

TEST (SpectrumTelemetryAnalyzer, EachOverflowTakenRaisesTheQueueResetCountByOneAndRestartsTheAnalysis)
{
    auto p = heldProcessor();
    const auto blockAudio = noise (512, 31);
    std::vector<float> l = blockAudio, r = blockAudio;
    float* t[2] = { l.data(), r.data() };
    const core::dsp::DspBuffer block (t, 2, 512);
    const core::dsp::DspBuffer half (t, 2, 256);

    // The analyser starts with an analysis of its own, which every overflow discards.
    const auto warm = noise (512 * 8, 32);
    capture (*p, warm, warm, 0, 512);
    ASSERT_EQ (Access::analyseUntilIdle (*p), 8);
    const auto revision = p->getIoSpectrumFrames().read()->revision;

    struct Overflow
    {
        const char* what;
        void (*cause) (Tessel2::Processor&, const core::dsp::DspBuffer&, const core::dsp::DspBuffer&);
    };
    const Overflow overflows[] = {
        { "the ready queue holds every slot and a block finds no free one",
          [] (Tessel2::Processor& q, const core::dsp::DspBuffer& b, const core::dsp::DspBuffer&) {
              for (int i = 0; i < Tessel2::SpectrumSlotHandoff::numSlots + 1; ++i)
              {
                  q.stageIoSpectrum (b);
                  q.completeIoSpectrum (b, 0);
              }
          } },
        { "three blocks lost before the thread looks",
          [] (Tessel2::Processor& q, const core::dsp::DspBuffer& b, const core::dsp::DspBuffer&) {
              for (int i = 0; i < Tessel2::SpectrumSlotHandoff::numSlots + 3; ++i)
              {
                  q.stageIoSpectrum (b);
                  q.completeIoSpectrum (b, 0);
              }
          } },
        { "a first view never completed",
          [] (Tessel2::Processor& q, const core::dsp::DspBuffer& b, const core::dsp::DspBuffer&) {
              q.stageIoSpectrum (b);
              q.stageIoSpectrum (b);
              q.completeIoSpectrum (b, 0);
          } },
        { "a second view of another length",
          [] (Tessel2::Processor& q, const core::dsp::DspBuffer& b, const core::dsp::DspBuffer& h) {
              q.stageIoSpectrum (b);
              q.completeIoSpectrum (h, 0);
          } },
    };
    std::uint64_t expected = 0;
    for (const auto& overflow : overflows)
    {
        SCOPED_TRACE (overflow.what);
        overflow.cause (*p, block, half);
        // Every waiting slot goes back unanalysed and the count rises once.
        EXPECT_EQ (Access::analyseUntilIdle (*p), 0);
        EXPECT_EQ (Access::queueResetCount (*p), ++expected);
        EXPECT_EQ (Access::analyseUntilIdle (*p), 0);
        EXPECT_EQ (Access::queueResetCount (*p), expected);
        EXPECT_EQ (p->getIoSpectrumFrames().read()->revision, revision);
        for (std::size_t i = 0; i < points; ++i)
            ASSERT_EQ (Access::secondDb (*p)[i], -96.0f) << "point " << i;
    }

    // The next frames start from the audio after the last overflow and carry the count.
    const auto restartedAt = p->getIoSpectrumSlots().getCapturedSamples();
    const auto x = noise (512 * 4, 33);
    capture (*p, x, x, 0, 512);
    ASSERT_EQ (Access::analyseUntilIdle (*p), 4);
    EXPECT_EQ (p->getIoSpectrumFrames().read()->queueResetCount, expected);
    expectFreshAnalysisOf (*p, x, restartedAt);
    p->releaseResources();
}

TEST (SpectrumTelemetryAnalyzer, AClosedGateKeepsRequestingAResetSoTheAnalysisStartsCleanWhenItOpens)
{
    auto p = heldProcessor();
    const auto before = noise (512 * 8, 41);
    capture (*p, before, before, 0, 512);
    ASSERT_EQ (Access::analyseUntilIdle (*p), 8);
    // Two slots captured just before the gate closes stay unanalysed.
    const auto late = noise (512 * 2, 42);
    capture (*p, late, late, 0, 512);

    p->editorMeteringActive = false;
    for (int pass = 0; pass < 3; ++pass)
    {
        SCOPED_TRACE (pass);
        EXPECT_EQ (Access::analyseUntilIdle (*p), 0);
        EXPECT_TRUE (p->getIoSpectrumAnalyser()->isRefreshPending());
        EXPECT_EQ (Access::waitMs (*p), 20);
        // The loop takes the request before its next pass; the closed gate asks again.
        EXPECT_TRUE (Access::takeRefreshRequest (*p));
        EXPECT_FALSE (p->getIoSpectrumAnalyser()->isRefreshPending());
    }
    EXPECT_EQ (Access::analyseUntilIdle (*p), 0);
    EXPECT_EQ (Access::lastCapturePosition (*p), before.size());

    // Open again: the first step takes the request, discards the slots from before the close
    // and clears the analysis; what arrives next is analysed afresh.
    p->editorMeteringActive = true;
    EXPECT_EQ (Access::analyseUntilIdle (*p), 0);
    EXPECT_FALSE (p->getIoSpectrumAnalyser()->isRefreshPending());
    EXPECT_EQ (Access::waitMs (*p), 5);
    EXPECT_EQ (Access::lastCapturePosition (*p), before.size());
    for (std::size_t i = 0; i < points; ++i)
        ASSERT_EQ (Access::firstDb (*p)[i], -96.0f) << "point " << i;
    const auto restartedAt = p->getIoSpectrumSlots().getCapturedSamples();
    ASSERT_EQ (restartedAt, before.size() + late.size());
    const auto x = noise (512 * 4, 43);
    capture (*p, x, x, 0, 512);
    EXPECT_EQ (Access::analyseUntilIdle (*p), 4);
    EXPECT_EQ (Access::queueResetCount (*p), 0u);
    expectFreshAnalysisOf (*p, x, restartedAt);
    p->releaseResources();
}

TEST (SpectrumTelemetryAnalyzer, TheLagFiguresFollowTheCapturedSampleCount)
{
    const auto lagMs = [] (std::uint64_t captured, std::uint64_t end) {
        return static_cast<float> (static_cast<double> (captured - end) * 1000.0 / heldRate);
    };
    auto p = heldProcessor();

    // 2660 samples in blocks of 266: five whole slots wait, 100 samples sit in the open one.
    const auto x = noise (2660, 51);
    capture (*p, x, x, 0, 266);
    ASSERT_EQ (p->getIoSpectrumSlots().getCapturedSamples(), 2660u);
    ASSERT_EQ (Access::analyseUntilIdle (*p), 5);
    EXPECT_EQ (Access::lastCapturePosition (*p), 2560u);
    EXPECT_FLOAT_EQ (Access::captureLagMs (*p), lagMs (2660, 2560));
    EXPECT_FLOAT_EQ (Access::maxCaptureLagMs (*p), lagMs (2660, 512)); // the first slot waited longest
    const auto* frame = p->getIoSpectrumFrames().read();
    ASSERT_NE (frame, nullptr);
    EXPECT_EQ (frame->lastCapturePosition % 512, 0u);
    EXPECT_FLOAT_EQ (frame->captureLagMs, lagMs (2660, frame->lastCapturePosition));
    EXPECT_FLOAT_EQ (frame->maxCaptureLagMs, lagMs (2660, 512));

    // Caught up: no lag, the largest stays.
    capture (*p, noise (412, 52), noise (412, 52), 0, 206);
    ASSERT_EQ (Access::analyseUntilIdle (*p), 1);
    EXPECT_EQ (Access::lastCapturePosition (*p), 3072u);
    EXPECT_EQ (Access::captureLagMs (*p), 0.0f);
    EXPECT_FLOAT_EQ (Access::maxCaptureLagMs (*p), lagMs (2660, 512));

    // Ten slots behind: a new largest lag.
    const auto more = noise (5120, 53);
    capture (*p, more, more, 0, 512);
    ASSERT_EQ (Access::analyseUntilIdle (*p), 10);
    EXPECT_EQ (Access::lastCapturePosition (*p), 8192u);
    EXPECT_EQ (Access::captureLagMs (*p), 0.0f);
    EXPECT_FLOAT_EQ (Access::maxCaptureLagMs (*p), lagMs (8192, 3072 + 512));
    frame = p->getIoSpectrumFrames().read();
    EXPECT_FLOAT_EQ (frame->captureLagMs, lagMs (8192, frame->lastCapturePosition));
    EXPECT_FLOAT_EQ (frame->maxCaptureLagMs, lagMs (8192, 3072 + 512));

    // A preparation starts the figures again.
    p->prepareToPlay (heldRate, 512);
    EXPECT_EQ (Access::lastCapturePosition (*p), 0u);
    EXPECT_EQ (Access::captureLagMs (*p), 0.0f);
    EXPECT_EQ (Access::maxCaptureLagMs (*p), 0.0f);
    p->releaseResources();
}

} // namespace spectrum_telemetry_analyzer_test
