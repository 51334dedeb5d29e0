#pragma once

#include "runtime/xml/XmlElement.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Miro::Xml
{
/** Elements may nest this deep (the root counts as 1); a deeper element is refused with a
    ParseError at its "<", so the recursive reader cannot exhaust the stack. */
inline constexpr int maxNestingDepth = 512;

/** A reading error: "XML parse error at position <byte offset>: <detail>". */
class ParseError : public std::runtime_error
{
public:
    ParseError (std::size_t position, const std::string& detail);

    [[nodiscard]] std::size_t position() const noexcept { return errorPosition; }
    [[nodiscard]] const std::string& detail() const noexcept { return errorDetail; }

private:
    std::size_t errorPosition;
    std::string errorDetail;
};

/** Reads one document of elements, attributes and text and returns its root element.

    The dialect: one root element; comments and processing instructions are skipped (the XML
    declaration is one, its encoding unused); no document type declarations, no CDATA sections;
    text beside child elements is dropped; the five predefined entities and character
    references are resolved to UTF-8; other bytes are taken unchanged. A byte-order mark is not
    skipped. Throws ParseError at the first error. Any thread. */
[[nodiscard]] Element parse (const char* data, std::size_t length);
[[nodiscard]] inline Element parse (std::string_view text) { return parse (text.data(), text.size()); }

/** Whether the reader takes the text as an element or attribute name: an ASCII letter, ":" or
    "_" first, then ASCII letters, digits, ":", "_", "-" and ".". Writers that name elements
    after data use it to keep what they write readable. */
[[nodiscard]] bool isValidName (std::string_view name) noexcept;
} // namespace Miro::Xml
