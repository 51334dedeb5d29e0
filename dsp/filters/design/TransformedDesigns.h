#pragma once

#include "dsp/filters/design/AnalogSection.h"
#include "dsp/filters/design/DigitalBiquad.h"
#include "dsp/filters/design/FilterDesignSpec.h"
#include "dsp/filters/design/SvfCoefficients.h"

/** Designs transformed from the analog prototype into digital biquads whose magnitudes are
    matched at chosen frequencies, so that the state-variable section keeps responses that the
    bilinear transform would distort near Nyquist. Angles are in radians per sample; every
    designer returns the identity biquad when it cannot design. As with the matched designs the
    arithmetic is double precision and the single-precision biquads are the rounded designs;
    designTransformedSections() converts the unrounded ones. Nothing allocates; any thread. */
namespace core::dsp::modern_filter_detail
{
/** Lowpass, highpass and allpass: the classic second-order prototype of the request (compressed
    and warp corrected only when compressAngle is 1), then the bilinear transform with matched
    magnitudes (lowpass), the matched highpass (highpass) or the plain bilinear allpass. */
[[nodiscard]] DigitalBiquad designTransformedSection (const FilterDesignSpec& spec, double sampleRate) noexcept;

/** The section's poles by the bilinear transform; the zeros chosen so that the digital magnitude
    equals the analog one at DC, at Omega = pi (Nyquist) and at Omega_n (digital omega_n). */
[[nodiscard]] DigitalBiquad bilinearTransformSection (const AnalogSection& section, float omegaN, float bigOmegaN) noexcept;

/** A highpass whose Nyquist gain is the analog |H(j pi)| and whose damping is searched so that its
    magnitude at omega_n equals the analog |H(j Omega_n)|; bilinearTransformSection() when the
    search brackets no solution. */
[[nodiscard]] DigitalBiquad matchedTransformSection (const AnalogSection& section, float omegaN, float bigOmegaN) noexcept;

/** Peaking section with prescribed Nyquist gain after S. J. Orfanidis, "Digital Parametric
    Equalizer Design With Prescribed Nyquist-Frequency Gain", J. Audio Eng. Soc. 45 (1997):
    gain 1 at DC, gainDb at the centre, half the gain in dB at Nyquist, and the band-edge gain of
    the request over the bandwidth centre / q. frequencyHz is the (possibly compressed) centre. */
[[nodiscard]] DigitalBiquad designPrescribedNyquistBell (const FilterDesignSpec& spec, float frequencyHz, double sampleRate) noexcept;

/** Low or high shelf (response type 6 or 7) whose magnitude at the edge frequency is the edge
    gain (half the gain in dB unless the request gives one), for any shape. */
[[nodiscard]] DigitalBiquad designPrescribedEdgeShelf (const FilterDesignSpec& spec, float frequencyHz, float edgeHz, double sampleRate) noexcept;

/** The transformed method of designSections(): one kind-0 section. */
[[nodiscard]] SvfCoefficients designTransformedSections (const FilterDesignSpec& spec, double sampleRate) noexcept;
} // namespace core::dsp::modern_filter_detail
