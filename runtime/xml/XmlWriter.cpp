/*
 * Serialises an element tree depth first into one string. toString() reserves an estimated length,
 * then write() appends each element and recurses into its children, passing text and attribute
 * values through appendEscaped().
 */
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

// Called only with an indent above 0; a negative one would wrap in the cast to an enormous count.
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
            // Breaks are added only around children, never around text, where the added white
            // space would be read back as part of the text.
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
// The written length without escapes and indentation: reserving it spares the copies of a
// growing string on large documents.
std::size_t plainLength (const Element& element)
{
    // The 5 counts the punctuation of "<n></n>" and the 4 below a space, "=" and two quotes.
    // Element "a" with text "hi" gives 2 + 5 + 2 = 9, exactly "<a>hi</a>"; an empty element is
    // overestimated.
    auto length = 2 * element.name.size() + 5 + element.text.size();
    for (const auto& [name, value] : element.attributes)
        length += name.size() + value.size() + 4;
    for (const auto& child : element.children)
        length += plainLength (child);
    return length;
}
} // namespace

std::string toString (const Element& element, int indent)
{
    std::string out;
    out.reserve (plainLength (element));
    write (out, element, indent, 0);
    return out;
}
} // namespace Miro::Xml
