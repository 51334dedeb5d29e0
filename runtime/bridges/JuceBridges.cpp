/*
 * Converts between Miro's JSON and XML values and their JUCE counterparts: var, ValueTree and
 * XmlElement. Each conversion is a recursive walk that builds a new result and leaves its input
 * alone. The pairs are meant to be read together, since each direction depends on conventions set
 * by the other: the tag that marks array items in a ValueTree, the 32-bit limit for integers, and
 * the text kept beside child elements in XML.
 */
#include "runtime/bridges/JuceBridges.h"

#include "runtime/json/JsonError.h"
#include "runtime/reflect/SerializingReflector.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace core
{
namespace
{
// Type name of the nodes that stand for array items. jsonToValueTree writes it and valueTreeToJson
// looks for it, so both must use the same name.
const juce::Identifier elementType { "Element" };

// Decides between JUCE's int and int64: 2147483647 still fits, 2147483648 does not.
bool fitsInt32 (std::int64_t i) noexcept
{
    return i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max();
}

juce::String toJuce (const std::string& utf8) { return serializing::juceStringFromUtf8 (utf8); }

std::string toUtf8 (const juce::String& text) { return text.toStdString(); }

bool isXmlWhitespace (char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
} // namespace

// Tests the stored type one by one and recurses into arrays and objects. A var that matches none
// of them, such as binary data or a method, ends in the AccessError.
Miro::Json::Value varToJson (const juce::var& value)
{
    if (value.isVoid())
        return {};
    if (value.isBool())
        return static_cast<bool> (value);
    if (value.isInt())
        return static_cast<std::int32_t> (static_cast<int> (value));
    if (value.isInt64())
        return static_cast<std::int64_t> (static_cast<juce::int64> (value));
    if (value.isDouble())
    {
        const auto d = static_cast<double> (value);
        // JSON has no way to write NaN or infinity, so both become null.
        return std::isfinite (d) ? Miro::Json::Value (d) : Miro::Json::Value();
    }
    if (value.isString())
        return toUtf8 (value.toString());
    if (const auto* array = value.getArray())
    {
        Miro::Json::Array items;
        items.reserve (static_cast<std::size_t> (array->size()));
        for (const auto& item : *array)
            items.push_back (varToJson (item));
        return items;
    }
    // Gives null for an object that is not a DynamicObject, which then falls through to the throw.
    if (auto* object = value.getDynamicObject())
    {
        Miro::Json::Object members;
        for (const auto& property : object->getProperties())
            members.emplace (toUtf8 (property.name.toString()), varToJson (property.value));
        return members;
    }
    throw Miro::Json::AccessError ("JUCE value cannot be represented as JSON");
}

juce::var jsonToVar (const Miro::Json::Value& value)
{
    switch (value.kind())
    {
        case Miro::Json::Kind::Null: return {};
        case Miro::Json::Kind::Bool: return value.asBool();
        case Miro::Json::Kind::Integer:
        {
            const auto i = value.asInt64();
            // Small integers come out as a plain int, so that code testing isInt() finds them;
            // larger ones keep their full value as int64.
            if (fitsInt32 (i))
                return static_cast<int> (i);
            return static_cast<juce::int64> (i);
        }
        case Miro::Json::Kind::Double: return value.asDouble();
        case Miro::Json::Kind::String: return toJuce (value.asString());
        case Miro::Json::Kind::Array:
        {
            juce::Array<juce::var> items;
            items.ensureStorageAllocated (static_cast<int> (value.asArray().size()));
            for (const auto& item : value.asArray())
                items.add (jsonToVar (item));
            return items;
        }
        case Miro::Json::Kind::Object:
        {
            juce::DynamicObject::Ptr object (new juce::DynamicObject());
            for (const auto& [key, member] : value.asObject())
                object->setProperty (juce::Identifier (toJuce (key)), jsonToVar (member));
            // The var takes its own reference, so the object lives on when the local pointer goes
            // out of scope.
            return juce::var (object.get());
        }
    }
    return {};
}

// Scalar members of an object become properties, nested ones become child nodes named after their
// key. For example, a = 1 and b = { c: true } give a node with property a and a child b that has
// property c. The nullptr arguments mean that no change is recorded for undo.
juce::ValueTree jsonToValueTree (const Miro::Json::Value& value, const juce::Identifier& type)
{
    juce::ValueTree tree (type);

    if (value.isArray())
    {
        // Array items have no key, so each one gets the shared item type, and their order is the
        // order of the children.
        for (const auto& item : value.asArray())
            tree.appendChild (jsonToValueTree (item, elementType), nullptr);
        return tree;
    }

    if (! value.isObject())
        return tree;

    for (const auto& [key, member] : value.asObject())
    {
        const juce::Identifier name (toJuce (key));
        switch (member.kind())
        {
            case Miro::Json::Kind::Bool: tree.setProperty (name, member.asBool(), nullptr); break;
            case Miro::Json::Kind::Integer:
            {
                // Integers beyond 32 bits stay whole as 64-bit properties.
                const auto i = member.asInt64();
                if (fitsInt32 (i))
                    tree.setProperty (name, static_cast<int> (i), nullptr);
                else
                    tree.setProperty (name, static_cast<juce::int64> (i), nullptr);
                break;
            }
            case Miro::Json::Kind::Double: tree.setProperty (name, member.asDouble(), nullptr); break;
            case Miro::Json::Kind::String: tree.setProperty (name, toJuce (member.asString()), nullptr); break;
            // A null member becomes a child without properties or children, which valueTreeToJson
            // reads back as null. Arrays and objects recurse with the key as their node type.
            case Miro::Json::Kind::Null:
            case Miro::Json::Kind::Array:
            case Miro::Json::Kind::Object: tree.appendChild (jsonToValueTree (member, name), nullptr); break;
        }
    }
    return tree;
}

Miro::Json::Value valueTreeToJson (const juce::ValueTree& tree)
{
    // Starts as null and turns into an object only when a property or named child is stored, so a
    // bare node stays null.
    Miro::Json::Value result;

    for (int i = 0; i < tree.getNumProperties(); ++i)
    {
        const auto name = tree.getPropertyName (i);
        const auto& property = tree.getProperty (name);
        auto& member = result.ensureObject()[toUtf8 (name.toString())];
        // Cleared first, so a property of a type not handled below is stored as null under its
        // name.
        member = {};
        if (property.isBool())
            member = static_cast<bool> (property);
        else if (property.isDouble())
            member = static_cast<double> (property);
        else if (property.isInt() || property.isInt64())
            member = static_cast<std::int64_t> (static_cast<juce::int64> (property));
        else if (property.isString())
            member = toUtf8 (property.toString());
    }

    const int childCount = tree.getNumChildren();
    // The first child alone decides whether the children are read as array items or as named
    // members.
    if (childCount > 0 && tree.getChild (0).getType() == elementType)
    {
        for (int i = 0; i < childCount; ++i)
            result.append (valueTreeToJson (tree.getChild (i)));
    }
    else
    {
        for (int i = 0; i < childCount; ++i)
        {
            const auto child = tree.getChild (i);
            // The child's type is the key, so when two children share a type the later one
            // replaces the earlier.
            result.ensureObject()[toUtf8 (child.getType().toString())] = valueTreeToJson (child);
        }
    }
    return result;
}

std::unique_ptr<juce::XmlElement> miroToXmlElement (const Miro::Xml::Element& element)
{
    auto result = std::make_unique<juce::XmlElement> (toJuce (element.name));
    for (const auto& [name, value] : element.attributes)
        result->setAttribute (juce::Identifier (toJuce (name)), toJuce (value));
    // Text goes in as a child node ahead of the elements. Empty text adds no node at all.
    if (! element.text.empty())
        result->addChildElement (juce::XmlElement::createTextElement (toJuce (element.text)));
    // The parent takes ownership of each raw pointer and deletes it together with itself, hence
    // the release().
    for (const auto& child : element.children)
        result->addChildElement (miroToXmlElement (child).release());
    return result;
}

Miro::Xml::Element xmlElementToMiro (const juce::XmlElement& element)
{
    Miro::Xml::Element result;
    result.name = toUtf8 (element.getTagName());
    for (int i = 0; i < element.getNumAttributes(); ++i)
        result.attributes.emplace (toUtf8 (element.getAttributeName (i)), toUtf8 (element.getAttributeValue (i)));

    for (const auto* child = element.getFirstChildElement(); child != nullptr; child = child->getNextElement())
    {
        // JUCE holds text as child nodes, so the pieces are joined in document order into one
        // string.
        if (child->isTextElement())
            result.text += toUtf8 (child->getText());
        else
            result.children.push_back (xmlElementToMiro (*child));
    }

    // Text is checked only when there are child elements. Line breaks and indentation between them
    // pass and stay in `text`; any other character throws, because a single string cannot say
    // where among the children it stood. Nested elements have already been checked by the
    // recursion.
    if (! result.children.empty())
        for (const char c : result.text)
            if (! isXmlWhitespace (c))
                throw std::invalid_argument ("Miro XML does not support mixed text and element content");
    return result;
}
} // namespace core
