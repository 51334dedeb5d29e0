// The plug-in state blob restore under seeded random mutations of real blobs: nothing escapes to
// the host, a blob the state refuses leaves the state exactly as it was (compared by saving it
// again), and what the processor saves after any blob loads into a fresh processor and saves
// the same again.

#include "plugin/base/PluginStateBlob.h"
#include "processor/Processor.h"
#include "tests/processor/MutationSupport.h"
#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
std::string saved (Tessel2::Processor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block.toString().toStdString() + std::string (1, '\0');
}

/** Applies a blob as the host's restore does; false when the state refuses it. */
bool restoreReports (Tessel2::Processor& p, const std::string& blob)
{
    try
    {
        const auto root = core::parseStateXml (blob.data(), blob.size());
        if (! root || ! core::isPluginStateRoot (*root))
            return false;
        p.getProductState().restore (core::xmlElementToJson (*root), 1);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

TEST (StateBlobMutation, RefusedBlobsKeepTheStateAndSavedStatesReloadTheSame)
{
    auto p = t2test::makeProcessor();
    std::vector<std::string> seeds { saved (*p) };
    p->getParameter ("wide")->setValueNotifyingHost (0.25f);
    p->getParameter ("legacy_mode")->setValueNotifyingHost (1.0f);
    seeds.push_back (saved (*p));
    seeds.push_back (R"(<Root Version="0.9.3"><GUI dynamic_state_storage="{&quot;legacy_oversampling_factor&quot;: 3, &quot;normal_true_peak&quot;: 1}"/></Root>)");
    seeds.push_back (R"(<Root Version="0.9.12" ModeSnapshots="{&quot;wide&quot;: [1, 1, 1]}"><Params><body Value="0.75"/><silk RealWorld="On"/></Params></Root>)");
    seeds.push_back (R"(<State base64:a="AAA="><PARAM id="wide" value="0.5"/></State>)");

    t2test::Mutator mutator (20261217, seeds,
                             { "<", ">", "/>", "</", "\"", "=", "&quot;", "&amp;", "&#", "Value=\"", "RealWorld=\"", "<Element ",
                               "0", "-1", "1e308", "nan", "inf", "9223372036854775808", "{", "}", "[", "]", ":", ",", "base64:",
                               "Params", "GUI", "Version=\"", "ModeSnapshots", "dynamic_state_storage", std::string (1, '\0') });
    auto fresh = t2test::makeProcessor();
    t2test::MutationBudget budget (500, std::chrono::seconds (15));
    int refused = 0, accepted = 0;
    while (budget.more())
    {
        const std::string blob = mutator.next();
        const std::string before = saved (*p);
        if (! restoreReports (*p, blob))
        {
            ++refused;
            ASSERT_EQ (saved (*p), before) << "blob: " << blob;
        }
        else
        {
            ++accepted;
            const std::string now = saved (*p);
            auto other = t2test::makeProcessor();
            other->setStateInformation (now.data(), static_cast<int> (now.size()));
            ASSERT_EQ (saved (*other), now) << "blob: " << blob;
        }

        // The host's own entry never lets an exception out, whatever the blob.
        EXPECT_NO_THROW (fresh->setStateInformation (blob.data(), static_cast<int> (blob.size())));
    }
    std::printf ("%d blobs refused, %d accepted\n", refused, accepted);
    // Both kinds of outcome were exercised.
    EXPECT_GT (refused, 0);
    EXPECT_GT (accepted, 0);
}
} // namespace
