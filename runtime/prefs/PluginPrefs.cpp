#include "runtime/prefs/PluginPrefs.h"

#include <string>

namespace plugins
{
void reflectWindowSize (serializing::Reflector& reflector, WindowSize& size, std::string_view name)
{
    auto& target = reflector.target();
    if (reflector.isWriting())
    {
        auto& member = target.ensureObject()[std::string (name)];
        member = Miro::Json::Object();
        serializing::Reflector child (member, reflector.direction(), reflector.mode());
        child.reflect ("width", size.width);
        child.reflect ("height", size.height);
        return;
    }

    auto* member = target.find (name);
    if (member == nullptr)
        return;
    serializing::Reflector child (*member, reflector.direction(), reflector.mode());
    child.reflect ("width", size.width);
    child.reflect ("height", size.height);
}
} // namespace plugins
