// The switch transition between two chains of one engine, driven directly with chains that are
// plain numbers: the lengths of pre-roll, crossfade, fade-out and fade-in at 48 kHz, the request
// rule, and that a request arriving while a fade runs never cuts the fade short.

#include "processor/driver/StageTransition.h"

#include "dsp/filters/SpecWrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace stage_transition_test
{

namespace
{
using Tessel2::StageTransition;

/** A transition on a 48 kHz, two-channel spec with every chain outputting a constant of its own
    (factor f gives 1 + f), so the output tells which chains were heard and how much of each. */
struct Rig
{
    std::shared_ptr<core::SpecWrapper> spec = std::make_shared<core::SpecWrapper> (64, 2, 48000.0);
    StageTransition transition { spec, 0.01 };
    std::array<int, 3> latency { 70, 70, 70 };
    std::array<int, 3> runs {};
    int handovers = 0;

    Rig()
    {
        transition.setOnChange ([this] { ++handovers; });
        transition.putAtRest (0);
    }

    /** One sub-block of n samples; returns its output (channel 0). */
    std::vector<float> step (int requested, int n)
    {
        std::vector<float> left (static_cast<std::size_t> (n), 0.0f), right (left);
        std::array<float*, 2> table { left.data(), right.data() };
        const core::dsp::DspBuffer view (table.data(), 2, n);
        transition.process (
            view, requested,
            [this] (const core::dsp::DspBuffer& v, int f) noexcept {
                ++runs[static_cast<std::size_t> (f)];
                for (int c = 0; c < v.getNumChannels(); ++c)
                    for (int i = 0; i < v.getNumSamples(); ++i)
                        v.getWritePointer (c)[i] = 1.0f + static_cast<float> (f);
            },
            [this] (int f) noexcept { return latency[static_cast<std::size_t> (f)]; });
        return left;
    }
};

/** Runs sample by sample and records which state processed each sample. */
std::vector<int> stateTrace (Rig& rig, int requested, int total)
{
    std::vector<int> states;
    for (int i = 0; i < total; ++i)
    {
        rig.transition.request (requested);
        states.push_back (rig.transition.state);
        (void) rig.step (requested, 1);
    }
    return states;
}

int countOf (const std::vector<int>& states, int state)
{
    return static_cast<int> (std::count (states.begin(), states.end(), state));
}

TEST (StageTransition, SwitchTimingsAt48kHzFollowTheChainsLatencies)
{
    struct Case
    {
        int latencyOld, latencyNew;
        int preRoll, crossfade, fadeOut, fadeIn;
    };
    // Pre-roll is the new chain's latency plus 10 ms (480 samples); fades are 25 ms (1200).
    for (const auto& c : { Case { 70, 70, 70 + 480, 1200, 0, 0 }, Case { 70, 134, 550 + 64, 0, 1200, 1200 } })
    {
        SCOPED_TRACE (c.latencyNew);
        Rig rig;
        rig.latency = { c.latencyOld, 0, c.latencyNew };
        const auto states = stateTrace (rig, 2, 5000);
        EXPECT_EQ (countOf (states, StageTransition::preRolling), c.preRoll);
        EXPECT_EQ (countOf (states, StageTransition::crossfading), c.crossfade);
        EXPECT_EQ (countOf (states, StageTransition::fadingOut), c.fadeOut);
        EXPECT_EQ (countOf (states, StageTransition::fadingIn), c.fadeIn);
        EXPECT_EQ (rig.transition.current, 2);
        EXPECT_EQ (rig.transition.state, StageTransition::idle);
        EXPECT_EQ (rig.handovers, 1);
    }
}

TEST (StageTransition, OutputNeverHoldsBothChainsUnfaded)
{
    // Chain 0 outputs 1, chain 2 outputs 3: a crossfade sample is 1 + 2g; with different
    // latencies a sample is g or 3g. Every output lies on the ramp between the two, never a sum.
    for (const int newLatency : { 70, 134 })
    {
        Rig rig;
        rig.latency = { 70, 0, newLatency };
        float previous = 1.0f;
        for (int i = 0; i < 4000; ++i)
        {
            const float y = rig.step (2, 1)[0];
            EXPECT_LE (y, 3.0f);
            EXPECT_LE (std::abs (y - previous), 3.0f / 1200.0f + 1.0e-5f) << "sample " << i;
            previous = y;
        }
        EXPECT_EQ (previous, 3.0f);
    }
}

TEST (StageTransition, ARequestBackToTheCurrentFactorDuringPreRollAbandonsItWithoutAFade)
{
    Rig rig;
    rig.latency = { 70, 70, 70 };
    (void) rig.step (1, 64);
    EXPECT_EQ (rig.transition.state, StageTransition::preRolling);
    const auto out = rig.step (0, 64);
    EXPECT_EQ (rig.transition.state, StageTransition::idle);
    EXPECT_EQ (rig.transition.next, 0);
    for (const float y : out)
        EXPECT_EQ (y, 1.0f);
    EXPECT_EQ (rig.handovers, 0);
}

TEST (StageTransition, AThirdFactorDuringPreRollRestartsThePreRoll)
{
    Rig rig;
    (void) rig.step (1, 64);
    (void) rig.step (1, 64);
    EXPECT_EQ (rig.transition.fed, 128);
    (void) rig.step (2, 64);
    EXPECT_EQ (rig.transition.state, StageTransition::preRolling);
    EXPECT_EQ (rig.transition.next, 2);
    EXPECT_EQ (rig.transition.fed, 64);
}

// A request arriving during the crossfade used to drop the fade at once, so the output jumped
// from the partial mix back to the old chain.
TEST (StageTransition, ARequestDuringTheCrossfadeLetsItFinishWithoutAJump)
{
    for (const int redirect : { 0, 2 }) // back to the old factor, or to a third one
    {
        SCOPED_TRACE (redirect);
        Rig rig;
        rig.latency = { 70, 70, 134 };
        // 0 -> 1: 550 samples of pre-roll, then 600 of the 1200-sample crossfade.
        for (int i = 0; i < 550 + 600; ++i)
            (void) rig.step (1, 1);
        ASSERT_EQ (rig.transition.state, StageTransition::crossfading);

        float previous = rig.step (1, 1)[0];
        int crossfadeLeft = 0;
        bool firstFadeOver = false;
        for (int i = 0; i < 6000; ++i)
        {
            rig.transition.request (redirect);
            firstFadeOver = firstFadeOver || rig.transition.state != StageTransition::crossfading;
            if (! firstFadeOver)
                ++crossfadeLeft;
            const float y = rig.step (redirect, 1)[0];
            EXPECT_LE (std::abs (y - previous), 3.0f / 1200.0f + 1.0e-5f) << "sample " << i;
            previous = y;
        }
        EXPECT_EQ (crossfadeLeft, 599);
        EXPECT_EQ (rig.transition.current, redirect);
        EXPECT_EQ (rig.transition.state, StageTransition::idle);
        EXPECT_EQ (rig.handovers, 2);
    }
}

TEST (StageTransition, ARequestDuringFadeOutWaitsUntilTheFadeInHasEnded)
{
    Rig rig;
    rig.latency = { 70, 134, 70 };
    for (int i = 0; i < 614 + 100; ++i)
        (void) rig.step (1, 1);
    ASSERT_EQ (rig.transition.state, StageTransition::fadingOut);
    const auto states = stateTrace (rig, 2, 2300);
    EXPECT_EQ (countOf (states, StageTransition::fadingOut), 1100);
    EXPECT_EQ (countOf (states, StageTransition::fadingIn), 1200);
    EXPECT_EQ (rig.transition.current, 1);
    (void) rig.step (2, 1);
    EXPECT_EQ (rig.transition.state, StageTransition::preRolling);
    EXPECT_EQ (rig.transition.next, 2);
    EXPECT_EQ (rig.transition.fed, 1);
}

TEST (StageTransition, ASpecChangeAsksForARestAndSizesTheScratchBuffers)
{
    Rig rig;
    rig.spec->maxBlockSize = 256;
    rig.spec->numChannels = 4;
    rig.spec->setSampleRate (44100.0);
    rig.spec->update();
    EXPECT_TRUE (rig.transition.reinitialise);
    EXPECT_EQ (rig.transition.preRoll, 441);
    EXPECT_EQ (rig.transition.fadeLength, 1102);
    EXPECT_TRUE (rig.transition.fits (4, 256));
    EXPECT_FALSE (rig.transition.fits (4, 257));
    EXPECT_FALSE (rig.transition.fits (5, 16));
}
} // namespace

} // namespace stage_transition_test
