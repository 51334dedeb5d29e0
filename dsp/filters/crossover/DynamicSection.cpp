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
} // namespace core::dsp
