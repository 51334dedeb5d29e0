// The visual theme validator: every message of its table from a minimal document changed in
// one place, the boundaries of its counts, lengths and depths, and its UTF-16 count against
// Python's.

#include "presets/VisualThemeValidator.h"
#include "runtime/json/Json.h"
#include "tests/presets/PresetTestSupport.h"
#include "tests/presets/ThemeTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace visual_theme_validator_test
{

namespace
{
using Miro::Json::Value;
using t2test::objectOf;
using t2test::themeFailure;
using t2test::withMember;
using t2test::withoutMember;

// The text a row expects when a required object such as target, materials or layout is absent. It
// reads like a failed map lookup, unlike a missing number or text, which gives "Missing numeric
// theme field" or "Missing text field". The comparison is exact, so the two spaces before "key"
// matter.
constexpr const char* missingMember = "out_of_range: map::at:  key not found";

// One row of the table. The test builds the minimal document of the schema, passes it through the
// change and compares the outcome with the expected text, so a row states just its difference from
// a document that passes.
struct ThemeCase
{
    const char* name;
    // Picks the minimal document the change starts from. It does not tie the document to that
    // schema afterwards: rows such as "schema 3" start from 2 and then overwrite schemaVersion.
    int schema;
    // Takes the document by value and returns the changed one, so a row cannot alter what another
    // row gets. It is a std::function because some rows capture strings and others capture
    // nothing.
    std::function<Value (Value)> change;
    // This is the whole message with its variable tail, for example "Unsupported visual theme
    // field: extra" and not just the fixed part.
    std::string expected; // "" passes
};

// Shortens the rows: it gives back the document with the value set at the path, so calls nest, and
// the innermost change is made first. Rows with a long path, such as objects, o, frame, width, do
// not set up the parent objects themselves and rely on withMember to reach the last step.
Value put (Value document, const t2test::ThemePath& path, Value value) { return withMember (std::move (document), path, std::move (value)); }

/** An appearance whose deepest value lies at the depth (the appearance object is depth 0). */
Value nestedAppearance (int depth)
{
    // The number is the deepest value and counts as a level of its own. For depth 8 it therefore
    // sits inside eight objects, and for depth 1 directly inside the appearance object.
    Value value = 1;
    // Starts at 1 because the return adds the outermost object. Depth 8 wraps seven times here and
    // once below, eight in all; depth 1 skips the loop.
    for (int level = 1; level < depth; ++level)
        value = Miro::Json::Object { { "a", value } };
    // Depth 0 needs its own branch, since the wrapping one would put the number at depth 1. An
    // empty object has nothing below the appearance itself.
    return depth == 0 ? Value (Miro::Json::Object {}) : Value (Miro::Json::Object { { "a", value } });
}

// A group in the form of schema 1, which is told apart by kind and dimensions and has no members.
// In a schema 2 document the same object fails on its dimensions field, and one row relies on
// that.
Value group1 (const char* kind, double width, double height)
{
    // The name is the same for every group built here. The row with two kinds of one size passes
    // with both groups called "Group", so a shared name is no fault, and the duplicate row fails
    // on kind and size alone.
    return Miro::Json::Object { { "name", "Group" },
                                { "kind", kind },
                                { "dimensions", Miro::Json::Object { { "width", width }, { "height", height } } },
                                { "style", Miro::Json::Object {} } };
}

// A group in the form of schema 2, which lists the layout entries it covers in place of a size.
// Schema 1 rejects it on its members field. The list may be empty, for rows that afterwards remove
// or replace it.
Value group2 (const char* kind, Miro::Json::Array members)
{
    return Miro::Json::Object { { "name", "Group" }, { "kind", kind }, { "members", std::move (members) }, { "style", Miro::Json::Object {} } };
}

// Adds two entries to the layout of the minimal schema 2 document, which already holds the knob
// "entry": the row "group member" passes with that name and no other change. The result offers two
// knobs and one slider to the rows on membership.
Value twoLayoutEntries (Value document)
{
    // A second knob, so that a name can stand in two knob groups with only the repetition at
    // fault: group a holds "entry" and "other", group b holds "other" again.
    document = put (std::move (document), { "layout", "other" }, Miro::Json::Object { { "kind", "knob" } });
    // A slider, so that a knob group can name an entry that exists but has the wrong kind. The
    // expected message is the same as for an unknown name.
    return put (std::move (document), { "layout", "fader" }, Miro::Json::Object { { "kind", "slider" } });
}

// JSON has no literal for infinity, so the value is made in code and not parsed from text. At
// namespace scope a lambda can use it without a capture.
const Value infinity = std::numeric_limits<double>::infinity();

// Builds the rows by area of the document. Limits come in pairs where possible, the last value
// that passes beside the first that fails, such as 512 and 513 objects. Rows with two faults fix
// the order of the checks: "maps switch before warmth" has a bad switch and a warmth of 5, and
// only the message for the switch may come out. Moving a check in the validator can thus break a
// row although both checks still work.
std::vector<ThemeCase> themeCases()
{
    // The longest identifier that passes. It consists of letters only, so the row that appends "c"
    // and reaches 97 bytes can fail on length alone, not on a forbidden byte or prefix.
    auto id96 = std::string (96, 'b');
    id96.front() = 'a';
    // The last character takes four bytes but is one code point, which separates three ways of
    // counting. The text has 98 bytes, 95 code points and 96 UTF-16 units. A byte count would
    // reject it at the limit of 96, and a code point count would wrongly accept the next row,
    // where one more "n" gives 96 code points but 97 units.
    const std::string name96 = std::string (94, 'n') + "\xF0\x9F\x8E\x9B"; // 94 + 2 units
    // Rows that use id96 or name96 capture with [=], because the lambdas outlive this function and
    // a reference would dangle. Some limits depend on the schema: a refresh of 60 and a cache of
    // 200 pass in schema 1 and fail in schema 2, so such rows need the right number in their
    // second column. Group sizes are compared with a tolerance: 40 and 40.0004 count as
    // duplicates, 40 and 40.001 do not.
    return {
        // The document and its members' kinds.
        { "minimal schema 1", 1, [] (Value d) { return d; }, "" },
        { "minimal schema 2", 2, [] (Value d) { return d; }, "" },
        { "not an object", 1, [] (Value) { return Value (Miro::Json::Array {}); }, "Expected a visual theme object" },
        { "target no object", 1, [] (Value d) { return put (d, { "target" }, 5); }, "Expected a visual theme object" },
        { "unknown top-level member", 2, [] (Value d) { return put (d, { "extra" }, 1); }, "Unsupported visual theme field: extra" },
        { "first unknown member in byte order", 1, [] (Value d) { return put (put (d, { "zz" }, 1), { "Zz" }, 1); }, "Unsupported visual theme field: Zz" },
        // Schema.
        { "schema 1.0", 1, [] (Value d) { return put (d, { "schemaVersion" }, 1.0); }, "" },
        { "schema 2.0", 2, [] (Value d) { return put (d, { "schemaVersion" }, 2.0); }, "" },
        { "schema 1.5", 1, [] (Value d) { return put (d, { "schemaVersion" }, 1.5); }, "Unsupported visual schema" },
        { "schema 0", 1, [] (Value d) { return put (d, { "schemaVersion" }, 0); }, "Visual theme number out of range" },
        { "schema 3", 2, [] (Value d) { return put (d, { "schemaVersion" }, 3); }, "Visual theme number out of range" },
        { "schema text", 1, [] (Value d) { return put (d, { "schemaVersion" }, "1"); }, "Missing numeric theme field" },
        { "schema bool", 1, [] (Value d) { return put (d, { "schemaVersion" }, true); }, "Missing numeric theme field" },
        { "schema missing", 1, [] (Value d) { return withoutMember (d, { "schemaVersion" }); }, "Missing numeric theme field" },
        { "schema 2 without layout", 2, [] (Value d) { return withoutMember (d, { "layout" }); }, missingMember },
        { "schema 1 with layout", 1, [] (Value d) { return put (d, { "layout" }, Miro::Json::Object {}); }, "Schema 1 cannot define a layout" },
        // Identifiers.
        { "identifier of one letter", 1, [] (Value d) { return put (d, { "id" }, "a"); }, "" },
        { "identifier of 96 bytes", 1, [=] (Value d) { return put (d, { "id" }, id96); }, "" },
        { "identifier of 97 bytes", 1, [=] (Value d) { return put (d, { "id" }, id96 + "c"); }, "Invalid visual identifier" },
        { "identifier empty", 1, [] (Value d) { return put (d, { "id" }, ""); }, "Invalid visual identifier" },
        { "identifier constructor", 1, [] (Value d) { return put (d, { "id" }, "constructor"); }, "Invalid visual identifier" },
        { "identifier __proto__", 1, [] (Value d) { return put (d, { "id" }, "__proto__"); }, "Invalid visual identifier" },
        { "identifier prototype", 1, [] (Value d) { return put (d, { "id" }, "prototype"); }, "Invalid visual identifier" },
        { "identifier starting with _", 1, [] (Value d) { return put (d, { "id" }, "_a"); }, "Invalid visual identifier prefix" },
        { "identifier starting with -", 1, [] (Value d) { return put (d, { "id" }, "-a"); }, "Invalid visual identifier prefix" },
        { "identifier with a space", 1, [] (Value d) { return put (d, { "id" }, "a b"); }, "Invalid visual identifier" },
        { "identifier with a non-ASCII letter", 1, [] (Value d) { return put (d, { "id" }, "a\xC3\xA9"); }, "Invalid visual identifier" },
        { "identifier mixing the allowed bytes", 1, [] (Value d) { return put (d, { "id" }, "Knob-1:main.v2_x"); }, "" },
        { "id no text", 1, [] (Value d) { return put (d, { "id" }, 5); }, "Missing text field" },
        // Names.
        { "name of blanks", 1, [] (Value d) { return put (d, { "name" }, " \t\r\n "); }, "Invalid theme name" },
        { "name empty", 1, [] (Value d) { return put (d, { "name" }, ""); }, "Invalid theme name" },
        { "name one visible among blanks", 1, [] (Value d) { return put (d, { "name" }, "  x  "); }, "" },
        { "name of 96 units", 1, [=] (Value d) { return put (d, { "name" }, name96); }, "" },
        { "name of 97 units", 1, [=] (Value d) { return put (d, { "name" }, name96 + "n"); }, "Invalid theme name" },
        { "name of 96 letters", 1, [] (Value d) { return put (d, { "name" }, std::string (96, 'n')); }, "" },
        { "name of 97 letters", 1, [] (Value d) { return put (d, { "name" }, std::string (97, 'n')); }, "Invalid theme name" },
        // Target.
        { "target missing", 1, [] (Value d) { return withoutMember (d, { "target" }); }, missingMember },
        { "target product", 1, [] (Value d) { return put (d, { "target", "product" }, "other"); }, "Unsupported visual theme choice: other" },
        { "target revision case", 1, [] (Value d) { return put (d, { "target", "layoutRevision" }, "Deck-v1"); }, "Unsupported visual theme choice: Deck-v1" },
        { "target extra", 1, [] (Value d) { return put (d, { "target", "x" }, 1); }, "Unsupported visual theme field: x" },
        // Colour variables.
        { "colors no object", 1, [] (Value d) { return put (d, { "colors" }, Miro::Json::Array {}); }, "Invalid color variables" },
        { "64 colors", 1, [] (Value d) { return put (d, { "colors" }, objectOf (64, Miro::Json::Object { { "color", 1 } })); }, "" },
        { "65 colors", 1, [] (Value d) { return put (d, { "colors" }, objectOf (65, Miro::Json::Object { { "color", 1 } })); }, "Invalid color variables" },
        { "color key prefix", 1, [] (Value d) { return put (d, { "colors", "_c" }, Miro::Json::Object { { "color", 1 } }); }, "Invalid visual identifier prefix" },
        { "color missing its number", 1, [] (Value d) { return put (d, { "colors", "c" }, Miro::Json::Object {}); }, "Missing numeric theme field" },
        { "color above 24 bits", 1, [] (Value d) { return put (d, { "colors", "c", "color" }, 16777216); }, "Visual theme number out of range" },
        { "color of 255.5", 1, [] (Value d) { return put (d, { "colors", "c", "color" }, 255.5); }, "" },
        { "color source palette", 1, [] (Value d) { return put (put (d, { "colors", "c", "color" }, 1), { "colors", "c", "source" }, "gui-dark"); }, "" },
        { "color source reference", 1, [] (Value d) { return put (put (d, { "colors", "c", "color" }, 1), { "colors", "c", "source" }, "color:c"); }, "Unsupported visual theme choice: color:c" },
        // Materials.
        { "materials missing", 1, [] (Value d) { return withoutMember (d, { "materials" }); }, missingMember },
        { "materials empty", 1, [] (Value d) { return put (d, { "materials" }, Miro::Json::Object {}); }, "Invalid materials" },
        { "33 materials", 1, [] (Value d) { return put (d, { "materials" }, objectOf (33, d.at ("materials").at ("metal"))); }, "Invalid materials" },
        { "maps switch no bool", 1, [] (Value d) { return put (d, { "materials", "metal", "mapsEnabled" }, 1); }, "Invalid surface maps switch" },
        { "maps switch before warmth", 1, [] (Value d) { return put (put (d, { "materials", "metal", "mapsEnabled" }, "on"), { "materials", "metal", "warmth" }, 5); }, "Invalid surface maps switch" },
        { "warmth above 1", 1, [] (Value d) { return put (d, { "materials", "metal", "warmth" }, 1.01); }, "Visual theme number out of range" },
        { "asset unknown", 1, [] (Value d) { return put (d, { "materials", "metal", "assetId" }, "t2.gold"); }, "Unsupported visual theme choice: t2.gold" },
        { "finish missing", 1, [] (Value d) { return withoutMember (d, { "materials", "metal", "finish" }); }, "Missing text field" },
        { "brush angle -180", 1, [] (Value d) { return put (d, { "materials", "metal", "brushAngle" }, -180); }, "" },
        { "brush angle below -180", 1, [] (Value d) { return put (d, { "materials", "metal", "brushAngle" }, -180.5); }, "Visual theme number out of range" },
        // Lighting and rendering.
        { "lighting missing", 1, [] (Value d) { return withoutMember (d, { "lighting" }); }, missingMember },
        { "elevation below 0.1", 1, [] (Value d) { return put (d, { "lighting", "lightElevation" }, 0.09); }, "Visual theme number out of range" },
        { "exposure missing", 1, [] (Value d) { return withoutMember (d, { "lighting", "exposure" }); }, "Missing numeric theme field" },
        { "refresh 60 in schema 1", 1, [] (Value d) { return put (d, { "rendering", "refreshHz" }, 60); }, "" },
        { "refresh 60 in schema 2", 2, [] (Value d) { return put (d, { "rendering", "refreshHz" }, 60); }, "Visual theme number out of range" },
        { "cache 200 in schema 1", 1, [] (Value d) { return put (d, { "rendering", "cacheBudgetMiB" }, 200); }, "" },
        { "cache 200 in schema 2", 2, [] (Value d) { return put (d, { "rendering", "cacheBudgetMiB" }, 200); }, "Visual theme number out of range" },
        { "resolution 3 in schema 2", 2, [] (Value d) { return put (d, { "rendering", "maxResolution" }, 3); }, "Visual theme number out of range" },
        { "rendering missing", 1, [] (Value d) { return withoutMember (d, { "rendering" }); }, missingMember },
        // Styles.
        { "global missing", 1, [] (Value d) { return withoutMember (d, { "global" }); }, missingMember },
        { "global material unknown", 1, [] (Value d) { return put (d, { "global", "material" }, "wood"); }, "Missing material" },
        { "kinds missing", 1, [] (Value d) { return withoutMember (d, { "kinds" }); }, missingMember },
        { "kinds extra", 1, [] (Value d) { return put (d, { "kinds", "button" }, Miro::Json::Object {}); }, "Unsupported visual theme field: button" },
        { "no global material, label missing", 1,
          [] (Value d) {
              // With the global material gone, each kind has to name its own. The loop below
              // serves three of the four and leaves out label, so the message can come from label
              // alone.
              d = withoutMember (d, { "global", "material" });
              for (const char* kind : { "faceplate", "knob", "slider" })
                  d = put (d, { "kinds", kind, "material" }, "metal");
              return d;
          },
          "Missing kind material" },
        { "no global material, every kind its own", 1,
          [] (Value d) {
              // The counterpart of the row above: label is in the list too, and the document
              // passes without a global material. A new kind in the validator would have to be
              // added to this list.
              d = withoutMember (d, { "global", "material" });
              for (const char* kind : { "faceplate", "knob", "slider", "label" })
                  d = put (d, { "kinds", kind, "material" }, "metal");
              return d;
          },
          "" },
        { "global text", 1, [] (Value d) { return put (d, { "global", "text" }, "x"); }, "Text requires an individual object" },
        { "kind text", 1, [] (Value d) { return put (d, { "kinds", "knob", "text" }, "x"); }, "Text requires an individual object" },
        { "global frame", 1, [] (Value d) { return put (d, { "global", "frame" }, Miro::Json::Object {}); }, "Frame requires a group or individual object" },
        { "look unknown", 1, [] (Value d) { return put (d, { "global", "look" }, "shiny"); }, "Unsupported visual theme choice: shiny" },
        { "colour source reference without colors", 1, [] (Value d) { return put (d, { "global", "colorSource" }, "color:accent"); }, "Missing color variable" },
        { "colour source reference alone", 1, [] (Value d) { return put (put (d, { "colors", "x", "color" }, 1), { "global", "colorSource" }, "color:"); }, "Missing color variable" },
        { "colour source reference defined", 1, [] (Value d) { return put (put (d, { "colors", "accent", "color" }, 1), { "global", "colorSource" }, "color:accent"); }, "" },
        { "colour source unknown", 1, [] (Value d) { return put (d, { "global", "emissionColorSource" }, "gui-grey"); }, "Unsupported visual theme choice: gui-grey" },
        { "pointer width below 0.5", 1, [] (Value d) { return put (d, { "global", "pointerWidth" }, 0.4); }, "Visual theme number out of range" },
        { "corner radius no number", 1, [] (Value d) { return put (d, { "global", "cornerRadius" }, "4"); }, "Missing numeric theme field" },
        { "font weight 500", 1, [] (Value d) { return put (d, { "global", "typography", "fontWeight" }, 500); }, "Missing text field" },
        { "font weight \"500\"", 1, [] (Value d) { return put (d, { "global", "typography", "fontWeight" }, "500"); }, "" },
        { "font family", 1, [] (Value d) { return put (d, { "global", "typography", "fontFamily" }, "poppins"); }, "Unsupported visual theme choice: poppins" },
        { "font size 121", 1, [] (Value d) { return put (d, { "global", "typography", "fontSize" }, 121); }, "Visual theme number out of range" },
        { "typography extra", 1, [] (Value d) { return put (d, { "global", "typography", "size" }, 1); }, "Unsupported visual theme field: size" },
        { "objects missing", 1, [] (Value d) { return withoutMember (d, { "objects" }); }, missingMember },
        { "objects no object", 1, [] (Value d) { return put (d, { "objects" }, Miro::Json::Array {}); }, "Invalid object overrides" },
        { "513 objects", 1, [] (Value d) { return put (d, { "objects" }, objectOf (513, Miro::Json::Object {})); }, "Invalid object overrides" },
        { "512 objects", 1, [] (Value d) { return put (d, { "objects" }, objectOf (512, Miro::Json::Object {})); }, "" },
        { "object key", 1, [] (Value d) { return put (d, { "objects", "a b" }, Miro::Json::Object {}); }, "Invalid visual identifier" },
        { "object frame without members", 1, [] (Value d) { return put (d, { "objects", "o", "frame" }, Miro::Json::Object {}); }, "" },
        { "object frame width 1", 1, [] (Value d) { return put (d, { "objects", "o", "frame", "width" }, 1); }, "Visual theme number out of range" },
        { "object text", 1, [] (Value d) { return put (d, { "objects", "o", "text" }, ""); }, "" },
        { "object text of 128 units", 1, [] (Value d) { return put (d, { "objects", "o", "text" }, std::string (128, 't')); }, "" },
        { "object text of 129 units", 1, [] (Value d) { return put (d, { "objects", "o", "text" }, std::string (129, 't')); }, "Invalid lettering text" },
        { "object text no string", 1, [] (Value d) { return put (d, { "objects", "o", "text" }, 1); }, "Invalid lettering text" },
        // Schema 1 groups.
        { "groups no object", 1, [] (Value d) { return put (d, { "groups" }, Miro::Json::Array {}); }, "Invalid size groups" },
        { "129 groups", 1, [] (Value d) { return put (d, { "groups" }, objectOf (129, Miro::Json::Object {})); }, "Invalid size groups" },
        { "group name blank", 1, [] (Value d) { return put (d, { "groups", "g", "name" }, " "); }, "Invalid group name" },
        { "group members in schema 1", 1, [] (Value d) { return put (d, { "groups", "g" }, group2 ("knob", {})); }, "Unsupported visual theme field: members" },
        { "group without dimensions", 1, [] (Value d) { return withoutMember (put (d, { "groups", "g" }, group1 ("knob", 40, 40)), { "groups", "g", "dimensions" }); }, missingMember },
        { "group without style", 1, [] (Value d) { return withoutMember (put (d, { "groups", "g" }, group1 ("knob", 40, 40)), { "groups", "g", "style" }); }, missingMember },
        { "groups 40 x 40 and 40.0004 x 40", 1, [] (Value d) { return put (put (d, { "groups", "a" }, group1 ("knob", 40, 40)), { "groups", "b" }, group1 ("knob", 40.0004, 40)); }, "Duplicate size group" },
        { "groups 40 x 40 and 40.001 x 40", 1, [] (Value d) { return put (put (d, { "groups", "a" }, group1 ("knob", 40, 40)), { "groups", "b" }, group1 ("knob", 40.001, 40)); }, "" },
        { "groups of two kinds, one size", 1, [] (Value d) { return put (put (d, { "groups", "a" }, group1 ("knob", 40, 40)), { "groups", "b" }, group1 ("slider", 40, 40)); }, "" },
        { "group frame with x", 1, [] (Value d) { return put (put (d, { "groups", "g" }, group1 ("knob", 40, 40)), { "groups", "g", "style", "frame", "x" }, 1); }, "Unsupported visual theme field: x" },
        { "group style text", 1, [] (Value d) { return put (put (d, { "groups", "g" }, group1 ("knob", 40, 40)), { "groups", "g", "style", "text" }, "x"); }, "Text requires an individual object" },
        { "group dimensions width 4097", 1, [] (Value d) { return put (d, { "groups", "g" }, group1 ("knob", 4097, 40)); }, "Visual theme number out of range" },
        // Schema 2 groups.
        { "group dimensions in schema 2", 2, [] (Value d) { return put (d, { "groups", "g" }, group1 ("knob", 40, 40)); }, "Unsupported visual theme field: dimensions" },
        { "group member", 2, [] (Value d) { return put (d, { "groups", "g" }, group2 ("knob", { "entry" })); }, "" },
        { "group members no array", 2, [] (Value d) { return put (put (d, { "groups", "g" }, group2 ("knob", {})), { "groups", "g", "members" }, "entry"); }, "Invalid group membership" },
        { "group of 513 members", 2, [] (Value d) { return put (d, { "groups", "g" }, group2 ("knob", Miro::Json::Array (513, Value ("entry")))); }, "Invalid group membership" },
        { "group member no string", 2, [] (Value d) { return put (d, { "groups", "g" }, group2 ("knob", { 1 })); }, "Invalid group member" },
        { "group member identifier", 2, [] (Value d) { return put (d, { "groups", "g" }, group2 ("knob", { "-entry" })); }, "Invalid visual identifier prefix" },
        { "group member unknown", 2, [] (Value d) { return put (d, { "groups", "g" }, group2 ("knob", { "nothing" })); }, "Unknown or duplicate group member" },
        { "group member of another kind", 2, [] (Value d) { return put (twoLayoutEntries (d), { "groups", "g" }, group2 ("knob", { "fader" })); }, "Unknown or duplicate group member" },
        { "group member twice", 2, [] (Value d) { return put (d, { "groups", "g" }, group2 ("knob", { "entry", "entry" })); }, "Unknown or duplicate group member" },
        { "group member in two groups", 2, [] (Value d) { return put (put (twoLayoutEntries (d), { "groups", "a" }, group2 ("knob", { "entry", "other" })), { "groups", "b" }, group2 ("knob", { "other" })); }, "Unknown or duplicate group member" },
        { "group without members", 2, [] (Value d) { return withoutMember (put (d, { "groups", "g" }, group2 ("knob", {})), { "groups", "g", "members" }); }, missingMember },
        // Layout.
        { "layout no object", 2, [] (Value d) { return put (d, { "layout" }, Miro::Json::Array {}); }, "Invalid visual layout" },
        { "513 layout entries", 2, [] (Value d) { return put (d, { "layout" }, objectOf (513, Miro::Json::Object { { "kind", "knob" } })); }, "Invalid visual layout" },
        { "512 layout entries", 2, [] (Value d) { return put (d, { "layout" }, objectOf (512, Miro::Json::Object { { "kind", "knob" } })); }, "" },
        { "layout key", 2, [] (Value d) { return put (d, { "layout", "__proto__" }, Miro::Json::Object { { "kind", "knob" } }); }, "Invalid visual identifier" },
        { "layout kind missing", 2, [] (Value d) { return put (d, { "layout", "entry" }, Miro::Json::Object {}); }, "Missing text field" },
        { "layout kind unknown", 2, [] (Value d) { return put (d, { "layout", "entry", "kind" }, "button"); }, "Unsupported visual theme choice: button" },
        { "layout extra", 2, [] (Value d) { return put (d, { "layout", "entry", "style" }, 1); }, "Unsupported visual theme field: style" },
        { "layout widget without frame", 2, [] (Value d) { return put (put (d, { "layout", "entry", "widget" }, "knob"), { "layout", "entry", "parameterId" }, "gain"); }, "Control requires a parameter and frame" },
        { "layout widget unknown", 2, [] (Value d) { return put (d, { "layout", "entry", "widget" }, "wheel"); }, "Unsupported visual theme choice: wheel" },
        { "layout deferred", 2, [] (Value d) { return put (d, { "layout", "entry", "deferred" }, 1); }, "Invalid deferred visual" },
        { "layout caption", 2, [] (Value d) { return put (d, { "layout", "entry", "caption" }, "yes"); }, "Invalid caption flag" },
        { "layout layer", 2, [] (Value d) { return put (d, { "layout", "entry", "layer" }, "a b"); }, "Invalid visual identifier" },
        { "layout order 1025", 2, [] (Value d) { return put (d, { "layout", "entry", "order" }, 1025); }, "Visual theme number out of range" },
        { "layout frame incomplete", 2, [] (Value d) { return put (d, { "layout", "entry", "frame" }, Miro::Json::Object { { "x", 0 }, { "y", 0 }, { "width", 2 } }); }, "Missing numeric theme field" },
        { "layout control", 2,
          [] (Value d) {
              // Replaces the whole entry, so nothing of the minimal one remains. It is the passing
              // counterpart of the failing layout rows: a widget together with its parameterId and
              // a complete frame, real booleans for deferred and caption, and order 1024, where
              // 1025 fails.
              return put (d, { "layout", "entry" },
                          Miro::Json::parse (R"({ "kind": "knob", "widget": "color-knob", "parameterId": "gain", "layer": "top",
                                                   "frame": { "x": 0, "y": 4096, "width": 2, "height": 4096 }, "order": 1024,
                                                   "deferred": true, "caption": false })"));
          },
          "" },
        { "layout text beside parameter", 2, [] (Value d) { return put (put (d, { "layout", "entry", "text" }, "x"), { "layout", "entry", "parameterId" }, "gain"); }, "Text must be decorative" },
        { "layout text no string", 2, [] (Value d) { return put (d, { "layout", "entry", "text" }, 1); }, "Text must be decorative" },
        { "layout text of 129 units", 2, [] (Value d) { return put (d, { "layout", "entry", "text" }, std::string (129, 't')); }, "Text must be decorative" },
        // Appearance.
        { "appearance no object", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance" }, Miro::Json::Array {}); }, "Invalid appearance" },
        { "appearance range at the top", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance", "range" }, 1); }, "Appearance cannot override parameter semantics" },
        { "appearance hidden at the top", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance", "hidden" }, true); }, "Appearance cannot override parameter semantics" },
        { "appearance range one level down", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance", "look", "range" }, 1); }, "" },
        { "appearance depth 8", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance" }, nestedAppearance (8)); }, "" },
        { "appearance depth 9", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance" }, nestedAppearance (9)); }, "Visual appearance is too deeply nested" },
        { "appearance infinite number", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance", "n" }, infinity); }, "Invalid appearance number" },
        { "appearance text of 256 units", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance", "t" }, std::string (256, 't')); }, "" },
        { "appearance text of 257 units", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance", "t" }, std::string (257, 't')); }, "Appearance text is too long" },
        { "appearance array of 128", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance", "a" }, Miro::Json::Array (128, Value (nullptr))); }, "" },
        { "appearance array of 129", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance", "a" }, Miro::Json::Array (129, Value (nullptr))); }, "Too many appearance values" },
        { "appearance object of 129", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance", "o" }, objectOf (129, false)); }, "Invalid visual appearance" },
        { "appearance object of 129 at the top", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance" }, objectOf (129, 0)); }, "Invalid visual appearance" },
        { "appearance __proto__ at the top", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance", "__proto__" }, 1); }, "Unsafe appearance key" },
        { "appearance prototype deeper", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance", "a", "b", "prototype" }, 1); }, "Unsafe appearance key" },
        { "appearance constructor in an array", 2, [] (Value d) { return put (d, { "layout", "entry", "appearance", "a" }, Miro::Json::Array { Miro::Json::Object { { "constructor", 1 } } }); }, "Unsafe appearance key" },
        // Order of the checks: the layout comes before the id, the id before the name.
        { "layout before id", 2, [] (Value d) { return put (put (d, { "id" }, "_"), { "layout", "entry", "kind" }, "x"); }, "Unsupported visual theme choice: x" },
        { "empty materials fail before the style naming one", 1, [] (Value d) { return put (put (d, { "materials" }, Miro::Json::Object {}), { "global", "material" }, "metal"); }, "Invalid materials" },
    };
}

// Checks the table in both directions. Each row must give exactly its expected message, and each
// message in the set below must be given by at least one row, so deleting the last row for a
// message fails the test too.
TEST (VisualThemeValidator, EveryMessageOfItsTableFromAMinimalDocument)
{
    // The list is kept by hand: a message newly added to the validator is not noticed until it is
    // entered here. An entry ending in a space is a prefix whose tail names the offending field or
    // choice; the others are complete messages.
    const std::set<std::string> messages {
        "Expected a visual theme object", "Unsupported visual theme field: ", "Missing numeric theme field",
        "Visual theme number out of range", "Missing text field", "Unsupported visual theme choice: ",
        "Invalid visual identifier", "Invalid visual identifier prefix", "Unsupported visual schema",
        "Schema 1 cannot define a layout", "Invalid visual layout", "Control requires a parameter and frame",
        "Invalid deferred visual", "Invalid caption flag", "Text must be decorative", "Invalid appearance",
        "Appearance cannot override parameter semantics", "Visual appearance is too deeply nested",
        "Invalid appearance number", "Appearance text is too long", "Too many appearance values",
        "Invalid visual appearance", "Unsafe appearance key", "Invalid theme name", "Invalid color variables",
        "Missing color variable", "Invalid materials", "Invalid surface maps switch", "Missing material",
        "Missing kind material", "Text requires an individual object", "Frame requires a group or individual object",
        "Invalid lettering text", "Invalid size groups", "Invalid group name", "Duplicate size group",
        "Invalid group membership", "Invalid group member", "Unknown or duplicate group member",
        "Invalid object overrides", missingMember
    };
    // Filled from what the validator really answered, not from the expected column, so a row with
    // a wrong outcome cannot vouch for the message it was meant to show.
    std::set<std::string> seen;
    for (const auto& row : themeCases())
    {
        // Adds the row's name to failures reported in this pass of the loop; without it they would
        // all point at the same line.
        SCOPED_TRACE (row.name);
        // A new minimal document for each row, so changes do not pile up from one row to the next.
        const auto document = row.change (t2test::minimalTheme (row.schema));
        // The message comes back as text, and an empty text means the document passed, which is
        // why "" can stand in the expected column.
        const auto message = themeFailure (document);
        // An EXPECT and not an ASSERT: the loop goes on after a wrong row, so one run shows all
        // the wrong rows and the set of seen messages is still completed.
        EXPECT_EQ (message, row.expected);
        // Only entries ending in a space match as prefixes. "Invalid visual identifier" is also
        // the start of "Invalid visual identifier prefix"; if every entry matched by prefix, the
        // longer message would mark the shorter one as seen. The empty text of a passing row
        // matches nothing, since no entry is empty.
        for (const auto& known : messages)
            if (message == known || (known.back() == ' ' && message.starts_with (known)))
                seen.insert (known);
    }
    // Runs after all rows, because a message may come from any of them. Each entry that was never
    // seen is reported by its own text.
    for (const auto& message : messages)
        EXPECT_TRUE (seen.count (message)) << "no row gives \"" << message << "\"";
}

// Compares the document's text before and after validation, so a member that is added, dropped or
// rewritten along the way shows up as a difference.
TEST (VisualThemeValidator, LeavesTheDocumentAlone)
{
    // The appearance holds an object within an object, so the validator has to descend into nested
    // values and not just look at the top level.
    const auto document = withMember (t2test::minimalTheme (2), { "layout", "entry", "appearance", "x", "y" }, 1);
    // Has to be taken before the validator runs; later it would already contain any change and the
    // comparison would prove nothing.
    const auto before = Miro::Json::toString (document);
    // The document must pass: a failure could end the validation early and leave later parts
    // untouched for lack of a visit.
    EXPECT_EQ (themeFailure (document), "");
    EXPECT_EQ (Miro::Json::toString (document), before);
}

// Compares our count with an independent one. The texts go to Python in a single file and come
// back as a single line of numbers, so one process serves all 200 of them.
TEST (VisualThemeValidator, Utf16LengthAgreesWithPython)
{
    // Random valid UTF-8 texts from every encoding length, surrogate gaps avoided.
    std::mt19937 random (66);
    std::vector<std::string> texts;
    // The generator starts from a fixed seed and is reduced with a plain remainder. The standard
    // fixes the output of mt19937 but not that of its distributions, so the same texts arise on
    // every platform. Adding or moving a draw changes all texts after it.
    for (int t = 0; t < 200; ++t)
    {
        std::string text;
        // A length of 0 to 39 code points, not bytes or units. Zero is allowed, so an empty text
        // can occur and has to count as 0.
        const int length = static_cast<int> (random() % 40);
        for (int i = 0; i < length; ++i)
        {
            std::uint32_t cp = 0;
            // Draws the encoding length first, each of the four equally likely. A single draw over
            // all code points would hardly ever give a one-byte character, as there are only 127
            // of them here against more than a million of four bytes.
            switch (random() % 4)
            {
                // Gives 1 to 0x7F. Zero is left out, so no text contains a null byte, but control
                // characters and quotes do occur and must survive the trip through JSON.
                case 0: cp = 1 + random() % 0x7F; break;
                // Gives 0x80 to 0x7FF, the range that takes two bytes in UTF-8 and one unit in
                // UTF-16.
                case 1: cp = 0x80 + random() % (0x800 - 0x80); break;
                // Gives 0x800 to 0xFFFF, three bytes and one unit. The values 0xD800 to 0xDFFF are
                // reserved for surrogates and have no valid UTF-8 form, and Python would refuse to
                // decode them; they are all replaced by 0xE000, the first value after the gap.
                case 2: cp = 0x800 + random() % (0x10000 - 0x800); if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xE000; break;
                // Gives 0x10000 to 0x10FFFF, the last code point. These are the only characters
                // here that count as two units, so they show whether pairs are counted rightly.
                default: cp = 0x10000 + random() % (0x110000 - 0x10000); break;
            }
            // Encodes by hand, testing the limits in rising order so that each branch can rely on
            // the ones before it. The first byte carries the length mark and the top bits, each
            // later byte six bits under 0x80. For 0x20AC the third branch gives 0xE0 | 2, 0x80 | 2
            // and 0x80 | 0x2C, which is E2 82 AC.
            if (cp < 0x80)
                text += static_cast<char> (cp);
            else if (cp < 0x800)
                text += { static_cast<char> (0xC0 | (cp >> 6)), static_cast<char> (0x80 | (cp & 0x3F)) };
            else if (cp < 0x10000)
                text += { static_cast<char> (0xE0 | (cp >> 12)), static_cast<char> (0x80 | ((cp >> 6) & 0x3F)), static_cast<char> (0x80 | (cp & 0x3F)) };
            else
                text += { static_cast<char> (0xF0 | (cp >> 18)), static_cast<char> (0x80 | ((cp >> 12) & 0x3F)),
                          static_cast<char> (0x80 | ((cp >> 6) & 0x3F)), static_cast<char> (0x80 | (cp & 0x3F)) };
        }
        texts.push_back (text);
    }

    // An array keeps the order of the texts, and the comparison depends on it, as the counts are
    // matched by position alone. The test also leans on the JSON writer: a wrongly escaped
    // character would appear here as a wrong count.
    Miro::Json::Array list;
    for (const auto& text : texts)
        list.emplace_back (text);
    // Must stay in scope until Python has read the file, so it is a local of the test and not of
    // an inner block.
    t2test::TemporaryFolder folder;
    const auto input = (folder.path() / "texts.json").string();
    t2test::PresetHome::writeBytes (input, Miro::Json::toString (list));
    // Encodes each text as UTF-16 and halves the number of bytes. The "-le" form matters: plain
    // "utf-16" puts a byte order mark in front, and each count would be one too high. The file is
    // opened as UTF-8 explicitly, because Python's default can depend on the system's locale.
    const auto python = t2test::runPython (
        "import json, sys\n"
        "texts = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "print(' '.join(str(len(t.encode('utf-16-le')) // 2) for t in texts))\n",
        { input });
    // Stops here if the script failed; otherwise the counts would be compared with an error text.
    // The output is added to the message so that the cause can be read.
    ASSERT_EQ (python.exitCode, 0) << python.output;

    // Rebuilds the line Python prints, with the numbers separated by single spaces and none at the
    // end, so that the two can be compared as plain text.
    std::string ours;
    for (const auto& text : texts)
    {
        // Empty only before the first number, since even an empty text adds the digit 0. The
        // separator is therefore left out exactly once.
        if (! ours.empty())
            ours += ' ';
        ours += std::to_string (core::presets::utf16Length (text));
    }
    // Python's print ends its line with a newline, which is added to ours. If the lines differ,
    // the position of the first differing number is the index of the text in question.
    EXPECT_EQ (ours + "\n", python.output);
}
} // namespace

} // namespace visual_theme_validator_test
