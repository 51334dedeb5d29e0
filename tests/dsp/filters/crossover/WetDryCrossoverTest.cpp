/*
 * Runs steady cosines block by block through the wet/dry three-way crossover and compares the
 * fitted response of each band with Linkwitz-Riley products computed directly in the frequency
 * domain. Tuning comes first, because the band checks and the closing reset check both rely on the
 * 88.3 Hz low split set there. One crossover object serves every frequency and channel count, so
 * it is reset before each run. The wet/dry split is tested alone beforehand, for its frequency
 * handling and its coefficients.
 */
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/ModernSVFilterLR4Split.h"
#include "dsp/filters/crossover/ModernSVFilterWetDryThreeWayCrossover.h"

#include "tests/dsp/filters/FilterResponse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace wet_dry_crossover_test
{

using namespace core::dsp;
using namespace t2test::filters;

namespace
{
constexpr int blockSize = 64;

std::shared_ptr<core::SpecWrapper> makeSpec (const double rate)
{
    return std::make_shared<core::SpecWrapper> (blockSize, 2, rate);
}

cd lr4Low (const double hz, const double fc, const double rate)
{
    // A Butterworth gain of 1 / sqrt 2 at fc becomes 0.5 when squared, so each side is about 6 dB
    // down at the split.
    const cd s = prewarpedS (hz, fc, rate);
    return butterworthLowpass (s) * butterworthLowpass (s);
}

cd lr4High (const double hz, const double fc, const double rate)
{
    const cd s = prewarpedS (hz, fc, rate);
    return butterworthHighpass (s) * butterworthHighpass (s);
}
} // namespace

TEST (ModernSVFilterLR4WetDrySplit, AcceptsFrequenciesLikeTheSplit)
{
    ModernSVFilterLR4WetDrySplit own;
    EXPECT_EQ (own.getName(), "ModernSVFilterLR4WetDrySplit");
    EXPECT_EQ (own.getSpec()->numChannels, 2);
    EXPECT_EQ (own.getSpec()->sampleRate, 44100.0);

    ModernSVFilterLR4WetDrySplit split (makeSpec (48000.0), 10.0f);
    // The requested 10 Hz is raised to 30 Hz; the infinite request below ends at 1000 Hz.
    EXPECT_EQ (split.getFrequency(), 30.0f);
    split.setFrequency (std::numeric_limits<float>::infinity());
    EXPECT_EQ (split.getFrequency(), 1000.0f);

    // The same sections as the three-way crossover's split.
    ModernSVFilterLR4Split<float> reference (makeSpec (48000.0), 1000.0f);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ (split.sections[i].coefficients, reference.sections[i].coefficients);
}

TEST (ModernSVFilterWetDryThreeWayCrossover, TuningResetAndBands)
{
    const double rate = 48000.0;
    ModernSVFilterWetDryThreeWayCrossover x (makeSpec (rate));
    EXPECT_EQ (x.getName(), "ModernSVFilterWetDryThreeWayCrossover");
    for (const auto& buffer : x.workBuffers)
    {
        EXPECT_EQ (buffer.getNumChannels(), 2);
        EXPECT_EQ (buffer.getNumSamples(), blockSize);
    }

    x.setSplitFrequencies (88.3);
    EXPECT_EQ (x.lowSplit.getFrequency(), 88.3f);
    EXPECT_EQ (x.upperSplit.getFrequency(), 2500.0f);
    EXPECT_EQ (x.compensationSplit.getFrequency(), 2500.0f);
    // The change is about 1.8e-5 Hz, more than two float steps at 88.3, so rounding alone would
    // not hide it. The frequency has to stay at exactly 88.3f, which shows that so small a retune
    // is ignored.
    x.setSplitFrequencies (88.3 * (1.0 + 2e-7));
    EXPECT_EQ (x.getLowHz(), 88.3f);

    // Stereo and mono blocks: bands are the Linkwitz-Riley products and sum to an allpass.
    for (const int channels : { 2, 1 })
        for (const double hz : logFrequencies (20.0, rate / 8.0, 10))
        {
            x.reset();
            // Keep the length a multiple of blockSize: 20480 is 320 blocks of 64, and the copy
            // below takes whole blocks only.
            const auto input = cosine (hz, rate, 20480);
            std::vector<double> low, mid, high, sum;
            std::vector<float> a (blockSize), b (blockSize);
            for (std::size_t start = 0; start < input.size(); start += blockSize)
            {
                std::copy (input.begin() + long (start), input.begin() + long (start + blockSize), a.begin());
                b = a;
                float* data[2] = { a.data(), b.data() };
                const auto bands = x.process (DspBuffer (data, channels, blockSize));
                for (int i = 0; i < blockSize; ++i)
                {
                    // Reads the last active channel: the right one for stereo, the only one for
                    // mono.
                    const int c = channels - 1;
                    low.push_back (bands.low.getReadPointer (c)[i]);
                    mid.push_back (bands.mid.getReadPointer (c)[i]);
                    high.push_back (bands.high.getReadPointer (c)[i]);
                    sum.push_back (double (bands.low.getReadPointer (c)[i]) + bands.mid.getReadPointer (c)[i] + bands.high.getReadPointer (c)[i]);
                }
            }
            // Mid and high both pass the 2500 Hz split, whose halves sum to this allpass. The low
            // band must carry the same phase shift, or the three bands would not add up to a flat
            // magnitude.
            const cd allpassHigh = lr4Low (hz, 2500.0, rate) + lr4High (hz, 2500.0, rate);
            EXPECT_LT (responseErrorDb (fitResponse (low, hz, rate, 12000), lr4Low (hz, 88.3, rate) * allpassHigh), 0.05) << hz;
            EXPECT_LT (responseErrorDb (fitResponse (mid, hz, rate, 12000), lr4High (hz, 88.3, rate) * lr4Low (hz, 2500.0, rate)), 0.05) << hz;
            EXPECT_LT (responseErrorDb (fitResponse (high, hz, rate, 12000), lr4High (hz, 88.3, rate) * lr4High (hz, 2500.0, rate)), 0.05) << hz;
            EXPECT_NEAR (decibels (fitResponse (sum, hz, rate, 12000)), 0.0, 0.01) << hz;
        }

    x.reset();
    for (const auto& buffer : x.workBuffers)
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_EQ (buffer.getReadPointer (c)[i], 0.0f);
    for (const auto* split : { &x.lowSplit, &x.upperSplit, &x.compensationSplit })
        for (const auto& s : split->sections)
            EXPECT_TRUE (s.s1 == 0.0f && s.s2 == 0.0f && s.laneS1[0] == 0.0f && s.laneS2[1] == 0.0f);
    EXPECT_EQ (x.lowSplit.getFrequency(), 88.3f); // reset keeps the tuning
}

} // namespace wet_dry_crossover_test
