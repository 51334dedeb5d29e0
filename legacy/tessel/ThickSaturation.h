#pragma once

#include "dsp/dynamics/AllpassFractionalDelay.h"
#include "dsp/filters/DspBuffer.h"
#include "legacy/tessel/Processors.h"

#include <array>

namespace Tessel2::legacy
{
class TelemetrySink;
}

namespace tessel2_legacy_tessel
{
/** The first edition's "Thick" saturation on the oversampled view: a driven tanh, scaled back to
    unity small-signal gain over the drive, a small even-harmonic branch 2x^2 on its output, and a
    blend with the pre-saturation signal at fixed proportions,
        y = 0.659 (s + 0.015 e(s)) + 0.341 p.
    It always runs: the drive rests at 0.7 and the `thick` switch and `thickMix` only raise it.

    When the engine oversamples, both nonlinearities use first-order antiderivative antialiasing
    (J. D. Parker, V. Zavalishin, E. Le Bivic, "Reducing the aliasing of nonlinear waveshaping
    using continuous-time convolution", DAFx-16), each adding half a sample of delay; the tanh
    output is aligned with the even branch through a half-sample allpass, and the pre-saturation
    copy comes one sample late from the upsampling stage. At factorLog2 0 both are evaluated
    directly and nothing is aligned; their antiderivative states then stay as they were.

    Audio thread only; nothing allocates. */
struct ThickSaturation
{
    using State = Processors::AntiderivativeState;

    /** The drive of a block: 0.7, raised to 0.46 `thickMix` + 0.7 (single precision) when `thick`
        is on; with the tape applied, the part above 0.7 is scaled by (1 - 0.2 t). */
    [[nodiscard]] static double drive (bool thickOn, float thickMix, float appliedTapeOn, float tapeT) noexcept;

    /** ln(cosh(x)) in double; from |x| = 20 on as |x| + log1p(exp(-2|x|)) - ln 2, which stays
        finite where cosh overflows (beyond about 710) and equals the direct form to rounding. */
    [[nodiscard]] static double logCosh (double x) noexcept;

    /** The single-precision gain that brings the driven tanh back to 0.985 at small signals. */
    [[nodiscard]] static float scaleFor (double drive) noexcept;

    /** [audio thread] The stage in place on `block` (one or two channels). `preSaturation` holds
        the pre-saturation copy and `aligned` receives the aligned tanh output (both with at least
        the block's samples, `mainChannels` of them used). */
    static void process (const core::dsp::DspBuffer& block, int mainChannels, bool oversampled, double drive, State& tanhState,
                         State& evenState, std::array<core::dsp::AllpassFractionalDelay, 2>& halfSampleDelays,
                         const core::dsp::DspBuffer& preSaturation, const core::dsp::DspBuffer& aligned) noexcept;

    /** [audio thread] The stage on the engine's members, then `endSaturationCapture` on `sink`
        (when given). `block` is the oversampled view of the upsampling stage. */
    static void process (Processors& engine, const core::dsp::DspBuffer& block, int mainChannels, double drive,
                         Tessel2::legacy::TelemetrySink* sink) noexcept;
};
} // namespace tessel2_legacy_tessel
