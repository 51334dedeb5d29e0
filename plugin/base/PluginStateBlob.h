#pragma once

#include "runtime/json/JsonValue.h"
#include "runtime/xml/XmlElement.h"

#include <cstddef>
#include <optional>
#include <string>

/* The plug-in state blob the host stores with its project: the session state's JSON document
   as one XML element tree, written without indentation or declaration and followed by a NUL
   byte. Scalars become attributes (bools "1"/"0", integers in decimal, doubles as JUCE writes
   them, strings as they are), object members that are objects, arrays or null become child
   elements named by their keys, array items become children "Element". Read back, every
   scalar is a string, which the state's field readers convert; arrays of scalars do not
   survive, so the state keeps its structured texts as JSON strings. Any thread. */

namespace core
{
/** The name of the blob's root element. */
inline constexpr const char* stateRootName = "Root";

/** The root element of a blob, or nothing when it is not XML. A leading UTF-8 byte-order mark
    is skipped, and the text ends at the first NUL byte. */
[[nodiscard]] std::optional<Miro::Xml::Element> parseStateXml (const void* data, std::size_t size);

/** Whether a parsed root is a state of this plug-in: a "Root" element, or an old state written
    from a JUCE value tree, whose root carries "base64:" attributes whatever its name. */
[[nodiscard]] bool isPluginStateRoot (const Miro::Xml::Element& root);

/** The element named `name` for a JSON value (empty unless the value is an array or object).
    Integers are written whole, whatever their size. Members that the blob cannot carry are
    left out, because written they would make the whole blob unreadable: a key that is no XML
    name, a string holding a NUL byte, and a structured member named "Element" (it would read
    back as an array item). */
[[nodiscard]] Miro::Xml::Element jsonToXmlElement (const Miro::Json::Value& value, const std::string& name);

/** The JSON value of an element: attributes become string members; children become an array
    when the first child is "Element", else members named by their tags (a later one replaces an
    earlier one); text is ignored; an element without either is null. An element with an
    attribute whose name begins with "base64:" is an old state written from a JUCE value tree
    and is read through one. An element with attributes whose first child is "Element" raises
    std::bad_variant_access. */
[[nodiscard]] Miro::Json::Value xmlElementToJson (const Miro::Xml::Element& element);
} // namespace core
