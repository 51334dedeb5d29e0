/*
 * Checks a mono delay line and a level follower sample by sample against results worked out
 * directly from the input. The ring is driven one pushPop at a time. The follower is run by
 * runFollower in short blocks, so its window and recursion must carry over block edges. It leaves
 * the output alone until specChanged has run, after which setMode picks how the level is measured.
 */
#include "dsp/dynamics/compressor/AmplitudeFollower.h"
#include "dsp/dynamics/compressor/MonoDelayRing.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace amplitude_follower_test
{

using core::dsp::AmplitudeFollower;
using core::dsp::DspBuffer;
using core::dsp::MonoDelayRing;

TEST (MonoDelayRing, ReturnsTheSamplePushedDelayCallsEarlier)
{
    for (const std::uint64_t capacity : { 1u, 5u, 65u, 128u })
        for (std::uint64_t delay = 0; delay <= std::min<std::uint64_t> (capacity, 70); delay += 3)
        {
            MonoDelayRing ring;
            ring.init (capacity);
            // The mask bounds the delays tried on a ring. Capacity 1 is tested with delay 0 alone,
            // where pushPop must return the sample just pushed.
            if (delay > ring.getMask())
                continue;
            ring.setDelay (delay);
            std::vector<float> pushed;
            for (int i = 0; i < 500; ++i)
            {
                const auto x = static_cast<float> (i + 1);
                pushed.push_back (x);
                const float y = ring.pushPop (x);
                const float expected = static_cast<std::uint64_t> (i) >= delay ? pushed[static_cast<std::size_t> (i) - delay] : 0.0f;
                ASSERT_EQ (y, expected) << "capacity " << capacity << " delay " << delay << " call " << i;
            }
        }
}

// Setting the delay it already has leaves a running ring alone; clear empties it and keeps the
// delay.
TEST (MonoDelayRing, SameDelayKeepsTheReadPositionAndClearKeepsTheDelay)
{
    MonoDelayRing ring;
    ring.init (65);
    ring.setDelay (10);
    for (int i = 0; i < 30; ++i)
        (void) ring.pushPop (static_cast<float> (i));
    ring.setDelay (10);
    // Samples 0 to 29 are already in, so pushing 30 must return the one from 10 calls earlier, 20.
    EXPECT_EQ (ring.pushPop (30.0f), 20.0f);

    ring.clear();
    EXPECT_EQ (ring.getDelay(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ (ring.pushPop (1.0f), 0.0f);
    EXPECT_EQ (ring.pushPop (2.0f), 1.0f);
}

namespace
{
std::shared_ptr<core::SpecWrapper> makeSpec()
{
    return std::make_shared<core::SpecWrapper> (256, 2, 48000.0);
}

std::vector<float> runFollower (AmplitudeFollower<float, 1>& follower, const std::vector<float>& input)
{
    std::vector<float> data (input);
    for (std::size_t start = 0; start < data.size(); start += 100)
    {
        // Each block is processed in place, with one view as both input and output. The window of
        // 480 samples spans several of these blocks of 100.
        float* row = data.data() + start;
        const DspBuffer view (&row, 1, static_cast<int> (std::min<std::size_t> (100, data.size() - start)));
        follower.process (view, view);
    }
    return data;
}
} // namespace

TEST (AmplitudeFollower, DoesNothingBeforeItsFirstSpecChangeAndPassesThroughInModeZero)
{
    auto spec = makeSpec();
    AmplitudeFollower<float, 1> follower (spec);
    EXPECT_FALSE (follower.hasRings());
    const std::vector<float> input { 0.5f, -2.0f, 3.0f };
    // The 7 is a marker that shows whether process wrote to the output at all.
    std::vector<float> output (3, 7.0f);
    const float* in = input.data();
    float* out = output.data();
    follower.process (DspBuffer (const_cast<float* const*> (&in), 1, 3), DspBuffer (&out, 1, 3));
    EXPECT_EQ (output, std::vector<float> (3, 7.0f));

    follower.specChanged();
    follower.setMode (0);
    follower.process (DspBuffer (const_cast<float* const*> (&in), 1, 3), DspBuffer (&out, 1, 3));
    EXPECT_EQ (output, input);
}

// The windowed modes against the mean over the last N samples (fewer while the window fills),
// summed directly; mode 2 against its one-pole recursion.
TEST (AmplitudeFollower, DetectionModesMatchDirectSums)
{
    std::mt19937 generator (8);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    std::vector<float> input (2000);
    for (auto& s : input)
        s = noise (generator);

    for (const std::uint32_t mode : { 1u, 2u, 3u })
    {
        auto spec = makeSpec();
        AmplitudeFollower<float, 1> follower (spec);
        follower.specChanged();
        follower.setMode (mode);
        const auto n = follower.getWindowLength();
        ASSERT_EQ (n, 480u);
        const auto output = runFollower (follower, input);

        double y = 0.0;
        for (std::size_t i = 0; i < input.size(); ++i)
        {
            double expected;
            if (mode == 2)
            {
                // Mode 2 yields the smoothed square itself, with neither the root nor the 1e-4
                // offset of the other two modes.
                y = 0.2f * static_cast<double> (input[i]) * input[i] + 0.8f * y;
                expected = y;
            }
            else
            {
                // At i = 100 the window covers samples 0 to 100 and the mean divides by 101; at i
                // = 480 it has moved on to 1 to 480. Testing before subtracting keeps the unsigned
                // index from dropping below 0.
                const std::size_t first = i + 1 >= n ? i + 1 - n : 0;
                double sum = 0.0;
                for (std::size_t k = first; k <= i; ++k)
                    sum += mode == 1 ? static_cast<double> (input[k]) * input[k] : std::pow (static_cast<double> (input[k]), 4.0);
                const double mean = sum / static_cast<double> (i + 1 - first);
                expected = (mode == 1 ? std::sqrt (mean) : std::sqrt (std::sqrt (mean))) + 1e-4;
            }
            // The tolerance is a tenth of the 1e-4 offset, so a missing offset would fail in modes
            // 1 and 3.
            ASSERT_NEAR (output[i], expected, 1e-5) << "mode " << mode << " sample " << i;
        }
    }
}

} // namespace amplitude_follower_test
