/*
 * Feeds steady cosines through the crossover filters and compares the fitted complex gains with
 * ideal Linkwitz-Riley responses at a pre-warped frequency. measureBands drives a three-way
 * crossover block by block, process first and recombine second, and expectBandsMatch holds the
 * gains against products of lr4Low, lr4High and lr4Allpass. Other tests read coefficients and
 * filter states directly to pin down retuning, sample rate changes, reset and the separate scalar
 * and lane paths. The tests share no filter objects, so they do not depend on the order in which
 * they run.
 */
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/ModernSVFilterLR4Split.h"
#include "dsp/filters/crossover/ModernSVFilterThreeWayCrossover.h"
#include "dsp/filters/crossover/StandaloneThreeWayCrossover.h"

#include "tests/dsp/filters/FilterResponse.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace svf_three_way_crossover_test
{

using namespace core::dsp;
using namespace t2test::filters;

namespace
{
// Serves as the block size of the specs from makeSpec and as the step of the processing loops; no
// buffer passed to process here is longer.
constexpr int blockSize = 64;

std::shared_ptr<core::SpecWrapper> makeSpec (const double rate, const int channels = 2)
{
    return std::make_shared<core::SpecWrapper> (blockSize, channels, rate);
}

/** The bands (and their sum through recombine) of channel `channel` for a cosine at hz fed to
    every input channel, processed in blocks. */
struct BandResponses
{
    cd low, mid, high, sum;
};

// Only two input and two sum buffers exist, so channels must be 1 or 2. Keep channel below
// channels: a channel left out of the buffers gets no sum and would read as silence.
template <typename Crossover>
BandResponses measureBands (Crossover& x, const double hz, const double rate, const int channels, const int channel = 0)
{
    // With blocks of 64 these are 188 and 128 blocks. A total that is not a multiple of blockSize
    // would make the last std::copy read past the end of input.
    constexpr int settle = 12032, measure = 8192; // whole blocks
    const auto input = cosine (hz, rate, settle + measure);
    std::array<std::vector<double>, 4> out;
    for (auto& o : out)
        o.reserve (input.size());
    std::vector<float> in[2] = { std::vector<float> (blockSize), std::vector<float> (blockSize) };
    std::vector<float> sum[2] = { std::vector<float> (blockSize), std::vector<float> (blockSize) };
    // Clears what the previous frequency left in the filters, so one crossover can be measured
    // many times in a row.
    x.reset();
    for (std::size_t start = 0; start < input.size(); start += blockSize)
    {
        for (int c = 0; c < 2; ++c)
            std::copy (input.begin() + long (start), input.begin() + long (start) + blockSize, in[c].begin());
        float* inputs[2] = { in[0].data(), in[1].data() };
        float* sums[2] = { sum[0].data(), sum[1].data() };
        const auto bands = x.process (DspBuffer (inputs, channels, blockSize));
        // recombine is given no bands: it works from what the preceding process call left in x, so
        // it has to follow process for the same block and with the same length.
        x.recombine (DspBuffer (sums, channels, blockSize));
        for (int i = 0; i < blockSize; ++i)
        {
            out[0].push_back (bands.low.getReadPointer (channel)[i]);
            out[1].push_back (bands.mid.getReadPointer (channel)[i]);
            out[2].push_back (bands.high.getReadPointer (channel)[i]);
            out[3].push_back (sum[channel][static_cast<std::size_t> (i)]);
        }
    }
    // Passing settle keeps the start-up transient out of the fit, leaving the last 8192 samples as
    // steady state.
    return { fitResponse (out[0], hz, rate, settle), fitResponse (out[1], hz, rate, settle), fitResponse (out[2], hz, rate, settle),
             fitResponse (out[3], hz, rate, settle) };
}

/** Fourth-order Linkwitz-Riley halves and their allpass sum, pre-warped to fc. */
cd lr4Low (const double hz, const double fc, const double rate)
{
    // Squaring the second-order Butterworth response gives the fourth-order half. At hz equal to
    // fc the gain of 0.7071 becomes 0.5, which is the -6.02 dB expected at the band edges.
    const cd s = prewarpedS (hz, fc, rate);
    return butterworthLowpass (s) * butterworthLowpass (s);
}

cd lr4High (const double hz, const double fc, const double rate)
{
    const cd s = prewarpedS (hz, fc, rate);
    return butterworthHighpass (s) * butterworthHighpass (s);
}

// The halves add as complex numbers, giving magnitude 1 with a phase that turns with frequency. At
// fc, s is j and each half equals -0.5, so the sum is -1: full level, inverted.
cd lr4Allpass (const double hz, const double fc, const double rate)
{
    return lr4Low (hz, fc, rate) + lr4High (hz, fc, rate);
}

// The low band carries an extra allpass at midHigh because mid and high have both gone through
// that split. With L, H and A for low, high and allpass at splits 1 and 2, the sum is L1*A2 +
// H1*L2 + H1*H2 = (L1 + H1)*A2 = A1*A2, which is flat. Without A2 on the low band the phases would
// no longer line up around the splits.
void expectBandsMatch (const BandResponses& r, const double hz, const double lowMid, const double midHigh, const double rate)
{
    const cd low = lr4Low (hz, lowMid, rate) * lr4Allpass (hz, midHigh, rate);
    const cd mid = lr4High (hz, lowMid, rate) * lr4Low (hz, midHigh, rate);
    const cd high = lr4High (hz, lowMid, rate) * lr4High (hz, midHigh, rate);
    EXPECT_LT (responseErrorDb (r.low, low), 0.05) << "low at " << hz;
    EXPECT_LT (responseErrorDb (r.mid, mid), 0.05) << "mid at " << hz;
    EXPECT_LT (responseErrorDb (r.high, high), 0.05) << "high at " << hz;
    // This is the magnitude of a complex difference, so a phase error fails here even when the
    // level is right.
    EXPECT_LT (std::abs (r.sum - lr4Allpass (hz, lowMid, rate) * lr4Allpass (hz, midHigh, rate)), 1.0e-4) << "sum at " << hz;
}
} // namespace

TEST (ModernSVFilterLR4Split, OutputsAreLinkwitzRileyHalvesSummingToAnAllpass)
{
    for (const double rate : { 44100.0, 96000.0 })
        for (const float fc : { 225.0f, 2500.0f })
        {
            ModernSVFilterLR4Split<float> split (makeSpec (rate), fc);
            EXPECT_EQ (split.getName(), "ModernSVFilterLR4Split");
            for (const double hz : logFrequencies (20.0, rate / 8.0, 14))
            {
                split.reset();
                cd low, high, sum;
                const auto x = cosine (hz, rate, 20000);
                std::vector<double> lo, hi, su;
                for (const float v : x)
                {
                    const auto o = split.processSample (v);
                    lo.push_back (o.low);
                    hi.push_back (o.high);
                    // Adding in double keeps the rounding of a float addition out of the tight
                    // 1.0e-4 check below.
                    su.push_back (double (o.low) + double (o.high));
                }
                EXPECT_LT (responseErrorDb (fitResponse (lo, hz, rate, 12000), lr4Low (hz, fc, rate)), 0.05) << fc << " at " << hz;
                EXPECT_LT (responseErrorDb (fitResponse (hi, hz, rate, 12000), lr4High (hz, fc, rate)), 0.05) << fc << " at " << hz;
                // Only the magnitude is compared, since the sum is an allpass whose phase differs
                // from the input.
                EXPECT_NEAR (std::abs (fitResponse (su, hz, rate, 12000)), 1.0, 1.0e-4) << fc << " at " << hz;
            }
        }
}

TEST (ModernSVFilterLR4Split, FrequencyIsAcceptedAndChangesWithinToleranceAreIgnored)
{
    ModernSVFilterLR4Split<float> noSpec; // a private 44.1 kHz spec
    EXPECT_EQ (noSpec.getSpec()->sampleRate, 44100.0);
    EXPECT_TRUE (noSpec.isDesigned());

    ModernSVFilterLR4Split<float> split (makeSpec (48000.0), 500.0f);
    // NaN does not leave the old 500 Hz in place; the split falls back to 1000 Hz and is designed
    // exactly like one built with that frequency.
    split.setFrequency (std::nanf (""));
    EXPECT_EQ (split.getFrequency(), 1000.0f);
    ModernSVFilterLR4Split<float> reference (makeSpec (48000.0), 1000.0f);
    EXPECT_EQ (split.sections[0].coefficients, reference.sections[0].coefficients);

    // Zero and negative values are raised to the same 30 Hz floor as a small positive one.
    for (const float low : { 10.0f, 0.0f, -50.0f })
    {
        split.setFrequency (low);
        EXPECT_EQ (split.getFrequency(), 30.0f) << low;
    }

    split.setFrequency (2500.0f);
    const auto designed = split.sections[2].coefficients;
    // The argument is about 2500.001, a float distinct from 2500.0f, so the equality below shows
    // that the change was dropped. 2500.1 is a relative step of 4e-5 and is taken.
    split.setFrequency (2500.0f * (1.0f + 4.0e-7f));
    EXPECT_EQ (split.getFrequency(), 2500.0f);
    split.setFrequency (2500.1f);
    EXPECT_EQ (split.getFrequency(), 2500.1f);
    EXPECT_NE (split.sections[2].coefficients, designed);
}

// The acceptance figures: at 225 Hz / 2500 Hz the bands sum flat within 0.01 dB and each band
// edge is -6 dB at its split frequency; the bands follow the Linkwitz-Riley products below fs/8.
TEST (ModernSVFilterThreeWayCrossover, BandsAreLinkwitzRileyAndSumFlat)
{
    for (const double rate : { 44100.0, 48000.0 })
        for (const int channels : { 2, 1 })
        {
            // Built with another low/mid frequency on purpose, so the measurements below also
            // depend on setCrossoverFrequencies redesigning the splits.
            ModernSVFilterThreeWayCrossover<2> x (makeSpec (rate), 88.3, 2500.0);
            x.setCrossoverFrequencies (225.0, 2500.0);
            EXPECT_EQ (x.getName(), "ModernSVFilterThreeWayCrossover");

            for (const double hz : logFrequencies (20.0, 20000.0, 16))
            {
                // Measures the last channel in use: channel 1 for stereo, channel 0 for mono. The
                // band edge checks further down use channel 0.
                const auto r = measureBands (x, hz, rate, channels, channels - 1);
                EXPECT_NEAR (decibels (r.sum), 0.0, 0.01) << rate << " " << channels << " at " << hz;
                // The bands are compared with the formulas only below 5512.5 Hz at 44.1 kHz and
                // 6000 Hz at 48 kHz, while flatness of the sum is checked up to 20 kHz.
                if (hz < rate / 8.0)
                    expectBandsMatch (r, hz, 225.0, 2500.0, rate);
            }

            const auto at225 = measureBands (x, 225.0, rate, channels);
            const auto at2500 = measureBands (x, 2500.0, rate, channels);
            // A gain of one half is 20*log10(0.5) = -6.0206 dB. Both bands next to a split have
            // this level there and are in phase, so they add up to 0 dB.
            EXPECT_NEAR (decibels (at225.low), -6.0206, 0.1);
            EXPECT_NEAR (decibels (at225.mid), -6.0206, 0.1);
            EXPECT_NEAR (decibels (at2500.mid), -6.0206, 0.1);
            EXPECT_NEAR (decibels (at2500.high), -6.0206, 0.1);
            EXPECT_NEAR (decibels (at225.sum), 0.0, 0.01);
            EXPECT_NEAR (decibels (at2500.sum), 0.0, 0.01);
        }
}

TEST (ModernSVFilterThreeWayCrossover, SpecChangeKeepsTheCrossoverFrequenciesInHz)
{
    auto spec = makeSpec (44100.0);
    ModernSVFilterThreeWayCrossover<2> x (spec, 225.0, 2500.0);
    // The crossover holds the same spec object, and nothing is processed before the comparison
    // below, so prepare alone has to bring about the redesign for 48 kHz.
    spec->prepare (blockSize, 2, false, 48000.0);
    // Covers the two shared splits as well as a split from a per-channel set, since each holds its
    // own coefficients.
    for (const auto* split : { &x.lowSplit, &x.upperSplit, &x.channelSplits[1]->compensation })
    {
        ModernSVFilterLR4Split<float> fresh (makeSpec (48000.0), split->getFrequency());
        EXPECT_EQ (split->sections[1].coefficients, fresh.sections[1].coefficients);
    }
    const auto r = measureBands (x, 2500.0, 48000.0, 2);
    EXPECT_NEAR (decibels (r.high), -6.0206, 0.1);
}

TEST (ModernSVFilterThreeWayCrossover, RetuningKeepsTheStates)
{
    const auto input = cosine (700.0, 48000.0, 2 * blockSize);
    auto run = [&] (ModernSVFilterThreeWayCrossover<1>& x, const int start)
    {
        float* in[1] = { const_cast<float*> (input.data()) + start };
        // The last low-band sample of the block depends on the filter history, so comparing it
        // between a and b reveals a state that was lost.
        return x.process (DspBuffer (in, 1, blockSize)).low.getReadPointer (0)[blockSize - 1];
    };
    ModernSVFilterThreeWayCrossover<1> a (makeSpec (48000.0, 1), 225.0, 2500.0), b (makeSpec (48000.0, 1), 225.0, 2500.0);
    (void) run (a, 0);
    (void) run (b, 0);
    // Setting the frequencies already in use must not disturb the running filters; a is the
    // control that never gets this call.
    b.setCrossoverFrequencies (225.0, 2500.0);
    EXPECT_EQ (run (a, blockSize), run (b, blockSize));

    // A new mid/high frequency retunes the upper splits; the low splits keep their design.
    const auto lowDesign = b.channelSplits[0]->low.sections[0].coefficients;
    b.setCrossoverFrequencies (225.0, 3000.0);
    EXPECT_EQ (b.getMidHighHz(), 3000.0f);
    EXPECT_EQ (b.channelSplits[0]->upper.getFrequency(), 3000.0f);
    EXPECT_EQ (b.compensationSplit.getFrequency(), 3000.0f);
    EXPECT_EQ (b.channelSplits[0]->low.sections[0].coefficients, lowDesign);
    // No block has run since the retune, so a nonzero state shows that the change did not clear
    // the filter memory.
    EXPECT_NE (b.channelSplits[0]->low.sections[0].s1, 0.0f);
}

// A mono block through a stereo crossover runs the scalar set of channel 0; the lane path of a
// stereo block gives the same samples for the same signal.
TEST (ModernSVFilterThreeWayCrossover, MonoInputUsesChannelZeroAndMatchesTheLanePath)
{
    ModernSVFilterThreeWayCrossover<2> stereo (makeSpec (44100.0), 225.0, 2500.0);
    ModernSVFilterThreeWayCrossover<2> mono (makeSpec (44100.0), 225.0, 2500.0);
    std::vector<float> left (blockSize), right (blockSize, 0.5f);
    for (int i = 0; i < blockSize; ++i)
        left[static_cast<std::size_t> (i)] = std::sin (0.1f * float (i)) + (i == 3 ? 1.0f : 0.0f);

    // The right channel holds a constant 0.5, unlike the left, so leakage between lanes would show
    // up as a mismatch with the mono result.
    float* both[2] = { left.data(), right.data() };
    float* one[1] = { left.data() };
    for (int block = 0; block < 3; ++block)
    {
        const auto s = stereo.process (DspBuffer (both, 2, blockSize));
        const auto m = mono.process (DspBuffer (one, 1, blockSize));
        // The bands keep both channels of the crossover even when the input has one.
        EXPECT_EQ (m.low.getNumChannels(), 2);
        for (int i = 0; i < blockSize; ++i)
        {
            // ASSERT_FLOAT_EQ allows 4 units in the last place, leaving room for rounding
            // differences between the scalar and lane paths.
            ASSERT_FLOAT_EQ (m.low.getReadPointer (0)[i], s.low.getReadPointer (0)[i]);
            ASSERT_FLOAT_EQ (m.mid.getReadPointer (0)[i], s.mid.getReadPointer (0)[i]);
            ASSERT_FLOAT_EQ (m.high.getReadPointer (0)[i], s.high.getReadPointer (0)[i]);
            ASSERT_EQ (m.mid.getReadPointer (1)[i], 0.0f); // channel 1 untouched since the reset
        }
    }
    // Zero lane state together with a nonzero scalar state for channel 0 proves which path the
    // mono blocks took.
    EXPECT_EQ (mono.lowSplit.sections[0].laneS1[0], 0.0f);
    EXPECT_NE (mono.channelSplits[0]->low.sections[0].s1, 0.0f);
    EXPECT_EQ (mono.channelSplits[1]->low.sections[0].s1, 0.0f);
}

TEST (ModernSVFilterThreeWayCrossover, SilenceRecombinesToSilenceAndResetClears)
{
    ModernSVFilterThreeWayCrossover<2> x (makeSpec (48000.0), 225.0, 2500.0);
    // The outputs start at 9.0 so that samples recombine leaves alone can be told from samples it
    // sets to zero.
    std::vector<float> a (blockSize, 0.7f), b (blockSize, -0.2f), out0 (blockSize, 9.0f), out1 (blockSize, 9.0f);
    float* in[2] = { a.data(), b.data() };
    float* out[2] = { out0.data(), out1.data() };
    (void) x.process (DspBuffer (in, 2, blockSize));
    x.reset();
    for (const auto* band : { &x.lowBand, &x.midBand, &x.highBand })
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < band->getNumSamples(); ++i)
                ASSERT_EQ (band->getReadPointer (c)[i], 0.0f);

    std::fill (a.begin(), a.end(), 0.0f);
    std::fill (b.begin(), b.end(), 0.0f);
    // A block shorter than the spec's 64 samples is allowed, and the returned bands report the
    // shorter length. As the input is silent, any state that survived reset would appear in the
    // output.
    const auto bands = x.process (DspBuffer (in, 2, 40));
    EXPECT_EQ (bands.high.getNumSamples(), 40);
    x.recombine (DspBuffer (out, 2, 40));
    for (int i = 0; i < blockSize; ++i)
    {
        // The first 40 samples must be overwritten with silence, not added to, and samples 40 to
        // 63 must stay as they were.
        EXPECT_EQ (out0[static_cast<std::size_t> (i)], i < 40 ? 0.0f : 9.0f);
        EXPECT_EQ (out1[static_cast<std::size_t> (i)], i < 40 ? 0.0f : 9.0f);
    }
}

TEST (StandaloneThreeWayCrossover, ReferenceBiquadsDescribeTheSplits)
{
    StandaloneThreeWayCrossover<2> holder (256, 44100.0, 1000.0, 3000.0);
    EXPECT_EQ (holder.spec->numChannels, 2);
    EXPECT_EQ (holder.spec->maxBlockSize, 256);
    EXPECT_EQ (holder.crossover.getLowMidHz(), 1000.0f);

    const auto& lp = holder.referenceBiquads[0];
    const auto& ap = holder.referenceBiquads[1];
    // The numerator has the ratio 1:2:1, a double zero at half the sample rate, as the bilinear
    // transform gives for a second-order lowpass.
    EXPECT_DOUBLE_EQ (lp.b0, lp.b1 / 2.0);
    EXPECT_DOUBLE_EQ (lp.b2, lp.b1 / 2.0);
    // The numerator is the denominator in reverse order, which makes the magnitude 1 at every
    // frequency.
    EXPECT_DOUBLE_EQ (ap.b0, ap.a2);
    EXPECT_DOUBLE_EQ (ap.b1, ap.a1);
    EXPECT_DOUBLE_EQ (ap.b2, ap.a0);
    EXPECT_EQ (lp.sampleRate, 44100.0);

    auto response = [] (const ReferenceBiquad& q, const double hz)
    {
        // z1 is a delay of one sample on the unit circle, so the quotient is the transfer function
        // of the biquad at hz.
        const cd z1 = std::polar (1.0, -2.0 * pi * hz / q.sampleRate);
        return (q.b0 + q.b1 * z1 + q.b2 * z1 * z1) / (q.a0 + q.a1 * z1 + q.a2 * z1 * z1);
    };
    // Moves only the low/mid split, so the loop checks that biquad 0 follows to 150 Hz while
    // biquad 2 still describes 3000 Hz.
    holder.setCrossoverFrequencies (150.0, 3000.0);
    EXPECT_EQ (holder.crossover.getLowMidHz(), 150.0f);
    for (const double hz : logFrequencies (20.0, 20000.0, 9))
    {
        // The reference lowpass is the plain second-order Butterworth, not its square, so it
        // matches one of the two factors in lr4Low.
        EXPECT_LT (std::abs (response (holder.referenceBiquads[0], hz) - butterworthLowpass (prewarpedS (hz, 150.0, 44100.0))), 1.0e-5) << hz;
        EXPECT_LT (std::abs (response (holder.referenceBiquads[2], hz) - butterworthLowpass (prewarpedS (hz, 3000.0, 44100.0))), 1.0e-5) << hz;
        EXPECT_NEAR (std::abs (response (holder.referenceBiquads[3], hz)), 1.0, 1.0e-9) << hz;
    }
}

} // namespace svf_three_way_crossover_test
