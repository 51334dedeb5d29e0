#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace Miro::Json
{
/** Base of every error the JSON library raises, so that callers can catch the whole family. */
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** A typed accessor met a value of another kind, or an integer conversion did not fit. */
class AccessError : public Error
{
public:
    using Error::Error;
};

/** The reader stopped at the first fault of the text. The message is
    "JSON parse error at position <offset>: <detail>"; both parts stay readable on their own. */
class ParseError : public Error
{
public:
    ParseError (std::size_t position, const std::string& detail);

    /** Byte offset from the start of the text where reading stopped. */
    [[nodiscard]] std::size_t position() const noexcept { return offset; }
    [[nodiscard]] const std::string& detail() const noexcept { return detailText; }

private:
    std::size_t offset;
    std::string detailText;
};
} // namespace Miro::Json
