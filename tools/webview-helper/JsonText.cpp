/*
 * Turns text into a JSON string literal: input that fails UTF-8 validation goes through a repaired
 * copy, and line feeds are escaped, so the result fits into a message that ends at a line feed.
 */
#include "tools/webview-helper/JsonText.h"

#include <glib.h>

#include <cstdio>

namespace t2helper
{
namespace
{
void appendEscaped (std::string& out, std::string_view text)
{
    for (const char c : text)
    {
        switch (c)
        {
            case '"':  out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char> (c) < 0x20)
                {
                    char escaped[8];
                    std::snprintf (escaped, sizeof (escaped), "\\u%04x", static_cast<unsigned> (c));
                    out += escaped;
                }
                else
                {
                    out += c;
                }
        }
    }
}
} // namespace

std::string jsonQuote (std::string_view text)
{
    std::string out;
    out.reserve (text.size() + 2);
    out += '"';

    if (g_utf8_validate (text.data(), static_cast<gssize> (text.size()), nullptr))
    {
        appendEscaped (out, text);
    }
    else
    {
        gchar* valid = g_utf8_make_valid (text.data(), static_cast<gssize> (text.size()));
        appendEscaped (out, valid);
        g_free (valid);
    }

    out += '"';
    return out;
}
} // namespace t2helper
