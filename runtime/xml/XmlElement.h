#pragma once

#include <map>
#include <string>
#include <vector>

namespace Miro::Xml
{
/** One element of a document: a plain record that callers fill and read directly.

    Strings are bytes (UTF-8 by convention, never checked). An element holds either text or
    children, never both: the writer ignores the text of an element that has children.
    std::map's ordering of std::string is byte-wise on unsigned bytes, with a prefix first,
    which is the order attributes are written in; insert() keeps an existing value. */
struct Element
{
    std::string name;
    std::map<std::string, std::string> attributes;
    std::vector<Element> children;
    std::string text;

    friend bool operator== (const Element&, const Element&) = default;
};
} // namespace Miro::Xml
