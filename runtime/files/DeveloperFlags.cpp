/*
 * Tells whether a named file stands in a folder on the user's desktop, asking the file system once
 * per name and answering later calls from a static map.
 */
#include "runtime/files/DeveloperFlags.h"

#include "runtime/files/FileUtilities.h"
#include "runtime/files/SpecialLocation.h"

#include <juce_events/juce_events.h>

#include <map>
#include <optional>

namespace core
{
bool developerFlagExists (const std::string& name)
{
    jassert (juce::MessageManager::getInstanceWithoutCreating() == nullptr
             || juce::MessageManager::getInstanceWithoutCreating()->isThisTheMessageThread());

    static std::map<std::string, std::optional<bool>> cache;
    // operator[] inserts an empty optional for a new name, so has_value() tells a name not yet
    // looked up from a stored false.
    auto& answer = cache[name];
    if (! answer.has_value())
    {
        const auto folder = okvp::joinPath (okvp::specialLocation (okvp::SpecialLocation::Desktop), developerFlagsFolderName);
        answer = okvp::isRegularFile (okvp::joinPath (folder, name));
    }
    return *answer;
}
} // namespace core
