/*
 * Feeds look-back meters from audio buffers and reads them back in decibels. Buffers are cut into
 * short pieces whose per-sample power and peak go to stack arrays and from there into the meter,
 * together with a gating power or with the signal's own power as the gate. The readout functions
 * query the meter and bound the results.
 */
#include "metering/LevelStatistics.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
// This is the size of the stack arrays below, so no piece may be longer.
constexpr int pieceLength = 64;

float finiteOrZero (float x) noexcept
{
    return std::isfinite (x) ? x : 0.0f;
}

float peakDb (float linear) noexcept
{
    // The floor keeps the logarithm away from zero: silence reads 20 * log10 (1.0e-4) = -80 dB, so
    // the -100 bound does not come into play with this floor.
    const float floor = GatedLookbackSettings::levelFloor;
    return std::max (20.0f * std::log10 (std::max (linear, floor)), -100.0f);
}
} // namespace

void computePowerAndPeak (const core::dsp::DspBuffer& view, int offset, int count, float* power, float* peak) noexcept
{
    if (count <= 0)
        return;
    // The outputs are still filled, so a caller can push `count` values without testing for
    // channels itself.
    if (view.getNumChannels() <= 0)
    {
        std::fill_n (power, count, 0.0f);
        if (peak != nullptr)
            std::fill_n (peak, count, 0.0f);
        return;
    }
    const float* left = view.getReadPointer (0) + offset;
    if (view.getNumChannels() == 1)
    {
        for (int i = 0; i < count; ++i)
        {
            const float x = finiteOrZero (left[i]);
            power[i] = x * x;
            if (peak != nullptr)
                peak[i] = std::abs (x);
        }
        return;
    }
    const float* right = view.getReadPointer (1) + offset;
    for (int i = 0; i < count; ++i)
    {
        // Samples are cleaned before squaring, so a NaN in one channel leaves the other channel's
        // contribution intact.
        const float l = finiteOrZero (left[i]);
        const float r = finiteOrZero (right[i]);
        // A sample with l = 1 and r = 0 gives power 0.5 but peak 1. Channels after the second are
        // ignored.
        power[i] = (l * l + r * r) * 0.5f;
        if (peak != nullptr)
            peak[i] = std::max (std::abs (l), std::abs (r));
    }
}

void configureGatedLookbackMeter (core::dsp::LookbackGainMeter& meter) noexcept
{
    meter.setLevelFloor (GatedLookbackSettings::levelFloor);
    // The threshold is a power, not an amplitude: 10 * log10 (1.0e-5) is -50 dB.
    meter.setGate (true, GatedLookbackSettings::gateThresholdPower, GatedLookbackSettings::gateHoldMs,
                   GatedLookbackSettings::smoothingMs);
}

void processLookbackBlock (core::dsp::LookbackGainMeter& meter, const core::dsp::DspBuffer& first,
                           const core::dsp::DspBuffer& second, const core::dsp::DspBuffer& gate) noexcept
{
    // The shortest length keeps every read inside all three buffers.
    const int n = std::min ({ first.getNumSamples(), second.getNumSamples(), gate.getNumSamples() });
    float firstPower[pieceLength], firstPeak[pieceLength], secondPower[pieceLength], secondPeak[pieceLength],
        gatePower[pieceLength];
    for (int start = 0; start < n; start += pieceLength)
    {
        // A buffer of 150 samples goes through as 64, 64 and 22.
        const int m = std::min (pieceLength, n - start);
        computePowerAndPeak (first, start, m, firstPower, firstPeak);
        computePowerAndPeak (second, start, m, secondPower, secondPeak);
        // The gate needs no peak, so null skips that work.
        computePowerAndPeak (gate, start, m, gatePower, nullptr);
        meter.push (gatePower, firstPower, firstPeak, secondPower, secondPeak, m);
    }
}

void processLookbackBlock (core::dsp::LookbackGainMeter& meter, const core::dsp::DspBuffer& signal) noexcept
{
    const int n = signal.getNumSamples();
    float power[pieceLength], peak[pieceLength];
    for (int start = 0; start < n; start += pieceLength)
    {
        const int m = std::min (pieceLength, n - start);
        computePowerAndPeak (signal, start, m, power, peak);
        meter.pushSingle (power, peak, m);
    }
}

float lookbackFirstPeakDb (const core::dsp::LookbackGainMeter& meter) noexcept
{
    return peakDb (meter.getFirstPeakMax (meter.getWindowLength(), GatedLookbackSettings::levelFloor));
}

float lookbackFirstRmsDb (const core::dsp::LookbackGainMeter& meter) noexcept
{
    return std::max (meter.getFirstLevelDb(), -100.0f);
}

float lookbackSecondPeakDb (const core::dsp::LookbackGainMeter& meter) noexcept
{
    return peakDb (meter.getSecondPeakMax (meter.getWindowLength(), GatedLookbackSettings::levelFloor));
}

float lookbackSecondRmsDb (const core::dsp::LookbackGainMeter& meter) noexcept
{
    // The second signal's level is the meter's plain `getLevelDb`; the first signal's has its own
    // getter.
    return std::max (meter.getLevelDb(), -100.0f);
}
} // namespace Tessel2
