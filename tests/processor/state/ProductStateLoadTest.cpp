// The product state read into a whole processor: the rewrites of older documents (the silk
// switch, the shared bypass in the parameters and in the snapshots), the preset's level lock,
// "ModeSnapshots" with damaged content, and states that cannot be applied.

#include "processor/Processor.h"
#include "runtime/json/Json.h"
#include "runtime/reflect/SerializingReflector.h"
#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace product_state_load_test
{

namespace
{
using Tessel2::Processor;

// Finds the record by a linear search over the parameter IDs. An unknown ID throws, which fails
// the calling test instead of handing back a wrong record. Use the result only while the processor
// lives.
const Tessel2::SnapshotMorphRecord& recordOf (const Processor& p, const juce::String& id)
{
    for (std::size_t i = 0; i < p.getNumMorphRecords(); ++i)
        if (p.getMorphRecord (i).parameter->getParameterID() == id)
            return p.getMorphRecord (i);
    throw std::logic_error ("no morph record");
}

// Loads the three slots into a plain array, so that a test can compare them in one step.
std::array<float, 3> snapshotValues (const Processor& p, const juce::String& id)
{
    const auto& record = recordOf (p, id);
    return { record.values[0].load(), record.values[1].load(), record.values[2].load() };
}

// The pointer is dereferenced unchecked, so the ID must name an existing parameter.
juce::RangedAudioParameter& parameter (Processor& p, const char* id) { return *p.getParameter (id); }

void restore (Processor& p, const char* documentText, int mode)
{
    p.getProductState().restore (Miro::Json::parse (documentText), mode);
}

// The state blob is the XML text plus one zero byte, and the size passed on with it counts that
// byte.
std::string blobOf (const std::string& xml) { return xml + std::string (1, '\0'); }

TEST (ProductStateLoad, RewritesOlderParameterSettings)
{
    struct Case
    {
        const char* name;
        const char* params;
        float legacyMode, normalPass; // expected after the load
        int silkIndex;
    };
    // A row without "silk" expects index 0, and one without "legacy_mode" loads with the engine at
    // 0. The old "pass" replaces "normal_pass" if the latter is absent or the engine is 1: in the
    // fifth row pass 1 beats the stored 0, in the sixth pass 0 beats the stored 1. With the engine
    // at 0 and both present, as in the fourth row, the stored 0 stays. In the last row "pass" is a
    // bare number without a "Value", so it is passed over.
    const std::vector<Case> cases {
        { "silk switch on", R"({"silk": {"RealWorld": "On"}})", 0, 0, 2 },
        { "silk setting kept", R"({"silk": {"RealWorld": "1x"}})", 0, 0, 1 },
        { "old bypass alone", R"({"pass": {"Value": 1}})", 0, 1, 0 },
        { "both, normal engine: own bypass kept", R"({"pass": {"Value": 1}, "normal_pass": {"Value": 0}})", 0, 0, 0 },
        { "both, first edition: old bypass wins", R"({"pass": {"Value": 1}, "normal_pass": {"Value": 0}, "legacy_mode": {"Value": 1}})", 1, 1, 0 },
        { "old bypass off wins too", R"({"pass": {"Value": 0}, "normal_pass": {"Value": 1}, "legacy_mode": {"Value": 1}})", 1, 0, 0 },
        { "old bypass that is no entry", R"({"pass": 1, "normal_pass": {"Value": 1}})", 0, 1, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto p = t2test::makeProcessor();
        restore (*p, (std::string (R"({"Params": )") + c.params + "}").c_str(), 1);
        EXPECT_EQ (parameter (*p, "legacy_mode").getValue(), c.legacyMode);
        EXPECT_EQ (parameter (*p, "normal_pass").getValue(), c.normalPass);
        EXPECT_EQ (p->getParameterRegistry().silk.typedParameter()->getIndex(), c.silkIndex);
    }
}

TEST (ProductStateLoad, RewritesTheOldBypassOfTheSnapshots)
{
    struct Case
    {
        const char* snapshots;
        const char* legacyMode; // "Value" of the engine selector
        std::array<float, 3> normalPass;
    };
    // The choice is made slot by slot. In the first row the engines are 0, 1, 0, so slots 0 and 2
    // keep their own 1 and slot 1 takes the old 1, giving 1, 1, 1. With the engine at 1
    // throughout, the second row takes the old 0, 1, 0 whole. The fifth row has no "normal_pass"
    // to keep, so slot 1 takes the old 1 although its engine "x" is no number.
    const std::vector<Case> cases {
        { R"({"pass": [0, 1, 0], "normal_pass": [1, 1, 1], "legacy_mode": [0, 1, 0]})", "0", { 1, 1, 1 } },
        { R"({"pass": [0, 1, 0], "normal_pass": [1, 1, 1], "legacy_mode": [1, 1, 1]})", "0", { 0, 1, 0 } },
        // Without the engine per slot, the engine of the session decides.
        { R"({"pass": [0, 1, 0], "normal_pass": [1, 1, 1]})", "1", { 0, 1, 0 } },
        { R"({"pass": [0, 1, 0], "normal_pass": [1, 1, 1]})", "0", { 1, 1, 1 } },
        { R"({"pass": [0, 1, 0], "legacy_mode": [0, "x", 1]})", "0", { 0, 1, 0 } },
        // Not three items: nothing to rewrite.
        { R"({"pass": [1, 1], "normal_pass": [0, 1, 0], "legacy_mode": [1, 1, 1]})", "1", { 0, 1, 0 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.snapshots);
        auto p = t2test::makeProcessor();
        auto document = Miro::Json::parse (std::string (R"({"Params": {"legacy_mode": {"Value": )") + c.legacyMode + "}}}");
        // The snapshots are stored as a string that itself holds JSON, not as a nested object.
        // Setting the member after parsing avoids escaping the inner quotes.
        document.asObject()["ModeSnapshots"] = c.snapshots;
        p->getProductState().restore (document, 1);
        EXPECT_EQ (snapshotValues (*p, "normal_pass"), c.normalPass);
    }
}

TEST (ProductStateLoad, PresetKeepsTheLevelsAndTheirSnapshots)
{
    // The fractions are multiples of 1/8, which a float holds exactly, so the tests below can
    // compare with plain equality.
    const char* document = R"({"Params": {"limit": {"Value": 0.125}, "in_gain": {"Value": 0.25}, "wide": {"Value": 0.375}},
                               "ModeSnapshots": "{\"limit\": [0.125, 0.25, 0.375], \"wide\": [0.375, 0.5, 0.625]}"})";
    for (const int mode : { 0, 1 })
    {
        SCOPED_TRACE (mode);
        auto p = t2test::makeProcessor();
        parameter (*p, "limit").setValueNotifyingHost (0.75f);
        parameter (*p, "out_gain").setValueNotifyingHost (0.625f);
        restore (*p, document, mode);

        const bool preset = mode == 0;
        EXPECT_EQ (parameter (*p, "limit").getValue(), preset ? 0.75f : 0.125f);
        EXPECT_EQ (parameter (*p, "in_gain").getValue(), preset ? 0.5f : 0.25f); // 0 dB is 0.5
        // A preset that does not name a level leaves it too; a session resets it.
        EXPECT_EQ (parameter (*p, "out_gain").getValue(), preset ? 0.625f : parameter (*p, "out_gain").getDefaultValue());
        EXPECT_EQ (parameter (*p, "wide").getValue(), 0.375f);
        // Under a preset the stored slots of "limit" are dropped, and all three take the level
        // that was kept, 0.75. "wide" is no level, so its slots load in both modes.
        EXPECT_EQ (snapshotValues (*p, "limit"), preset ? (std::array<float, 3> { 0.75f, 0.75f, 0.75f })
                                                        : (std::array<float, 3> { 0.125f, 0.25f, 0.375f }));
        EXPECT_EQ (snapshotValues (*p, "wide"), (std::array<float, 3> { 0.375f, 0.5f, 0.625f }));
    }
}

TEST (ProductStateLoad, ReadsDamagedSnapshotsAsFarAsTheyMakeSense)
{
    auto p = t2test::makeProcessor();
    // "wide" has four items instead of three, so the whole entry is dropped and its slots take the
    // current 0.25. In "glow" 1.7 and -2 are clamped to 1 and 0, while "x" gives way to the
    // current 0.5. In "body" null gives way to 0.75, and so does 1e60: it exceeds the range of a
    // float and is not clamped to 1.
    restore (*p, R"({"Params": {"wide": {"Value": 0.25}, "glow": {"Value": 0.5}, "body": {"Value": 0.75}, "snapshot_mode": {"Value": 1}},
                     "ModeSnapshots": "{\"wide\": [0.1, 0.2, 0.3, 0.4], \"glow\": [1.7, -2, \"x\"], \"body\": [0.5, null, 1e60]}"})",
             1);
    EXPECT_EQ (snapshotValues (*p, "wide"), (std::array<float, 3> { 0.25f, 0.25f, 0.25f }));
    EXPECT_EQ (snapshotValues (*p, "glow"), (std::array<float, 3> { 1.0f, 0.0f, 0.5f }));
    EXPECT_EQ (snapshotValues (*p, "body"), (std::array<float, 3> { 0.5f, 0.75f, 0.75f }));
    // Every other parameter takes its current value in all three.
    const auto& limit = recordOf (*p, "limit");
    for (const auto& value : limit.values)
        EXPECT_EQ (value.load(), limit.parameter->getValue());

    // The slot the selector names is taken up without a morph.
    p->prepareToPlay (48000.0, 512);
    p->applySnapshotMorph (512);
    // The selector's value 1 is the top of its range and so names the last of the three slots,
    // index 2.
    EXPECT_EQ (p->getCurrentSnapshotIndex(), 2);
    EXPECT_EQ (p->getMorphRemainingSamples(), 0.0);

    // Text that is not JSON counts as no snapshots at all.
    restore (*p, R"({"Params": {"wide": {"Value": 0.5}}, "ModeSnapshots": "{\"wide\": [0.1, 0.2"})", 1);
    // The inner text breaks off inside its array. The 0.5 comes from the "Params" of the same
    // restore, so the slots are filled after the parameters are applied.
    EXPECT_EQ (snapshotValues (*p, "wide"), (std::array<float, 3> { 0.5f, 0.5f, 0.5f }));
}

TEST (ProductStateLoad, MissingAndExtraMembersLoadAsTheFrameworkSays)
{
    auto p = t2test::makeProcessor();
    // Values set beforehand give the first restore something to keep and the second something to
    // reset.
    parameter (*p, "wide").setValueNotifyingHost (0.25f);
    parameter (*p, "glow").setValueNotifyingHost (0.25f);

    // No "Params": every parameter stays; unknown members are ignored.
    restore (*p, R"({"Unknown": {"x": 1}, "GUI": {"extra": true}})", 1);
    EXPECT_EQ (parameter (*p, "wide").getValue(), 0.25f);
    EXPECT_EQ (parameter (*p, "glow").getValue(), 0.25f);

    // A "Params" without a parameter returns it to its default; an unknown entry is ignored.
    restore (*p, R"({"Params": {"wide": {"Value": 0.5}, "no_such_parameter": {"Value": 1}}})", 1);
    EXPECT_EQ (parameter (*p, "wide").getValue(), 0.5f);
    EXPECT_EQ (parameter (*p, "glow").getValue(), parameter (*p, "glow").getDefaultValue());
}

TEST (ProductStateLoad, StateThatCannotBeAppliedLeavesEverythingAsItWas)
{
    auto p = t2test::makeProcessor();
    p->prepareToPlay (48000.0, 512);
    restore (*p, R"({"Params": {"body": {"Value": 0.25}, "wide": {"Value": 0.25}, "snapshot_mode": {"Value": 0.5}},
                     "ModeSnapshots": "{\"wide\": [0.125, 0.25, 0.375]}",
                     "GUI": {"dynamic_state_storage": "{\"normal_true_peak\": 1, \"normal_saturation_oversampling_factor\": 2, \"oversampling_three_way_migrated\": true}"}})",
             1);
    p->applySnapshotMorph (512);
    // Asserted because the checks after the failed load prove something only if this starting
    // state was reached.
    ASSERT_EQ (p->getCurrentSnapshotIndex(), 1);
    ASSERT_EQ (p->getNormalFactorSetting(), 2);

    juce::MemoryBlock before;
    p->getStateInformation (before);

    // "body" is applied before "wide" fails to convert; the old-bypass rewrite and the dynamic
    // state would come after.
    const auto blob = blobOf (R"(<Root Version="0.9.12" ModeSnapshots="{&quot;wide&quot;: [1, 1, 1]}">)"
                              R"(<Params><body Value="0.75"/><snapshot_mode Value="1"/><wide Value="much"/></Params>)"
                              R"(<GUI dynamic_state_storage="{}"/></Root>)");
    p->setStateInformation (blob.data(), static_cast<int> (blob.size()));

    // The failed load had already moved "body" to 0.75, so finding 0.25 means that the old value
    // was put back, not merely that loading stopped.
    EXPECT_EQ (parameter (*p, "body").getValue(), 0.25f);
    EXPECT_EQ (parameter (*p, "wide").getValue(), 0.25f);
    EXPECT_EQ (snapshotValues (*p, "wide"), (std::array<float, 3> { 0.125f, 0.25f, 0.375f }));
    EXPECT_EQ (p->getNormalFactorSetting(), 2);
    juce::MemoryBlock after;
    p->getStateInformation (after);
    // Comparing the whole saved state also covers whatever it holds beyond the values checked one
    // by one above.
    EXPECT_EQ (after, before);

    // Snapshot application runs again, still on B, and nothing morphs.
    p->applySnapshotMorph (4800);
    // Had "snapshot_mode" kept the 1 from the failed load, this call would have turned to index 2,
    // where "wide" is 0.375 instead of 0.25.
    EXPECT_EQ (p->getCurrentSnapshotIndex(), 1);
    EXPECT_EQ (parameter (*p, "wide").getValue(), 0.25f);
}

TEST (ProductStateLoad, OlderOversamplingLayoutReachesTheEngineSettings)
{
    auto p = t2test::makeProcessor();
    // This document lacks "oversampling_three_way_migrated", which the test above sets to true and
    // where a stored factor of 2 stays 2. Here the stored 3 and 2 arrive as 2 and 1.
    const auto blob = blobOf (R"(<Root Version="0.9.3"><GUI dynamic_state_storage="{&quot;legacy_oversampling_factor&quot;: 3, &quot;normal_saturation_oversampling_factor&quot;: 2, &quot;legacy_true_peak&quot;: 1}"/></Root>)");
    p->setStateInformation (blob.data(), static_cast<int> (blob.size()));
    EXPECT_EQ (p->getLegacyFactorSetting(), 2);
    EXPECT_EQ (p->getNormalFactorSetting(), 1);

    // Saved and loaded again, the migrated values stay.
    juce::MemoryBlock saved;
    p->getStateInformation (saved);
    // A fresh processor, so the values can only come from the saved blob. Lowering them by one a
    // second time would give 1 and 0.
    auto again = t2test::makeProcessor();
    again->setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    EXPECT_EQ (again->getLegacyFactorSetting(), 2);
    EXPECT_EQ (again->getNormalFactorSetting(), 1);
}
TEST (ProductStateLoad, SessionCarriesSnapshotAndReferenceKeysAndPresetsOnlyTheSnapshots)
{
    auto p = t2test::makeProcessor();
    for (const int mode : { 0, 1 })
    {
        SCOPED_TRACE (mode);
        Miro::Json::Value document;
        serializing::Reflector writer (document, serializing::Reflector::write, mode);
        p->getProductState().serialize (writer);
        // The member is a string, so it is parsed again before its entries are counted: one for
        // each morph record.
        const auto snapshots = Miro::Json::parse (document.at ("ModeSnapshots").asString());
        EXPECT_EQ (snapshots.asObject().size(), p->getNumMorphRecords());
        // Only the presence of the keys is checked. No reference was loaded, and a session still
        // writes all three.
        for (const char* key : { "reference_audio_path", "reference_loop_start", "reference_loop_end" })
            EXPECT_EQ (document.find (key) != nullptr, mode == 1) << key;
    }
}
} // namespace

} // namespace product_state_load_test
