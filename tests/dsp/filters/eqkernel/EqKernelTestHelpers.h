#pragma once

// Independent references and measurements for the state-space EQ kernel's tests: closed-form
// analog responses, and the complex gain of a kernel measured with a sine.

#include "dsp/filters/eqkernel/EqSectionDesignDouble.h"
#include "dsp/filters/eqkernel/ModernSarkkaEqKernel.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <span>

namespace t2test::eqkernel
{
using cd = std::complex<double>;
using Kernel = core::dsp::ModernSarkkaEqKernel<float, 20>;
using core::dsp::modern_filter_detail::SarkkaEqDesign;

inline constexpr double pi = std::numbers::pi;

inline double decibels (const double magnitude) { return 20.0 * std::log10 (magnitude); }

/** The analog peaking section (audio-EQ cookbook form) at the frequency f: A = 10^(gain/40),
    H(s) = (s^2 + s (A / Q) w0 + w0^2) / (s^2 + s w0 / (A Q) + w0^2). */
inline cd analogBell (const double f, const double f0, const double q, const double gainDb)
{
    const double a = std::pow (10.0, gainDb / 40.0);
    const cd s (0.0, f / f0); // normalised to w0
    return (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0);
}

/** |H| of a Butterworth lowpass or highpass of order n. */
inline double butterworthMagnitude (const double f, const double fc, const int n, const bool highpass)
{
    const double ratio = highpass ? fc / f : f / fc;
    return 1.0 / std::sqrt (1.0 + std::pow (ratio, 2.0 * n));
}

/** The product of a section cascade's analog responses at f (sections in radians per sample). */
inline cd cascadeResponse (std::span<const core::dsp::modern_filter_detail::PreciseAnalogSection> sections, const double f,
                           const double sampleRate)
{
    cd h (1.0, 0.0);
    for (const auto& s : sections)
        h *= core::dsp::modern_filter_detail::analogSectionResponse (s, 2.0 * pi * f / sampleRate);
    return h;
}

/** The complex gain of channel 0 at f, relative to the input's phase: a sine is run through the
    kernel, the first `settle` samples are skipped and the next `length` are fitted with
    a cos + b sin by least squares. */
inline cd measureGain (Kernel& kernel, const double f, const double sampleRate, const int settle = 4096, const int length = 8192)
{
    const double w = 2.0 * pi * f / sampleRate;
    double cc = 0.0, ss = 0.0, cs = 0.0, yc = 0.0, ys = 0.0;
    for (int n = 0; n < settle + length; ++n)
    {
        const double phase = w * n;
        const float y = kernel.processSample (0, static_cast<float> (std::cos (phase)));
        kernel.advanceFrame();
        if (n < settle)
            continue;
        const double c = std::cos (phase), s = std::sin (phase);
        cc += c * c;
        ss += s * s;
        cs += c * s;
        yc += y * c;
        ys += y * s;
    }
    // y ~ a cos + b sin  =>  |H| e^{j phi} = a - j b for an input cos.
    const double det = cc * ss - cs * cs;
    const double a = (yc * ss - ys * cs) / det;
    const double b = (ys * cc - yc * cs) / det;
    return { a, -b };
}

/** Whether a measured gain matches a reference within 0.1 dB, or within 2e-3 (-54 dB) where
    the reference is lower still. That floor is the discretisation's: the windowed sinc that
    interpolates the input (25 Hamming-weighted taps) does not sum to exactly one, so where the
    direct term and the states cancel (a highpass's stop band) about -58 dB of the input is left. */
inline bool withinTenthDb (const double measured, const double reference)
{
    const double allowed = std::max ((std::pow (10.0, 0.1 / 20.0) - 1.0) * reference, 2.0e-3);
    return std::fabs (measured - reference) <= allowed;
}

inline SarkkaEqDesign bellDesign (const float frequencyHz, const float q, const float gainDb)
{
    SarkkaEqDesign d;
    d.responseType = 5;
    d.family = 0;
    d.frequencyHz = frequencyHz;
    d.q = q;
    d.gainDb = gainDb;
    return d;
}

inline SarkkaEqDesign familyDesign (const int family, const int responseType, const int order, const float frequencyHz)
{
    SarkkaEqDesign d;
    d.family = family;
    d.responseType = responseType;
    d.order = order;
    d.frequencyHz = frequencyHz;
    return d;
}

/** Runs the kernel's background step on the calling thread (for kernels no worker serves) and
    adopts what it published, then runs past the fade. */
inline void designAndAdopt (Kernel& kernel, const SarkkaEqDesign& design, const double sampleRate)
{
    (void) kernel.applyBackgroundDesign (design, sampleRate, {});
    kernel.runBackgroundUpdate();
    (void) kernel.applyBackgroundDesign (design, sampleRate, {});
    while (kernel.isFading())
    {
        (void) kernel.processSample (0, 0.0f);
        kernel.advanceFrame();
    }
}
} // namespace t2test::eqkernel
