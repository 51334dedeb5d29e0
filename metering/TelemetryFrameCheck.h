#pragma once

#include "runtime/json/JsonValue.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Tessel2
{
/** The page's five acceptance rules for a "telemetry" frame, checked as the page checks them, so
    that tests can show that every frame the writers produce would be shown. The page drops a
    frame that breaks a rule and reports the rule's text:

    1. "version" is 1, "fields" and "frame" are objects, the announced byte length equals the
       payload's and the payload holds at most 16384 bytes: "Invalid TS2 telemetry packet";
    2. taken in increasing offset order (an empty array before the one that starts where it
       does), every member of "fields" names one of the nine arrays and is a two-element array:
       "Unknown telemetry array";
    3. offset and count are integers, each array starts where the previous one ended (the first
       at 0), the count lies within the array's limit (64 for the stereo arrays, exactly 512 for
       the others) and the array lies inside the payload: "Invalid telemetry array bounds";
    4. every value is finite: "Nonfinite telemetry array";
    5. the arrays cover the whole payload: "Unclaimed telemetry bytes".

    Any thread; pure. */
struct TelemetryFrameCheck
{
    static constexpr std::string_view invalidPacket = "Invalid TS2 telemetry packet";
    static constexpr std::string_view unknownArray = "Unknown telemetry array";
    static constexpr std::string_view invalidBounds = "Invalid telemetry array bounds";
    static constexpr std::string_view nonfiniteArray = "Nonfinite telemetry array";
    static constexpr std::string_view unclaimedBytes = "Unclaimed telemetry bytes";

    static constexpr std::size_t maximumPayloadBytes = 16384;

    /** Empty when the page would accept the frame, else the text of the first rule it breaks.
        `announcedByteLength` is the descriptor's "byteLength". */
    [[nodiscard]] static std::string check (const Miro::Json::Value& metadata, const std::byte* payload,
                                            std::size_t payloadBytes, double announcedByteLength);

    /** The same for a frame announced with its own length. */
    [[nodiscard]] static std::string check (const Miro::Json::Value& metadata, const std::vector<std::byte>& payload);

    /** The same for a bridge descriptor {"byteLength", "metadata", ...} and the payload fetched
        for it. */
    [[nodiscard]] static std::string checkDescriptor (const Miro::Json::Value& descriptor,
                                                      const std::vector<std::byte>& payload);

    /** The values of array `name` of an accepted frame; empty when "fields" has no such member. */
    [[nodiscard]] static std::vector<float> readArray (const Miro::Json::Value& metadata,
                                                       const std::vector<std::byte>& payload, std::string_view name);
};
} // namespace Tessel2
