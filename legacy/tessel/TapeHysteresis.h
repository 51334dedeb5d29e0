#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/core/dsp/Hysteresis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace tessel2_legacy_tessel
{
class Processors;

/** The tape values of a block from `tapeMix` ("Tape Character"), single precision:
    u = 0.75 tapeMix + 0.25, t = 0.8 max(0, u^2 - 0.0625) and m = min(4 u^2, 1). Thick reads t,
    the tape model and the tape EQ all three. */
struct TapeBlockValues
{
    float u = 0.25f;
    float t = 0.0f;
    float m = 0.25f;

    [[nodiscard]] static TapeBlockValues of (float tapeMix) noexcept;
};

/** The magnetic-tape model of the first edition's Tape circuit on the oversampled view: the
    Jiles-Atherton hysteresis of `tessel2_legacy_core::dsp::Hysteresis`, stepped per sample by a
    fourth-order Runge-Kutta step and blended with the dry signal. `tapeMix` drives four smoothed
    controls (mix, saturation, width, drive) that ramp over 10 ms at the oversampled rate, the same
    trajectory for every channel; the coefficients follow them per sample only while they ramp.

    A step whose new magnetisation is not finite or exceeds 20 in magnitude is rejected: the model
    restarts from M = 0 and that sample carries the dry share x (1 - mix), so nothing that is not
    finite reaches the tape EQ after it.

    Audio thread only; double precision throughout, nothing allocates. */
struct TapeHysteresis
{
    /** Whether the applied `tapeOn` value runs the tape stages: anything but 0 (a NaN included). */
    [[nodiscard]] static bool isApplied (float appliedTapeOn) noexcept { return ! (appliedTapeOn == 0.0f); }

    /** A new magnetisation the model keeps: finite and at most 20 in magnitude. */
    [[nodiscard]] static bool accepts (double newMagnetisation) noexcept
    {
        return std::isfinite (newMagnetisation) && std::abs (newMagnetisation) <= 20.0;
    }

    /** Sets the model's four control targets for the block's tape values (each only when it moves):
        mix m, saturation 0.2 t, drive (0.06 t^2 - 0.12) m + 0.62 and width 0.4 t + 0.2. */
    template <std::size_t N>
    static void setTargets (tessel2_legacy_core::dsp::Hysteresis<double, N>& model, const TapeBlockValues& values) noexcept
    {
        const float t = values.t, m = values.m;
        setTarget (model.wetMix, static_cast<double> (m));
        setTarget (model.saturation, static_cast<double> (0.2f * t));
        setTarget (model.drive, static_cast<double> ((0.06f * t * t - 0.12f) * m + 0.62f));
        setTarget (model.width, static_cast<double> (0.4f * t + 0.2f));
    }

    /** [audio thread] The model over the first N channels of `block` in place, with `step` as the
        integration step (`model.rk4Step` in the engine; a test may force its result). */
    template <std::size_t N, typename Step>
    static void process (tessel2_legacy_core::dsp::Hysteresis<double, N>& model, const core::dsp::DspBuffer& block,
                         const TapeBlockValues& values, Step&& step) noexcept
    {
        const int channels = std::min (block.getNumChannels(), static_cast<int> (N));
        const int n = block.getNumSamples();
        if (channels <= 0 || n <= 0)
            return;

        setTargets (model, values);
        const auto smoothers = controlsOf (model);
        bool ramping = false;
        for (auto* smoother : smoothers)
        {
            ramping |= smoother->isSmoothing();
            smoother->takeBlockStart();
            smoother->save();
        }

        for (int c = 0; c < channels; ++c)
        {
            // Every channel follows the same control trajectory from the block's start.
            for (auto* smoother : smoothers)
                smoother->restore();

            auto& state = model.state[static_cast<std::size_t> (c)];
            auto& differentiator = *model.differentiators[static_cast<std::size_t> (c)];
            double makeup = std::pow (10.0, model.width.getCurrentValue() / 20.0);
            float* samples = block.getWritePointer (c);
            for (int i = 0; i < n; ++i)
            {
                if (ramping)
                {
                    const double saturation = model.saturation.getNextValue();
                    const double drive = model.drive.getNextValue();
                    const double width = model.width.getNextValue();
                    const double mix = model.wetMix.getNextValue();
                    model.deriveCoefficients (drive, saturation, width, mix);
                    makeup = std::pow (10.0, width / 20.0);
                }

                const double x = samples[i];
                const double dH = differentiator.tick (x);
                double& M = state[0];
                double& Hprev = state[1];
                double& dHprev = state[2];
                const double Mnew = step (model, M, x, Hprev, dH, dHprev);
                if (accepts (Mnew))
                {
                    M = Mnew;
                    dHprev = dH;
                    samples[i] = static_cast<float> (Mnew * model.mix * makeup + x * model.oneMinusMix);
                }
                else
                {
                    M = 0.0;
                    dHprev = 0.0;
                    samples[i] = static_cast<float> (x * model.oneMinusMix);
                }
                Hprev = x;
            }
        }
    }

    /** [audio thread] The model with its own Runge-Kutta step. */
    template <std::size_t N>
    static void process (tessel2_legacy_core::dsp::Hysteresis<double, N>& model, const core::dsp::DspBuffer& block,
                         const TapeBlockValues& values) noexcept
    {
        process (model, block, values, [] (const auto& m, double M, double H, double Hprev, double dH, double dHprev) noexcept {
            return m.rk4Step (M, H, Hprev, dH, dHprev);
        });
    }

    /** [audio thread] The tape model and then the tape EQ on the engine's members, when the applied
        `tapeOn` runs them: `tapeStereo` for a two-channel main view, `tapeMono` otherwise. */
    static void process (Processors& engine, const core::dsp::DspBuffer& block, int mainChannels, float appliedTapeOn,
                         const TapeBlockValues& values) noexcept;

private:
    static void setTarget (tessel2_legacy_core::dsp::SavePointSmoother<double>& smoother, double value) noexcept
    {
        if (value != smoother.getTargetValue())
            smoother.setTargetValue (value);
    }

    /** The four controls, in the order in which a ramping sample advances them. */
    template <std::size_t N>
    static std::array<tessel2_legacy_core::dsp::SavePointSmoother<double>*, 4> controlsOf (
        tessel2_legacy_core::dsp::Hysteresis<double, N>& model) noexcept
    {
        return { &model.saturation, &model.drive, &model.width, &model.wetMix };
    }
};
} // namespace tessel2_legacy_tessel
