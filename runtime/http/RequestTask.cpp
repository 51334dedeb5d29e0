/*
 * Turns an address into a parsed JSON value, or nothing, from a local file or over HTTP. fetch
 * gets the raw bytes from readAnswer, which holds both routes to the same size limit, then decodes
 * them to UTF-8 and parses them. Failures on the way all end as nullopt, so a caller cannot tell a
 * refused transfer from malformed JSON.
 */
#include "runtime/http/RequestTask.h"

#include "runtime/files/InputStream.h"
#include "runtime/http/HttpClient.h"
#include "runtime/json/JsonReader.h"
#include "runtime/text/TextUtilities.h"

namespace http
{
namespace
{
/** The extra header lines as headers; a line without a colon is no header and is left out. */
void addExtraHeaders (const std::string& lines, HttpHeaders& headers)
{
    std::string_view rest (lines);
    while (! rest.empty())
    {
        const auto end = rest.find ('\n');
        auto line = rest.substr (0, end);
        // The last line may lack a line feed; npos + 1 would wrap to 0 and repeat that line
        // forever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr (end + 1);
        if (line.ends_with ('\r'))
            line.remove_suffix (1);

        const auto colon = line.find (':');
        if (colon == std::string_view::npos)
            continue;
        auto value = line.substr (colon + 1);
        while (value.starts_with (' ') || value.starts_with ('\t'))
            value.remove_prefix (1);
        // Names compare without case, so "X-A: 1" followed by "x-a: 2" leaves one header, X-A with
        // value 2.
        headers[std::string (line.substr (0, colon))] = std::string (value);
    }
}

// Zero or less picks the default here, because HttpRequest would take it as no limit.
std::int64_t answerLimit (const Address& address)
{
    return address.maxAnswerBytes > 0 ? address.maxAnswerBytes : Address::defaultMaxAnswerBytes;
}

std::int64_t transferTimeout (const Address& address)
{
    return address.transferTimeoutMs > 0 ? address.transferTimeoutMs : Address::defaultTransferTimeoutMs;
}

std::optional<std::string> readAnswer (const Address& address)
{
    const auto url = makeUrl (address);
    if (url.isLocalFile())
    {
        core::files::InputStream stream (url.getLocalFile().getFullPathName().toRawUTF8());
        // Checked before reading, so an oversized file is never loaded; one exactly at the limit
        // passes.
        if (! stream.isOpen() || stream.getTotalLength() > answerLimit (address))
            return std::nullopt;
        juce::MemoryBlock bytes;
        stream.readIntoMemoryBlock (bytes);
        return std::string (static_cast<const char*> (bytes.getData()), bytes.getSize());
    }

    HttpRequest request;
    request.url = makeRequestUrl (address);
    request.body = postBody (address);
    request.method = request.body.empty() ? "GET" : "POST";
    addExtraHeaders (address.extraHeaders, request.headers);
    request.connectionTimeoutMs = address.timeoutMs > 0 ? address.timeoutMs : 0;
    // With no redirects allowed, a 3xx answer comes back as it is and the status check below
    // rejects it.
    request.followRedirects = address.maxRedirects > 0;
    request.maxRedirects = address.maxRedirects;
    request.maxResponseBytes = answerLimit (address);
    request.timeoutMs = transferTimeout (address);

    auto response = performRequest (request);
    // An error page is no answer, whatever its body says.
    if (! response.error.empty() || response.statusCode < 200 || response.statusCode > 299)
        return std::nullopt;
    // Without the move, returning a member of a local would copy the body.
    return std::move (response.body);
}
} // namespace

RequestTask::RequestTask() = default;

RequestTask::~RequestTask()
{
    // Requests not yet started are dropped; the one in flight finishes first. Its completion
    // may still be posted, but the completions queue goes next without running it.
    requestPool.cancelPendingAndWait();
}

std::optional<Miro::Json::Value> RequestTask::fetch (const Address& address) noexcept
{
    try
    {
        const auto bytes = readAnswer (address);
        if (! bytes.has_value())
            return std::nullopt;
        return Miro::Json::parse (okvp::decodeTextToUtf8 (*bytes));
    }
    catch (...)
    {
        // Parse errors end here too; an exception leaving this noexcept function would terminate
        // the program.
        return std::nullopt;
    }
}
} // namespace http
