// The parameter table reader under seeded random mutations of the product's own table: any text
// reads, or raises a std::exception; every description read has a parameter whose range, default
// and conversions are finite, and the reader leaks nothing.

#include "processor/ParameterRegistry.h"
#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"
#include "tests/processor/MutationSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <random>
#include <vector>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

namespace parameter_table_mutation_test
{

namespace
{
// Gives an empty string when the file cannot be opened from the working directory; the test checks
// for that before it parses.
std::string tableText()
{
    std::ifstream in ("web/common/Parameters.json", std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

/** The table with one to four of its entries' fields replaced by values of every kind, or
    with a field added or removed: the edits a hand-edited or damaged table would carry. */
class TableMutator
{
public:
    // The seed fixes the sequence of edits, so a failing run can be repeated with the same tables.
    TableMutator (std::uint32_t seed, Miro::Json::Value tableDocument) : random (seed), document (std::move (tableDocument)) {}

    // Edits a fresh copy each time, so changes do not pile up from one table to the next. Several
    // edits may hit the same entry or field, in which case fewer fields differ than edits were
    // made.
    std::string next()
    {
        auto copy = document;
        auto& entries = copy.at ("parameters").asObject();
        // pick (4) gives 0 to 3, hence one to four edits.
        const int edits = 1 + static_cast<int> (pick (4));
        for (int e = 0; e < edits; ++e)
        {
            auto entry = entries.begin();
            // The index is below the number of entries, so the iterator stops short of the end.
            // Edits touch only fields within entries, so that number stays the same throughout.
            std::advance (entry, static_cast<long> (pick (entries.size())));
            auto& fields = entry->second.ensureObject();
            static const char* const keys[] = { "type", "range", "default", "choices", "shape", "attributes", "version",
                                                "randomRange", "randomizable", "automatable", "name", "isMeta" };
            const std::string key = keys[pick (std::size (keys))];
            // One edit in six removes the field, which does nothing if the entry lacks it; the
            // others overwrite the field or add it.
            if (pick (6) == 0)
                fields.erase (key);
            else
                fields[key] = value();
        }
        return Miro::Json::toString (copy, 0);
    }

private:
    // Both bounds are inclusive, so the result is a valid index for n items. n must be at least 1,
    // since for 0 the upper bound would wrap round to the largest size_t.
    std::size_t pick (std::size_t n) { return std::uniform_int_distribution<std::size_t> (0, n - 1) (random); }

    Miro::Json::Value value()
    {
        using Miro::Json::Array;
        using Miro::Json::Value;
        // Mixes wrong types with numbers at the edge: 1e308 is beyond the range of float, 5e-324
        // becomes zero as one, and "1e999" overflows even a double. The arrays include an empty
        // range, a reversed one and one of zero width.
        static const std::vector<Value> pool {
            Value (0), Value (-1), Value (1), Value (1e308), Value (-1e308), Value (5e-324), Value (9223372036854775807LL),
            Value ("much"), Value ("1e999"), Value ("-0"), Value ("nan"), Value ("true"), Value (""), Value (true), Value (nullptr),
            Value ("FLOAT"), Value ("INT"), Value ("BOOL"), Value ("CHOICE"), Value ("FILTERBANK_Q"), Value ("SQUARE"),
            Value ("LOG_RATIO"), Value ("DB"), Value ("SAT_COLOR"),
            Value (Array { Value (0), Value (1) }), Value (Array { Value (1), Value (1) }), Value (Array { Value (2), Value (-2) }),
            Value (Array { Value (0.5), Value (4) }), Value (Array { Value ("a"), Value (1e308) }), Value (Array {}),
            Value (Array { Value ("a"), Value ("b") }), Value (Array { Value (1), Value (Array {}) }), Value (Miro::Json::Object {}),
        };
        return pool[pick (pool.size())];
    }

    std::mt19937 random;
    Miro::Json::Value document;
};

TEST (ParameterTableMutation, ReadsOrRaisesAndEveryParameterIsFinite)
{
    const auto table = tableText();
    ASSERT_FALSE (table.empty());
    TableMutator structured (20261217, Miro::Json::parse (table));
    // Besides the product's table come two short ones, the second without a "parameters" member,
    // so both accepted layouts take part.
    t2test::Mutator bytes (20261217, { table, R"({"parameters": {"a": {"type": "FLOAT", "range": [0, 1], "shape": "LOG_RATIO"}}})",
                                       R"({"q": {"type": "FILTERBANK_Q", "range": [0.5, 4]}, "c": {"type": "CHOICE", "choices": ["a", "b"]}})" },
                           { "\"", ":", ",", "{", "}", "[", "]", "0", "-1", "1e308", "-1e-320", "\"1e999\"", "\"nan\"", "true", "null",
                             "\"type\": \"INT\"", "\"type\": \"CHOICE\"", "\"type\": \"BOOL\"", "\"FILTERBANK_Q\"", "\"range\": [",
                             "\"default\": ", "\"choices\": [", "\"shape\": \"SQUARE\"", "\"LOG_RATIO\"", "\"attributes\": \"DB\"" });
#ifdef T2_SANITIZED
    // Fewer tables from the same mutators under the sanitizers.
    t2test::MutationBudget budget (500, std::chrono::seconds (10));
#else
    t2test::MutationBudget budget (2000, std::chrono::seconds (10));
#endif
    int read = 0, raised = 0;
    for (int n = 0; budget.more(); ++n)
    {
        // Every fourth table, at n = 3, 7, 11 and so on, comes from the byte mutator; the other
        // three have edited fields.
        const std::string text = n % 4 == 3 ? bytes.next() : structured.next();
        // Fresh for each table, and outside the try block so that the checks below can use it.
        plugins::ParameterDescriptions descriptions;
        try
        {
            descriptions = Tessel2::ParameterRegistry::readDescriptions (text);
            ++read;
        }
        catch (const std::exception&)
        {
            // Any std::exception is an accepted outcome. The assignment did not take place, so
            // there are no parameters to check or delete.
            ++raised;
            continue;
        }

        for (auto& [id, description] : descriptions)
        {
            ASSERT_NE (description.parameter, nullptr) << id;
            auto& parameter = *description.parameter;
            // Nothing has set the parameter since it was read, so this is its default in
            // normalised form.
            const float value = parameter.getValue();
            EXPECT_TRUE (std::isfinite (value) && value >= 0.0f && value <= 1.0f) << id << ": " << value;
            // A finite normalised value is not enough: a damaged range can still turn it into
            // infinity or NaN in real units, or on the way back.
            const float real = parameter.convertFrom0to1 (value);
            EXPECT_TRUE (std::isfinite (real)) << id << ": " << real;
            EXPECT_TRUE (std::isfinite (parameter.convertTo0to1 (real))) << id;
            (void) parameter.getText (value, 32);
            // No registry takes these parameters over, so each is deleted here once checked.
            delete description.parameter;
        }
    }
    std::printf ("%d tables read, %d raised\n", read, raised);
    // Both outcomes must occur, or the run would have exercised only one path; a loop that read no
    // table at all fails here too.
    EXPECT_GT (read, 0);
    EXPECT_GT (raised, 0);
}
} // namespace

} // namespace parameter_table_mutation_test
