/*
 * Checks a three-way crossover that can split audio into bands or apply three gains per sample to
 * it without a separate split. The split is compared with tables of Butterworth products. For the
 * gains, a block is turned into filter taps that a lattice with fixed poles applies; the taps are
 * either designed for each sample or, for smooth gains, designed at knots every few samples and
 * interpolated by a spline. Tests compare the two paths, the rule that picks one, linked and mono
 * channels, damaged input and memory use. Lattice states carry over from block to block, so
 * crossovers under comparison must see the same sequence of blocks.
 */
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/DynamicMinimumPhaseThreeWayCrossover.h"

#include "tests/dsp/filters/FilterResponse.h"
#include "tests/dsp/filters/crossover/DynamicCrossoverReference.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace dynamic_crossover_band_processing_test
{

using Crossover = core::dsp::DynamicMinimumPhaseThreeWayCrossover<float, 2>;
using core::dsp::DspBuffer;
using core::dsp::FixedPoleTaps;
using namespace t2test::filters;
namespace reference = t2test::dynamic_crossover_reference;

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// The block length is the prepared maximum. Some tests pass 16 or 32 to feed more than that on
// purpose.
std::shared_ptr<core::SpecWrapper> makeSpec (const double rate, const int block = 64)
{
    return std::make_shared<core::SpecWrapper> (block, 2, rate);
}

/** A stereo signal and its three gain signals, one row per channel, as plain vectors. */
struct Signal
{
    std::array<std::vector<float>, 2> audio;
    std::array<std::array<std::vector<float>, 2>, 3> gains; // [band][channel]
};

using GainLaw = std::function<float (int band, int channel, int sample)>;

// The law is called with the sample index from the start of the signal, so a shape that repeats
// per block has to use i % n itself. The law does not touch the generator, so equal length and
// seed give equal audio.
Signal makeSignal (const int length, const GainLaw& law, const unsigned seed = 1)
{
    Signal s;
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    for (int c = 0; c < 2; ++c)
    {
        s.audio[size_t (c)].resize (size_t (length));
        for (auto& v : s.audio[size_t (c)])
            v = noise (rng);
        for (int b = 0; b < 3; ++b)
        {
            auto& row = s.gains[size_t (b)][size_t (c)];
            row.resize (size_t (length));
            for (int i = 0; i < length; ++i)
                row[size_t (i)] = law (b, c, i);
        }
    }
    return s;
}

/** Runs the signal through applyBandGains<N> block by block, in place, into `out`. */
template <int N>
std::array<std::vector<float>, 2> runBlocks (Crossover& x, const Signal& s, const int channels = 2)
{
    // Starts as a copy of the input: a remainder shorter than N, and the second channel of a mono
    // run, come back unchanged.
    auto out = s.audio;
    const int length = int (s.audio[0].size());
    for (int start = 0; start + N <= length; start += N)
    {
        std::array<float*, 2> audio {}, low {}, mid {}, high {};
        for (int c = 0; c < 2; ++c)
        {
            audio[size_t (c)] = out[size_t (c)].data() + start;
            // The gain rows are const in the signal, but a DspBuffer is made from writable
            // pointers.
            low[size_t (c)] = const_cast<float*> (s.gains[0][size_t (c)].data()) + start;
            mid[size_t (c)] = const_cast<float*> (s.gains[1][size_t (c)].data()) + start;
            high[size_t (c)] = const_cast<float*> (s.gains[2][size_t (c)].data()) + start;
        }
        const DspBuffer block (audio.data(), channels, N);
        x.applyBandGains<N> (block, block, DspBuffer (low.data(), channels, N), DspBuffer (mid.data(), channels, N),
                             DspBuffer (high.data(), channels, N));
    }
    return out;
}

/** The largest |a - b| over a block, relative to the block's peak of b, in dB. */
double worstBlockDifferenceDb (const std::vector<float>& a, const std::vector<float>& b, const int n, const int skipBlocks = 4)
{
    double worst = 0.0;
    // The first blocks are left out by default, so that the comparison covers running filters and
    // not their start from rest.
    for (std::size_t start = std::size_t (skipBlocks * n); start + std::size_t (n) <= a.size(); start += std::size_t (n))
    {
        double peak = 0.0, difference = 0.0;
        for (std::size_t i = start; i < start + std::size_t (n); ++i)
        {
            peak = std::max (peak, std::fabs (double (b[i])));
            difference = std::max (difference, std::fabs (double (a[i]) - double (b[i])));
        }
        // A block in which b is silent has no peak to relate to and would divide by zero.
        if (peak > 0.0)
            worst = std::max (worst, difference / peak);
    }
    // The floor turns a perfect match into -600 dB instead of minus infinity. A difference of 1e-5
    // of the peak reads as -100 dB.
    return 20.0 * std::log10 (std::max (worst, 1.0e-30));
}

/** Gains that glide: the low band rises by 20 % across every block, the mid band follows a slow
    sine, the high band falls slowly; the right channel's gains differ a little. */
float glidingGain (const int band, const int channel, const int i, const int n)
{
    const float offset = 0.03f * float (channel);
    switch (band)
    {
        case 0:
            // On the left the gain goes from 0.8 to 1.0 within the block and falls back at the
            // start of the next one. That jump lies between two blocks, so each block is smooth in
            // itself.
            return 0.8f + offset + 0.2f * float (i % n) / float (n - 1) + 0.0f * float (i / n);
        case 1:
            return 1.1f + 0.3f * std::sin (2.0f * float (pi) * float (i) / 4000.0f) - offset;
        default:
            // Falls from 1.4 towards 1.0 and starts again after 6000 samples, which is inside a
            // block of 64 because 6000 = 93 * 64 + 48.
            return 1.4f - 0.4f * float (i % 6000) / 6000.0f + offset;
    }
}
} // namespace

// The three band signals against the Linkwitz-Riley products of scipy's second-order
// Butterworth designs at the prewarped edges, measured with sines.
TEST (DynamicCrossoverBandSplit, BandsAreLinkwitzRileyProductsOfButterworthSections)
{
    for (const auto& ref : reference::splitCases())
    {
        // Built at the other pair, then moved: the edge change must redesign the split.
        auto spec = makeSpec (ref.rate);
        const bool silk = ref.lowMidHz == 225.0f;
        // Takes whichever pair is not under test, so correct bands can only come from the redesign
        // after setEdges and updateCoefficients.
        Crossover x (spec, silk ? 1163.6364f : 225.0f, silk ? 8800.0f : 2500.0f);
        x.setEdges (ref.lowMidHz, ref.midHighHz);
        x.updateCoefficients();
        x.reset();

        for (std::size_t f = 0; f < ref.hz.size(); ++f)
        {
            const double hz = ref.hz[f];
            // Each sine starts from rest, so the tail of the one before does not reach the
            // measurement.
            x.reset();
            // The first 8000 samples let the filters settle and are ignored by the fit. The total
            // of 16192 samples is exactly 253 blocks.
            constexpr int settle = 8000, measure = 8192, block = 64;
            const auto input = cosine (hz, ref.rate, settle + measure);
            std::array<std::vector<double>, 3> outputs;
            for (auto& o : outputs)
                o.resize (input.size());
            for (std::size_t start = 0; start < input.size(); start += block)
            {
                const int n = int (std::min<std::size_t> (block, input.size() - start));
                // Both rows point at the same input, so the two channels have to agree bit for
                // bit.
                float* rows[2] = { const_cast<float*> (input.data()) + start, const_cast<float*> (input.data()) + start };
                const auto bands = x.splitBands (DspBuffer (rows, 2, n));
                ASSERT_EQ (bands.low.getNumChannels(), 2);
                ASSERT_EQ (bands.mid.getNumSamples(), n);
                const DspBuffer* views[3] = { &bands.low, &bands.mid, &bands.high };
                for (int b = 0; b < 3; ++b)
                    for (int i = 0; i < n; ++i)
                    {
                        // Copied at once, because the views are read anew after each split.
                        outputs[size_t (b)][start + size_t (i)] = views[b]->getReadPointer (0)[i];
                        ASSERT_EQ (views[b]->getReadPointer (1)[i], views[b]->getReadPointer (0)[i]);
                    }
            }
            for (int b = 0; b < 3; ++b)
            {
                const double expectedDb = ref.bandDb[size_t (b)][f];
                const double measured = std::abs (fitResponse (outputs[size_t (b)], hz, ref.rate, settle));
                // The table is in dB, so this turns it back into a plain factor for the absolute
                // comparison at very low levels.
                const double expected = std::pow (10.0, expectedDb / 20.0);
                // Judged in dB down to -140 dB; below that, where single-precision rounding in
                // the sections is all that is left, only as a small absolute error.
                if (expectedDb > -140.0)
                    EXPECT_NEAR (20.0 * std::log10 (measured), expectedDb, 0.01)
                        << ref.rate << " Hz, edges " << ref.lowMidHz << "/" << ref.midHighHz << ", band " << b << " at " << hz << " Hz";
                else
                    EXPECT_NEAR (measured, expected, 1.0e-7)
                        << ref.rate << " Hz, edges " << ref.lowMidHz << "/" << ref.midHighHz << ", band " << b << " at " << hz << " Hz";
            }
        }
    }
}

TEST (DynamicCrossoverBandSplit, NonFiniteInputZeroesItsSampleAndRestartsOnlyItsChannel)
{
    // Sample 700 lies in the eleventh block at offset 60, so the restart happens inside a block
    // and its last samples are checked too.
    constexpr int length = 2048, block = 64, bad = 700;
    std::mt19937 rng (3);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    std::array<std::vector<float>, 2> input;
    for (auto& channel : input)
    {
        channel.resize (length);
        for (auto& v : channel)
            v = noise (rng);
    }
    for (const float poison : { notANumber, std::numeric_limits<float>::infinity() })
    {
        auto spec = makeSpec (48000.0);
        Crossover x (spec, 225.0f, 2500.0f), restarted (spec, 225.0f, 2500.0f);
        auto damaged = input;
        damaged[0][bad] = poison;
        // The restarted reference sees nothing on the left up to the bad sample.
        auto quiet = input;
        // Zeros into a split at rest leave it at rest, so this reference really starts at sample
        // 701, just as the damaged channel should after its restart.
        std::fill_n (quiet[0].begin(), bad + 1, 0.0f);

        for (int start = 0; start < length; start += block)
        {
            float* rows[2] = { damaged[0].data() + start, damaged[1].data() + start };
            float* quietRows[2] = { quiet[0].data() + start, quiet[1].data() + start };
            const auto bands = x.splitBands (DspBuffer (rows, 2, block));
            std::array<std::array<std::vector<float>, 2>, 3> got;
            for (int b = 0; b < 3; ++b)
                for (int c = 0; c < 2; ++c)
                {
                    const DspBuffer& v = b == 0 ? bands.low : b == 1 ? bands.mid : bands.high;
                    got[size_t (b)][size_t (c)].assign (v.getReadPointer (c), v.getReadPointer (c) + block);
                }
            const auto expected = restarted.splitBands (DspBuffer (quietRows, 2, block));
            for (int b = 0; b < 3; ++b)
            {
                const DspBuffer& e = b == 0 ? expected.low : b == 1 ? expected.mid : expected.high;
                for (int i = 0; i < block; ++i)
                {
                    const int sample = start + i;
                    const float left = got[size_t (b)][0][size_t (i)];
                    // Samples before the bad one are not compared on the left, since one crossover
                    // had noise there and the other silence.
                    if (sample == bad)
                    {
                        ASSERT_EQ (left, 0.0f) << "band " << b;
                    }
                    else if (sample > bad)
                    {
                        ASSERT_EQ (left, e.getReadPointer (0)[i]) << "band " << b << " sample " << sample;
                    }
                    // The right channel never knew.
                    ASSERT_EQ (got[size_t (b)][1][size_t (i)], e.getReadPointer (1)[i]) << "band " << b << " sample " << sample;
                }
            }
        }
    }
}

TEST (DynamicCrossoverBandSplit, MonoLongAndEmptyBlocksAndReset)
{
    // The prepared maximum is 32 samples, less than the 48 offered below.
    auto spec = makeSpec (48000.0, 32);
    Crossover x (spec, 225.0f, 2500.0f), fresh (spec, 225.0f, 2500.0f);
    std::vector<float> signal (48, 0.5f);
    float* rows[1] = { signal.data() };

    // A block longer than the prepared maximum is split only up to it; one channel gives one.
    const auto bands = x.splitBands (DspBuffer (rows, 1, 48));
    EXPECT_EQ (bands.low.getNumChannels(), 1);
    EXPECT_EQ (bands.high.getNumSamples(), 32);
    EXPECT_EQ (x.splitBands (DspBuffer (rows, 0, 48)).mid.getNumChannels(), 0);

    // After a reset the split starts from rest, like a new crossover.
    x.reset();
    const auto after = x.splitBands (DspBuffer (rows, 1, 32));
    const auto first = fresh.splitBands (DspBuffer (rows, 1, 32));
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ (after.high.getReadPointer (0)[i], first.high.getReadPointer (0)[i]);

    // The gain views sit in the second buffer and start from unity when asked.
    const auto gains = x.gainViews (0, 100);
    EXPECT_EQ (gains.low.getNumChannels(), 1);
    EXPECT_EQ (gains.low.getNumSamples(), 32);
    EXPECT_EQ (x.gainViews (5, 16).mid.getNumChannels(), 2);
    // The buffer has two rows per band whatever the number of channels asked for, so the mid band
    // starts at row 2 even in a one-channel view.
    EXPECT_EQ (gains.mid.getReadPointer (0), x.workBuffers[1].getReadPointer (2));
    core::dsp::setThreeBandGainsToUnity (x.gainViews (2, 32));
    // Two channels for each of three bands make six rows, and the full prepared length of each
    // must be filled.
    for (int row = 0; row < 6; ++row)
        for (int i = 0; i < 32; ++i)
            ASSERT_EQ (x.workBuffers[1].getReadPointer (row)[i], 1.0f);
}

TEST (DynamicCrossoverBandGains, KnotSchedulesOfTheFixedBlocks)
{
    struct Case
    {
        int n;
        std::vector<int> knots;
    };
    std::vector<int> knots64;
    // Knots lie at every fourth sample with the last sample added, so 64 samples give 0, 4, ... 60
    // and 63, which is 17 knots.
    for (int k = 0; k <= 60; k += 4)
        knots64.push_back (k);
    knots64.push_back (63);
    // With 9 samples the last one, 8, is already a multiple of 4 and must not appear twice,
    // because an interval of length zero would divide by zero.
    for (const auto& c : { Case { 64, knots64 }, Case { 16, { 0, 4, 8, 12, 15 } }, Case { 8, { 0, 4, 7 } }, Case { 9, { 0, 4, 8 } } })
    {
        Crossover::KnotSchedule s;
        Crossover::buildKnotSchedule (s, c.n);
        ASSERT_EQ (s.knotCount, int (c.knots.size())) << c.n;
        for (int k = 0; k < s.knotCount; ++k)
            EXPECT_EQ (s.knots[size_t (k)], c.knots[size_t (k)]) << c.n;
        for (int i = 0; i < c.n; ++i)
        {
            // Each sample maps to the knot interval that holds it and to its position there.
            // Sample 6 of 8 lies between knots 4 and 7, with a fraction of 2 / 3.
            const int interval = s.interval[size_t (i)];
            const int start = c.knots[size_t (interval)], end = c.knots[size_t (interval) + 1];
            EXPECT_TRUE (i >= start && i <= end) << c.n << " " << i;
            EXPECT_FLOAT_EQ (s.fraction[size_t (i)], float (i - start) / float (end - start)) << c.n << " " << i;
            EXPECT_DOUBLE_EQ (s.spacing[size_t (interval)], double (end - start));
        }
        // The last sample has no interval starting at it, so it belongs to the end of the one
        // before and must reach the last knot exactly.
        EXPECT_EQ (s.fraction[size_t (c.n - 1)], 1.0f);
    }
}

// The tap spline against scipy's PchipInterpolator (same end rule, same weighted harmonic mean).
TEST (DynamicCrossoverBandGains, TapSplineIsScipysPchip)
{
    for (const auto& ref : reference::pchipCases())
    {
        Crossover::KnotSchedule s;
        Crossover::buildKnotSchedule (s, ref.blockLength);
        ASSERT_EQ (s.knotCount, int (ref.knots.size()));
        Crossover::CoefficientSpline spline;
        for (int k = 0; k < s.knotCount; ++k)
        {
            // The table lists its values by knot, so the schedule has to match before they are
            // filled in.
            ASSERT_EQ (s.knots[size_t (k)], ref.knots[size_t (k)]);
            // Nine curves are fitted together: indices 0 to 7 are the taps and index 8 is the
            // direct gain.
            for (std::size_t tap = 0; tap < 9; ++tap)
                spline.knotTaps[size_t (k)][tap] = ref.knotValues[tap][size_t (k)];
        }
        ASSERT_TRUE (Crossover::fitCoefficientSpline (s, spline));
        EXPECT_FALSE (spline.constant);
        for (std::size_t tap = 0; tap < 9; ++tap)
        {
            // The tolerance is relative to the largest value of the same curve, since the curves
            // may differ widely in size.
            double largest = 0.0;
            for (const double v : ref.sampleValues[tap])
                largest = std::max (largest, std::fabs (v));
            for (int i = 0; i < ref.blockLength; ++i)
            {
                FixedPoleTaps taps;
                Crossover::evaluateSpline (s, spline, i, taps);
                const float value = tap < 8 ? taps.taps[tap] : taps.directGain;
                ASSERT_NEAR (value, ref.sampleValues[tap][size_t (i)], 1.0e-6 * largest)
                    << "N " << ref.blockLength << " tap " << tap << " sample " << i;
            }
        }

        // A non-finite knot value fails the fit; equal knots give a constant spline.
        auto broken = spline;
        broken.knotTaps[1][3] = notANumber;
        // The result of the fit must be checked by the caller: a failed fit is reported by the
        // return value and by the valid flag.
        EXPECT_FALSE (Crossover::fitCoefficientSpline (s, broken));
        EXPECT_FALSE (broken.valid);
        auto flat = spline;
        for (auto& knot : flat.knotTaps)
            knot = spline.knotTaps[0];
        ASSERT_TRUE (Crossover::fitCoefficientSpline (s, flat));
        EXPECT_TRUE (flat.constant);
        FixedPoleTaps taps;
        // Picks a sample between two knots, such as 33 of 64, where a constant spline must still
        // return the knot value without rounding.
        Crossover::evaluateSpline (s, flat, ref.blockLength / 2 + 1, taps);
        EXPECT_EQ (taps.taps[2], spline.knotTaps[0][2]);
    }
}

// The lattice step in single precision with fused product pairs against the same step in double
// precision, on the same rounded coefficients and taps.
TEST (DynamicCrossoverBandGains, LatticeStepMatchesADoublePrecisionTranscription)
{
    struct Edges
    {
        float low, high;
    };
    double worstOverall = 0.0;
    for (const double rate : { 44100.0, 48000.0 })
        for (const auto& e : { Edges { 225.0f, 2500.0f }, Edges { 1163.6364f, 8800.0f } })
        {
            Crossover x (makeSpec (rate), e.low, e.high);
            ASSERT_TRUE (x.isFixedPoleValid());
            const auto& lattice = x.getLattice();
            const auto& k = lattice.getReflectionCoefficients();
            // Both computations share the rounded coefficients and taps, so the difference comes
            // from the arithmetic of the step and not from the design.
            const auto& m = lattice.getNormalisations();
            // Strongly different gains between 0.25 and 4, so that the taps are far from a plain
            // passthrough.
            for (const auto& g : { std::array<float, 3> { 0.25f, 4.0f, 0.25f }, std::array<float, 3> { 4.0f, 0.25f, 1.0f },
                                   std::array<float, 3> { 1.0f, 0.5f, 4.0f }, std::array<float, 3> { 0.3f, 1.7f, 3.1f } })
            {
                FixedPoleTaps taps;
                ASSERT_TRUE (x.updateBandSections (x.computeBandShape (g[0], g[1], g[2]), taps));
                core::dsp::FixedPoleLattice::State state;
                std::array<double, 8> w {};
                std::mt19937 rng (11);
                std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
                double peak = 0.0, worst = 0.0;
                for (int n = 0; n < 20000; ++n)
                {
                    const float input = noise (rng);
                    const float y = lattice.process (state, taps, input);

                    const double v8 = input;
                    // The output uses the states as they were before this sample, so it has to be
                    // formed before any w changes.
                    double out = double (taps.directGain) * v8;
                    for (std::size_t i = 0; i < 8; ++i)
                        out += double (taps.taps[i]) * w[i];
                    std::array<double, 9> u {};
                    u[8] = v8;
                    // Runs from the input end down, because each u is made from the one above it
                    // and the old state at its own index.
                    for (int i = 7; i >= 0; --i)
                        u[size_t (i)] = double (m[size_t (i)]) * u[size_t (i) + 1] - double (k[size_t (i)]) * w[size_t (i)];
                    // Also runs downwards: w[i + 1] is written from w[i], which must still hold
                    // its old value. Going upwards would carry one new state through the whole
                    // chain.
                    for (int i = 6; i >= 0; --i)
                        w[size_t (i) + 1] = double (k[size_t (i)]) * u[size_t (i) + 1] + double (m[size_t (i)]) * w[size_t (i)];
                    // Set last, because the loop above still needs the old w[0] in its final step.
                    w[0] = u[0];

                    peak = std::max (peak, std::fabs (out));
                    worst = std::max (worst, std::fabs (double (y) - out));
                }
                // 1e-6 of the peak is -120 dB. The limit holds over 20000 samples, so rounding
                // must not build up in the states.
                EXPECT_LT (worst, 1.0e-6 * peak) << rate << " " << e.low << " gains " << g[0] << " " << g[1] << " " << g[2];
                worstOverall = std::max (worstOverall, worst / peak);
            }
        }
    std::printf ("largest lattice difference from double precision: %.3g of the peak\n", worstOverall);
}

TEST (DynamicCrossoverBandGains, EqualGainsPassOrScaleTheInputExactly)
{
    constexpr int length = 64 * 12;
    for (const float g : { 1.0f, 0.5f })
    {
        auto spec = makeSpec (48000.0);
        Crossover x (spec, 225.0f, 2500.0f);
        // Busy states first, from a shaped, gliding stretch through the interpolating path.
        const auto warm = makeSignal (64 * 4, [] (int b, int c, int i) { return glidingGain (b, c, i, 64); });
        (void) runBlocks<64> (x, warm);
        // Proves that the warm-up took the interpolating path, so the crossover enters the
        // equal-gain part with states that are not zero.
        ASSERT_GT (x.getPathCounts().interpolated, 0u);

        const auto s = makeSignal (length, [g] (int, int, int) { return g; }, 5);
        // Taken after the warm-up, so that just the 12 blocks of 64 that follow are counted. Equal
        // gains take the per-sample path.
        const auto counts = x.getPathCounts();
        const auto out64 = runBlocks<64> (x, s);
        // The three runs use the same crossover one after another, so its states stay busy while
        // the output must still be the plain product.
        EXPECT_EQ (x.getPathCounts().perSample - counts.perSample, std::uint64_t (length / 64));
        const auto out16 = runBlocks<16> (x, s);
        const auto out8 = runBlocks<8> (x, s);
        // Comparing bit patterns is stricter than comparing values, for example it tells 0 from
        // -0. Nothing of the old states may leak into the output.
        for (const auto* out : { &out64, &out16, &out8 })
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < length; ++i)
                    ASSERT_EQ (std::bit_cast<std::uint32_t> ((*out)[size_t (c)][size_t (i)]),
                               std::bit_cast<std::uint32_t> (g * s.audio[size_t (c)][size_t (i)]))
                        << "gain " << g << " channel " << c << " sample " << i;
    }
}

TEST (DynamicCrossoverBandGains, PathChoice)
{
    struct Case
    {
        const char* name;
        GainLaw law;
        bool interpolated;
        // Runs before the first block; left empty when the crossover is used as built.
        std::function<void (Crossover&)> setup;
    };
    const auto glide = [] (int b, int c, int i) { return glidingGain (b, c, i, 64); };
    // Interpolation needs gains that are smooth inside the block, not constant, different between
    // bands and within the gain limit. It also has to be switched on and permitted for the phase
    // kind. Each case breaks one of these conditions, apart from the plain glide and the linked
    // channels, which must qualify.
    const std::vector<Case> cases {
        { "smooth glide", glide, true, {} },
        { "a 10 % jump", [glide] (int b, int c, int i) { return glide (b, c, i) * (b == 1 && i % 64 >= 30 ? 1.1f : 1.0f); }, false, {} },
        { "constant, different bands", [] (int b, int, int) { return 0.5f + 0.4f * float (b); }, false, {} },
        { "one glide for all bands", [glide] (int, int c, int i) { return glide (0, c, i); }, false, {} },
        { "a kink", [] (int b, int, int i) { return 1.0f + 0.2f * float (b) + (i % 64 < 32 ? 0.0f : 0.01f * float (i % 64 - 32)); }, false, {} },
        { "beyond the gain limit", [glide] (int b, int c, int i) { return b == 2 ? 70.0f + 0.01f * float (i % 64) : glide (b, c, i); }, false, {} },
        { "switched off", glide, false, [] (Crossover& x) { x.setFastPathEnabled (false); } },
        { "lattice not allowed", glide, false, [] (Crossover& x) { x.setFixedPoleAllowed (false); } },
        { "another phase kind", glide, false,
          [] (Crossover& x) {
              // As with the edges, the new kind is set first and updateCoefficients is called
              // before audio runs.
              x.setPhaseKind (2);
              x.updateCoefficients();
          } },
        { "linked channels", glide, true, [] (Crossover& x) { x.setSharedGains (true); } },
    };
    for (const auto& c : cases)
    {
        Crossover x (makeSpec (48000.0), 225.0f, 2500.0f);
        if (c.setup)
            c.setup (x);
        const auto s = makeSignal (64 * 6, c.law);
        (void) runBlocks<64> (x, s);
        const auto counts = x.getPathCounts();
        // Paths are counted once per block and not per channel: six stereo blocks give six.
        EXPECT_EQ (counts.interpolated + counts.perSample, 6u) << c.name;
        EXPECT_EQ (counts.interpolated, c.interpolated ? 6u : 0u) << c.name;
    }

    // A block shorter than N takes the per-sample path.
    Crossover x (makeSpec (48000.0), 225.0f, 2500.0f);
    const auto s = makeSignal (64, [] (int b, int c, int i) { return glidingGain (b, c, i, 64); });
    std::array<float*, 2> audio { const_cast<float*> (s.audio[0].data()), const_cast<float*> (s.audio[1].data()) };
    std::array<float*, 2> g0 { const_cast<float*> (s.gains[0][0].data()), const_cast<float*> (s.gains[0][1].data()) };
    std::array<float*, 2> g1 { const_cast<float*> (s.gains[1][0].data()), const_cast<float*> (s.gains[1][1].data()) };
    std::array<float*, 2> g2 { const_cast<float*> (s.gains[2][0].data()), const_cast<float*> (s.gains[2][1].data()) };
    // Input and output are separate here, because the signal is const and must not be written to.
    std::vector<float> left (48), right (48);
    std::array<float*, 2> out { left.data(), right.data() };
    // Only 48 samples reach a call made for 64, so the knot schedule for 64 does not fit them.
    x.applyBandGains<64> (DspBuffer (audio.data(), 2, 48), DspBuffer (out.data(), 2, 48), DspBuffer (g0.data(), 2, 48),
                          DspBuffer (g1.data(), 2, 48), DspBuffer (g2.data(), 2, 48));
    EXPECT_EQ (x.getPathCounts().perSample, 1u);
}

// Both paths run the same lattice states; they differ only where the interpolated taps between
// knots differ from the taps designed for that sample's gains, and not at all at the knots.
TEST (DynamicCrossoverBandGains, InterpolatedPathFollowsThePerSamplePath)
{
    struct Case
    {
        const char* name;
        GainLaw law;
    };
    // The second law runs from exp (-1.15), about 0.32, to exp (1.15), about 3.16. The third ramps
    // by 20 % within each block and jumps back between blocks.
    const std::vector<Case> cases {
        { "ramps and a slow sine", [] (int b, int c, int i) { return glidingGain (b, c, i, 64); } },
        { "slow sines, 0.3 to 3", [] (int b, int c, int i) {
             return float (std::exp (1.15 * std::sin (2.0 * pi * double (i) / (3000.0 + 1100.0 * b) + 0.5 * c))); } },
        { "20 % ramps per block, same in both channels", [] (int b, int, int i) {
             return (b == 1 ? 0.6f : 1.2f) * (1.0f + 0.2f * float (i % 64) / 63.0f * (b == 2 ? -1.0f : 1.0f)); } },
    };
    double worstOverall = -400.0;
    for (const auto& c : cases)
        for (const float low : { 225.0f, 1163.6364f })
        {
            const float high = low == 225.0f ? 2500.0f : 8800.0f;
            auto spec = makeSpec (48000.0);
            // Both crossovers get the same blocks in the same order, first in 64s and then in 16s,
            // so their states stay comparable in the second run as well.
            Crossover fast (spec, low, high), general (spec, low, high);
            general.setFastPathEnabled (false);
            const auto s = makeSignal (64 * 150, c.law, 7);
            const auto a = runBlocks<64> (fast, s);
            const auto b = runBlocks<64> (general, s);
            const auto a16 = runBlocks<16> (fast, s);
            const auto b16 = runBlocks<16> (general, s);
            // Each crossover has processed 150 blocks of 64 and 600 of 16. A count of at least 280
            // cannot come from the 64s alone, so both sizes must have used interpolation.
            EXPECT_GE (fast.getPathCounts().interpolated, 2u * 140u) << c.name;
            EXPECT_EQ (general.getPathCounts().interpolated, 0u);

            const auto& schedule = fast.getKnotSchedule();
            // The schedule still belongs to the last run, the one with blocks of 16.
            ASSERT_EQ (schedule.blockLength, 16);
            for (int ch = 0; ch < 2; ++ch)
            {
                const double d64 = worstBlockDifferenceDb (a[size_t (ch)], b[size_t (ch)], 64);
                const double d16 = worstBlockDifferenceDb (a16[size_t (ch)], b16[size_t (ch)], 16);
                // -90 dB is about 3.2e-5 of the block peak.
                EXPECT_LT (d64, -90.0) << c.name << " " << low;
                EXPECT_LT (d16, -90.0) << c.name << " " << low;
                worstOverall = std::max ({ worstOverall, d64, d16 });
                // At the knots the taps are the designed ones.
                for (std::size_t i = 0; i < a16[size_t (ch)].size(); ++i)
                {
                    const int inBlock = int (i % 16);
                    // For 16 samples the knots are 0, 4, 8, 12 and 15. Equality there also shows
                    // that the states did not drift apart, since a difference between knots would
                    // otherwise be carried along.
                    if (inBlock % 4 == 0 || inBlock == 15)
                    {
                        ASSERT_EQ (a16[size_t (ch)][i], b16[size_t (ch)][i]) << c.name << " sample " << i;
                    }
                }
            }
        }
    std::printf ("largest interpolated-path difference: %.1f dB of the block peak\n", worstOverall);
}

// Linked gains: channel 0's gains drive both channels. Identical gains in both channels are
// designed once; either way each channel's output is what it would be alone.
TEST (DynamicCrossoverBandGains, LinkedAndIdenticalChannelsMatchEachChannelAlone)
{
    for (const bool interpolated : { true, false })
    {
        auto spec = makeSpec (48000.0);
        // One crossover is told to share the gains, one gets identical gains in both channels, and
        // one runs the second channel on its own.
        Crossover linked (spec, 225.0f, 2500.0f), alone (spec, 225.0f, 2500.0f), copied (spec, 225.0f, 2500.0f);
        for (auto* x : { &linked, &alone, &copied })
            x->setFastPathEnabled (interpolated);
        // The signal still has different gains on the right, and linking must make the crossover
        // ignore them.
        linked.setSharedGains (true);
        const auto s = makeSignal (64 * 12, [] (int b, int c, int i) { return glidingGain (b, c, i, 64); });
        // The same signal with channel 0's gains copied to channel 1.
        auto same = s;
        for (auto& band : same.gains)
            band[1] = band[0];
        const auto outLinked = runBlocks<64> (linked, s);
        const auto outCopied = runBlocks<64> (copied, same);
        // Compares both channels over their full length and without tolerance.
        EXPECT_EQ (outLinked, outCopied) << interpolated;
        EXPECT_EQ (linked.getPathCounts().interpolated, interpolated ? 12u : 0u);

        // Channel 1 alone, as a mono signal with its own (here channel 0's) gains.
        Signal mono = same;
        // The right channel's audio moves to the left slot, where a one-channel run picks it up
        // together with channel 0's gains. It must match the right output of the stereo run.
        mono.audio[0] = same.audio[1];
        const auto outAlone = runBlocks<64> (alone, mono, 1);
        EXPECT_EQ (outAlone[0], outCopied[1]) << interpolated;
    }
}

TEST (DynamicCrossoverBandGains, NonFiniteInputZeroesItsSampleAndRestartsOnlyItsChannelOnBothPaths)
{
    // Sample 597 lies in the tenth block at offset 21, which is between two knots.
    constexpr int length = 64 * 20, bad = 64 * 9 + 21;
    for (const bool interpolated : { true, false })
    {
        auto spec = makeSpec (48000.0);
        Crossover x (spec, 225.0f, 2500.0f), restarted (spec, 225.0f, 2500.0f);
        x.setFastPathEnabled (interpolated);
        restarted.setFastPathEnabled (interpolated);
        auto s = makeSignal (length, [] (int b, int c, int i) { return glidingGain (b, c, i, 64); });
        auto quiet = s;
        s.audio[0][bad] = notANumber;
        // The audio is silent up to and including the bad sample while the gains stay the same, so
        // this run has empty states at the next sample, like a restarted channel.
        std::fill_n (quiet.audio[0].begin(), bad + 1, 0.0f);
        const auto out = runBlocks<64> (x, s);
        const auto expected = runBlocks<64> (restarted, quiet);
        // Damaged audio must not influence the choice of path, which depends on the gains.
        EXPECT_EQ (x.getPathCounts().interpolated, interpolated ? std::uint64_t (length / 64) : 0u);
        EXPECT_EQ (out[0][bad], 0.0f);
        // Starts after the bad sample, because before it the two left channels had different
        // input. The right channel is compared over its whole length.
        for (int i = bad + 1; i < length; ++i)
            ASSERT_EQ (out[0][size_t (i)], expected[0][size_t (i)]) << interpolated << " sample " << i;
        for (int i = 0; i < length; ++i)
            ASSERT_EQ (out[1][size_t (i)], expected[1][size_t (i)]) << interpolated << " right, sample " << i;
        // A single value that is not finite would stay in a recursive filter for good, so the
        // states themselves are checked at the end.
        for (const float w : x.getLatticeState (0).w)
            EXPECT_TRUE (std::isfinite (w));
    }
}

TEST (DynamicCrossoverBandGains, MonoAndLongBlocks)
{
    // Prepared for 16 samples, while the call below offers 40.
    auto spec = makeSpec (48000.0, 16);
    Crossover x (spec, 225.0f, 2500.0f), reference (spec, 225.0f, 2500.0f);
    const auto s = makeSignal (40, [] (int b, int c, int i) { return glidingGain (b, c, i, 16) + 0.1f * float (c); });
    auto audio = s.audio;
    auto expected = s.audio[0];
    std::array<float*, 2> rows { audio[0].data(), audio[1].data() };
    std::array<float*, 1> low { const_cast<float*> (s.gains[0][0].data()) }, mid { const_cast<float*> (s.gains[1][0].data()) },
        high { const_cast<float*> (s.gains[2][0].data()) }, one { expected.data() };
    // Mono: only channel 0 is touched, and only the prepared 16 samples of it.
    x.applyBandGains<16> (DspBuffer (rows.data(), 1, 40), DspBuffer (rows.data(), 1, 40), DspBuffer (low.data(), 1, 40),
                          DspBuffer (mid.data(), 1, 40), DspBuffer (high.data(), 1, 40));
    // Runs the same first 16 samples with views of exactly the prepared length.
    reference.applyBandGains<16> (DspBuffer (one.data(), 1, 16), DspBuffer (one.data(), 1, 16), DspBuffer (low.data(), 1, 16),
                                  DspBuffer (mid.data(), 1, 16), DspBuffer (high.data(), 1, 16));
    EXPECT_EQ (audio[1], s.audio[1]);
    // Covers all 40 samples, so it also shows that samples 16 to 39 were left as they came in.
    EXPECT_EQ (audio[0], expected);
    EXPECT_EQ (x.getPathCounts().interpolated, 1u);
    // Makes sure that the gains did something; otherwise the equalities above would also hold for
    // a call that does nothing.
    EXPECT_NE (audio[0][3], s.audio[0][3]);
}

TEST (DynamicCrossoverBandGains, SplittingAndApplyingAllocateNothing)
{
    auto spec = makeSpec (48000.0, 64);
    Crossover x (spec, 1163.6364f, 8800.0f);
    const auto glide = makeSignal (64, [] (int b, int c, int i) { return glidingGain (b, c, i, 64); });
    // Gains step between 0.5, 1.5 and 2.5 every 7 samples, which forces the per-sample path.
    const auto jumps = makeSignal (64, [] (int b, int c, int i) { return 0.5f + float ((i / 7 + b + c) % 3); });
    DspBuffer audio;
    audio.setSize (2, 64);
    // Stands after the setup on purpose: building the crossover, the signals and the buffer may
    // allocate, the processing that follows may not.
    t2test::AllocationCounter counter;
    for (int round = 0; round < 4; ++round)
    {
        const auto& s = round % 2 == 0 ? glide : jumps;
        for (int c = 0; c < 2; ++c)
            std::copy (s.audio[size_t (c)].begin(), s.audio[size_t (c)].end(), audio.getWritePointer (c));
        const auto bands = x.splitBands (audio);
        const auto gains = x.gainViews (2, 64);
        core::dsp::setThreeBandGainsToUnity (gains);
        for (int b = 0; b < 3; ++b)
        {
            const DspBuffer& view = b == 0 ? gains.low : b == 1 ? gains.mid : gains.high;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i)
                    view.getWritePointer (c)[i] *= s.gains[size_t (b)][size_t (c)][size_t (i)] + 0.0f * bands.low.getReadPointer (c)[i];
        }
        x.applyBandGains<64> (audio, audio, gains.low, gains.mid, gains.high);
        // The gain views still hold 64 samples here, more than the shorter blocks need.
        x.applyBandGains<16> (audio.getSubRange (0, 16), audio.getSubRange (0, 16), gains.low, gains.mid, gains.high);
        x.applyBandGains<8> (audio.getSubRange (0, 8), audio.getSubRange (0, 8), gains.low, gains.mid, gains.high);
        // The edges alternate between the two pairs, so the redesign of the filters falls under
        // the same rule of no allocation.
        x.setEdges (round % 2 == 0 ? 225.0f : 1163.6364f, round % 2 == 0 ? 2500.0f : 8800.0f);
        x.updateCoefficients();
        if (round == 2)
            x.reset();
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
    // Both paths must have run, or the zero counts above would cover just one of them.
    EXPECT_GT (x.getPathCounts().interpolated, 0u);
    EXPECT_GT (x.getPathCounts().perSample, 0u);
}

} // namespace dynamic_crossover_band_processing_test
