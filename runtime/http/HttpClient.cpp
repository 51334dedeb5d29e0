/*
 * Performs HTTP requests through libcurl and returns a response that carries either the answer or
 * an error text. A cancellable request runs on a worker thread and goes through the multipart
 * step, which builds a form body if there are fields or files, then through the in-memory
 * collector, down to runTransfer. There a polling loop drives libcurl, whose callbacks turn header
 * lines and body bytes into one responseStarted call followed by dataReceived calls on the
 * handler. Failures inside are exceptions; performStreamingRequest turns those derived from
 * std::exception into the error text. Process-wide state is limited to the one-time libcurl set-up
 * and the path of the trusted certificates file, which is kept behind a mutex.
 */
#include "runtime/http/HttpClient.h"

#include "runtime/files/FileUtilities.h"
#include "runtime/text/TextUtilities.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

namespace
{
// ---------------------------------------------------------------------------------------------
// Settings and library set-up

struct TrustSettings
{
    // Guards pemFile, which one thread may set while another starts a transfer.
    std::mutex mutex;
    std::string pemFile;
};

// The settings are built on first use, so they also work when called during the static
// initialisation of other files.
TrustSettings& trustSettings()
{
    static TrustSettings settings;
    return settings;
}

void ensureCurlInitialised()
{
    // A function-local static runs the process-wide set-up once, whichever thread comes first.
    static const bool initialised = curl_global_init (CURL_GLOBAL_DEFAULT) == CURLE_OK;
    // The static keeps a failed result, so after one failure each later transfer fails here as
    // well, without a second attempt.
    if (! initialised)
        throw std::runtime_error ("The HTTP library could not be initialised");
}

// The four deleters let unique_ptr release libcurl's C objects on every way out, thrown exceptions
// included. unique_ptr does not call them for a null pointer.
struct EasyDeleter
{
    void operator() (CURL* handle) const noexcept { curl_easy_cleanup (handle); }
};
struct MultiDeleter
{
    void operator() (CURLM* handle) const noexcept { curl_multi_cleanup (handle); }
};
struct UrlDeleter
{
    void operator() (CURLU* handle) const noexcept { curl_url_cleanup (handle); }
};
struct ListDeleter
{
    void operator() (curl_slist* list) const noexcept { curl_slist_free_all (list); }
};
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// ---------------------------------------------------------------------------------------------
// Text checks

char lowerAscii (char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char> (c - 'A' + 'a') : c; }

// The four-iterator form of std::equal also compares the lengths, so "Content" does not equal
// "Content-Length". Bytes outside A to Z are compared unchanged.
bool equalsIgnoringAsciiCase (std::string_view a, std::string_view b) noexcept
{
    return std::equal (a.begin(), a.end(), b.begin(), b.end(), [] (char x, char y) { return lowerAscii (x) == lowerAscii (y); });
}

// Steps from one code point to the next by the decoded length and stops at the first invalid one.
// Empty text is valid.
bool isValidUtf8 (std::string_view text) noexcept
{
    for (std::size_t position = 0; position < text.size();)
    {
        const auto point = okvp::decodeUtf8CodePoint (text.data(), text.size(), position);
        if (! point.valid)
            return false;
        position += point.length;
    }
    return true;
}

bool holdsLineBreakOrNul (std::string_view text) noexcept
{
    // The explicit length 3 is needed: a view made from the bare literal would end before its NUL,
    // and NUL bytes would go unnoticed.
    return text.find_first_of (std::string_view ("\r\n\0", 3)) != std::string_view::npos;
}

/** What goes between quotation marks or on a line of its own in a multipart body. */
void requireSafeMultipartText (std::string_view text, const char* what)
{
    if (text.find_first_of ("\r\n\"") != std::string_view::npos)
        throw std::invalid_argument (std::string ("The multipart ") + what
                                     + " contains a carriage return, line feed or quotation mark");
}

// The two ends differ: line endings are removed at the back only. A bare "\r\n" still becomes
// empty, because the second loop consumes it.
std::string_view trimBlanks (std::string_view text) noexcept
{
    while (! text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix (1);
    while (! text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix (1);
    return text;
}

// curl_easy_setopt is variadic and reads the value as the type the option calls for. Number
// options therefore need a real long, which is why callers write 1L or cast; a plain int would
// pick the template below and be passed on as an int.
void setOption (CURL* easy, CURLoption option, long value)
{
    if (curl_easy_setopt (easy, option, value) != CURLE_OK)
        throw std::runtime_error ("The HTTP library refused a transfer setting");
}

// Takes pointers, callbacks and other exact types. The argument reaches libcurl unconverted, so
// the caller must supply the type that the option expects.
template <typename Value>
void setOption (CURL* easy, CURLoption option, Value value)
{
    if (curl_easy_setopt (easy, option, value) != CURLE_OK)
        throw std::runtime_error ("The HTTP library refused a transfer setting");
}

// ---------------------------------------------------------------------------------------------
// One transfer

/** What the libcurl callbacks share with the transfer loop; touched only on the performing
    thread, inside curl_multi_perform. */
struct TransferState
{
    explicit TransferState (HttpResponseHandler& h, bool follow) : handler (h), followRedirects (follow) {}

    HttpResponseHandler& handler;
    bool followRedirects;

    std::int32_t statusCode = 0;
    HttpHeaders headers;
    // The header that a folded continuation line belongs to; empty right after a status line, when
    // there is nothing to continue.
    std::string lastHeaderName;
    // The Content-Length of the current answer, or -1 if there is none or it is not a usable
    // number.
    std::int64_t declaredLength = -1;
    // Set just before the handler hears of the answer, so responseStarted is called once per
    // transfer even if it throws.
    bool started = false;
    bool stoppedByHandler = false;
    // An exception from the handler, parked here while control passes back through libcurl's C
    // code and rethrown by runTransfer.
    std::exception_ptr handlerFailure;

    /** Whether libcurl is about to follow the answer whose headers just ended. */
    [[nodiscard]] bool isFollowedRedirect() const
    {
        // A 304, or another 3xx without a Location header, is a final answer and goes to the
        // handler. With followRedirects off, so does each redirect.
        return followRedirects && statusCode >= 300 && statusCode < 400 && headers.contains ("Location");
    }

    bool start()
    {
        started = true;
        return handler.responseStarted (statusCode, headers, declaredLength);
    }

    // Receives one header line at a time, line ending included, as libcurl delivers them. A status
    // line resets the state, an empty line ends the block, and other lines add to the headers.
    void headerLine (std::string_view line)
    {
        if (started)
            return; // trailers of a chunked answer
        if (line.starts_with ("HTTP/"))
        {
            // Each answer (an interim 1xx, a followed redirect, the final one) starts afresh.
            headers.clear();
            lastHeaderName.clear();
            declaredLength = -1;
            statusCode = 0;
            const auto space = line.find (' ');
            if (space != std::string_view::npos)
            {
                std::int32_t code = 0;
                // For "HTTP/1.1 200 OK" the code grows 2, 20, 200 and the blank ends the loop. The
                // limit of 1000 stops a long run of digits before it can overflow; with no digits
                // the code stays 0.
                for (auto i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 1000; ++i)
                    code = code * 10 + (line[i] - '0');
                statusCode = code;
            }
            return;
        }

        const auto content = trimBlanks (line);
        // The first character is tested too, because a line of blanks before its line ending also
        // trims to nothing, yet it counts as a continuation and not as the end of the headers.
        if (content.empty() && (line.empty() || line.front() == '\r' || line.front() == '\n'))
        {
            // Interim 1xx answers and redirects about to be followed are passed over, since
            // another status line comes after them. The handler sees just the final answer.
            if (statusCode >= 200 && ! isFollowedRedirect())
                if (! start())
                    stoppedByHandler = true;
            return;
        }

        // A line that begins with a blank continues the previous header: "a" followed by "  b" is
        // stored as "a b".
        if ((line.front() == ' ' || line.front() == '\t') && ! lastHeaderName.empty())
        {
            auto& value = headers[lastHeaderName];
            value += ' ';
            value += content;
            return;
        }

        const auto colon = line.find (':');
        if (colon == std::string_view::npos)
            return;
        const std::string name (trimBlanks (line.substr (0, colon)));
        const auto value = trimBlanks (line.substr (colon + 1));
        // try_emplace leaves an existing entry alone, so a repeated header is joined to it: "Vary:
        // A" and then "Vary: B" give "A, B".
        auto [entry, inserted] = headers.try_emplace (name, value);
        if (! inserted)
        {
            entry->second += ", ";
            entry->second += value;
        }
        lastHeaderName = name;

        if (equalsIgnoringAsciiCase (name, "Content-Length"))
        {
            std::int64_t length = 0;
            bool digits = ! value.empty();
            for (const char c : value)
            {
                // The bound is tested before multiplying: a length of at most (INT64_MAX - 9) / 10
                // still fits after times ten plus nine. Anything larger, a sign or an inner blank
                // makes the length unknown instead of wrong.
                if (c < '0' || c > '9' || length > (INT64_MAX - 9) / 10)
                {
                    digits = false;
                    break;
                }
                length = length * 10 + (c - '0');
            }
            declaredLength = digits ? length : -1;
        }
    }

    // libcurl calls this through a C function pointer, so no exception may leave it; it is stored
    // and the transfer is ended by returning 0. The user pointer is the TransferState set as
    // CURLOPT_HEADERDATA.
    static std::size_t onHeader (char* data, std::size_t size, std::size_t count, void* user) noexcept
    {
        auto& state = *static_cast<TransferState*> (user);
        const auto length = size * count;
        try
        {
            state.headerLine ({ data, length });
        }
        catch (...)
        {
            state.handlerFailure = std::current_exception();
            return 0;
        }
        return state.stoppedByHandler ? 0 : length;
    }

    // Body counterpart of onHeader, with the same way of stopping and of storing exceptions.
    static std::size_t onData (char* data, std::size_t size, std::size_t count, void* user) noexcept
    {
        auto& state = *static_cast<TransferState*> (user);
        const auto length = size * count;
        try
        {
            // If the body arrives before the headers were reported, the handler is started first.
            // When that start succeeds, control still reaches the else branch, so these first
            // bytes are delivered too.
            if (! state.started && ! state.start())
                state.stoppedByHandler = true;
            else if (! state.handler.dataReceived ({ data, length }))
                state.stoppedByHandler = true;
        }
        catch (...)
        {
            state.handlerFailure = std::current_exception();
            return 0;
        }
        // Any count but the one offered makes libcurl end the transfer with a write error.
        return state.stoppedByHandler ? 0 : length;
    }
};

// Throws std::invalid_argument for an address that cannot be used, before any connection is made.
void checkUrl (const std::string& url, bool requireHttps)
{
    if (url.empty())
        throw std::invalid_argument ("URL cannot be empty");
    if (! isValidUtf8 (url))
        throw std::invalid_argument ("URL contains invalid UTF-8 characters");

    std::unique_ptr<CURLU, UrlDeleter> parsed (curl_url());
    if (parsed == nullptr)
        throw std::bad_alloc();
    // The NUL test has to come first: c_str() would show libcurl only the part before the NUL, and
    // a cut-off address could pass as well-formed.
    if (url.find ('\0') != std::string::npos || curl_url_set (parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw std::invalid_argument ("Malformed URL format");

    if (requireHttps)
    {
        char* scheme = nullptr;
        const bool isHttps = curl_url_get (parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
                             && scheme != nullptr && std::string_view (scheme) == "https";
        // libcurl allocated the scheme text, so it is released here, after the comparison and
        // before the possible throw.
        curl_free (scheme);
        if (! isHttps)
            throw std::invalid_argument ("The address does not use HTTPS");
    }
}

// Line breaks and NUL bytes in a header are an error, because they could start a header of their
// own. A header with an empty name or invalid UTF-8 is left out without an error.
ListPtr buildHeaderList (const HttpHeaders& headers)
{
    ListPtr list;
    const auto append = [&list] (const std::string& line)
    {
        // Appending to a non-empty list returns the same head pointer. Ownership is therefore
        // released before the reset, which would otherwise free the list it had just taken over.
        // If the append fails, the old list is still owned and gets freed.
        auto* grown = curl_slist_append (list.get(), line.c_str());
        if (grown == nullptr)
            throw std::bad_alloc();
        (void) list.release();
        list.reset (grown);
    };

    for (const auto& [name, value] : headers)
    {
        if (holdsLineBreakOrNul (name) || holdsLineBreakOrNul (value))
            throw std::invalid_argument ("A request header contains a carriage return, line feed or NUL byte");
        if (name.empty() || ! isValidUtf8 (name) || ! isValidUtf8 (value))
            continue;
        // libcurl reads "Name:" as "remove this header" and "Name;" as "send it empty".
        append (value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would otherwise wait for a "100 Continue" before sending a larger body.
    if (! headers.contains ("Expect"))
        append ("Expect:");
    return list;
}

// Joins libcurl's general text for the code with the details from the error buffer, if it holds
// any, minus their trailing line breaks.
std::string transferError (CURLcode code, const char* detail)
{
    std::string text = curl_easy_strerror (code);
    if (detail != nullptr && *detail != '\0')
    {
        std::string_view extra (detail);
        while (! extra.empty() && (extra.back() == '\n' || extra.back() == '\r'))
            extra.remove_suffix (1);
        text += ": ";
        text += extra;
    }
    return text;
}

HttpResponse errorResponse (std::string text)
{
    HttpResponse response;
    response.error = std::move (text);
    return response;
}

/** Runs the transfer; throws std::exception subclasses for every failure. */
HttpResponse runTransfer (const HttpRequest& request, HttpResponseHandler& handler)
{
    ensureCurlInitialised();
    checkUrl (request.url, request.requireHttps);
    if (holdsLineBreakOrNul (request.method))
        throw std::invalid_argument ("The request method contains a carriage return, line feed or NUL byte");

    std::unique_ptr<CURL, EasyDeleter> easy (curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi (curl_multi_init());
    if (easy == nullptr || multi == nullptr)
        throw std::runtime_error ("The HTTP library could not start a transfer");
    CURL* const e = easy.get();

    // libcurl keeps plain pointers to the header list, the state, the error buffer and the request
    // body, so these must stay in place until the loop below has ended. Text options such as the
    // URL are copied by libcurl.
    auto headerList = buildHeaderList (request.headers);
    TransferState state (handler, request.followRedirects);
    char errorText[CURL_ERROR_SIZE] = {};
    // Copied once per transfer, so a later change of the setting affects new transfers only.
    const auto trustedFile = getHttpTrustedCertificatesFile();
    const char* protocols = request.requireHttps ? "https" : "http,https";

    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    setOption (e, CURLOPT_NOSIGNAL, 1L);
    setOption (e, CURLOPT_URL, request.url.c_str());
    setOption (e, CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects get the same limit as the first address, so a request that requires HTTPS cannot
    // be led on to plain http.
    setOption (e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    setOption (e, CURLOPT_ERRORBUFFER, errorText);
    setOption (e, CURLOPT_HTTPHEADER, headerList.get());
    setOption (e, CURLOPT_HEADERFUNCTION, &TransferState::onHeader);
    setOption (e, CURLOPT_HEADERDATA, static_cast<void*> (&state));
    setOption (e, CURLOPT_WRITEFUNCTION, &TransferState::onData);
    setOption (e, CURLOPT_WRITEDATA, static_cast<void*> (&state));
    setOption (e, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl check that the certificate was issued for the host in the address;
    // the option above checks its chain of issuers.
    setOption (e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (! trustedFile.empty())
        setOption (e, CURLOPT_CAINFO, trustedFile.c_str());

    setOption (e, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    // Negative counts are raised to 0, because libcurl takes -1 as "no limit".
    if (request.followRedirects)
        setOption (e, CURLOPT_MAXREDIRS, static_cast<long> (std::max (0, request.maxRedirects)));
    if (request.timeoutMs > 0)
        setOption (e, CURLOPT_TIMEOUT_MS, static_cast<long> (request.timeoutMs));
    if (request.connectionTimeoutMs > 0)
    {
        setOption (e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long> (request.connectionTimeoutMs));
        // No byte at all for that long (rounded up to whole seconds, libcurl's unit) ends it.
        setOption (e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Rounding up matters because 0 would switch the check off: 1 ms becomes 1 s, 1000 ms
        // stays 1 s and 1500 ms becomes 2 s.
        setOption (e, CURLOPT_LOW_SPEED_TIME, static_cast<long> ((request.connectionTimeoutMs + 999) / 1000));
    }

    const bool hasBody = ! request.body.empty();
    if (hasBody)
    {
        // The explicit size lets the body contain NUL bytes; without it libcurl would measure the
        // body with strlen.
        setOption (e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t> (request.body.size()));
        // Setting the fields turns the request into a POST. For other methods the line below
        // replaces just the method word, and the body is still sent.
        setOption (e, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST")
            setOption (e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    else if (request.method == "POST")
    {
        // An empty body has to be set explicitly; a POST without fields would make libcurl ask a
        // read callback for the data.
        setOption (e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t> (0));
        setOption (e, CURLOPT_POSTFIELDS, "");
    }
    else if (request.method == "HEAD")
        setOption (e, CURLOPT_NOBODY, 1L);
    else if (! request.method.empty() && request.method != "GET")
        setOption (e, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    if (curl_multi_add_handle (multi.get(), e) != CURLM_OK)
        throw std::runtime_error ("The HTTP library could not start a transfer");

    // The loop wakes at least every 10 ms, so a cancel flag takes effect within that time.
    bool cancelled = false;
    CURLMcode loopError = CURLM_OK;
    for (;;)
    {
        int running = 0;
        // The header and data callbacks run inside this call, on this thread.
        loopError = curl_multi_perform (multi.get(), &running);
        if (loopError != CURLM_OK || running == 0)
            break;
        // Tested after the check for completion, so a transfer that has just finished is not
        // reported as cancelled.
        if (request.cancelFlag != nullptr && request.cancelFlag->load (std::memory_order_acquire))
        {
            cancelled = true;
            break;
        }
        // Returns early when there is network activity; the 10 ms are just the upper bound.
        loopError = curl_multi_poll (multi.get(), nullptr, 0, 10, nullptr);
        if (loopError != CURLM_OK)
            break;
    }

    CURLcode result = CURLE_OK;
    bool completed = false;
    int queued = 0;
    // The result is copied out here because the message does not outlive the removal of the handle
    // below.
    while (auto* message = curl_multi_info_read (multi.get(), &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == e)
        {
            result = message->data.result;
            completed = true;
        }
    curl_multi_remove_handle (multi.get(), e);

    // The order decides which reason is reported. libcurl knows a handler's exception or refusal
    // merely as a write error, so these two come before its own result, and an exception keeps its
    // original type.
    if (state.handlerFailure)
        std::rethrow_exception (state.handlerFailure);
    if (state.stoppedByHandler)
        throw std::runtime_error ("Transfer stopped by the receiver");
    if (cancelled && ! completed)
        throw std::runtime_error ("Transfer cancelled");
    if (loopError != CURLM_OK)
        throw std::runtime_error (curl_multi_strerror (loopError));
    if (! completed)
        throw std::runtime_error ("Transfer ended without a result");
    if (result != CURLE_OK)
        throw std::runtime_error (transferError (result, errorText));

    if (! state.started)
    {
        // An answer with headers but no empty line after them cannot complete normally; this is
        // the answer without any body callback (a HEAD, a 204) whose headers already ended.
        long code = 0;
        curl_easy_getinfo (e, CURLINFO_RESPONSE_CODE, &code);
        state.statusCode = static_cast<std::int32_t> (code);
        if (! state.start())
            throw std::runtime_error ("Transfer stopped by the receiver");
    }

    // The body is not part of this response: it went to the handler piece by piece.
    HttpResponse response;
    response.statusCode = state.statusCode;
    response.headers = std::move (state.headers);
    return response;
}

/** Keeps the body in memory, within the request's size limit. */
class CollectingHandler final : public HttpResponseHandler
{
public:
    // A limit of 0 or less means no limit.
    explicit CollectingHandler (std::int64_t limit) : maxBytes (limit) {}

    bool responseStarted (std::int32_t, const HttpHeaders&, std::int64_t contentLength) override
    {
        // Refuses an answer by its declared length, before any body arrives. An unknown length of
        // -1 passes and is checked as the bytes come in.
        if (maxBytes > 0 && contentLength > maxBytes)
            exceeded = true;
        return ! exceeded;
    }

    bool dataReceived (std::span<const char> bytes) override
    {
        // Tested before appending, so the kept body stays within the limit: with a limit of 10 and
        // 8 bytes held, 2 more fit and 3 end the transfer.
        if (maxBytes > 0 && static_cast<std::int64_t> (body.size() + bytes.size()) > maxBytes)
        {
            exceeded = true;
            return false;
        }
        body.append (bytes.data(), bytes.size());
        return true;
    }

    std::int64_t maxBytes;
    // Tells performRequest that the limit caused the stop, which libcurl's error would not show.
    bool exceeded = false;
    std::string body;
};

// Yields "----okvp" followed by 16 random hexadecimal digits, 24 characters in all.
std::string makeBoundary()
{
    std::random_device device ("/dev/urandom");
    std::mt19937 generator (device());
    std::uniform_int_distribution<int> digit (0, 15);
    std::string boundary = "----okvp";
    for (int i = 0; i < 16; ++i)
        boundary += "0123456789abcdef"[digit (generator)];
    return boundary;
}

std::string readPartContent (const HttpFilePart& part)
{
    // Data given in memory takes precedence, and the path is then not read.
    if (part.useData)
        return part.data;
    try
    {
        return okvp::readFileString (part.path);
    }
    catch (const std::exception&)
    {
        return {}; // an unreadable file is sent empty
    }
}
} // namespace

// -------------------------------------------------------------------------------------------------

bool HttpHeaderNameLess::operator() (std::string_view a, std::string_view b) const noexcept
{
    // Comparing as unsigned char sorts bytes above 127 after ASCII whether or not char is signed.
    // Names that differ just in ASCII case are equivalent, so a map ordered this way holds one
    // entry for both.
    return std::lexicographical_compare (a.begin(), a.end(), b.begin(), b.end(),
                                         [] (char x, char y) { return static_cast<unsigned char> (lowerAscii (x)) < static_cast<unsigned char> (lowerAscii (y)); });
}

HttpSimpleRequest makePostRequest (std::string url, std::string body)
{
    HttpSimpleRequest request;
    request.url = std::move (url);
    request.method = "POST";
    request.body = std::move (body);
    return request;
}

void setHttpTrustedCertificatesFile (std::string pemFile)
{
    auto& settings = trustSettings();
    const std::scoped_lock lock (settings.mutex);
    settings.pemFile = std::move (pemFile);
}

// Returns a copy made under the lock, so the caller's text cannot change later. Empty leaves
// libcurl's default certificates in use.
std::string getHttpTrustedCertificatesFile()
{
    auto& settings = trustSettings();
    const std::scoped_lock lock (settings.mutex);
    return settings.pemFile;
}

// On failure the response holds just the error text, though the handler may already have received
// part of the body. Something thrown by the handler that is not a std::exception passes through to
// the caller.
HttpResponse performStreamingRequest (const HttpRequest& request, HttpResponseHandler& handler)
{
    try
    {
        return runTransfer (request, handler);
    }
    catch (const std::exception& failure)
    {
        return errorResponse (failure.what());
    }
}

HttpResponse performRequest (const HttpRequest& request)
{
    CollectingHandler collector (request.maxResponseBytes);
    auto response = performStreamingRequest (request, collector);

    // The size limit is the reason when it was passed, whatever else the transfer reports.
    if (collector.exceeded)
        return errorResponse ("The response exceeded " + std::to_string (collector.maxBytes) + " bytes");
    // The partial body of a failed transfer is dropped here.
    if (! response.error.empty())
        return response;
    response.body = std::move (collector.body);
    return response;
}

// Sends the fields and files as multipart/form-data, or the request unchanged if it has neither.
// With form parts, the built body replaces the request's own body; the method stays as the caller
// set it.
HttpResponse performMultipartRequest (const HttpRequest& request)
{
    if (request.formFields.empty() && request.fileParts.empty())
        return performRequest (request);

    try
    {
        // All texts are checked before any file is read. A quotation mark or line break in one of
        // them would break out of the part header it is written into.
        for (const auto& field : request.formFields)
        {
            requireSafeMultipartText (field.name, "field name");
            requireSafeMultipartText (field.value, "field value");
        }
        for (const auto& part : request.fileParts)
        {
            requireSafeMultipartText (part.name, "field name");
            requireSafeMultipartText (part.fileName, "file name");
            requireSafeMultipartText (part.contentType, "content type");
        }

        HttpRequest copy = request;
        const auto boundary = makeBoundary();
        // emplace does not overwrite, so a Content-Type set by the caller is erased first;
        // otherwise the receiver would not learn the boundary.
        copy.headers.erase ("Content-Type");
        copy.headers.emplace ("Content-Type", "multipart/form-data; boundary=" + boundary);

        // Each part opens with "--" and the boundary; the closing line has a further "--" after
        // it.
        const std::string delimiter = "--" + boundary + "\r\n";
        std::string body;
        for (const auto& field : request.formFields)
        {
            body += delimiter;
            body += "Content-Disposition: form-data; name=\"" + field.name + "\"\r\n\r\n";
            body += field.value;
            body += "\r\n";
        }
        for (const auto& part : request.fileParts)
        {
            body += delimiter;
            body += "Content-Disposition: form-data; name=\"" + part.name + "\"; filename=\"" + part.fileName + "\"\r\n";
            body += "Content-Type: " + part.contentType + "\r\n\r\n";
            body += readPartContent (part);
            body += "\r\n";
        }
        body += "--" + boundary + "--\r\n";
        copy.body = std::move (body);
        return performRequest (copy);
    }
    catch (const std::exception& failure)
    {
        return errorResponse (failure.what());
    }
}

// Runs the request on a worker thread while the calling thread asks keepGoing about every 10 ms.
// Without a callback the request simply runs on the calling thread.
HttpResponse performCancellableRequest (const HttpSimpleRequest& simple, const std::function<bool()>& keepGoing)
{
    HttpRequest request (simple);
    if (! keepGoing)
        return performMultipartRequest (request);

    // Asked once before the thread exists, so a request that is already unwanted opens no
    // connection.
    if (! keepGoing())
        return errorResponse ("Request cancelled");

    std::atomic<bool> cancel { false };
    std::atomic<bool> done { false };
    HttpResponse response;
    std::exception_ptr escaped;
    // Replaces any flag the request had; runTransfer reads this one in its loop.
    request.cancelFlag = &cancel;

    // The worker uses the locals above by reference, so each way out of this function has to join
    // it first.
    std::thread worker ([&]
    {
        try
        {
            response = performMultipartRequest (request);
        }
        catch (...)
        {
            // An exception that left the thread function would terminate the process, so it is
            // carried over to the calling thread.
            escaped = std::current_exception();
        }
        // Set last, after the response or the exception has been written.
        done.store (true, std::memory_order_release);
    });

    try
    {
        while (! done.load (std::memory_order_acquire))
        {
            // After a refusal the loop goes on until the worker is done, so keepGoing may be
            // called again. The flag stays set even if a later call returns true.
            if (! keepGoing())
                cancel.store (true, std::memory_order_release);
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    }
    catch (...)
    {
        // If keepGoing throws, the transfer is cancelled and awaited before the exception goes on:
        // destroying a thread that is still joinable would call std::terminate.
        cancel.store (true, std::memory_order_release);
        worker.join();
        throw;
    }

    worker.join();
    if (escaped)
        std::rethrow_exception (escaped);
    // After a cancel this is normally the "Transfer cancelled" error, but a transfer that finished
    // first still returns its full answer.
    return response;
}
