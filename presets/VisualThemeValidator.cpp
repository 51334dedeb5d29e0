/*
 * Checks a visual theme document against a fixed set of fields, choices and limits, and throws
 * std::invalid_argument at the first rule it finds broken; the document itself is never changed.
 * validateVisualTheme leads the way: it settles the schema first, because the layout, group and
 * rendering rules depend on it. Colours and materials are checked before the styles, which refer
 * to them by name. The small helpers for fields, numbers, texts and identifiers carry the common
 * rules, and the larger steps combine them. Limits on counts, text lengths and nesting bound what
 * a document may hold.
 */
#include "presets/VisualThemeValidator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <tuple>

namespace core::presets
{
namespace
{
// The largest 24-bit number, 2^24 - 1; colours are plain JSON numbers from 0 up to and including
// it.
constexpr double maxColor = 16777215.0;
// Counted in bytes, which equals characters here because identifiers are ASCII only. The text
// limits below count UTF-16 units instead, the way JavaScript measures a string's length.
constexpr std::size_t maxIdentifierBytes = 96;
constexpr std::size_t maxDisplayNameUnits = 96;
constexpr std::size_t maxStyleTextUnits = 128;
constexpr std::size_t maxAppearanceTextUnits = 256;
constexpr std::size_t maxAppearanceValues = 128;
// The outermost appearance value has depth 0, so nine levels are accepted and a value at depth 9
// is refused.
constexpr int maxAppearanceDepth = 8;
constexpr std::size_t maxLayoutEntries = 512;
constexpr std::size_t maxObjects = 512;
constexpr std::size_t maxGroups = 128;
constexpr std::size_t maxGroupMembers = 512;
constexpr std::size_t maxColorVariables = 64;
constexpr std::size_t maxMaterials = 32;

// Serves both as the choices for a "kind" member and as the permitted keys of "kinds";
// validateVisualTheme also walks it to demand a material for each kind. A new entry therefore adds
// a requirement to existing themes as well as an option.
const ThemeFieldList controlKinds { "faceplate", "knob", "slider", "label" };
const ThemeFieldList widgetNames { "knob",         "color-knob",      "slider",        "dual-range-slider",
                                       "multi-range-slider", "led-button", "pill-button",  "icon-text-button",
                                       "dropdown",     "button-bar",      "text-toggle",   "power-text-toggle",
                                       "increment",    "two-way-switch",  "color-increment" };
const ThemeFieldList materialAssets { "t2.brushed-metal.silver", "t2.brushed-metal.black", "t2.layers.rubber",
                                          "t2.layers.ink" };
const ThemeFieldList finishes { "metal", "rubber", "silkscreen", "anodized" };
const ThemeFieldList paletteNames { "fixed",       "parameter-color",  "gui-almost-black", "gui-dark",
                                        "gui-medium",  "gui-medium-light", "gui-light",        "gui-almost-white" };
// These names have a special meaning on JavaScript objects, so they are refused both as
// identifiers and as appearance keys at any depth.
const ThemeFieldList prototypeWords { "constructor", "__proto__", "prototype" };

/** The keys a layout entry's appearance may not set at its top level, in the order tested. */
const ThemeFieldList reservedParameterKeys {
    "id",         "index",          "version",          "name",          "type",       "range",
    "shape",      "default",        "attributes",       "unit",          "choices",    "boolLabels",
    "options",    "help",           "helpText",         "isMeta",        "automatable", "preset",
    "session",    "randomizable",   "randomRange",      "formatInputValue", "parseInputValue",
    "formatDragHintValue", "inputDecimals", "paramToDisplay", "displayToParam", "control",
    "guiType",    "bounds",         "headless",         "hidden"
};

// One list covers both schemas. "layout" passes this test in schema 1 too and is refused later
// with its own message.
const ThemeFieldList topLevelFields { "schemaVersion", "id",      "name",    "target",    "materials",
                                          "lighting",      "global",  "kinds",   "groups",    "objects",
                                          "rendering",     "colors",  "layout" };
// The union of what any style may hold; validateVisualStyle narrows "text" and "frame" by the
// place where the style stands.
const ThemeFieldList styleFields { "look",          "material",      "color",       "colorSource", "emissionColor",
                                       "emissionColorSource", "emissionIntensity", "pointerWidth", "bevelWidth",
                                       "rimWidth",      "cornerRadius",  "typography",  "frame",       "text" };
const ThemeFieldList typographyFields { "fontFamily",  "fontSize", "fontWeight", "letterSpacing",
                                            "colorPolicy", "color",    "colorSource" };
const ThemeFieldList materialFields { "assetId",    "finish",     "color",       "roughness",
                                          "normalStrength", "brushAngle", "mapsEnabled", "warmth" };
const ThemeFieldList lightingFields { "lightColor",     "lightIntensity", "lightAngle",
                                          "lightElevation", "studioContrast", "exposure" };
const ThemeFieldList layoutEntryFields { "kind",     "parameterId", "widget", "frame", "appearance",
                                             "deferred", "caption",     "text",   "layer", "order" };
const ThemeFieldList fullFrameFields { "x", "y", "width", "height" };
const ThemeFieldList sizeFields { "width", "height" };

// Every rule broken in this code ends here. Since it never returns, callers may use a pointer or a
// type right after the test that guards it.
[[noreturn]] void fail (const std::string& message) { throw std::invalid_argument (message); }

bool contains (ThemeFieldList list, std::string_view text)
{
    return std::find (list.begin(), list.end(), text) != list.end();
}

bool has (const Miro::Json::Value& container, std::string_view name) { return container.find (name) != nullptr; }

/** The member as an object; a value that is no object raises the message. */
const Miro::Json::Object& objectOrFail (const Miro::Json::Value& value, const char* message)
{
    if (! value.isObject())
        fail (message);
    return value.asObject();
}

void validateColorNumber (const Miro::Json::Value& container, std::string_view name, bool optional)
{
    validateThemeNumber (container, name, optional, 0.0, maxColor);
}

// The position may be 0 but a side must be at least 2. With optional set, each of the four numbers
// may be missing on its own.
void validateFrameNumbers (const Miro::Json::Value& frame, bool optional)
{
    validateThemeNumber (frame, "x", optional, 0.0, 4096.0);
    validateThemeNumber (frame, "y", optional, 0.0, 4096.0);
    validateThemeNumber (frame, "width", optional, 2.0, 4096.0);
    validateThemeNumber (frame, "height", optional, 2.0, 4096.0);
}

void validateLayoutEntry (const std::string& key, const Miro::Json::Value& entry)
{
    validateVisualIdentifier (key);
    validateThemeFields (entry, layoutEntryFields);
    validateThemeChoice (entry, "kind", controlKinds);
    // A parameter id must be text and also keep the identifier rules, so the text check runs
    // inside the identifier check.
    if (has (entry, "parameterId"))
        validateVisualIdentifier (validateThemeText (entry, "parameterId"));
    if (has (entry, "widget"))
    {
        validateThemeChoice (entry, "widget", widgetNames);
        // A widget needs something to control and a place to stand, so both members must be there.
        // An entry without a widget may leave out either of them.
        if (! has (entry, "parameterId") || ! has (entry, "frame"))
            fail ("Control requires a parameter and frame");
    }
    if (const auto* deferred = entry.find ("deferred"); deferred != nullptr && ! deferred->isBool())
        fail ("Invalid deferred visual");
    if (const auto* caption = entry.find ("caption"); caption != nullptr && ! caption->isBool())
        fail ("Invalid caption flag");
    if (has (entry, "layer"))
        validateVisualIdentifier (validateThemeText (entry, "layer"));
    validateThemeNumber (entry, "order", true, 0.0, 1024.0);
    // A layout frame needs all four numbers, unlike a style's frame, where each one is optional.
    if (const auto* frame = entry.find ("frame"))
    {
        validateThemeFields (*frame, fullFrameFields);
        validateFrameNumbers (*frame, false);
    }
    // Text is allowed only on an entry that is bound to no parameter, and its length counts in
    // UTF-16 units.
    if (const auto* text = entry.find ("text"))
        if (has (entry, "parameterId") || ! text->isString() || utf16Length (text->asString()) > maxStyleTextUnits)
            fail ("Text must be decorative");
    if (const auto* appearance = entry.find ("appearance"))
    {
        if (! appearance->isObject())
            fail ("Invalid appearance");
        // Only the top level is compared with the reserved keys: {"range": 1} is refused, while
        // {"ring": {"range": 1}} passes this test.
        for (const auto reserved : reservedParameterKeys)
            if (has (*appearance, reserved))
                fail ("Appearance cannot override parameter semantics");
        validateAppearance (*appearance, 0);
    }
}

void validateColorVariables (const Miro::Json::Value& colors)
{
    const auto& members = objectOrFail (colors, "Invalid color variables");
    if (members.size() > maxColorVariables)
        fail ("Invalid color variables");
    for (const auto& [key, variable] : members)
    {
        validateVisualIdentifier (key);
        validateThemeFields (variable, { "color", "source" });
        validateColorNumber (variable, "color", false);
        // References are switched off here, so a variable's source can only be a palette name.
        // Variables thus cannot point at each other, and no chain or cycle has to be resolved.
        validateColorVariable (variable, "source", colors, false);
    }
}

void validateMaterials (const Miro::Json::Value& materials)
{
    const auto& members = objectOrFail (materials, "Invalid materials");
    // At least one material is required, whereas colour variables and groups may be empty.
    if (members.empty() || members.size() > maxMaterials)
        fail ("Invalid materials");
    for (const auto& [key, material] : members)
    {
        validateVisualIdentifier (key);
        validateThemeFields (material, materialFields);
        if (const auto* maps = material.find ("mapsEnabled"); maps != nullptr && ! maps->isBool())
            fail ("Invalid surface maps switch");
        // Warmth and "mapsEnabled" may be left out; the asset, finish, colour, roughness, normal
        // strength and brush angle must all be present.
        validateThemeNumber (material, "warmth", true, 0.0, 1.0);
        validateThemeChoice (material, "assetId", materialAssets);
        validateThemeChoice (material, "finish", finishes);
        validateColorNumber (material, "color", false);
        validateThemeNumber (material, "roughness", false, 0.0, 2.0);
        validateThemeNumber (material, "normalStrength", false, 0.0, 4.0);
        validateThemeNumber (material, "brushAngle", false, -180.0, 180.0);
    }
}

// Schema 1 describes a group by kind and size, schema 2 by a list of layout entries. The layout
// pointer is null in schema 1 and is followed only in the schema 2 branch, so the two arguments
// must agree.
void validateGroups (const Miro::Json::Value& groups, int schema, const Miro::Json::Value* layout,
                     const Miro::Json::Value& materials, const Miro::Json::Value& colors)
{
    const auto& members = objectOrFail (groups, "Invalid size groups");
    if (members.size() > maxGroups)
        fail ("Invalid size groups");

    // Schema 1 only: the kind with the width and height in thousandths, so that sizes differing by
    // less than the rounding count as equal. Widths 64 and 64.0004 both give 64000 and clash when
    // kind and height match, while 64.001 gives 64001 and does not.
    std::set<std::tuple<std::string, long long, long long>> sizeKeys;
    // Schema 2 only: the set spans all groups, so a layout entry can belong to one group at most
    // and appear in it once.
    std::set<std::string, std::less<>> takenMembers;
    for (const auto& [key, group] : members)
    {
        validateVisualIdentifier (key);
        if (schema == 1)
            validateThemeFields (group, { "name", "kind", "dimensions", "style" });
        else
            validateThemeFields (group, { "name", "kind", "members", "style" });
        if (! isThemeDisplayName (validateThemeText (group, "name")))
            fail ("Invalid group name");
        validateThemeChoice (group, "kind", controlKinds);
        const auto kind = validateThemeText (group, "kind");

        if (schema == 1)
        {
            const auto& dimensions = group.at ("dimensions");
            validateThemeFields (dimensions, sizeFields);
            validateThemeNumber (dimensions, "width", false, 2.0, 4096.0);
            validateThemeNumber (dimensions, "height", false, 2.0, 4096.0);
            // std::llround rounds halves away from zero; the bounds keep both far inside its range.
            const auto width = std::llround (dimensions.at ("width").asDouble() * 1000.0);
            const auto height = std::llround (dimensions.at ("height").asDouble() * 1000.0);
            if (! sizeKeys.emplace (kind, width, height).second)
                fail ("Duplicate size group");
        }
        else
        {
            const auto& list = group.at ("members");
            // An empty member list is accepted; only the upper limit is tested.
            if (! list.isArray() || list.asArray().size() > maxGroupMembers)
                fail ("Invalid group membership");
            for (const auto& member : list.asArray())
            {
                if (! member.isString())
                    fail ("Invalid group member");
                const auto& name = member.asString();
                validateVisualIdentifier (name);
                // A member must name an existing layout entry of the group's own kind. This relies
                // on the layout having been checked before the groups.
                const auto* entry = layout->find (name);
                if (entry == nullptr)
                    fail ("Unknown or duplicate group member");
                if (validateThemeText (*entry, "kind") != kind)
                    fail ("Unknown or duplicate group member");
                if (! takenMembers.insert (name).second)
                    fail ("Unknown or duplicate group member");
            }
        }
        // Passed as a group style, so its frame may hold only a width and a height, and lettering
        // text is refused.
        validateVisualStyle (group.at ("style"), materials, colors, false, true);
    }
}
} // namespace

// Counts UTF-16 units without decoding. Each byte that starts a character adds one, the following
// bytes 0x80 to 0xBF add none, and a lead byte from 0xF0 adds a second because such a character
// needs a surrogate pair. One ASCII letter, one two-byte letter and one four-byte character take 7
// bytes and give 1 + 1 + 2 = 4. Malformed UTF-8 is not detected.
std::size_t utf16Length (std::string_view utf8) noexcept
{
    std::size_t units = 0;
    for (const char c : utf8)
    {
        const auto byte = static_cast<unsigned char> (c);
        if (byte < 0x80 || byte > 0xBF)
            ++units;
        if (byte >= 0xF0)
            ++units;
    }
    return units;
}

bool isThemeDisplayName (std::string_view text) noexcept
{
    const auto units = utf16Length (text);
    // A name made only of blanks, tabs and line breaks is refused. Blanks around other characters
    // are allowed and count towards the length.
    return units >= 1 && units <= maxDisplayNameUnits && text.find_first_not_of (" \t\n\r") != std::string_view::npos;
}

// Refuses unknown members but does not notice missing ones; required members are enforced by the
// checks that read them afterwards.
void validateThemeFields (const Miro::Json::Value& value, ThemeFieldList allowed)
{
    if (! value.isObject())
        fail ("Expected a visual theme object");
    for (const auto& [key, member] : value.asObject())
        if (! contains (allowed, key))
            fail ("Unsupported visual theme field: " + key);
}

void validateThemeNumber (const Miro::Json::Value& container, std::string_view name, bool optional, double minimum,
                          double maximum)
{
    const auto* member = container.find (name);
    // Optional excuses only an absent member. One that is present with another type still fails
    // below.
    if (member == nullptr && optional)
        return;
    if (member == nullptr || ! member->isNumber())
        fail ("Missing numeric theme field");
    const double value = member->asDouble();
    // The finiteness test is needed because NaN compares false with both limits and would
    // otherwise pass. Both limits are themselves allowed.
    if (! std::isfinite (value) || value < minimum || value > maximum)
        fail ("Visual theme number out of range");
}

// Returns the text by value so that callers can pass it straight on to another check. Empty text
// is accepted here; the checks that follow decide about it.
std::string validateThemeText (const Miro::Json::Value& container, std::string_view name)
{
    const auto* member = container.find (name);
    if (member == nullptr || ! member->isString())
        fail ("Missing text field");
    return member->asString();
}

void validateThemeChoice (const Miro::Json::Value& container, std::string_view name, ThemeFieldList choices)
{
    const auto text = validateThemeText (container, name);
    if (! contains (choices, text))
        fail ("Unsupported visual theme choice: " + text);
}

void validateVisualIdentifier (std::string_view text)
{
    // The emptiness test must come first, because front() below needs at least one character. Only
    // whole words are refused, so "constructor2" remains a valid identifier.
    if (text.empty() || text.size() > maxIdentifierBytes || contains (prototypeWords, text))
        fail ("Invalid visual identifier");
    // Spelled-out ranges keep the test to ASCII whatever the locale, so every byte of a multi-byte
    // UTF-8 character is refused.
    const auto isAlphanumeric = [] (char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (! isAlphanumeric (text.front()))
        fail ("Invalid visual identifier prefix");
    // After the first character, "-", "_", "." and ":" may also appear: "knob:1.a" passes, "-knob"
    // does not.
    for (const char c : text)
        if (! isAlphanumeric (c) && c != '-' && c != '_' && c != '.' && c != ':')
            fail ("Invalid visual identifier");
}

void validateColorVariable (const Miro::Json::Value& container, std::string_view name, const Miro::Json::Value& colors,
                            bool referencesAllowed)
{
    if (! has (container, name))
        return;
    const auto text = validateThemeText (container, name);
    constexpr std::string_view prefix = "color:";
    // With references allowed, "color:accent" is valid when the document's colours hold "accent".
    // With references off the same text falls through to the palette test and fails, as no palette
    // name starts with the prefix.
    if (referencesAllowed && text.starts_with (prefix))
    {
        if (! colors.isObject() || ! has (colors, std::string_view (text).substr (prefix.size())))
            fail ("Missing color variable");
        return;
    }
    if (! contains (paletteNames, text))
        fail ("Unsupported visual theme choice: " + text);
}

// The two flags tell where the style stands: neither for "global" and "kinds", group for a size
// group, individual for one object. Only an individual style may carry text. Every member is
// optional, since a style states just what it sets. The materials and colours are used for lookups
// only and are expected to be checked already.
void validateVisualStyle (const Miro::Json::Value& style, const Miro::Json::Value& materials,
                          const Miro::Json::Value& colors, bool individual, bool group)
{
    validateThemeFields (style, styleFields);
    if (! individual && has (style, "text"))
        fail ("Text requires an individual object");
    if (! individual && ! group && has (style, "frame"))
        fail ("Frame requires a group or individual object");
    if (has (style, "material"))
    {
        const auto material = validateThemeText (style, "material");
        // A style can name only a material that this document defines; asset names from the fixed
        // list do not count.
        if (! materials.isObject() || ! has (materials, material))
            fail ("Missing material");
    }
    if (has (style, "look"))
        validateThemeChoice (style, "look", { "flat", "material" });
    validateColorNumber (style, "color", true);
    validateColorNumber (style, "emissionColor", true);
    validateColorVariable (style, "colorSource", colors, true);
    validateColorVariable (style, "emissionColorSource", colors, true);
    validateThemeNumber (style, "emissionIntensity", true, 0.0, 8.0);
    validateThemeNumber (style, "pointerWidth", true, 0.5, 16.0);
    validateThemeNumber (style, "bevelWidth", true, 0.0, 30.0);
    validateThemeNumber (style, "rimWidth", true, 0.5, 20.0);
    validateThemeNumber (style, "cornerRadius", true, 0.0, 80.0);
    if (const auto* text = style.find ("text"))
        if (! text->isString() || utf16Length (text->asString()) > maxStyleTextUnits)
            fail ("Invalid lettering text");
    if (const auto* typography = style.find ("typography"))
    {
        validateThemeFields (*typography, typographyFields);
        validateColorVariable (*typography, "colorSource", colors, true);
        if (has (*typography, "fontFamily"))
            validateThemeChoice (*typography, "fontFamily", { "Poppins" });
        // The weight is a text choice, so "500" passes while the number 500 is refused as a
        // missing text.
        if (has (*typography, "fontWeight"))
            validateThemeChoice (*typography, "fontWeight", { "400", "500", "600" });
        if (has (*typography, "colorPolicy"))
            validateThemeChoice (*typography, "colorPolicy", { "automatic", "explicit" });
        validateThemeNumber (*typography, "fontSize", true, 8.0, 120.0);
        validateThemeNumber (*typography, "letterSpacing", true, -8.0, 20.0);
        validateColorNumber (*typography, "color", true);
    }
    if (const auto* frame = style.find ("frame"))
    {
        // A group sets a shared size but no position, so "x" and "y" are refused there and
        // accepted for a single object.
        if (group && ! individual)
            validateThemeFields (*frame, sizeFields);
        else
            validateThemeFields (*frame, fullFrameFields);
        validateFrameNumbers (*frame, true);
    }
}

// Walks any JSON value recursively, as appearance members have no fixed field list. The first call
// passes depth 0 and each array or object adds one. The depth test comes before everything else,
// so it also bounds the recursion.
void validateAppearance (const Miro::Json::Value& value, int depth)
{
    if (depth > maxAppearanceDepth)
        fail ("Visual appearance is too deeply nested");
    if (value.isNull() || value.isBool())
        return;
    if (value.isNumber())
    {
        if (! std::isfinite (value.asDouble()))
            fail ("Invalid appearance number");
        return;
    }
    if (value.isString())
    {
        if (utf16Length (value.asString()) > maxAppearanceTextUnits)
            fail ("Appearance text is too long");
        return;
    }
    if (value.isArray())
    {
        // The limit applies to each array or object by itself, not to the sum over the whole
        // appearance.
        if (value.asArray().size() > maxAppearanceValues)
            fail ("Too many appearance values");
        for (const auto& element : value.asArray())
            validateAppearance (element, depth + 1);
        return;
    }
    if (value.isObject())
    {
        if (value.asObject().size() > maxAppearanceValues)
            fail ("Invalid visual appearance");
        for (const auto& [key, member] : value.asObject())
        {
            if (contains (prototypeWords, key))
                fail ("Unsafe appearance key");
            validateAppearance (member, depth + 1);
        }
        return;
    }
    fail ("Invalid visual appearance");
}

void validateVisualTheme (const Miro::Json::Value& document)
{
    validateThemeFields (document, topLevelFields);

    validateThemeNumber (document, "schemaVersion", false, 1.0, 2.0);
    const double version = document.at ("schemaVersion").asDouble();
    // The range check lets 1.5 through, but its floor 1 is smaller, so it fails here. Only exactly
    // 1 and 2 remain, which makes the equality test below exact.
    if (std::floor (version) < version)
        fail ("Unsupported visual schema");
    const int schema = version == 1.0 ? 1 : 2;

    // Stays null in schema 1; validateGroups receives it as it is.
    const Miro::Json::Value* layout = nullptr;
    if (schema == 2)
    {
        layout = &document.at ("layout");
        if (! layout->isObject() || layout->asObject().size() > maxLayoutEntries)
            fail ("Invalid visual layout");
        for (const auto& [key, entry] : layout->asObject())
            validateLayoutEntry (key, entry);
    }
    else if (has (document, "layout"))
    {
        fail ("Schema 1 cannot define a layout");
    }

    validateVisualIdentifier (validateThemeText (document, "id"));
    if (! isThemeDisplayName (validateThemeText (document, "name")))
        fail ("Invalid theme name");

    const auto& target = document.at ("target");
    validateThemeFields (target, { "product", "layoutRevision" });
    validateThemeChoice (target, "product", { "tessel2" });
    validateThemeChoice (target, "layoutRevision", { "deck-v1" });

    // Gives the reference below something lasting to bind to when the document has no "colors".
    // Every "color:" reference in such a document then fails as missing.
    static const Miro::Json::Value noColors = Miro::Json::Object {};
    const auto* colorsMember = document.find ("colors");
    const auto& colors = colorsMember != nullptr ? *colorsMember : noColors;
    // Must run before the styles: their colour references only test that a name exists, not that
    // its variable is well formed.
    validateColorVariables (colors);

    const auto& materials = document.at ("materials");
    validateMaterials (materials);

    const auto& lighting = document.at ("lighting");
    validateThemeFields (lighting, lightingFields);
    validateColorNumber (lighting, "lightColor", false);
    validateThemeNumber (lighting, "lightIntensity", false, 0.0, 8.0);
    validateThemeNumber (lighting, "lightAngle", false, -180.0, 180.0);
    validateThemeNumber (lighting, "lightElevation", false, 0.1, 8.0);
    validateThemeNumber (lighting, "studioContrast", false, 0.0, 2.0);
    validateThemeNumber (lighting, "exposure", false, 0.1, 8.0);

    const auto& global = document.at ("global");
    validateVisualStyle (global, materials, colors, false, false);

    const auto& kinds = document.at ("kinds");
    validateThemeFields (kinds, controlKinds);
    // The walk covers the four control kinds, not just those present, because each must end up
    // with a material, either its own or the global one. If "global" names none and "kinds" sets
    // one for "knob" alone, the check fails at "faceplate".
    for (const auto kind : controlKinds)
    {
        const auto* style = kinds.find (kind);
        if (style != nullptr)
            validateVisualStyle (*style, materials, colors, false, false);
        if ((style == nullptr || ! has (*style, "material")) && ! has (global, "material"))
            fail ("Missing kind material");
    }

    // Groups are optional in both schemas, and they come after the layout and the materials
    // because they look names up in both.
    if (const auto* groups = document.find ("groups"))
        validateGroups (*groups, schema, layout, materials, colors);

    const auto& objects = document.at ("objects");
    const auto& overrides = objectOrFail (objects, "Invalid object overrides");
    if (overrides.size() > maxObjects)
        fail ("Invalid object overrides");
    // Keys need only be valid identifiers; they are not looked up in the layout. These are the
    // only styles checked as individual, so they alone may hold text or a full frame.
    for (const auto& [key, style] : overrides)
    {
        validateVisualIdentifier (key);
        validateVisualStyle (style, materials, colors, true, false);
    }

    const auto& rendering = document.at ("rendering");
    validateThemeFields (rendering, { "maxResolution", "cacheBudgetMiB", "refreshHz" });
    // Schema 2 has tighter upper limits for all three numbers: a resolution of 2.0 passes in
    // schema 1, where 3.0 is the top, and fails in schema 2, where 1.5 is. The lower limits are
    // the same.
    validateThemeNumber (rendering, "maxResolution", false, 0.5, schema == 1 ? 3.0 : 1.5);
    validateThemeNumber (rendering, "cacheBudgetMiB", false, 8.0, schema == 1 ? 256.0 : 128.0);
    validateThemeNumber (rendering, "refreshHz", false, 1.0, schema == 1 ? 60.0 : 30.0);
}
} // namespace core::presets
