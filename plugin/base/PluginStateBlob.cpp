/*
 * Translates between the session state's JSON document and the XML element tree stored in the
 * host's project. Saving runs jsonToXmlElement, and the caller turns the tree into text. Loading
 * takes the bytes through parseStateXml, then isPluginStateRoot, then xmlElementToJson. Both
 * directions rely on the child name "Element" to tell an array from an object, so a change to it
 * must be made for both and would make stored arrays read back as objects.
 */
#include "plugin/base/PluginStateBlob.h"

#include "runtime/bridges/JuceBridges.h"
#include "runtime/xml/XmlReader.h"

#include <juce_data_structures/juce_data_structures.h>

#include <cstring>
#include <string_view>

namespace core
{
namespace
{
constexpr std::string_view oldStatePrefix = "base64:";
constexpr std::string_view arrayItemName = "Element";

// Matches a leading prefix only: "base64:data" is an old attribute, "base64" alone is not.
bool isOldValueTreeAttribute (const std::string& name) noexcept
{
    return name.size() >= oldStatePrefix.size() && name.compare (0, oldStatePrefix.size(), oldStatePrefix) == 0;
}

std::string doubleText (double value) { return juce::var (value).toString().toStdString(); }
} // namespace

std::optional<Miro::Xml::Element> parseStateXml (const void* data, std::size_t size)
{
    if (data == nullptr)
        return std::nullopt;
    const auto* text = static_cast<const char*> (data);
    // The size test comes first, because the compare reads three bytes.
    if (size > 2 && std::memcmp (text, "\xEF\xBB\xBF", 3) == 0)
    {
        text += 3;
        size -= 3;
    }
    // The NUL that closes a saved blob is not XML, so the size shrinks to the characters before it
    // and bytes behind it are dropped. Without a NUL the whole size is parsed.
    if (const void* nul = std::memchr (text, '\0', size))
        size = static_cast<std::size_t> (static_cast<const char*> (nul) - text);

    try
    {
        return Miro::Xml::parse (text, size);
    }
    catch (const Miro::Xml::ParseError&)
    {
        // Only a parse error becomes an empty result; other exceptions, such as a failed
        // allocation, pass to the caller.
        return std::nullopt;
    }
}

bool isPluginStateRoot (const Miro::Xml::Element& root)
{
    if (root.name == stateRootName)
        return true;
    for (const auto& [name, value] : root.attributes)
        if (isOldValueTreeAttribute (name))
            return true;
    return false;
}

Miro::Xml::Element jsonToXmlElement (const Miro::Json::Value& value, const std::string& name)
{
    Miro::Xml::Element element;
    element.name = name;

    if (value.isArray())
    {
        element.children.reserve (value.asArray().size());
        for (const auto& item : value.asArray())
            element.children.push_back (jsonToXmlElement (item, std::string (arrayItemName)));
        return element;
    }

    // A scalar has nowhere to go here, since attributes are set by the enclosing object below. The
    // array [1, 2] therefore becomes two empty "Element" children, which read back as null.
    if (! value.isObject())
        return element;

    for (const auto& [key, member] : value.asObject())
    {
        if (! Miro::Xml::isValidName (key))
            continue;
        // Null travels as a child without attributes or children, which is what reads back as
        // null.
        const bool becomesChild = member.isNull() || member.isArray() || member.isObject();
        if (becomesChild && key == arrayItemName)
            continue; // it would read back as an array item, beside attributes an error
        switch (member.kind())
        {
            case Miro::Json::Kind::Bool: element.attributes[key].assign (1, member.asBool() ? '1' : '0'); break;
            case Miro::Json::Kind::Integer: element.attributes[key] = std::to_string (member.asInt64()); break;
            case Miro::Json::Kind::Double: element.attributes[key] = doubleText (member.asDouble()); break;
            case Miro::Json::Kind::String:
                if (member.asString().find ('\0') == std::string::npos)
                    element.attributes[key] = member.asString();
                break;
            case Miro::Json::Kind::Null:
            case Miro::Json::Kind::Array:
            case Miro::Json::Kind::Object: element.children.push_back (jsonToXmlElement (member, key)); break;
        }
    }
    return element;
}

Miro::Json::Value xmlElementToJson (const Miro::Xml::Element& element)
{
    Miro::Json::Value result;

    for (const auto& [name, text] : element.attributes)
    {
        if (isOldValueTreeAttribute (name))
        {
            // JUCE turns the "base64:" attributes into memory-block properties, which read as null.
            const auto xml = miroToXmlElement (element);
            // Converts the whole element, children included, and drops the attributes already
            // gathered in `result`.
            return valueTreeToJson (juce::ValueTree::fromXml (*xml));
        }
        result.ensureObject()[name] = text;
    }

    // The first child alone decides; the names of later children are not compared, and in an array
    // they are lost.
    if (! element.children.empty() && element.children.front().name == arrayItemName)
    {
        for (const auto& child : element.children)
            result.append (xmlElementToJson (child));
    }
    else
    {
        for (const auto& child : element.children)
            result.ensureObject()[child.name] = xmlElementToJson (child);
    }
    return result;
}
} // namespace core
