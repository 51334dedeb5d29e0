/*
 * Checks a stereo three-band compressor that splits its input, applies an upward and a downward
 * compressor to each band, and recombines the bands. Where the bands should pass unchanged, the
 * output is compared with the bare splitter's; elsewhere the gains are compared with a written-out
 * curve or with closed formulas. Band b owns compressor 2b, which works upward, and 2b + 1, which
 * works downward. The exact comparisons need both paths to start from fresh state with the same
 * split frequencies and block lengths.
 */
#include "dsp/dynamics/ott/OTT.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace ott_test
{

using core::dsp::DspBuffer;
using core::dsp::ModernSVFilterThreeWayCrossover;
using ThreeBandCompressor = semacro::OTT<float, 2, ModernSVFilterThreeWayCrossover>;

namespace
{
constexpr double rate = 48000.0;

// The tests keep their blocks within maxBlock: 128 covers most of them, and the steady-state test
// asks for 256 because its band is that long.
std::shared_ptr<core::SpecWrapper> makeSpec (int maxBlock = 128)
{
    return std::make_shared<core::SpecWrapper> (maxBlock, 2, rate);
}

/** As the mastering chain uses it: no look-ahead on the band compressors. */
void noLookahead (ThreeBandCompressor& ott)
{
    for (int i = 0; i < 6; ++i)
        ott.getBandCompressor (i).setLookahead (0.0f);
}

// A fixed seed gives the same signal on every run. One generator fills the channels in turn, so
// left and right differ and a mix-up between them would show. An amplitude of 0 gives silence.
std::vector<std::vector<float>> noise (int length, unsigned seed, float amplitude = 0.5f)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-amplitude, amplitude);
    std::vector<std::vector<float>> signal (2, std::vector<float> (static_cast<std::size_t> (length)));
    for (auto& channel : signal)
        for (auto& s : channel)
            s = distribution (generator);
    return signal;
}

/** Processes the whole signal block by block, in place. */
std::vector<std::vector<float>> runOtt (ThreeBandCompressor& ott, std::vector<std::vector<float>> signal, int blockSize)
{
    // The first channel's length drives the loop, so both channels must be equally long. The last
    // block may be short: 4000 samples in blocks of 128 end with one of 32.
    for (std::size_t start = 0; start < signal[0].size(); start += static_cast<std::size_t> (blockSize))
    {
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (blockSize), signal[0].size() - start));
        // The view points into the vectors at the current offset, so the results land in this
        // function's own copy and the caller's input stays intact for later comparison.
        float* table[2] = { signal[0].data() + start, signal[1].data() + start };
        const DspBuffer view (table, 2, n);
        ott.process (view, view, nullptr, false);
    }
    return signal;
}

/** The splitter alone: split and recombine with nothing in between. */
std::vector<std::vector<float>> runSplitter (std::vector<std::vector<float>> signal, int blockSize, double lowHz, double highHz)
{
    // A new splitter for each call starts with clear filters, as the compressor under test does;
    // leftover state would break the sample-exact comparison.
    ModernSVFilterThreeWayCrossover<2> splitter (makeSpec(), lowHz, highHz);
    for (std::size_t start = 0; start < signal[0].size(); start += static_cast<std::size_t> (blockSize))
    {
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (blockSize), signal[0].size() - start));
        float* table[2] = { signal[0].data() + start, signal[1].data() + start };
        const DspBuffer view (table, 2, n);
        (void) splitter.process (view);
        // Must follow process for the same block: it takes only the destination, and the bands it
        // sums are the ones the splitter holds from that call.
        splitter.recombine (view);
    }
    return signal;
}

/** The amplitude of the sinusoid of frequency hz in x from sample `from` on, by a least-squares
    fit of a sine and a cosine (exact for a pure tone whatever the window holds). */
double amplitudeAt (const std::vector<float>& x, std::size_t from, double hz)
{
    // These sums form the normal equations for x = a sin + b cos. The phase counts from sample 0
    // rather than from `from`, which changes a and b but not the amplitude.
    double ss = 0.0, sc = 0.0, cc = 0.0, xs = 0.0, xc = 0.0;
    for (std::size_t i = from; i < x.size(); ++i)
    {
        const double w = 2.0 * M_PI * hz * static_cast<double> (i) / rate;
        const double s = std::sin (w), c = std::cos (w);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    // Goes to zero when the sine and cosine samples are proportional, as at 0 Hz or half the
    // sample rate, so hz must lie strictly between them and the window must hold several samples.
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    return std::sqrt (a * a + b * b);
}

// The start must lie below x.size(), since an empty window would divide zero by zero.
double rmsFrom (const std::vector<float>& x, std::size_t from)
{
    double sum = 0.0;
    for (std::size_t i = from; i < x.size(); ++i)
        sum += static_cast<double> (x[i]) * x[i];
    return std::sqrt (sum / static_cast<double> (x.size() - from));
}
} // namespace

// Depth 0 sets every ratio to 1, so with unit band gains the block is its splitter's
// recombination: an allpass, flat in magnitude at every frequency.
TEST (OTT, DepthZeroWithUnitBandGainsIsTheSplittersAllpassRecombination)
{
    for (const auto& [lowHz, highHz] : { std::pair { 88.3, 2500.0 }, std::pair { 225.0, 2500.0 } })
    {
        ThreeBandCompressor ott (makeSpec());
        ott.setSplitFrequencies (lowHz, highHz);
        noLookahead (ott);
        ott.setDepth (0.0f);
        ott.setBandGains (1.0f, 1.0f, 1.0f);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ (ott.getBandCompressor (i).getRatio(), 1.0);

        // Blocks of 100 are shorter than the spec's 128, so the match also covers partly filled
        // blocks.
        const auto input = noise (6000, 1);
        const auto out = runOtt (ott, input, 100);
        const auto reference = runSplitter (input, 100, lowHz, highHz);
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < input[c].size(); ++i)
                ASSERT_EQ (out[c][i], reference[c][i]) << lowHz << " Hz, sample " << i;

        // The tones include the split points, where neighbouring bands overlap and a phase error
        // between them would show as a dip or a bump.
        for (const double hz : { 40.0, 88.3, 225.0, 1000.0, 2500.0, 9000.0 })
        {
            ThreeBandCompressor sine (makeSpec());
            sine.setSplitFrequencies (lowHz, highHz);
            noLookahead (sine);
            sine.setDepth (0.0f);
            sine.setBandGains (1.0f, 1.0f, 1.0f);
            std::vector<std::vector<float>> tone (2, std::vector<float> (48000));
            for (std::size_t i = 0; i < tone[0].size(); ++i)
                tone[0][i] = tone[1][i] = 0.5f * static_cast<float> (std::sin (2.0 * M_PI * hz * static_cast<double> (i) / rate));
            const auto y = runOtt (sine, tone, 128);
            // The first 24000 samples are left out so that the filters' onset does not disturb the
            // fit. Dividing by the input amplitude of 0.5 makes 0 dB mean unchanged.
            EXPECT_NEAR (20.0 * std::log10 (amplitudeAt (y[0], 24000, hz) / 0.5), 0.0, 0.01) << hz << " Hz";
        }
    }
}

TEST (OTT, BypassedOutputIsTheRecombinationOfTheUnprocessedBands)
{
    ThreeBandCompressor ott (makeSpec());
    ott.setDepth (1.0f);
    // Without the bypass these gains would be plain to hear: the low band falls to a fifth, the
    // middle triples and the high band vanishes. The look-ahead keeps its default, so an exact
    // match also requires that bypassing adds no delay.
    ott.setBandGains (0.2f, 3.0f, 0.0f);
    ott.setBypassed (true);
    const auto input = noise (4000, 2);
    const auto out = runOtt (ott, input, 128);
    // The block above never sets its split frequencies, so the reference has to use the defaults,
    // 88.3 and 2500 Hz.
    const auto reference = runSplitter (input, 128, 88.3, 2500.0);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < input[c].size(); ++i)
            ASSERT_EQ (out[c][i], reference[c][i]) << i;
}

TEST (OTT, SkipLeavesTheOutputUntouched)
{
    ThreeBandCompressor ott (makeSpec());
    auto input = noise (64, 3);
    // The output starts as different noise from the input, so copying, clearing or processing
    // would all be noticed.
    auto output = noise (64, 4);
    const auto before = output;
    float* in[2] = { input[0].data(), input[1].data() };
    float* out[2] = { output[0].data(), output[1].data() };
    ott.process (DspBuffer (in, 2, 64), DspBuffer (out, 2, 64), nullptr, true);
    EXPECT_EQ (output, before);
}

TEST (OTT, MutedBandsAndDepthZeroGiveUnityBandGain)
{
    ThreeBandCompressor ott (makeSpec());
    noLookahead (ott);
    // Peaks near 4.0 are about 12 dB over the threshold, so a compressor left running would change
    // the gain.
    const auto band = noise (128, 5, 4.0f);
    float* rows[2] = { const_cast<float*> (band[0].data()), const_cast<float*> (band[1].data()) };
    const DspBuffer bandView (rows, 2, 128);
    DspBuffer gain;
    gain.setSize (2, 128);

    struct Case { float depth; bool muted; float bandGain; };
    // Muting takes precedence over both depth and band gain, and it means unity rather than
    // silence: the second case must give 1.0, not 0.3.
    for (const auto& c : { Case { 0.0f, false, 1.0f }, Case { 1.0f, true, 0.3f }, Case { 0.7f, true, 5.0f } })
        for (int b = 0; b < 3; ++b)
        {
            ott.setDepth (c.depth);
            // The band is named by the index of its upward compressor: 0, 2 or 4.
            ott.computeBandGain (bandView, gain, 2 * b, c.muted, c.bandGain);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 128; ++i)
                    ASSERT_EQ (gain.getReadPointer (ch)[i], 1.0f) << "depth " << c.depth << " band " << b;
        }
}

/** The band compressors' curve (threshold 0 dB, knees 0.5 and 24 dB, range 3 dB) written out
    for a ratio, with the upward shift. */
double curve (double x, double ratio, bool upward)
{
    // The slope in dB of gain per dB of level: -0.75 for ratio 4 and -0.99 for ratio 100.
    const double s = 1.0 / ratio - 1.0;
    // The gain beyond the second knee. It joins the branch before it: at x = 27.25 that gives
    // 27.25 s - 12 s = 15.25 s, which is -11.4375 dB for ratio 4.
    const double g = s * (0.25 + 3.0 + 12.0);
    double y;
    if (x < -0.25)
        y = 0.0;
    else if (x < 0.25)
        y = s * (x + 0.25) * (x + 0.25);
    else if (x < 3.25)
        y = s * x;
    else if (x < 27.25)
        y = s * x - 0.5 * s / 24.0 * (x - 3.25) * (x - 3.25);
    else
        y = g;
    // Subtracting the negative limit turns the reduction into a boost: at ratio 4 quiet levels
    // gain 11.4375 dB, and levels from 27.25 dB up gain nothing.
    return upward ? y - g : y;
}

// Depth 1: upward ratio 4, downward ratio 100. A steady band level L gets the upward boost
// u = curve_up (L), then the downward gain of the boosted level, then the band gain.
TEST (OTT, BandGainIsUpwardTimesDownwardTimesBandGainAtSteadyState)
{
    for (const double levelDb : { -30.0, -3.0, 1.0, 10.0, 20.0, 40.0 })
    {
        ThreeBandCompressor ott (makeSpec (256));
        noLookahead (ott);
        // Zero attack here and zero release below let the gain follow the level at once, so the
        // last sample read is already steady.
        ott.setBandTimeConstants ({ 0.0f, 0.0f }, { 0.0f, 0.0f }, { 0.0f, 0.0f });
        ott.setDepth (1.0f);
        EXPECT_DOUBLE_EQ (ott.getBandCompressor (0).getRatio(), 4.0);
        EXPECT_DOUBLE_EQ (ott.getBandCompressor (1).getRatio(), 100.0);
        for (int i = 0; i < 6; ++i)
            ott.getBandCompressor (i).setReleaseTime (0.0);

        const auto amplitude = static_cast<float> (std::pow (10.0, levelDb / 20.0));
        std::vector<std::vector<float>> band (2, std::vector<float> (256, amplitude));
        // Opposite polarity at the same level must give the same gain, as detection goes by
        // magnitude.
        band[1].assign (256, -amplitude);
        float* rows[2] = { band[0].data(), band[1].data() };
        DspBuffer gain;
        gain.setSize (2, 256);
        ott.computeBandGain (DspBuffer (rows, 2, 256), gain, 2, false, 0.5f);

        const double up = curve (levelDb, 4.0, true);
        // The downward stage sees the boosted level. For -3 dB the boost is 11.4375, so this
        // evaluates the curve at 8.4375 dB and gives about -7.80; with the band gain's -6.02 the
        // total is about -2.38 dB.
        const double down = curve (levelDb + up, 100.0, false);
        const double expected = up + down + 20.0 * std::log10 (0.5);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR (20.0 * std::log10 (gain.getReadPointer (ch)[255]), expected, 1e-3) << levelDb << " dB";
    }
}

TEST (OTT, DepthLawAndTimeConstantsReachTheBandCompressors)
{
    ThreeBandCompressor ott (makeSpec());
    ott.setDepth (0.5f);
    for (int b = 0; b < 3; ++b)
    {
        // At half depth the upward ratio is 1 + 3 * 0.5^2 = 1.75 and the downward one 1 + 99 *
        // 0.5^5 = 4.09375, so downward compression comes in much later along the control.
        EXPECT_DOUBLE_EQ (ott.getBandCompressor (2 * b).getRatio(), 1.0 + 3.0 * 0.25);
        EXPECT_DOUBLE_EQ (ott.getBandCompressor (2 * b + 1).getRatio(), 1.0 + 99.0 / 32.0);
        EXPECT_TRUE (ott.getBandCompressor (2 * b).isUpward());
        EXPECT_FALSE (ott.getBandCompressor (2 * b + 1).isUpward());
        EXPECT_FALSE (ott.getBandCompressor (2 * b).hasProgramDependentRelease());
    }

    // One pair per band from low to high, the upward time first and then the downward, in
    // milliseconds.
    ott.setBandTimeConstants ({ 16.0f, 25.6f }, { 8.0f, 4.8f }, { 0.0f, 0.0f });
    EXPECT_DOUBLE_EQ (ott.getBandCompressor (0).getAttackCoefficient(), std::exp (-1.0 / (16.0 * 48.0)));
    // 25.6 has no exact float form, so the expectation widens the same float; the double literal
    // would miss by more than this comparison allows.
    EXPECT_DOUBLE_EQ (ott.getBandCompressor (1).getAttackCoefficient(), std::exp (-1.0 / (static_cast<double> (25.6f) * 48.0)));
    EXPECT_DOUBLE_EQ (ott.getBandCompressor (3).getAttackCoefficient(), std::exp (-1.0 / (static_cast<double> (4.8f) * 48.0)));
    EXPECT_EQ (ott.getBandCompressor (4).getAttackCoefficient(), 0.0);
    EXPECT_EQ (ott.getBandCompressor (5).getAttackCoefficient(), 0.0);
}

// Loud material at full depth is squashed: each band ends up much closer to a common level.
TEST (OTT, FullDepthCompressesLoudAndRaisesQuietBands)
{
    ThreeBandCompressor ott (makeSpec());
    noLookahead (ott);
    ott.setDepth (1.0f);
    ott.setBandGains (1.0f, 1.0f, 1.0f);
    for (const float amplitude : { 0.01f, 10.0f })
    {
        // Clears what the quiet pass left behind, so the loud pass is judged on its own.
        ott.reset();
        std::vector<std::vector<float>> tone (2, std::vector<float> (24000));
        // 1 kHz falls inside the middle band with the default splits, so one pair of compressors
        // does nearly all the work.
        for (std::size_t i = 0; i < tone[0].size(); ++i)
            tone[0][i] = tone[1][i] = amplitude * static_cast<float> (std::sin (2.0 * M_PI * 1000.0 * static_cast<double> (i) / rate));
        const auto y = runOtt (ott, tone, 128);
        // Both levels skip the first quarter second, which leaves out the attack. The boost can
        // reach at most 11.4375 dB at this depth, so the 6 dB asked for leaves room.
        const double change = 20.0 * std::log10 (rmsFrom (y[0], 12000) / rmsFrom (tone[0], 12000));
        if (amplitude < 1.0f)
        {
            EXPECT_GT (change, 6.0) << "quiet material is raised";
        }
        else
        {
            EXPECT_LT (change, -6.0) << "loud material is lowered";
        }
    }
}

TEST (OTT, ProcessingAndBandGainsAllocateNothing)
{
    auto spec = makeSpec (128);
    ThreeBandCompressor ott (spec);
    ott.setBandGains (1.0f, 0.8f, 1.2f);
    DspBuffer block, gain;
    block.setSize (2, 128);
    gain.setSize (2, 128);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 128; ++i)
            block.getWritePointer (c)[i] = std::sin (0.05f * static_cast<float> (i + c));

    // Counting starts only after the block and its buffers are set up, so the loop alone,
    // including its parameter changes and resets, must do without the heap.
    t2test::AllocationCounter counter;
    for (int i = 0; i < 30; ++i)
    {
        ott.setDepth (0.03f * static_cast<float> (i));
        ott.setBandMuted (i % 3, i % 2 == 0);
        ott.setBypassed (i % 7 == 0);
        // Lengths jump about (1, 42, 83, 124, 37 and so on) but stay within 1 to 128, the spec's
        // maximum.
        const auto view = block.getSubRange (0, 1 + (i * 41) % 128);
        ott.process (view, view, nullptr, false);
        ott.computeBandGain (view, gain.getSubRange (0, view.getNumSamples()), 2 * (i % 3), false, 0.9f);
        if (i % 11 == 0)
            ott.reset();
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

// Depth 0 makes both compressors of every band 1:1, so a band's gain is its makeup exactly,
// whatever the band signal does.
TEST (OTT, DepthZeroGivesRatiosOfOneAndExactlyTheMakeup)
{
    ThreeBandCompressor ott (makeSpec());
    noLookahead (ott);
    // Going to full depth first makes the zero depth undo real ratios instead of merely repeating
    // a starting state.
    ott.setDepth (1.0f);
    ott.setDepth (0.0f);
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ (ott.getBandCompressor (i).getRatio(), 1.0) << i;
        EXPECT_EQ (ott.getBandCompressor (i).getSlope(), 0.0) << i;
    }
    // Silence matters here because its level in dB has no finite value, yet the gain must still be
    // the exact makeup.
    for (const float amplitude : { 0.0f, 0.05f, 4.0f })
    {
        auto band = noise (128, 9, amplitude);
        float* rows[2] = { band[0].data(), band[1].data() };
        DspBuffer gain;
        gain.setSize (2, 128);
        for (int b = 0; b < 3; ++b)
        {
            ott.computeBandGain (DspBuffer (rows, 2, 128), gain, 2 * b, false, 1.04234f);
            // Exact equality means a reduction of 0 dB must come out as a factor of precisely 1,
            // with no rounding left from the conversion.
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 128; ++i)
                    ASSERT_EQ (gain.getReadPointer (ch)[i], 1.04234f) << "band " << b << " amplitude " << amplitude;
        }
    }
}

} // namespace ott_test
