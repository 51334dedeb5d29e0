/*
 * Designs the coefficients of a half-band low-pass built from two allpass branches and runs it on
 * two channels at once in four float lanes. The design turns attenuation and transition into a
 * filter order, then evaluates a pair of rapidly converging series for each coefficient. A filter
 * deals the coefficients alternately to its two branches, and both rate changes push their lanes
 * through the same section loop. Section states persist between calls, so consecutive blocks join
 * without a seam until reset.
 */
#include "dsp/resampling/oversampling/IirHalfBandFilter.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core::dsp
{
namespace
{
constexpr double negligibleTerm = 1e-100;

// q^n by repeated squaring.
double integerPower (double q, unsigned long long n) noexcept
{
    double result = 1.0, base = q;
    // Each set bit of n multiplies in the matching square: for n = 6 the result is q^2 times q^4.
    while (n != 0)
    {
        if ((n & 1u) != 0)
            result *= base;
        base *= base;
        n >>= 1;
    }
    return result;
}
} // namespace

double computeHalfBandIirCoefficient (int i, int order, double k, double q) noexcept
{
    const double c = i + 1;
    const double pi = std::numbers::pi;

    double numerator = 0.0;
    // The exponent j(j + 1) grows quadratically, so for q below 1 the terms soon fall under the
    // threshold and end the loop.
    for (unsigned long long j = 0;; ++j)
    {
        const double sign = (j & 1u) != 0 ? -1.0 : 1.0;
        const double term = sign * integerPower (q, j * (j + 1)) * std::sin (static_cast<double> (2 * j + 1) * c * pi / order);
        numerator += term;
        if (std::abs (term) <= negligibleTerm)
            break;
    }

    double denominator = 0.0;
    for (unsigned long long j = 1;; ++j)
    {
        const double sign = (j & 1u) != 0 ? -1.0 : 1.0;
        const double term = sign * integerPower (q, j * j) * std::cos (2.0 * static_cast<double> (j) * c * pi / order);
        denominator += term;
        if (std::abs (term) <= negligibleTerm)
            break;
    }

    const double w = std::pow (q, 0.25) * numerator / (denominator + 0.5);
    const double w2 = w * w;
    const double x = std::sqrt ((1.0 - w2 / k) * (1.0 - w2 * k)) / (1.0 + w2);
    return (1.0 - x) / (1.0 + x);
}

std::vector<double> designHalfBandIir (double attenuationDb, double transition)
{
    // Written as a negated test so that NaN, which fails both comparisons, also lands here; NaN
    // and infinities become 0.1, finite values are clamped.
    if (! (transition > 0.0 && transition < 0.5))
    {
        jassertfalse; // callers design from the stage table
        transition = std::isfinite (transition) ? std::clamp (transition, 1e-3, 0.499) : 0.1;
    }
    if (! (attenuationDb > 0.0 && std::isfinite (attenuationDb)))
    {
        jassertfalse;
        attenuationDb = attenuationDb > 0.0 ? 300.0 : 1.0;
    }

    const double pi = std::numbers::pi;
    const double t = std::tan ((1.0 - 2.0 * transition) * pi / 4.0);
    const double k = t * t;
    const double r = std::pow (1.0 - k * k, 0.25);
    const double e = 0.5 * (1.0 - r) / (1.0 + r);
    const double e4 = e * e * e * e;
    const double q = e * (1.0 + e4 * (2.0 + e4 * (15.0 + 150.0 * e4)));

    double p = std::pow (10.0, -attenuationDb / 10.0);
    p = p / (1.0 - p);
    // For 90 dB and a transition of 0.05, q is about 0.0473 and the quotient about 14.5, so g is
    // 15, giving 7 coefficients and order 15.
    double g = std::ceil (std::log (p * p / 16.0) / std::log (q));
    if (g < 3.0)
        g = 2.0;
    // The cap keeps the conversion to an integer in range when g is huge.
    auto gi = static_cast<long long> (std::min (g, 1e9));
    long long n = gi / 2;
    if (n < 1 || n > 8)
    {
        jassertfalse; // beyond what the four sections per branch hold
        n = std::clamp<long long> (n, 1, 8);
        gi = 2 * n;
    }
    // Setting the lowest bit makes the order odd and equal to 2n + 1, whether gi was even or odd:
    // 14 and 15 both give 15.
    const int order = static_cast<int> (gi | 1);

    std::vector<double> coefficients (static_cast<std::size_t> (n));
    for (int i = 0; i < static_cast<int> (n); ++i)
        coefficients[static_cast<std::size_t> (i)] = computeHalfBandIirCoefficient (i, order, k, q);
    return coefficients;
}

IirHalfBandFilter::IirHalfBandFilter (std::span<const double> design)
{
    jassert (! design.empty() && design.size() <= 2 * maximumSections);
    numCoefficients = static_cast<int> (std::min<std::size_t> (design.size(), 2 * maximumSections));
    numSections = (numCoefficients + 1) / 2;

    for (int i = 0; i < numCoefficients; ++i)
    {
        const double a = design[static_cast<std::size_t> (i)];
        // This is the allpass section's delay at DC: a = 0 gives one full sample, a = 0.5 a third,
        // and a = 1 none.
        dcDelaySum += (1.0 - a) / (1.0 + a);
    }

    for (int s = 0; s < numSections; ++s)
    {
        const int even = 2 * s, odd = 2 * s + 1;
        const float a0 = static_cast<float> (design[static_cast<std::size_t> (even)]);
        // An odd coefficient count leaves the second branch one section short; the 1 marks that
        // lane for the mask below.
        const float a1 = odd < numCoefficients ? static_cast<float> (design[static_cast<std::size_t> (odd)]) : 1.0f;
        coefficients[s] = Float4 { a0, a1, a0, a1 };
        for (int lane = 0; lane < 4; ++lane)
            masks[s][lane] = coefficients[s][lane] < 1.0f ? -1 : 0;
    }
    reset();
}

void IirHalfBandFilter::reset() noexcept
{
    for (int s = 0; s < maximumSections; ++s)
    {
        x1[s] = Float4 {};
        y1[s] = Float4 {};
    }
}

inline Float4 IirHalfBandFilter::run (Float4 x) noexcept
{
    for (int s = 0; s < numSections; ++s)
    {
        const Float4 computed = coefficients[s] * (x - y1[s]) + x1[s];
        // The mask copies a missing section's input exactly; computing it with a = 1 would return
        // the input only up to rounding, and feed the error back through y1.
        const Float4 y = masks[s] ? computed : x;
        x1[s] = x;
        y1[s] = y;
        x = y;
    }
    return x;
}

void IirHalfBandFilter::interpolate (const float* a, const float* b, float* outA, float* outB, int count) noexcept
{
    for (int j = 0; j < count; ++j)
    {
        // Both branches get the same input, and their outputs are simply interleaved, which
        // supplies the one-sample offset between them.
        const Float4 y = run (Float4 { a[j], a[j], b[j], b[j] });
        outA[2 * j] = y[0];
        outA[2 * j + 1] = y[1];
        if (outB != nullptr)
        {
            outB[2 * j] = y[2];
            outB[2 * j + 1] = y[3];
        }
    }
}

void IirHalfBandFilter::decimate (const float* a, const float* b, float* outA, float* outB, int outputCount,
                                  float& heldA, float& heldB) noexcept
{
    float holdA = heldA, holdB = heldB;
    for (int j = 0; j < outputCount; ++j)
    {
        // The second branch takes the odd input before the even one, which is the filter's z^-1.
        // The first output of a call thus needs the last odd input of the previous call, and reset
        // does not clear that value because the caller owns it.
        const Float4 y = run (Float4 { a[2 * j], holdA, b[2 * j], holdB });
        outA[j] = 0.5f * (y[0] + y[1]);
        if (outB != nullptr)
            outB[j] = 0.5f * (y[2] + y[3]);
        holdA = a[2 * j + 1];
        holdB = b[2 * j + 1];
    }
    heldA = holdA;
    heldB = holdB;
}
} // namespace core::dsp
