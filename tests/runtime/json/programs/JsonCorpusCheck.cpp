// Reads a corpus of JSON texts and reports, for each one, what the reader made of it (in a typed
// dump that does not go through the writer) and what the writer makes of that value, so that a
// script can compare both with an independent implementation.
//
//   json_corpus_check <corpus> <report>
//
// Corpus: records "<length>\n<bytes>\n". Report, one record per text:
//   "ok\n" then the dump, the text at indent 0, 2 and 4, and "1" or "0" for whether each of
//   those texts reads back to the same value, every part as "<length>\n<bytes>\n";
//   or "error\n" then "<position>\n" and the detail as "<length>\n<bytes>\n".
//
// Dump tokens, separated by one space: n, t, f, i<decimal>, d<16 hex digits of the IEEE bits>,
// s<hex of the bytes>, a<count> followed by the elements, o<count> followed by key and value
// pairs (each key as an s token) in the order the object iterates them.

#include "runtime/json/Json.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace
{
using Miro::Json::Kind;
using Miro::Json::Value;

void appendHex (std::string& out, const std::string& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (const char c : bytes)
    {
        const auto b = static_cast<unsigned char> (c);
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
}

void dump (std::string& out, const Value& value)
{
    if (! out.empty())
        out += ' ';
    switch (value.kind())
    {
        case Kind::Null: out += 'n'; break;
        case Kind::Bool: out += value.asBool() ? 't' : 'f'; break;
        case Kind::Integer: out += 'i' + std::to_string (value.asInt64()); break;
        case Kind::Double:
        {
            char bits[17];
            std::snprintf (bits, sizeof (bits), "%016llx",
                           static_cast<unsigned long long> (std::bit_cast<std::uint64_t> (value.asDouble())));
            out += 'd';
            out += bits;
            break;
        }
        case Kind::String:
            out += 's';
            appendHex (out, value.asString());
            break;
        case Kind::Array:
            out += 'a' + std::to_string (value.asArray().size());
            for (const auto& element : value.asArray())
                dump (out, element);
            break;
        case Kind::Object:
            out += 'o' + std::to_string (value.asObject().size());
            for (const auto& [key, member] : value.asObject())
            {
                out += " s";
                appendHex (out, key);
                dump (out, member);
            }
            break;
    }
}

/** True when `back`, read from the text of `original`, is the same value; a double that the
    writer wrote as an integer comes back as that integer. Doubles compare bit for bit. */
bool sameThroughText (const Value& original, const Value& back)
{
    if (original.isDouble())
    {
        const double d = original.asDouble();
        if (std::trunc (d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return back.isInteger() && back.asInt64() == static_cast<std::int64_t> (d);
        return back.isDouble() && std::bit_cast<std::uint64_t> (back.asDouble()) == std::bit_cast<std::uint64_t> (d);
    }
    if (original.kind() != back.kind())
        return false;
    if (original.isArray())
    {
        const auto& a = original.asArray();
        const auto& b = back.asArray();
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (! sameThroughText (a[i], b[i]))
                return false;
        return true;
    }
    if (original.isObject())
    {
        const auto& a = original.asObject();
        const auto& b = back.asObject();
        if (a.size() != b.size())
            return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (i->first != j->first || ! sameThroughText (i->second, j->second))
                return false;
        return true;
    }
    return original == back;
}

bool readsBack (const Value& value, const std::string& text)
{
    try
    {
        return sameThroughText (value, Miro::Json::parse (text));
    }
    catch (const Miro::Json::ParseError&)
    {
        return false;
    }
}

void writePart (std::ostream& out, const std::string& bytes)
{
    out << bytes.size() << '\n';
    out.write (bytes.data(), static_cast<std::streamsize> (bytes.size()));
    out << '\n';
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: json_corpus_check <corpus> <report>\n";
        return 2;
    }

    std::ifstream input (argv[1], std::ios::binary);
    const std::string corpus ((std::istreambuf_iterator<char> (input)), std::istreambuf_iterator<char>());
    std::ofstream report (argv[2], std::ios::binary);
    if (! input || ! report)
    {
        std::cerr << "json_corpus_check: cannot open the corpus or the report file\n";
        return 2;
    }

    std::size_t at = 0;
    while (at < corpus.size())
    {
        const auto lineEnd = corpus.find ('\n', at);
        if (lineEnd == std::string::npos)
        {
            std::cerr << "json_corpus_check: damaged corpus at byte " << at << '\n';
            return 2;
        }
        const auto length = static_cast<std::size_t> (std::stoull (corpus.substr (at, lineEnd - at)));
        const std::string text = corpus.substr (lineEnd + 1, length);
        at = lineEnd + 1 + length + 1;

        try
        {
            const auto value = Miro::Json::parse (text);
            std::string dumped;
            dump (dumped, value);
            report << "ok\n";
            writePart (report, dumped);
            std::string readBack;
            for (const int indent : { 0, 2, 4 })
            {
                const auto written = Miro::Json::toString (value, indent);
                writePart (report, written);
                readBack += readsBack (value, written) ? '1' : '0';
            }
            writePart (report, readBack);
        }
        catch (const Miro::Json::ParseError& e)
        {
            report << "error\n" << e.position() << '\n';
            writePart (report, e.detail());
        }
    }
    return report.good() ? 0 : 1;
}
