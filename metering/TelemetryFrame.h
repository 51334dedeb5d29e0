#pragma once

#include "metering/LevelRecord.h"
#include "metering/MeterSnapshot.h"
#include "metering/PlcTelemetry.h"
#include "metering/SaturationTelemetryFrame.h"
#include "metering/SpectrumTelemetryFrame.h"
#include "metering/StereoRecord.h"
#include "metering/TonalResponseCurve.h"
#include "runtime/json/JsonValue.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Tessel2
{
/** The array half of a "telemetry" frame under construction: the float32 arrays appended so far
    (little-endian, one after the other) and, per array, its byte offset and value count.

    A frame is built by running the block writers below, in their order, for the blocks the
    publisher includes: each writer appends its arrays to the packet before it writes its scalars
    into the frame object. `makeTelemetryMetadata` then gives the metadata the frame is published
    with. Message thread (the publisher's tick); nothing here locks. */
struct TelemetryPacket
{
    static constexpr const char* channel = "telemetry";
    static constexpr std::int64_t version = 1;
    /** The largest payload: 2 x 64 + 7 x 512 values. */
    static constexpr std::size_t maximumPayloadBytes = 4 * (2 * 64 + 7 * 512);
    /** What the page accepts, and what a packet reserves, so that appending never reallocates. */
    static constexpr std::size_t reservedPayloadBytes = 16384;

    /** An empty packet with `reservedPayloadBytes` reserved. Throws std::bad_alloc. */
    TelemetryPacket();

    std::vector<std::byte> payload;
    /** {name: [byteOffset, count]} for every appended array, both JSON integers. */
    Miro::Json::Value fields;
};

/** The nine arrays a frame may carry, in the writers' order, with the most values each holds
    (the 512-value ones always hold exactly that many). */
struct TelemetryArrayKind
{
    const char* name;
    std::int64_t maximumCount;
    bool exactCount;
};
inline constexpr std::array<TelemetryArrayKind, 9> telemetryArrays { {
    { "stereoLeft", StereoRecord::maxPoints, false },
    { "stereoRight", StereoRecord::maxPoints, false },
    { "tonalResponseDb", TonalResponseCurve::pointCount, true },
    { "tonalResponsePhaseY", TonalResponseCurve::pointCount, true },
    { "inputSpectrumDb", SpectrumTelemetryFrame::numPoints, true },
    { "outputSpectrumDb", SpectrumTelemetryFrame::numPoints, true },
    { "referenceSpectrumDb", SpectrumTelemetryFrame::numPoints, true },
    { "referencePluginSpectrumDb", SpectrumTelemetryFrame::numPoints, true },
    { "saturationResponseDb", SaturationTelemetryFrame::numPoints, true },
} };

/** Appends `count` values as little-endian float32 to the payload, exactly as given, and sets
    fields[name] = [offset, count] (replacing an earlier member of that name). The writers append
    through a form of this that first replaces values the page would reject. Throws
    std::bad_alloc. */
void appendTelemetryArray (std::string_view name, const float* values, std::uint64_t count, TelemetryPacket& packet);

/** An unsigned counter as the frame carries it: a JSON integer below 2^63, a double from there. */
[[nodiscard]] Miro::Json::Value telemetryCounter (std::uint64_t value);

/** {"version": 1, "fields": the packet's fields, "frame": frame}; the packet's fields are moved
    out. Throws std::bad_alloc. */
[[nodiscard]] Miro::Json::Value makeTelemetryMetadata (TelemetryPacket& packet, Miro::Json::Value frame);

//==============================================================================
// The block writers, in the order the publisher calls them. Each makes `frame` an object
// (replacing other content) and sets its members, replacing members of the same name; none
// rejects a record. Values the page could not use are written as something it can: a non-finite
// array value as the array's neutral value or bound, a non-finite scalar as its readout's floor
// (-100 for levels in dB, -300 for LUFS, 0 for everything else). Message thread; each throws
// only std::bad_alloc.

/** The 36 "meter..." members of the meter snapshot: both meters' readouts, the eight stage
    reductions with their delays and the transport state. */
void writeMeterTelemetry (Miro::Json::Value& frame, const MeterSnapshotRecord& record, std::uint64_t revision);
/** The six "meter...TruePeak..." members. */
void writeTruePeakTelemetry (Miro::Json::Value& frame, const MeterSnapshotRecord& record);
/** "plcCents", "plcValid", "plcRevision", "loudnessOffsetDb", "loudnessStressValid". */
void writePlcTelemetry (Miro::Json::Value& frame, const PlcTelemetryFrame& record);
/** "stereoLeft" and "stereoRight" (min (pointCount, 64) points each), then the six "stereo..."
    members. */
void writeStereoTelemetry (Miro::Json::Value& frame, const StereoRecord& record, std::uint64_t sourceId,
                           TelemetryPacket& packet);
/** The 25 level and strict true-peak members. */
void writeLevelTelemetry (Miro::Json::Value& frame, const LevelRecord& record);
/** "tonalResponseDb" and "tonalResponsePhaseY" (512 each), "tonalResponseRevision",
    "tonalResponseActive". */
void writeTonalResponseTelemetry (Miro::Json::Value& frame, const TonalResponseCurve& record, std::uint64_t revision,
                                  TelemetryPacket& packet);
/** "inputSpectrumDb" and "outputSpectrumDb" (512 each), the centroids, "spectrumRevision",
    "spectrumActive" and, when the capture position is not 0, "spectrumTiming". */
void writeSpectrumTelemetry (Miro::Json::Value& frame, const SpectrumTelemetryFrame& record, TelemetryPacket& packet);
/** "referenceSpectrumDb" and "referencePluginSpectrumDb" (512 each), then the revision, the loop
    revision (the source tag) and the active flag. */
void writeReferenceSpectrumTelemetry (Miro::Json::Value& frame, const SpectrumTelemetryFrame& record,
                                      TelemetryPacket& packet);
/** "saturationResponseDb" (512), "thickResponseActive", "saturationResponseRevision",
    "saturationResponseActive". */
void writeSaturationResponseTelemetry (Miro::Json::Value& frame, const SaturationTelemetryFrame& record,
                                       TelemetryPacket& packet);

/** True when |a[i] - b[i]| <= 1e-6 x max (|a[i]|, |b[i]|, 1) for all six; a NaN makes it false.
    Any thread; pure. */
[[nodiscard]] bool nearlyEqualSix (const std::array<float, 6>& a, const std::array<float, 6>& b) noexcept;
} // namespace Tessel2
