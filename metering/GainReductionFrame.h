#pragma once

#include "metering/GainReductionSnapshot.h"
#include "runtime/json/JsonValue.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tessel2
{
/** The "gainReduction" binary frame: one gain-reduction snapshot for the page's graph. Its
    payload is the snapshot's payload as it is; its metadata the eleven members built here. */
struct GainReductionFrame
{
    static constexpr const char* channel = "gainReduction";
    static constexpr std::int64_t version = 2;

    /** {"version", "count", "gapCount", "xStart", "xStep", "seconds", "sampleRate",
        "gainRangeDb", "epoch", "endSample", "clearToken"}; the unsigned values as JSON integers,
        or as numbers from 2^63 up. Any thread. */
    [[nodiscard]] static Miro::Json::Value makeMetadata (const GainReductionSnapshot& snapshot, std::uint64_t clearToken);
};

/** The page's acceptance rules for "gainReduction" frames, with the state they keep (the epoch of
    the last accepted frame and the last clear token the page sent), so that tests can show that
    every frame we produce would be drawn. Single-threaded. */
class GainReductionFrameAcceptance
{
public:
    /** What the page does when it sends "clearGainReduction" with a token. */
    void sendClearToken (std::uint64_t token) noexcept { clearToken = token; }

    /** Empty when the page would accept the frame (and then remembers its epoch), else why not. */
    [[nodiscard]] std::string check (const Miro::Json::Value& metadata, std::size_t payloadBytes);

private:
    std::uint64_t clearToken = 0;
    bool accepted = false;
    double lastEpoch = 0.0;
};
} // namespace Tessel2
