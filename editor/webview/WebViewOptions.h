#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace semacro
{
/** How a WebView is set up: the page's bridge, native functions and event listeners, the user
    script, the resource provider and the origins that may load. Each with... call returns a
    changed copy, so a set of options reads as one expression. */
class WebViewOptions
{
public:
    /** Answers a native call. The first call settles the page's promise; later calls are ignored.
        Dropping every copy without calling it settles the promise with undefined. May be called
        from any thread. */
    using NativeFunctionCompletion = std::function<void (const juce::var&)>;

    /** A function the page can call: the page's arguments (decoded from JSON) and a completion. */
    using NativeFunction = std::function<void (const juce::Array<juce::var>&, NativeFunctionCompletion)>;

    /** Receives the payload of an event the page emits. */
    using NativeEventListener = std::function<void (const juce::var&)>;

    /** One resource of the provider: the bytes and their MIME type (may be empty). */
    struct Resource
    {
        std::vector<std::byte> data;
        juce::String mimeType;
    };

    /** Answers a request under the provider's root with the path (and query) of the request, or
        nothing when there is no such resource. Called on the message thread. */
    using ResourceProvider = std::function<std::optional<Resource> (const juce::String& path)>;

    /** Gives the page window.__JUCE__ and with it the native functions and events. */
    [[nodiscard]] WebViewOptions withNativeIntegrationEnabled (bool enabled = true) const;

    /** A script that runs at the start of every page load, before the page's own scripts. Several
        run in the order they were added. */
    [[nodiscard]] WebViewOptions withUserScript (const juce::String& script) const;

    /** This view always keeps its page while it is hidden; the option is accepted so that options
        read as they do for other web views. */
    [[nodiscard]] WebViewOptions withKeepPageLoadedWhenBrowserIsHidden() const;

    [[nodiscard]] WebViewOptions withNativeFunction (const juce::Identifier& name, NativeFunction function) const;
    [[nodiscard]] WebViewOptions withEventListener (const juce::Identifier& eventId, NativeEventListener listener) const;

    /** Serves requests under WebView::getResourceProviderRoot(). With an allowed origin, every
        answer carries it as "Access-Control-Allow-Origin". */
    [[nodiscard]] WebViewOptions withResourceProvider (ResourceProvider provider,
                                                       std::optional<juce::String> allowedOrigin = std::nullopt) const;

    /** Lets pages of a development server load besides the provider's root. Only an http origin
        on the loopback interface is accepted (for example "http://127.0.0.1:5173"); anything else
        is ignored. */
    [[nodiscard]] WebViewOptions withDevelopmentServer (const juce::String& origin) const;

    /** The helper program to run instead of the one installed beside the plug-in. */
    [[nodiscard]] WebViewOptions withHelperExecutable (const juce::File& executable) const;

    [[nodiscard]] bool isNativeIntegrationEnabled() const noexcept { return nativeIntegration; }
    [[nodiscard]] const juce::StringArray& getUserScripts() const noexcept { return userScripts; }
    [[nodiscard]] bool keepsPageLoadedWhenHidden() const noexcept { return true; }
    [[nodiscard]] const std::vector<std::pair<juce::Identifier, NativeFunction>>& getNativeFunctions() const noexcept { return nativeFunctions; }
    [[nodiscard]] const std::vector<std::pair<juce::Identifier, NativeEventListener>>& getEventListeners() const noexcept { return eventListeners; }
    [[nodiscard]] const ResourceProvider& getResourceProvider() const noexcept { return resourceProvider; }
    [[nodiscard]] const std::optional<juce::String>& getAllowedOrigin() const noexcept { return allowedOrigin; }
    [[nodiscard]] const juce::StringArray& getDevelopmentServers() const noexcept { return developmentServers; }
    [[nodiscard]] const juce::File& getHelperExecutable() const noexcept { return helperExecutable; }

    /** Whether an origin is an http origin on the loopback interface with a port. */
    [[nodiscard]] static bool isLoopbackHttpOrigin (const juce::String& origin);

private:
    bool nativeIntegration = false;
    juce::StringArray userScripts;
    std::vector<std::pair<juce::Identifier, NativeFunction>> nativeFunctions;
    std::vector<std::pair<juce::Identifier, NativeEventListener>> eventListeners;
    ResourceProvider resourceProvider;
    std::optional<juce::String> allowedOrigin;
    juce::StringArray developmentServers;
    juce::File helperExecutable;
};
} // namespace semacro
