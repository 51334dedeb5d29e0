#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/core/SpecListener.h"

#include <array>

namespace tessel2_legacy_core::dsp
{
/** The first edition's feed-forward compressor block (soft knee, gain smoothed in dB), used by the
    Smooth and multiband stages.

    A spec change keeps the attack and release coefficients (only a time that is not a number is
    re-derived): the stages set their times before every block, and a time equal to the stored one
    keeps its coefficients, as old projects expect.

    Registered as "Compressor". Setters run at the start of a block on the audio thread and never
    allocate; `specChanged` on the prepare thread. */
template <typename T>
class Compressor : public SpecListener
{
public:
    explicit Compressor (std::shared_ptr<SpecWrapper> spec);

    /** Work buffer of two channels by the block size (cleared); NaN times re-derived; ratio
        clamped to >= 0 and its slope derived; envelopes zeroed. */
    void specChanged() override;

    /** A different time recomputes its coefficient, an equal one keeps it. */
    void setReleaseMs (double ms) noexcept;
    void setAttackMs (double ms) noexcept;
    /** Writes the knee width, its inverse and its half together. */
    void setKnee (double dB) noexcept;
    /** Ratio clamped to >= 0; slope = 1 / ratio - 1, or -1 for a ratio of 0. */
    void setRatio (double r) noexcept;

    /** [audio thread] Gains `target` by the level of `detector`, over the channels both have
        (at most two) and the shorter length: per sample the level in dB (floored at -120 dB),
        the soft-knee gain computer, the envelope (release while the gain recovers, attack
        otherwise), clamped to [floorDb, 0] and made linear in `work`, then multiplied into
        `target`. `work` keeps the block's linear gains for the caller; the envelopes carry over
        to the next block unclamped. `target` and `detector` may be the same view. */
    void process (const core::dsp::DspBuffer& target, const core::dsp::DspBuffer& detector) noexcept;

    /** exp(-1 / (ms x samples per ms)), 0 for a time that is not positive or not a number (a NaN
        coefficient would turn every later envelope value into NaN). */
    [[nodiscard]] static double coefficientFor (double ms, double samplesPerMs) noexcept;

    double threshold = 0.0;
    double releaseMs = 2.0;
    double releaseCoef = 0.0;
    double releaseCoefInv = 1.0;
    double attackMs = 0.0;
    double attackCoef = 0.0;
    double attackCoefInv = 1.0;
    double floorDb = -60.0;
    double kneeDb = 0.5;
    double invKnee = 2.0;
    double halfKnee = 0.25;
    double ratio = 0.0;
    double slope = -1.0;
    std::array<T, 2> envelope {};
    core::dsp::DspBuffer work;

private:
    void deriveSlope() noexcept;
};

extern template class Compressor<float>;
} // namespace tessel2_legacy_core::dsp
