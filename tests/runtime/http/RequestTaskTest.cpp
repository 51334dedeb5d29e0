/*
 * Exercises http::RequestTask end to end, against a loopback server and against the same answer
 * files opened by file URL. The fixture writes the files into a temporary folder before each test,
 * and the server hands them out under /answers. Tests take one of two routes: fetch returns an
 * optional JSON value directly, while requestTyped fills an Answer and reports through handlers
 * that need a running message loop. The request helper wraps the second route and turns its
 * callbacks into a Delivery that can be checked like a return value.
 */
#include "runtime/http/RequestTask.h"

#include "runtime/http/Address.h"
#include "runtime/json/Json.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace request_task_test
{

namespace
{
using t2test::LoopbackServer;

/** A record with two fields, filled from answers. */
struct Answer
{
    // Neither default occurs in the fixture's documents, so a field that was not filled can be
    // told from one that was read.
    std::string name = "unset";
    std::int32_t count = -1;

    // Keys that are not reflected are tolerated: full.json carries an "extra" member and is still
    // delivered.
    void serialize (serializing::Reflector& reflector)
    {
        reflector.reflect ("name", name);
        reflector.reflect ("count", count);
    }
};

std::string fileUrl (const std::filesystem::path& path)
{
    // Passing false leaves any GET parameters out of the text.
    return juce::URL (juce::File (path.string())).toString (false).toStdString();
}

// Everything but the URL stays at its default, so a test sets just the limits or parameters it is
// about.
http::Address at (std::string url)
{
    http::Address address;
    address.url = std::move (url);
    return address;
}

/** What requestTyped delivered on the message thread. */
struct Delivery
{
    std::optional<Answer> result;
    int errors = 0;
    int results = 0;
};

// Sends one typed request and pumps the message loop until either handler has run. Counting
// results and errors separately and requiring a sum of 1 catches a repeated call as well as a
// result followed by an error.
Delivery request (http::RequestTask& task, const http::Address& address)
{
    Delivery delivery;
    task.requestTyped<Answer> (address, [&] (const Answer& a) { delivery.result = a; ++delivery.results; }, [&] { ++delivery.errors; });
    EXPECT_TRUE (t2test::runMessageLoopUntil ([&] { return delivery.results + delivery.errors > 0; }));
    t2test::runMessageLoopFor (std::chrono::milliseconds (20)); // nothing more arrives
    EXPECT_EQ (delivery.results + delivery.errors, 1);
    return delivery;
}

class TypedRequests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a server that did not
        // start shows up here and not as many failed requests.
        ASSERT_EQ (server.error(), "");
        // Binary mode keeps the bytes as given, which the exact size checks rely on. The stream is
        // a temporary, so the file is flushed and closed when the statement ends.
        const auto write = [this] (const char* name, const std::string& text) {
            std::ofstream (answers.path() / name, std::ios::binary) << text;
        };
        write ("full.json", R"({"name": "full", "count": 3, "extra": true})");
        write ("partial.json", R"({"count": 7})");
        write ("notjson.json", "<html>busy</html>");
        write ("empty.json", "");
        write ("wrongkind.json", R"({"name": "x", "count": "many"})");
        // A UTF-8 byte order mark stands before the object; fetch has to get past it.
        write ("bom.json", "\xef\xbb\xbf{\"name\": \"bom\"}");
        // An error page whose body would read as an answer.
        write ("unavailable.json", R"({"name": "maintenance", "count": 0})");
        // The companion file sets the status the server sends with unavailable.json.
        write ("unavailable.json.status", "503");
        // 100 bytes exactly, trickled by the server one byte at a time.
        const std::string trickled = R"({"name": "trickled", "count": 9, "pad": ")";
        // The opening part is 41 bytes and the closing quote and brace are 2, so 57 bytes of
        // padding bring the total to 100.
        write ("trickled.json", trickled + std::string (100 - trickled.size() - 2, 'x') + "\"}");
        // Twice the default answer limit, as one valid document.
        write ("huge.json", R"({"name": "huge", "pad": ")" + std::string (2 << 20, 'y') + "\"}");
    }

    // The order of these members matters: the server's initializer reads answers.path(), so the
    // folder must be constructed first. Destruction runs in reverse, so the folder outlives the
    // server and the task.
    t2test::TemporaryFolder answers;
    LoopbackServer server { { {}, {}, answers.path() } };
    http::RequestTask task;
};

TEST_F (TypedRequests, FetchReadsJsonFromLocalFilesWithoutTheNetwork)
{
    const auto value = http::RequestTask::fetch (at (fileUrl (answers.path() / "full.json")));
    ASSERT_TRUE (value.has_value());
    EXPECT_EQ (value->at ("name"), "full");

    EXPECT_EQ (http::RequestTask::fetch (at (fileUrl (answers.path() / "bom.json")))->at ("name"), "bom");
    // A file that is absent and one that does not parse look the same to the caller: both give an
    // empty optional.
    EXPECT_FALSE (http::RequestTask::fetch (at (fileUrl (answers.path() / "absent.json"))).has_value());
    EXPECT_FALSE (http::RequestTask::fetch (at (fileUrl (answers.path() / "notjson.json"))).has_value());
}

// The 503 body is valid JSON that would fill an Answer, so the status alone has to cause the
// refusal, on both routes.
TEST_F (TypedRequests, AnErrorStatusIsNoAnswerEvenWithAJsonBody)
{
    EXPECT_FALSE (http::RequestTask::fetch (at (server.url ("/answers/unavailable.json"))).has_value());
    EXPECT_FALSE (http::RequestTask::fetch (at (server.url ("/answers/absent.json"))).has_value()); // 404
    const auto delivery = request (task, at (server.url ("/answers/unavailable.json")));
    EXPECT_EQ (delivery.errors, 1);
    EXPECT_FALSE (delivery.result.has_value());
}

TEST_F (TypedRequests, DeliversRecordsOrErrorsOnTheMessageThread)
{
    struct Case
    {
        const char* answer;
        bool delivered;
        // Name and count are compared only for delivered cases; the other rows hold placeholders.
        std::string name;
        std::int32_t count;
    };
    const Case cases[] = {
        { "full.json", true, "full", 3 },
        { "partial.json", true, "unset", 7 },  // missing fields keep their defaults
        { "notjson.json", false, {}, 0 },
        { "empty.json", false, {}, 0 },
        { "wrongkind.json", false, {}, 0 },     // a record that cannot be filled
        { "absent.json", false, {}, 0 },
    };
    // One task serves all the cases in turn, so a failed request must leave it able to deliver the
    // next.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.answer);
        const auto delivery = request (task, at (server.url (std::string ("/answers/") + c.answer)));
        ASSERT_EQ (delivery.result.has_value(), c.delivered);
        if (c.delivered)
        {
            EXPECT_EQ (delivery.result->name, c.name);
            EXPECT_EQ (delivery.result->count, c.count);
        }
    }

    // A file URL goes through the typed route too, not just through fetch.
    const auto fromFile = request (task, at (fileUrl (answers.path() / "full.json")));
    ASSERT_TRUE (fromFile.result.has_value());
    EXPECT_EQ (fromFile.result->count, 3);
}

TEST_F (TypedRequests, WithoutAnErrorHandlerAFailureDeliversNothing)
{
    int results = 0;
    // Both handlers raise the same counter, so a result wrongly delivered for the unparsable
    // answer would make it 2. The short wait after the first result gives such a late call time to
    // arrive.
    task.requestTyped<Answer> (at (server.url ("/answers/notjson.json")), [&] (const Answer&) { ++results; });
    task.requestTyped<Answer> (at (server.url ("/answers/full.json")), [&] (const Answer&) { ++results; });
    EXPECT_TRUE (t2test::runMessageLoopUntil ([&] { return results == 1; }));
    t2test::runMessageLoopFor (std::chrono::milliseconds (20));
    EXPECT_EQ (results, 1);
}

TEST_F (TypedRequests, SendsGetWithParametersInKeyOrderOrPostWithTheBody)
{
    auto address = at (server.url ("/describe"));
    // The parameters are listed out of key order on purpose: the query must still begin with "a".
    address.parameters = { { "product_code", "1000000016" }, { "a", "x y" } };
    // Several headers share one string, separated by CRLF with none at the end.
    address.extraHeaders = "Content-Type: application/json; charset=utf-8\r\nX-Extra: 1";
    address.timeoutMs = 5000;
    const auto get = http::RequestTask::fetch (address);
    ASSERT_TRUE (get.has_value());
    EXPECT_EQ (get->at ("method"), "GET");
    const auto query = get->at ("query").asString();
    // The check stops at "a=x" and so leaves open how the space is encoded.
    EXPECT_TRUE (query.rfind ("a=x", 0) == 0 && query.find ("&product_code=1000000016") != std::string::npos) << query;
    EXPECT_EQ (get->at ("body"), "");
    EXPECT_EQ (get->at ("headers").at ("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ (get->at ("headers").at ("x-extra"), "1");

    address.parameters.clear();
    // Setting a body is what turns the request into a POST; the address is otherwise reused with
    // its headers and timeout.
    address.postData = R"({"k": "v"})";
    const auto post = http::RequestTask::fetch (address);
    ASSERT_TRUE (post.has_value());
    EXPECT_EQ (post->at ("method"), "POST");
    EXPECT_EQ (post->at ("body"), R"({"k": "v"})");
}

TEST_F (TypedRequests, FollowsOnlyAsManyRedirectsAsAllowed)
{
    auto address = at (server.url ("/redirect"));
    // The server takes the redirect's target from the "to" parameter.
    address.parameters = { { "to", "/answers/full.json" } };
    address.maxRedirects = 0; // the 302 itself is no answer
    EXPECT_FALSE (http::RequestTask::fetch (address).has_value());
    address.maxRedirects = 5;
    const auto followed = http::RequestTask::fetch (address);
    ASSERT_TRUE (followed.has_value());
    EXPECT_EQ (followed->at ("name"), "full");
}
// A server that trickles its answer is cut off once the whole transfer's time runs out, and the
// pool's worker is free for the next request; given the time, the same answer arrives whole.
TEST_F (TypedRequests, ATricklingServerIsCutOffByTheTransferTimeOut)
{
    // The timing below rests on this size: 100 bytes at 10 ms each take about 1000 ms, well over
    // the 200 ms limit and well under the 20,000 ms one.
    ASSERT_EQ (std::filesystem::file_size (answers.path() / "trickled.json"), 100u);
    auto address = at (server.url ("/slowanswers/trickled.json"));
    address.parameters = { { "delay_ms", "10" } }; // about a second for the whole answer
    address.timeoutMs = 5000;                     // bytes keep coming: the stall bound never fires

    address.transferTimeoutMs = 200;
    const auto cut = request (task, address);
    EXPECT_EQ (cut.errors, 1);
    EXPECT_FALSE (cut.result.has_value());
    // The same task must answer normally right after the transfer that was cut off.
    const auto next = request (task, at (server.url ("/answers/full.json")));
    ASSERT_TRUE (next.result.has_value());
    EXPECT_EQ (next.result->name, "full");

    address.transferTimeoutMs = 20'000;
    const auto whole = http::RequestTask::fetch (address);
    ASSERT_TRUE (whole.has_value());
    EXPECT_EQ (whole->at ("name"), "trickled");
}

TEST_F (TypedRequests, AnAnswerLongerThanTheLimitIsRefused)
{
    EXPECT_EQ (http::Address().maxAnswerBytes, http::Address::defaultMaxAnswerBytes);
    // The limit is inclusive and holds for both sources: a 100-byte answer passes at 100 and is
    // refused whole at 99, not truncated.
    for (const auto& url : { server.url ("/answers/trickled.json"), fileUrl (answers.path() / "trickled.json") })
    {
        SCOPED_TRACE (url);
        auto address = at (url);
        address.maxAnswerBytes = 100; // the answer's exact size
        const auto fits = http::RequestTask::fetch (address);
        ASSERT_TRUE (fits.has_value());
        EXPECT_EQ (fits->at ("count"), 9);

        address.maxAnswerBytes = 99;
        EXPECT_FALSE (http::RequestTask::fetch (address).has_value());
    }

    // The default limit refuses a document of twice its size, over the network and from a file.
    EXPECT_FALSE (http::RequestTask::fetch (at (server.url ("/answers/huge.json"))).has_value());
    EXPECT_FALSE (http::RequestTask::fetch (at (fileUrl (answers.path() / "huge.json"))).has_value());
    // On the typed route an oversized answer reaches the error handler, as other failures do.
    const auto delivery = request (task, at (server.url ("/answers/huge.json")));
    EXPECT_EQ (delivery.errors, 1);
}
} // namespace

} // namespace request_task_test
