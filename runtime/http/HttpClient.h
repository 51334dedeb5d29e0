#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/* The system's own HTTP client over libcurl: one request at a time, answered in plain records
   (status, headers, body). It bounds the answer's size (stopping the transfer the moment the
   limit is passed), controls redirects, bounds the whole transfer and the connection by
   timeouts, lets a caller cancel a transfer that is under way, and sends multipart/form-data
   bodies of form fields and file parts.

   Only http and https are spoken, redirects included; certificates are always verified.
   Failed transfers never throw an exception of the standard family: they come back with an
   `error` text, `statusCode` 0 and no body or headers. An HTTP error status (4xx, 5xx) is no
   failure: it comes back with its code, headers and body and an empty `error`.

   Every entry point blocks the calling thread (any thread but the audio thread) for the
   transfer. */

/** Header names compared as HTTP compares them: ASCII letters without regard to case. */
struct HttpHeaderNameLess
{
    using is_transparent = void;
    [[nodiscard]] bool operator() (std::string_view a, std::string_view b) const noexcept;
};

/** Headers by name, in the order of their names; one entry a name. */
using HttpHeaders = std::map<std::string, std::string, HttpHeaderNameLess>;

/** The request that callers fill in. */
struct HttpSimpleRequest
{
    std::string url;
    std::string method = "GET";
    /** Sent as it is; empty means no body. */
    std::string body;
    /** Sent in name order. A name or value that is not valid UTF-8 is skipped; one holding a
        carriage return, line feed or NUL fails the request. */
    HttpHeaders headers;
    /** Bounds the whole transfer; 0 or less: no bound of its own. */
    std::int64_t timeoutMs = 0;
    /** Bounds connecting, and any wait for the next bytes of the answer once connected; 0 or
        less: libcurl's own connection timeout and no bound on waiting. */
    std::int64_t connectionTimeoutMs = 0;
    bool followRedirects = true;
    /** How many redirects `followRedirects` follows before the transfer fails. */
    std::int32_t maxRedirects = 16;
    /** 0 or less: no limit. A larger declared or received answer fails the request. */
    std::int64_t maxResponseBytes = 0;
    /** Refuses a url that is not https before connecting, and redirects to anything but https. */
    bool requireHttps = false;
};

/** A request with method "POST", that body, and every other field at its default. */
[[nodiscard]] HttpSimpleRequest makePostRequest (std::string url, std::string body);

/** One form field of a multipart body. */
struct HttpFormField
{
    std::string name;
    std::string value;
};

/** One file of a multipart body. */
struct HttpFilePart
{
    /** The form field name. */
    std::string name;
    /** The file read for the content when `useData` is false; an unreadable file is sent empty. */
    std::string path;
    std::string contentType;
    /** Sent as the part's filename. */
    std::string fileName;
    /** The content when `useData` is true. */
    std::string data;
    bool useData = false;
};

/** The full request that a transfer works on. */
struct HttpRequest : HttpSimpleRequest
{
    HttpRequest() = default;
    explicit HttpRequest (HttpSimpleRequest simple) : HttpSimpleRequest (std::move (simple)) {}

    std::vector<HttpFormField> formFields;
    std::vector<HttpFilePart> fileParts;
    /** Owned by the caller, who keeps it alive until the call returns; setting it stops the
        transfer within about 10 ms. Null: the request cannot be cancelled. */
    const std::atomic<bool>* cancelFlag = nullptr;
};

struct HttpResponse
{
    /** 0 when no HTTP answer was received. */
    std::int32_t statusCode = 0;
    std::string body;
    /** Empty on success. */
    std::string error;
    /** The final answer's headers, names as the server sent them; a repeated header's values
        are joined with ", ". Look names up through the map (its order ignores case). */
    HttpHeaders headers;
};

/** The entry point that callers use. With keepGoing, the transfer runs on a worker thread while
    the calling thread asks keepGoing every 10 ms whether to go on: false before the start
    answers "Request cancelled" without sending anything; false later cancels the transfer.
    Whatever keepGoing throws propagates once the transfer has been cancelled and its thread
    joined. Throws std::system_error when the worker thread cannot start. */
[[nodiscard]] HttpResponse performCancellableRequest (const HttpSimpleRequest& request,
                                                      const std::function<bool()>& keepGoing);

/** Sends the form fields and file parts, when there are any, as a multipart/form-data body (in
    place of `body`, with the method the caller set and a Content-Type header that names the
    boundary), else the request as it is. A name, value, file name or content type holding a
    carriage return, line feed or quotation mark fails the request before anything is sent. */
[[nodiscard]] HttpResponse performMultipartRequest (const HttpRequest& request);

/** Sends the request unchanged (form fields and file parts are ignored). */
[[nodiscard]] HttpResponse performRequest (const HttpRequest& request);

/** Receives an answer as it arrives instead of collecting it. Called on the thread that
    performs the request; returning false stops the transfer. */
class HttpResponseHandler
{
public:
    virtual ~HttpResponseHandler() = default;

    /** Once, when the final answer's headers are complete. contentLength is the declared body
        length, -1 when none is declared. */
    virtual bool responseStarted (std::int32_t statusCode, const HttpHeaders& headers, std::int64_t contentLength) = 0;

    /** For each piece of the body, in order. */
    virtual bool dataReceived (std::span<const char> bytes) = 0;
};

/** Performs the request (form fields and file parts are ignored, `maxResponseBytes` is the
    handler's business), handing the answer to the handler. The result holds the status and
    headers (no body), or the error: a transfer the handler stopped ends with the error
    "Transfer stopped by the receiver". */
[[nodiscard]] HttpResponse performStreamingRequest (const HttpRequest& request, HttpResponseHandler& handler);

/** Where the client finds the certificate authorities it trusts: a PEM file that replaces the
    system's bundle, or empty (the default) for the system's own. Process-wide, any thread;
    each transfer takes the setting when it starts. */
void setHttpTrustedCertificatesFile (std::string pemFile);
[[nodiscard]] std::string getHttpTrustedCertificatesFile();
