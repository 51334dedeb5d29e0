/*
 * Checks the rule that decides which origins count as development servers, and the way options are
 * built up. Each with... call returns a new object and leaves the one it was called on unchanged,
 * so a chain can start from a shared base.
 */
#include "editor/webview/WebViewOptions.h"

#include <gtest/gtest.h>

namespace web_view_options_test
{

namespace
{
using semacro::WebViewOptions;

TEST (WebViewOptions, OnlyLoopbackHttpOriginsWithAPortAreDevelopmentServers)
{
    // The accepted hosts are localhost, [::1] and 127.x addresses, with plain http and a port.
    // Refused are a missing port, one above 65535, a trailing slash, which makes it more than an
    // origin, and names that merely begin with a loopback host, such as "127.0.0.1.evil.example".
    const struct
    {
        const char* origin;
        bool loopback;
    } cases[] = {
        { "http://127.0.0.1:5173", true },
        { "http://localhost:5173", true },
        { "http://[::1]:5173", true },
        { "http://127.0.0.2:8080", true },
        { "https://127.0.0.1:5173", false },
        { "http://127.0.0.1", false },
        { "http://127.0.0.1:", false },
        { "http://127.0.0.1:5173/", false },
        { "http://127.0.0.1:99999", false },
        { "http://127.0.0.1.evil.example:5173", false },
        { "http://localhost.evil.example:5173", false },
        { "http://example.com:5173", false },
        { "http://192.168.1.2:5173", false },
        { "http://[::2]:5173", false },
        { "file:///tmp", false },
        { "", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (WebViewOptions::isLoopbackHttpOrigin (c.origin), c.loopback) << c.origin;
}

TEST (WebViewOptions, EachCallReturnsAChangedCopy)
{
    const auto base = WebViewOptions().withNativeIntegrationEnabled();
    const auto extended = base.withUserScript ("a();")
                              .withUserScript ("b();")
                              .withNativeFunction ("sendCommand", [] (const juce::Array<juce::var>&, WebViewOptions::NativeFunctionCompletion) {})
                              .withNativeFunction ("query", [] (const juce::Array<juce::var>&, WebViewOptions::NativeFunctionCompletion) {})
                              .withResourceProvider ([] (const juce::String&) { return std::optional<WebViewOptions::Resource>(); },
                                                     juce::String ("https://maker.example"))
                              .withDevelopmentServer ("http://127.0.0.1:5173");

    // The base stays empty although the chain above started from it.
    EXPECT_TRUE (base.getUserScripts().isEmpty());
    EXPECT_TRUE (base.getNativeFunctions().empty());
    EXPECT_EQ (extended.getUserScripts(), juce::StringArray ({ "a();", "b();" }));
    ASSERT_EQ (extended.getNativeFunctions().size(), 2u);
    // Functions keep the order in which they were added.
    EXPECT_EQ (extended.getNativeFunctions()[0].first.toString(), "sendCommand");
    EXPECT_EQ (extended.getNativeFunctions()[1].first.toString(), "query");
    EXPECT_EQ (extended.getAllowedOrigin().value_or ("none"), "https://maker.example");
    EXPECT_EQ (extended.getDevelopmentServers(), juce::StringArray ({ "http://127.0.0.1:5173" }));
    EXPECT_TRUE (extended.isNativeIntegrationEnabled());
}
} // namespace

} // namespace web_view_options_test
