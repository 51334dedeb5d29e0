#pragma once

#include "dsp/filters/SpecListener.h"

#include <memory>

namespace core::dsp
{
/** A second-order trapezoidal state-variable filter in double precision (A. Simper, "Linear
    Trap Integrated State Variable Filter") whose owner reads the high-, low- and band-pass
    outputs of each sample. The owner sets type, gain, quality and cutoff once per block; a
    spec change clears the states and recomputes the coefficients, applying the shelf (types 1
    and 2) and bell (type 4) adjustments of g and k.

    The coefficients are guarded so that every setting keeps the filter stable: the cutoff is
    held within (0, just below Nyquist), a non-finite cutoff means 1000 Hz, Q is at least 1e-6,
    an unusable gain factor counts as unity and a rate that is not positive as 44.1 kHz.

    Audio thread for the setters and processSample; specChanged on prepare paths. Registered as
    "SVFilter". The owner reads and writes the public fields directly. */
class SVFilter : public core::SpecListener
{
public:
    explicit SVFilter (std::shared_ptr<core::SpecWrapper> spec);

    void specChanged() override;

    void setType (int newType) noexcept { type = newType; }

    /** A = 10^(dB / 40) when the gain was never set or the dB value changed. */
    void setGain (double gainDb) noexcept;

    /** Q, k = 1 / Q, then c1 and c2 from the current g. */
    void setQuality (double newQ) noexcept;

    /** When the cutoff changed: g = tan (pi cutoff / rate), then c1 and c2. */
    void setCutoff (double hz) noexcept;

    /** One sample: stores hp, lp and bp. */
    void processSample (double x) noexcept
    {
        hp = (x - s2) * c1 - c2 * s1;
        const double u = g * hp;
        bp = s1 + u;
        s1 = s1 + 2.0 * u;
        const double w = g * bp;
        lp = s2 + w;
        s2 = s2 + 2.0 * w;
    }

    void reset() noexcept { s1 = s2 = 0.0; }

    double gainFactor = 0.0; ///< A
    double lastGainDb = 0.0;
    double k = 1.0;
    double q = 1.0;
    double g = 0.0;
    double c1 = 1.0; ///< 1 / d, d = g (k + g) + 1
    double c2 = 1.0; ///< (k + g) / d
    double s1 = 0.0, s2 = 0.0;
    double cutoffHz = 20.0;
    double hp = 0.0, lp = 0.0, bp = 0.0;
    int type = 0;
    bool gainSet = false;

private:
    [[nodiscard]] double rate() const noexcept;
    [[nodiscard]] double cutoffGain (double hz) const noexcept;
    void updateC1C2() noexcept;
};
} // namespace core::dsp
