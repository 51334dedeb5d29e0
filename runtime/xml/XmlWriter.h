#pragma once

#include "runtime/xml/XmlElement.h"

#include <string>

namespace Miro::Xml
{
/** Writes an element as text, without an XML declaration and without a trailing line feed.
    An indent above 0 puts each child on its own line, indented by indent spaces per level;
    0 or less gives compact text. Names are written unchanged (not checked); "&", "<" and ">"
    are escaped everywhere, the two quote characters in attribute values only. Any thread. */
[[nodiscard]] std::string toString (const Element& element, int indent = 0);
} // namespace Miro::Xml
