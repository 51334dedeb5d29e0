// The product state's dynamic-state layout: the migrations of older layouts, the defaults, and
// the integer settings the processor reads from it; and the hooks around every read.

#include "processor/state/State.h"

#include "runtime/json/Json.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace state_test
{

namespace
{
using Miro::Json::Value;

// Runs the migration on a State of its own and returns a copy of the migrated value. Every caller
// also checks here that dynamicStateText is the serialised form of dynamicState afterwards.
Value migrated (const char* text)
{
    Tessel2::State state;
    state.gui.dynamicState = Miro::Json::parse (text);
    state.migrateDynamicState();
    EXPECT_EQ (state.gui.dynamicStateText, Miro::Json::toString (state.gui.dynamicState));
    return state.gui.dynamicState;
}

TEST (ProductState, MigratesOlderOversamplingLayouts)
{
    struct Case
    {
        const char* before;
        std::int64_t legacy, normal;
    };
    // The first row shows that the two migrations run in order: a normal factor of 2 ends as 1,
    // though the second migration alone would have kept a 2. A normal factor of 3 becomes 2 and
    // then stays. A number held in a string is not read as one, so legacy "2" gives 0.
    const std::vector<Case> cases {
        { R"({"legacy_oversampling_factor": 3, "normal_saturation_oversampling_factor": 2})", 2, 1 },
        { R"({"legacy_oversampling_factor": 1.5, "normal_saturation_oversampling_factor": 3})", 1, 2 },
        { R"({"legacy_oversampling_factor": "2", "normal_saturation_oversampling_factor": -4})", 0, 1 },
        // Both migrations done already: the values stay as they are.
        { R"({"legacy_oversampling_factor": 1, "normal_saturation_oversampling_factor": 0,
              "oversampling_three_way_migrated": true, "normal_processing_modes_migrated": true})", 1, 0 },
        // Only the second one to do: any value but 2 becomes 1.
        { R"({"legacy_oversampling_factor": 2, "normal_saturation_oversampling_factor": 0,
              "oversampling_three_way_migrated": true})", 2, 1 },
        { R"({})", 0, 1 },
        { R"([1, 2])", 0, 1 },
        { R"(null)", 0, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.before);
        const auto d = migrated (c.before);
        // An array or null has to come out as an object holding the defaults; the assertion stops
        // the case before at() is called on anything else.
        ASSERT_TRUE (d.isObject());
        EXPECT_EQ (d.at ("legacy_oversampling_factor").asInt64(), c.legacy);
        EXPECT_EQ (d.at ("normal_saturation_oversampling_factor").asInt64(), c.normal);
        EXPECT_TRUE (d.at ("oversampling_three_way_migrated").asBool());
        EXPECT_TRUE (d.at ("normal_processing_modes_migrated").asBool());
        EXPECT_EQ (d.at ("legacy_true_peak").asInt64(), 0);
        EXPECT_EQ (d.at ("normal_true_peak").asInt64(), 0);
    }
}

TEST (ProductState, RewritesTheMeteringModeIntoItsRange)
{
    struct Case
    {
        const char* value;
        std::int64_t expected;
    };
    // The range is 4 to 11 and fractions are rounded: 7.5 becomes 8, and 12 is cut to 11. A string
    // or null is no number and gives 4, even when the string reads "7".
    for (const auto& c : { Case { "3.6", 4 }, Case { "12", 11 }, Case { "\"7\"", 4 }, Case { "7.5", 8 }, Case { "null", 4 }, Case { "9", 9 } })
    {
        SCOPED_TRACE (c.value);
        // The joined std::string is a temporary that lives until the end of the full expression,
        // so the pointer from c_str() stays valid throughout the call.
        const auto d = migrated ((std::string (R"({"metering_mode": )") + c.value + "}").c_str());
        EXPECT_EQ (d.at ("metering_mode").asInt64(), c.expected);
    }
}

TEST (ProductState, KeepsTheMembersThePageWrote)
{
    // Defaults fill gaps only: the unknown key survives, and a legacy_true_peak already present
    // stays 1 instead of going back to 0.
    const auto d = migrated (R"({"page_theme": "dark", "legacy_true_peak": 1})");
    EXPECT_EQ (d.at ("page_theme").asString(), "dark");
    EXPECT_EQ (d.at ("legacy_true_peak").asInt64(), 1);
}

TEST (ProductState, ReadsIntegerSettingsRoundedAndClamped)
{
    // In the calls below the third argument is the upper limit and the fourth the fallback. 1.5
    // rounds to 2, 7 is clamped to 2, and -0.5 ends at 0. Strings, booleans, missing keys and a
    // document that is no object give the fallback 9, which is itself not clamped to the limit.
    const auto d = Miro::Json::parse (R"({"a": 1.5, "b": -0.5, "c": 7, "d": "1", "e": true, "f": 2.49})");
    EXPECT_EQ (Tessel2::readDynamicStateInt (d, "a", 2, 9), 2);
    EXPECT_EQ (Tessel2::readDynamicStateInt (d, "b", 2, 9), 0);
    EXPECT_EQ (Tessel2::readDynamicStateInt (d, "c", 2, 9), 2);
    EXPECT_EQ (Tessel2::readDynamicStateInt (d, "d", 2, 9), 9);
    EXPECT_EQ (Tessel2::readDynamicStateInt (d, "e", 2, 9), 9);
    EXPECT_EQ (Tessel2::readDynamicStateInt (d, "f", 2, 9), 2);
    EXPECT_EQ (Tessel2::readDynamicStateInt (d, "missing", 2, 9), 9);
    EXPECT_EQ (Tessel2::readDynamicStateInt (Value (3), "a", 2, 9), 9);
    // JSON text has no infinity, so the value is set directly. It gives the fallback 1, not the
    // limit 2, so it is not treated as merely too large.
    Value infinite = Miro::Json::Object {};
    infinite.asObject()["x"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ (Tessel2::readDynamicStateInt (infinite, "x", 2, 1), 1);
}

TEST (ProductState, EveryReadRunsTheLoadHooksEvenWhenItFails)
{
    Tessel2::State state;
    std::vector<std::string> calls;
    state.beforeLoadHook = [&] { calls.push_back ("before"); };
    state.afterLoadHook = [&] { calls.push_back ("after"); };
    state.referenceKeysHook = [&] (serializing::Reflector&) { calls.push_back ("reference"); };
    state.modeSnapshotsHook = [&] (serializing::Reflector&) { calls.push_back ("snapshots"); };
    Tessel2::TruePeakFlags flags;
    state.truePeakFlags = &flags;

    // The dynamic state is JSON text inside a JSON string, so reading it takes a second parse
    // before the flags can be set from it.
    Value document = Miro::Json::parse (R"({"Version": "0.9.12", "GUI": {"dynamic_state_storage": "{\"normal_true_peak\": 1}"}})");
    serializing::Reflector reader (document, serializing::Reflector::read, 1);
    state.serialize (reader);
    EXPECT_EQ (calls, (std::vector<std::string> { "before", "reference", "snapshots", "after" }));
    EXPECT_TRUE (flags.normal.load());
    EXPECT_FALSE (flags.legacy.load());

    // Writing runs neither load hook.
    calls.clear();
    Value written;
    serializing::Reflector writer (written, serializing::Reflector::write, 1);
    state.serialize (writer);
    EXPECT_EQ (calls, (std::vector<std::string> { "reference", "snapshots" }));

    // A read that raises still resumes what the before-load hook suspended.
    calls.clear();
    // A numeric Version raises before the reference and snapshot hooks are reached, which is why
    // only the two load hooks are recorded.
    Value bad = Miro::Json::parse (R"({"Version": 12})");
    serializing::Reflector badReader (bad, serializing::Reflector::read, 1);
    EXPECT_ANY_THROW (state.serialize (badReader));
    EXPECT_EQ (calls, (std::vector<std::string> { "before", "after" }));
}
} // namespace

} // namespace state_test
