/*
 * Drives the publisher tick by tick against a fake editor and fake sources, and checks what
 * reaches the page. Each test sets inputs in f.sources and gates or parameters in f.editor, calls
 * f.publisher.tick(), and reads the recorded paramFrames, hostFrames and published frames. The
 * parameter cache, tick count, held meter and sent revisions carry over between ticks, so the
 * order of changes and ticks within a test matters, and tests that loop over cases build a new
 * fixture for each. The last test feeds one fixture random records and checks every telemetry
 * frame against the frame check.
 */
#include "tests/processor/telemetry/PublisherFakes.h"

#include "metering/GainReductionFrame.h"
#include "metering/TelemetryFrameCheck.h"
#include "runtime/json/JsonWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <set>

namespace editor_state_publisher_test
{

namespace
{
using Miro::Json::Value;
using t2test::PublisherFixture;

// A null result means that the frame lacks the member, which many tests below expect. The pointer
// refers into the frame and is valid only as long as the frame is.
const Value* member (const Value& frame, const char* name) { return frame.find (name); }

// Searches arrays and objects to any depth, so one null inside a nested list is enough to give
// true.
bool hasNull (const Value& v)
{
    if (v.isNull())
        return true;
    if (v.isArray())
        for (const auto& e : v.asArray())
            if (hasNull (e))
                return true;
    if (v.isObject())
        for (const auto& [key, e] : v.asObject())
            if (hasNull (e))
                return true;
    return false;
}

// A valid record with a chosen output peak and the remaining fields at their defaults. Tests that
// fold several records give each later one a higher sequence.
Tessel2::MeterSnapshotRecord meterRecord (std::uint64_t sequence, float peakDb)
{
    Tessel2::MeterSnapshotRecord r;
    r.sequence = sequence;
    r.valid = true;
    r.output.peakHoldDb = peakDb;
    return r;
}

//==============================================================================
// Parameters

TEST (EditorStatePublisher, TheFirstTickSendsEveryValueAndTheReferenceStatus)
{
    // A new fixture has an empty cache, so all three values count as unsent. They go out together
    // in one parameter frame, while the reference status travels in the state frame.
    PublisherFixture f;
    f.editor.parameters = { { "gain", 0.25f }, { "mix", 1.0f }, { "width", 0.5f } };
    f.publisher.tick();
    ASSERT_EQ (f.editor.paramFrames.size(), 1u);
    EXPECT_EQ (f.editor.paramFrames[0].asObject().size(), 3u);
    EXPECT_EQ (f.editor.paramFrames[0].find ("gain")->asDouble(), 0.25);
    ASSERT_NE (member (f.editor.lastFrame(), "referenceAudio"), nullptr);
    EXPECT_EQ (member (f.editor.lastFrame(), "referenceAudio")->find ("status")->asString(), "empty");

    // The status did not change: the next frame does not carry it again.
    f.publisher.tick();
    EXPECT_EQ (member (f.editor.lastFrame(), "referenceAudio"), nullptr);
    // Asking for a resend sends nothing by itself; the status goes out with the following tick,
    // although it has not changed.
    f.publisher.resendReferenceStatus();
    f.publisher.tick();
    EXPECT_NE (member (f.editor.lastFrame(), "referenceAudio"), nullptr);
}

TEST (EditorStatePublisher, EverySixtiethTickSendsEveryValueAndTheOthersOnlyChanges)
{
    PublisherFixture f;
    f.editor.parameters = { { "a", 0.1f }, { "b", 0.2f } };
    std::vector<std::size_t> sizes;
    for (int tick = 0; tick <= 120; ++tick)
    {
        // The change produces two partial frames: one at tick 30 when b becomes 0.3, and one at
        // tick 31 when it returns to 0.2, since each value is compared with the one sent last.
        f.editor.parameters[1].second = tick == 30 ? 0.3f : 0.2f; // one change at 30, back at 31
        const auto before = f.editor.paramFrames.size();
        f.publisher.tick();
        // Recording 0 when no frame was added keeps a silent tick apart from one that sent values,
        // as back() would otherwise still give the older frame.
        sizes.push_back (f.editor.paramFrames.size() == before ? 0 : f.editor.paramFrames.back().asObject().size());
    }
    for (int tick = 0; tick <= 120; ++tick)
    {
        // Ticks 0, 60 and 120 carry both parameters, ticks 30 and 31 carry b alone, and the others
        // carry nothing.
        const std::size_t expected = (tick % 60 == 0) ? 2 : ((tick == 30 || tick == 31) ? 1 : 0);
        EXPECT_EQ (sizes[static_cast<std::size_t> (tick)], expected) << "tick " << tick;
    }
}

TEST (EditorStatePublisher, MovesWithinTheToleranceWaitForTheNextFullResend)
{
    struct Case
    {
        float move;
        bool sentAtOnce;
    };
    // At 0.1 a float step is about 7.5e-9, so both moves are representable.
    for (const auto& c : { Case { 5.0e-8f, false }, Case { 2.0e-7f, true } })
    {
        PublisherFixture f;
        f.editor.parameters = { { "x", 0.1f } };
        f.publisher.tick();
        f.editor.parameters[0].second = 0.1f + c.move;
        f.editor.paramFrames.clear();
        f.publisher.tick();
        EXPECT_EQ (f.editor.paramFrames.size(), c.sentAtOnce ? 1u : 0u) << c.move;
        // Tick 0 and tick 1 have run already, so this loop covers ticks 2 to 59. The frame count
        // must not move here: a small difference is neither sent late nor a large one sent twice.
        for (int tick = 2; tick < 60; ++tick)
            f.publisher.tick();
        EXPECT_EQ (f.editor.paramFrames.size(), c.sentAtOnce ? 1u : 0u) << c.move;
        f.publisher.tick(); // tick 60
        ASSERT_FALSE (f.editor.paramFrames.empty());
        // Exact equality shows that the full resend carries the current value, not the cached one
        // from which the small move was measured.
        EXPECT_EQ (f.editor.paramFrames.back().find ("x")->asFloat(), 0.1f + c.move);
    }
}

TEST (EditorStatePublisher, AnEmptiedCacheMakesTheNextTickAFullResend)
{
    PublisherFixture f;
    f.editor.parameters = { { "a", 0.1f }, { "b", 0.2f } };
    f.publisher.tick();
    f.publisher.tick();
    f.editor.cache.clear(); // what the bridge's state reset does
    // The cache and the tick count are reset together, so the next tick is tick 0 again and sends
    // both values although neither has changed.
    f.editor.tickCount = 0;
    f.editor.paramFrames.clear();
    f.publisher.tick();
    ASSERT_EQ (f.editor.paramFrames.size(), 1u);
    EXPECT_EQ (f.editor.paramFrames[0].asObject().size(), 2u);
}

//==============================================================================
// Gates

TEST (EditorStatePublisher, APageThatIsNotReadyGetsNoFramesAndTheHeldReadoutsAreDropped)
{
    using Gate = bool t2test::FakeEditor::*;
    // Each gate is a pointer to a bool member of the fake editor. Closing them one at a time shows
    // that any single one is enough to stop the frames.
    for (Gate gate : { &t2test::FakeEditor::visibleToPage, &t2test::FakeEditor::showing, &t2test::FakeEditor::rendering,
                       &t2test::FakeEditor::browser })
    {
        PublisherFixture f;
        f.editor.parameters = { { "a", 0.5f } };
        f.editor.telemetryAllowed = false; // readouts are folded, not sent
        // A loud peak of -1 dB is folded into the held meter first, so that there is something to
        // drop when the gate closes.
        f.sources.meter = meterRecord (1, -1.0f);
        f.publisher.tick();
        ASSERT_TRUE (f.publisher.getHeldMeter().valid);

        f.editor.*gate = false;
        f.editor.telemetryAllowed = true;
        f.editor.paramFrames.clear();
        // The parameter changes while the gate is closed, so an empty paramFrames below comes from
        // the gate and not from a lack of changes.
        f.editor.parameters[0].second = 0.75f;
        f.publisher.tick();
        EXPECT_TRUE (f.editor.published.empty());
        EXPECT_TRUE (f.editor.paramFrames.empty());
        EXPECT_TRUE (f.editor.hostFrames.empty());
        EXPECT_FALSE (f.publisher.getHeldMeter().valid);
        // Both ticks updated the visibility, so that step runs even when the gate is closed.
        EXPECT_EQ (f.editor.visibilityUpdates, 2);

        // Back again with a quieter record: the peak from before never appears.
        f.editor.*gate = true;
        // If the held readouts had survived, the fold would keep the louder -1 dB and the frame
        // would not show -30.
        f.sources.meter = meterRecord (2, -30.0f);
        f.publisher.tick();
        ASSERT_EQ (f.editor.telemetryFrames().size(), 1u);
        EXPECT_EQ (member (f.editor.lastFrame(), "meterOutputPeakDb")->asDouble(), -30.0);
    }
}

TEST (EditorStatePublisher, WhileThePageHasNotTakenTheLastFrameOnlyParametersAndTheFoldGoOn)
{
    PublisherFixture f;
    f.editor.parameters = { { "a", 0.5f } };
    f.editor.telemetryAllowed = false;
    f.sources.meter = meterRecord (1, -3.0f);
    f.publisher.tick();
    // The second record is quieter, so the fold must keep -3 dB from the first. That peak would be
    // lost if only the newest record were sent once the page is ready again.
    f.sources.meter = meterRecord (2, -20.0f);
    f.editor.parameters[0].second = 0.25f;
    f.publisher.tick();
    EXPECT_TRUE (f.editor.published.empty());
    EXPECT_TRUE (f.editor.hostFrames.empty());
    // One parameter frame per tick: the full send at tick 0 and the change to 0.25 at tick 1, both
    // while telemetry was held back.
    EXPECT_EQ (f.editor.paramFrames.size(), 2u);

    f.editor.telemetryAllowed = true;
    f.publisher.tick();
    ASSERT_EQ (f.editor.telemetryFrames().size(), 1u);
    EXPECT_EQ (member (f.editor.lastFrame(), "meterOutputPeakDb")->asDouble(), -3.0);
    // The announcement is the only other host frame, and it names the telemetry frame.
    ASSERT_EQ (f.editor.hostFrames.size(), 1u);
    const auto& list = f.editor.hostFrames[0].find ("binaryFrames")->asArray();
    ASSERT_EQ (list.size(), 1u);
    EXPECT_EQ (list[0].find ("channel")->asString(), "telemetry");
}

//==============================================================================
// Frame contents

TEST (EditorStatePublisher, WithMeteringInactiveAFrameHoldsOnlyTheReferenceMembers)
{
    PublisherFixture f;
    // Everything else below is filled in, so a member missing from the frame is missing because
    // metering is inactive and not for want of data.
    f.sources.metering = false; // editor hidden without a loop, or offline rendering
    f.sources.comparing = true;
    f.sources.meter = meterRecord (1, -1.0f);
    f.sources.normalLevel = Tessel2::LevelRecord { .valid = true };
    f.sources.plc = Tessel2::PlcTelemetryFrame {};
    auto telemetry = Tessel2::ReferenceAudio::TelemetryRecord {};
    telemetry.valid = true;
    f.sources.newReferenceTelemetry = telemetry;
    f.editor.gainReductionView = true;
    f.editor.snapshot = Tessel2::GainReductionSnapshot {};

    f.publisher.tick();
    const auto& frame = f.editor.lastFrame();
    std::set<std::string> names;
    for (const auto& [name, value] : frame.asObject())
        names.insert (name);
    EXPECT_EQ (names, (std::set<std::string> { "referenceComparing", "referenceAudio", "referenceTelemetry" }));
    // Without metering there are no readings to send as binary data, yet the telemetry frame
    // itself still goes out, with an empty payload.
    EXPECT_TRUE (f.editor.telemetryFrames().back()->payload.empty());

    // The telemetry record is kept and written again; the status only when it changed.
    f.publisher.tick();
    names.clear();
    for (const auto& [name, value] : f.editor.lastFrame().asObject())
        names.insert (name);
    EXPECT_EQ (names, (std::set<std::string> { "referenceComparing", "referenceTelemetry" }));
}

TEST (EditorStatePublisher, ReadinessFollowsThePreparationAndTheEngineInUse)
{
    struct Case
    {
        std::uint64_t preparation, ready;
        bool legacy, truePeak, expectedReady;
    };
    // Equal numbers are not enough: 0 and 0 means that nothing has been prepared yet, so the
    // chains are not ready. With 2 and 1 the chains belong to an earlier preparation; with 2 and 2
    // they have caught up.
    for (const auto& c : { Case { 0, 0, false, true, false }, Case { 2, 1, true, false, false }, Case { 2, 2, false, true, true } })
    {
        PublisherFixture f;
        f.sources.preparation = c.preparation;
        f.sources.chainsReady = c.ready;
        f.sources.legacy = c.legacy;
        f.sources.truePeak = c.truePeak;
        // The six values are positional: the first comes back as integratedLUFs (-10) and the last
        // as gainReductionR (4). They are written whichever engine is in use.
        f.sources.legacyReadouts = { -10.0f, -8.0f, 0.5f, 0.25f, 3.0f, 4.0f };
        f.publisher.tick();
        const auto& frame = f.editor.lastFrame();
        EXPECT_EQ (member (frame, "chainSwitchingReady")->asBool(), c.expectedReady);
        EXPECT_EQ (member (frame, "meterTruePeakEnabled")->asBool(), c.truePeak);
        EXPECT_EQ (member (frame, "integratedLUFs")->asDouble(), -10.0);
        EXPECT_EQ (member (frame, "gainReductionR")->asDouble(), 4.0);
    }
}

TEST (EditorStatePublisher, AGainReductionFrameNeedsEveryConditionAndItsDescriptorGoesIntoTheStateFrame)
{
    using Flag = bool t2test::FakeEditor::*;
    // editorFlag names the one editor condition to switch off, and nullptr leaves them all on.
    // Each row but the first breaks exactly one condition, so a failure points to that condition.
    struct Case
    {
        Flag editorFlag;
        bool captureEnabled;
        bool snapshot;
        bool expected;
    };
    const Case cases[] {
        { nullptr, true, true, true },
        { &t2test::FakeEditor::gainReductionView, true, true, false },
        { &t2test::FakeEditor::visibilitySent, true, true, false },
        { &t2test::FakeEditor::gainReductionAllowed, true, true, false },
        { nullptr, false, true, false },
        { nullptr, true, false, false }, // no worker, or no snapshot
    };
    for (const auto& c : cases)
    {
        PublisherFixture f;
        f.editor.gainReductionView = true;
        f.editor.clearToken = 77;
        // The flag is cleared after gainReductionView has been set above, since that flag is
        // itself one of the cases; the other order would turn it on again.
        if (c.editorFlag != nullptr)
            f.editor.*c.editorFlag = false;
        f.sources.captureEnabled = c.captureEnabled;
        if (c.snapshot)
        {
            Tessel2::GainReductionSnapshot s;
            // Four payload bytes stand for one entry, and the size is checked again on the
            // published frame below.
            s.payload = { 1, 2, 3, 4 };
            s.count = 1;
            f.editor.snapshot = s;
        }
        f.publisher.tick();

        std::vector<const t2test::FakeEditor::Published*> frames;
        for (const auto& p : f.editor.published)
            if (p.channel == "gainReduction")
                frames.push_back (&p);
        ASSERT_EQ (frames.size(), c.expected ? 1u : 0u);
        const auto* list = member (f.editor.lastFrame(), "binaryFrames");
        if (! c.expected)
        {
            // With no binary frame to name, the list is left out altogether instead of being
            // written empty.
            EXPECT_EQ (list, nullptr);
            continue;
        }
        ASSERT_NE (list, nullptr);
        ASSERT_EQ (list->asArray().size(), 1u);
        // The page matches a binary frame to its announcement through the descriptor, so the state
        // frame must hold the same descriptor that was published.
        EXPECT_EQ (list->asArray()[0], frames[0]->descriptor);
        EXPECT_EQ (frames[0]->payload.size(), 4u);
        EXPECT_EQ (frames[0]->metadata.find ("clearToken")->asInt64(), 77);
        EXPECT_EQ (frames[0]->metadata, Tessel2::GainReductionFrame::makeMetadata (*f.editor.snapshot, 77));
        // The telemetry descriptor is never inside the state frame.
        EXPECT_EQ (list->asArray()[0].find ("channel")->asString(), "gainReduction");
    }
}

TEST (EditorStatePublisher, ALimiterFrameOfAnotherEpochCarriesNoReadings)
{
    for (const bool sameEpoch : { true, false })
    {
        PublisherFixture f;
        // The last two values are the revision, 9, and the epoch, 4. With the source epoch at 5
        // the cents fall to 0 and both valid flags turn false, while the offset -1.5 and the
        // revision are still written.
        f.sources.plc = Tessel2::PlcTelemetryFrame { 12.5f, true, -1.5f, true, 9, 4 };
        f.sources.epoch = sameEpoch ? 4 : 5;
        f.publisher.tick();
        const auto& frame = f.editor.lastFrame();
        EXPECT_EQ (member (frame, "plcCents")->asDouble(), sameEpoch ? 12.5 : 0.0);
        EXPECT_EQ (member (frame, "plcValid")->asBool(), sameEpoch);
        EXPECT_EQ (member (frame, "loudnessStressValid")->asBool(), sameEpoch);
        EXPECT_EQ (member (frame, "loudnessOffsetDb")->asDouble(), -1.5);
        EXPECT_EQ (member (frame, "plcRevision")->asInt64(), 9);
    }
}

TEST (EditorStatePublisher, SpectraAreSentOnChangeAndAgainAfterANewPreparation)
{
    PublisherFixture f;
    Tessel2::SpectrumTelemetryFrame spectrum;
    spectrum.revision = 5;
    spectrum.valid = true;
    Tessel2::SaturationTelemetryFrame saturation;
    saturation.revision = 5;
    saturation.valid = true;
    f.sources.spectrum = spectrum;
    f.sources.referenceSpectrum = spectrum;
    f.sources.saturation = saturation;

    // Reads the newest frame each time it is called, so it has to be called after the tick it is
    // meant to judge.
    const auto sent = [&] {
        const auto& frame = f.editor.lastFrame();
        return std::array<bool, 3> { member (frame, "spectrumRevision") != nullptr,
                                     member (frame, "referenceSpectrumRevision") != nullptr,
                                     member (frame, "saturationResponseRevision") != nullptr };
    };
    f.publisher.tick();
    EXPECT_EQ (sent(), (std::array<bool, 3> { true, true, true }));
    f.publisher.tick();
    EXPECT_EQ (sent(), (std::array<bool, 3> { false, false, false }));

    // Revision 5 was already sent, but the revisions are remembered per preparation. Without that,
    // a new preparation that reuses a number would leave the page with the old curves.
    f.sources.preparation = 2; // the same revisions after a new preparation
    f.sources.chainsReady = 2;
    f.publisher.tick();
    EXPECT_EQ (sent(), (std::array<bool, 3> { true, true, true }));
    f.publisher.tick();
    EXPECT_EQ (sent(), (std::array<bool, 3> { false, false, false }));

    f.sources.spectrum->revision = 6;
    f.sources.spectrum->valid = false; // a new revision without a spectrum: nothing written
    f.publisher.tick();
    EXPECT_EQ (sent(), (std::array<bool, 3> { false, false, false }));
    // The revision counts as handled even though nothing was written, so an invalid spectrum is
    // not taken up anew at every tick.
    EXPECT_EQ (f.sources.revisions.lastSpectrumRevision, 6u);
}

TEST (EditorStatePublisher, TheFirstEditionWithoutALevelRecordWritesNoLevelMembers)
{
    PublisherFixture f;
    f.sources.legacy = true;
    // Only the normal engine has a record while the legacy one is in use. Its levels must not
    // stand in for the missing ones.
    f.sources.normalLevel = Tessel2::LevelRecord { .valid = true };
    f.publisher.tick();
    EXPECT_EQ (member (f.editor.lastFrame(), "strictTruePeakEnabled"), nullptr);
    EXPECT_EQ (member (f.editor.lastFrame(), "inputSourceRmsDb"), nullptr);

    f.sources.legacyLevel = Tessel2::LevelRecord { .valid = true };
    f.publisher.tick();
    EXPECT_NE (member (f.editor.lastFrame(), "inputSourceRmsDb"), nullptr);
}

TEST (EditorStatePublisher, StereoBlocksCarryTheirSourceAndTheReportedDelay)
{
    Tessel2::StereoRecord stereo;
    stereo.pointCount = 4;
    stereo.delayMs = 99.0f;
    {
        PublisherFixture f;
        f.sources.normalStereo = stereo;
        f.sources.latency = 480;
        f.sources.normalStereoRate = 48000.0;
        // The normal engine's source id is its chain key, 1 * 4 + 2 = 6. The delay comes from the
        // reported latency, 480 / 48000 s = 10 ms, and replaces the 99 ms in the record.
        f.sources.chainKey = 1 * 4 + 2;
        f.publisher.tick();
        EXPECT_EQ (member (f.editor.lastFrame(), "stereoDelayMs")->asDouble(), 10.0);
        EXPECT_EQ (member (f.editor.lastFrame(), "stereoSourceId")->asInt64(), 6);
    }
    {
        PublisherFixture f;
        f.sources.legacy = true;
        // The legacy engine has no chain key here: its id is preparation * 4 + 3, so 3 gives 15,
        // and the delay is the record's own 99 ms.
        f.sources.preparation = 3;
        f.sources.legacyStereo = stereo;
        f.publisher.tick();
        EXPECT_EQ (member (f.editor.lastFrame(), "stereoDelayMs")->asDouble(), 99.0);
        EXPECT_EQ (member (f.editor.lastFrame(), "stereoSourceId")->asInt64(), 3 * 4 + 3);
    }
}

TEST (EditorStatePublisher, EachTonalCurveRaisesTheRevisionItIsWrittenWith)
{
    PublisherFixture f;
    Tessel2::TonalResponseCurve curve;
    curve.valid = true;
    // A tick takes the pending curve, so the next one has nothing to write. Setting the same curve
    // again counts as a new one and raises the revision to 2.
    f.sources.newTonal = curve;
    f.publisher.tick();
    EXPECT_EQ (member (f.editor.lastFrame(), "tonalResponseRevision")->asInt64(), 1);
    f.publisher.tick();
    EXPECT_EQ (member (f.editor.lastFrame(), "tonalResponseRevision"), nullptr);
    f.sources.newTonal = curve;
    f.publisher.tick();
    EXPECT_EQ (member (f.editor.lastFrame(), "tonalResponseRevision")->asInt64(), 2);
}

//==============================================================================
// Failure

TEST (EditorStatePublisher, AThrowingProducerEndsThatTickOnlyWithOneLogLine)
{
    PublisherFixture f;
    // Two ticks in a row fail and leave one log line between them. The third goes through and
    // publishes as usual, so a failure does not stop the publisher.
    int throwsLeft = 2;
    f.sources.onMeteringAsked = [&] {
        if (throwsLeft > 0)
        {
            --throwsLeft;
            throw std::bad_alloc();
        }
    };
    f.publisher.tick();
    f.publisher.tick();
    EXPECT_TRUE (f.editor.published.empty());
    ASSERT_EQ (f.editor.logLines.size(), 1u);
    f.publisher.tick();
    EXPECT_EQ (f.editor.telemetryFrames().size(), 1u);

    // A failure after a tick that worked is logged again, this time with the exception's own text.
    f.sources.onMeteringAsked = [] { throw std::runtime_error ("The producer failed."); };
    f.publisher.tick();
    EXPECT_EQ (f.editor.logLines.size(), 2u);
    EXPECT_TRUE (f.editor.logLines.back().contains ("The producer failed."));
}

//==============================================================================
// Randomised run

float wild (std::mt19937& random)
{
    static const float specials[] { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
                                    -std::numeric_limits<float>::max(), 1.0e30f, -1.0e30f, 0.0f };
    std::uniform_int_distribution<int> pick (0, 15);
    // Values 0 to 7 pick a special and 8 to 15 an ordinary number, so about half of all draws are
    // NaN, infinite, huge or zero.
    const int k = pick (random);
    if (k < 8)
        return specials[k];
    return std::uniform_real_distribution<float> (-200.0f, 50.0f) (random);
}

// Draws in index order from the shared generator, so adding or removing a draw anywhere changes
// every later value in the run. The caller must pass an n no larger than the array.
void fill (float* values, std::size_t n, std::mt19937& random)
{
    for (std::size_t i = 0; i < n; ++i)
        values[i] = wild (random);
}

TEST (EditorStatePublisher, RandomisedRecordsAlwaysGiveFramesThePageAccepts)
{
#ifdef T2_SANITIZED
    constexpr int ticks = 60;
#else
    constexpr int ticks = 600;
#endif
    // The fixed seed repeats the same sequence of draws on each run, so a tick number in a failure
    // message can be reproduced.
    std::mt19937 random (20261217);
    PublisherFixture f;
    f.editor.gainReductionView = true;
    Value dumped = Miro::Json::Array {};

    for (int tick = 0; tick < ticks; ++tick)
    {
        auto& s = f.sources;
        // The engine changes every 50 ticks, so even the shorter run of 60 ticks meets both.
        s.legacy = (tick / 50) % 2 == 1;
        Tessel2::MeterSnapshotRecord meter;
        // Integer division gives each sequence number to two ticks in a row, so the publisher also
        // meets a record whose number it has seen, but with other contents.
        meter.sequence = static_cast<std::uint64_t> (tick / 2);
        meter.valid = true;
        meter.playing = (tick / 100) % 2 == 0;
        for (auto* r : { &meter.input, &meter.output })
        {
            r->peakHoldDb = wild (random);
            fill (r->channelPeakDb.data(), 2, random);
            r->truePeakHoldDb = wild (random);
            fill (r->channelTruePeakDb.data(), 2, random);
            r->integratedLufs = wild (random);
            r->shortTermLufs = wild (random);
            r->momentaryLufs = wild (random);
            fill (r->rmsMaxDb.data(), 2, random);
            fill (r->rmsDb.data(), 4, random);
        }
        std::array<float, 8> reductions {};
        fill (reductions.data(), reductions.size(), random);
        meter.chain.setGainReductions (reductions);
        for (auto* delay : { &meter.chain.adjustedLatencyMs, &meter.chain.totalLatencyMs, &meter.chain.postSaturationLatencyMs,
                             &meter.chain.truePeakLatencyMs, &meter.chain.truePeakSectionLatencyMs, &meter.chain.blockMs })
            *delay = wild (random);
        s.meter = meter;
        fill (s.maxima.data(), 8, random);

        Tessel2::ReferenceAudio::TelemetryRecord ref;
        ref.readouts = meter.output;
        ref.correlation = wild (random);
        ref.crest = wild (random);
        ref.sourceLufs = wild (random);
        ref.pluginLufs = wild (random);
        ref.positionSeconds = static_cast<double> (wild (random));
        // The cast comes before the shift, so this is unsigned arithmetic and high bits drop off:
        // tick 1 gives 2^58, tick 32 gives 2^63, and tick 64 is back at 0. Together with the
        // inverted tick below it tests counters beyond the signed 64-bit range.
        ref.counter = static_cast<std::uint64_t> (tick) << 58;
        ref.loopGeneration = ~static_cast<std::uint64_t> (tick);
        ref.valid = tick % 3 != 0;
        s.newReferenceTelemetry = ref;
        // Braced initialisers are evaluated from left to right, so the six draws keep a fixed
        // order; the arguments of an ordinary function call would not promise that.
        s.legacyReadouts = { wild (random), wild (random), wild (random), wild (random), wild (random), wild (random) };

        Tessel2::PlcTelemetryFrame plc { wild (random), true, wild (random), true, static_cast<std::uint64_t> (tick), 0 };
        s.plc = plc;
        Tessel2::StereoRecord stereo;
        fill (stereo.left.data(), 64, random);
        fill (stereo.right.data(), 64, random);
        // The count runs from 0 to 69 and so at times claims more points than the 64 filled above;
        // the frame must still be accepted.
        stereo.pointCount = static_cast<std::uint64_t> (tick % 70);
        stereo.correlation = wild (random);
        stereo.balance = wild (random);
        stereo.delayMs = wild (random);
        s.legacyStereo = stereo;
        s.normalStereo = stereo;
        // A rate of 0 every seventh tick and a negative latency every fifth test the delay
        // computed from the two. At tick 35 both occur together.
        s.normalStereoRate = tick % 7 == 0 ? 0.0 : 44100.0;
        s.latency = tick % 5 == 0 ? -10 : 1000;

        Tessel2::LevelRecord level;
        for (auto* value : { &level.inputSourceRmsDb, &level.outputTargetPeakDb, &level.bodySmartAmtCurvePositionL,
                             &level.limiterSmartAmtCurvePositionR, &level.inputTruePeakDb, &level.finalOutputTruePeakDb,
                             &level.lockedFinalOutputTruePeakDb, &level.gainReductionDb, &level.effectiveReleaseMultiplier,
                             &level.outputSourceLufs, &level.outputTargetLufs })
            *value = wild (random);
        level.valid = true;
        s.normalLevel = level;
        s.legacyLevel = level;

        Tessel2::SpectrumTelemetryFrame spectrum;
        fill (spectrum.firstDb.data(), spectrum.firstDb.size(), random);
        fill (spectrum.secondDb.data(), spectrum.secondDb.size(), random);
        // The revision moves every third tick and the saturation's every second, so frames with
        // both curves, one of them or neither all occur.
        spectrum.revision = static_cast<std::uint64_t> (tick / 3);
        spectrum.valid = true;
        s.spectrum = spectrum;
        s.referenceSpectrum = spectrum;
        Tessel2::SaturationTelemetryFrame saturation;
        fill (saturation.responseDb.data(), saturation.responseDb.size(), random);
        saturation.revision = static_cast<std::uint64_t> (tick / 2);
        saturation.valid = true;
        s.saturation = saturation;
        Tessel2::TonalResponseCurve tonal;
        fill (tonal.db.data(), tonal.db.size(), random);
        fill (tonal.phaseY.data(), tonal.phaseY.size(), random);
        tonal.valid = true;
        s.newTonal = tonal;

        Tessel2::GainReductionSnapshot gr;
        gr.payload.assign (16, 0);
        f.editor.snapshot = gr;

        const auto before = f.editor.published.size();
        f.publisher.tick();
        // Starting at the old size limits the checks to frames added by this tick. Gain reduction
        // frames are passed over, as the check is for the telemetry layout.
        for (auto i = before; i < f.editor.published.size(); ++i)
        {
            const auto& p = f.editor.published[i];
            if (p.channel != "telemetry")
                continue;
            EXPECT_EQ (Tessel2::TelemetryFrameCheck::checkDescriptor (p.descriptor, p.payload), "") << "tick " << tick;
            // JSON cannot express NaN or infinity, so a reading of that kind must not surface as a
            // null in the metadata.
            EXPECT_FALSE (hasNull (p.metadata)) << "tick " << tick;
            EXPECT_LE (p.payload.size(), 16384u);
            // Keeps ticks 1, 51, 101 and so on: 12 frames of the 600, or 2 of the 60. Neighbouring
            // samples come from different engines, because the engine changes every 50 ticks.
            if (tick % 50 == 1)
                dumped.asArray().push_back (Value (Miro::Json::Object {
                    { "descriptor", p.descriptor },
                    { "payloadBase64", juce::Base64::toBase64 (p.payload.data(), p.payload.size()).toStdString() } }));
        }
    }
    // Exactly one telemetry frame per tick, so no random record made a tick fail or be skipped.
    EXPECT_EQ (f.editor.telemetryFrames().size(), static_cast<std::size_t> (ticks));

    // The page's tests read these frames when they are given a fixture folder.
    if (const char* folder = std::getenv ("T2_PAGE_FIXTURES"); folder != nullptr && *folder != '\0')
    {
        // Opening the stream replaces an earlier file of that name but does not create the folder,
        // which has to exist beforehand.
        std::ofstream out (std::string (folder) + "/telemetry-frames.json");
        out << Miro::Json::toString (dumped, 1);
    }
}
} // namespace

} // namespace editor_state_publisher_test
