#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace semacro::hostSettings
{
/** Whether this build may load the page from the loopback development server (the CMake option
    T2_WEB_DEVELOPMENT_BUILD; off by default). */
[[nodiscard]] bool developmentServerAllowed() noexcept;

/** The loopback host name of the development server (the CMake setting
    T2_WEB_DEVELOPMENT_HOST, 127.0.0.1 by default). */
[[nodiscard]] juce::String developmentServerHost();

/** The development build's assets folder, which holds the front-end log while the page comes
    from the development server (the CMake setting T2_WEB_DEVELOPMENT_ASSETS); empty when the
    build names none. */
[[nodiscard]] std::string developmentAssetsFolder();

/** The development server's port. */
constexpr int developmentServerPort = 5173;

/** The maker's contact address named in the error overlay (the CMake setting
    T2_CONTACT_ADDRESS); may be empty. */
[[nodiscard]] juce::String contactAddress();
} // namespace semacro::hostSettings
