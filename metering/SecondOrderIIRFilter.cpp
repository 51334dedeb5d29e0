// This file is compiled without floating-point contraction: the recursion keeps the order of
// operations written here on every target, fused multiply-add or not.

#include "metering/SecondOrderIIRFilter.h"

#include <juce_core/juce_core.h>

#include <cmath>

namespace core::dsp::lufs
{
namespace
{
// Two lanes of doubles: one SSE2 register on x86-64, so two channels run side by side.
using Double2 = double __attribute__ ((vector_size (16)));

// Each coefficient is held twice, once per lane, so one vector multiply applies it to both
// channels.
struct LaneCoefficients
{
    Double2 b0, b1, b2, a1, a2;

    explicit LaneCoefficients (const SecondOrderIIRFilter::Coefficients& c) noexcept
        : b0 { c.b0, c.b0 }, b1 { c.b1, c.b1 }, b2 { c.b2, c.b2 }, a1 { c.a1, c.a1 }, a2 { c.a2, c.a2 }
    {
    }
};

// Runs both sections sample by sample, one channel per lane. The flags are fixed at compile time,
// so the loop tests no pointer; where a flag is false, that input is never read and may be null.
template <bool hasInput0, bool hasInput1>
void runCascade (const LaneCoefficients& s, const LaneCoefficients& h, double* shelfW1, double* shelfW2,
                 double* highW1, double* highW2, const float* input0, const float* input1, int numSamples,
                 double& energy0, double& energy1) noexcept
{
    Double2 sw1 { shelfW1[0], shelfW1[1] };
    Double2 sw2 { shelfW2[0], shelfW2[1] };
    Double2 hw1 { highW1[0], highW1[1] };
    Double2 hw2 { highW2[0], highW2[1] };
    Double2 energy { energy0, energy1 };

    for (int i = 0; i < numSamples; ++i)
    {
        const Double2 x { hasInput0 ? static_cast<double> (input0[i]) : 0.0,
                          hasInput1 ? static_cast<double> (input1[i]) : 0.0 };

        // For an impulse of 1 into a cleared shelf at 48 kHz, w = 1 and y = b0, about 1.535. On
        // the next sample w = -a1, about 1.691, and y = b0 * w + b1, about -0.096.
        const Double2 w = x - s.a1 * sw1 - s.a2 * sw2;
        const Double2 y = s.b0 * w + s.b1 * sw1 + s.b2 * sw2;
        // Shift only after y has used both old values, and move the older one first, or w[n-1] is
        // lost before it becomes w[n-2].
        sw2 = sw1;
        sw1 = w;

        const Double2 v = y - h.a1 * hw1 - h.a2 * hw2;
        const Double2 z = h.b0 * v + h.b1 * hw1 + h.b2 * hw2;
        hw2 = hw1;
        hw1 = v;

        energy += z * z;
    }

    // The loop works on local copies, so the state must be written back here for the next call to
    // continue the recursion.
    shelfW1[0] = sw1[0];
    shelfW1[1] = sw1[1];
    shelfW2[0] = sw2[0];
    shelfW2[1] = sw2[1];
    highW1[0] = hw1[0];
    highW1[1] = hw1[1];
    highW2[0] = hw2[0];
    highW2[1] = hw2[1];
    energy0 = energy[0];
    energy1 = energy[1];
}
} // namespace

SecondOrderIIRFilter::SecondOrderIIRFilter (const Design& design) noexcept
    : stored (design.stored),
      active (design.stored),
      q (design.q),
      vh (design.vh),
      vb (design.vb),
      vl (design.vl),
      omega (design.omega)
{
}

SecondOrderIIRFilter::Coefficients SecondOrderIIRFilter::coefficientsFor (const Design& design,
                                                                          double sampleRate) noexcept
{
    // The exact match hands back the published digits themselves; the formula below would only
    // come close to them.
    if (sampleRate == 48000.0)
        return design.stored;

    jassert (sampleRate > 0.0);
    // At 96000 Hz the shelf's omega is halved to about 0.05504, which gives k of about 0.0551. The
    // tangent needs an argument below pi / 2.
    const double k = std::tan (design.omega * 48000.0 / sampleRate);
    const double kk = k * k;
    const double d = 1.0 + k / design.q + kk;
    // Dividing by d makes the leading feedback coefficient 1, which the recursion leaves out. The
    // gain comes out as vl at 0 Hz and vh at half the sample rate, whatever the rate.
    return { (design.vh + design.vb * k / design.q + design.vl * kk) / d,
             2.0 * (design.vl * kk - design.vh) / d,
             (design.vh - design.vb * k / design.q + design.vl * kk) / d,
             2.0 * (kk - 1.0) / d,
             (1.0 - k / design.q + kk) / d };
}

void SecondOrderIIRFilter::prepare (int channelCount, double sampleRate)
{
    // Sizing comes first because it can throw: numChannels and the active coefficients are then
    // still the old ones.
    state.setSize (2, channelCount);
    state.clear(); // also when the size was already right and setSize kept the old values
    numChannels = channelCount;
    // Derived from the stored design, not from the active set, so repeated preparations at
    // different rates do not build on each other.
    active = coefficientsFor ({ stored, q, vh, vb, vl, omega }, sampleRate);
}

void SecondOrderIIRFilter::release()
{
}

void SecondOrderIIRFilter::clearState() noexcept
{
    state.clear();
}

void SecondOrderIIRFilter::flushState() noexcept
{
    for (int row = 0; row < state.getNumChannels(); ++row)
    {
        double* values = state.getWritePointer (row);
        // A NaN fails the magnitude comparison, so it needs the separate finiteness test. A value
        // of 1e-31 becomes 0, while 1e-29 stays.
        for (int c = 0; c < numChannels; ++c)
            if (std::abs (values[c]) < 1.0e-30 || ! std::isfinite (values[c]))
                values[c] = 0.0;
    }
}

void SecondOrderIIRFilter::accumulateCascadeEnergy (SecondOrderIIRFilter& shelf, SecondOrderIIRFilter& highPass,
                                                    int column, const float* input0, const float* input1,
                                                    int numSamples, double& energy0, double& energy1) noexcept
{
    // The pair takes two adjacent columns, so both filters must be prepared for at least column +
    // 2 channels.
    jassert (column >= 0 && column + 1 < shelf.numChannels && column + 1 < highPass.numChannels);
    if (numSamples <= 0)
        return;

    const LaneCoefficients s (shelf.active);
    const LaneCoefficients h (highPass.active);
    double* const sw1 = shelf.state.getWritePointer (0) + column;
    double* const sw2 = shelf.state.getWritePointer (1) + column;
    double* const hw1 = highPass.state.getWritePointer (0) + column;
    double* const hw2 = highPass.state.getWritePointer (1) + column;

    // A channel without input still runs through the recursion on zeros, so its tail rings out
    // into the energy and its state keeps in step with the other lane.
    if (input0 != nullptr && input1 != nullptr)
        runCascade<true, true> (s, h, sw1, sw2, hw1, hw2, input0, input1, numSamples, energy0, energy1);
    else if (input0 != nullptr)
        runCascade<true, false> (s, h, sw1, sw2, hw1, hw2, input0, input1, numSamples, energy0, energy1);
    else if (input1 != nullptr)
        runCascade<false, true> (s, h, sw1, sw2, hw1, hw2, input0, input1, numSamples, energy0, energy1);
    else
        runCascade<false, false> (s, h, sw1, sw2, hw1, hw2, input0, input1, numSamples, energy0, energy1);
}
} // namespace core::dsp::lufs
