#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace semacro::detail
{
/** One named resource as the generated store lists it. */
struct NamedResourceEntry
{
    const char* identifier;
    const char* originalFilename;
    const char* data;
    int size;
};

/** The 32-bit hash of an identifier: h = 31 h + c over its bytes taken as signed 8-bit values,
    wrapping. */
constexpr std::uint32_t namedResourceHash (const char* identifier) noexcept
{
    std::uint32_t h = 0;
    for (; *identifier != '\0'; ++identifier)
        h = 31u * h + static_cast<std::uint32_t> (static_cast<std::int32_t> (static_cast<signed char> (*identifier)));
    return h;
}

/** The entry named exactly `identifier`, or null. The hash picks the candidates; the text is
    then compared as well, since many texts share a hash ("aicjpmww_json" has the hash of
    "phone_wav") and a name of the page's choosing must never reach another resource. */
inline const NamedResourceEntry* findNamedResource (std::span<const NamedResourceEntry> entries, const char* identifier) noexcept
{
    if (identifier == nullptr || *identifier == '\0')
        return nullptr;
    const auto hash = namedResourceHash (identifier);
    for (const auto& entry : entries)
        if (namedResourceHash (entry.identifier) == hash && std::strcmp (entry.identifier, identifier) == 0)
            return &entry;
    return nullptr;
}
} // namespace semacro::detail
