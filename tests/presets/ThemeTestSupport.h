#pragma once

// Minimal valid visual theme documents of both schemas, ways to change them in one place, and
// the message a validation throws.

#include "presets/VisualThemeValidator.h"
#include "runtime/json/Json.h"

#include <cstdio>
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace t2test
{
using Miro::Json::Value;
using ThemePath = std::vector<std::string>;

inline Value minimalTheme (int schema, const std::string& id = "theme")
{
    auto theme = Miro::Json::parse (R"({
        "schemaVersion": 1, "name": "Theme",
        "target": { "product": "tessel2", "layoutRevision": "deck-v1" },
        "materials": { "metal": { "assetId": "t2.brushed-metal.silver", "finish": "metal", "color": 0,
                                  "roughness": 0, "normalStrength": 0, "brushAngle": 0 } },
        "lighting": { "lightColor": 16777215, "lightIntensity": 1, "lightAngle": 0, "lightElevation": 1,
                      "studioContrast": 1, "exposure": 1 },
        "global": { "material": "metal" },
        "kinds": {},
        "objects": {},
        "rendering": { "maxResolution": 1, "cacheBudgetMiB": 64, "refreshHz": 30 } })");
    theme.asObject()["id"] = id;
    if (schema == 2)
    {
        theme.asObject()["schemaVersion"] = 2;
        theme.asObject()["layout"] = Miro::Json::parse (R"({ "entry": { "kind": "knob" } })");
    }
    return theme;
}

/** The member at the path, created (as null) with its missing objects on the way. */
inline Value& themeMember (Value& document, const ThemePath& path)
{
    Value* value = &document;
    for (const auto& key : path)
    {
        if (! value->isObject())
            value->ensureObject();
        value = &value->asObject()[key];
    }
    return *value;
}

inline Value withMember (Value document, const ThemePath& path, Value value)
{
    themeMember (document, path) = std::move (value);
    return document;
}

inline Value withoutMember (Value document, const ThemePath& path)
{
    auto parent = path;
    parent.pop_back();
    themeMember (document, parent).asObject().erase (path.back());
    return document;
}

/** An object of `count` members "k000", "k001", ... each holding a copy of the value. */
inline Value objectOf (std::size_t count, const Value& value)
{
    Miro::Json::Object members;
    for (std::size_t i = 0; i < count; ++i)
    {
        char key[16];
        std::snprintf (key, sizeof (key), "k%03zu", i);
        members.emplace (key, value);
    }
    return members;
}

/** "" when the document passes, else the message; a missing fetched member must come as the
    library's out-of-range error and every other failure as std::invalid_argument. */
template <class Check>
std::string failureOf (Check&& check)
{
    try
    {
        check();
        return {};
    }
    catch (const std::invalid_argument& error)
    {
        return error.what();
    }
    catch (const std::out_of_range& error)
    {
        return std::string ("out_of_range: ") + error.what();
    }
    catch (const std::exception& error)
    {
        return std::string ("unexpected exception: ") + error.what();
    }
}

inline std::string themeFailure (const Value& document)
{
    return failureOf ([&] { core::presets::validateVisualTheme (document); });
}
} // namespace t2test
