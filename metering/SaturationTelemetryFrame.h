#pragma once

#include <array>
#include <cstdint>

namespace Tessel2
{
/** One result of the saturation response analyser: what the measured saturation stage does to
    the spectrum, output minus input in dB at the 512 display points of the multi-resolution
    spectrum, and the flags the telemetry writer publishes with it. Written by the analyser thread
    into a triple buffer that the telemetry writer reads; trivially copyable. */
struct SaturationTelemetryFrame
{
    static constexpr int numPoints = 512;

    /** Output minus input in dB; 0 at points where both spectra are too quiet to compare, and
        everywhere for a delayed-input slot of a stage that was not active. */
    std::array<float, numPoints> responseDb {};
    /** The slot's input led its output by 2 samples (the normal chain's stage). */
    bool delayedInput = false;
    /** Results produced by the analyser since its preparation, this one included. */
    std::uint64_t revision = 0;
    /** The host rate the response was analysed at. */
    double sampleRate = 0.0;
    /** The rate factor of the stage's blocks: 1, 2, 4 or 8. */
    std::int32_t oversamplingFactor = 1;
    /** The first edition's engine handed the blocks over. */
    bool legacy = false;
    /** The slot's stage-active flag when the response was computed; false otherwise. */
    bool stageActive = false;
    /** `stageActive` or `legacy`. */
    bool active = false;
    bool valid = false;

    /** What "saturationResponseActive" carries. */
    [[nodiscard]] bool saturationResponseActive() const noexcept { return active; }
    /** What "thickResponseActive" carries: only a delayed-input slot's response is the Thick
        stage's. */
    [[nodiscard]] bool thickResponseActive() const noexcept { return active && delayedInput; }
};
} // namespace Tessel2
