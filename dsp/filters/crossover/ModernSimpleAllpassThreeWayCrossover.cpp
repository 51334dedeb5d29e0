/*
 * Splits a signal into three bands with two chained first-order allpasses, the second one fed by
 * what the first leaves above the low band. split first passes its frequencies to
 * setCrossoverFrequencies, which limits them and recomputes the coefficients only on a change,
 * then filters the block in double precision and may blend the mid band back into the caller's
 * view. Coefficients are written to the stereo and the per-channel records alike, while each set
 * keeps its own history. A spec change clears that history and designs again, because the
 * coefficients depend on the sample rate.
 */
#include "dsp/filters/crossover/ModernSimpleAllpassThreeWayCrossover.h"

#include "dsp/filters/Float4.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/svf/FrequencyMatch.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core::dsp
{
namespace
{
    using Double2 = double __attribute__ ((vector_size (16)));

    constexpr double pi = std::numbers::pi;
    // Keeps the coefficient's magnitude below 1, so that the allpass pole at -a stays inside the
    // unit circle.
    constexpr double coefficientLimit = 0.999999999999;

    bool positiveFinite (const double x) noexcept
    {
        return std::isfinite (x) && x > 0.0;
    }
} // namespace

template <std::size_t N>
ModernSimpleAllpassThreeWayCrossover<N>::ModernSimpleAllpassThreeWayCrossover (std::shared_ptr<core::SpecWrapper> s)
    : core::SpecListener (std::move (s), "ModernSimpleAllpassThreeWayCrossover")
{
    // No design is stored yet, so this call only sizes and clears; the next one makes the first
    // design, at the rate read from the spec.
    ModernSimpleAllpassThreeWayCrossover::specChanged();
    setCrossoverFrequencies (20.0, 20000.0);
}

template <std::size_t N>
double ModernSimpleAllpassThreeWayCrossover<N>::designRate() const noexcept
{
    const double rate = spec != nullptr ? spec->sampleRate : 0.0;
    // The fallback keeps the rate positive and finite, as the design divides by it.
    return positiveFinite (rate) ? rate : 44100.0;
}

template <std::size_t N>
double ModernSimpleAllpassThreeWayCrossover<N>::designFrequency (double m, const double l) noexcept
{
    if (! std::isfinite (m))
        m = 1000.0;
    const double top = std::max (20.0, 0.49 * l);
    // The blend is 0 up to m / l = 0.3 and 1 from 0.4 on; at l = 48000 a split at 16800 Hz has the
    // ratio 0.35 and the blend 0.5.
    const double blend = std::clamp ((m / l - 0.3) / (0.4 - 0.3), 0.0, 1.0);
    double t = std::clamp (m, 20.0, top);
    if (blend > 0.0)
    {
        const double u = std::min (0.75 * m, 15000.0);
        double p = 20.0, q = 20.0;
        if (! (m < 20.0 || u < 20.0))
        {
            // The limits keep the tangent arguments below their pole at pi / 2: p reaches at most
            // 0.45 pi in tanP, and q at most 0.49 pi in tanQ4.
            p = std::min (0.45 * l, u);
            q = std::min (1.96 * l, m);
        }
        const double tanP = std::tan (pi * p / l);
        const double tanP4 = std::tan (pi * p / (4.0 * l));
        const double tanQ4 = std::tan (pi * q / (4.0 * l));
        if (positiveFinite (tanP) && positiveFinite (tanP4) && positiveFinite (tanQ4))
        {
            // tanP / tanP4 is the ratio between the warping at l and at 4 l, taken at p and
            // applied to the warped q. For m = 16800 and l = 48000, p is 12600 and q is 16800, f
            // comes to about 14820 Hz, and the blend of 0.5 gives a t of about 15810 Hz.
            const double f = std::atan (tanP / (tanP4 / tanQ4)) * l / pi;
            if (std::isfinite (f))
                t = std::clamp ((f - t) * blend + t, 20.0, top);
        }
    }
    return t;
}

template <std::size_t N>
double ModernSimpleAllpassThreeWayCrossover<N>::allpassCoefficient (const double m, const double l) noexcept
{
    // At l = 48000 and m = 12000 the design frequency is m itself, k is tan (pi / 4) = 1 and the
    // coefficient is 0; lower frequencies give negative values, higher ones positive.
    const double k = std::tan (pi * designFrequency (m, l) / l);
    if (! positiveFinite (k))
        return 0.0;
    return std::clamp ((k - 1.0) / (k + 1.0), -coefficientLimit, coefficientLimit);
}

template <std::size_t N>
void ModernSimpleAllpassThreeWayCrossover<N>::clearStates() noexcept
{
    // Only the histories are cleared; the coefficients in the same records stay, so filtering can
    // go on without a new design.
    for (auto* s : { &stereoLow, &stereoHigh })
    {
        s->previousInput = {};
        s->previousOutput = {};
    }
    for (auto* records : { &channelLow, &channelHigh })
        for (auto& r : *records)
            r.previousInput = r.previousOutput = 0.0;
}

template <std::size_t N>
void ModernSimpleAllpassThreeWayCrossover<N>::specChanged()
{
    const bool hadDesign = designed;
    const int samples = spec != nullptr ? std::max (0, spec->maxBlockSize) : 0;
    for (auto* band : { &lowBand, &midBand, &highBand })
        band->setSize (numChannels, samples);
    reset();
    // Dropping the flag forces the redesign below: the stored frequencies would compare equal and
    // return early although the rate may have changed.
    designed = false;
    if (hadDesign)
        setCrossoverFrequencies (lowHz, highHz);
}

template <std::size_t N>
void ModernSimpleAllpassThreeWayCrossover<N>::setCrossoverFrequencies (double low, double high) noexcept
{
    const double l = designRate();
    const double upper = std::max (20.0, 1.96 * l);
    low = std::isfinite (low) ? low : 1000.0;
    high = std::isfinite (high) ? high : 1000.0;
    low = std::clamp (low, 20.0, upper);
    // low is limited first because it is the lower bound here: a request of 5000 and 3000 Hz
    // becomes 5000 and 5000.
    high = std::clamp (std::clamp (high, 20.0, upper), low, upper);
    if (designed && sameFrequencyPrecise (lowHz, low) && sameFrequencyPrecise (highHz, high))
        return;

    const double aLow = allpassCoefficient (low, l);
    const double aHigh = allpassCoefficient (high, l);
    stereoLow.a = aLow;
    stereoHigh.a = aHigh;
    for (auto& r : channelLow)
        r.a = aLow;
    for (auto& r : channelHigh)
        r.a = aHigh;
    lowHz = low;
    highHz = high;
    designed = true;
}

template <std::size_t N>
ThreeBandViews ModernSimpleAllpassThreeWayCrossover<N>::split (const DspBuffer& view, const double low, const double high,
                                                               const double mix) noexcept
{
    // Tuning comes before the coefficients are copied below, so the new frequencies apply from the
    // first sample of this block; the histories carry over.
    setCrossoverFrequencies (low, high);

    jassert (view.getNumSamples() >= 0);
    jassert (view.getNumSamples() <= lowBand.getNumSamples() && view.getNumChannels() <= numChannels);
    const int n = std::clamp (view.getNumSamples(), 0, lowBand.getNumSamples());
    const int channels = std::clamp (view.getNumChannels(), 0, numChannels);

    if (channels == 2)
    {
        const double aL = stereoLow.a, aH = stereoHigh.a;
        // The history is held in locals during the loop and written back after it, so that the
        // next two-channel block continues without a break.
        Double2 xPrev { stereoLow.previousInput[0], stereoLow.previousInput[1] };
        Double2 y1Prev { stereoLow.previousOutput[0], stereoLow.previousOutput[1] };
        Double2 restPrev { stereoHigh.previousInput[0], stereoHigh.previousInput[1] };
        Double2 y2Prev { stereoHigh.previousOutput[0], stereoHigh.previousOutput[1] };
        const float* in0 = view.getReadPointer (0);
        const float* in1 = view.getReadPointer (1);
        float* const lowOut[2] = { lowBand.getWritePointer (0), lowBand.getWritePointer (1) };
        float* const midOut[2] = { midBand.getWritePointer (0), midBand.getWritePointer (1) };
        float* const highOut[2] = { highBand.getWritePointer (0), highBand.getWritePointer (1) };
        for (int i = 0; i < n; ++i)
        {
            const Double2 x { in0[i], in1[i] };
            // The allpass is y[n] = a x[n] + x[n-1] - a y[n-1]. With a = 0, cleared history and an
            // input of 1, 1, y1 is 0 then 1, so the low band is 0.5 then 1 and the rest 0.5 then
            // 0.
            const Double2 y1 = aL * x + xPrev - aL * y1Prev;
            const Double2 lowBandValue = (x + y1) * 0.5;
            const Double2 rest = (x - y1) * 0.5;
            // The second allpass takes the rest and not x, so mid + high equals the rest and all
            // three bands add up to x.
            const Double2 y2 = aH * rest + restPrev - aH * y2Prev;
            const Double2 midBandValue = (rest + y2) * 0.5;
            const Double2 highBandValue = (rest - y2) * 0.5;
            xPrev = x;
            y1Prev = y1;
            restPrev = rest;
            y2Prev = y2;
            for (int c = 0; c < 2; ++c)
            {
                lowOut[c][i] = static_cast<float> (lowBandValue[c]);
                midOut[c][i] = static_cast<float> (midBandValue[c]);
                highOut[c][i] = static_cast<float> (highBandValue[c]);
            }
        }
        stereoLow.previousInput = { xPrev[0], xPrev[1] };
        stereoLow.previousOutput = { y1Prev[0], y1Prev[1] };
        stereoHigh.previousInput = { restPrev[0], restPrev[1] };
        stereoHigh.previousOutput = { y2Prev[0], y2Prev[1] };
    }
    else
    {
        // channels is 0 or 1 here, so the loop filters channel 0 or does nothing.
        for (int c = 0; c < channels; ++c)
        {
            auto& lowRecord = channelLow[static_cast<std::size_t> (c)];
            auto& highRecord = channelHigh[static_cast<std::size_t> (c)];
            const float* in = view.getReadPointer (c);
            float* lowOut = lowBand.getWritePointer (c);
            float* midOut = midBand.getWritePointer (c);
            float* highOut = highBand.getWritePointer (c);
            for (int i = 0; i < n; ++i)
            {
                const double x = in[i];
                const double y1 = lowRecord.a * x + lowRecord.previousInput - lowRecord.a * lowRecord.previousOutput;
                const double rest = (x - y1) * 0.5;
                const double y2 = highRecord.a * rest + highRecord.previousInput - highRecord.a * highRecord.previousOutput;
                lowOut[i] = static_cast<float> ((x + y1) * 0.5);
                midOut[i] = static_cast<float> ((rest + y2) * 0.5);
                highOut[i] = static_cast<float> ((rest - y2) * 0.5);
                lowRecord.previousInput = x;
                lowRecord.previousOutput = y1;
                highRecord.previousInput = rest;
                highRecord.previousOutput = y2;
            }
        }
    }

    // The blend must follow the split, since it overwrites the samples the filters read. A mix of
    // 0.25 gives 0.75 of the input plus 0.25 of the mid band; the returned bands are not changed
    // by it.
    if (mix > 0.0)
    {
        const float wet = static_cast<float> (mix);
        const float dry = static_cast<float> (1.0 - mix);
        for (int c = 0; c < channels; ++c)
            transformFloat4 (view.getWritePointer (c), view.getReadPointer (c), midBand.getReadPointer (c), n,
                             [dry, wet] (auto x, auto m) { return dry * x + wet * m; });
    }
    return { lowBand.getSubRange (0, n), midBand.getSubRange (0, n), highBand.getSubRange (0, n) };
}

template <std::size_t N>
void ModernSimpleAllpassThreeWayCrossover<N>::reset() noexcept
{
    lowBand.clear();
    midBand.clear();
    highBand.clear();
    clearStates();
}

template class ModernSimpleAllpassThreeWayCrossover<2>;
} // namespace core::dsp
