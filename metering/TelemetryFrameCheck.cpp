/*
 * Validates a telemetry frame's metadata against its binary payload and reads single arrays back
 * out of it. The two-argument check and checkDescriptor both end in the four-argument check, which
 * returns at the first broken rule. That check tests the outer shape, then the members' names and
 * shapes, then walks the arrays by offset with a running end position that must finish at the
 * payload's size. No state is kept between calls, and readArray does its own bounds checks, so it
 * can run without a prior check.
 */
#include "metering/TelemetryFrameCheck.h"

#include "metering/TelemetryFrame.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Tessel2
{
namespace
{
    using Miro::Json::Value;

    /** A JSON number with an integral value (the page's Number.isInteger). */
    bool integral (const Value& v, double& out)
    {
        // `out` is written only for a number, so callers start it at 0. 64.0 passes and 0.5 fails;
        // infinity equals its own floor, hence the separate finiteness test.
        if (! v.isNumber())
            return false;
        out = v.asDouble();
        return std::isfinite (out) && std::floor (out) == out;
    }

    const TelemetryArrayKind* kindOf (std::string_view name) noexcept
    {
        for (const auto& kind : telemetryArrays)
            if (name == kind.name)
                return &kind;
        return nullptr;
    }

    float readLittleEndian (const std::byte* in) noexcept
    {
        // Building the word from single bytes works on any host byte order and at any alignment:
        // 00 00 80 3F gives 0x3F800000, which is 1.0f.
        const std::uint32_t bits = std::to_integer<std::uint32_t> (in[0]) | (std::to_integer<std::uint32_t> (in[1]) << 8)
                                   | (std::to_integer<std::uint32_t> (in[2]) << 16)
                                   | (std::to_integer<std::uint32_t> (in[3]) << 24);
        return std::bit_cast<float> (bits);
    }

    // Borrows the name and value from the metadata, which must outlive the entry. The keys serve
    // sorting only; the bounds test reads the values again.
    struct Entry
    {
        const std::string* name;
        const Value* value;
        double sortKey;
        double countKey;
    };
} // namespace

std::string TelemetryFrameCheck::check (const Value& metadata, const std::byte* payload, const std::size_t payloadBytes,
                                        const double announcedByteLength)
{
    // Rule 1.
    const Value* version = metadata.find ("version");
    const Value* fields = metadata.find ("fields");
    const Value* frame = metadata.find ("frame");
    // The null tests must precede the dereferences. A NaN announced length compares unequal to
    // everything, so it is refused here too.
    if (! metadata.isObject() || version == nullptr || ! version->isNumber() || version->asDouble() != 1.0
        || fields == nullptr || ! fields->isObject() || frame == nullptr || ! frame->isObject()
        || announcedByteLength != static_cast<double> (payloadBytes) || payloadBytes > maximumPayloadBytes)
        return std::string (invalidPacket);

    // Rule 2, for every member; then the members in increasing offset order.
    std::vector<Entry> entries;
    // This pass finishes before any bounds are tested, so an unknown name is reported ahead of a
    // bad offset in another member.
    for (const auto& [name, value] : fields->asObject())
    {
        if (kindOf (name) == nullptr || ! value.isArray() || value.asArray().size() != 2)
            return std::string (unknownArray);
        // An offset or count that is no number sorts first, where rule 3 refuses it.
        const auto keyOf = [] (const Value& v) {
            const double key = v.isNumber() ? v.asDouble() : -std::numeric_limits<double>::infinity();
            // NaN would break the strict weak ordering that the sort requires.
            return std::isnan (key) ? -std::numeric_limits<double>::infinity() : key;
        };
        entries.push_back ({ &name, &value, keyOf (value.asArray()[0]), keyOf (value.asArray()[1]) });
    }
    // An empty array shares its offset with the array after it: among equal offsets the shorter
    // comes first, whatever order the members arrive in.
    std::stable_sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b) {
        // With [0, 0] and [0, 64], the empty array goes first and leaves the expected offset at 0;
        // the reverse order would expect 256 next and fail.
        return a.sortKey < b.sortKey || (a.sortKey == b.sortKey && a.countKey < b.countKey);
    });

    double expectedOffset = 0.0;
    for (const auto& entry : entries)
    {
        // Rule 3.
        const auto* kind = kindOf (*entry.name);
        // `kind` cannot be null here, because the first pass returned on any unknown name.
        const auto& pair = entry.value->asArray();
        double offset = 0.0, count = 0.0;
        // Both integral calls fill `offset` and `count` before the later terms use them. Stereo
        // arrays of 2 values at 0 and 8 put the next array at 16, and 512 values there end at
        // 2064. These whole numbers are small enough for a double to hold exactly, so comparing
        // with != is reliable.
        if (! integral (pair[0], offset) || ! integral (pair[1], count) || offset != expectedOffset || count < 0.0
            || count > static_cast<double> (kind->maximumCount)
            || (kind->exactCount && count != static_cast<double> (kind->maximumCount))
            || offset + 4.0 * count > static_cast<double> (payloadBytes))
            return std::string (invalidBounds);

        // Rule 4.
        const auto start = static_cast<std::size_t> (offset);
        for (std::size_t i = 0; i < static_cast<std::size_t> (count); ++i)
            if (! std::isfinite (readLittleEndian (payload + start + 4 * i)))
                return std::string (nonfiniteArray);
        expectedOffset = offset + 4.0 * count;
    }

    // Rule 5.
    if (expectedOffset != static_cast<double> (payloadBytes))
        return std::string (unclaimedBytes);
    return {};
}

std::string TelemetryFrameCheck::check (const Value& metadata, const std::vector<std::byte>& payload)
{
    return check (metadata, payload.data(), payload.size(), static_cast<double> (payload.size()));
}

std::string TelemetryFrameCheck::checkDescriptor (const Value& descriptor, const std::vector<std::byte>& payload)
{
    const Value* length = descriptor.find ("byteLength");
    const Value* metadata = descriptor.find ("metadata");
    if (length == nullptr || ! length->isNumber() || metadata == nullptr)
        return std::string (invalidPacket);
    return check (*metadata, payload.data(), payload.size(), length->asDouble());
}

std::vector<float> TelemetryFrameCheck::readArray (const Value& metadata, const std::vector<std::byte>& payload,
                                                   std::string_view name)
{
    std::vector<float> values;
    const Value* fields = metadata.find ("fields");
    const Value* entry = fields != nullptr ? fields->find (name) : nullptr;
    if (entry == nullptr || ! entry->isArray() || entry->asArray().size() != 2)
        return values;
    double offset = 0.0, count = 0.0;
    // The bound is tested in double, before the casts, so a huge count cannot wrap around. Names,
    // count limits and finiteness are not tested here, and a malformed entry gives the same empty
    // result as a missing one.
    if (! integral (entry->asArray()[0], offset) || ! integral (entry->asArray()[1], count) || offset < 0.0 || count < 0.0
        || offset + 4.0 * count > static_cast<double> (payload.size()))
        return values;
    const auto start = static_cast<std::size_t> (offset);
    for (std::size_t i = 0; i < static_cast<std::size_t> (count); ++i)
        values.push_back (readLittleEndian (payload.data() + start + 4 * i));
    return values;
}
} // namespace Tessel2
