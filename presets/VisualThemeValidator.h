#pragma once

#include "runtime/json/JsonValue.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

/* The checks a visual theme document passes before the theme store writes it. The page renders
   these documents, so every count, depth and length a hostile document could grow is bounded,
   only known members and choices are allowed, and no key that reaches a script object's
   prototype ("constructor", "__proto__", "prototype") gets through.

   Every check throws std::invalid_argument with a fixed English message for the first rule
   broken; the required sections are fetched with Value::at, whose std::out_of_range says
   "map::at:  key not found". Object members are visited in ascending byte order of their keys,
   so the message reported for a document that breaks several rules is always the same. Nothing
   is modified and nothing is kept between calls. Pure functions: any thread. */

namespace core::presets
{
using ThemeFieldList = std::initializer_list<std::string_view>;

/** UTF-16 code units of a UTF-8 text: one for every byte that is no continuation byte
    (0x80 to 0xBF), one more for every byte from 0xF0 up. */
[[nodiscard]] std::size_t utf16Length (std::string_view utf8) noexcept;

/** 1 to 96 UTF-16 units, with at least one byte other than space, tab, LF and CR. */
[[nodiscard]] bool isThemeDisplayName (std::string_view text) noexcept;

/** The whole document; returns when it passes. */
void validateVisualTheme (const Miro::Json::Value& document);

/** The value is an object whose member keys are all in the list. */
void validateThemeFields (const Miro::Json::Value& value, ThemeFieldList allowed);

/** A number member within [minimum, maximum]; an absent optional one passes. */
void validateThemeNumber (const Miro::Json::Value& container, std::string_view name, bool optional, double minimum,
                          double maximum);

/** A copy of the container's string member. */
[[nodiscard]] std::string validateThemeText (const Miro::Json::Value& container, std::string_view name);

/** A required string member that is one of the choices. */
void validateThemeChoice (const Miro::Json::Value& container, std::string_view name, ThemeFieldList choices);

/** 1 to 96 bytes of ASCII letters, digits, "-", "_", "." and ":", starting with a letter or a
    digit, and no prototype word. */
void validateVisualIdentifier (std::string_view text);

/** An optional colour source: a palette name, or with references allowed "color:" and the key
    of one of the colour variables. */
void validateColorVariable (const Miro::Json::Value& container, std::string_view name, const Miro::Json::Value& colors,
                            bool referencesAllowed);

/** A style: plain (both flags false), a group's (group) or an object's (individual). */
void validateVisualStyle (const Miro::Json::Value& style, const Miro::Json::Value& materials,
                          const Miro::Json::Value& colors, bool individual, bool group);

/** One value below a layout entry's "appearance", which itself has depth 0. */
void validateAppearance (const Miro::Json::Value& value, int depth);
} // namespace core::presets
