#pragma once

#include "dsp/filters/SpecListener.h"

#include <limits>
#include <memory>
#include <type_traits>

namespace core::dsp
{
/** A double-knee level curve in dB for compressor-style gain computation: no change below the
    first knee, a slope of 1/R - 1 between the knees, and a constant change above the second, with
    quadratic knees so that the slope changes smoothly (the soft knee of Giannoulis, Massberg and
    Reiss, "Digital Dynamic Range Compressor Design", JAES 2012, used at both ends). With
    `referenceToMaximum` the curve is reported relative to its value above the second knee, so it
    boosts quiet levels instead of cutting loud ones.

    Configured on prepare or parameter paths; `gainChangeDb` is a pure evaluation that the
    limiter calls on its processing thread. */
template <typename SampleType, int NumChannels>
class GainComputer : public core::SpecListener
{
    static_assert (std::is_floating_point_v<SampleType>);

public:
    /** Registers as "GainComputer" with threshold 0 dB, an infinite ratio (slope -1), knee widths
        0.5 and 24 dB and 3 dB between the knees. */
    explicit GainComputer (std::shared_ptr<core::SpecWrapper> spec);

    /** Each setter stores a changed value only and then recomputes the curve. Values that are not
        finite, negative widths and ratios of 0 or below are ignored. */
    void setThreshold (double thresholdDb) noexcept;
    void setKneeWidth1 (double widthDb) noexcept;
    void setKneeWidth2 (double widthDb) noexcept;
    void setLinearSpan (double spanDb) noexcept;
    /** Ratio R (an infinite R is a limiter) and with it the slope s = 1/R - 1. */
    void setRatio (double newRatio) noexcept;
    void setReferenceToMaximum (bool shouldReference) noexcept { referenceToMaximum = shouldReference; }

    /** The gain change in dB for a level x in dB. */
    [[nodiscard]] double gainChangeDb (double x) const noexcept
    {
        double change;
        if (x < knee1Start)
            change = 0.0;
        else if (x < knee1End)
            change = knee1Coefficient * (x - knee1Start) * (x - knee1Start);
        else if (x < knee2Start)
            change = slope * (x - threshold);
        else if (x < knee2End)
            change = knee2Coefficient * (x - knee2Start) * (x - knee2Start) + slope * (x - threshold);
        else
            change = maximumChange;
        return referenceToMaximum ? change - maximumChange : change;
    }

    [[nodiscard]] bool isReferencedToMaximum() const noexcept { return referenceToMaximum; }
    [[nodiscard]] double getThreshold() const noexcept { return threshold; }
    [[nodiscard]] double getRatio() const noexcept { return ratio; }
    [[nodiscard]] double getSlope() const noexcept { return slope; }
    [[nodiscard]] double getMaximumChange() const noexcept { return maximumChange; }
    [[nodiscard]] double getInverseMaximumChange() const noexcept { return inverseMaximumChange; }
    [[nodiscard]] double getSecondKneeCentre() const noexcept { return secondKneeCentre; }
    [[nodiscard]] double getKnee1Start() const noexcept { return knee1Start; }
    [[nodiscard]] double getKnee1End() const noexcept { return knee1End; }
    [[nodiscard]] double getKnee2Start() const noexcept { return knee2Start; }
    [[nodiscard]] double getKnee2End() const noexcept { return knee2End; }

private:
    void recomputeCurve() noexcept;

    bool referenceToMaximum = false;
    double threshold = 0.0;
    double maximumChange = 0.0;
    double inverseMaximumChange = 0.0;
    double kneeWidth1 = 0.5, inverseKneeWidth1 = 2.0, halfKneeWidth1 = 0.25;
    double kneeWidth2 = 24.0, inverseKneeWidth2 = 1.0 / 24.0, halfKneeWidth2 = 12.0;
    double linearSpan = 3.0;
    double ratio = std::numeric_limits<double>::infinity();
    double slope = -1.0;
    double secondKneeCentre = 0.0;
    double knee1Start = 0.0, knee1End = 0.0, knee2Start = 0.0, knee2End = 0.0;
    double knee1Coefficient = 0.0, knee2Coefficient = 0.0;
};
} // namespace core::dsp
