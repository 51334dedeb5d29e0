#pragma once

#include "legacy/core/SpecListener.h"

#include <array>
#include <cmath>
#include <cstddef>

namespace tessel2_legacy_core::dsp
{
/** N independent one-pole smoothers of per-sample gains (trapezoidal form), for the first
    edition's stages. Registered as "linear one pole". Cutoffs are set on the prepare thread; ticks
    run on the audio thread. */
template <std::size_t N>
class LinearOnePole : public SpecListener
{
    static_assert (N >= 1);

public:
    explicit LinearOnePole (std::shared_ptr<SpecWrapper> specToUse)
        : SpecListener (std::move (specToUse), "linear one pole")
    {
        LinearOnePole::specChanged();
    }

    /** Clears every lane and re-derives its coefficient for the spec's rate. */
    void specChanged() override
    {
        s.fill (0.0);
        y.fill (0.0);
        for (std::size_t i = 0; i < N; ++i)
            g[i] = coefficientFor (cutoffHz[i]);
    }

    /** [prepare thread] Sets a lane's cutoff and its coefficient; the lane's state is kept. */
    void setCutoff (std::size_t lane, double hz) noexcept
    {
        cutoffHz[lane] = hz;
        g[lane] = coefficientFor (hz);
    }

    /** Puts a lane at rest on x. */
    void seed (std::size_t lane, double x) noexcept
    {
        s[lane] = x;
        y[lane] = x;
    }

    /** [audio thread] One step of a lane toward the target x. */
    double tick (std::size_t lane, double x) noexcept
    {
        const double v = (x - y[lane]) * g[lane] + s[lane];
        s[lane] = 2.0 * v - s[lane];
        y[lane] = v;
        return v;
    }

    std::array<double, N> g {};
    std::array<double, N> cutoffHz {};
    std::array<double, N> s {};
    std::array<double, N> y {};

private:
    [[nodiscard]] double coefficientFor (double hz) const noexcept
    {
        // pi as the first edition had it, rounded to single precision.
        constexpr double piSingle = static_cast<double> (3.14159265358979323846f);
        return std::tan (hz * piSingle / getSpec().sampleRate);
    }
};
} // namespace tessel2_legacy_core::dsp
