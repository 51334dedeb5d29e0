#pragma once

#include "dsp/filters/Float4.h"

#include <span>
#include <vector>

namespace core::dsp
{
/** The coefficients a(0..n-1) of a polyphase half-band low-pass made of two chains of first-order
    allpass sections in z^2, H(z) = (A0(z^2) + z^-1 A1(z^2)) / 2, with a(0), a(2), ... in the
    first branch and a(1), a(3), ... in the second: the elliptic design of R. A. Valenzuela and
    A. G. Constantinides, "Digital signal processing schemes for efficient interpolation and
    decimation" (IEE Proceedings 1983), for a stop-band attenuation and a transition width
    (fraction of the output rate, the band spanning 0.25 +- transition / 2).

    A transition outside (0, 0.5), an attenuation that is not positive and finite, or a design of
    more than 8 coefficients are usage errors: they assert in debug builds, and release builds
    clamp them (to the nearest valid transition, to 300 dB, to 8 coefficients). */
[[nodiscard]] std::vector<double> designHalfBandIir (double attenuationDb, double transition);

/** One coefficient of that design: i from 0, for the filter order, the selectivity k and the
    nome q. */
[[nodiscard]] double computeHalfBandIirCoefficient (int i, int order, double k, double q) noexcept;

/** One interpolating or decimating polyphase IIR half-band stage for a pair of channels A and B,
    as four float lanes {A branch 0, A branch 1, B branch 0, B branch 1}. Each section is the
    allpass (a + z^-1) / (1 + a z^-1) at the lower rate, y = a (x - y1) + x1; a lane whose section
    is missing (an odd coefficient count) passes its input through.

    Built on a preparation path; processing and reset run on the audio thread and never
    allocate. */
class IirHalfBandFilter
{
public:
    static constexpr int maximumSections = 4;

    /** 1 to 8 coefficients; more are ignored (a usage error that asserts in debug builds). */
    explicit IirHalfBandFilter (std::span<const double> coefficients);

    /** Zeroes the section states. */
    void reset() noexcept;

    /** Two outputs per input: outA[2j], outA[2j+1] from a[j] (and the same for B). B may be the
        same channel as A; then outB may be null. */
    void interpolate (const float* a, const float* b, float* outA, float* outB, int count) noexcept;

    /** One output per two inputs: out[j] from in[2j] and the previous odd input, which is carried
        from call to call in heldA and heldB. outB may be null. */
    void decimate (const float* a, const float* b, float* outA, float* outB, int outputCount, float& heldA,
                   float& heldB) noexcept;

    /** The sum over all coefficients of (1 - a) / (1 + a), from the double-precision coefficients:
        the branches' summed low-frequency delay in samples of the lower rate. */
    [[nodiscard]] double getDcDelaySum() const noexcept { return dcDelaySum; }
    [[nodiscard]] int getNumSections() const noexcept { return numSections; }
    [[nodiscard]] int getNumCoefficients() const noexcept { return numCoefficients; }

private:
    using Mask4 = int __attribute__ ((vector_size (16)));

    [[nodiscard]] Float4 run (Float4 x) noexcept;

    Float4 coefficients[maximumSections] {};
    Mask4 masks[maximumSections] {};
    Float4 x1[maximumSections] {};
    Float4 y1[maximumSections] {};
    int numSections = 0;
    int numCoefficients = 0;
    double dcDelaySum = 0.0;
};
} // namespace core::dsp
