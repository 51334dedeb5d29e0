#pragma once

// Independent evaluations of the designers' outputs: the state-variable section through its
// transfer function and through the per-sample ticks, biquads and analog sections directly.

#include "dsp/filters/design/AnalogSection.h"
#include "dsp/filters/design/DigitalBiquad.h"
#include "dsp/filters/design/SvfCoefficients.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace t2test::design
{
using cd = std::complex<double>;

/** The trapezoidal state-variable section at omega: with S = j tan (omega / 2) / g,
    H = (mixHigh S^2 + mixBand S + mixLow) / (S^2 + k S + 1). */
inline cd svfResponse (const core::dsp::modern_filter_detail::SvfCoefficients& c, const double omega)
{
    const cd s (0.0, std::tan (0.5 * omega) / c.g);
    return (double (c.mixHigh) * s * s + double (c.mixBand) * s + double (c.mixLow)) / (s * s + double (c.k) * s + 1.0);
}

inline cd biquadResponse (const core::dsp::modern_filter_detail::DigitalBiquad& q, const double omega)
{
    const cd z1 = std::polar (1.0, -omega);
    return (double (q.b0) + double (q.b1) * z1 + double (q.b2) * z1 * z1) / (1.0 + double (q.a1) * z1 + double (q.a2) * z1 * z1);
}

inline cd biquadResponse (const core::dsp::modern_filter_detail::PreciseBiquad& q, const double omega)
{
    const cd z1 = std::polar (1.0, -omega);
    return (q.b0 + q.b1 * z1 + q.b2 * z1 * z1) / (1.0 + q.a1 * z1 + q.a2 * z1 * z1);
}

/** H(j Omega) of an analog section of order 1 or 2. */
inline cd analogResponse (const core::dsp::modern_filter_detail::AnalogSection& s, const double bigOmega)
{
    const cd jw (0.0, bigOmega);
    if (s.order == 1)
        return (double (s.num[0]) * jw + double (s.num[1])) / (double (s.den[0]) * jw + double (s.den[1]));
    return (double (s.num[0]) * jw * jw + double (s.num[1]) * jw + double (s.num[2]))
           / (double (s.den[0]) * jw * jw + double (s.den[1]) * jw + double (s.den[2]));
}

inline double decibels (const double magnitude) { return 20.0 * std::log10 (magnitude); }

inline double angleOf (const double hz, const double sampleRate) { return 2.0 * std::numbers::pi * hz / sampleRate; }

/** Impulse response of the kind-0 section through the linear tick (states s1 band, s2 low). */
inline std::vector<double> tptImpulseResponse (const core::dsp::modern_filter_detail::SvfCoefficients& c, const int length)
{
    std::vector<double> out;
    double s1 = 0.0, s2 = 0.0;
    for (int n = 0; n < length; ++n)
    {
        const double x = n == 0 ? 1.0 : 0.0;
        const double hp = (x - s2) * c.d - s1 * c.gkd;
        const double gh = c.g * hp;
        const double bp = s1 + gh;
        s1 += 2.0 * gh;
        const double gb = c.g * bp;
        const double lp = s2 + gb;
        s2 += 2.0 * gb;
        out.push_back (c.mixLow * lp + c.mixBand * bp + c.mixHigh * hp);
    }
    return out;
}

/** Impulse response of the kind-1 realisation through the linear state-space tick: the first
    and second output rows. */
struct StateSpaceResponse
{
    std::vector<double> first, second;
};

inline StateSpaceResponse stateSpaceImpulseResponse (const core::dsp::modern_filter_detail::SvfCoefficients& c, const int length)
{
    const auto& m = c.stateSpace;
    StateSpaceResponse out;
    double s1 = 0.0, s2 = 0.0;
    for (int n = 0; n < length; ++n)
    {
        const double x = n == 0 ? 1.0 : 0.0;
        const double inc1 = m[2] * s1 + m[3] * s2 + m[0] * x;
        const double inc2 = m[4] * s1 + m[5] * s2 + m[1] * x;
        out.first.push_back (m[6] * x + m[7] * s1 + m[8] * s2);
        out.second.push_back (m[9] * x + m[10] * s1 + m[11] * s2);
        s1 += 2.0 * inc1;
        s2 += 2.0 * inc2;
    }
    return out;
}
} // namespace t2test::design
