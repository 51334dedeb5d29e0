#pragma once

#include "dsp/filters/eqkernel/EllipticFunctionsDouble.h"
#include "dsp/filters/eqkernel/PreciseAnalogSection.h"
#include "dsp/filters/eqkernel/SarkkaEqDesign.h"

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

namespace core::dsp::modern_filter_detail
{
/** The most sections one EQ design gives (eight states). */
inline constexpr std::size_t maximumEqSections = 4;

/** The last elliptic prototype designed (normalised to -3 dB at 1 rad/s), so that a retune of
    frequency, Q or gain can skip the modulus search. Owned by one designing thread. */
struct EllipticPrototypeCacheDouble
{
    std::uint8_t valid = 0;
    std::int32_t order = 0;
    double rippleDb = 0.0;
    double selectivity = 0.0;
    std::size_t zeroCount = 0;
    std::size_t poleCount = 0;
    std::array<std::complex<double>, PrecisePrototypeRoots::capacity> zeros {};
    std::array<std::complex<double>, PrecisePrototypeRoots::capacity> poles {};
};

/** Designs an EQ band as a cascade of up to four analog sections in the normalised angular
    frequency (radians per sample): the classic second-order section (family 0), cascaded
    second-order Butterworth sections (family 6), or a Butterworth, Bessel, Chebyshev I / II or
    elliptic prototype of order 1 .. 8 mapped to lowpass, highpass, band-pass, band-stop or
    shelving, paired into first- and second-order sections, gain normalised and ordered by
    increasing peak gain. Returns the number of sections written (0 .. 4).

    The cache is read when it matches the elliptic order, ripple and selectivity, and refilled by
    a new search. Double precision throughout; neither allocates nor throws. Runs on the
    coefficient worker or on an owner designing synchronously. */
[[nodiscard]] int designEqSectionsDouble (const SarkkaEqDesign& design, EllipticPrototypeCacheDouble& cache,
                                          std::span<PreciseAnalogSection, maximumEqSections> sections,
                                          double sampleRate) noexcept;

/** H (j omega) of an analog section of order 1 or 2; 1 when |denominator| <= 1e-20. */
[[nodiscard]] std::complex<double> analogSectionResponse (const PreciseAnalogSection& section, double omega) noexcept;

/** The peak-magnitude estimate of a section: the largest of its magnitudes near DC, at its
    natural frequency, half and twice that, towards infinity and at omega. */
[[nodiscard]] double sectionReferenceGainDouble (const PreciseAnalogSection& section, double omega) noexcept;

/** The -3 dB frequency of a zero / pole set normalised to unity gain at DC: 72 geometric
    bisection steps on [1e-6, max (upper, 0.001)]. */
[[nodiscard]] double solveHalfPowerFrequency (std::span<const std::complex<double>> zeros,
                                              std::span<const std::complex<double>> poles, double upper) noexcept;
[[nodiscard]] double solveCascadeFrequency (const PrecisePrototypeRoots& prototype, double upper) noexcept;
} // namespace core::dsp::modern_filter_detail
