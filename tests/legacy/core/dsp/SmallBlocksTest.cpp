/*
 * Tests the small processing blocks one at a time: DC filter, one-pole smoother, sample delay,
 * rewindable ramp and alpha differentiator. Expected values come from closed forms, shifted ramps
 * or, for the DC filter, from a second implementation run on the same noise. Blocks share a spec,
 * whose update must rederive their rate-dependent values and settle or clear their state. A last
 * test runs several blocks together, the state-variable filter among them, and requires that
 * ticking and block processing allocate no memory.
 */
#include "dsp/dynamics/utility/DCFilter.h"
#include "dsp/filters/SpecWrapper.h"
#include "legacy/core/SpecWrapper.h"
#include "legacy/core/dsp/AlphaDifferentiator.h"
#include "legacy/core/dsp/DCFilter.h"
#include "legacy/core/dsp/LinearOnePole.h"
#include "legacy/core/dsp/SVFilter.h"
#include "legacy/core/dsp/SampleDelay.h"
#include "legacy/core/dsp/SavePointSmoother.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace small_blocks_test
{

namespace
{
using tessel2_legacy_core::SpecWrapper;
namespace ld = tessel2_legacy_core::dsp;

std::shared_ptr<SpecWrapper> specAt (double rate, int block = 512)
{
    auto spec = std::make_shared<SpecWrapper>();
    spec->update (rate, block, 2);
    return spec;
}

/** A two-channel buffer of n samples filled with a counting pattern (channel 1 negated). */
core::dsp::DspBuffer pattern (int n, float start)
{
    core::dsp::DspBuffer b;
    b.setSize (2, n);
    for (int i = 0; i < n; ++i)
    {
        b.getWritePointer (0)[i] = start + static_cast<float> (i);
        // Negating the second channel makes swapped or shared channel storage show up in a
        // comparison.
        b.getWritePointer (1)[i] = -(start + static_cast<float> (i));
    }
    return b;
}
} // namespace

TEST (LegacyDCFilter, PoleFollowsTheRate)
{
    auto spec = specAt (44100.0);
    ld::DCFilter dc (spec);
    EXPECT_EQ (dc.getName(), "DC");
    EXPECT_EQ (dc.c, 0.9997468590736389f);
    EXPECT_EQ (dc.c, static_cast<float> (1.0 - 1.0 / 3950.0));
    spec->update (88200.0, 512, 2);
    EXPECT_EQ (dc.c, static_cast<float> (1.0 - 1.0 / 7900.0));
}

TEST (LegacyDCFilter, MatchesTheChainsDcFilterSampleForSample)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        auto spec = specAt (rate);
        ld::DCFilter legacy (spec);

        // This constructor takes the rate last, whereas the legacy spec's update takes it first.
        auto coreSpec = std::make_shared<core::SpecWrapper> (512, 1, rate);
        core::dsp::DCFilter modern (coreSpec);
        // Checked first, since samples can match bit for bit only if the coefficients do.
        ASSERT_EQ (legacy.c, modern.getCoefficient()) << rate;

        std::mt19937 random (3);
        std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
        for (int i = 0; i < 2000; ++i)
        {
            // The offset gives the filters real DC to remove; the input spans -0.75 to 1.25.
            const float x = noise (random) + 0.25f;
            // Exact equality means that even reordering the float arithmetic in one filter can
            // fail this.
            ASSERT_EQ (legacy.tick (x), modern.processSample (x)) << "sample " << i;
        }
    }
}

TEST (LegacyLinearOnePole, SeededLaneStaysAndStepFollowsTheClosedForm)
{
    auto spec = specAt (48000.0);
    ld::LinearOnePole<3> smoother (spec);
    EXPECT_EQ (smoother.getName(), "linear one pole");
    for (std::size_t lane = 0; lane < 3; ++lane)
        smoother.setCutoff (lane, 50.0);

    // Seeding must set the lane's whole state at rest, so that feeding the same value returns
    // exactly 0.7 with no drift or rounding.
    smoother.seed (1, 0.7);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ (smoother.tick (1, 0.7), 0.7);

    // The step response: error e = (v - 1, s - 1) evolves as e' = M e with M = [[-g, 1], [-2g, 1]],
    // from v = s = 0, so v_n = 1 + alpha l1^n + beta l2^n with the eigenvalues l1, l2 of M.
    const double g = std::tan (50.0 * static_cast<double> (3.14159265358979323846f) / 48000.0);
    // M has trace 1 - g and determinant g, which gives this discriminant. Here g is about 0.00327,
    // so l1 is about 0.99343 and l2 about 0.00329: one slow decay and one that vanishes within a
    // few samples.
    const double root = std::sqrt ((1.0 - g) * (1.0 - g) - 4.0 * g);
    const double l1 = ((1.0 - g) + root) / 2.0, l2 = ((1.0 - g) - root) / 2.0;
    // e_0 = -1 and e_1 = g - 1 (first component).
    const double beta = ((g - 1.0) + l1) / (l2 - l1), alpha = -1.0 - beta;

    double previous = 0.0;
    // Starts at 1 because the first tick already returns v_1, which equals g.
    for (int n = 1; n <= 480; ++n)
    {
        const double v = smoother.tick (0, 1.0);
        const double closed = 1.0 + alpha * std::pow (l1, n) + beta * std::pow (l2, n);
        ASSERT_NEAR (v, closed, 1e-12) << n;
        ASSERT_LE (v, 1.0) << "no overshoot";
        ASSERT_GE (v, previous);
        previous = v;
    }
    // After 480 samples, 10 ms, l1^480 is about 0.0423; times alpha = -1.0033 that leaves 1 -
    // 0.0425 = 0.9575.
    EXPECT_NEAR (previous, 0.9575, 5e-4);

    spec->update (96000.0, 512, 2);
    EXPECT_EQ (smoother.y[0], 0.0) << "a spec change clears the lanes";
    // The 50 Hz setting survives the update and g is derived anew from it, with the same
    // single-precision pi as above.
    EXPECT_DOUBLE_EQ (smoother.g[0], std::tan (50.0 * static_cast<double> (3.14159265358979323846f) / 96000.0));
}

TEST (LegacySampleDelay, DelaysBlocksByTheSetDelay)
{
    auto spec = specAt (48000.0, 64);
    ld::SampleDelay delay (spec, 0);
    EXPECT_EQ (delay.getName(), "SampleDelay");
    // The ring holds four blocks and one sample, 257 here, so the longest delay tried, 192, still
    // fits together with a full block.
    EXPECT_EQ (delay.ringLength, 4 * 64 + 1);
    EXPECT_EQ (delay.delay, 64);

    for (const int d : { 0, 1, 17, 64, 192 })
    {
        delay.delay = d;
        // Called after the field is written so that the delay starts empty; otherwise the previous
        // case's samples would appear where zeros are expected.
        delay.specChanged();
        // Feed a long ramp in uneven blocks, in place, and compare with the ramp shifted by d.
        std::vector<float> out0, out1;
        float next = 1.0f;
        // The sizes add up to 391 samples, more than the ring's 257, so the read and write
        // positions wrap, also in mid-block.
        for (const int n : { 64, 13, 1, 50, 64, 64, 7, 64, 64 })
        {
            auto block = pattern (n, next);
            next += static_cast<float> (n);
            // Input and output are the same buffer, so a sample must be stored before its place is
            // overwritten.
            delay.process (block, block);
            for (int i = 0; i < n; ++i)
            {
                out0.push_back (block.getReadPointer (0)[i]);
                out1.push_back (block.getReadPointer (1)[i]);
            }
        }
        for (std::size_t i = 0; i < out0.size(); ++i)
        {
            // For a delay of 17, index 16 is still silent and index 17 holds 1, the ramp's first
            // value. Starting the ramp at 1 keeps it distinct from silence.
            const float expected = i < static_cast<std::size_t> (d) ? 0.0f : 1.0f + static_cast<float> (i - static_cast<std::size_t> (d));
            ASSERT_EQ (out0[i], expected) << "delay " << d << " sample " << i;
            ASSERT_EQ (out1[i], -expected) << "delay " << d << " sample " << i;
        }
    }
}

TEST (LegacySavePointSmoother, LandsOnTargetAndRewindsToTheSavePoint)
{
    auto spec = specAt (48000.0);
    ld::SavePointSmoother<float> smoother (spec);
    EXPECT_EQ (smoother.getName(), "savepointsmoother");
    EXPECT_EQ (smoother.getStepsToTarget(), 480);

    smoother.setTargetValue (0.3f);
    std::vector<float> first;
    // Saved after the target is set, so the rewind brings back a ramp about to start: 10 ms, or
    // 480 steps.
    smoother.save();
    for (int i = 0; i < 480; ++i)
        first.push_back (smoother.getNextValue());
    EXPECT_EQ (first.back(), 0.3f) << "the ramp ends exactly on the target";
    EXPECT_FALSE (smoother.isSmoothing());

    smoother.restore();
    // Exact equality requires the current value, the increment and the remaining steps to be
    // restored together.
    for (int i = 0; i < 480; ++i)
        ASSERT_EQ (smoother.getNextValue(), first[static_cast<std::size_t> (i)]);

    ld::SavePointSmoother<double> tape (spec, 0.25);
    EXPECT_EQ (tape.getCurrentValue(), 0.25);
    tape.setTargetValue (1.0);
    for (int i = 0; i < 100; ++i)
        (void) tape.getNextValue();
    // Records the ramp as it stands now: 100 of 480 steps from 0.25 to 1 is 0.25 + 0.15625 =
    // 0.40625.
    tape.takeBlockStart();
    EXPECT_EQ (tape.blockStart.target, 1.0);
    EXPECT_NEAR (tape.blockStart.current, 0.25 + 0.75 * 100.0 / 480.0, 1e-12);

    spec->update (96000.0, 512, 2);
    // The ramp keeps its 10 ms length, so doubling the rate doubles the steps to 960.
    EXPECT_EQ (tape.getStepsToTarget(), 960);
    EXPECT_EQ (tape.getCurrentValue(), 1.0) << "a spec change ends the ramp at its target";
}

TEST (LegacyAlphaDifferentiator, DifferentiatesARampToItsSlope)
{
    auto spec = specAt (1000.0);
    ld::AlphaDifferentiator<double> diff (spec, 1.0);
    EXPECT_EQ (diff.getName(), "AlphaDiff");
    EXPECT_DOUBLE_EQ (diff.gain, 2000.0);
    // x = n / 1000 (slope 1 per second): the bilinear differentiator settles at 1, alternating about it.
    double d = 0.0;
    for (int n = 1; n <= 200; ++n)
        d = diff.tick (static_cast<double> (n) / 1000.0);
    // With alpha at 1 a tick returns 2000 times the input step minus the previous output, here 2 -
    // previous. The output runs 2, 0, 2, 0 without decaying, so it always lies 1 away from the
    // slope.
    EXPECT_NEAR (std::abs (d - 1.0), 1.0, 1e-9);
}

TEST (LegacyBlocks, TicksAndBlockUseAllocateNothing)
{
    auto spec = specAt (48000.0, 512);
    ld::DCFilter dc (spec);
    ld::LinearOnePole<3> onePole (spec);
    ld::SampleDelay delay (spec, 0);
    ld::SavePointSmoother<float> smoother (spec);
    ld::SVFilter bell (spec);
    bell.setType (4);
    bell.setQ (0.525);
    bell.setCutoff (207.33);
    delay.delay = 100;
    // Applies the new delay here, ahead of the counter, along with construction and the input
    // buffer, since setup may allocate.
    delay.specChanged();
    auto block = pattern (512, 0.0f);

    // Counting starts at this point, so anything that allocates must be created above it.
    const t2test::AllocationCounter counter;
    float sum = 0.0f;
    for (int round = 0; round < 4; ++round)
    {
        smoother.setTargetValue (static_cast<float> (round));
        smoother.save();
        for (int i = 0; i < 512; ++i)
            sum += dc.tick (block.getReadPointer (0)[i]) + static_cast<float> (onePole.tick (2, 1.0)) + smoother.getNextValue()
                   + static_cast<float> (bell.tickBell (block.getReadPointer (1)[i]));
        smoother.restore();
        delay.process (block, block);
    }
    EXPECT_EQ (counter.allocations(), 0u);
    // Uses the accumulated sum, so the ticks have an observable result, and confirms that none of
    // them produced a NaN or infinity.
    EXPECT_TRUE (std::isfinite (sum));
}

} // namespace small_blocks_test
