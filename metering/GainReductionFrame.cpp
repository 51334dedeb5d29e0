/*
 * Writes a snapshot's scalar values out as JSON metadata, and checks such metadata together with
 * the payload's byte count. The two halves meet in the member names: `check` looks up by string
 * what `makeMetadata` stored, so a renamed member must change in both. `check` also keeps state
 * between calls, so its answer for one frame depends on the frames accepted before it.
 */
#include "metering/GainReductionFrame.h"

#include <cmath>
#include <limits>

namespace Tessel2
{
namespace
{
Miro::Json::Value unsignedValue (std::uint64_t v)
{
    // The JSON integer is signed, so a larger value would turn negative in the cast; as a double
    // it keeps its size but may lose low bits.
    if (v <= static_cast<std::uint64_t> (std::numeric_limits<std::int64_t>::max()))
        return Miro::Json::Value (static_cast<std::int64_t> (v));
    return Miro::Json::Value (static_cast<double> (v));
}

/** A JSON number that is an integer (the page's Number.isInteger), or nothing. */
bool integerValue (const Miro::Json::Value* v, double& out)
{
    if (v == nullptr || ! v->isNumber())
        return false;
    out = v->asDouble();
    // Infinity equals its own floor, so it has to be ruled out first.
    return std::isfinite (out) && std::floor (out) == out;
}

bool finiteValue (const Miro::Json::Value* v, double& out)
{
    if (v == nullptr || ! v->isNumber())
        return false;
    out = v->asDouble();
    return std::isfinite (out);
}
} // namespace

Miro::Json::Value GainReductionFrame::makeMetadata (const GainReductionSnapshot& s, std::uint64_t clearToken)
{
    Miro::Json::Object m;
    m.emplace ("version", Miro::Json::Value (version));
    m.emplace ("count", unsignedValue (s.count));
    m.emplace ("gapCount", unsignedValue (s.gapCount));
    m.emplace ("xStart", Miro::Json::Value (s.xStart));
    m.emplace ("xStep", Miro::Json::Value (s.xStep));
    m.emplace ("seconds", Miro::Json::Value (s.seconds));
    m.emplace ("sampleRate", Miro::Json::Value (s.sampleRate));
    m.emplace ("gainRangeDb", Miro::Json::Value (static_cast<double> (s.gainRangeDb)));
    m.emplace ("epoch", unsignedValue (s.epoch));
    m.emplace ("endSample", unsignedValue (s.endSample));
    m.emplace ("clearToken", unsignedValue (clearToken));
    return Miro::Json::Value (std::move (m));
}

std::string GainReductionFrameAcceptance::check (const Miro::Json::Value& metadata, std::size_t payloadBytes)
{
    if (! metadata.isObject())
        return "metadata is not an object";
    double version = 0, count = 0, gapCount = 0, epoch = 0, token = 0, endSample = 0;
    if (! integerValue (metadata.find ("version"), version) || (version != 1 && version != 2))
        return "version is not 1 or 2";
    if (! integerValue (metadata.find ("count"), count) || count < 2 || count > 4096)
        return "count is not an integer from 2 to 4096";
    if (! integerValue (metadata.find ("gapCount"), gapCount) || gapCount < 0)
        return "gapCount is not a non-negative integer";
    // Version 2 adds two floats per column: with count 100 and gapCount 3 the payload is 4 x (400
    // + 3 + 200) = 2412 bytes, and 1612 for version 1.
    const double pairs = version == 2 ? 2.0 * count : 0.0;
    if (static_cast<double> (payloadBytes) != 4.0 * (4.0 * count + gapCount + pairs))
        return "the payload size does not match count and gapCount";
    if (! finiteValue (metadata.find ("epoch"), epoch))
        return "epoch is not a number";
    // An equal epoch passes, and before the first accepted frame there is no lower bound.
    if (accepted && epoch < lastEpoch)
        return "epoch is below the last accepted frame's";
    if (clearToken != 0)
    {
        if (! integerValue (metadata.find ("clearToken"), token) || token != static_cast<double> (clearToken))
            return "clearToken does not echo the page's";
    }
    double v = 0;
    if (! finiteValue (metadata.find ("xStart"), v))
        return "xStart is not finite";
    for (const char* key : { "xStep", "gainRangeDb", "seconds", "sampleRate" })
        if (! finiteValue (metadata.find (key), v) || ! (v > 0.0))
            return std::string (key) + " is not finite and above 0";
    if (! integerValue (metadata.find ("endSample"), endSample) || endSample < 0)
        return "endSample is not a non-negative integer";
    // The state changes only here, past the last check, so a refused frame leaves the epoch bound
    // as it was.
    accepted = true;
    lastEpoch = epoch;
    return {};
}
} // namespace Tessel2
