#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <string>

namespace http
{
/** One small web request (or a download), described as a plain copyable value. */
struct Address
{
    /** The body of a POST request; empty means GET. Sent up to its first NUL byte. */
    std::string postData;
    /** The address without query parameters (http, https or a local file URL). */
    std::string url;
    /** Extra header lines: a name, a colon, a blank and the value, separated by CRLF. */
    std::string extraHeaders;
    /** Query parameters, added in key order. */
    std::map<std::string, std::string> parameters;
    /** How long connecting, or waiting for the next bytes of the answer, may take; 0 keeps the
        client's default. */
    std::int32_t timeoutMs = 0;
    /** How many redirects to follow; 0 answers with the redirect itself. */
    std::int32_t maxRedirects = 0;
    /** The largest answer a request accepts, in bytes: a longer one (declared or received) is
        no answer, and the transfer stops as soon as it is passed. 0 or less keeps the default. */
    std::int64_t maxAnswerBytes = defaultMaxAnswerBytes;
    /** How long the whole request may take, connecting and every byte of the answer included, so
        that a server trickling its answer cannot hold the requesting thread. 0 or less keeps
        the default. */
    std::int32_t transferTimeoutMs = defaultTransferTimeoutMs;

    static constexpr std::int64_t defaultMaxAnswerBytes = 1 << 20;
    static constexpr std::int32_t defaultTransferTimeoutMs = 30'000;
};

/** The URL the address describes: `url` with the parameters in key order and the POST data. */
[[nodiscard]] juce::URL makeUrl (const Address& address);

/** The POST data up to its first NUL byte: the body a request sends. */
[[nodiscard]] std::string postBody (const Address& address);

/** The address as one text with its query string, as a request sends it. */
[[nodiscard]] std::string makeRequestUrl (const Address& address);
} // namespace http
