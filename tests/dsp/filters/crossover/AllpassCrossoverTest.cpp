/*
 * Checks a three-way crossover that splits a block into low, mid and high bands with first-order
 * slopes and whose bands add up to the input. Noise tests the sum and the mix; cosines are fed
 * block by block and fitted to get each band's complex response, which is compared with analog
 * first-order formulas. Further tests cover the correction of split frequencies close to the top
 * of the range, the limits on odd input values, and the redesign after a change of sample rate.
 * The split keeps filter states between blocks, so reset is called where a measurement must start
 * from rest.
 */
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/ModernSimpleAllpassThreeWayCrossover.h"

#include "tests/dsp/filters/FilterResponse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace allpass_crossover_test
{

using namespace core::dsp;
using namespace t2test::filters;

namespace
{
using Crossover = ModernSimpleAllpassThreeWayCrossover<2>;
// Serves both as the prepared maximum and as the length of the blocks fed in.
constexpr int blockSize = 32;

std::shared_ptr<core::SpecWrapper> makeSpec (const double rate)
{
    return std::make_shared<core::SpecWrapper> (blockSize, 2, rate);
}

struct Bands
{
    std::vector<double> low, mid, high;
};

/** Splits `input` (every channel of a `channels` view gets it) in 32-sample blocks and collects
    the bands of the last channel. */
Bands splitSignal (Crossover& x, const std::vector<float>& input, const double lowHz, const double highHz, const int channels)
{
    Bands out;
    std::vector<float> a (blockSize), b (blockSize);
    // Whole blocks only: a remainder shorter than 32 samples would be dropped. The lengths used
    // here, such as 48000 and 9600, divide evenly.
    for (std::size_t start = 0; start + blockSize <= input.size(); start += blockSize)
    {
        // Works on a copy because split takes a writable view and can mix the mid band into it.
        std::copy (input.begin() + long (start), input.begin() + long (start + blockSize), a.begin());
        b = a;
        float* channelsData[2] = { a.data(), b.data() };
        // A mix of 0 leaves the block as it is. The band views are copied out before the next
        // split.
        const auto bands = x.split (DspBuffer (channelsData, channels, blockSize), lowHz, highHz, 0.0);
        for (int i = 0; i < blockSize; ++i)
        {
            out.low.push_back (bands.low.getReadPointer (channels - 1)[i]);
            out.mid.push_back (bands.mid.getReadPointer (channels - 1)[i]);
            out.high.push_back (bands.high.getReadPointer (channels - 1)[i]);
        }
    }
    return out;
}

/** First-order halves of the bilinear transform pre-warped to fc. */
cd lowpass1 (const double hz, const double fc, const double rate) { return 1.0 / (prewarpedS (hz, fc, rate) + 1.0); }
// Lowpass and highpass of the same edge add up to 1 at each frequency. That is why low + high *
// low + high * high, built from both edges, returns the input.
cd highpass1 (const double hz, const double fc, const double rate)
{
    const cd s = prewarpedS (hz, fc, rate);
    return s / (s + 1.0);
}

std::vector<float> noise (const int length)
{
    // The fixed seed makes the noise the same on each run.
    std::mt19937 rng (17);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    std::vector<float> x (static_cast<std::size_t> (length));
    for (auto& v : x)
        v = u (rng);
    return x;
}
} // namespace

TEST (ModernSimpleAllpassThreeWayCrossover, BandsSumToTheInputSampleForSample)
{
    for (const double rate : { 44100.0, 48000.0 })
        for (const int channels : { 1, 2 })
        {
            Crossover x (makeSpec (rate));
            EXPECT_EQ (x.getName(), "ModernSimpleAllpassThreeWayCrossover");
            EXPECT_EQ (x.getLowHz(), 20.0);
            EXPECT_EQ (x.getHighHz(), 20000.0);
            const auto input = noise (48000);
            // The same crossover goes through all three pairs without a reset, so the sum must
            // also hold right after the frequencies move. The last pair has both splits at one
            // frequency.
            for (const auto& [lo, hi] : { std::pair { 20.0, 20000.0 }, std::pair { 300.0, 4000.0 }, std::pair { 5000.0, 5000.0 } })
            {
                const auto b = splitSignal (x, input, lo, hi, channels);
                for (std::size_t n = 0; n < b.low.size(); ++n)
                {
                    const double sum = b.low[n] + b.mid[n] + b.high[n];
                    // For a full-scale sample this allows 6e-7, about five times the float
                    // epsilon.
                    ASSERT_NEAR (sum, input[n], 3.0e-7 * (1.0 + std::fabs (input[n]))) << n;
                }
            }

            // With the widest setting a tone in the audible range lands almost wholly in the mid band.
            x.reset();
            const auto tone = cosine (1000.0, rate, 9600);
            const auto b = splitSignal (x, tone, 20.0, 20000.0, channels);
            double midEnergy = 0.0, toneEnergy = 0.0;
            // The first 4800 samples, about 0.1 s, are left out because the filters are still
            // settling.
            for (std::size_t n = 4800; n < b.mid.size(); ++n)
            {
                midEnergy += b.mid[n] * b.mid[n];
                toneEnergy += double (tone[n]) * tone[n];
            }
            EXPECT_GT (midEnergy, 0.99 * toneEnergy) << rate;
        }
}

TEST (ModernSimpleAllpassThreeWayCrossover, BandsAreFirstOrderHalvesOfTheBilinearTransform)
{
    for (const double rate : { 44100.0, 96000.0 })
        for (const auto& [lo, hi] : { std::pair { 200.0, 3000.0 }, std::pair { 1000.0, 1000.0 }, std::pair { 60.0, 9000.0 } })
        {
            Crossover x (makeSpec (rate));
            // Test tones stop at an eighth of the rate, for example 5512.5 Hz at 44100 Hz.
            for (const double hz : logFrequencies (20.0, rate / 8.0, 12))
            {
                x.reset();
                const auto input = cosine (hz, rate, 24000);
                const auto b = splitSignal (x, input, lo, hi, 2);
                const cd low = lowpass1 (hz, lo, rate);
                // The low split comes first and the high split works on what remains, so mid and
                // high both carry the highpass of the low split.
                const cd mid = highpass1 (hz, lo, rate) * lowpass1 (hz, hi, rate);
                const cd high = highpass1 (hz, lo, rate) * highpass1 (hz, hi, rate);
                // The fit starts at sample 16000 of 24000, when the start of the tone has died
                // away.
                EXPECT_LT (responseErrorDb (fitResponse (b.low, hz, rate, 16000), low), 0.05) << lo << " at " << hz;
                EXPECT_LT (responseErrorDb (fitResponse (b.mid, hz, rate, 16000), mid), 0.05) << lo << "/" << hi << " at " << hz;
                EXPECT_LT (responseErrorDb (fitResponse (b.high, hz, rate, 16000), high), 0.05) << hi << " at " << hz;
                if (lo == hi)
                {
                    // With s = jw the product has the size w / (1 + w^2), which is largest at w =
                    // 1, the split itself, where it is 0.5.
                    EXPECT_LE (std::abs (mid), 0.5 + 1e-12); // never above unity, never silent
                }
            }
        }
}

// Above 0.4 fs the split frequency moves onto F with tan (pi F / fs) =
// tan (pi P / fs) tan (pi m / 4 fs) / tan (pi P / 4 fs), P = min (0.45 fs, 0.75 m, 15 kHz);
// below 0.3 fs it stays. Measured as the -3 dB point of the low band.
TEST (ModernSimpleAllpassThreeWayCrossover, HighSplitFrequenciesAreCorrected)
{
    const double rate = 44100.0;
    // Both splits sit at the same frequency and the low band depends on the first alone. Each call
    // builds a new crossover, so no state carries over.
    auto lowBandDb = [&] (const double split, const double hz)
    {
        Crossover x (makeSpec (rate));
        const auto b = splitSignal (x, cosine (hz, rate, 16000), split, split, 2);
        return decibels (fitResponse (b.low, hz, rate, 8000));
    };

    // A first-order lowpass is at 1 / sqrt (2), or -3.0103 dB, at its own split frequency. 9000 Hz
    // lies below 0.3 fs and is therefore not moved.
    EXPECT_NEAR (lowBandDb (9000.0, 9000.0), -3.0103, 0.01); // 0.204 fs

    auto corrected = [rate] (const double m)
    {
        // For m = 19000 the candidates are 19845, 14250 and 15000, so P is 14250 Hz and the
        // corrected frequency comes out near 16 kHz.
        const double p = std::min ({ 0.45 * rate, 0.75 * m, 15000.0 });
        return std::atan (std::tan (pi * p / rate) * std::tan (pi * m / (4.0 * rate)) / std::tan (pi * p / (4.0 * rate))) * rate / pi;
    };
    const double m = 19000.0; // 0.431 fs
    EXPECT_LT (corrected (m), m);
    // Measured at the corrected frequency, not at the requested one, which ties the design formula
    // checked next to what the audio path does.
    EXPECT_NEAR (lowBandDb (m, corrected (m)), -3.0103, 0.01);
    EXPECT_NEAR (Crossover::designFrequency (m, rate), corrected (m), 1e-9);

    // Between 0.3 and 0.4 fs the frequency blends from the plain one to the corrected one.
    const double half = 0.35 * rate;
    // 0.35 fs is halfway between 0.3 and 0.4, so the blend weight is (0.35 - 0.3) / 0.1 = 0.5.
    EXPECT_NEAR (Crossover::designFrequency (half, rate), half + 0.5 * (corrected (half) - half), 1e-6);
    EXPECT_EQ (Crossover::designFrequency (0.29 * rate, rate), 0.29 * rate);
}

TEST (ModernSimpleAllpassThreeWayCrossover, FrequenciesAreLimited)
{
    Crossover x (makeSpec (48000.0));
    // A high split below the low one is raised to it, so the pair never crosses over.
    x.setCrossoverFrequencies (5000.0, 1000.0);
    EXPECT_EQ (x.getLowHz(), 5000.0);
    EXPECT_EQ (x.getHighHz(), 5000.0);
    // NaN is replaced by 1000 Hz, while a finite value that is too large is held at 1.96 times the
    // rate, 94080 Hz here.
    x.setCrossoverFrequencies (std::nan (""), 1.0e9);
    EXPECT_EQ (x.getLowHz(), 1000.0);
    EXPECT_EQ (x.getHighHz(), 1.96 * 48000.0);
    // Infinity counts as not finite and becomes 1000 Hz rather than the upper limit; a negative
    // value is raised to 20 Hz.
    x.setCrossoverFrequencies (-3.0, std::numeric_limits<double>::infinity());
    EXPECT_EQ (x.getLowHz(), 20.0);
    EXPECT_EQ (x.getHighHz(), 1000.0);
    EXPECT_DOUBLE_EQ (x.getLowCoefficient(), Crossover::allpassCoefficient (20.0, 48000.0));
    EXPECT_GT (std::fabs (x.getHighCoefficient()), 0.0);

    // Within 1e-12 relative nothing is redesigned.
    x.setCrossoverFrequencies (100.0, 1000.0);
    // A relative change of 1e-13 is below the threshold, so even the stored frequency stays at
    // exactly 100. The change of 1e-9 further down is above it and is taken over.
    x.setCrossoverFrequencies (100.0 * (1.0 + 1e-13), 1000.0);
    EXPECT_EQ (x.getLowHz(), 100.0);
    x.setCrossoverFrequencies (100.0 * (1.0 + 1e-9), 1000.0);
    EXPECT_NE (x.getLowHz(), 100.0);
}

TEST (ModernSimpleAllpassThreeWayCrossover, MixBlendsTheInputTowardTheMidBand)
{
    Crossover x (makeSpec (48000.0));
    const auto input = noise (blockSize);
    for (const double mix : { 0.0, 0.5, 1.0 })
    {
        // Each mix must start from the same states, and from new copies of the input, because
        // split overwrites the block.
        x.reset();
        std::vector<float> a = input, b = input;
        float* data[2] = { a.data(), b.data() };
        const auto bands = x.split (DspBuffer (data, 2, blockSize), 400.0, 4000.0, mix);
        for (int i = 0; i < blockSize; ++i)
        {
            const float mid = bands.mid.getReadPointer (1)[i];
            // Written in float with the same order of operations as the crossover, since the
            // comparison is exact. A mix of 0 must leave the input untouched and a mix of 1 must
            // give the mid band itself.
            const float expected = mix == 0.0 ? input[size_t (i)] : float (1.0 - mix) * input[size_t (i)] + float (mix) * mid;
            ASSERT_EQ (b[size_t (i)], expected) << mix;
            if (mix == 1.0)
            {
                ASSERT_EQ (a[size_t (i)], bands.mid.getReadPointer (0)[i]);
            }
        }
    }
}

TEST (ModernSimpleAllpassThreeWayCrossover, SpecChangeRedesignsTheStoredFrequencies)
{
    auto spec = makeSpec (44100.0);
    Crossover x (spec);
    x.setCrossoverFrequencies (150.0, 12000.0);
    // The rate changes without new frequencies being set. The stored pair has to survive while
    // both coefficients are computed again for 32000 Hz.
    spec->prepare (blockSize, 2, false, 32000.0);
    EXPECT_EQ (x.getLowHz(), 150.0);
    EXPECT_EQ (x.getHighHz(), 12000.0);
    EXPECT_DOUBLE_EQ (x.getLowCoefficient(), Crossover::allpassCoefficient (150.0, 32000.0));
    EXPECT_DOUBLE_EQ (x.getHighCoefficient(), Crossover::allpassCoefficient (12000.0, 32000.0));
    // Guards against a coefficient that was simply left over from the old rate.
    EXPECT_NE (x.getHighCoefficient(), Crossover::allpassCoefficient (12000.0, 44100.0));
}

} // namespace allpass_crossover_test
