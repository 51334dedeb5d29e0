/*
 * Feeds the Glow reverb stage 64-sample blocks at 48 kHz and checks the samples it writes back
 * together with its public glowState. makeStage gives a test a fresh stage, and Block holds the
 * audio that processGlow changes in place, so a test that needs the dry signal copies it before
 * the call. The gate is compared with GateModel, a second implementation that is fed the same
 * input. Noise comes from generators with fixed seeds, so a failure repeats.
 */
#include "chain/GlowReverbStage.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace glow_reverb_stage_test
{

using Tessel2::GlowReverbStage;

namespace
{
// Feeds both the stage's spec and GateModel's time constants, so the two must share it; 1 ms is 48
// samples.
constexpr double fs = 48000.0;
constexpr int blockSize = 64;

std::shared_ptr<core::SpecWrapper> makeSpec()
{
    return std::make_shared<core::SpecWrapper> (blockSize, 2, fs);
}

/** Two owned channels of one block. */
struct Block
{
    // Declared before table, which takes their data pointers. A copied Block would hold a table
    // that still points into the source's vectors, so blocks are used in place.
    std::vector<float> left = std::vector<float> (blockSize), right = std::vector<float> (blockSize);
    float* table[2] { left.data(), right.data() };
    core::dsp::DspBuffer view (int channels = 2) { return core::dsp::DspBuffer (table, channels, blockSize); }
    void fill (float l, float r)
    {
        std::fill (left.begin(), left.end(), l);
        std::fill (right.begin(), right.end(), r);
    }
    void noise (std::mt19937& rng, float amplitude)
    {
        std::uniform_real_distribution<float> u (-amplitude, amplitude);
        for (int i = 0; i < blockSize; ++i)
        {
            left[static_cast<std::size_t> (i)] = u (rng);
            right[static_cast<std::size_t> (i)] = u (rng);
        }
    }
};

std::unique_ptr<GlowReverbStage> makeStage (bool withEngine = true)
{
    auto stage = std::make_unique<GlowReverbStage> (makeSpec(), withEngine);
    stage->prepareBuffers (2, blockSize);
    stage->resetGlowStage();
    return stage;
}

/** The gate of the stage written out in double precision, sample by sample. */
struct GateModel
{
    // These match the stage just after resetGlowStage. The empty envelope closes the gate on the
    // first tick even for loud input: a steady 0.3 gives about 0.0021, under the closing level of
    // 0.0316, and the gate opens again some 45 samples later.
    double envelope = 0.0, gain = 1.0;
    bool open = true;
    // Smoothing factors for time constants of 3 ms (144 samples) while rising and 60 ms (2880
    // samples) while falling.
    double a = std::exp (-1.0 / (0.003 * fs)), r = std::exp (-1.0 / (0.06 * fs));
    // Gain steps per sample: a full rise takes 960 samples, a full fall 9600.
    double up = 1.0 / (0.02 * fs), down = 1.0 / (0.2 * fs);
    void tick (double x)
    {
        // The factor is chosen by comparing x with the envelope before this sample, so a level
        // equal to it counts as falling.
        envelope = x + (x > envelope ? a : r) * (envelope - x);
        if (open && envelope < std::pow (10.0, -30.0 / 20.0))
            open = false;
        else if (! open && envelope > std::pow (10.0, -22.0 / 20.0))
            open = true;
        const double t = open ? 1.0 : 0.0;
        // The limits make the ramp land exactly on 0 or 1 instead of stepping past it.
        gain = t > gain ? std::min (t, gain + up) : std::max (t, gain - down);
    }
};
} // namespace

TEST (GlowReverbStage, WetLawMatchesItsClosedFormAndTheStatedFigures)
{
    struct Case
    {
        float percent;
        double expected;
    };
    // At 50 percent the law gives (e^1.5 - 1) / (e^3 - 1) = 0.18243, times 0.1176 = 0.021453. The
    // 150 percent case shows the clamp at 100.
    for (const Case c : { Case { 50.0f, 0.021453 }, Case { 25.0f, 0.0068827 }, Case { 100.0f, 0.1176 }, Case { 150.0f, 0.1176 } })
        EXPECT_NEAR (GlowReverbStage::wetGain (c.percent), c.expected, c.expected * 2.0e-4) << c.percent;

    for (float percent = 0.0f; percent <= 120.0f; percent += 7.5f)
    {
        const double g = std::min (1.0, percent * 0.01);
        const double model = (std::exp (3.0 * g) - 1.0) / (std::exp (3.0) - 1.0) * 100.0 * 0.035 * 0.0336;
        // The absolute 1e-6 keeps a tolerance at 0 percent, where the model itself is 0.
        EXPECT_NEAR (GlowReverbStage::wetGain (percent), model, 1.0e-6 + model * 1.0e-5) << percent;
    }
    EXPECT_EQ (GlowReverbStage::wetGain (-10.0f), 0.0f);
    // Through the plain formula a NaN would stay NaN and spoil every sample it scales, so exactly
    // 0 is required.
    EXPECT_EQ (GlowReverbStage::wetGain (std::nanf ("")), 0.0f);
}

TEST (GlowReverbStage, TinyAmountsCountAsOffAndOneHundredthOfAPercentAsOn)
{
    // The law gives about 1.85e-7 here and 1.85e-6 for 0.01 percent, so the threshold has to lie
    // between them.
    EXPECT_LE (GlowReverbStage::wetGain (0.001f), GlowReverbStage::activeThreshold);
    EXPECT_GT (GlowReverbStage::wetGain (0.01f), GlowReverbStage::activeThreshold);

    auto stage = makeStage();
    std::mt19937 rng (3);
    Block block;
    block.noise (rng, 0.5f);
    const auto before = block.left;
    stage->processGlow (block.view(), 0.001f);
    EXPECT_FALSE (stage->glowState.active);
    EXPECT_EQ (0, std::memcmp (before.data(), block.left.data(), before.size() * sizeof (float)));
    stage->processGlow (block.view(), 0.01f);
    EXPECT_TRUE (stage->glowState.active);
}

TEST (GlowReverbStage, OffPassesTheInputBitForBitAndEmptiesTheReverb)
{
    auto stage = makeStage();
    std::mt19937 rng (5);
    Block block;
    for (int b = 0; b < 200; ++b)
    {
        block.noise (rng, 0.7f);
        stage->processGlow (block.view(), 100.0f);
    }
    ASSERT_TRUE (stage->glowState.active);

    block.noise (rng, 0.7f);
    const auto left = block.left, right = block.right;
    // The very first block at 0 must already be dry, so there is no fade-out on switching off.
    stage->processGlow (block.view(), 0.0f);
    EXPECT_EQ (0, std::memcmp (left.data(), block.left.data(), left.size() * sizeof (float)));
    EXPECT_EQ (0, std::memcmp (right.data(), block.right.data(), right.size() * sizeof (float)));
    EXPECT_FALSE (stage->glowState.active);

    // Re-enabled on silence: no tail of the earlier noise comes back.
    for (int b = 0; b < 20; ++b)
    {
        block.fill (0.0f, 0.0f);
        stage->processGlow (block.view(), 100.0f);
        for (int i = 0; i < blockSize; ++i)
        {
            ASSERT_EQ (block.left[static_cast<std::size_t> (i)], 0.0f) << b;
            ASSERT_EQ (block.right[static_cast<std::size_t> (i)], 0.0f) << b;
        }
    }
}

TEST (GlowReverbStage, MinusTwentyFiveDbKeepsAnOpenGateOpenButDoesNotOpenAClosedOne)
{
    // About 0.0562, between the closing level 0.0316 and the opening level 0.0794, where the gate
    // keeps the state it has.
    const auto level = static_cast<float> (std::pow (10.0, -25.0 / 20.0));
    auto stage = makeStage();
    Block block;
    for (int b = 0; b < 100; ++b)
    {
        // Opposite signs show that the gate measures magnitudes: a signed average of the channels
        // would be 0.
        block.fill (0.5f, -0.5f);
        stage->processGlow (block.view(), 60.0f);
    }
    ASSERT_TRUE (stage->glowState.gateOpen);
    for (int b = 0; b < 750; ++b) // one second
    {
        block.fill (level, -level);
        stage->processGlow (block.view(), 60.0f);
        ASSERT_TRUE (stage->glowState.gateOpen) << b;
    }

    // 200 silent blocks are 267 ms; the envelope needs only about 35 ms to fall from 0.0562 below
    // 0.0316.
    for (int b = 0; b < 200; ++b)
    {
        block.fill (0.0f, 0.0f);
        stage->processGlow (block.view(), 60.0f);
    }
    ASSERT_FALSE (stage->glowState.gateOpen);
    for (int b = 0; b < 750; ++b)
    {
        block.fill (level, level);
        stage->processGlow (block.view(), 60.0f);
        ASSERT_FALSE (stage->glowState.gateOpen) << b;
    }
    EXPECT_NEAR (stage->glowState.envelope, level, 1.0e-4);
}

TEST (GlowReverbStage, SilenceAfterLoudInputClosesTheGateAndFadesTheReturnOver200Ms)
{
    auto stage = makeStage();
    GateModel model;
    std::mt19937 rng (9);
    Block block;
    const int loudBlocks = 300, quietBlocks = 600;
    int closedAt = -1;
    bool silentBefore = false;
    for (int b = 0; b < loudBlocks + quietBlocks; ++b)
    {
        if (b < loudBlocks)
            block.noise (rng, 0.6f);
        else
            block.fill (0.0f, 0.0f);
        for (int i = 0; i < blockSize; ++i)
        {
            const auto k = static_cast<std::size_t> (i);
            // Must run before processGlow, which overwrites the samples read here.
            model.tick (0.5 * (std::abs (double (block.left[k])) + std::abs (double (block.right[k]))));
            // Closures during the noise are skipped, such as the one at the start from the empty
            // envelope.
            if (closedAt < 0 && b >= loudBlocks && ! model.open)
                closedAt = b * blockSize + i;
        }
        const auto dry = block.left;
        stage->processGlow (block.view(), 100.0f);
        ASSERT_EQ (stage->glowState.gateOpen, model.open) << b;
        // The tolerance equals about ten samples of the fall.
        ASSERT_NEAR (stage->glowState.gateGain, model.gain, 1.0e-3) << b;
        ASSERT_NEAR (stage->glowState.envelope, model.envelope, 1.0e-5 + 1.0e-4 * model.envelope) << b;
        if (silentBefore)
        {
            for (int i = 0; i < blockSize; ++i)
                ASSERT_EQ (block.left[static_cast<std::size_t> (i)], dry[static_cast<std::size_t> (i)]) << b;
        }
        // Set for the next block: once the gain has reached 0 in the silence, the stage must add
        // nothing at all.
        silentBefore = b >= loudBlocks && stage->glowState.gateGain == 0.0f;
    }
    // The gate closed in the silence, and the fall took 200 ms from full gain.
    ASSERT_GE (closedAt, loudBlocks * blockSize);
    // From an average level near 0.3 the envelope takes about 6500 samples to close the gate, and
    // the fade 9600 more, well inside the 38400 silent samples.
    const int fadeEnd = closedAt + static_cast<int> (0.2 * fs);
    EXPECT_LT (fadeEnd, (loudBlocks + quietBlocks) * blockSize);
    EXPECT_EQ (stage->glowState.gateGain, 0.0f);
}

TEST (GlowReverbStage, WithoutAnEngineNothingIsAddedAndAResetAllocatesNothing)
{
    auto stage = makeStage (false);
    std::mt19937 rng (11);
    Block block;
    for (int b = 0; b < 20; ++b)
    {
        block.noise (rng, 0.8f);
        const auto left = block.left;
        stage->processGlow (block.view(), 100.0f);
        ASSERT_EQ (0, std::memcmp (left.data(), block.left.data(), left.size() * sizeof (float)));
    }
    // Created after the loop, whose copies of the left channel allocate.
    const t2test::AllocationCounter counter;
    stage->resetGlowStage();
    stage->processGlow (block.view(), 100.0f);
    EXPECT_EQ (counter.allocations(), 0u);
}

TEST (GlowReverbStage, MonoBlockIsSentAsItIsAndTheAudioPathAllocatesNothing)
{
    auto stage = makeStage();
    std::mt19937 rng (13);
    Block block;
    block.noise (rng, 0.5f);
    stage->processGlow (block.view (1), 100.0f); // warm up
    // Sized before the counter exists, so the copy inside the loop allocates nothing.
    std::vector<float> dry (blockSize);
    const t2test::AllocationCounter counter;
    double added = 0.0;
    for (int b = 0; b < 100; ++b)
    {
        block.noise (rng, 0.5f);
        std::copy (block.left.begin(), block.left.end(), dry.begin());
        stage->processGlow (block.view (1), 100.0f);
        for (int i = 0; i < blockSize; ++i)
            added += std::abs (block.left[static_cast<std::size_t> (i)] - dry[static_cast<std::size_t> (i)]);
        // Alternating one and two channels brings the change of channel count under the allocation
        // check; this call's output is not measured.
        stage->processGlow (block.view (2), 100.0f);
    }
    stage->processGlow (block.view(), 0.0f); // the switch-off reset
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_GT (added, 0.0);
}

} // namespace glow_reverb_stage_test
