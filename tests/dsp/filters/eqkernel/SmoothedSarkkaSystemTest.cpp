// The smoothed tone system's exchange, driven by hand: the test plays the audio thread (one
// requestSettings per 64-sample block, advancing the crossfade as the tone stage does) and the
// coefficient worker (runBackgroundUpdate called directly), with a stand-in fit.

#include "dsp/filters/eqkernel/SmoothedSarkkaSystem.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

namespace smoothed_sarkka_system_test
{

using Tessel2::SarkkaToneFilters::SarkkaProcessState;
using Tessel2::SarkkaToneFilters::SarkkaSystem;
using Tessel2::SarkkaToneFilters::SmoothedSarkkaSystem;
using Tessel2::SarkkaToneFilters::ToneSettings;
using core::dsp::modern_filter_detail::SlotState;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 64;

std::atomic<int> fitsRun { 0 };

/** Stands in for the tone fit: a record that says which settings it was made for (the low gain
    in `direct`), valid unless every control is off. */
void standInFit (SarkkaSystem& result, const ToneSettings& settings, std::int32_t, double) noexcept
{
    fitsRun.fetch_add (1, std::memory_order_relaxed);
    result = SarkkaSystem::invalid();
    const bool anyOn = settings.lowOn || settings.midOn || settings.highOn || settings.aura > 0.0f;
    if (! anyOn)
        return;
    result.stateCount = 2;
    result.direct = settings.low;
    result.valid = true;
}

ToneSettings lowAt (float db)
{
    ToneSettings s;
    s.low = db;
    return s;
}

ToneSettings allOff()
{
    ToneSettings s;
    s.lowOn = s.midOn = s.highOn = false;
    s.aura = 0.0f;
    return s;
}

class Exchange : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tone->sampleRate = rate;
        tone->crossfadeLength = SmoothedSarkkaSystem::crossfadeSamplesFor (rate);
        tone->crossfadeCounter = tone->crossfadeLength;
        fitsRun = 0;
    }

    /** One fixed block of the tone stage: the exchange's update, then the crossfade advances by
        the block and is ended once it has run its length. */
    void audioBlock (const ToneSettings& s, bool advance = true)
    {
        tone->requestSettings (s);
        if (advance && tone->isCrossfading())
        {
            tone->crossfadeCounter += block;
            if (! tone->isCrossfading())
                tone->endCrossfade();
        }
        checkSlots();
    }

    void worker() { tone->runBackgroundUpdate(); }

    /** Requests posted so far (each post stamps a new generation). */
    [[nodiscard]] std::int64_t posts() const { return tone->getExchange().currentGeneration(); }

    /** Blocks until no crossfade runs. */
    void finishCrossfade (const ToneSettings& s)
    {
        for (int i = 0; i < 100 && tone->isCrossfading(); ++i)
            audioBlock (s);
        ASSERT_FALSE (tone->isCrossfading());
    }

    /** Request, fit, adopt, and let the crossfade end. */
    void settle (const ToneSettings& s)
    {
        audioBlock (s);
        worker();
        audioBlock (s);
        finishCrossfade (s);
        ASSERT_TRUE (isApplied (s));
    }

    [[nodiscard]] bool isApplied (const ToneSettings& s) const
    {
        return tone->applied.holds() && SmoothedSarkkaSystem::matches (tone->applied.settings, tone->applied.sampleRate, s, tone->sampleRate)
               && tone->currentResultId >= 0 && tone->currentSystem().direct == s.low;
    }

    [[nodiscard]] int slotsIn (SlotState state) const
    {
        int count = 0;
        for (int j = 0; j < 3; ++j)
            count += tone->getExchange().resultState (j) == state ? 1 : 0;
        return count;
    }

    /** The audio side's bookkeeping agrees with the slot states, and no slot is held twice. */
    void checkSlots() const
    {
        const auto& exchange = tone->getExchange();
        EXPECT_LE (slotsIn (SlotState::Current), 1);
        EXPECT_LE (slotsIn (SlotState::Fading), 1);
        EXPECT_LE (slotsIn (SlotState::Taken), 1);
        EXPECT_EQ (exchange.candidateSlot(), SmoothedSarkkaSystem::noResult); // every claim is settled within the call
        EXPECT_EQ (exchange.currentSlot(), tone->currentResultId);
        if (tone->currentResultId >= 0)
        {
            EXPECT_EQ (exchange.resultState (tone->currentResultId), SlotState::Current);
        }
        if (exchange.fadingSlot() >= 0)
        {
            EXPECT_EQ (exchange.resultState (exchange.fadingSlot()), SlotState::Fading);
            EXPECT_EQ (exchange.fadingSlot(), tone->previousResultId);
        }
    }

    std::unique_ptr<SmoothedSarkkaSystem> tone = std::make_unique<SmoothedSarkkaSystem> (&standInFit);
};
} // namespace

// ---- the settings comparison ------------------------------------------------------------------

TEST (ToneSettingsSameValues, FollowsTheSettingsTolerance)
{
    const float tiny = std::numeric_limits<float>::min(); // 2^-126
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float a, b;
        bool same;
    };
    const Case cases[] = {
        { 0.0f, tiny, true },                             // 2^-126 apart
        { tiny, 2.0f * tiny, true },
        { 0.0f, 2.0f * tiny, false },
        { -tiny, tiny, false },                           // 2^-125 apart
        { 1.0f, 1.0f + 0x1p-23f, true },                  // one epsilon relative
        { 1.0f, 1.0f + 0x1p-22f, false },                 // two
        { 1000.0f, 1000.0f + 0x1p-14f, true },            // one step of 1000: 2^-14 <= 1000 x 2^-23
        { 1000.0f, 1000.0f + 0x1p-13f, false },           // two steps: 2^-13 > 1000.0001 x 2^-23
        { 0.75f, 0.75f + 0x1p-24f, true },                // below 1: steps of 2^-24 against 0.75 x 2^-23
        { 0.75f, 0.75f + 0x1p-23f, false },
        { -6.0f, -6.0f, true },
        { -6.0f, 6.0f, false },
        { nan, nan, false },
        { nan, 1.0f, false },
        { inf, inf, true },
        { -inf, -inf, true },
        { inf, -inf, false },
        { inf, std::numeric_limits<float>::max(), false },
    };
    float ToneSettings::*const fields[] = { &ToneSettings::low, &ToneSettings::mid, &ToneSettings::high,
                                            &ToneSettings::midFrequencyHz, &ToneSettings::aura };
    for (const auto field : fields)
        for (const auto& c : cases)
        {
            SCOPED_TRACE (testing::Message() << c.a << " vs " << c.b);
            ToneSettings a, b;
            a.*field = c.a;
            b.*field = c.b;
            EXPECT_EQ (ToneSettings::sameValues (a, b), c.same);
            EXPECT_EQ (ToneSettings::sameValues (b, a), c.same);
        }
}

TEST (ToneSettingsSameValues, EverySwitchCounts)
{
    bool ToneSettings::*const switches[] = { &ToneSettings::lowOn, &ToneSettings::midOn, &ToneSettings::highOn };
    for (const auto flag : switches)
    {
        ToneSettings a, b;
        b.*flag = ! (a.*flag);
        EXPECT_FALSE (ToneSettings::sameValues (a, b));
    }
    EXPECT_TRUE (ToneSettings::sameValues (ToneSettings {}, ToneSettings {}));
}

TEST (ToneSettingsSameValues, RatesAreComparedApartWithinHalfAHertz)
{
    // The record carries no rate; the exchange's match adds the rate with its own tolerance.
    const ToneSettings s = lowAt (3.0f);
    EXPECT_TRUE (SmoothedSarkkaSystem::matches (s, 48000.0, s, 48000.5));
    EXPECT_TRUE (SmoothedSarkkaSystem::matches (s, 48000.0, s, 47999.6));
    EXPECT_FALSE (SmoothedSarkkaSystem::matches (s, 48000.0, s, 48000.6));
    EXPECT_FALSE (SmoothedSarkkaSystem::matches (s, 48000.0, s, std::nan ("")));
    EXPECT_FALSE (SmoothedSarkkaSystem::matches (s, 48000.0, lowAt (3.1f), 48000.0));
}

// ---- the records ------------------------------------------------------------------------------

TEST (ToneSystemRecords, InvalidRecordAndClearedStateAreAsPlayedFromScratch)
{
    const SarkkaSystem invalid = SarkkaSystem::invalid();
    EXPECT_EQ (invalid.tapHalfWidth, 12);
    EXPECT_EQ (invalid.stateCount, 0);
    EXPECT_EQ (invalid.latencySamples, 11);
    EXPECT_FALSE (invalid.valid);
    for (const double v : invalid.transition)
        EXPECT_EQ (v, 0.0);
    for (const double v : invalid.inputTaps)
        EXPECT_EQ (v, 0.0);
    EXPECT_EQ (invalid.direct, 0.0);

    auto state = std::make_unique<SarkkaProcessState>();
    state->system.stateCount = 6;
    state->system.direct = 0.25;
    for (auto* channels : { &state->channels, &state->pairChannels })
        for (auto& channel : *channels)
        {
            channel.x.fill (1.0);
            channel.history.fill (2.0);
            channel.writeIndex = 17;
        }
    for (auto& ring : state->delayRings)
        ring.fill (3.0f);
    state->delayPosition = 7;

    Tessel2::SarkkaToneFilters::clearProcessState (*state);
    const SarkkaProcessState fresh {};
    // Everything from the channel memories on is as new, and the leading record is untouched.
    EXPECT_EQ (std::memcmp (&state->channels, &fresh.channels, sizeof (fresh.channels)), 0);
    EXPECT_EQ (std::memcmp (&state->pairChannels, &fresh.pairChannels, sizeof (fresh.pairChannels)), 0);
    EXPECT_EQ (std::memcmp (&state->delayRings, &fresh.delayRings, sizeof (fresh.delayRings)), 0);
    EXPECT_EQ (state->delayPosition, 0u);
    EXPECT_EQ (state->system.stateCount, 6);
    EXPECT_EQ (state->system.direct, 0.25);
}

TEST (ToneSystemRecords, CrossfadeIsTwentyMilliseconds)
{
    EXPECT_EQ (SmoothedSarkkaSystem::crossfadeSamplesFor (44100.0), 882);
    EXPECT_EQ (SmoothedSarkkaSystem::crossfadeSamplesFor (48000.0), 960);
    EXPECT_EQ (SmoothedSarkkaSystem::crossfadeSamplesFor (96000.0), 1920);
    EXPECT_EQ (SmoothedSarkkaSystem::crossfadeSamplesFor (8000.0), 160);
    EXPECT_EQ (SmoothedSarkkaSystem::crossfadeSamplesFor (25.0), 1);   // 0.5 rounds away from zero
    EXPECT_EQ (SmoothedSarkkaSystem::crossfadeSamplesFor (10.0), 1);
    EXPECT_EQ (SmoothedSarkkaSystem::crossfadeSamplesFor (0.0), 1);
    EXPECT_EQ (SmoothedSarkkaSystem::crossfadeSamplesFor (std::nan ("")), 1);
}

// ---- the exchange -----------------------------------------------------------------------------

TEST_F (Exchange, SameSettingsEveryBlockPostOneRequest)
{
    const ToneSettings s = lowAt (2.0f);
    for (int b = 0; b < 50; ++b)
        audioBlock (s);
    EXPECT_EQ (posts(), 1);
    EXPECT_TRUE (tone->pending.holds());

    worker();
    for (int b = 0; b < 50; ++b)
    {
        audioBlock (s);
        worker();
    }
    EXPECT_EQ (posts(), 1);
    EXPECT_EQ (fitsRun.load(), 1);
    EXPECT_TRUE (isApplied (s));
    EXPECT_FALSE (tone->pending.holds()); // seen fitted
}

TEST_F (Exchange, FirstSystemTakesOverAtOnceAndLaterOnesCrossfade)
{
    EXPECT_EQ (tone->crossfadeLength, 960);
    const ToneSettings s1 = lowAt (1.0f), s2 = lowAt (-3.0f), s3 = lowAt (4.0f);

    audioBlock (s1);
    worker();
    tone->requestSettings (s1);
    EXPECT_TRUE (isApplied (s1));
    EXPECT_EQ (tone->crossfadeCounter, tone->crossfadeLength); // nothing to fade from
    EXPECT_EQ (tone->previousResultId, SmoothedSarkkaSystem::noResult);
    EXPECT_EQ (slotsIn (SlotState::Fading), 0);

    ToneSettings playing = s1;
    for (const auto& next : { s2, s3 })
    {
        const int oldSlot = tone->currentResultId;
        const int oldActive = tone->activeState;
        audioBlock (next);
        worker();

        // Dirty the state the new system will run in: adoption must clear it, but not its
        // leading record slot.
        auto& incoming = tone->processStates[static_cast<std::size_t> (1 - oldActive)];
        incoming.pairChannels[0].x[0] = 5.0;
        incoming.delayRings[1][3] = 1.0f;
        incoming.system.direct = 9.0;

        tone->requestSettings (next);
        EXPECT_TRUE (isApplied (next));
        EXPECT_EQ (tone->crossfadeCounter, 0);
        EXPECT_EQ (tone->activeState, 1 - oldActive);
        EXPECT_EQ (tone->previousState, oldActive);
        EXPECT_EQ (tone->previousResultId, oldSlot);
        EXPECT_EQ (tone->getExchange().resultState (oldSlot), SlotState::Fading);
        EXPECT_EQ (tone->previousSystem().direct, playing.low);
        EXPECT_EQ (incoming.pairChannels[0].x[0], 0.0);
        EXPECT_EQ (incoming.delayRings[1][3], 0.0f);
        EXPECT_EQ (incoming.system.direct, 9.0);
        checkSlots();

        // 960 samples are 15 blocks of 64.
        int blocks = 0;
        while (tone->isCrossfading())
        {
            audioBlock (next);
            ++blocks;
        }
        EXPECT_EQ (blocks, 15);
        EXPECT_EQ (tone->previousResultId, SmoothedSarkkaSystem::noResult);
        EXPECT_EQ (tone->getExchange().resultState (oldSlot), SlotState::Free);
        playing = next;
    }
}

TEST_F (Exchange, SettingChangedBackBeforeTheFitReleasesTheStaleFit)
{
    const ToneSettings s1 = lowAt (1.0f), s2 = lowAt (2.5f);
    settle (s1);
    const int s1Slot = tone->currentResultId;
    ASSERT_EQ (posts(), 1);

    audioBlock (s2);
    EXPECT_EQ (posts(), 2);
    audioBlock (s1); // the applied system matches again
    EXPECT_EQ (posts(), 2);

    worker(); // fits s2, which nobody wants now
    EXPECT_EQ (slotsIn (SlotState::Ready), 1);
    audioBlock (s1);
    EXPECT_TRUE (isApplied (s1));
    EXPECT_EQ (tone->currentResultId, s1Slot);
    EXPECT_EQ (tone->crossfadeCounter, tone->crossfadeLength);
    EXPECT_EQ (slotsIn (SlotState::Ready), 0);
    EXPECT_EQ (slotsIn (SlotState::Free), 2);
    for (int b = 0; b < 10; ++b)
        audioBlock (s1);
    EXPECT_EQ (posts(), 2);
}

// S1 -> S2 -> S1 before the fit, the fit of S2 is released, then S2 again: it has to be posted
// again, or the stage would play S1 for good.
TEST_F (Exchange, ReturningToASettingWhoseFitWasReleasedPostsItAgain)
{
    const ToneSettings s1 = lowAt (1.0f), s2 = lowAt (2.5f);
    settle (s1);
    audioBlock (s2);
    audioBlock (s1);
    worker();
    audioBlock (s1); // releases the fit of s2
    ASSERT_EQ (posts(), 2);
    EXPECT_FALSE (tone->pending.holds());

    audioBlock (s2);
    EXPECT_EQ (posts(), 3);
    worker();
    audioBlock (s2);
    EXPECT_TRUE (isApplied (s2));
}

TEST_F (Exchange, WithEveryRequestSlotBusyTheNextBlockPosts)
{
    const ToneSettings a = lowAt (1.0f), b = lowAt (2.0f), c = lowAt (3.0f), d = lowAt (4.0f);
    audioBlock (a);
    audioBlock (b);
    audioBlock (c);
    ASSERT_EQ (posts(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (tone->getExchange().requestState (i), SlotState::Ready);

    audioBlock (d); // no slot: nothing posted, the pending request is still c
    EXPECT_EQ (posts(), 3);
    EXPECT_EQ (tone->pending.settings.low, 3.0f);

    worker(); // a and b are stale; c is fitted
    EXPECT_EQ (fitsRun.load(), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (tone->getExchange().requestState (i), SlotState::Free);

    audioBlock (d); // gives c back and posts d
    EXPECT_EQ (posts(), 4);
    EXPECT_EQ (tone->pending.settings.low, 4.0f);
    worker();
    audioBlock (d);
    EXPECT_TRUE (isApplied (d));
    EXPECT_EQ (tone->crossfadeCounter, tone->crossfadeLength); // the first system
}

TEST_F (Exchange, ARateChangeOfUpToHalfAHertzKeepsTheSystem)
{
    const ToneSettings s = lowAt (-1.5f);
    settle (s);
    const int slot = tone->currentResultId;
    for (const double moved : { 48000.4, 47999.5, 48000.5 })
    {
        tone->sampleRate = moved;
        audioBlock (s);
        EXPECT_EQ (posts(), 1) << moved;
        EXPECT_EQ (tone->currentResultId, slot);
    }

    tone->sampleRate = 48000.6;
    audioBlock (s);
    EXPECT_EQ (posts(), 2);
    worker();
    audioBlock (s);
    EXPECT_NE (tone->currentResultId, slot);
    EXPECT_EQ (tone->applied.sampleRate, 48000.6);
    EXPECT_EQ (tone->crossfadeCounter, 64); // a crossfade started, one block in
}

TEST_F (Exchange, NothingIsAdoptedWhileACrossfadeRuns)
{
    const ToneSettings s1 = lowAt (1.0f), s2 = lowAt (2.0f), s3 = lowAt (3.0f);
    settle (s1);
    audioBlock (s2, false);
    worker();
    audioBlock (s2, false);
    ASSERT_TRUE (isApplied (s2));
    ASSERT_TRUE (tone->isCrossfading());

    const int s2Slot = tone->currentResultId;
    audioBlock (s3, false);
    worker();
    int readySlot = -1;
    for (int j = 0; j < 3; ++j)
        if (tone->getExchange().resultState (j) == SlotState::Ready)
            readySlot = j;
    ASSERT_GE (readySlot, 0);

    // Right up to the crossfade's last sample the fit of s3 waits.
    for (tone->crossfadeCounter = 0; tone->crossfadeCounter < tone->crossfadeLength; tone->crossfadeCounter += 100)
    {
        tone->requestSettings (s3);
        EXPECT_EQ (tone->currentResultId, s2Slot);
        EXPECT_EQ (tone->getExchange().resultState (readySlot), SlotState::Ready);
    }
    tone->crossfadeCounter = tone->crossfadeLength - 1;
    tone->requestSettings (s3);
    EXPECT_EQ (tone->currentResultId, s2Slot);

    tone->crossfadeCounter = tone->crossfadeLength;
    tone->endCrossfade();
    tone->requestSettings (s3);
    EXPECT_TRUE (isApplied (s3));
    EXPECT_EQ (tone->currentResultId, readySlot);
    EXPECT_EQ (posts(), 3);
}

TEST_F (Exchange, AnAllOffFitIsAdoptedLikeAnyOther)
{
    settle (lowAt (2.0f));
    const ToneSettings off = allOff();
    audioBlock (off);
    worker();
    audioBlock (off);
    EXPECT_TRUE (tone->applied.holds());
    EXPECT_TRUE (ToneSettings::sameValues (tone->applied.settings, off));
    EXPECT_FALSE (tone->currentSystem().valid);
    EXPECT_EQ (tone->currentSystem().latencySamples, 11);
    EXPECT_EQ (tone->crossfadeCounter, 64);
    finishCrossfade (off);
    for (int b = 0; b < 10; ++b)
        audioBlock (off);
    EXPECT_EQ (posts(), 2);
}

TEST_F (Exchange, WithoutACurrentResultTheFallbackRecordPlays)
{
    tone->fallbackSystem.direct = 0.5;
    tone->fallbackSystem.valid = true;
    EXPECT_EQ (&tone->currentSystem(), &tone->fallbackSystem);
    EXPECT_EQ (&tone->previousSystem(), &tone->fallbackSystem);
    EXPECT_EQ (&tone->systemFor (3), &tone->fallbackSystem);
    settle (lowAt (1.0f));
    EXPECT_NE (&tone->currentSystem(), &tone->fallbackSystem);
    EXPECT_EQ (&tone->previousSystem(), &tone->fallbackSystem);
}

// Any interleaving of blocks, worker passes and settings changes keeps the slot bookkeeping
// consistent (checked after every block), and once the settings hold still the system for them
// plays, nothing is in flight and the worker has a free result slot.
TEST_F (Exchange, AnySequenceSettlesOnTheLastSettings)
{
    std::mt19937 random (20261217);
    const ToneSettings choices[] = { lowAt (0.0f), lowAt (1.0f), lowAt (-2.0f), lowAt (3.0f), allOff() };
    std::uniform_int_distribution<int> pick (0, 4), action (0, 9);
    for (int round = 0; round < 40; ++round)
    {
        ToneSettings s = choices[pick (random)];
        for (int step = 0; step < 60; ++step)
        {
            const int a = action (random);
            if (a < 3)
                s = choices[pick (random)];
            else if (a < 5)
                worker();
            else if (a == 5)
                tone->sampleRate = rate + (random() % 2 == 0 ? 0.0 : 0.3);
            audioBlock (s, a != 6);
        }
        tone->sampleRate = rate;
        for (int step = 0; step < 40 && ! (isApplied (s) && ! tone->isCrossfading()); ++step)
        {
            audioBlock (s);
            worker();
        }
        // A fit left in flight may have been published in the last pass: the next block gives it
        // back, or adopts it when it was made for the same settings at a rate within 0.5 Hz.
        worker();
        audioBlock (s);
        finishCrossfade (s);
        ASSERT_TRUE (isApplied (s)) << "round " << round;
        EXPECT_FALSE (tone->pending.holds());
        EXPECT_GE (slotsIn (SlotState::Free), 1);
        EXPECT_EQ (slotsIn (SlotState::Ready), 0);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ (tone->getExchange().requestState (i), SlotState::Free);
        const auto postsNow = posts();
        for (int b = 0; b < 5; ++b)
            audioBlock (s);
        EXPECT_EQ (posts(), postsNow);
    }
}

TEST_F (Exchange, RequestSettingsNeverAllocates)
{
    const ToneSettings a = lowAt (1.0f), b = lowAt (-1.0f);
    audioBlock (a); // the first post, outside the count, as the chain build makes it
    const t2test::AllocationCounter counter;
    for (int i = 0; i < 200; ++i)
    {
        const auto& s = (i / 20) % 2 == 0 ? a : b;
        tone->requestSettings (s);
        if (tone->isCrossfading())
        {
            tone->crossfadeCounter += block;
            if (! tone->isCrossfading())
                tone->endCrossfade();
        }
        if (i % 7 == 0)
            worker();
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

} // namespace smoothed_sarkka_system_test
