/*
 * Checks a Parameters object against fixed expected values and against a JSON table shared with
 * the host. The first two tests build their own object and compare defaults, ids, ranges, choices
 * and control layout with literals. The third reads the table through a path relative to the
 * working directory, maps parameters by id and compares the entries whose key starts with ts1_
 * with the parameter of the same id. Pointers taken from all() stay usable only while the
 * Parameters object of that test lives.
 */
#include "legacy/tessel/params/Parameters.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <map>
#include <string>

namespace parameters_test
{

namespace
{
using tessel2_legacy_tessel::params::Parameters;

// The path is resolved from the current working directory, so the test has to run from the folder
// that contains web. A missing or unparsable file gives a var without an object, which the caller
// detects through a null getDynamicObject.
juce::var readParameterTable()
{
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile ("web/common/Parameters.json");
    return juce::JSON::parse (file);
}
} // namespace

TEST (LegacyParameters, DefaultsHold)
{
    const Parameters p;
    const auto all = p.all();
    EXPECT_EQ (all.size(), 34u);

    // These five switches start on and the ten in the next loop start off. The id is streamed into
    // the message because the loop would otherwise not tell which switch failed.
    for (auto* b : { p.lowOn.get(), p.midOn.get(), p.highOn.get(), p.loudOn.get(), p.wideOn.get() })
        EXPECT_TRUE (b->get()) << b->getParameterID();
    for (auto* b : { p.tapeOn.get(), p.pass.get(), p.unity.get(), p.calm.get(), p.calm2.get(), p.smooth.get(), p.multiCompOn.get(),
                     p.clean.get(), p.thick.get(), p.truePeak.get() })
        EXPECT_FALSE (b->get()) << b->getParameterID();
    EXPECT_EQ (p.monitorMode->getIndex(), 0);
    EXPECT_EQ (p.midEqSelect->getIndex(), 0);

    // Single-precision constants, as the first edition stored them.
    EXPECT_EQ (static_cast<double> (p.saturationMix->get()), 0.6589999794960022);
    // Widening a float to double is exact, so comparing in double pins the stored float itself:
    // 1.16f widens to 1.159999966621399, while a default kept as the double 1.16 would be a
    // different number.
    EXPECT_EQ (static_cast<double> (p.satFilter->get()), 1.159999966621399);
    EXPECT_EQ (static_cast<double> (p.thickMix->get()), 0.15600000321865082);
    EXPECT_EQ (static_cast<double> (p.outputGain->get()), -0.10000000149011612);
    // 0.5, 1.5 and 1 have exact binary forms, so the remaining defaults need no widening.
    EXPECT_EQ (p.tapeMix->get(), 0.5f);
    EXPECT_EQ (p.calmMix->get(), 1.5f);
    EXPECT_EQ (p.cleanMix->get(), 1.0f);
    EXPECT_EQ (p.smoothAmount->get(), 0.5f);

    // Ids and version hints are the first edition's; every id is unique.
    std::map<juce::String, int> seen;
    // Two parameters with one id would share a map entry, leaving fewer than 34 keys.
    for (auto* param : all)
        ++seen[param->getParameterID()];
    EXPECT_EQ (seen.size(), 34u);
    EXPECT_EQ (p.midEq->getVersionHint(), 2);
    EXPECT_EQ (p.midEqSelect->getVersionHint(), 3);
    EXPECT_EQ (p.truePeak->getVersionHint(), 3);
    EXPECT_EQ (p.wide->getVersionHint(), 1);
}

TEST (LegacyParameters, RangesNamesAndLayout)
{
    Parameters p;
    EXPECT_EQ (p.outputGain->range.start, -12.0f);
    EXPECT_EQ (p.outputGain->range.end, -0.1f);
    // 0.5 lies above the range's end of -0.1. The normalised position is limited to 1, and
    // converting that back gives the top of the range.
    p.outputGain->setValueNotifyingHost (p.outputGain->convertTo0to1 (0.5f));
    // The top of the range, within the float arithmetic of the library's linear range.
    EXPECT_NEAR (p.outputGain->get(), -0.1f, 1e-6f);

    EXPECT_EQ (p.MultiCompH->getParameterID(), "MultiCompH");
    // The lookup is case-sensitive: this id begins with a capital M, and the spelling with a small
    // m must find nothing.
    EXPECT_NE (p.findControl ("MultiCompH"), nullptr);
    EXPECT_EQ (p.findControl ("multiCompH"), nullptr);

    EXPECT_EQ (p.monitorMode->getName (100), "check");
    EXPECT_EQ (p.monitorMode->choices[0], "Off");
    EXPECT_EQ (p.monitorMode->choices, (juce::StringArray { "Off", "Dim", "Mono", "Band", "Phone", "N-10" }));
    EXPECT_EQ (p.midEqSelect->choices, (juce::StringArray { "L", "M", "H" }));

    for (const char* id : { "saturationMix", "satFilter", "smoothAmount" })
        EXPECT_EQ (p.findControl (id), nullptr) << id;
    // 34 parameters less the three without a control leave 31 entries. The loop below checks the
    // other direction, that the remaining ids do have one.
    EXPECT_EQ (p.controlLayout.size(), 31u);
    // A load factor of at most 1 means no more than one control per bucket on average.
    EXPECT_LE (p.controlLayout.load_factor(), 1.0f);
    for (auto* param : p.all())
    {
        const auto id = param->getParameterID().toStdString();
        if (id != "saturationMix" && id != "satFilter" && id != "smoothAmount")
        {
            EXPECT_NE (p.findControl (id), nullptr) << id;
        }
    }

    const auto* monitor = p.findControl ("monitorMode");
    ASSERT_NE (monitor, nullptr);
    EXPECT_EQ (monitor->kind, 7);
    EXPECT_EQ (monitor->bounds, (std::array<std::int32_t, 4> { 1635, 273, 110, 260 }));
    EXPECT_EQ (monitor->frameCount, 129);
    EXPECT_EQ (monitor->frameSize, 92);
    EXPECT_EQ (p.findControl ("loudOn")->imageAlt, "");
    EXPECT_EQ (p.findControl ("tapeMix")->image, p.findControl ("calmMix")->image);
    EXPECT_EQ (p.findControl ("inputGain")->helpText, "Adjust the gain into the circuit. Lower if it's clipping.");
}

TEST (LegacyParameters, HostTwinsInTheParameterTableMatch)
{
    const Parameters p;
    const auto table = readParameterTable();
    // This pointer is null when the table could not be read. The assertion has to stop the test
    // before the loop dereferences it.
    auto* entries = table["parameters"].getDynamicObject();
    ASSERT_NE (entries, nullptr) << "web/common/Parameters.json could not be read";

    // Keyed by id so that a table entry finds its parameter directly. The map holds plain pointers
    // into p and owns nothing.
    std::map<std::string, juce::RangedAudioParameter*> byId;
    for (auto* param : p.all())
        byId[param->getParameterID().toStdString()] = param;

    // Counting the matches keeps the test from passing on a table that has no ts1_ keys at all.
    int twins = 0;
    for (const auto& entry : entries->getProperties())
    {
        const auto key = entry.name.toString();
        if (! key.startsWith ("ts1_"))
            continue;
        ++twins;
        // Dropping the four characters of the prefix leaves the id, so ts1_tapeMix would give
        // tapeMix.
        const auto id = key.substring (4).toStdString();
        SCOPED_TRACE (id);
        // Tested before the subscript below, which would insert a null pointer for an unknown id.
        ASSERT_EQ (byId.count (id), 1u);
        auto* param = byId[id];
        const auto& e = entry.value;
        const auto type = e["type"].toString();

        if (type == "FLOAT")
        {
            auto* f = dynamic_cast<juce::AudioParameterFloat*> (param);
            ASSERT_NE (f, nullptr);
            // JSON numbers arrive as doubles. They are narrowed to float first because a decimal
            // such as -0.1 differs between the two types and would never compare equal.
            EXPECT_EQ (f->range.start, static_cast<float> (static_cast<double> (e["range"][0])));
            EXPECT_EQ (f->range.end, static_cast<float> (static_cast<double> (e["range"][1])));
            EXPECT_EQ (f->get(), static_cast<float> (static_cast<double> (e["default"])));
            // A linear range: the twin's value arrives as the same plain value.
            EXPECT_FLOAT_EQ (f->convertFrom0to1 (0.25f), f->range.start + 0.25f * (f->range.end - f->range.start));
        }
        else if (type == "BOOL")
        {
            auto* b = dynamic_cast<juce::AudioParameterBool*> (param);
            ASSERT_NE (b, nullptr);
            EXPECT_EQ (b->get(), static_cast<bool> (e["default"]));
        }
        else if (type == "CHOICE")
        {
            auto* c = dynamic_cast<juce::AudioParameterChoice*> (param);
            ASSERT_NE (c, nullptr);
            // The default of a choice is stored as an index into its list, not as text.
            EXPECT_EQ (c->getIndex(), static_cast<int> (e["default"]));
            const auto* choices = e["choices"].getArray();
            ASSERT_NE (choices, nullptr);
            // Equal lengths let one index address both lists in the loop that follows.
            ASSERT_EQ (choices->size(), c->choices.size());
            // The host's monitor choice 0 reads "Monitor", ours "Off"; the value 0 is what is pushed.
            for (int i = id == "monitorMode" ? 1 : 0; i < choices->size(); ++i)
                EXPECT_EQ ((*choices)[i].toString(), c->choices[i]);
        }
        else
        {
            // An unfamiliar type fails instead of being skipped, so a new kind of entry needs its
            // own branch here.
            ADD_FAILURE() << "unknown type " << type;
        }
    }
    // With 34 parameters and 29 twins, five have no entry in the table. The loop does not report
    // those, so this count is what notices a twin that was added or removed.
    EXPECT_EQ (twins, 29);
}

} // namespace parameters_test
