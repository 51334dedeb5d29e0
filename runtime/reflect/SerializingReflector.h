#pragma once

#include "runtime/json/JsonValue.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace juce
{
class String;
}

namespace serializing
{
/** The visitor handed to the serialise operations of the plug-in state, its GUI record, the
    preferences and typed HTTP answers: a JSON object whose members are the fields, a direction
    and a mode. The mode says which members take part: 1 for the whole session state (host
    project, undo steps, the GUI record sent to the page), 0 otherwise (presets, preference
    files, typed HTTP answers, sub-records).

    Reading never fails on a missing member or one of another kind: the variable keeps its value.
    Numbers and bools stored as strings are converted; a string that does not convert raises
    std::invalid_argument "Invalid conversion: <text>".

    Made on the stack for one call; owns nothing; one thread at a time. */
class Reflector
{
public:
    enum Direction : std::int32_t
    {
        write = 0,
        read = 1
    };

    Reflector (Miro::Json::Value& target, std::int32_t direction, std::int32_t mode) noexcept
        : targetValue (&target), directionValue (direction), modeValue (mode)
    {
    }
    virtual ~Reflector() = default;

    [[nodiscard]] Miro::Json::Value& target() const noexcept { return *targetValue; }
    [[nodiscard]] std::int32_t direction() const noexcept { return directionValue; }
    [[nodiscard]] std::int32_t mode() const noexcept { return modeValue; }
    [[nodiscard]] bool isReading() const noexcept { return directionValue == read; }
    [[nodiscard]] bool isWriting() const noexcept { return directionValue != read; }

    void reflect (std::string_view name, std::string& value);
    void reflect (std::string_view name, double& value);
    void reflect (std::string_view name, float& value);
    void reflect (std::string_view name, std::int32_t& value);
    void reflect (std::string_view name, bool& value);
    /** Stored as UTF-8; bytes that are not valid UTF-8 read as U+FFFD. */
    void reflect (std::string_view name, juce::String& value);

private:
    /** The member to read, or nullptr when the target is no object or lacks it. */
    [[nodiscard]] const Miro::Json::Value* memberToRead (std::string_view name) const noexcept;
    /** The member to write: the target becomes an object, the member is created when missing. */
    [[nodiscard]] Miro::Json::Value& memberToWrite (std::string_view name) const;

    Miro::Json::Value* targetValue;
    std::int32_t directionValue;
    std::int32_t modeValue;
};

/** Describes an object member through a child visitor on it. Writing makes the member an
    empty object first; reading visits it only when it is present. Returns whether the
    description ran. */
template <typename Describe>
bool reflectObjectMember (Reflector& reflector, std::string_view name, Describe&& describe)
{
    Miro::Json::Value* member = nullptr;
    if (reflector.isWriting())
    {
        member = &reflector.target().ensureObject()[std::string (name)];
        *member = Miro::Json::Object();
    }
    else
    {
        member = reflector.target().find (name);
        if (member == nullptr)
            return false;
    }
    Reflector child (*member, reflector.direction(), reflector.mode());
    describe (child);
    return true;
}

/** UTF-8 bytes as a JUCE string; each byte that does not start a well-formed sequence
    (RFC 3629) becomes U+FFFD, where JUCE itself would assert. */
[[nodiscard]] juce::String juceStringFromUtf8 (const std::string& bytes);

/** A bool as 0 or 1, an integer in the 32-bit range, or a finite double in [-2^31, 2^31)
    truncated toward zero. Out of range: Miro::Json::AccessError "JSON integer is out of range";
    not a number: "expected number but value is <kind>". */
[[nodiscard]] std::int32_t jsonToInt (const Miro::Json::Value& value);

/** A bool as 0 or 1, a non-negative integer, or a finite double in [0, 2^64) (-0.0 included)
    truncated toward zero; errors as jsonToInt. */
[[nodiscard]] std::uint64_t jsonToUInt64 (const Miro::Json::Value& value);
} // namespace serializing
