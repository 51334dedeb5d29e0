/*
 * Runs one peaking EQ stage in place on the first two channels of an oversampled block. process
 * picks one realisation for the whole block, reads the gain in dB for each channel, and hands the
 * samples to a biquad or a state-variable bell held by the engine. The biquad path redesigns
 * before it filters, because processBiquad reads the coefficients that updateBiquad leaves in the
 * same struct. Both loops work on local copies of their states and write them back after the last
 * sample, so consecutive blocks join up.
 */
#include "legacy/tessel/HighEq.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tessel2_legacy_tessel
{
bool HighEq::usesBiquad (std::uint64_t factorLog2, double oversampledRate) noexcept
{
    return factorLog2 == 0 && oversampledRate < 88200.0;
}

bool HighEq::approximatelyEqual (double a, double b) noexcept
{
    if (! std::isfinite (a) || ! std::isfinite (b))
        return a == b;
    const double difference = std::abs (a - b);
    return difference <= std::numeric_limits<double>::min()
           || difference <= std::max (std::abs (a), std::abs (b)) * std::numeric_limits<double>::epsilon();
}

void HighEq::updateBiquad (Biquad& biquad, double rate, double gainDb) noexcept
{
    // lastRate and lastGain are the key of the cached design; the sine, cosine and power below are
    // computed when one of them has moved.
    if (approximatelyEqual (rate, biquad.lastRate) && approximatelyEqual (gainDb, biquad.lastGain))
        return;
    biquad.lastRate = rate;
    biquad.lastGain = gainDb;

    // The centre is about 0.3665 of the rate, for example 16161.5 Hz at 44.1 kHz, so omega comes
    // out near 2.303 rad at any rate that puts fc at 20 Hz or more. Below that the angular
    // frequency is held at that of 20 Hz.
    const double fc = rate * 32323.0 / 88200.0;
    const double w = fc < 20.0 ? 125.66370614359172 : 2.0 * std::numbers::pi * std::min (0.45 * rate, fc);
    const double omega = w / rate;
    const double alpha = std::sin (omega) / 0.3964;
    const double A = std::pow (10.0, gainDb / 40.0);
    const double a0 = 1.0 + alpha / A;
    // Dividing by a0 here lets processBiquad take it as 1. At 0 dB A is 1, the b and a sets
    // coincide and the section passes its input.
    biquad.b0 = (1.0 + alpha * A) / a0;
    biquad.b1 = -2.0 * std::cos (omega) / a0;
    biquad.a1 = biquad.b1;
    biquad.b2 = (1.0 - alpha * A) / a0;
    biquad.a2 = (1.0 - alpha / A) / a0;
}

void HighEq::processBiquad (Biquad& biquad, float* samples, int n) noexcept
{
    const double b0 = biquad.b0, b1 = biquad.b1, b2 = biquad.b2, a1 = biquad.a1, a2 = biquad.a2;
    double s1 = biquad.s1, s2 = biquad.s2;
    for (int i = 0; i < n; ++i)
    {
        const double x = samples[i];
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        samples[i] = static_cast<float> (y);
    }
    biquad.s1 = s1;
    biquad.s2 = s2;
}

void HighEq::processBell (tessel2_legacy_core::dsp::SVFilter& bell, float gainDb, float* samples, int n) noexcept
{
    if (const double A = std::pow (10.0, 0.025 * static_cast<double> (gainDb)); A != bell.A)
        bell.A = A;

    const double g = bell.g, a1 = bell.a1, a2 = bell.a2;
    const double mix = bell.k * bell.A * bell.A;
    double ic1 = bell.ic1, ic2 = bell.ic2;
    // Seeded with the stored outputs, so that a call with n = 0 stores back what was there.
    tessel2_legacy_core::dsp::SVFilter::Outputs last { bell.lastHp, bell.lastBp, bell.lastLp };
    for (int i = 0; i < n; ++i)
    {
        const double x = samples[i];
        const double hp = a1 * (x - ic2) - a2 * ic1;
        const double bp = g * hp + ic1;
        const double lp = g * bp + ic2;
        ic1 = g * hp + bp;
        ic2 = g * bp + lp;
        samples[i] = static_cast<float> (hp + mix * bp + lp);
        last = { hp, bp, lp };
    }
    bell.ic1 = ic1;
    bell.ic2 = ic2;
    bell.storeLast (last);
}

void HighEq::process (Processors& engine, const core::dsp::DspBuffer& block) noexcept
{
    const int channels = std::min (block.getNumChannels(), 2);
    const int n = block.getNumSamples();
    if (channels <= 0 || n <= 0)
        return;

    // Without an upsampling engine the exponent counts as 1, which rules out the biquad whatever
    // the rate.
    const auto factorLog2 = engine.upsamplingEngine != nullptr ? engine.upsamplingEngine->getFactorLog2() : std::uint64_t { 1 };
    const double rate = engine.oversampledSpec->sampleRate;
    const bool biquadPath = usesBiquad (factorLog2, rate);
    auto& p = engine.getParameters();
    for (int c = 0; c < channels; ++c)
    {
        if (! Processors::isOn (*p.highOn))
            continue;
        const float gainDb = Processors::plainValue (*p.highEq);
        const auto ch = static_cast<std::size_t> (c);
        if (biquadPath)
        {
            auto& biquad = engine.highEqBiquads[ch];
            updateBiquad (biquad, rate, static_cast<double> (gainDb));
            processBiquad (biquad, block.getWritePointer (c), n);
        }
        else
        {
            processBell (engine.highEqFilters[ch], gainDb, block.getWritePointer (c), n);
        }
    }
}
} // namespace tessel2_legacy_tessel
