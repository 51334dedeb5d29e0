/*
 * Maps a window size to a named member, using one lambda for both reading and writing its sides.
 */
#include "runtime/prefs/PluginPrefs.h"

namespace plugins
{
void reflectWindowSize (serializing::Reflector& reflector, WindowSize& size, std::string_view name)
{
    serializing::reflectObjectMember (reflector, name, [&] (serializing::Reflector& member) {
        member.reflect ("width", size.width);
        member.reflect ("height", size.height);
    });
}
} // namespace plugins
