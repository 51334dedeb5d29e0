/*
 * Builds a set of options by value: each with... call works on a copy and leaves the object it was
 * called on unchanged, so a discarded result is a lost change. Scripts, listeners, functions and
 * development servers add up over several calls, while single settings are overwritten by the
 * latest one. Development servers are added only after isLoopbackHttpOrigin() has accepted them.
 */
#include "editor/webview/WebViewOptions.h"

namespace semacro
{
WebViewOptions WebViewOptions::withNativeIntegrationEnabled (bool enabled) const
{
    auto copy = *this;
    copy.nativeIntegration = enabled;
    return copy;
}

WebViewOptions WebViewOptions::withUserScript (const juce::String& script) const
{
    auto copy = *this;
    copy.userScripts.add (script);
    return copy;
}

WebViewOptions WebViewOptions::withKeepPageLoadedWhenBrowserIsHidden() const
{
    // Nothing is recorded, because keepsPageLoadedWhenHidden() answers true for every set of
    // options.
    return *this;
}

WebViewOptions WebViewOptions::withNativeFunction (const juce::Identifier& name, NativeFunction function) const
{
    auto copy = *this;
    for (auto& [existing, f] : copy.nativeFunctions)
    {
        if (existing == name)
        {
            jassertfalse; // one function per name; the later one replaces the earlier
            // The replacement keeps the earlier entry's place in the list. Returning right away
            // matters, as function has been moved from.
            f = std::move (function);
            return copy;
        }
    }
    copy.nativeFunctions.emplace_back (name, std::move (function));
    return copy;
}

WebViewOptions WebViewOptions::withEventListener (const juce::Identifier& eventId, NativeEventListener listener) const
{
    auto copy = *this;
    // Unlike native functions, listeners may share an event id; all are kept in the order they
    // were added.
    copy.eventListeners.emplace_back (eventId, std::move (listener));
    return copy;
}

WebViewOptions WebViewOptions::withResourceProvider (ResourceProvider provider, std::optional<juce::String> origin) const
{
    auto copy = *this;
    copy.resourceProvider = std::move (provider);
    // Provider and origin are replaced together, so a later call without an origin also clears an
    // earlier one.
    copy.allowedOrigin = std::move (origin);
    return copy;
}

WebViewOptions WebViewOptions::withDevelopmentServer (const juce::String& origin) const
{
    auto copy = *this;
    if (isLoopbackHttpOrigin (origin))
        copy.developmentServers.addIfNotAlreadyThere (origin);
    else
        jassertfalse; // pages may only come from the loopback interface
    return copy;
}

WebViewOptions WebViewOptions::withHelperExecutable (const juce::File& executable) const
{
    auto copy = *this;
    copy.helperExecutable = executable;
    return copy;
}

bool WebViewOptions::isLoopbackHttpOrigin (const juce::String& origin)
{
    if (! origin.startsWith ("http://"))
        return false;

    const auto authority = origin.substring (7);
    juce::String host, port;
    if (authority.startsWith ("["))
    {
        // An IPv6 address contains colons itself, so the split is at the bracket: "[::1]:5173"
        // gives the host "[::1]", brackets included, and the port "5173".
        host = authority.upToFirstOccurrenceOf ("]", true, false);
        port = authority.fromFirstOccurrenceOf ("]:", false, false);
        if (! authority.contains ("]:"))
            return false;
    }
    else
    {
        host = authority.upToFirstOccurrenceOf (":", false, false);
        port = authority.fromFirstOccurrenceOf (":", false, false);
        if (! authority.contains (":"))
            return false;
    }

    // Starting with "127." is not enough, as a name like "127.example.com" does too. Parsing the
    // host and printing it again gives back the same text only for a plain dotted address.
    const bool loopbackHost = host == "localhost" || host == "[::1]"
                              || (host.startsWith ("127.") && juce::IPAddress (host).toString() == host);
    // Digits only, so a trailing slash or path ("5173/") is refused. The length limit keeps the
    // number within an int before the range check, which then turns down 0 and 99999.
    const bool validPort = port.isNotEmpty() && port.containsOnly ("0123456789") && port.length() <= 5
                           && port.getIntValue() > 0 && port.getIntValue() < 65536;
    return loopbackHost && validPort;
}
} // namespace semacro
