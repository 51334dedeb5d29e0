#pragma once

#include <array>
#include <cstdint>

namespace Tessel2
{
/** One result of a spectrum telemetry analyser: the display spectra of its two views (say the
    plug-in input and output, or the reference and the output), their centroids and the timing
    of the capture it came from. Written by the analyser thread into a triple buffer that the
    telemetry writer reads; trivially copyable. */
struct SpectrumTelemetryFrame
{
    static constexpr int numPoints = 512;

    /** The first view's display spectrum in dB (-96 .. +12). */
    std::array<float, numPoints> firstDb {};
    /** The second view's display spectrum in dB. */
    std::array<float, numPoints> secondDb {};
    float firstCentroidHz = 0.0f;
    float secondCentroidHz = 0.0f;
    /** The source tag the analysis ran on (the reference loop's, or the plug-in input's). */
    std::uintptr_t sourceTag = 0;
    /** Results published by the analyser so far, this one included. */
    std::uint64_t revision = 0;
    /** The capture count at the last sample analysed. */
    std::uint64_t lastCapturePosition = 0;
    /** Lost hand-offs the analyser has restarted after since its preparation. */
    std::uint64_t queueResetCount = 0;
    /** How far behind the capture the analysed slot was, and the most since preparation. */
    float captureLagMs = 0.0f;
    float maxCaptureLagMs = 0.0f;
    bool valid = false;
    bool fresh = false;
};
} // namespace Tessel2
