#pragma once

#include "legacy/core/SpecListener.h"
#include "legacy/core/dsp/AlphaDifferentiator.h"
#include "legacy/core/dsp/SavePointSmoother.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>

namespace tessel2_legacy_core::dsp
{
/** The first edition's tape model on the oversampled signal: a Jiles-Atherton magnetic hysteresis
    model of N channels. This object holds its smoothed controls (drive, saturation, width, wet
    mix), the model coefficients derived from them, the per-channel model state and one field
    differentiator per channel; the tape stage steps them per sample.

    Registered as "Hyst". Construction and `specChanged` on the thread that builds the chain;
    `reset` there and from the engine's reset on the audio thread (it never allocates). */
template <typename T, std::size_t N>
class Hysteresis : public SpecListener
{
    static_assert (N == 1 || N == 2);

public:
    explicit Hysteresis (std::shared_ptr<SpecWrapper> specToUse)
        : SpecListener (std::move (specToUse), "Hyst"),
          drive (spec, static_cast<T> (0.5926f)),
          saturation (spec, static_cast<T> (0.08f)),
          width (spec, static_cast<T> (0.2f)),
          wetMix (spec, T (1))
    {
        for (auto& d : differentiators)
            d = std::make_unique<AlphaDifferentiator<T>> (spec, diffAlpha);
        Hysteresis::specChanged();
    }

    /** The sampling interval of the spec, then a reset. */
    void specChanged() override
    {
        samplingPeriod = T (1) / static_cast<T> (getSpec().sampleRate);
        reset();
    }

    /** Zeroes the model state and the differentiators' memories, ends every control ramp at its
        target and derives the coefficients from the targets. */
    void reset() noexcept
    {
        for (auto& s : state)
            s.fill (T (0));
        for (auto& d : differentiators)
        {
            d->xPrev = T (0);
            d->dPrev = T (0);
        }
        for (auto* smoother : { &drive, &saturation, &width, &wetMix })
            smoother->setCurrentAndTargetValue (smoother->getTargetValue());
        deriveCoefficients (drive.getTargetValue(), saturation.getTargetValue(), width.getTargetValue(), wetMix.getTargetValue());
    }

    /** Ms = 0.5 + 1.5 (1 - saturation); a = Ms / (0.01 + 6 drive); c = sqrt(1 - width) - 0.01;
        and the values derived from them. */
    void deriveCoefficients (T driveValue, T saturationValue, T widthValue, T wetMixValue) noexcept
    {
        Ms = T (0.5) + T (1.5) * (T (1) - saturationValue);
        a = Ms / (T (0.01) + T (6) * driveValue);
        c = std::sqrt (T (1) - widthValue) - T (0.01);
        oneMinusC = T (1) - c;
        invA = T (1) / a;
        mix = wetMixValue;
        oneMinusMix = T (1) - wetMixValue;
    }

    /** One fourth-order Runge-Kutta step of the magnetisation M from the field H_prev (with
        derivative dH_prev) to the field H (derivative dH), with the current coefficients
        (the Jiles-Atherton equation of D. C. Jiles and D. L. Atherton, "Theory of ferromagnetic
        hysteresis", J. Magn. Magn. Mater. 61, 1986). Both widths take the same step. */
    [[nodiscard]] T rk4Step (T M, T H, T Hprev, T dH, T dHprev) const noexcept
    {
        const T k1 = slope (M, Hprev, dHprev);
        const T Hm = (H + Hprev) / T (2);
        const T Dm = (dH + dHprev) / T (2);
        const T k2 = slope (M + k1 / T (2), Hm, Dm);
        const T k3 = slope (M + k2 / T (2), Hm, Dm);
        const T k4 = slope (M + k3, H, dH);
        return M + (k1 + k4) / T (6) + (k2 + k3) / T (3);
    }

    /** dM/dn of the model at magnetisation M, field H and field derivative D, times the sampling
        interval: T D (f1 + f2) / f3. */
    [[nodiscard]] T slope (T M, T H, T D) const noexcept
    {
        const T Q = (H + alpha * M) / a;
        T tanhQ;
        if (std::abs (Q) <= T (10))
        {
            // A rational approximation of tanh, cheaper than the library call in the audio range.
            const T Q2 = Q * Q;
            const T s = Q * (T (1) + Q2 * (T (0.16666715932) + Q2 * (T (0.00833223857843) + Q2 * (T (0.000199027336899) + Q2 * (T (2.63661358122e-6) + Q2 * T (3.33765558362e-8))))));
            tanhQ = s / std::sqrt (s * s + T (1));
        }
        else
        {
            tanhQ = std::tanh (Q);
        }

        // The Langevin function and its derivative, with their limits near 0.
        T L, dL;
        if (std::abs (Q) <= T (1e-4))
        {
            L = Q / T (3);
            dL = T (0.33333333333333);
        }
        else
        {
            L = T (1) / tanhQ - T (1) / Q;
            dL = T (1) / (Q * Q) - T (1) / (tanhQ * tanhQ) + T (1);
        }

        const T Mdiff = Ms * L - M;
        const T delta = D > T (0) ? T (1) : T (-1);
        const T kappa = delta * Mdiff >= T (0) ? oneMinusC : T (0);
        const T f1 = kappa * Mdiff / (delta * oneMinusC * k - alpha * Mdiff);
        const T f2 = c * Ms * dL / a;
        const T f3 = T (1) - c * alpha * Ms * dL / a;
        return samplingPeriod * D * (f1 + f2) / f3;
    }

    SavePointSmoother<T> drive;
    SavePointSmoother<T> saturation;
    SavePointSmoother<T> width;
    SavePointSmoother<T> wetMix;
    /** The sampling interval, 1 / rate. */
    T samplingPeriod = T (0);
    T a = T (0);
    T c = T (0);
    T oneMinusC = T (0);
    T Ms = T (0);
    T invA = T (0);
    T mix = T (0);
    T oneMinusMix = T (0);
    T diffAlpha = T (0.786);
    /** The pinning (coercivity) and mean-field coupling constants. */
    T k = T (0.47875);
    T alpha = T (0.0016);
    /** Per channel the three words of model state the tape stage keeps: the magnetisation M, the
        previous field H_prev and the previous field derivative dH_prev. */
    std::array<std::array<T, 3>, N> state {};
    std::array<std::unique_ptr<AlphaDifferentiator<T>>, N> differentiators;
};
} // namespace tessel2_legacy_core::dsp
