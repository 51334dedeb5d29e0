#pragma once

#include "legacy/core/SpecListener.h"

namespace tessel2_legacy_core::dsp
{
/** The first edition's double-precision state-variable section: trapezoidal integrators
    (zero-delay feedback, after A. Simper, "Linear Trapezoidal Integrated State Variable Filter",
    2013). One tick gives the high-pass, band-pass and low-pass outputs; the owning stage mixes them
    (a bell is hp + k A^2 bp + lp).

    The setters keep the first edition's order-dependent behaviour, which stored projects rely on:
    `setType` re-reads the stored linear gain as a dB value, and neither `setType` nor `setGainDb`
    recomputes the damping or the prewarped gain, so a bell's damping follows a new gain only after
    the next `setQ`, a `setCutoff` with a new cutoff, or `specChanged`.

    Registered as "SVFilter". Setters and `specChanged` run on the prepare thread or at the start of
    a block on the audio thread; ticks on the audio thread. The fields are public because the
    stages and the telemetry read and write A, k and g directly. */
class SVFilter : public SpecListener
{
public:
    struct Outputs
    {
        double hp, bp, lp;
    };

    explicit SVFilter (std::shared_ptr<SpecWrapper> spec);

    /** Stores t (1 low shelf, 2 high shelf, 4 bell, anything else plain), then A = 10^(0.025 A). */
    void setType (int t) noexcept;
    /** A = 10^(dB / 40) when that differs from A; no coefficient is recomputed. */
    void setGainDb (double dB) noexcept;
    /** Q = q; k = 1/Q (over A for a bell); a1, a2 from the current g. */
    void setQ (double q) noexcept;
    /** With a new cutoff: w, g (over or times sqrt A for the shelves), k, a1, a2. An equal cutoff
        changes nothing. A cutoff above 0.49 of the spec's rate is designed at 0.49 of it (the
        section would be unstable at or above half the rate). */
    void setCutoff (double f) noexcept;
    /** Clears the integrators and re-derives w, g, k, a1, a2 from type, A, Q and cutoff. */
    void specChanged() override;

    [[nodiscard]] Outputs tick (double x) noexcept
    {
        const double hp = a1 * (x - ic2) - a2 * ic1;
        const double bp = g * hp + ic1;
        const double lp = g * bp + ic2;
        ic1 = g * hp + bp;
        ic2 = g * bp + lp;
        return { hp, bp, lp };
    }

    /** The bell mix of one tick. */
    [[nodiscard]] double tickBell (double x) noexcept
    {
        const auto o = tick (x);
        return o.hp + k * A * A * o.bp + o.lp;
    }
    /** Low shelf: hp + k A bp + A^2 lp. */
    [[nodiscard]] double tickLowShelf (double x) noexcept
    {
        const auto o = tick (x);
        return o.hp + k * A * o.bp + A * A * o.lp;
    }
    /** High shelf: A^2 hp + k A bp + lp. */
    [[nodiscard]] double tickHighShelf (double x) noexcept
    {
        const auto o = tick (x);
        return A * A * o.hp + k * A * o.bp + o.lp;
    }

    /** Keeps a block's last outputs. */
    void storeLast (const Outputs& o) noexcept
    {
        lastHp = o.hp;
        lastLp = o.lp;
        lastBp = o.bp;
    }

    double A = 0.0;
    double k = 1.0;
    double Q = 1.0;
    double w = 0.0;
    double g = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double ic1 = 0.0;
    double ic2 = 0.0;
    double cutoff = 0.0;
    double lastHp = 0.0;
    double lastLp = 0.0;
    double lastBp = 0.0;
    int type = 0;

    /** The largest prewarping angle w = pi cutoff / rate a design uses: pi x 0.49. */
    static constexpr double highestAngle = 3.141592653589793 * 0.49;

private:
    void deriveDamping() noexcept;
    void deriveGainAndDamping() noexcept;
};
} // namespace tessel2_legacy_core::dsp
