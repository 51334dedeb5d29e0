#pragma once

// Measuring filters from their output, and the analog prototypes they are checked against,
// written out independently of the designers.

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace t2test::filters
{
using cd = std::complex<double>;
constexpr double pi = std::numbers::pi;

inline double decibels (const cd h) { return 20.0 * std::log10 (std::abs (h)); }

/** The complex response at hz of an output that a unit cosine cos (omega n) produced, fitted by
    least squares to A cos + B sin over the samples from `settle` on (exact for a linear filter
    whatever the window): H = A - jB. */
inline cd fitResponse (const std::vector<double>& output, const double hz, const double sampleRate, const int settle)
{
    const double w = 2.0 * pi * hz / sampleRate;
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
    for (std::size_t n = static_cast<std::size_t> (settle); n < output.size(); ++n)
    {
        const double c = std::cos (w * double (n)), s = std::sin (w * double (n));
        cc += c * c;
        ss += s * s;
        cs += c * s;
        yc += output[n] * c;
        ys += output[n] * s;
    }
    const double det = cc * ss - cs * cs;
    return { (yc * ss - ys * cs) / det, -(ys * cc - yc * cs) / det };
}

/** The unit cosine of fitResponse, as float samples. */
inline std::vector<float> cosine (const double hz, const double sampleRate, const int length)
{
    std::vector<float> x (static_cast<std::size_t> (length));
    for (int n = 0; n < length; ++n)
        x[static_cast<std::size_t> (n)] = static_cast<float> (std::cos (2.0 * pi * hz / sampleRate * n));
    return x;
}

/** The response at hz of a per-sample processor (float (float)): a cosine runs through it for
    `settle` samples, and the `measure` samples after that are fitted. */
template <typename Process>
cd measureResponse (Process&& process, const double hz, const double sampleRate, const int settle = 8000, const int measure = 8192)
{
    const auto x = cosine (hz, sampleRate, settle + measure);
    std::vector<double> y (x.size());
    for (std::size_t n = 0; n < x.size(); ++n)
        y[n] = process (x[n]);
    return fitResponse (y, hz, sampleRate, settle);
}

/** The frequency variable of the bilinear transform pre-warped to f0: an analog prototype with
    its cutoff at 1 is evaluated at j tan (pi f / fs) / tan (pi f0 / fs). */
inline cd prewarpedS (const double hz, const double f0, const double sampleRate)
{
    return { 0.0, std::tan (pi * hz / sampleRate) / std::tan (pi * f0 / sampleRate) };
}

/** The same for the warp-compressed designs with constant c: Omega = 2 tan (omega / 2) maps to
    Omega / sqrt (1 + c Omega^2), the cutoff likewise; only the magnitude is kept by the design. */
inline cd compressedS (const double hz, const double f0, const double sampleRate, const double c)
{
    const auto squash = [c] (const double bigOmega) { return bigOmega / std::sqrt (1.0 + c * bigOmega * bigOmega); };
    return { 0.0, squash (2.0 * std::tan (pi * hz / sampleRate)) / squash (2.0 * std::tan (pi * f0 / sampleRate)) };
}

/** Classic normalised second-order prototypes (cutoff 1): a = 10^(gain / 40). */
inline cd secondOrderPrototype (const int type, const cd s, const double q, const double gainDb)
{
    const double a = std::pow (10.0, gainDb / 40.0);
    const double ra = std::sqrt (a);
    const cd den = s * s + s / q + 1.0;
    switch (type)
    {
        case 0: return 1.0 / den;
        case 1: return s * s / den;
        case 2: return (s / q) / den;
        case 3: return (s * s + 1.0) / den;
        case 4: return (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0);
        case 6: return a * (s * s + (ra / q) * s + a) / (a * s * s + (ra / q) * s + 1.0);
        case 7: return a * (a * s * s + (ra / q) * s + 1.0) / (s * s + (ra / q) * s + a);
        case 8: return (s * s - s / q + 1.0) / den;
        default: return 0.0;
    }
}

inline cd butterworthLowpass (const cd s) { return 1.0 / (s * s + std::sqrt (2.0) * s + 1.0); }
inline cd butterworthHighpass (const cd s) { return s * s / (s * s + std::sqrt (2.0) * s + 1.0); }

/** Frequencies from lo to hi, logarithmically spaced. */
inline std::vector<double> logFrequencies (const double lo, const double hi, const int count)
{
    std::vector<double> out;
    for (int i = 0; i < count; ++i)
        out.push_back (lo * std::pow (hi / lo, double (i) / (count - 1)));
    return out;
}

/** The gap in dB between a measured and a reference response, judged in dB where the reference
    is above -40 dB and as an equivalent linear error below (a notch has no meaningful dB error). */
inline double responseErrorDb (const cd measured, const cd reference)
{
    const double ref = std::abs (reference);
    if (ref > 0.01)
        return std::fabs (decibels (measured) - decibels (reference));
    return std::fabs (std::abs (measured) - ref) / 0.01 * 8.7;
}
} // namespace t2test::filters
