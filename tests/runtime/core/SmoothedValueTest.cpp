/*
 * Tests a linear value smoother from setting a target to the last step of the ramp. A target that
 * differs enough from the current one starts a countdown of equal steps; with no steps configured
 * the value jumps at once. Further tests retarget in the middle of a ramp and run applyGain() on a
 * block, comparing it with a second smoother advanced sample by sample. The step count has to be
 * set before the target, because the ramp is worked out when the target arrives.
 */
#include "runtime/core/SmoothedValue.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace smoothed_value_test
{

using FloatSmoother = soda::SmoothedValue<float, soda::ValueSmoothingTypes::Linear>;
using DoubleSmoother = soda::SmoothedValue<double, soda::ValueSmoothingTypes::Linear>;

TEST (SmoothedValue, NewTargetsStartRampsOnlyWhenTheValueReallyChanges)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* what;
        float start;
        int stepsToTarget;
        std::vector<float> targets; // set one after the other
        bool ramping;
        int countdown;
        float step;
        float current;
    };
    // The half case moves by (0.5 - 1.0) / 500 = -0.001 per step. Differences as small as one ulp
    // near 1, or the smallest normal float near 0, are ignored altogether: the current value stays
    // at the start. Infinity needs an equality check, since infinity minus infinity is NaN and no
    // test on the difference would call the two targets equal.
    const std::vector<Case> cases {
        { "same target", 1.0f, 500, { 1.0f }, false, 0, 0.0f, 1.0f },
        { "half", 1.0f, 500, { 0.5f }, true, 500, -0.001f, 1.0f },
        { "one ulp above", 1.0f, 500, { 1.0f + std::ldexp (1.0f, -23) }, false, 0, 0.0f, 1.0f },
        { "tiny numbers", 0.0f, 500, { std::numeric_limits<float>::min() }, false, 0, 0.0f, 0.0f },
        { "no steps: jump", 1.0f, 0, { 0.25f }, false, 0, 0.0f, 0.25f },
        { "negative steps: jump", 1.0f, -3, { 0.25f }, false, 0, 0.0f, 0.25f },
        { "infinity twice", 0.0f, 0, { inf, inf }, false, 0, 0.0f, inf },
    };

    for (const auto& c : cases)
    {
        FloatSmoother smoother (c.start);
        smoother.setStepsToTarget (c.stepsToTarget);
        for (auto target : c.targets)
            smoother.setTargetValue (target);
        EXPECT_EQ (smoother.isSmoothing(), c.ramping) << c.what;
        EXPECT_EQ (smoother.getCountdown(), c.countdown) << c.what;
        EXPECT_FLOAT_EQ (smoother.getStep(), c.step) << c.what;
        EXPECT_EQ (smoother.getCurrentValue(), c.current) << c.what;
    }
}

TEST (SmoothedValue, InfinityTwiceWithARampStartsNothingTheSecondTime)
{
    FloatSmoother smoother (0.0f);
    smoother.setStepsToTarget (10);
    smoother.setTargetValue (std::numeric_limits<float>::infinity());
    ASSERT_TRUE (smoother.isSmoothing());
    smoother.getNextValue();
    smoother.setTargetValue (std::numeric_limits<float>::infinity());
    // One of the ten steps has been used. A restarted ramp would show 10 again.
    EXPECT_EQ (smoother.getCountdown(), 9);
}

TEST (SmoothedValue, RampsInEqualStepsAndLandsExactlyOnTheTarget)
{
    DoubleSmoother exact (0.0);
    exact.setStepsToTarget (4);
    exact.setTargetValue (1.0);
    // Steps of 0.25 are exact in binary, so plain equality works. The fifth value shows that the
    // target is held once the ramp is over.
    const std::array<double, 5> expected { 0.25, 0.5, 0.75, 1.0, 1.0 };
    for (auto value : expected)
        EXPECT_EQ (exact.getNextValue(), value);
    EXPECT_FALSE (exact.isSmoothing());

    // A float ramp whose steps do not add up exactly still ends on the target.
    FloatSmoother gain (1.0f);
    gain.setStepsToTarget (441);
    gain.setTargetValue (0.1f);
    float last = 0.0f;
    for (int i = 0; i < 441; ++i)
    {
        // Computed from the start by multiplication, so it does not gather the rounding error of
        // repeated additions. That is why the values on the way get a tolerance.
        const float reference = 1.0f + static_cast<float> (i + 1) * ((0.1f - 1.0f) / 441.0f);
        last = gain.getNextValue();
        // The 441st value is left out here because it must match the target exactly, which is
        // checked after the loop.
        if (i < 440)
        {
            EXPECT_NEAR (last, reference, 1e-5f) << i;
        }
    }
    EXPECT_EQ (last, 0.1f);
    EXPECT_FALSE (gain.isSmoothing());
}

TEST (SmoothedValue, ANewTargetDuringARampRestartsFromTheCurrentValueWithTheFullLength)
{
    DoubleSmoother smoother (0.0);
    smoother.setStepsToTarget (10);
    smoother.setTargetValue (1.0);
    for (int i = 0; i < 4; ++i)
        smoother.getNextValue();
    ASSERT_DOUBLE_EQ (smoother.getCurrentValue(), 0.4);

    // From 0.4 to -0.6 is a distance of -1.0, spread over the full 10 steps and not the 6 that
    // were left: -0.1 per step, so 0.3 comes next.
    smoother.setTargetValue (-0.6);
    EXPECT_EQ (smoother.getCountdown(), 10);
    EXPECT_DOUBLE_EQ (smoother.getStep(), -0.1);
    EXPECT_DOUBLE_EQ (smoother.getNextValue(), 0.3);
}

TEST (SmoothedValue, ApplyGainMultipliesEveryChannelByTheRampWithoutAllocating)
{
    constexpr std::size_t blockSize = 64;
    struct Case
    {
        const char* what;
        int stepsToTarget;
        float target;
    };
    // With 64 samples per block, the 40-step ramp ends inside it and leaves 24 samples at the
    // target, while the 100-step ramp still has 36 steps to go. Zero steps jump to the target, so
    // the gain is constant.
    const Case cases[] {
        { "ramp ends inside the block", 40, 0.25f },
        { "ramp longer than the block", 100, 2.0f },
        { "steady", 0, 0.5f },
    };

    for (const auto& c : cases)
    {
        FloatSmoother smoother (1.0f), reference (1.0f);
        smoother.setStepsToTarget (c.stepsToTarget);
        reference.setStepsToTarget (c.stepsToTarget);
        smoother.setTargetValue (c.target);
        reference.setTargetValue (c.target);

        std::array<std::vector<float>, 2> channels;
        for (std::size_t ch = 0; ch < channels.size(); ++ch)
        {
            channels[ch].resize (blockSize);
            for (std::size_t i = 0; i < blockSize; ++i)
                channels[ch][i] = std::sin (0.1f * static_cast<float> (i) + static_cast<float> (ch));
        }
        // applyGain() works in place, so the input has to be copied beforehand.
        const auto input = channels;
        std::array<float*, 2> pointers { channels[0].data(), channels[1].data() };

        {
            // Vectors and pointers are ready before counting starts, so nothing but the gain call
            // is measured.
            t2test::AllocationCounter counter;
            smoother.applyGain (pointers, blockSize);
            EXPECT_EQ (counter.allocations(), 0u) << c.what;
        }

        for (std::size_t i = 0; i < blockSize; ++i)
        {
            // Advanced once per sample and shared by both channels; one step per channel would run
            // the ramp at double speed.
            const float gain = reference.getNextValue();
            for (std::size_t ch = 0; ch < channels.size(); ++ch)
                ASSERT_EQ (channels[ch][i], input[ch][i] * gain) << c.what << " sample " << i;
        }
        // The state left behind must match too, or the next block would continue the ramp from the
        // wrong place.
        EXPECT_EQ (smoother.getCountdown(), reference.getCountdown()) << c.what;
        EXPECT_EQ (smoother.getCurrentValue(), reference.getCurrentValue()) << c.what;
    }
}

} // namespace smoothed_value_test
