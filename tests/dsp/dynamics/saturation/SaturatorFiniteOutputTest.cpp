/*
 * Feeds both saturators extreme settings and inputs and requires a finite output, with exact zero
 * for infinite or NaN samples. Each combination gets a fresh saturator, whose parameters are set
 * first and then ramped by advance, because processSample reads the curve that advance last
 * prepared. A last test counts heap activity while targets change and blocks are processed.
 */
#include "dsp/dynamics/saturation/JuiceSoftClipSaturator.h"
#include "dsp/dynamics/saturation/ZCurveSaturator.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace saturator_finite_output_test
{

using core::dsp::JuiceSoftClipSaturator;
using core::dsp::ZCurveSaturator;

namespace
{
/** 0, ±inf, NaN, the smallest and largest floats and a logarithmic sweep of [-1e6, 1e6]. */
std::vector<float> hostileInputs()
{
    std::vector<float> inputs { 0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                                1.0e6f, -1.0e6f, std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN() };
    for (int e = -300; e <= 60; ++e)
    {
        // Dividing by 10.0 keeps the exponent fractional, giving ten points per decade from 1e-30
        // to 1e6. The factors 0.7 and 1.3 add points in between and carry the sweep to -1.3e6.
        const auto x = static_cast<float> (std::pow (10.0, e / 10.0));
        inputs.push_back (x);
        inputs.push_back (-x);
        inputs.push_back (x * 0.7f);
        inputs.push_back (-x * 1.3f);
    }
    return inputs;
}
} // namespace

// A saturator must never hand the chain a non-finite sample: not for any input within
// [-1e6, 1e6] or an infinite (or NaN) one, at any drive, knee or amount. A non-finite input
// sample counts as silence.
TEST (SaturatorFiniteOutput, SoftClipAtAnyDrive)
{
    const auto spec = std::make_shared<core::SpecWrapper> (512, 2, 48000.0);
    const auto inputs = hostileInputs();
    // At a drive of 3.0e38 an input of 1.0e6 gives a product far beyond the largest float, about
    // 3.4e38, and the output must still be finite.
    for (const float drive : { 0.0f, 1.0e-7f, 1.0e-3f, 0.5f, 1.0f, 3.0f, 1.0e3f, 1.0e6f, 3.0e38f, -1.0f, -1.0e6f })
        for (const float knee : { 0.0f, 0.60255957f, 1.0f, 5.0f })
        {
            SCOPED_TRACE (testing::Message() << "drive " << drive << " knee " << knee);
            JuiceSoftClipSaturator saturator (spec);
            saturator.setDrive (drive);
            saturator.setKnee (knee);
            for (int i = 0; i < 480; ++i) // halfway through the ramps, then settled
            {
                saturator.advance (0);
                // By now 241 of the 480 ramp steps are done, so the inputs meet constants between
                // the starting and the final ones.
                if (i == 240)
                {
                    for (const float x : inputs)
                        ASSERT_TRUE (std::isfinite (saturator.processSample (0, x))) << x;
                }
            }
            saturator.advance (0);
            for (const float x : inputs)
                ASSERT_TRUE (std::isfinite (saturator.processSample (0, x))) << x;
            for (const float x : { INFINITY, -INFINITY, NAN })
                EXPECT_EQ (saturator.processSample (0, x), 0.0f);
        }
}

TEST (SaturatorFiniteOutput, ZCurveAtAnyAmount)
{
    const auto spec = std::make_shared<core::SpecWrapper> (512, 2, 48000.0);
    const auto inputs = hostileInputs();
    // Amounts outside 0 to 1 are clamped, so -5.0 and 5.0 act as the two ends.
    for (const float amount : { 0.0f, 1.0e-6f, 0.3f, 1.0f, -5.0f, 5.0f })
    {
        SCOPED_TRACE (amount);
        ZCurveSaturator saturator (spec);
        saturator.setAmount (amount);
        while (saturator.getAmount().isSmoothing())
            saturator.advance();
        for (const float x : inputs)
            ASSERT_TRUE (std::isfinite (saturator.processSample (x))) << x;
        for (const float x : { INFINITY, -INFINITY, NAN })
            EXPECT_EQ (saturator.processSample (x), 0.0f);
    }
}

// The chain runs both curves on the audio thread: parameter changes, advancing and evaluating
// must not touch the heap.
TEST (SaturatorAllocation, AdvancingAndEvaluatingAllocateNothing)
{
    const auto spec = std::make_shared<core::SpecWrapper> (512, 2, 48000.0);
    ZCurveSaturator left (spec), right (spec);
    JuiceSoftClipSaturator softClip (spec);
    std::vector<float> block (256, 0.4f);

    // Constructed after the saturators and vectors, so their own allocations stay out of the
    // count.
    t2test::AllocationCounter counter;
    for (int b = 0; b < 50; ++b)
    {
        // The amounts and the drive get new targets after each 256-sample block, sooner than ramps
        // of 960 and 480 steps can finish, so the setters also run in mid-ramp.
        left.setAmount (static_cast<float> (b % 7) / 7.0f);
        right.setAmount (1.0f - static_cast<float> (b % 5) / 5.0f);
        softClip.setDrive (1.0f + static_cast<float> (b % 3));
        softClip.setKnee (0.60255957f);
        softClip.markStale();
        left.process (block.data(), static_cast<int> (block.size()));
        right.process (block.data(), static_cast<int> (block.size()));
        softClip.process (0, block.data(), static_cast<int> (block.size()));
        for (auto& x : block)
        {
            // Channel 1 takes the out-of-use path, while channel 0 above takes the in-use one. The
            // offset keeps the block from being silent in the next pass.
            softClip.advanceUnused (1);
            x = softClip.processSample (1, x) + 0.1f;
        }
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

} // namespace saturator_finite_output_test
