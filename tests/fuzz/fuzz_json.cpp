// The JSON reader: any bytes either fail with a ParseError or give a value whose written text,
// compact or indented, reads back to the same value; the compact text is a fixed point.
#include "FuzzCheck.h"
#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
using Miro::Json::Kind;
using Miro::Json::Value;

/** Equal values, where an integral double and the integer it equals count as the same number:
    the writer writes integral doubles as integers, and the reader reads those back as integers
    when they fit 64 bits. */
bool sameValue (const Value& a, const Value& b)
{
    if (a.isNumber() && b.isNumber())
    {
        if (a.isInteger() && b.isInteger())
            return a.asInt64() == b.asInt64();
        if (a.isDouble() && b.isDouble())
            return a.asDouble() == b.asDouble();
        const Value& d = a.isDouble() ? a : b;
        const Value& i = a.isDouble() ? b : a;
        return d.asDouble() == static_cast<double> (i.asInt64());
    }
    if (a.kind() != b.kind())
        return false;
    if (a.isArray())
    {
        const auto& x = a.asArray();
        const auto& y = b.asArray();
        if (x.size() != y.size())
            return false;
        for (std::size_t k = 0; k < x.size(); ++k)
            if (! sameValue (x[k], y[k]))
                return false;
        return true;
    }
    if (a.isObject())
    {
        const auto& x = a.asObject();
        const auto& y = b.asObject();
        if (x.size() != y.size())
            return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || ! sameValue (i->second, j->second))
                return false;
        return true;
    }
    return a == b;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    Value value;
    try
    {
        value = Miro::Json::parse (reinterpret_cast<const char*> (data), size);
    }
    catch (const Miro::Json::ParseError&)
    {
        return 0;
    }

    const std::string compact = Miro::Json::toString (value);
    Value again;
    try
    {
        again = Miro::Json::parse (compact);
    }
    catch (const Miro::Json::ParseError& e)
    {
        std::fprintf (stderr, "written text does not read back: %s\n%s\n", e.what(), compact.c_str());
        std::abort();
    }
    FUZZ_CHECK (sameValue (value, again));
    FUZZ_CHECK (Miro::Json::toString (again) == compact);

    const std::string indented = Miro::Json::toString (value, 2);
    FUZZ_CHECK (Miro::Json::parse (indented) == again);
    return 0;
}
