#include "dsp/resampling/oversampling/FirHalfBandFilter.h"
#include "dsp/resampling/resampler/FirFilterCache.h"
#include "dsp/resampling/resampler/FirLowpassKernel.h"
#include "dsp/resampling/resampler/HalfBandCascadeResampler.h"

#include "tests/dsp/resampling/oversampling/SpectrumProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <random>
#include <span>
#include <vector>

namespace fir_lowpass_kernel_test
{

namespace
{
using core::dsp::resampling::FirFilterCache;
using core::dsp::resampling::FirLowpassKernel;
using core::dsp::resampling::FirLowpassSpec;

// The amplitude response of a symmetric kernel, summed term by term with the library cosine.
double amplitude (std::span<const double> h, double cyclesPerSample)
{
    const auto n = static_cast<int> (h.size());
    const int middle = (n - 1) / 2;
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += h[static_cast<std::size_t> (i)] * std::cos (2.0 * std::numbers::pi * cyclesPerSample * (i - middle));
    return sum;
}

// The worst attenuation (dB below `gain`) from `from` to `to` (cycles per sample), `perLobe`
// points per 1/N.
double worstAttenuation (std::span<const double> h, double gain, double from, double to, int perLobe)
{
    const double step = 1.0 / (static_cast<double> (h.size()) * perLobe);
    double peak = 0.0;
    for (double f = from; f <= to; f += step)
        peak = std::max (peak, std::abs (amplitude (h, f)));
    peak = std::max (peak, std::abs (amplitude (h, to)));
    return -t2test::decibels (peak / gain);
}

void expectSymmetricWithGain (std::span<const double> h, double gain)
{
    ASSERT_EQ (h.size() % 2, 1u);
    for (std::size_t i = 0; i < h.size() / 2; ++i)
        ASSERT_EQ (h[i], h[h.size() - 1 - i]) << "tap " << i;
    EXPECT_NEAR (std::accumulate (h.begin(), h.end(), 0.0), gain, 1e-12);
}

struct HalfBandCase
{
    bool interpolating;
    double transition;
    double attenuationDb;
};

// The FIR half-band stages of the oversampler: stage 0, then stages 1 to 3 (the last decimator
// raised from 45 dB to 49 dB).
const HalfBandCase halfBandCases[] = {
    { true, 0.05, 90.0 }, { false, 0.06, 75.0 }, { true, 0.1, 80.0 }, { false, 0.12, 65.0 },
    { true, 0.1, 70.0 },  { false, 0.12, 55.0 }, { true, 0.1, 60.0 }, { false, 0.12, 49.0 },
};
} // namespace

TEST (FirHalfBandDesign, EveryStageMeetsItsStopBandWithHalfGainAtAQuarterOfItsRate)
{
    for (const auto& c : halfBandCases)
    {
        SCOPED_TRACE (testing::Message() << (c.interpolating ? "interpolator" : "decimator") << " t=" << c.transition
                                         << " A=" << c.attenuationDb);
        const core::dsp::FirHalfBandFilter filter (c.interpolating, c.transition, c.attenuationDb);
        const auto h = filter.getKernel().getCoefficients();
        const double gain = c.interpolating ? 2.0 : 1.0;
        expectSymmetricWithGain (h, gain);
        EXPECT_EQ (filter.getLatency(), static_cast<int> (h.size() - 1) / 2);

        // The stop band begins at (0.25 + t/2) of the stage's faster rate.
        EXPECT_GE (worstAttenuation (h, gain, 0.25 + c.transition / 2.0, 0.5, 16), c.attenuationDb);
        // Within the ripple the attenuation allows.
        EXPECT_NEAR (amplitude (h, 0.25) / amplitude (h, 0.0), 0.5, std::pow (10.0, -c.attenuationDb / 20.0));

        // The bisection converges to a transition of t either side of a quarter of the rate; the
        // length stays close to what Kaiser's estimate asks for that width.
        EXPECT_LE (static_cast<double> (h.size()), 1.05 * t2test::kaiserLength (c.attenuationDb, c.transition) + 2.0);
        EXPECT_LE (filter.getDesignCount(), 18);
    }
}

TEST (FirLowpassKernel, ResamplerStagesReachTwoHundredDecibelsFromTheLowerNyquistFrequency)
{
    struct Case
    {
        double transitionPercent;
        int stage;
    };
    // 2 % (the normal quality) on every stage of 8x, and the first stage of 0.5 % (the finest).
    for (const Case c : { Case { 2.0, 0 }, Case { 2.0, 1 }, Case { 2.0, 2 }, Case { 0.5, 0 } })
    {
        SCOPED_TRACE (testing::Message() << c.transitionPercent << " % stage " << c.stage);
        const auto spec = core::dsp::resampling::HalfBandCascadeResampler::stageSpec (c.stage, true, c.transitionPercent, 200.0);
        const auto kernel = FirFilterCache::getLowpass (spec);
        const auto h = kernel->getCoefficients();
        expectSymmetricWithGain (h, 2.0);

        // In cycles per sample of the stage's faster rate, 2^(s+1) times the lower rate.
        const double rate = std::ldexp (1.0, c.stage + 1);
        const double stopBand = (std::ldexp (1.0, c.stage) - 0.5) / rate;
        const double passBand = (1.0 - c.transitionPercent / 100.0) * 0.5 / rate;
        const double lobe = 1.0 / static_cast<double> (h.size());
        // The side lobes nearest the edge are the largest; the rest of the band more coarsely
        // where the kernel is short enough for it.
        EXPECT_GE (worstAttenuation (h, 2.0, stopBand, std::min (0.5, stopBand + 40.0 * lobe), 8), 200.0);
        if (h.size() < 4000)
        {
            EXPECT_GE (worstAttenuation (h, 2.0, stopBand, 0.5, 2), 200.0);
        }
        EXPECT_NEAR (amplitude (h, passBand * 0.5) / 2.0, 1.0, 1e-9);
        EXPECT_LE (static_cast<double> (h.size()), 1.05 * t2test::kaiserLength (200.0, stopBand - passBand) + 2.0);
    }
}

TEST (FirFilterCache, EqualRequestsShareOneKernel)
{
    FirLowpassSpec spec;
    spec.stopBandStart = 0.6;
    spec.transitionPercent = 25.0;
    spec.attenuationDb = 70.0;
    const auto first = FirFilterCache::getLowpass (spec);
    const auto second = FirFilterCache::getLowpass (spec);
    EXPECT_EQ (first.get(), second.get());

    spec.gain = 2.0;
    const auto other = FirFilterCache::getLowpass (spec);
    EXPECT_NE (other.get(), first.get());
    EXPECT_NEAR (std::accumulate (other->getCoefficients().begin(), other->getCoefficients().end(), 0.0), 2.0, 1e-12);
}

TEST (FirLowpassKernel, AmplitudesAtManyFrequenciesEqualTheOneFrequencyResponseBitForBit)
{
    // The design's checks evaluate many frequencies at once; each must equal amplitudeOf exactly
    // (a design decided on other figures would be another kernel).
    std::mt19937 generator (3);
    std::uniform_real_distribution<double> uniform (-1.0, 1.0), frequency (0.0, 0.5);
    for (const int taps : { 1, 3, 65, 129, 1001 })
        for (const std::size_t count : { std::size_t { 1 }, std::size_t { 7 }, std::size_t { 8 }, std::size_t { 19 } })
        {
            SCOPED_TRACE (testing::Message() << taps << " taps, " << count << " frequencies");
            std::vector<double> h (static_cast<std::size_t> (taps));
            for (auto& v : h)
                v = uniform (generator);
            std::vector<double> f (count), got (count, -1.0);
            for (auto& v : f)
                v = frequency (generator);
            f[0] = 0.0;
            FirLowpassKernel::amplitudesOf (h, f, got);
            for (std::size_t i = 0; i < count; ++i)
                EXPECT_EQ (got[i], FirLowpassKernel::amplitudeOf (h, f[i])) << "at " << f[i];
        }
}

TEST (FirFilterCache, ASharedDesignEqualsAFreshOneBitForBit)
{
    FirFilterCache::clear();
    for (const double transitionPercent : { 2.0, 16.0 })
    {
        const auto spec = core::dsp::resampling::HalfBandCascadeResampler::stageSpec (0, true, transitionPercent, 200.0);
        const auto shared = FirFilterCache::getLowpass (spec);
        EXPECT_EQ (FirFilterCache::getLowpass (spec).get(), shared.get());
        const FirLowpassKernel fresh (spec);
        const auto a = shared->getCoefficients(), b = fresh.getCoefficients();
        EXPECT_TRUE (std::equal (a.begin(), a.end(), b.begin(), b.end())) << transitionPercent << " %";
        EXPECT_EQ (shared->getBeta(), fresh.getBeta());
        EXPECT_EQ (shared->getMeasuredAttenuationDb(), fresh.getMeasuredAttenuationDb());
    }
}

} // namespace fir_lowpass_kernel_test
