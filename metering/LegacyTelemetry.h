#pragma once

#include "dsp/dynamics/DelayLine.h"
#include "dsp/filters/DspBuffer.h"
#include "metering/MeterSnapshot.h"

#include <cstdint>
#include <memory>

namespace core
{
class SpecWrapper;
}

namespace Tessel2
{
/** The meters and scope data of the first edition's engine: its capture buffer and the
    look-back delay of the engine's input. It keeps the processor's stereo spec.

    Prepared and reset on prepare paths; the audio thread feeds it between preparations. */
class LegacyTelemetry
{
public:
    explicit LegacyTelemetry (std::shared_ptr<core::SpecWrapper> spec);

    /** Sizes the capture buffer to the spec's channels x block size and the look-back delay to
        ceil(2 x rate) samples for the spec's channels. */
    void prepare();

    /** Clears the capture and the delay; every published level reads -100 dB. */
    void reset() noexcept;

    [[nodiscard]] const std::shared_ptr<core::SpecWrapper>& getSpec() const noexcept { return spec; }

    static constexpr float levelFloorDb = -100.0f;
    static constexpr float loudnessFloorDb = -300.0f;

    float publishedInputLevelDb = levelFloorDb;
    float publishedOutputLevelDb = levelFloorDb;
    float publishedLoudness = loudnessFloorDb;

    /** The first edition's engine's figures for the meter snapshot (gain reductions, latencies),
        back to 0 on every reset; the engine's reports fill them. */
    MeterChainFields chainFields;

private:
    std::shared_ptr<core::SpecWrapper> spec;
    core::dsp::DspBuffer capture;
    core::dsp::DelayLine lookBack;
};
} // namespace Tessel2
