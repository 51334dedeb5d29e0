#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <string_view>

namespace semacro
{
/** JSON text to and from juce::var for the web view's channel and the page's messages. The rest
    of the web view only goes through these two functions, so the JSON library behind them can be
    exchanged. Thread-safe (no state). */
struct BridgeJson
{
    /** Nesting deeper than this is refused by parse() and written as null by write(). */
    static constexpr int maximumDepth = 200;

    /** Parses a JSON object or array (text after it is ignored). Invalid UTF-8, invalid JSON,
        any other top-level value and nesting deeper than maximumDepth give no value. */
    [[nodiscard]] static std::optional<juce::var> parse (std::string_view text);

    /** Writes a value as compact JSON text on one line (no line feed inside). What JSON cannot
        hold (undefined, functions, binary data, objects that are not plain objects, non-finite
        numbers, nesting deeper than maximumDepth) is written as null. */
    [[nodiscard]] static std::string write (const juce::var& value);
};
} // namespace semacro
