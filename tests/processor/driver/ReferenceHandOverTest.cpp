// The hand-over of loops at the moments other tests cannot reach: a loop published between the
// audio thread's hazard stores and its re-read of the published loop, and one published during a
// switch crossfade; and the reference gain's ramp down to its floor.

#include "tests/processor/ProcessorTestSupport.h"
#include "tests/processor/driver/ReferencePlaybackSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace reference_hand_over_test
{

namespace
{
using t2test::makeProcessor;
using namespace t2test::playback;

class ReferenceHandOver : public ::testing::Test
{
protected:
    void SetUp() override { processor->prepareToPlay (48000.0, 512); }

    void TearDown() override { reference.handOverProbe = nullptr; }

    void run (const core::dsp::DspBuffer& block, float gainDb = 0.0f)
    {
        processor->processReferenceComparison (block, false, false, gainDb);
    }

    /** Runs `action` once, the next time the audio thread has announced a candidate loop in the
        hazard slots and is about to check that it is still the published one. */
    void atNextHandOver (std::function<void()> action)
    {
        pending = std::move (action);
        reference.handOverProbeContext = this;
        reference.handOverProbe = [] (Tessel2::ReferenceAudio&, void* context) {
            auto& self = *static_cast<ReferenceHandOver*> (context);
            if (auto act = std::move (self.pending))
            {
                self.pending = nullptr;
                ++self.probesFired;
                act();
            }
        };
    }

    /** Plays two blocks while comparing, so that `loop` is heard alone (mix 1). */
    void playAudibly (std::shared_ptr<const Loop> loop)
    {
        reference.publishLoop (std::move (loop));
        reference.comparing = true;
        for (int b = 0; b < 2; ++b)
        {
            auto block = filled (2, 512, 0.0f);
            run (block);
        }
        ASSERT_EQ (reference.mix, 1.0f);
    }

    std::unique_ptr<Tessel2::Processor> processor = makeProcessor();
    Tessel2::ReferenceAudio& reference = processor->getReferenceAudio();
    std::function<void()> pending;
    int probesFired = 0;
};

// Comparing on X, Z is published, and while the audio thread announces Z the reference is
// withdrawn. That block keeps X with X alone announced, and its target follows Z (the value it
// first read), so the reference stays fully audible; the fade-out starts with the next block.
TEST_F (ReferenceHandOver, AWithdrawalDuringTheHandOverKeepsTheCurrentLoopAudibleForThatBlock)
{
    auto x = constantLoop (0.5f, 48000.0, 1);
    const Loop* xRaw = x.get();
    std::weak_ptr<const Loop> watchX = x;
    playAudibly (std::move (x));

    auto z = constantLoop (-0.3f, 48000.0, 2);
    std::weak_ptr<const Loop> watchZ = z;
    reference.publishLoop (std::move (z));
    atNextHandOver ([this] { reference.publishLoop (nullptr); });

    auto raced = filled (2, 512, 0.1f);
    run (raced);
    ASSERT_EQ (probesFired, 1);
    EXPECT_EQ (reference.currentLoop, xRaw);
    EXPECT_EQ (reference.previousLoop, nullptr);
    EXPECT_EQ (reference.hazardA.load(), xRaw);
    EXPECT_EQ (reference.hazardB.load(), nullptr);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (raced.getReadPointer (ch)[i], 0.5f) << "frame " << i;
    EXPECT_EQ (reference.mix, 1.0f);

    // Z is announced nowhere any more: the collector releases it, never X.
    reference.collectRetiredLoops();
    EXPECT_TRUE (watchZ.expired());
    EXPECT_FALSE (watchX.expired());

    auto a = filled (2, 512, 0.1f);
    auto b = filled (2, 512, 0.1f);
    run (a);
    run (b);
    for (int i = 0; i < 1024; ++i)
    {
        const double expected = 0.5 + (0.1 - 0.5) * expectedMix (i);
        ASSERT_NEAR ((i < 512 ? a : b).getReadPointer (0)[i % 512], expected, 1.0e-5) << "frame " << i;
    }
    auto after = filled (2, 512, 0.1f);
    run (after);
    EXPECT_EQ (reference.currentLoop, nullptr) << "dropped once silent";
    reference.collectRetiredLoops();
    EXPECT_TRUE (watchX.expired());
}

// The reference was withdrawn and has faded out; as the audio thread takes the withdrawal over, a
// newer loop is published. That block leaves the output as it was (its target follows the null it
// first read) and keeps the old loop announced; the next block starts the new loop at frame 0.
TEST_F (ReferenceHandOver, ALoopPublishedDuringTheTakeOverOfAWithdrawalStartsAtTheNextBlock)
{
    auto x = constantLoop (0.5f, 48000.0, 1);
    const Loop* xRaw = x.get();
    playAudibly (std::move (x));
    reference.publishLoop (nullptr);
    for (int b = 0; b < 2; ++b)
    {
        auto block = filled (2, 512, 0.0f);
        run (block);
    }
    ASSERT_EQ (reference.mix, 0.0f);
    ASSERT_EQ (reference.currentLoop, xRaw) << "faded out, not yet dropped";

    auto z = makeLoop (2, 4800, 48000.0, 3, [] (int ch, int i) { return (ch == 0 ? 1.0e-4f : -1.0e-4f) * (i + 1); });
    const Loop* zRaw = z.get();
    atNextHandOver ([this, z] { reference.publishLoop (z); });
    z.reset();

    auto raced = filled (2, 512, 0.1f);
    run (raced);
    ASSERT_EQ (probesFired, 1);
    EXPECT_EQ (reference.currentLoop, xRaw);
    EXPECT_EQ (reference.hazardA.load(), xRaw);
    EXPECT_EQ (reference.hazardB.load(), nullptr);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (raced.getReadPointer (ch)[i], 0.1f) << "frame " << i;
    EXPECT_EQ (reference.mix, 0.0f);

    auto next = filled (2, 512, 0.0f);
    run (next);
    EXPECT_EQ (reference.currentLoop, zRaw);
    EXPECT_EQ (reference.previousLoop, nullptr) << "inaudible: a hard switch";
    for (int i = 0; i < 512; ++i)
    {
        const double share = expectedMix (i);
        ASSERT_NEAR (next.getReadPointer (0)[i], 1.0e-4 * (i + 1) * share, 1.0e-6) << "frame " << i;
        ASSERT_NEAR (next.getReadPointer (1)[i], -1.0e-4 * (i + 1) * share, 1.0e-6) << "frame " << i;
    }
}

// Comparing on X, Y is crossfaded in, and Z arrives while that crossfade runs: the crossfade goes
// on with Y, and Z is taken over only by the block after it ended, crossfaded in from frame 0.
TEST_F (ReferenceHandOver, ALoopPublishedDuringASwitchCrossfadeWaitsForItsEnd)
{
    playAudibly (constantLoop (0.2f, 48000.0, 1));
    auto y = constantLoop (0.6f, 48000.0, 2);
    const Loop* yRaw = y.get();
    reference.publishLoop (std::move (y));

    auto first = filled (2, 512, 0.0f);
    run (first);
    ASSERT_EQ (reference.currentLoop, yRaw);
    ASSERT_NE (reference.previousLoop, nullptr) << "crossfading";

    auto z = makeLoop (2, 4800, 48000.0, 3, [] (int, int i) { return -1.0e-4f * (i + 1); });
    const Loop* zRaw = z.get();
    reference.publishLoop (std::move (z));
    auto second = filled (2, 512, 0.0f);
    run (second); // the crossfade ends within this block (frame 719 or 720 of the switch)
    EXPECT_EQ (reference.currentLoop, yRaw);
    EXPECT_EQ (reference.previousLoop, nullptr);
    for (int i = 0; i < 1024; ++i)
    {
        const double expected = 0.2 + 0.4 * expectedMix (i);
        ASSERT_NEAR ((i < 512 ? first : second).getReadPointer (0)[i % 512], expected, 1.0e-5) << "frame " << i;
    }

    auto third = filled (2, 512, 0.0f);
    run (third);
    EXPECT_EQ (reference.currentLoop, zRaw);
    EXPECT_EQ (reference.previousLoop, yRaw);
    for (int i = 0; i < 512; ++i)
    {
        const double zSample = -1.0e-4 * (i + 1);
        ASSERT_NEAR (third.getReadPointer (1)[i], 0.6 + (zSample - 0.6) * expectedMix (i), 1.0e-5) << "frame " << i;
    }
}

// From 0 dB to -30 dB: below the floor the gain is that of -24 dB, approached linearly over
// 15 ms (720 frames at 48 kHz) and then held exactly.
TEST_F (ReferenceHandOver, TheReferenceGainRampsLinearlyToItsFloor)
{
    playAudibly (constantLoop (1.0f));
    // The floor as the gain stage writes it; 10^(-24/20) rounds to the float one step above.
    const float floorGain = 0.063095726f;
    const float ulp = std::nextafter (floorGain, 1.0f) - floorGain;

    auto a = filled (2, 512, 0.0f);
    auto b = filled (2, 512, 0.0f);
    run (a, -30.0f);
    run (b, -30.0f);
    // The step is accumulated in float: about 1e-5 off the straight line by the end.
    for (int i = 0; i < 719; ++i)
    {
        const double expected = 1.0 + (floorGain - 1.0) * (i + 1) / 720.0;
        ASSERT_NEAR ((i < 512 ? a : b).getReadPointer (0)[i % 512], expected, 5.0e-5) << "frame " << i;
    }
    // Frame 719 ends the ramp on the floor (within one float step), which is then held.
    const float last = b.getReadPointer (0)[719 - 512];
    EXPECT_LE (std::abs (last - floorGain), ulp) << last;
    for (int i = 720; i < 1024; ++i)
        ASSERT_EQ (b.getReadPointer (1)[i - 512], last) << "frame " << i;
    EXPECT_EQ (reference.gainRamp.remaining, 0);
}
} // namespace

} // namespace reference_hand_over_test
