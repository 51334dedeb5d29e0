/*
 * Runs the HTTP client against a loopback server started for each test, covering size limits,
 * redirects, refusals, cancellation, headers, multipart bodies and certificates. A test builds a
 * request, performs it and inspects the response, in which a failure shows as a non-empty error
 * and status 0. Where nothing may be sent, the server's own request counts are read back, because
 * an error text alone cannot show that the network was left untouched. Cancellation tests use the
 * same counts to tell when a transfer is under way.
 */
#include "runtime/http/HttpClient.h"

#include "runtime/json/Json.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

namespace http_client_test
{

namespace
{
using namespace std::chrono_literals;
using t2test::LoopbackServer;


HttpRequest get (std::string url)
{
    HttpRequest request;
    request.url = std::move (url);
    return request;
}

/** How often the server was asked for the path so far. */
std::int64_t requestsFor (const LoopbackServer& server, const std::string& path)
{
    // Uses the client under test for its own query. If that fails, the result is -1, which matches
    // neither the 0 nor the 1 the tests expect.
    const auto response = performRequest (get (server.url ("/requests")));
    if (response.statusCode != 200)
        return -1;
    const auto counts = Miro::Json::parse (response.body).at ("counts");
    const auto* count = counts.find (path);
    // A path missing from the counts has never been requested.
    return count == nullptr ? 0 : count->asInt64();
}

// GoogleTest builds a new fixture for each test, so every test here gets its own server and
// request counts are not carried over from another.
class HttpClient : public ::testing::Test
{
protected:
    // A fatal failure in SetUp skips the test body, so no test runs against a server that did not
    // start.
    void SetUp() override { ASSERT_EQ (server.error(), ""); }

    LoopbackServer server;
};

TEST_F (HttpClient, SizeLimitStopsDeclaredAndUndeclaredAnswersBeyondIt)
{
    struct Case
    {
        std::size_t bytes;
        bool declared;
        std::int64_t limit;
        bool fits;
    };
    // The limit is inclusive: 10 bytes pass a limit of 10 and 11 do not, whether or not the length
    // was declared. A limit of 0 turns the check off.
    const Case cases[] = {
        { 11, true, 10, false },     // refused on the declared length alone
        { 10, true, 10, true },
        { 11, false, 10, false },    // refused on the bytes received
        { 10, false, 10, true },
        { 4000000, false, 1000, false },
        { 300000, false, 0, true },  // no limit
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.bytes) + (c.declared ? " declared" : " undeclared") + " limit " + std::to_string (c.limit));
        auto request = get (server.url ("/bytes?n=" + std::to_string (c.bytes) + "&declare=" + (c.declared ? "1" : "0")));
        request.maxResponseBytes = c.limit;
        const auto response = performRequest (request);
        if (c.fits)
        {
            EXPECT_EQ (response.error, "");
            EXPECT_EQ (response.statusCode, 200);
            // Compared inside EXPECT_TRUE so that a mismatch does not print up to 300,000 bytes.
            EXPECT_TRUE (response.body == t2test::serverPattern (c.bytes));
        }
        else
        {
            EXPECT_EQ (response.error, "The response exceeded " + std::to_string (c.limit) + " bytes");
            // An answer over the limit leaves nothing behind, neither the status nor the part of
            // the body already received.
            EXPECT_EQ (response.statusCode, 0);
            EXPECT_EQ (response.body, "");
            EXPECT_TRUE (response.headers.empty());
        }
    }
}

TEST_F (HttpClient, KeepsARedirectWhenRedirectsAreOffAndFollowsItOtherwise)
{
    auto request = get (server.url ("/redirect"));
    request.followRedirects = false;
    const auto kept = performRequest (request);
    EXPECT_EQ (kept.error, "");
    EXPECT_EQ (kept.statusCode, 302);
    EXPECT_EQ (kept.body, "moved");
    ASSERT_TRUE (kept.headers.contains ("location"));
    // Looked up in another spelling than the check above, since header names compare without
    // regard to case.
    EXPECT_EQ (kept.headers.at ("LOCATION"), "/target");

    request.followRedirects = true;
    const auto followed = performRequest (request);
    EXPECT_EQ (followed.error, "");
    EXPECT_EQ (followed.statusCode, 200);
    EXPECT_EQ (followed.body, "arrived");
    EXPECT_FALSE (followed.headers.contains ("Location")); // the final answer's headers only

    // Following with a maximum of 0 is not the same as not following: the redirect becomes an
    // error instead of being handed back as a 302.
    request.maxRedirects = 0;
    const auto tooMany = performRequest (request);
    EXPECT_NE (tooMany.error, "");
    EXPECT_EQ (tooMany.statusCode, 0);
}

TEST_F (HttpClient, AnErrorStatusIsAnAnswerNotAFailure)
{
    for (const int code : { 404, 500, 503 })
    {
        // The empty second argument means no callback is asked, so the transfer runs to its end.
        const auto response = performCancellableRequest (get (server.url ("/status?code=" + std::to_string (code) + "&body=gone")), {});
        EXPECT_EQ (response.error, "") << code;
        EXPECT_EQ (response.statusCode, code);
        EXPECT_EQ (response.body, "gone");
        EXPECT_EQ (response.headers.at ("content-type"), "text/plain");
    }
}

TEST_F (HttpClient, RefusesBadAddressesBeforeSendingAnything)
{
    // The bytes FF and FE can never occur in UTF-8; the third address lacks the closing bracket of
    // its IPv6 host, and the last has a space in the host.
    const std::pair<std::string, std::string> cases[] = {
        { "", "URL cannot be empty" },
        { "http://127.0.0.1/\xff\xfe", "URL contains invalid UTF-8 characters" },
        { "http://[::1", "Malformed URL format" },
        { "http://exa mple.org/", "Malformed URL format" },
    };
    for (const auto& [url, error] : cases)
    {
        const auto response = performRequest (get (url));
        EXPECT_EQ (response.error, error) << url;
        EXPECT_EQ (response.statusCode, 0);
    }

    // Only http and https are spoken, and requireHttps refuses plain http.
    EXPECT_NE (performRequest (get ("file:///etc/hostname")).error, "");
    auto plain = get (server.url ("/target"));
    plain.requireHttps = true;
    EXPECT_EQ (performRequest (plain).error, "The address does not use HTTPS");
    // The path exists on this server, so a count of 0 shows that the plain address was refused
    // before a request went out.
    EXPECT_EQ (requestsFor (server, "/target"), 0);
}

TEST_F (HttpClient, KeepGoingFalseAtTheStartSendsNothing)
{
    int calls = 0;
    // The callback is asked once before anything is sent. That early refusal reads "Request
    // cancelled", while stopping a running transfer reads "Transfer cancelled".
    const auto response = performCancellableRequest (get (server.url ("/slow")), [&] { ++calls; return false; });
    EXPECT_EQ (response.error, "Request cancelled");
    EXPECT_EQ (response.statusCode, 0);
    EXPECT_EQ (calls, 1);
    EXPECT_EQ (requestsFor (server, "/slow"), 0);
}

TEST_F (HttpClient, KeepGoingTurningFalseEndsTheTransferPromptly)
{
    // The server trickles for five seconds; the transfer is cancelled once it is under way.
    std::chrono::steady_clock::time_point refused {};
    bool underWay = false;
    const auto response = performCancellableRequest (get (server.url ("/slow")), [&] {
        if (! underWay)
        {
            // Asks the server from inside the callback, which means a second request is performed
            // while the first is running. The callback agrees until the server has counted the
            // slow request, so the refusal that follows must hit a transfer in progress.
            underWay = requestsFor (server, "/slow") == 1;
            return true;
        }
        // Keeps the time of the first refusal; further calls must not move it, or the measured
        // delay would shrink.
        if (refused == std::chrono::steady_clock::time_point {})
            refused = std::chrono::steady_clock::now();
        return false;
    });
    const auto ended = std::chrono::steady_clock::now();

    EXPECT_EQ (response.error, "Transfer cancelled");
    EXPECT_EQ (response.statusCode, 0);
    EXPECT_EQ (response.body, "");
    EXPECT_EQ (requestsFor (server, "/slow"), 1);
    // Without a refusal the start time would still be the clock's epoch, and the difference below
    // would mean nothing.
    ASSERT_NE (refused, std::chrono::steady_clock::time_point {});
    // About 20 ms in practice; the bound only shows that it did not run to the server's end.
    EXPECT_LT (ended - refused, 2s);
}

TEST_F (HttpClient, ACancelFlagStopsARunningTransfer)
{
    std::atomic<bool> cancel { false };
    auto request = get (server.url ("/slow"));
    // The request holds just a pointer, so the flag has to outlive the transfer; here it is
    // declared before the request and the thread.
    request.cancelFlag = &cancel;
    std::thread canceller ([&] {
        // Waits for the server to count the request, so that the flag is raised during the
        // transfer and not before it.
        t2test::waitUntil ([&] { return requestsFor (server, "/slow") == 1; });
        cancel.store (true);
    });
    const auto response = performRequest (request);
    canceller.join();
    EXPECT_EQ (response.error, "Transfer cancelled");
    EXPECT_EQ (response.body, "");
}

TEST_F (HttpClient, AThrowingKeepGoingPropagatesAfterTheTransferHasStopped)
{
    int calls = 0;
    EXPECT_THROW ((void) performCancellableRequest (get (server.url ("/slow")), [&]
    {
        // Calls one to five return true and the sixth throws, so the exception arises after the
        // callback has already let the request proceed.
        if (++calls > 5)
            throw std::logic_error ("caller gave up");
        return true;
    }),
                  std::logic_error);
}

TEST_F (HttpClient, SendsHeadersAndBodiesAndReadsHeadersWithoutRegardToCase)
{
    auto request = HttpRequest (makePostRequest (server.url ("/describe?x=1"), "payload"));
    request.headers["X-Token"] = "a \"quoted\" value";
    // A header with an empty value must still reach the server instead of being left out.
    request.headers["x-other"] = "";
    const auto response = performRequest (request);
    ASSERT_EQ (response.error, "");
    const auto described = Miro::Json::parse (response.body);
    EXPECT_EQ (described.at ("method"), "POST");
    EXPECT_EQ (described.at ("query"), "x=1");
    EXPECT_EQ (described.at ("body"), "payload");
    // The server reports header names in lower case, hence "x-token" for "X-Token".
    EXPECT_EQ (described.at ("headers").at ("x-token"), "a \"quoted\" value");
    EXPECT_EQ (described.at ("headers").at ("x-other"), "");
    EXPECT_EQ (response.headers.at ("CONTENT-TYPE"), "application/json");
}

TEST_F (HttpClient, RefusesHeadersThatWouldSplitTheRequest)
{
    // Covers a full line break and a lone line feed in the value, and a line break in the name,
    // any of which could begin a header line of its own.
    const std::pair<std::string, std::string> cases[] = {
        { "X-Injected", "a\r\nX-Evil: 1" },
        { "X-Injected", "a\nb" },
        { "X-Bad\r\nName", "1" },
    };
    for (const auto& [name, value] : cases)
    {
        auto request = get (server.url ("/describe"));
        request.headers[name] = value;
        const auto response = performRequest (request);
        EXPECT_EQ (response.error, "A request header contains a carriage return, line feed or NUL byte");
        EXPECT_EQ (response.statusCode, 0);
    }
    EXPECT_EQ (requestsFor (server, "/describe"), 0);
}

/** The boundary named by a Content-Type header, or empty. */
std::string boundaryOf (const std::string& contentType)
{
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: "multipart/form-data; boundary=abc" gives "abc", and another type gives an empty
    // string.
    const std::string marker = "multipart/form-data; boundary=";
    return contentType.rfind (marker, 0) == 0 ? contentType.substr (marker.size()) : std::string();
}

TEST_F (HttpClient, BuildsTheMultipartBodyByteForByte)
{
    HttpRequest request;
    request.url = server.url ("/echo");
    request.method = "POST";
    request.formFields = { { "a", "1" } };
    const auto response = performMultipartRequest (request);
    ASSERT_EQ (response.error, "");
    EXPECT_EQ (response.headers.at ("X-Request-Method"), "POST");

    const auto boundary = boundaryOf (response.headers.at ("X-Request-Content-Type"));
    // The boundary is not known beforehand, so its form is checked here and the value the server
    // received is used to build the expected body.
    EXPECT_TRUE (std::regex_match (boundary, std::regex ("----okvp[0-9a-f]{16}"))) << boundary;
    EXPECT_EQ (response.body, "--" + boundary + "\r\n"
                              "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
                              "1\r\n"
                              "--" + boundary + "--\r\n");
}

TEST_F (HttpClient, SendsFilePartsFromDataFromFilesAndEmptyForUnreadableFiles)
{
    t2test::TemporaryFolder folder;
    const auto onDisk = (folder.path() / "notes.bin").string();
    // Holds a line break and a NUL to show that file content passes through unchanged. The length
    // of 14 is given because the text would otherwise end at the NUL.
    const std::string fileBytes ("line\r\nwith\0nul", 14);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the request reads it.
    std::ofstream (onDisk, std::ios::binary) << fileBytes;

    HttpRequest request;
    request.url = server.url ("/echo");
    request.method = "PUT";
    request.headers["content-type"] = "text/plain"; // replaced, whatever its spelling
    request.formFields = { { "title", "two\twords" }, { "empty", "" } };
    HttpFilePart fromData;
    fromData.name = "blob";
    fromData.fileName = "blob.dat";
    fromData.contentType = "application/octet-stream";
    fromData.data = "DATA";
    // Selects the in-memory data as the content; the parts that leave it alone are read from their
    // path.
    fromData.useData = true;
    HttpFilePart fromFile;
    fromFile.name = "notes";
    fromFile.fileName = "notes.bin";
    fromFile.contentType = "text/plain";
    fromFile.path = onDisk;
    // Copied from the readable part, so it keeps the file name "notes.bin" and the content type,
    // as the expected body shows.
    HttpFilePart missing = fromFile;
    missing.name = "missing";
    missing.path = (folder.path() / "absent").string();
    request.fileParts = { fromData, fromFile, missing };

    const auto response = performMultipartRequest (request);
    ASSERT_EQ (response.error, "");
    EXPECT_EQ (response.headers.at ("X-Request-Method"), "PUT");
    const auto boundary = boundaryOf (response.headers.at ("X-Request-Content-Type"));
    ASSERT_FALSE (boundary.empty());
    const auto d = "--" + boundary + "\r\n";
    // Fields come first, then files, each in the order given. The unreadable file still gets its
    // headers and an empty content, and the request does not fail.
    EXPECT_EQ (response.body,
               d + "Content-Disposition: form-data; name=\"title\"\r\n\r\ntwo\twords\r\n"
               + d + "Content-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n"
               + d + "Content-Disposition: form-data; name=\"blob\"; filename=\"blob.dat\"\r\nContent-Type: application/octet-stream\r\n\r\nDATA\r\n"
               + d + "Content-Disposition: form-data; name=\"notes\"; filename=\"notes.bin\"\r\nContent-Type: text/plain\r\n\r\n" + fileBytes + "\r\n"
               + d + "Content-Disposition: form-data; name=\"missing\"; filename=\"notes.bin\"\r\nContent-Type: text/plain\r\n\r\n\r\n"
               + "--" + boundary + "--\r\n");
}

TEST_F (HttpClient, RefusesMultipartTextThatWouldBreakOutOfItsPlace)
{
    struct Case
    {
        const char* what;
        // Damages one place in an otherwise valid request; the text beside it is the wording
        // expected in the error.
        std::function<void (HttpRequest&)> spoil;
    };
    // A quotation mark is refused wherever it appears, even in the well-formed charset parameter
    // of the last row. The name of a file part is reported as "field name", like that of a form
    // field.
    const Case cases[] = {
        { "field name", [] (HttpRequest& r) { r.formFields[0].name = "a\"; filename=\"x"; } },
        { "field name", [] (HttpRequest& r) { r.formFields[0].name = "a\r\nX-Evil: 1"; } },
        { "field value", [] (HttpRequest& r) { r.formFields[0].value = "1\r\n--x"; } },
        { "field value", [] (HttpRequest& r) { r.formFields[0].value = "say \"hi\""; } },
        { "field name", [] (HttpRequest& r) { r.fileParts[0].name = "f\n"; } },
        { "file name", [] (HttpRequest& r) { r.fileParts[0].fileName = "evil\".txt"; } },
        { "file name", [] (HttpRequest& r) { r.fileParts[0].fileName = "a\rb"; } },
        { "content type", [] (HttpRequest& r) { r.fileParts[0].contentType = "text/plain\r\nX-Evil: 1"; } },
        { "content type", [] (HttpRequest& r) { r.fileParts[0].contentType = "text/plain; charset=\"utf-8\""; } },
    };
    for (const auto& c : cases)
    {
        // Built anew for each case so that the damage from one row does not carry over into the
        // next.
        HttpRequest request;
        request.url = server.url ("/echo");
        request.method = "POST";
        request.formFields = { { "a", "1" } };
        HttpFilePart part;
        part.name = "f";
        part.fileName = "f.txt";
        part.contentType = "text/plain";
        part.useData = true;
        request.fileParts = { part };
        c.spoil (request);

        const auto response = performMultipartRequest (request);
        EXPECT_EQ (response.error, std::string ("The multipart ") + c.what + " contains a carriage return, line feed or quotation mark");
        EXPECT_EQ (response.statusCode, 0);
    }
    // Checked after the loop, so it covers all the cases together: none of them reached the
    // server.
    EXPECT_EQ (requestsFor (server, "/echo"), 0);
}

TEST (HttpsClient, TrustsOnlyTheConfiguredAuthority)
{
    t2test::TestCertificateAuthority authority;
    ASSERT_EQ (authority.error(), "");
    // Given a certificate and key from the test authority, the server is reached over HTTPS, which
    // the request below insists on.
    LoopbackServer server ({ authority.serverCertificate(), authority.serverKey(), {} });
    ASSERT_EQ (server.error(), "");
    auto request = get (server.url ("/bytes?n=1000"));
    request.requireHttps = true;

    // The system's authorities do not know the test authority: certificates are checked.
    setHttpTrustedCertificatesFile ({});
    const auto untrusted = performRequest (request);
    EXPECT_NE (untrusted.error, "");
    EXPECT_EQ (untrusted.statusCode, 0);

    // The request is unchanged between the two attempts, so the trusted authority is the sole
    // difference between failure and success.
    setHttpTrustedCertificatesFile (authority.authorityCertificate().string());
    const auto trusted = performRequest (request);
    // The setting is not part of the request and stays in force after it, so it is cleared again
    // for later tests.
    setHttpTrustedCertificatesFile ({});
    EXPECT_EQ (trusted.error, "");
    EXPECT_EQ (trusted.statusCode, 200);
    EXPECT_TRUE (trusted.body == t2test::serverPattern (1000));
}
} // namespace

} // namespace http_client_test
