// The saturation response analyser: identity and 2-sample-delay stages read exactly 0 dB and a
// stage that doubles its input 6.02 dB at every point above the comparison gate, for every
// oversampling exponent; the published flags of each kind of slot; the refusals (long blocks,
// commits of another length, out-of-range indices) and the restarts they cause; the slot sizes,
// the free slots after repeated preparations, the thread's name, a preparation at 768 kHz; the
// sink operations allocate nothing and race with nothing while the editor switches the analyser
// and the host prepares it again.

#include "processor/Processor.h"

#include "tests/processor/ProcessorTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Tessel2
{
struct SaturationTelemetryTestAccess
{
    using Analyser = Processor::SaturationTelemetryAnalyzer;
    static Analyser& of (Processor& p) { return *p.getSaturationAnalyser(); }

    /** With the analysis thread held: runs the loop's steps on the caller's thread until the
        loop would wait; returns the number of slots taken from the ready queue. */
    static int analyseUntilIdle (Processor& p)
    {
        int taken = 0;
        while (of (p).analyseNext())
            ++taken;
        return taken;
    }
    static bool takeRefreshRequest (Processor& p) { return of (p).takeRefreshRequest(); }
    /** With the analysis thread stopped or held: the slot numbers in the free queue (put back in
        the same order). */
    static std::vector<std::int32_t> freeSlots (Processor& p)
    {
        std::vector<std::int32_t> all;
        std::int32_t index = 0;
        while (of (p).freeSlots->tryPop (index))
            all.push_back (index);
        for (const auto i : all)
            (void) of (p).freeSlots->tryPush (i);
        return all;
    }
    static const std::array<float, 512>& inputDb (Processor& p) { return of (p).inputAnalyzer->getOutputDb(); }
    static const std::array<float, 512>& outputDb (Processor& p) { return of (p).outputAnalyzer->getOutputDb(); }
    static std::int32_t currentExponent (Processor& p) { return of (p).currentExponent; }
    static int waitMs (Processor& p) { return of (p).analysisWaitMs(); }

    /** The heap bytes one analyser holds once prepared. */
    static std::int64_t preparedBytes (const Processor& owner, double rate, int block)
    {
        t2test::AllocationCounter counter;
        auto frames = std::make_unique<TripleBuffer<SaturationTelemetryFrame>>();
        auto analyser = std::make_unique<Analyser> (owner, *frames);
        analyser->prepare (block, rate);
        return counter.bytesHeld();
    }
};
} // namespace Tessel2

namespace saturation_telemetry_analyzer_test
{

namespace
{
using Access = Tessel2::SaturationTelemetryTestAccess;
#ifdef T2_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
using Tessel2::SaturationTelemetryFrame;
constexpr auto points = static_cast<std::size_t> (SaturationTelemetryFrame::numPoints);

std::unique_ptr<Tessel2::Processor> preparedProcessor (double rate, int block)
{
    auto p = t2test::makeProcessor (std::make_shared<t2test::TestChainFactory>());
    p->editorMeteringActive = true;
    p->saturationSpectrumWanted = true;
    p->prepareToPlay (rate, block);
    // The switch's reset is taken before any audio arrives.
    EXPECT_TRUE (t2test::waitUntil ([&] { return ! p->getSaturationAnalyser()->isRefreshPending(); }));
    return p;
}

/** Prepared at 48 kHz with 512-sample host blocks (slots of 4096 samples), the analysis thread
    held so the test steps the loop itself. */
std::unique_ptr<Tessel2::Processor> heldProcessor (int block = 512)
{
    auto p = preparedProcessor (48000.0, block);
    p->getSaturationAnalyser()->holdAnalysisThreadForTest();
    return p;
}

std::vector<float> noise (std::size_t n, unsigned seed, float level)
{
    std::mt19937 rng (seed);
    std::normal_distribution<float> dist (0.0f, level);
    std::vector<float> x (n);
    for (auto& v : x)
        v = dist (rng);
    return x;
}

/** What the measured stage does to one block (in place). */
using Stage = std::function<void (std::vector<float>& left, std::vector<float>& right)>;

struct Feed
{
    int exponent = 0;
    bool delayed = false; // commitDelayedSlot, else commitSlot
    bool legacy = false;
    bool stageActive = true;
    int acquiredExponent = -1; // the exponent handed to acquireSlot; -1: `exponent`
};

/** A tone at `hz` (host rate 48 kHz) sampled at 2^exponent times the rate. */
std::vector<float> tone (std::size_t n, int exponent, double hz, float level)
{
    std::vector<float> x (n);
    const double step = 2.0 * 3.141592653589793 * hz / (48000.0 * static_cast<double> (1 << exponent));
    for (std::size_t i = 0; i < n; ++i)
        x[i] = level * static_cast<float> (std::sin (step * static_cast<double> (i)));
    return x;
}

/** Hands `blocks` blocks of `hostBlock` host samples (at 2^exponent times the rate) through the
    sink, the left input x and the right -0.5 x, the stage's output from `stage`; analyses after
    every 16 so no slot is lost. x is noise of `level` unless given. */
void feed (Tessel2::Processor& p, const Feed& f, int blocks, int hostBlock, const Stage& stage, unsigned seed = 1, float level = 0.05f,
           const std::vector<float>* signal = nullptr)
{
    auto& sink = Access::of (p);
    const int n = hostBlock << f.exponent;
    const auto x = signal != nullptr ? *signal : noise (static_cast<std::size_t> (n * blocks), seed, level);
    ASSERT_GE (x.size(), static_cast<std::size_t> (n * blocks));
    for (int b = 0; b < blocks; ++b)
    {
        std::vector<float> l (x.begin() + b * n, x.begin() + (b + 1) * n), r (l);
        for (auto& v : r)
            v *= -0.5f;
        float* in[2] = { l.data(), r.data() };
        const int slot = sink.acquireSlot (core::dsp::DspBuffer (in, 2, n), f.acquiredExponent < 0 ? f.exponent : f.acquiredExponent, &sink,
                                           f.legacy, f.stageActive);
        ASSERT_GE (slot, 0);
        stage (l, r);
        float* out[2] = { l.data(), r.data() };
        if (f.delayed)
            sink.commitDelayedSlot (slot, core::dsp::DspBuffer (out, 2, n));
        else
            sink.commitSlot (slot, core::dsp::DspBuffer (out, 2, n));
        if (b % 16 == 15)
            (void) Access::analyseUntilIdle (p);
    }
    (void) Access::analyseUntilIdle (p);
}

const Stage identity = [] (std::vector<float>&, std::vector<float>&) {};
const Stage doubling = [] (std::vector<float>& l, std::vector<float>& r) {
    for (auto& v : l)
        v *= 2.0f;
    for (auto& v : r)
        v *= 2.0f;
};

/** A stage that delays by 2 samples, its state carried from block to block. */
Stage delayByTwo()
{
    auto state = std::make_shared<std::array<float, 4>>();
    return [state] (std::vector<float>& l, std::vector<float>& r) {
        for (int ch = 0; ch < 2; ++ch)
        {
            auto& x = ch == 0 ? l : r;
            float* d = state->data() + 2 * ch;
            for (auto& v : x)
            {
                const float out = d[0];
                d[0] = d[1];
                d[1] = v;
                v = out;
            }
        }
    };
}

/** Doubles the input; for a delayed-input slot also delays it by 2 samples, as the normal chain's
    Thick stage's output lags its input. */
Stage doublingFor (bool delayed)
{
    if (! delayed)
        return doubling;
    auto delay = delayByTwo();
    return [delay] (std::vector<float>& l, std::vector<float>& r) {
        delay (l, r);
        doubling (l, r);
    };
}

bool aboveGate (float d, float w)
{
    const double mean = 0.5 * (std::pow (10.0, d / 10.0) + std::pow (10.0, w / 10.0));
    return 10.0 * std::log10 (std::max (mean, 1e-12)) >= -72.0;
}

const SaturationTelemetryFrame& newestFrame (Tessel2::Processor& p)
{
    const auto* frame = p.getSaturationFrames().read();
    EXPECT_NE (frame, nullptr);
    static const SaturationTelemetryFrame none {};
    return frame != nullptr ? *frame : none;
}
} // namespace

TEST (SaturationTelemetryAnalyzer, IdentityAndDelayedStagesReadExactlyZeroAtEveryExponent)
{
    for (int exponent = 0; exponent <= 3; ++exponent)
        for (const bool delayed : { false, true })
        {
            // Each case prepares a processor, which is slow under the sanitizers: there every
            // exponent runs once, the kinds of stage taking turns.
            if (sanitized && delayed != (exponent % 2 == 1))
                continue;
            SCOPED_TRACE (testing::Message() << "exponent " << exponent << (delayed ? ", 2-sample delay" : ", identity"));
            auto p = heldProcessor();
            feed (*p, { exponent, delayed }, 24, 512, delayed ? delayByTwo() : identity);
            const auto& frame = newestFrame (*p);
            ASSERT_TRUE (frame.valid);
            EXPECT_EQ (frame.oversamplingFactor, 1 << exponent);
            EXPECT_EQ (frame.delayedInput, delayed);
            EXPECT_EQ (frame.sampleRate, 48000.0);
            int audible = 0;
            for (std::size_t i = 0; i < points; ++i)
            {
                ASSERT_EQ (frame.responseDb[i], 0.0f) << "point " << i;
                audible += Access::inputDb (*p)[i] > -80.0f ? 1 : 0;
            }
            EXPECT_GT (audible, 400) << "the input is analysed, not silent";
            p->releaseResources();
        }
}

TEST (SaturationTelemetryAnalyzer, ADoublingStageReadsSixDecibelsAboveTheGateAndZeroBelowIt)
{
    // Noise fills every point; a tone leaves most of them near the floor; quiet noise leaves
    // them all below the gate, the output's 6 dB more included.
    struct Signal
    {
        const char* what;
        bool isTone;
        float level;
        int minCompared, maxCompared;
    };
    for (const Signal signal : { Signal { "noise", false, 0.05f, 500, 512 }, Signal { "a 1 kHz tone", true, 0.1f, 10, 300 },
                                 Signal { "quiet noise", false, 3.0e-4f, 0, 0 } })
        for (int exponent = 0; exponent <= 3; ++exponent)
        {
            // Under the sanitizers noise runs at the lowest and the highest exponent, the tone
            // and the quiet noise at one each between: every exponent and every signal once.
            if (sanitized && ! (signal.isTone ? exponent == 1 : signal.maxCompared == 0 ? exponent == 2 : exponent == 0 || exponent == 3))
                continue;
            SCOPED_TRACE (testing::Message() << signal.what << ", exponent " << exponent);
            auto p = heldProcessor();
            constexpr int blocks = 24;
            const auto x = signal.isTone ? tone (static_cast<std::size_t> (blocks * 512) << exponent, exponent, 1000.0, signal.level)
                                         : noise (static_cast<std::size_t> (blocks * 512) << exponent, 3, signal.level);
            feed (*p, { exponent, true }, blocks, 512, doublingFor (true), 0, 0.0f, &x);
            const auto& frame = newestFrame (*p);
            ASSERT_TRUE (frame.valid);
            int compared = 0;
            int quietButAboveFloor = 0;
            for (std::size_t i = 0; i < points; ++i)
            {
                const float d = Access::inputDb (*p)[i];
                const float w = Access::outputDb (*p)[i];
                ASSERT_LT (w, 12.0f) << "clear of the ceiling";
                if (aboveGate (d, w))
                {
                    ASSERT_NEAR (frame.responseDb[i], 6.0206, 0.01) << "point " << i;
                    ++compared;
                }
                else
                {
                    ASSERT_EQ (frame.responseDb[i], 0.0f) << "point " << i;
                    quietButAboveFloor += w > -90.0f && w - d > 5.0f ? 1 : 0;
                }
            }
            EXPECT_GE (compared, signal.minCompared);
            EXPECT_LE (compared, signal.maxCompared);
            if (signal.maxCompared == 0)
            {
                EXPECT_GT (quietButAboveFloor, 100) << "the gate, not the floor, makes these 0";
            }
            p->releaseResources();
        }
}

TEST (SaturationTelemetryAnalyzer, EachKindOfSlotPublishesItsFlags)
{
    struct Case
    {
        const char* what;
        Feed feed;
        bool saturationResponseActive, thickResponseActive, zeroResponse;
    };
    const Case cases[] = {
        { "normal chain, Thick off", { 2, true, false, false }, false, false, true },
        { "normal chain, Thick on", { 2, true, false, true }, true, true, false },
        { "first edition, stage off", { 1, false, true, false }, true, false, false },
        { "first edition, stage on", { 1, false, true, true }, true, false, false },
        { "aligned slot of the normal chain", { 0, false, false, true }, true, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto p = heldProcessor();
        feed (*p, c.feed, 24, 512, doublingFor (c.feed.delayed));
        const auto& frame = newestFrame (*p);
        ASSERT_TRUE (frame.valid);
        EXPECT_EQ (frame.saturationResponseActive(), c.saturationResponseActive);
        EXPECT_EQ (frame.thickResponseActive(), c.thickResponseActive);
        EXPECT_EQ (frame.legacy, c.feed.legacy);
        EXPECT_EQ (frame.stageActive, c.feed.stageActive && ! c.zeroResponse);
        const auto peak = *std::max_element (frame.responseDb.begin(), frame.responseDb.end());
        if (c.zeroResponse)
        {
            EXPECT_EQ (peak, 0.0f);
        }
        else
        {
            EXPECT_NEAR (peak, 6.0206, 0.01);
        }
        p->releaseResources();
    }
}

TEST (SaturationTelemetryAnalyzer, AnExponentAboveThreeIsTreatedAsThree)
{
    auto p = heldProcessor();
    Feed f { 3, true };
    f.acquiredExponent = 5;
    feed (*p, f, 24, 512, doublingFor (true));
    EXPECT_EQ (Access::currentExponent (*p), 3);
    const auto& frame = newestFrame (*p);
    EXPECT_EQ (frame.oversamplingFactor, 8);
    EXPECT_NEAR (*std::max_element (frame.responseDb.begin(), frame.responseDb.end()), 6.0206, 0.01);
    p->releaseResources();
}

TEST (SaturationTelemetryAnalyzer, RefusedBlocksDropTheirSlotAndRestartTheAnalysis)
{
    struct Refusal
    {
        const char* what;
        int acquiredLength, committedLength;
        bool acquired;
    };
    for (const Refusal r : { Refusal { "a block longer than 8 host blocks", 8 * 512 + 1, 0, false },
                             Refusal { "a commit shorter than the acquired block", 1024, 1023, true },
                             Refusal { "a commit longer than the acquired block", 1024, 1025, true } })
    {
        SCOPED_TRACE (r.what);
        auto p = heldProcessor();
        auto& sink = Access::of (*p);
        feed (*p, { 0, true }, 24, 512, doublingFor (true));
        const auto revision = newestFrame (*p).revision;
        ASSERT_GT (*std::max_element (Access::inputDb (*p).begin(), Access::inputDb (*p).end()), -60.0f);
        const auto resets = sink.getQueueResetCount();

        std::vector<float> l (8 * 512 + 8, 0.1f), r2 (l);
        float* t[2] = { l.data(), r2.data() };
        const int slot = sink.acquireSlot (core::dsp::DspBuffer (t, 2, r.acquiredLength), 0, &sink, false, true);
        EXPECT_EQ (slot >= 0, r.acquired);
        if (slot >= 0)
            sink.commitDelayedSlot (slot, core::dsp::DspBuffer (t, 2, r.committedLength));

        EXPECT_EQ (Access::analyseUntilIdle (*p), 0);
        EXPECT_EQ (sink.getQueueResetCount(), resets + 1);
        for (std::size_t i = 0; i < points; ++i)
            ASSERT_EQ (Access::inputDb (*p)[i], -96.0f) << "point " << i;
        EXPECT_EQ (newestFrame (*p).revision, revision);
        EXPECT_EQ (Access::freeSlots (*p).size(), 64u);

        // A block of exactly 8 host blocks is taken.
        const int whole = sink.acquireSlot (core::dsp::DspBuffer (t, 2, 8 * 512), 3, &sink, false, true);
        EXPECT_GE (whole, 0);
        sink.abandonSlot (whole);
        (void) Access::analyseUntilIdle (*p);
        EXPECT_EQ (Access::freeSlots (*p).size(), 64u);
        p->releaseResources();
    }
}

TEST (SaturationTelemetryAnalyzer, IndicesOutsideTheSlotsAreIgnored)
{
    auto p = heldProcessor();
    auto& sink = Access::of (*p);
    std::vector<float> l (512, 0.1f);
    float* t[2] = { l.data(), l.data() };
    const core::dsp::DspBuffer block (t, 2, 512);
    const auto resets = sink.getQueueResetCount();
    for (const std::int32_t index : { -1, 64, 65, -2, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max() })
    {
        SCOPED_TRACE (index);
        sink.commitSlot (index, block);
        sink.commitDelayedSlot (index, block);
        sink.abandonSlot (index);
    }
    EXPECT_EQ (Access::analyseUntilIdle (*p), 0);
    EXPECT_EQ (sink.getQueueResetCount(), resets);
    const auto free = Access::freeSlots (*p);
    EXPECT_EQ (std::set<std::int32_t> (free.begin(), free.end()).size(), 64u);

    // An abandoned slot comes back and restarts the analysis.
    const int slot = sink.acquireSlot (block, 0, &sink, true, true);
    ASSERT_GE (slot, 0);
    sink.abandonSlot (slot);
    EXPECT_EQ (Access::analyseUntilIdle (*p), 0);
    EXPECT_EQ (sink.getQueueResetCount(), resets + 1);
    EXPECT_EQ (Access::freeSlots (*p).size(), 64u);
    p->releaseResources();
}

TEST (SaturationTelemetryAnalyzer, NothingIsTakenWhileTheAnalyserIsOffOrTheGateClosed)
{
    auto p = heldProcessor();
    auto& sink = Access::of (*p);
    std::vector<float> l (512, 0.1f);
    float* t[2] = { l.data(), l.data() };
    const core::dsp::DspBuffer block (t, 2, 512);

    p->editorMeteringActive = false;
    EXPECT_EQ (sink.acquireSlot (block, 0, &sink, false, true), -1);
    // The closed gate keeps asking for a fresh analysis.
    EXPECT_EQ (Access::analyseUntilIdle (*p), 0);
    EXPECT_TRUE (sink.isRefreshPending());
    EXPECT_EQ (Access::waitMs (*p), 20);
    p->editorMeteringActive = true;

    sink.setActive (false);
    EXPECT_EQ (sink.acquireSlot (block, 0, &sink, false, true), -1);
    EXPECT_TRUE (sink.isRefreshPending());
    EXPECT_TRUE (Access::takeRefreshRequest (*p));
    sink.setActive (false);
    EXPECT_FALSE (sink.isRefreshPending()) << "no change, no request";
    sink.setActive (true);
    EXPECT_TRUE (sink.isRefreshPending());
    EXPECT_GE (sink.acquireSlot (block, 0, &sink, false, true), 0);
    EXPECT_EQ (sink.acquireSlot (core::dsp::DspBuffer(), 0, &sink, false, true), -1);
    p->releaseResources();
}

TEST (SaturationTelemetryAnalyzer, SlotsHoldEightSaturationBlocks)
{
    for (const auto& [host, capacity] : { std::pair { 32, 512 }, std::pair { 64, 512 }, std::pair { 512, 4096 }, std::pair { 1000, 8000 } })
    {
        SCOPED_TRACE (host);
        auto p = preparedProcessor (48000.0, host);
        EXPECT_EQ (p->getSaturationAnalyser()->getSlotCapacity(), capacity);
        p->releaseResources();
    }
}

TEST (SaturationTelemetryAnalyzer, PreparingTwiceLeavesExactlySixtyFourFreeSlots)
{
    auto p = preparedProcessor (48000.0, 256);
    auto& sink = Access::of (*p);
    // Some slots held by the audio side and some waiting when the host prepares again.
    std::vector<float> l (256, 0.1f);
    float* t[2] = { l.data(), l.data() };
    const core::dsp::DspBuffer block (t, 2, 256);
    const int held = sink.acquireSlot (block, 0, &sink, false, true);
    for (int i = 0; i < 10; ++i)
        sink.commitSlot (sink.acquireSlot (block, 0, &sink, false, true), block);
    p->prepareToPlay (48000.0, 256);
    p->prepareToPlay (44100.0, 256);
    p->getSaturationAnalyser()->holdAnalysisThreadForTest();
    // A slot from before the preparations names nothing in this one.
    sink.commitSlot (held, block);
    sink.abandonSlot (held);
    (void) Access::analyseUntilIdle (*p);
    const auto free = Access::freeSlots (*p);
    EXPECT_EQ (free.size(), 64u);
    const std::set<std::int32_t> distinct (free.begin(), free.end());
    EXPECT_EQ (distinct.size(), 64u);
    EXPECT_EQ (*distinct.begin(), 0);
    EXPECT_EQ (*distinct.rbegin(), 63);
    p->releaseResources();
}

TEST (SaturationTelemetryAnalyzer, RunsUnderItsThreadNameAndPublishesAt768k)
{
    auto p = preparedProcessor (768000.0, 4096);
    auto* analyser = p->getSaturationAnalyser();
    ASSERT_TRUE (analyser->isThreadRunning());
    EXPECT_EQ (analyser->getSlotCapacity(), 8 * 4096);

    int named = 0;
    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
    {
        std::ifstream comm (task.path() / "comm");
        std::string name;
        std::getline (comm, name);
        if (name == "Tessel2 saturat")
            ++named;
    }
    EXPECT_EQ (named, 1);

    // Blocks of 4096 samples at 2x: 8 of them fill the shortest resolution at this rate.
    const auto x = noise (8192, 9, 0.05f);
    float* t[2] = { const_cast<float*> (x.data()), const_cast<float*> (x.data()) };
    const core::dsp::DspBuffer block (t, 2, 8192);
    for (int i = 0; i < 10; ++i)
    {
        const auto taken = analyser->getSlotsTaken();
        analyser->commitDelayedSlot (analyser->acquireSlot (block, 1, analyser, false, true), block);
        ASSERT_TRUE (t2test::waitUntil ([&] { return analyser->getSlotsTaken() > taken; }));
    }
    ASSERT_TRUE (t2test::waitUntil ([&] { return p->getSaturationFrames().hasEverPublished(); }));
    const auto* frame = p->getSaturationFrames().read();
    EXPECT_EQ (frame->sampleRate, 768000.0);
    EXPECT_EQ (frame->oversamplingFactor, 2);
    p->releaseResources();
    EXPECT_FALSE (analyser->isThreadRunning());
}

TEST (SaturationTelemetryAnalyzer, TheSinkOperationsAllocateNothing)
{
    auto p = heldProcessor();
    auto& sink = Access::of (*p);
    std::vector<float> l (4096, 0.1f), r (4096, -0.1f);
    float* t[2] = { l.data(), r.data() };
    const core::dsp::DspBuffer block (t, 2, 4096);
    t2test::AllocationCounter counter;
    for (int i = 0; i < 200; ++i)
    {
        const auto view = block.getSubRange (0, 64 << (i % 4));
        const int slot = sink.acquireSlot (view, i % 4, &sink, i % 2 == 0, true);
        if (i % 3 == 0)
            sink.abandonSlot (slot);
        else if (i % 3 == 1)
            sink.commitDelayedSlot (slot, view);
        else
            sink.commitSlot (slot, view);
        sink.abandonSlot (-1);
    }
    // With the thread held nothing comes back: the free queue ran dry on the way.
    EXPECT_EQ (counter.allocations(), 0u);
    p->releaseResources();
}

TEST (SaturationTelemetryAnalyzer, MemoryHeldFollowsTheBlockAndRate)
{
    const auto p = t2test::makeProcessor();
    for (const auto& [rate, block] : { std::pair { 48000.0, 512 }, std::pair { 192000.0, 512 }, std::pair { 768000.0, 512 },
                                       std::pair { 768000.0, 4096 } })
    {
        const auto bytes = Access::preparedBytes (*p, rate, block);
        const double slotBytes = 64.0 * 4.0 * 8.0 * block * sizeof (float);
        std::cout << "saturation analyser at " << rate << " Hz, blocks of " << block << ": " << static_cast<double> (bytes) / 1.0e6
                  << " MB\n";
        RecordProperty ("bytes_at_" + std::to_string (static_cast<int> (rate)) + "_" + std::to_string (block), std::to_string (bytes));
        EXPECT_GT (static_cast<double> (bytes), slotBytes);
        EXPECT_LT (static_cast<double> (bytes), 1.25 * slotBytes + 2 * 16.0e6) << "two analysers of about 10 MB at most";
    }
}

TEST (SaturationTelemetryAnalyzer, SinkOperationsRaceNothingWhileTheAnalyserIsSwitchedAndPrepared)
{
    auto p = preparedProcessor (48000.0, 64);
    auto& sink = Access::of (*p);
    std::atomic<bool> done { false };
    std::atomic<int> published { 0 };
    const auto takenBefore = sink.getSlotsTaken();
    std::thread audio ([&] {
        std::vector<float> l (512), r (512);
        float* t[2] = { l.data(), r.data() };
        for (int i = 0; i < 20000; ++i)
        {
            const int exponent = (i / 500) % 4;
            const int n = 64 << exponent;
            for (int k = 0; k < n; ++k)
                l[static_cast<std::size_t> (k)] = r[static_cast<std::size_t> (k)] = static_cast<float> ((i * n + k) % 97) * 0.01f;
            const core::dsp::DspBuffer view (t, 2, n);
            const int slot = sink.acquireSlot (view, exponent, &sink, i % 7 == 0, true);
            if (i % 1000 == 999)
                sink.abandonSlot (slot);
            else if (i % 7 == 0)
                sink.commitSlot (slot, view);
            else
                sink.commitDelayedSlot (slot, view);
            // Now and then the analyser catches up, so it analyses as well as restarts.
            if (i % 16 == 0)
                std::this_thread::sleep_for (std::chrono::microseconds (50));
        }
        done = true;
    });
    std::thread host ([&] {
        for (int i = 0; ! done; ++i)
        {
            if (i % 5 == 4)
                sink.prepare (64 << (i % 2), 48000.0);
            else
                sink.setActive (i % 2 == 1);
            std::this_thread::sleep_for (std::chrono::milliseconds (3));
        }
        sink.setActive (true);
    });
    std::thread reader ([&] {
        while (! done)
        {
            if (const auto* frame = p->getSaturationFrames().readNew(); frame != nullptr && frame->valid)
                ++published;
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });
    audio.join();
    host.join();
    reader.join();
    ASSERT_TRUE (sink.isThreadRunning());
    EXPECT_GT (sink.getSlotsTaken(), takenBefore) << "the loop analysed during the run";
    // Once the thread is stopped every slot is free again.
    p->releaseResources();
    EXPECT_EQ (Access::freeSlots (*p).size(), 64u);
    std::cout << published.load() << " frames read during the run\n";
}

} // namespace saturation_telemetry_analyzer_test
