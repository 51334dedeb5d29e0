// Random session states travel through the state blob into a fresh instance and must arrive
// exactly, for every value on the grid the blob keeps: parameters as their display texts
// (a 0.5 step, a choice, a bool), window sizes that fit the editor's aspect ratio, preference
// integers of any 32-bit value, and a dynamic state of any JSON shape (it travels as text, so
// nested arrays survive; doubles are non-integral, since JSON text writes integral ones as
// integers). Keys and strings mix characters that XML must escape or cannot carry.

#include "runtime/json/Json.h"
#include "tests/plugin/PluginTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <string_view>

namespace state_blob_round_trip_test
{

using Miro::Json::Value;
using t2test::TestPlugin;

namespace
{
class Generator
{
public:
    explicit Generator (unsigned seed) : random (seed) {}

    int integer (int low, int high) { return std::uniform_int_distribution<int> (low, high) (random); }

    std::string text()
    {
        using namespace std::string_view_literals;
        static constexpr std::string_view pieces[] = { "a", "Z", "_", "7", " ", "&", "<", ">", "\"", "'", "\n", "\t", "\r",
                                                       "\x01", "\0"sv, "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E",
                                                       ":", "-", ".", "\\", "/", "Element" };
        std::string result;
        for (int i = integer (0, 8); i > 0; --i)
            result += pieces[static_cast<std::size_t> (integer (0, static_cast<int> (std::size (pieces)) - 1))];
        return result;
    }

    /** Keys as the page writes them, now and then, else any text. */
    std::string key()
    {
        static const char* const usual[] = { "Element", "metering_mode", "panel", "x" };
        if (integer (0, 2) == 0)
            return usual[integer (0, 3)];
        return text();
    }

    Value scalar()
    {
        switch (integer (0, 4))
        {
            case 0: return {};
            case 1: return integer (0, 1) == 1;
            case 2: return std::uniform_int_distribution<std::int64_t>() (random);
            case 3:
            {
                double d = 0.0;
                do
                    d = std::ldexp (std::uniform_real_distribution<double> (-1.0, 1.0) (random), integer (-60, 50));
                while (std::trunc (d) == d);
                return d;
            }
            default: return text();
        }
    }

    Value value (int depth)
    {
        const int kind = depth > 0 ? integer (0, 6) : 0;
        if (kind <= 4)
            return scalar();
        if (kind == 5)
        {
            Miro::Json::Array items;
            for (int i = integer (0, 4); i > 0; --i)
                items.push_back (value (depth - 1));
            return items;
        }
        Miro::Json::Object members;
        for (int i = integer (0, 4); i > 0; --i)
            members[key()] = value (depth - 1);
        return members;
    }

    plugins::WindowSize fittingSize()
    {
        const int width = integer (200, 4000);
        const int height = static_cast<int> (std::lround (width / (2064.0 / 1249.0))) + integer (-1, 1);
        return { width, height };
    }

    std::mt19937 random;
};
} // namespace

TEST (StateBlobRoundTrip, RandomSessionStatesArriveExactly)
{
    for (unsigned seed = 1; seed <= 150; ++seed)
    {
        SCOPED_TRACE (seed);
        Generator g (seed);

        TestPlugin source;
        auto* gain = source.gain.typedParameter();
        gain->setValueNotifyingHost (gain->convertTo0to1 (0.5f * static_cast<float> (g.integer (-48, 48))));
        source.colour.typedParameter()->setValueNotifyingHost (source.colour.typedParameter()->convertTo0to1 (static_cast<float> (g.integer (0, 2))));
        source.enabled.typedParameter()->setValueNotifyingHost (g.integer (0, 1) == 1 ? 1.0f : 0.0f);

        source.state.gui.currentSize = g.fittingSize();
        source.preferences().defaultSize = g.fittingSize();
        source.preferences().level = static_cast<std::int32_t> (g.random());
        source.preferences().mode = -static_cast<std::int32_t> (g.random() >> 1);
        for (int i = g.integer (0, 6); i > 0; --i)
            source.state.gui.setDynamicStateValue (g.key(), g.value (3));

        juce::MemoryBlock blob;
        source.getStateInformation (blob);
        ASSERT_GT (blob.getSize(), 0u);

        TestPlugin target;
        target.setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));

        auto expected = t2test::imageOf (source);
        EXPECT_EQ (expected.version, plugins::StateBase::buildVersion);
        const auto arrived = t2test::imageOf (target);
        EXPECT_EQ (arrived.gain, expected.gain);
        EXPECT_EQ (arrived.colour, expected.colour);
        EXPECT_EQ (arrived.enabled, expected.enabled);
        EXPECT_EQ (arrived.currentSize, expected.currentSize);
        EXPECT_EQ (arrived.preferredSize, expected.preferredSize);
        EXPECT_EQ (arrived.level, expected.level);
        EXPECT_EQ (arrived.mode, expected.mode);
        EXPECT_EQ (arrived.dynamicState, expected.dynamicState) << Miro::Json::toString (expected.dynamicState);
        EXPECT_EQ (arrived.dynamicStateText, expected.dynamicStateText);
        EXPECT_TRUE (arrived == expected);

        juce::MemoryBlock again;
        target.getStateInformation (again);
        EXPECT_EQ (again, blob);
    }
}

} // namespace state_blob_round_trip_test
