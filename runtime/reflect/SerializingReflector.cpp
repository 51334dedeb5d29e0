/*
 * Reads and writes typed fields as named members of a JSON value. Writing finds or creates the
 * member and stores the field through a short-lived JsonReflector. Reading looks the member up and
 * converts it by its kind, leaving the field alone when the member is missing or of an unsuitable
 * kind. Numeric and bool fields also accept text, and text that does not convert as a whole raises
 * std::invalid_argument out of the call. The free conversions at the end are stricter: they raise
 * AccessError for values they cannot represent.
 */
#include "runtime/reflect/SerializingReflector.h"

#include "runtime/reflect/JsonReflector.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace serializing
{
namespace
{
/** Formatted stream extraction of T that must take the whole text (leading white space is
    skipped; bools only in their digit forms). */
template <typename T>
T convertText (const std::string& text)
{
    std::istringstream stream (text);
    // A new stream takes the global locale, which might expect a decimal comma; the classic one
    // parses "1.5" the same everywhere.
    stream.imbue (std::locale::classic());
    T result {};
    stream >> result;
    // Extraction stops at the first character that does not belong to T, and peek finds what is
    // left. As a 32-bit integer " 12" gives 12, while "12 ", "1.5" and the too large "3000000000"
    // throw.
    if (stream.fail() || stream.peek() != std::istringstream::traits_type::eof())
        throw std::invalid_argument ("Invalid conversion: " + text);
    return result;
}

// The shape stays 0, so the member is simply replaced by the value, whatever it held before.
void writeThrough (Miro::Json::Value& member, Miro::ValuePointer value)
{
    Miro::Reflector::Context context;
    context.mode = 0;
    Miro::JsonReflector visitor (member, std::move (context));
    visitor.reflectValue (value);
}

/** UTF-8 that JUCE would refuse (it asserts on it), repaired: each byte that does not start a
    well-formed sequence (RFC 3629) becomes U+FFFD. */
std::string repairUtf8 (const std::string& bytes)
{
    std::string out;
    // Only a starting size: a replaced byte grows to three, so the result can be longer than the
    // input.
    out.reserve (bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*> (bytes.data());
    const auto* const end = p + bytes.size();
    const auto isContinuation = [] (unsigned char c) { return (c & 0xC0) == 0x80; };

    while (p != end)
    {
        const unsigned char lead = *p;
        // Length 0 marks bytes that cannot start a sequence: continuation bytes 0x80 to 0xBF, 0xC0
        // and 0xC1, which would only give overlong forms, and everything above 0xF4.
        std::size_t length = 0;
        if (lead < 0x80)
            length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4;

        // The remaining length is tested before any following byte is read. For a text ending in
        // E2 82, the lead needs three bytes but two are left, so both bytes are replaced, one
        // after the other.
        bool wellFormed = length > 0 && static_cast<std::size_t> (end - p) >= length;
        for (std::size_t i = 1; wellFormed && i < length; ++i)
            wellFormed = isContinuation (p[i]);
        if (wellFormed && length >= 3)
        {
            // Some leads narrow the range of the second byte. E0 80 80 consists of proper
            // continuation bytes but is refused, because it encodes U+0000 in three bytes.
            const unsigned char second = p[1];
            wellFormed = ! (lead == 0xE0 && second < 0xA0)     // overlong
                      && ! (lead == 0xED && second > 0x9F)     // surrogates
                      && ! (lead == 0xF0 && second < 0x90)     // overlong
                      && ! (lead == 0xF4 && second > 0x8F);    // above U+10FFFF
        }

        if (wellFormed)
        {
            out.append (reinterpret_cast<const char*> (p), length);
            p += length;
        }
        else
        {
            out += "\xEF\xBF\xBD";
            // Skipping a single byte lets a good character after a broken lead survive: C3 41
            // becomes U+FFFD followed by "A".
            ++p;
        }
    }
    return out;
}

[[noreturn]] void throwOutOfRange()
{
    throw Miro::Json::AccessError ("JSON integer is out of range");
}

// Being noreturn, this can end a function that returns a value, as both integer conversions below
// do.
[[noreturn]] void throwNotANumber (const Miro::Json::Value& value)
{
    throw Miro::Json::AccessError (std::string ("expected number but value is ") + Miro::Json::kindName (value));
}
} // namespace

const Miro::Json::Value* Reflector::memberToRead (std::string_view name) const noexcept
{
    return targetValue->find (name);
}

// Const covers the pointer, not the document: this call can turn the target into an object and add
// a member to it.
Miro::Json::Value& Reflector::memberToWrite (std::string_view name) const
{
    auto& object = targetValue->ensureObject();
    if (auto* member = Miro::Json::findMember (object, name))
        return *member;
    return object.emplace (std::string (name), Miro::Json::Value()).first->second;
}

void Reflector::reflect (std::string_view name, std::string& value)
{
    if (isWriting())
        return writeThrough (memberToWrite (name), &value);
    // Only text is accepted; numbers and bools are not turned into strings.
    if (const auto* member = memberToRead (name); member != nullptr && member->isString())
        value = member->asString();
}

void Reflector::reflect (std::string_view name, double& value)
{
    if (isWriting())
        return writeThrough (memberToWrite (name), &value);
    const auto* member = memberToRead (name);
    if (member == nullptr)
        return;
    // The field is assigned after the conversion, so it keeps its value when the text makes
    // convertText throw. Null, arrays and objects match no branch.
    if (member->isString())
        value = convertText<double> (member->asString());
    else if (member->isBool())
        value = member->asBool() ? 1.0 : 0.0;
    else if (member->isNumber())
        value = member->asDouble();
}

void Reflector::reflect (std::string_view name, float& value)
{
    if (isWriting())
    {
        // ValuePointer has no float alternative; widening to double is exact.
        double d = value;
        return writeThrough (memberToWrite (name), &d);
    }
    const auto* member = memberToRead (name);
    if (member == nullptr)
        return;
    // Text is parsed directly as a float, so "1e40" throws because it is beyond a float's range.
    if (member->isString())
        value = convertText<float> (member->asString());
    else if (member->isBool())
        value = member->asBool() ? 1.0f : 0.0f;
    else if (member->isNumber())
        value = member->asFloat();
}

void Reflector::reflect (std::string_view name, std::int32_t& value)
{
    if (isWriting())
        return writeThrough (memberToWrite (name), &value);
    const auto* member = memberToRead (name);
    if (member == nullptr)
        return;
    // Text is dealt with before the try, because jsonToInt refuses strings with the very
    // AccessError that is swallowed below.
    if (member->isString())
    {
        value = convertText<std::int32_t> (member->asString());
        return;
    }
    try
    {
        // Bools become 1 or 0 and 3.9 becomes 3. A number out of range leaves the field alone,
        // unlike JsonReflector, which wraps integers and saturates doubles.
        value = jsonToInt (*member);
    }
    catch (const Miro::Json::AccessError&)
    {
        // Not a number, or out of range: the field keeps its value.
    }
}

void Reflector::reflect (std::string_view name, bool& value)
{
    if (isWriting())
        return writeThrough (memberToWrite (name), &value);
    const auto* member = memberToRead (name);
    if (member == nullptr)
        return;
    // Text "1" gives true and "0" gives false, while "true" and "2" throw. A JSON number, even 1,
    // leaves the field as it was.
    if (member->isString())
        value = convertText<bool> (member->asString());
    else if (member->isBool())
        value = member->asBool();
}

void Reflector::reflect (std::string_view name, juce::String& value)
{
    if (isWriting())
    {
        // The visitor needs a pointer to a std::string, so the UTF-8 bytes are held in a local for
        // the duration of the write.
        auto bytes = value.toStdString();
        return writeThrough (memberToWrite (name), &bytes);
    }
    if (const auto* member = memberToRead (name); member != nullptr && member->isString())
        value = juceStringFromUtf8 (member->asString());
}

juce::String juceStringFromUtf8 (const std::string& bytes)
{
    // Valid text is converted directly, and the repaired copy is made only when this check fails.
    // JUCE takes the length as an int, so the byte count must fit in one.
    if (juce::CharPointer_UTF8::isValidString (bytes.data(), static_cast<int> (bytes.size())))
        return juce::String::fromUTF8 (bytes.data(), static_cast<int> (bytes.size()));
    const auto repaired = repairUtf8 (bytes);
    return juce::String::fromUTF8 (repaired.data(), static_cast<int> (repaired.size()));
}

std::int32_t jsonToInt (const Miro::Json::Value& value)
{
    const auto& storage = value.variant();
    if (const auto* b = std::get_if<bool> (&storage))
        return *b ? 1 : 0;
    if (const auto* i = std::get_if<std::int64_t> (&storage))
    {
        if (*i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
            throwOutOfRange();
        return static_cast<std::int32_t> (*i);
    }
    // The range is tested before truncation: 2147483647.9 passes and gives 2147483647, while
    // -2147483648.5 is refused.
    if (const auto* d = std::get_if<double> (&storage))
    {
        // [-2^31, 2^31); NaN fails both comparisons.
        if (! (*d >= -2147483648.0 && *d < 2147483648.0))
            throwOutOfRange();
        return static_cast<std::int32_t> (*d);
    }
    throwNotANumber (value);
}

std::uint64_t jsonToUInt64 (const Miro::Json::Value& value)
{
    const auto& storage = value.variant();
    if (const auto* b = std::get_if<bool> (&storage))
        return *b ? 1u : 0u;
    if (const auto* i = std::get_if<std::int64_t> (&storage))
    {
        if (*i < 0)
            throwOutOfRange();
        return static_cast<std::uint64_t> (*i);
    }
    // Doubles reach the upper half of the range, which a stored 64-bit signed integer cannot: 1e19
    // converts. -0.5 is refused rather than truncated to 0.
    if (const auto* d = std::get_if<double> (&storage))
    {
        // [0, 2^64), -0.0 included; NaN fails both comparisons.
        if (! (*d >= 0.0 && *d < 18446744073709551616.0))
            throwOutOfRange();
        return static_cast<std::uint64_t> (*d);
    }
    // Null, strings, arrays and objects end up here; text is not parsed.
    throwNotANumber (value);
}
} // namespace serializing
