/*
 * Checks the writers that put telemetry into the JSON frame for the page. Most tests fill a
 * record, let a writer add members to a Value, send that through JSON text and back with
 * decoded(), and compare what the page would read. The round trip matters because number kinds and
 * non-finite values can change in text form. Readiness is a plain comparison of two generations
 * and is tested without a frame.
 */
#include "processor/telemetry/StateFrame.h"

#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonValue.h"
#include "runtime/json/JsonWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace state_frame_test
{

namespace
{
using Miro::Json::Value;
using Tessel2::ReferenceAudio;
namespace sf = Tessel2::stateframe;

/** The frame as the page gets it: written as JSON text and read back. */
Value decoded (const Value& frame) { return Miro::Json::parse (Miro::Json::toString (frame, 0)); }

// A missing member or one that is not a number gives NaN, which equals nothing, so the caller's
// comparison fails as well instead of the test reading through a null pointer.
double number (const Value& object, const char* name)
{
    const auto* member = object.find (name);
    EXPECT_NE (member, nullptr) << name;
    return member != nullptr && member->isNumber() ? member->asDouble() : std::nan ("");
}

// The values differ from one another, so two swapped members show up. The position has more digits
// than a float can hold, which catches a narrowing on the way, and rmsDb has four entries although
// the page gets two.
ReferenceAudio::TelemetryRecord sampleRecord()
{
    ReferenceAudio::TelemetryRecord r;
    r.readouts.channelPeakDb = { -3.5f, -4.25f };
    r.readouts.channelTruePeakDb = { -3.0f, -4.0f };
    r.readouts.peakHoldDb = -2.75f;
    r.readouts.truePeakHoldDb = -1.3f;
    r.readouts.integratedLufs = -14.7f;
    r.readouts.shortTermLufs = -13.1f;
    r.readouts.momentaryLufs = -12.2f;
    r.readouts.rmsDb = { -17.5f, -18.5f, -30.0f, -31.0f };
    r.correlation = 0.625f;
    r.crest = 11.5f;
    r.sourceLufs = -15.5f;
    r.pluginLufs = -9.25f;
    r.positionSeconds = 12.345678901;
    r.counter = 41;
    r.loopGeneration = 7;
    r.valid = true;
    return r;
}

TEST (StateFrame, ReferenceTelemetryHoldsItsSixteenMembersAsTheRecordHasThem)
{
    Value frame;
    sf::writeReferenceTelemetry (frame, sampleRecord());
    const auto page = decoded (frame);
    const auto* t = page.find ("referenceTelemetry");
    ASSERT_NE (t, nullptr);
    ASSERT_TRUE (t->isObject());
    // An exact count also catches a member that was added to the frame without being checked here.
    EXPECT_EQ (t->asObject().size(), 16u);

    const auto r = sampleRecord();
    EXPECT_EQ (t->find ("revision")->asInt64(), 41);
    EXPECT_TRUE (t->find ("revision")->isInteger());
    EXPECT_EQ (t->find ("loopRevision")->asInt64(), 7);
    EXPECT_DOUBLE_EQ (number (*t, "position"), r.positionSeconds);
    const auto pairOf = [&] (const char* name) {
        const auto& a = t->find (name)->asArray();
        EXPECT_EQ (a.size(), 2u) << name;
        return std::make_pair (a[0].asFloat(), a[1].asFloat());
    };
    EXPECT_EQ (pairOf ("peak"), std::make_pair (-3.5f, -4.25f));
    EXPECT_EQ (pairOf ("truePeak"), std::make_pair (-3.0f, -4.0f));
    // The first two of the record's four RMS values are written; -30 and -31 must not appear.
    EXPECT_EQ (pairOf ("rms"), std::make_pair (-17.5f, -18.5f));
    // JSON numbers are read back as double. Casting to float recovers the value the record held,
    // since -1.3f widened to double is not the double -1.3.
    EXPECT_EQ (static_cast<float> (number (*t, "heldPeak")), -2.75f);
    EXPECT_EQ (static_cast<float> (number (*t, "heldTruePeak")), -1.3f);
    EXPECT_EQ (static_cast<float> (number (*t, "lufsI")), -14.7f);
    EXPECT_EQ (static_cast<float> (number (*t, "lufsS")), -13.1f);
    EXPECT_EQ (static_cast<float> (number (*t, "lufsM")), -12.2f);
    EXPECT_EQ (static_cast<float> (number (*t, "correlation")), 0.625f);
    EXPECT_EQ (static_cast<float> (number (*t, "crest")), 11.5f);
    EXPECT_EQ (static_cast<float> (number (*t, "sourceLufs")), -15.5f);
    EXPECT_EQ (static_cast<float> (number (*t, "pluginLufs")), -9.25f);
    // The difference is taken in float, so the page's own subtraction of the two written values
    // gives the written "plr" exactly.
    EXPECT_EQ (number (*t, "plr"), static_cast<double> (-1.3f - -14.7f));
    EXPECT_EQ (static_cast<float> (number (*t, "plr")), static_cast<float> (number (*t, "heldTruePeak")) - static_cast<float> (number (*t, "lufsI")));
}

TEST (StateFrame, CountersAreIntegersBelowTwoToTheSixtyThreeAndNumbersFromThere)
{
    struct Case
    {
        std::uint64_t value;
        bool integer;
    };
    // The cases sit on both sides of the signed 64-bit limit: 2^63 - 1 is the largest value that
    // still fits, 2^63 is the first that does not and must not turn negative.
    const Case cases[] { { 0, true },
                         { (std::uint64_t { 1 } << 63) - 1, true },
                         { std::uint64_t { 1 } << 63, false },
                         { std::numeric_limits<std::uint64_t>::max(), false } };
    for (const auto& c : cases)
    {
        auto r = sampleRecord();
        r.counter = c.value;
        r.loopGeneration = c.value;
        const auto t = decoded (sf::referenceTelemetry (r));
        for (const char* name : { "revision", "loopRevision" })
        {
            const auto* v = t.find (name);
            ASSERT_NE (v, nullptr);
            EXPECT_EQ (v->isInteger(), c.integer) << name << " " << c.value;
            // From 2^63 on, the comparison is made in double, where precision is lost: the largest
            // 64-bit value is expected as 2^64.
            if (c.integer)
                EXPECT_EQ (static_cast<std::uint64_t> (v->asInt64()), c.value);
            else
                EXPECT_EQ (v->asDouble(), static_cast<double> (c.value));
        }
    }
}

TEST (StateFrame, NonFiniteReadoutsBecomeTheirFloors)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Positive infinity goes to the same floor as negative infinity and NaN; it is not treated as
    // a very loud reading.
    for (const float bad : { nan, inf, -inf })
    {
        ReferenceAudio::TelemetryRecord r;
        r.readouts.channelPeakDb = { bad, bad };
        r.readouts.channelTruePeakDb = { bad, bad };
        r.readouts.peakHoldDb = bad;
        r.readouts.truePeakHoldDb = bad;
        r.readouts.integratedLufs = bad;
        r.readouts.shortTermLufs = bad;
        r.readouts.momentaryLufs = bad;
        r.readouts.rmsDb = { bad, bad, bad, bad };
        r.correlation = bad;
        r.crest = bad;
        r.sourceLufs = bad;
        r.pluginLufs = bad;
        r.positionSeconds = static_cast<double> (bad);

        const auto t = decoded (sf::referenceTelemetry (r));
        EXPECT_EQ (number (t, "heldPeak"), -100.0);
        EXPECT_EQ (number (t, "heldTruePeak"), -100.0);
        for (const char* name : { "peak", "truePeak", "rms" })
            for (const auto& v : t.find (name)->asArray())
                EXPECT_EQ (v.asDouble(), -100.0) << name;
        for (const char* name : { "lufsI", "lufsS", "lufsM", "sourceLufs", "pluginLufs" })
            EXPECT_EQ (number (t, name), -300.0) << name;
        EXPECT_EQ (number (t, "correlation"), 0.0);
        EXPECT_EQ (number (t, "position"), 0.0);
        EXPECT_EQ (number (t, "crest"), -100.0);
        // The operands are floored before the subtraction, which gives 200. Subtracting the raw
        // values first would give NaN for inf - inf.
        EXPECT_EQ (number (t, "plr"), -100.0 - -300.0);
    }

    // Two huge finite readouts whose difference overflows.
    ReferenceAudio::TelemetryRecord huge;
    // The difference is twice the largest float, which is infinity in float arithmetic. The test
    // asks for a finite result and leaves its exact value open.
    huge.readouts.truePeakHoldDb = std::numeric_limits<float>::max();
    huge.readouts.integratedLufs = -std::numeric_limits<float>::max();
    const auto t = decoded (sf::referenceTelemetry (huge));
    EXPECT_TRUE (std::isfinite (number (t, "plr")));

    Value frame;
    // The six readouts are integrated and short-term loudness, the two output peaks and the two
    // gain reductions. Loudness falls back to -300, the other four to 0.
    sf::writeReadiness (frame, true, false, { nan, inf, -inf, nan, inf, nan });
    const auto page = decoded (frame);
    EXPECT_EQ (number (page, "integratedLUFs"), -300.0);
    EXPECT_EQ (number (page, "shortLUFs"), -300.0);
    for (const char* name : { "outPeakL", "outPeakR", "gainReductionL", "gainReductionR" })
        EXPECT_EQ (number (page, name), 0.0) << name;
}

TEST (StateFrame, ReadinessMembersCarryTheFlagsAndTheSixReadouts)
{
    Value frame;
    sf::writeReadiness (frame, true, true, { -11.5f, -9.25f, 0.5f, 0.75f, 1.5f, 2.5f });
    const auto page = decoded (frame);
    // Two flags and six readouts make eight members.
    EXPECT_EQ (page.asObject().size(), 8u);
    EXPECT_TRUE (page.find ("chainSwitchingReady")->asBool());
    EXPECT_TRUE (page.find ("meterTruePeakEnabled")->asBool());
    EXPECT_EQ (number (page, "integratedLUFs"), -11.5);
    EXPECT_EQ (number (page, "shortLUFs"), -9.25);
    EXPECT_EQ (number (page, "outPeakL"), 0.5);
    EXPECT_EQ (number (page, "outPeakR"), 0.75);
    EXPECT_EQ (number (page, "gainReductionL"), 1.5);
    EXPECT_EQ (number (page, "gainReductionR"), 2.5);
}

TEST (StateFrame, ChainSwitchingIsReadyOnlyOnceEveryChainOfTheCurrentPreparationIsBuilt)
{
    struct Case
    {
        std::uint64_t preparation, ready;
        bool expected;
    };
    // Equality alone is not enough: 0 and 0 match, but nothing has been prepared yet. Nor is a
    // ready generation ahead of the preparation accepted, as 2 and 3 show, so a greater-or-equal
    // test would be wrong.
    const Case cases[] { { 0, 0, false }, { 3, 2, false }, { 3, 0, false }, { 3, 3, true }, { 2, 3, false } };
    for (const auto& c : cases)
        EXPECT_EQ (sf::chainSwitchingReady (c.preparation, c.ready), c.expected) << c.preparation << " " << c.ready;
}

TEST (StateFrame, GainReductionDescriptorIsTheOnlyEntryOfBinaryFrames)
{
    Value frame;
    // Another member is written first to show that adding the descriptor keeps what the frame
    // already holds.
    sf::writeReferenceComparing (frame, true);
    // The writer receives a bare object and has to wrap it in the array that the page reads.
    sf::writeGainReductionDescriptor (frame, Value (Miro::Json::Object { { "channel", "gainReduction" } }));
    const auto page = decoded (frame);
    const auto& list = page.find ("binaryFrames")->asArray();
    ASSERT_EQ (list.size(), 1u);
    EXPECT_EQ (list[0].find ("channel")->asString(), "gainReduction");
    EXPECT_TRUE (page.find ("referenceComparing")->asBool());
}
} // namespace

} // namespace state_frame_test
