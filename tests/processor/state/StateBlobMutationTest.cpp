// The plug-in state blob restore under seeded random mutations of real blobs: nothing escapes to
// the host, a blob the state refuses leaves the state exactly as it was (compared by saving it
// again), and what the processor saves after any blob loads into a fresh processor and saves
// the same again.

#include "plugin/base/PluginStateBlob.h"
#include "processor/Processor.h"
#include "runtime/xml/XmlWriter.h"
#include "tests/processor/MutationSupport.h"
#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace state_blob_mutation_test
{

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

/** A saved blob with one to four attribute values replaced (numbers out of range, words,
    JSON texts) or elements dropped: blobs that parse and reach the state's own readers. */
class BlobMutator
{
public:
    BlobMutator (std::uint32_t seed, const std::string& blob) : random (seed), root (*core::parseStateXml (blob.data(), blob.size())) {}

    std::string next()
    {
        auto copy = root;
        const int edits = 1 + static_cast<int> (pick (4));
        for (int e = 0; e < edits; ++e)
        {
            auto* element = &copy;
            while (! element->children.empty() && pick (3) != 0)
                element = &element->children[pick (element->children.size())];
            if (! element->children.empty() && pick (5) == 0)
            {
                element->children.erase (element->children.begin() + static_cast<long> (pick (element->children.size())));
                continue;
            }
            static const char* const values[] = { "", "0", "1", "-1", "0.5", "2", "1e39", "-1e39", "nan", "inf", "much", "On", "Off",
                                                  "true", "{}", "[]", "{\"wide\": [1, 2]}", "{\"wide\": \"x\"}", "[1, 2, 3]",
                                                  "0.9.3", "99.0.0", "9223372036854775808", "{\"normal_true_peak\": 7}" };
            if (element->attributes.empty() || pick (6) == 0)
            {
                static const char* const names[] = { "Value", "RealWorld", "Version", "ModeSnapshots", "dynamic_state_storage" };
                element->attributes[names[pick (std::size (names))]] = values[pick (std::size (values))];
                continue;
            }
            auto attribute = element->attributes.begin();
            std::advance (attribute, static_cast<long> (pick (element->attributes.size())));
            attribute->second = values[pick (std::size (values))];
        }
        return Miro::Xml::toString (copy) + std::string (1, '\0');
    }

private:
    std::size_t pick (std::size_t n) { return std::uniform_int_distribution<std::size_t> (0, n - 1) (random); }

    std::mt19937 random;
    Miro::Xml::Element root;
};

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
    BlobMutator structured (20261217, seeds[1]);
    auto fresh = t2test::makeProcessor();
#ifdef T2_SANITIZED
    // Every accepted blob builds another processor, which is slow under the sanitizers: fewer
    // blobs from the same mutators, both outcomes still met.
    t2test::MutationBudget budget (16, std::chrono::seconds (10));
#else
    t2test::MutationBudget budget (300, std::chrono::seconds (10));
#endif
    int refused = 0, accepted = 0;
    for (int n = 0; budget.more(); ++n)
    {
        const std::string blob = n % 2 == 0 ? structured.next() : mutator.next();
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

} // namespace state_blob_mutation_test
