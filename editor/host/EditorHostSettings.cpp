/*
 * Turns the build's preprocessor settings into functions, so that callers need not see the macros.
 * Each macro has a fallback for builds that leave it undefined, and those fallbacks keep the
 * development server off and the contact address empty.
 */
#include "editor/host/EditorHostSettings.h"

#ifndef T2_WEB_DEVELOPMENT_BUILD
    #define T2_WEB_DEVELOPMENT_BUILD 0
#endif
#ifndef T2_WEB_DEVELOPMENT_HOST
    #define T2_WEB_DEVELOPMENT_HOST "127.0.0.1"
#endif
#ifndef T2_WEB_DEVELOPMENT_ASSETS
    #define T2_WEB_DEVELOPMENT_ASSETS ""
#endif
#ifndef T2_CONTACT_ADDRESS
    #define T2_CONTACT_ADDRESS ""
#endif

namespace semacro::hostSettings
{
bool developmentServerAllowed() noexcept { return T2_WEB_DEVELOPMENT_BUILD != 0; }

juce::String developmentServerHost() { return juce::String::fromUTF8 (T2_WEB_DEVELOPMENT_HOST); }

std::string developmentAssetsFolder() { return T2_WEB_DEVELOPMENT_ASSETS; }

juce::String contactAddress() { return juce::String::fromUTF8 (T2_CONTACT_ADDRESS); }
} // namespace semacro::hostSettings
