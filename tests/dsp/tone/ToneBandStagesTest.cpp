/*
 * These tests run whole buffers in place through a tone band, block by block, and compare the
 * output with a double-precision model, with another band's output, or with plain properties such
 * as finiteness. The stage tests write the band's fields directly instead of going through a
 * setter, so the audio path is exercised without any filter design. A band carries its memories
 * from block to block, so each comparison starts from a newly built band.
 */
#include "ToneBandTestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace tone_band_stages_test
{

namespace
{
using Tessel2::ToneBand;

// A band running one pass-through stage, which returns its input sample for sample.
void runOnePassThroughStage (ToneBand& band, bool oversampled)
{
    band.mode = 1;
    band.stageCount = 1;
    // The coefficients alone do not choose the path: the flag below switches the same pass-through
    // stage between the plain and the 2x oversampled route.
    band.stages[0].current = core::dsp::modern_filter_detail::SvfCoefficients::passThrough();
    band.stages[0].nonlinearFlags[1] = oversampled ? 1 : 0;
}

TEST (ToneBandStages, AnOversampledStageInterpolatesAndDecimatesWithTheBinomialFilter)
{
    std::vector<float> x (200);
    // The extra 1.0 at sample 17 adds a broadband click to the sine, so a wrong filter tap shows
    // up at once.
    for (std::size_t n = 0; n < x.size(); ++n)
        x[n] = static_cast<float> (std::sin (0.9 * static_cast<double> (n)) + (n == 17 ? 1.0 : 0.0));

    ToneBand band (tonetest::makeSpec());
    runOnePassThroughStage (band, true);
    auto y = x;
    // Blocks of 16 split the 200 samples into twelve full blocks and one of 8, so the memories
    // must survive block edges.
    tonetest::runMono (band, y, 16);

    // Model: the 2x sequence is midpoint, sample, midpoint, sample ...; each output is
    // (1 4 6 4 1) / 16 over the five newest 2x values.
    std::vector<double> up;
    // Starts at zero to match the cleared input memory of a new band.
    double previous = 0.0;
    for (const float v : x)
    {
        up.push_back ((previous + v) * 0.5);
        up.push_back (v);
        previous = v;
    }
    const auto at = [&] (long i) { return i >= 0 ? up[static_cast<std::size_t> (i)] : 0.0; };
    for (std::size_t n = 0; n < x.size(); ++n)
    {
        // The newest 2x value for output n is the input sample itself, at index 2n + 1. A lone 1.0
        // becomes 0.5, 1, 0.5 at 2x and leaves as 3/16, 10/16, 3/16, which sums to 1 and peaks one
        // sample late.
        const long i = static_cast<long> (2 * n + 1);
        const double expected = (at (i) + 4 * at (i - 1) + 6 * at (i - 2) + 4 * at (i - 3) + at (i - 4)) / 16.0;
        ASSERT_NEAR (y[n], expected, 1e-6) << n;
    }

    // Constant input settles to itself: the decimator passes DC with gain 1.
    ToneBand dc (tonetest::makeSpec());
    runOnePassThroughStage (dc, true);
    // From the third sample on, all five 2x values are 0.75, a value that float holds exactly, so
    // the last sample can be compared for equality.
    std::vector<float> ones (8, 0.75f);
    tonetest::runMono (dc, ones);
    EXPECT_EQ (ones.back(), 0.75f);
}

TEST (ToneBandStages, StagesOfAPairKeepTheirOwnLaneMemories)
{
    // The two signals differ in frequency and phase, so memory shared between lanes would change
    // at least one output.
    std::vector<float> left (300), right (300);
    for (std::size_t n = 0; n < left.size(); ++n)
    {
        left[n] = static_cast<float> (std::sin (0.3 * static_cast<double> (n)));
        right[n] = static_cast<float> (std::cos (0.05 * static_cast<double> (n)));
    }
    for (const bool oversampled : { false, true })
    {
        ToneBand pair (tonetest::makeSpec()), one (tonetest::makeSpec()), other (tonetest::makeSpec());
        for (auto* band : { &pair, &one, &other })
            runOnePassThroughStage (*band, oversampled);
        auto l = left, r = right, lAlone = left, rAlone = right;
        tonetest::runStereo (pair, l, r);
        tonetest::runMono (one, lAlone);
        tonetest::runMono (other, rAlone);
        for (std::size_t n = 0; n < left.size(); ++n)
        {
            // Comparing bit patterns is stricter than comparing floats, which would accept -0 for
            // +0.
            ASSERT_EQ (std::bit_cast<std::uint32_t> (l[n]), std::bit_cast<std::uint32_t> (lAlone[n])) << n;
            ASSERT_EQ (std::bit_cast<std::uint32_t> (r[n]), std::bit_cast<std::uint32_t> (rAlone[n])) << n;
        }
        // The oversampled route smooths and delays the signal, so only the plain route can be held
        // to its input.
        if (! oversampled)
        {
            // The pass-through set's low-pass and high-pass outputs sum to the input.
            for (std::size_t n = 0; n < left.size(); ++n)
                ASSERT_NEAR (l[n], left[n], 1.0e-6f * std::max (1.0f, std::fabs (left[n]))) << n;
        }
    }
}

TEST (ToneBandStages, ResetClearsTheOversamplingMemories)
{
    ToneBand band (tonetest::makeSpec());
    runOnePassThroughStage (band, true);
    // Ten samples of 0.5 leave non-zero memories for the reset to clear.
    std::vector<float> x (10, 0.5f);
    tonetest::runMono (band, x);
    band.reset();
    EXPECT_EQ (band.stages[0].monoOversampling.previousInput, 0.0f);
    EXPECT_EQ (band.stages[0].monoOversampling.history[2], 0.0f);
    // Reset drops the stage setup as well, so a band has to be configured again afterwards.
    EXPECT_EQ (band.stageCount, 0u);
    EXPECT_EQ (band.mode, 0);
}

TEST (ToneBandStages, ASectionRecoversFromANonFiniteSampleAtTheNextBlock)
{
    for (const int channels : { 1, 2 })
    {
        ToneBand band (tonetest::makeSpec());
        band.setSingleSection (5, 1000.0f, 1.0f, 6.0f, 48000.0);
        std::vector<float> left (64, 0.1f), right (64, 0.1f);
        // The channels fail at different samples. In the mono run the right buffer is not
        // processed.
        left[10] = right[20] = std::numeric_limits<float>::quiet_NaN();
        if (channels == 1)
            tonetest::runMono (band, left);
        else
            tonetest::runStereo (band, left, right);
        EXPECT_TRUE (std::isnan (left[10]));

        // The first 64 samples filled exactly one default block, so this call is the next block. A
        // NaN left in recursive state would spread to its samples.
        std::vector<float> nextLeft (64, 0.1f), nextRight (64, 0.1f);
        if (channels == 1)
            tonetest::runMono (band, nextLeft);
        else
            tonetest::runStereo (band, nextLeft, nextRight);
        for (std::size_t n = 0; n < nextLeft.size(); ++n)
        {
            ASSERT_TRUE (std::isfinite (nextLeft[n])) << channels << " channels, sample " << n;
            ASSERT_TRUE (std::isfinite (nextRight[n])) << channels << " channels, sample " << n;
        }
    }
}
} // namespace

} // namespace tone_band_stages_test
