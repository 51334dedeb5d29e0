#pragma once

#include "runtime/prefs/PreferencesBase.h"

#include <cstdint>
#include <string_view>

namespace plugins
{
/** The size of an editor window in pixels. */
struct WindowSize
{
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator== (const WindowSize&, const WindowSize&) = default;
};

/** A size as the member {"width": int, "height": int}. Reading leaves the size as it is when
    the member is missing or no object, and each side as it is when that side is missing. */
void reflectWindowSize (serializing::Reflector& reflector, WindowSize& size, std::string_view name);

/** The framework's preferences: the editor size the user prefers. Its member "default_size" is
    written by the derived class, which decides where it stands among its own members. */
class PluginPrefs : public core::PreferencesBase
{
public:
    WindowSize defaultSize;
};
} // namespace plugins
