#include "dsp/filters/crossover/DynamicSection.h"

#include <algorithm>
#include <cmath>

namespace core::dsp
{
namespace
{
    bool finite (const double v) noexcept { return std::isfinite (v); }
} // namespace

bool DynamicSection::configure (const DynamicSectionDescriptor& next, const std::int32_t formSetting) noexcept
{
    const double b1 = next.b1, b2 = next.b2, a1 = next.a1, a2 = next.a2, gain = next.gain;
    const double dcA = 1.0 + a1 + a2;      // A(1)
    const double nyquistA = 1.0 - a1 + a2; // A(-1)

    if (formSetting == 2)
    {
        if (! (finite (b1) && finite (b2) && finite (a1) && finite (a2) && finite (gain)))
            return false;
        if (! (a2 > 0.0 && a2 < 1.0 && dcA > 0.0 && nyquistA > 0.0))
            return false;
        const double real = -0.5 * a1;
        const double imagSquared = a2 - real * real;
        if (! (imagSquared > std::max (real * real, 1.0) * 0x1p-17 && imagSquared >= nyquistA * dcA * 0x1p-10))
            return false;
        const double imag = std::sqrt (imagSquared);
        // With states that follow the input at DC, y = A(1) g x + dd s1 + ((dd (1 - re) - e) / im) s2
        // realises g A(1) N(z) / A(z).
        const double dd = (b2 - a2 + b1 - a1) * gain;
        const double e = (b1 - a1) * dcA * gain;
        const double second = (dd * (1.0 - real) - e) / imag;
        if (! finite (second))
            return false;

        re = static_cast<float> (real);
        im = static_cast<float> (imag);
        oneMinusRe = static_cast<float> (1.0 - real);
        directGain = static_cast<float> (dcA * gain);
        stateGain1 = static_cast<float> (dd);
        stateGain2 = static_cast<float> (second);
        if (form != 4)
            clear(); // the states of the other form mean something else
        descriptor = next;
        form = 4;
        shapeActive = false;
        return true;
    }

    // The trapezoidal filter's g is 1 / conversion; its damping follows from a2 and A(-1); the
    // numerator becomes the mix N(1) low + 2 g (1 - b2) band + g^2 N(-1) high, times the gain.
    const double conversion = std::max (static_cast<double> (next.conversion), 1.0e-9);
    const double shape = std::max (static_cast<double> (next.shape), 0.0);
    const double svfG = 1.0 / conversion;
    const double svfK = 2.0 * (1.0 - a2) / (svfG * nyquistA);
    const double dcTerm = next.dcBlocked ? 0.0 : (1.0 + b1 + b2) * gain;
    const double band = 2.0 * gain * svfG * (1.0 - b2);
    const double high = gain * (1.0 - b1 + b2) * svfG * svfG;
    const double damping = 1.0 / (1.0 + svfG * (svfG + svfK));
    if (! (nyquistA > 0.0 && finite (svfK) && finite (dcTerm) && finite (band) && finite (high) && finite (damping)))
        return false;

    if (form == 4)
        clear();
    g = static_cast<float> (svfG);
    gPlusK = static_cast<float> (svfG + svfK);
    d = static_cast<float> (damping);
    mixLow = static_cast<float> (dcTerm);
    mixBand = static_cast<float> (band);
    mixHigh = static_cast<float> (high);
    descriptor = next;
    shapeActive = shape > 1.0e-12 && formSetting == 1;
    form = (next.dcBlocked ? 1 : 0) + (shapeActive ? 2 : 0);
    return true;
}
std::complex<double> DynamicSection::response (const double omega) const noexcept
{
    // The section as s[n + 1] = A s[n] + B x[n], y[n] = C s[n] + D x[n].
    double a11, a12, a21, a22, b1, b2, c1, c2, dd;
    if (form == 4)
    {
        a11 = re; a12 = -im; a21 = im; a22 = re;
        b1 = oneMinusRe; b2 = -im;
        c1 = stateGain1; c2 = stateGain2; dd = directGain;
    }
    else
    {
        const double gg = g, k = gPlusK, dv = d;
        // high, band and low as rows (x, s1, s2).
        const double hx = dv, h1 = -dv * k, h2 = -dv;
        const double bx = gg * hx, b1r = gg * h1 + 1.0, b2r = gg * h2;
        const double lx = gg * bx, l1 = gg * b1r, l2 = gg * b2r + 1.0;
        a11 = 2.0 * gg * h1 + 1.0; a12 = 2.0 * gg * h2; b1 = 2.0 * gg * hx;
        a21 = 2.0 * gg * b1r; a22 = 2.0 * gg * b2r + 1.0; b2 = 2.0 * gg * bx;
        c1 = mixLow * l1 + mixBand * b1r + mixHigh * h1;
        c2 = mixLow * l2 + mixBand * b2r + mixHigh * h2;
        dd = mixLow * lx + mixBand * bx + mixHigh * hx;
    }
    const std::complex<double> z = std::polar (1.0, omega);
    const std::complex<double> m11 = z - a11, m12 = -a12, m21 = -a21, m22 = z - a22;
    const std::complex<double> det = m11 * m22 - m12 * m21;
    if (std::abs (det) <= 1e-300)
        return 0.0;
    // (zI - A)^-1 B
    const std::complex<double> v1 = (m22 * b1 - m12 * b2) / det;
    const std::complex<double> v2 = (-m21 * b1 + m11 * b2) / det;
    return dd + c1 * v1 + c2 * v2;
}
} // namespace core::dsp
