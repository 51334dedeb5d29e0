#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/core/dsp/SampleDelay.h"

#include <cstdint>

namespace Tessel2::legacy
{
class TelemetrySink;
}

namespace tessel2_legacy_tessel
{
class Processors;

/** The hand-over of the first edition's block into its oversampled section: the block is
    upsampled by the engine's `upsamplingEngine`, announced to the telemetry as the start of a
    saturation capture, and a copy of the oversampled block, one oversampled sample late when the
    engine oversamples, is kept as the pre-saturation signal that Thick mixes back in (the two
    half-sample delays of its antiderivative stages add up to that sample).

    Everything here runs on the audio thread and allocates nothing. */
struct UpsamplingStage
{
    enum class Outcome
    {
        /** The upsampling engine is missing or not ready: the block ends here. */
        notReady,
        /** The oversampled view has no samples: the oversampled section is skipped and the block
            continues with the base-rate limiter. */
        skipOversampledSection,
        /** The oversampled view is ready for Thick and the stages after it. */
        runOversampledSection,
    };

    struct Result
    {
        Outcome outcome = Outcome::notReady;
        /** The view every oversampled stage processes in place, up to the downsampling. */
        core::dsp::DspBuffer oversampled;
        /** Loud is enabled for this block (computed here, used by the Loud section). */
        bool loudEnabled = false;
    };

    /** Loud is enabled when the applied `loudOn` is not 0 (or is not a number) and the applied
        monitor mode is not Dim (1). */
    [[nodiscard]] static bool loudEnabled (float appliedLoudOn, int appliedMonitorMode) noexcept;

    /** [audio thread] The pre-saturation copy of `oversampled` into `destination` (its first
        min(channels) channels, as many samples as the view has): at factorLog2 above 0 through
        `history`, whose delay it sets to 1, so the copy lags by one sample and starts from 0 after
        a reset; at factorLog2 0 a plain copy. */
    static void copyPreSaturation (const core::dsp::DspBuffer& oversampled, std::uint64_t factorLog2,
                                   tessel2_legacy_core::dsp::SampleDelay& history, const core::dsp::DspBuffer& destination) noexcept;

    /** [audio thread] The stage on the engine: upsamples `main`, works out the Loud flag, begins
        the saturation capture on `sink` (when given) with the `thick` switch, and fills the first
        work buffer of `threeBandScratch` with the pre-saturation copy. */
    [[nodiscard]] static Result process (Processors& engine, const core::dsp::DspBuffer& main, Tessel2::legacy::TelemetrySink* sink,
                                         float appliedLoudOn, int appliedMonitorMode) noexcept;
};
} // namespace tessel2_legacy_tessel
