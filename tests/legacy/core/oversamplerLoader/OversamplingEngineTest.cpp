// The first edition's oversampling engine: its modes, quality table and preparation, and the
// delays of its resamplers measured with impulses (never taken from what they report).

#include "legacy/core/SpecWrapper.h"
#include "legacy/core/oversamplerLoader/OversamplingEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace oversampler_loader_oversampling_engine_test
{

namespace
{
using tessel2_legacy_core::SpecWrapper;
using tessel2_legacy_core::oversamplerLoader::OversamplingEngine;

std::shared_ptr<SpecWrapper> specAt (double rate, int block, int channels = 2)
{
    auto spec = std::make_shared<SpecWrapper>();
    spec->update (rate, block, channels);
    return spec;
}

/** Runs `totalIn` input samples (a unit impulse at 0, zeros after) through `resampler` in calls of
    `block` inputs, checking that every call returns exactly `block x ratio` outputs. */
std::vector<double> impulseThrough (r8brain::Resampler& resampler, int block, double ratio, int totalIn)
{
    std::vector<double> input (static_cast<std::size_t> (block), 0.0);
    std::vector<double> output;
    resampler.clear();
    for (int start = 0; start < totalIn; start += block)
    {
        std::fill (input.begin(), input.end(), 0.0);
        if (start == 0)
            input[0] = 1.0;
        const double* converted = nullptr;
        const int count = resampler.process (input.data(), block, converted);
        EXPECT_EQ (count, static_cast<int> (block * ratio));
        output.insert (output.end(), converted, converted + count);
    }
    resampler.clear();
    return output;
}

/** The centre of symmetry of a linear-phase response: its energy centroid. */
double centreOf (const std::vector<double>& h)
{
    double weighted = 0.0, energy = 0.0;
    for (std::size_t k = 0; k < h.size(); ++k)
    {
        weighted += static_cast<double> (k) * h[k] * h[k];
        energy += h[k] * h[k];
    }
    return weighted / energy;
}

/** The response is symmetric about `centre` (relative to its peak). */
void expectSymmetricAbout (const std::vector<double>& h, int centre)
{
    double peak = 0.0;
    for (const double x : h)
        peak = std::max (peak, std::abs (x));
    for (int j = 1; j <= centre && centre + j < static_cast<int> (h.size()); ++j)
        ASSERT_NEAR (h[static_cast<std::size_t> (centre - j)], h[static_cast<std::size_t> (centre + j)], 1.0e-9 * peak) << j;
}

/** Kaiser's estimate of a linear-phase FIR's length for the attenuation and the transition
    band (a fraction of the lower rate's Nyquist frequency), N - 1, in samples of that rate. */
double kaiserOrder (double attenuationDb, double transitionFraction)
{
    const double deltaOmega = std::numbers::pi * transitionFraction;
    return (attenuationDb - 7.95) / (2.285 * deltaOmega);
}

TEST (LegacyOversamplingEngine, FactorZeroIsTheHalfBandPassThroughInEveryMode)
{
    for (const int mode : { 0, 1, 2 })
    {
        SCOPED_TRACE (mode);
        OversamplingEngine engine ({ specAt (48000.0, 256), 0, mode, 1 });
        EXPECT_EQ (engine.getMode(), 0);
        EXPECT_TRUE (engine.isReady());
        ASSERT_NE (engine.stereoOversampler, nullptr);
        ASSERT_NE (engine.monoOversampler, nullptr);
        EXPECT_EQ (engine.stereoOversampler->getFactorLog2(), 0);
        EXPECT_EQ (engine.stereoOversampler->getNumChannels(), 2);
        EXPECT_EQ (engine.monoOversampler->getNumChannels(), 1);
        EXPECT_TRUE (engine.stereoOversampler->isFirMode());
        EXPECT_EQ (engine.getLatencyInSamples(), 0);
        EXPECT_EQ (engine.getUpsamplingLatency(), 0.0);
        EXPECT_EQ (engine.getDownsamplingLatency(), 0.0);
        EXPECT_EQ (engine.upsamplers[0], nullptr);
        EXPECT_EQ (engine.getName(), "oversampler");
    }
}

TEST (LegacyOversamplingEngine, ModeOneBuildsNothingAndReportsNoDelay)
{
    OversamplingEngine engine ({ specAt (48000.0, 256), 2, 1, 0 });
    EXPECT_EQ (engine.getMode(), 1);
    EXPECT_EQ (engine.stereoOversampler, nullptr);
    EXPECT_EQ (engine.upsamplers[0], nullptr);
    EXPECT_EQ (engine.getLatencyInSamples(), 0);
    engine.reset();
}

TEST (LegacyOversamplingEngine, QualitySevenBehavesAsQualityOne)
{
    const auto spec = specAt (44100.0, 64);
    OversamplingEngine seven ({ spec, 2, 2, 7 });
    OversamplingEngine one ({ spec, 2, 2, 1 });
    OversamplingEngine zero ({ spec, 2, 2, 0 });
    EXPECT_EQ (seven.getLatencyInSamples(), one.getLatencyInSamples());
    EXPECT_NE (seven.getLatencyInSamples(), zero.getLatencyInSamples());
    const auto a = impulseThrough (*seven.upsamplers[0], 64, 4.0, 2048);
    const auto b = impulseThrough (*one.upsamplers[0], 64, 4.0, 2048);
    EXPECT_EQ (a, b);
    const auto c = impulseThrough (*seven.downsamplers[1], 256, 0.25, 8192);
    const auto d = impulseThrough (*one.downsamplers[1], 256, 0.25, 8192);
    EXPECT_EQ (c, d);
}

TEST (LegacyOversamplingEngine, PreparingAgainRebuildsTheResamplersAndEmptiesTheFifos)
{
    const auto spec = specAt (48000.0, 128);
    OversamplingEngine engine ({ spec, 3, 2, 0 });
    const auto* up = engine.upsamplers[0].get();
    const auto* down = engine.downsamplers[1].get();
    const double samples[4] = { 1.0, 2.0, 3.0, 4.0 };
    for (auto* fifo : { &engine.upFifo[0], &engine.upFifo[1], &engine.downFifo[0], &engine.downFifo[1] })
        ASSERT_EQ (fifo->push (samples, 4), 4);
    engine.specChanged();
    EXPECT_NE (engine.upsamplers[0].get(), up);
    EXPECT_NE (engine.downsamplers[1].get(), down);
    for (const auto* fifo : { &engine.upFifo[0], &engine.upFifo[1], &engine.downFifo[0], &engine.downFifo[1] })
    {
        EXPECT_EQ (fifo->getFill(), 0);
        EXPECT_EQ (fifo->getReadIndex(), 0);
        EXPECT_EQ (fifo->getWriteIndex(), 0);
    }
    // The sizes follow the block: max(2 v, M + v) up, max(2 block, D + block) down.
    const int v = 128 * 8;
    EXPECT_EQ (engine.upFifo[0].getCapacity(), std::max (2 * v, engine.upsamplers[0]->getMaxOutLen (128) + v));
    EXPECT_EQ (engine.downFifo[0].getCapacity(), std::max (2 * 128, engine.downsamplers[0]->getMaxOutLen (v) + 128));
    EXPECT_EQ (engine.oversampledBuffer.getNumSamples(), v);
    EXPECT_EQ (engine.doubleBuffer.getNumSamples(), v);
    // Reset empties them too.
    ASSERT_EQ (engine.upFifo[1].push (samples, 4), 4);
    engine.reset();
    EXPECT_EQ (engine.upFifo[1].getFill(), 0);
}

TEST (LegacyOversamplingEngine, AFactorAbove3BuildsEightfold)
{
    OversamplingEngine engine ({ specAt (44100.0, 64), 5, 2, 0 });
    EXPECT_EQ (engine.getFactorLog2(), 3u);
    EXPECT_EQ (engine.getFactor(), 8);
    EXPECT_DOUBLE_EQ (engine.upsamplers[0]->getDestinationRate(), 8 * 44100.0);
}

struct DelayCase
{
    double rate;
    std::uint64_t factorLog2;
};

class LegacyResamplerDelays : public ::testing::TestWithParam<DelayCase>
{
};

TEST_P (LegacyResamplerDelays, AreWhatImpulsesMeasureAndWithinTheBudget)
{
    const auto [rate, factorLog2] = GetParam();
    constexpr int largestBlock = 2048;
    const int f = 1 << factorLog2;
    for (const int channels : { 1, 2 })
    {
        SCOPED_TRACE (testing::Message() << channels << " channels");
        OversamplingEngine engine ({ specAt (rate, largestBlock, channels), factorLog2, 2, 0 });
        const double u = engine.upsamplers[0]->getLatencyInOutputSamples();
        const double d = engine.downsamplers[0]->getLatencyInInputSamples();
        ASSERT_EQ (std::fmod (u, f), 0.0);
        ASSERT_EQ (std::fmod (d, f), 0.0);
        const int e = engine.getLatencyInSamples();
        EXPECT_EQ (engine.getUpsamplingLatency(), u / f);
        EXPECT_EQ (engine.getDownsamplingLatency(), d / f);
        // Within 10 % of Kaiser's minimum for the round trip at quality 0 (0.5 %, 200 dB).
        EXPECT_LE (e, 1.1 * kaiserOrder (200.0, 0.005));

        // The up path's span covers its response; the down path's too (in base samples).
        const int span = static_cast<int> (2 * (u + d) / f) + 64;
        for (const int block : { 1, 17, 512, largestBlock })
        {
#ifdef T2_SANITIZED
            // Under the sanitizers the block sizes are shared out: single samples and 512 for
            // one channel, 17 and the largest block for two.
            if ((block == 1 || block == 512) != (channels == 1))
                continue;
#endif
            SCOPED_TRACE (testing::Message() << "blocks of " << block);
            const int total = (span / block + 1) * block;
            for (int c = 0; c < channels; ++c)
            {
                SCOPED_TRACE (testing::Message() << "channel " << c);
                const auto up = impulseThrough (*engine.upsamplers[c], block, f, total);
                EXPECT_NEAR (centreOf (up), u, 1.0e-6 * u);
                expectSymmetricAbout (up, static_cast<int> (u));

                const auto down = impulseThrough (*engine.downsamplers[c], block * f, 1.0 / f, total * f);
                EXPECT_NEAR (centreOf (down) * f, d, 1.0e-6 * d);
                expectSymmetricAbout (down, static_cast<int> (d) / f);

                // Up and then down: the impulse comes out E base samples late.
                auto& upR = *engine.upsamplers[c];
                auto& downR = *engine.downsamplers[c];
                upR.clear();
                downR.clear();
                std::vector<double> in (static_cast<std::size_t> (block), 0.0), trip;
                for (int start = 0; start < total; start += block)
                {
                    std::fill (in.begin(), in.end(), 0.0);
                    if (start == 0)
                        in[0] = 1.0;
                    const double* high = nullptr;
                    const int m = upR.process (in.data(), block, high);
                    ASSERT_EQ (m, block * f);
                    const double* low = nullptr;
                    const int n = downR.process (high, m, low);
                    ASSERT_EQ (n, block);
                    trip.insert (trip.end(), low, low + n);
                }
                const auto peak = std::max_element (trip.begin(), trip.end(),
                                                    [] (double a, double b) { return std::abs (a) < std::abs (b); });
                EXPECT_EQ (peak - trip.begin(), e);
                // A band-limited impulse: its peak is about the pass band's share of the band.
                EXPECT_NEAR (*peak, 0.995, 3.0e-3);
                EXPECT_NEAR (centreOf (trip), e, 1.0e-6 * e);
                upR.clear();
                downR.clear();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P (RatesAndFactors, LegacyResamplerDelays,
                          ::testing::Values (DelayCase { 44100.0, 2 }, DelayCase { 48000.0, 2 }, DelayCase { 96000.0, 2 },
                                             DelayCase { 44100.0, 3 }, DelayCase { 48000.0, 3 }, DelayCase { 96000.0, 3 }),
                          [] (const auto& info) {
                              return std::to_string (static_cast<int> (info.param.rate)) + "Hz_" + std::to_string (1 << info.param.factorLog2) + "x";
                          });
} // namespace

} // namespace oversampler_loader_oversampling_engine_test
