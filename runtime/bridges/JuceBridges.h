#pragma once

#include "runtime/json/JsonValue.h"
#include "runtime/xml/XmlElement.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <memory>

/* Conversions between the system's own documents (Miro::Json::Value, Miro::Xml::Element) and
   JUCE's value types, for the page bridge, the undo history, presets and old plug-in states.
   They keep no state, recurse over nested values and let their errors reach the caller. Any
   thread, on values the caller owns. */

namespace core
{
/** void -> null, bool, 32- and 64-bit ints -> integer, a finite double -> double (else null),
    string -> UTF-8 string, array -> array, dynamic object -> object of its properties (on a
    name collision the first is kept). Anything else (undefined, binary data, methods, other
    objects) raises Miro::Json::AccessError "JUCE value cannot be represented as JSON". */
[[nodiscard]] Miro::Json::Value varToJson (const juce::var& value);

/** null -> void, bool, an integer -> a 32-bit int when it fits, else a 64-bit int, double,
    string (from UTF-8), array, object -> a new dynamic object. Never fails. */
[[nodiscard]] juce::var jsonToVar (const Miro::Json::Value& value);

/** A tree of the given type. An array gives one child "Element" per item; an object gives a
    property per scalar member (bool, integer, double, string; integers outside the 32-bit range
    as 64-bit properties, whole) and a child named by the key for every null, array or object
    member. Any other value leaves the tree empty. Properties are set without an undo manager. */
[[nodiscard]] juce::ValueTree jsonToValueTree (const Miro::Json::Value& value, const juce::Identifier& type);

/** Properties become members (bool, double, 32- and 64-bit ints whole, string; other kinds
    null). Children become an array when the first child's type is "Element", else members named
    by their types (a later one replaces an earlier one). A tree with properties whose first child
    is "Element" raises std::bad_variant_access. No properties and no children: null. */
[[nodiscard]] Miro::Json::Value valueTreeToJson (const juce::ValueTree& tree);

/** A new element with the name, the attributes in name order, a text node first when the
    text is not empty, then the children. */
[[nodiscard]] std::unique_ptr<juce::XmlElement> miroToXmlElement (const Miro::Xml::Element& element);

/** The tag name, the attributes (a repeated name keeps its first value), child elements in order
    and the text of the text nodes joined. Text other than white space beside child elements
    raises std::invalid_argument "Miro XML does not support mixed text and element content". */
[[nodiscard]] Miro::Xml::Element xmlElementToMiro (const juce::XmlElement& element);
} // namespace core
