#pragma once

#include "dsp/filters/design/AnalogSection.h"
#include "dsp/tone/ToneBandDesignApi.h"

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

/** The tone band's prototype section designer: a classic lowpass prototype (Butterworth, Bessel,
    Chebyshev I and II, elliptic) of order 1 to 8, or a cascade of identical Butterworth sections,
    turned into a lowpass, highpass, band-pass, band-stop or shelving response and returned as at
    most four analog sections in the unit-step bilinear variable (a digital frequency w maps to
    the analog 2 tan (w / 2)).

    Everything here works on fixed-size records, allocates nothing, takes no lock and runs a fixed
    number of iterations, so it may run on the audio thread inside a band's settings apply. The
    only state is the caller's elliptic cache (ToneBandEllipticPrototypeCache), owned by one band
    and touched only by the thread that applies that band's settings. The entry point is
    Tessel2::designAnalogSections (ToneBandDesignApi.h); these are its steps. */
namespace Tessel2::tone_design
{
using core::dsp::modern_filter_detail::AnalogSection;
using EllipticPrototypeCache = ToneBandEllipticPrototypeCache;

/** The zeros and poles of a prototype (a zero at infinity is simply absent). */
struct PrototypeRoots
{
    static constexpr std::size_t capacity = 8;

    std::array<std::complex<float>, capacity> zeros {};
    std::array<std::complex<float>, capacity> poles {};
    std::size_t zeroCount = 0;
    std::size_t poleCount = 0;

    [[nodiscard]] std::span<const std::complex<float>> zeroSpan() const noexcept { return { zeros.data(), zeroCount }; }
    [[nodiscard]] std::span<const std::complex<float>> poleSpan() const noexcept { return { poles.data(), poleCount }; }
};

/** Prototype families. Any value not listed here (0, 1, 7 and up) is Butterworth. */
struct PrototypeFamilyCode
{
    enum : std::int32_t
    {
        bessel = 2,
        chebyshevI = 3,
        chebyshevII = 4,
        elliptic = 5,
        butterworthPairs = 6
    };
};

/** Warp mode of designAnalogSections() that only prewarps the cutoff (no compression). */
inline constexpr std::int32_t plainPrewarp = 2;

/** Fills `roots` with the normalised lowpass prototype of a family and order (1 .. 8; the
    elliptic family uses 2 .. 8). Butterworth and Bessel (magnitude-normalised) and Chebyshev II
    have -3 dB at 1 rad/s, Chebyshev I its ripple band edge at 1, the delay-normalised Bessel unit
    delay at DC; the elliptic prototype is -3 dB at 1 and comes from `cache` when its key matches. */
void designPrototype (PrototypeRoots& roots, std::int32_t family, std::int32_t order, EllipticPrototypeCache& cache,
                      std::int32_t besselScaling, float rippleDb, float stopbandDb, float selectivity) noexcept;

/** |H (j x)| of the roots with unity gain at DC: H (s) = K prod (s - z) / prod (s - p),
    K = prod (-p) / prod (-z). */
[[nodiscard]] float prototypeMagnitude (const PrototypeRoots& roots, float x) noexcept;

/** Lowpass to band-pass at centre w0 with bandwidth b (each root becomes two; zeros at DC fill
    the lost order); lists stop at eight. */
void lowpassToBandPass (PrototypeRoots& roots, float w0, float b) noexcept;

/** Lowpass to band-stop at centre w0 with bandwidth b (zeros at infinity become +-j w0). */
void lowpassToBandStop (PrototypeRoots& roots, float w0, float b) noexcept;

/** Pairs the roots into at most five first- and second-order sections, normalises the cascade's
    gain (normalisation 0 at DC, 1 at high frequencies, 2 at w) and sorts the sections by their
    peak gain. Returns the number of sections. */
std::size_t groupPrototypeSections (const PrototypeRoots& roots, std::span<AnalogSection, 5> sections,
                                    std::int32_t normalisation, float w) noexcept;

/** The analog cutoff W = 2 tan (half angle) that designAnalogSections() designs at, before the
    optional compression: a frequency that is not finite or a rate that is not positive gives 1 kHz
    at 44.1 kHz. */
[[nodiscard]] float prewarpedCutoff (float frequencyHz, double sampleRate) noexcept;
} // namespace Tessel2::tone_design
