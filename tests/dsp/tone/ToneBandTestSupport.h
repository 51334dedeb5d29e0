#pragma once

#include "dsp/tone/ToneBand.h"

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <vector>

namespace tonetest
{
inline std::shared_ptr<core::SpecWrapper> makeSpec (double sampleRate = 48000.0)
{
    return std::make_shared<core::SpecWrapper> (512, 2, sampleRate);
}

/** Runs one channel through the band in place, in blocks of `blockSize`. */
inline void runMono (Tessel2::ToneBand& band, std::vector<float>& samples, int blockSize = 64)
{
    for (std::size_t start = 0; start < samples.size(); start += static_cast<std::size_t> (blockSize))
    {
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (blockSize), samples.size() - start));
        float* table[] { samples.data() + start };
        core::dsp::DspBuffer view (table, 1, n);
        band.process (view);
    }
}

inline void runStereo (Tessel2::ToneBand& band, std::vector<float>& left, std::vector<float>& right, int blockSize = 64)
{
    for (std::size_t start = 0; start < left.size(); start += static_cast<std::size_t> (blockSize))
    {
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (blockSize), left.size() - start));
        float* table[] { left.data() + start, right.data() + start };
        core::dsp::DspBuffer view (table, 2, n);
        band.process (view);
    }
}

/** The reference response of a matched section, evaluated in double from its design. */
inline std::complex<double> sectionResponse (const Tessel2::MatchedSectionDesign& d, double w)
{
    const std::complex<double> zi = std::polar (1.0, -w);
    return d.gain * (1.0 + d.a1 + d.a2) * (1.0 + d.b1 * zi + d.b2 * zi * zi) / (1.0 + d.a1 * zi + d.a2 * zi * zi);
}

/** A sine of `w` radians per sample through `process` (mono, in place): the steady-state gain
    and phase, fitted by least squares over the last `measure` samples after `settle` samples. */
template <typename Process>
std::complex<double> measureSine (Process&& process, double w, int settle = 6000, int measure = 2000)
{
    std::vector<float> x (static_cast<std::size_t> (settle + measure));
    for (std::size_t n = 0; n < x.size(); ++n)
        x[n] = static_cast<float> (0.5 * std::sin (w * static_cast<double> (n)));
    std::vector<float> y = x;
    process (y);

    // y[n] ~ p sin (w n) + q cos (w n) = Im ((p + j q) e^{j w n}) -> response 2 (p + j q).
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t n = static_cast<std::size_t> (settle); n < y.size(); ++n)
    {
        const double s = std::sin (w * static_cast<double> (n)), c = std::cos (w * static_cast<double> (n));
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y[n] * s;
        yc += y[n] * c;
    }
    const double det = ss * cc - sc * sc;
    const double p = (ys * cc - yc * sc) / det;
    const double q = (yc * ss - ys * sc) / det;
    return std::complex<double> (p, q) / 0.5;
}

inline double toDb (double magnitude)
{
    return 20.0 * std::log10 (std::max (magnitude, 1e-30));
}
} // namespace tonetest
