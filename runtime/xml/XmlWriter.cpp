#include "runtime/xml/XmlWriter.h"

namespace Miro::Xml
{
namespace
{
void appendEscaped (std::string& out, const std::string& value, bool inAttribute)
{
    for (const char c : value)
    {
        switch (c)
        {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                if (inAttribute)
                    out += "&quot;";
                else
                    out += c;
                break;
            case '\'':
                if (inAttribute)
                    out += "&apos;";
                else
                    out += c;
                break;
            default: out += c; break;
        }
    }
}

void appendLineBreak (std::string& out, int indent, std::size_t depth)
{
    out += '\n';
    out.append (static_cast<std::size_t> (indent) * depth, ' ');
}

void write (std::string& out, const Element& element, int indent, std::size_t depth)
{
    out += '<';
    out += element.name;
    for (const auto& [name, value] : element.attributes)
    {
        out += ' ';
        out += name;
        out += "=\"";
        appendEscaped (out, value, true);
        out += '"';
    }

    if (element.children.empty() && element.text.empty())
    {
        out += "/>";
        return;
    }

    out += '>';
    if (element.children.empty())
    {
        appendEscaped (out, element.text, false);
    }
    else
    {
        for (const auto& child : element.children)
        {
            if (indent > 0)
                appendLineBreak (out, indent, depth + 1);
            write (out, child, indent, depth + 1);
        }
        if (indent > 0)
            appendLineBreak (out, indent, depth);
    }
    out += "</";
    out += element.name;
    out += '>';
}
} // namespace

std::string toString (const Element& element, int indent)
{
    std::string out;
    write (out, element, indent, 0);
    return out;
}
} // namespace Miro::Xml
