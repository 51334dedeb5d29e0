/*
 * Drives a one-pole shelf filter and compares it with its design: measured response, coefficient
 * ramps, and two-lane block processing. The reference is the transfer function of the coefficients
 * that designShelf returns for the same request and rate. The filter works from a shared spec, so
 * preparing that spec again changes the filter without a call on the filter itself. Ramps advance
 * one step per processed sample, which is why the schedule tests push samples through just to move
 * the coefficients.
 */
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/design/ShelfDesigns.h"
#include "dsp/filters/sem/ModernOnePoleShelf.h"

#include "tests/dsp/filters/FilterResponse.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>

namespace one_pole_shelf_test
{

using Shelf = core::dsp::ModernOnePoleShelf<float>;
using core::dsp::modern_filter_detail::designShelf;
using core::dsp::modern_filter_detail::ShelfCoefficients;
using core::dsp::modern_filter_detail::ShelfDesignInput;
using namespace t2test::filters;

namespace
{
std::shared_ptr<core::SpecWrapper> makeSpec (const double rate)
{
    return std::make_shared<core::SpecWrapper> (64, 2, rate);
}

// Evaluates the transfer function at z = e^jw, with z1 as the one-sample delay and a leading
// denominator coefficient of 1. The plus signs fix the convention: a1 and a2 are subtracted in the
// recursion. Working in double keeps rounding here well below the test's tolerance.
cd biquad (const ShelfCoefficients& c, const double hz, const double rate)
{
    const cd z1 = std::polar (1.0, -2.0 * pi * hz / rate);
    return (double (c.b0) + double (c.b1) * z1 + double (c.b2) * z1 * z1) / (1.0 + double (c.a1) * z1 + double (c.a2) * z1 * z1);
}
} // namespace

TEST (ModernOnePoleShelf, RunsTheDesignedShelfAtTheSpecRate)
{
    struct Case
    {
        ShelfDesignInput design;
        double rate;
    };
    // The rows pair both values of the first design field (0 and 1) with both values of the last
    // (1 and 2), at three sample rates.
    for (const auto& c : { Case { { 0, 1000.0f, 6.0f, 0.9f, 1 }, 48000.0 }, Case { { 1, 3000.0f, -4.5f, 0.6f, 1 }, 44100.0 },
                           Case { { 1, 8000.0f, 9.0f, 0.9f, 2 }, 96000.0 }, Case { { 0, 150.0f, -12.0f, 0.9f, 2 }, 48000.0 } })
    {
        auto spec = makeSpec (c.rate);
        Shelf shelf (spec);
        // The default request is a 0 dB shelf: the identity.
        EXPECT_EQ (shelf.getCoefficients(), ShelfCoefficients {});
        shelf.setDesign (c.design);
        const auto expected = designShelf (c.design, c.rate);
        // Current and target coefficients must both equal the design exactly, so a new design
        // takes effect at once, without a ramp.
        EXPECT_EQ (shelf.getCoefficients(), expected);
        EXPECT_EQ (shelf.getTargetCoefficients(), expected);

        for (const double hz : { 20.0, 200.0, 1000.0, 5000.0, 15000.0 })
        {
            shelf.reset();
            const cd measured = measureResponse ([&] (const float x) { return shelf.processSample (x); }, hz, c.rate, 4000, 8192);
            const cd reference = biquad (expected, hz, c.rate);
            // The bound is absolute for small responses and relative for large ones: a reference
            // magnitude of 2 allows 3e-5.
            EXPECT_LT (std::abs (measured - reference), 1.0e-5 * (1.0 + std::abs (reference))) << hz;
        }

        // A spec change redesigns at the new rate and clears the states.
        spec->prepare (64, 2, false, 2.0 * c.rate);
        EXPECT_EQ (shelf.getCoefficients(), designShelf (c.design, 2.0 * c.rate));
        // The 15 kHz measurement just ran through the filter, so an exact zero for a zero input
        // shows that nothing of it is left in the states.
        EXPECT_EQ (shelf.processSample (0.0f), 0.0f);
    }
}

TEST (ModernOnePoleShelf, EmptyScheduleKeepsTheCoefficients)
{
    Shelf shelf (makeSpec (48000.0));
    shelf.setDesign ({ 0, 500.0f, 3.0f, 0.9f, 1 });
    const auto designed = shelf.getCoefficients();
    shelf.setSchedule ({}, 32);
    EXPECT_FALSE (shelf.isRamping());
    for (int i = 0; i < 1000; ++i)
        (void) shelf.processSample (std::sin (0.01f * float (i)));
    EXPECT_EQ (shelf.getCoefficients(), designed);

    // An empty schedule also stops a running ramp where it is.
    const std::array<ShelfCoefficients, 1> one { ShelfCoefficients { 2.0f, 0.0f, 0.0f, 0.0f, 0.0f } };
    shelf.setSchedule (one, 100);
    for (int i = 0; i < 10; ++i)
        (void) shelf.processSample (0.0f);
    const auto midway = shelf.getCoefficients();
    shelf.setSchedule ({}, 100);
    // Twice the ramp length, so a ramp that was still running would have reached its record and
    // failed the comparison below.
    for (int i = 0; i < 200; ++i)
        (void) shelf.processSample (0.0f);
    EXPECT_EQ (shelf.getCoefficients(), midway);
}

TEST (ModernOnePoleShelf, ScheduleRampsThroughEachRecordInTurn)
{
    Shelf shelf (makeSpec (48000.0));
    const std::array<ShelfCoefficients, 2> records { ShelfCoefficients { 2.0f, -1.0f, -0.5f, 0.0f, 0.0f },
                                                     ShelfCoefficients { 0.5f, 0.25f, 0.2f, 0.1f, 0.05f } };
    constexpr int ramp = 8;
    shelf.setSchedule (records, ramp);
    EXPECT_TRUE (shelf.isRamping());

    ShelfCoefficients expected {}; // the identity it starts from
    for (std::size_t r = 0; r < records.size(); ++r)
    {
        const ShelfCoefficients from = expected;
        // Counting starts at 1 because the first sample is already one step along. For the first
        // record b0 goes from 1 to 2, so the outputs are 1.125, 1.25 and so on up to 2; for the
        // second it goes from 2 to 0.5 and passes 1.25 at i = 4. The reset before each sample must
        // clear the states without disturbing the ramp.
        for (int i = 1; i <= ramp; ++i)
        {
            // The coefficients move before the sample is filtered: feed an impulse after a reset
            // and the output is this sample's b0.
            shelf.reset();
            const float y = shelf.processSample (1.0f);
            const float t = float (i) / float (ramp);
            const float b0 = i == ramp ? records[r].b0 : from.b0 + t * (records[r].b0 - from.b0);
            EXPECT_NEAR (y, b0, 1.0e-6f) << r << " " << i;
            EXPECT_NEAR (shelf.getCoefficients().a1, i == ramp ? records[r].a1 : from.a1 + t * (records[r].a1 - from.a1), 1.0e-6f);
        }
        EXPECT_EQ (shelf.getCoefficients(), records[r]);
        EXPECT_EQ (shelf.getScheduleIndex(), int (r) + 1);
        expected = records[r];
    }
    EXPECT_FALSE (shelf.isRamping());
    for (int i = 0; i < 50; ++i)
        (void) shelf.processSample (0.0f);
    EXPECT_EQ (shelf.getCoefficients(), records[1]);
}

TEST (ModernOnePoleShelf, TwoLanesMatchTwoSeparateChannelsAndAllocateNothing)
{
    auto spec = makeSpec (48000.0);
    const ShelfDesignInput design { 1, 2000.0f, -6.0f, 0.8f, 1 };
    Shelf stereo (spec), left (spec), right (spec);
    for (auto* s : { &stereo, &left, &right })
        s->setDesign (design);

    core::dsp::DspBuffer block;
    block.setSize (2, 64);
    std::mt19937 rng (5);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    const std::array<ShelfCoefficients, 2> records { designShelf ({ 1, 3000.0f, 4.0f, 0.8f, 1 }, 48000.0),
                                                     designShelf ({ 1, 1000.0f, -2.0f, 0.8f, 1 }, 48000.0) };

    // Counting starts after the filters, buffer and records exist, so only processing and
    // setSchedule are measured.
    t2test::AllocationCounter counter;
    for (int b = 0; b < 20; ++b)
    {
        // Two records of 50 samples take 100 samples: block 5 holds the first record and 14
        // samples of the second, and block 6 the remaining 36. The ramp thus crosses both a record
        // change and a block boundary.
        if (b == 5)
            for (auto* s : { &stereo, &left, &right })
                s->setSchedule (records, 50);
        std::array<std::array<float, 64>, 2> expected {};
        for (int i = 0; i < 64; ++i)
        {
            block.getWritePointer (0)[i] = noise (rng);
            block.getWritePointer (1)[i] = noise (rng);
            expected[0][size_t (i)] = left.processSample (block.getReadPointer (0)[i]);
            expected[1][size_t (i)] = right.processSample (block.getReadPointer (1)[i]);
        }
        // Processing overwrites the block in place, so the single-channel results had to be taken
        // from it first.
        stereo.process (block);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ (block.getReadPointer (c)[i], expected[size_t (c)][size_t (i)]);
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (stereo.getCoefficients(), records[1]);
}

} // namespace one_pole_shelf_test
