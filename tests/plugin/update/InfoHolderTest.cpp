/*
 * Checks how a holder of version information asks a web service, turns the answer into a status
 * and handles the installer download. A holder built with a base address has already sent its
 * request when the constructor returns, and the answer is taken in while the message loop runs, so
 * the tests run the loop before they look at the result. The holder's changed event tells of the
 * version answer and of the download alike. The fixture writes the answers as files that the
 * loopback server serves by path prefix, and the server's request log shows what was asked.
 */
#include "plugin/update/InfoHolder.h"

#include "plugin/state/StateBase.h"
#include "runtime/http/HttpClient.h"
#include "runtime/json/Json.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace info_holder_test
{

namespace fs = std::filesystem;

namespace
{
using product::InfoHolder;
using t2test::LoopbackServer;

// The texts are inserted without JSON escaping, so the arguments must not contain quotes or
// backslashes. "version" is fixed and beta_version varies: two answers that differ in nothing else
// give different statuses, so beta_version is what the check goes by.
std::string answerJson (const std::string& betaVersion, const std::string& downloads = "https://example.invalid/Setup.pkg")
{
    return R"({"version": "0.9.10", "beta_version": ")" + betaVersion + R"(", "download_win": ")" + downloads
           + R"(", "download_mac": ")" + downloads + R"(", "download_win_beta": ")" + downloads
           + R"(", "download_mac_beta": ")" + downloads + R"("})";
}

/** The server's request log: {"counts": {...}, "queries": {...}}. */
Miro::Json::Value requestLog (const LoopbackServer& server)
{
    HttpRequest request;
    request.url = server.url ("/requests");
    return Miro::Json::parse (performRequest (request).body);
}

class UpdateCheck : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (server.error(), "");
        const auto write = [this] (const std::string& name, const std::string& text) {
            // The temporary stream closes the file at the end of the statement, so the server
            // finds it complete.
            std::ofstream (answers.path() / name, std::ios::binary) << text;
        };
        // The first part of the request path names the file: a request below /newer/ is answered
        // from newer.json.
        write ("newer.json", answerJson ("0.9.11")); // older text, still "another" version
        write ("current.json", answerJson (InfoHolder::runningVersion));
        write ("nobeta.json", answerJson (""));
        write ("partial.json", R"({"version": "1.0"})");
        write ("notjson.json", "<html>maintenance</html>");
        write ("unavailable.json", answerJson ("0.9.11"));
        // A file with the added ending .status sets the HTTP status of the answer beside it. The
        // body is a proper version answer, but it is sent with status 503.
        write ("unavailable.json.status", "503");
    }

    /** A holder of its own asking the test server under that prefix. */
    std::unique_ptr<InfoHolder> holderFor (const std::string& prefix)
    {
        // The slash at the end is needed because the holder appends "api/v1/version/" as it is:
        // "/newer/" becomes "/newer/api/v1/version/".
        return std::make_unique<InfoHolder> (server.url ("/" + prefix + "/"));
    }

    // Declared before the server, which takes this path when it is built. The server is also
    // destroyed first, so the folder exists for as long as it is served.
    t2test::TemporaryFolder answers;
    LoopbackServer server { { {}, {}, answers.path() } };
};

TEST_F (UpdateCheck, TheAnswerDecidesTheStatusByPlainTextEquality)
{
    struct Case
    {
        const char* prefix;
        int status;
    };
    // The versions are not ordered, just compared as text: a beta_version that differs from the
    // running one is an update, while an empty or missing one is not.
    const Case cases[] = {
        { "newer", InfoHolder::updateAvailable },
        { "current", InfoHolder::upToDate },
        { "nobeta", InfoHolder::upToDate },
        { "partial", InfoHolder::upToDate },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.prefix);
        auto holder = holderFor (c.prefix);
        // The answer is taken in on the message loop, which has not run since the request was
        // sent. The status is therefore still the first one, and the listener added below misses
        // no change.
        EXPECT_EQ (holder->status, InfoHolder::requestSent);
        int notifications = 0;
        core::events::Listener listener (holder->changed, [&] { ++notifications; });
        ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return holder->status != InfoHolder::requestSent; }));
        EXPECT_EQ (holder->status, c.status);
        EXPECT_GE (notifications, 1);
    }

    auto holder = holderFor ("newer");
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return holder->status == InfoHolder::updateAvailable; }));
    EXPECT_EQ (holder->info.version, "0.9.10");
    EXPECT_EQ (holder->info.beta_version, "0.9.11");
    EXPECT_EQ (holder->info.download_mac_beta, "https://example.invalid/Setup.pkg");

    const auto log = requestLog (server);
    EXPECT_EQ (log.at ("queries").at ("/newer/api/v1/version/"), "product_code=1000000016");
}

TEST_F (UpdateCheck, NoUsableAnswerLeavesTheStatusAtRequestSent)
{
    // The error page carries a version answer: it must not count as one.
    for (const char* prefix : { "unavailable", "notjson", "absent" })
    {
        SCOPED_TRACE (prefix);
        auto holder = holderFor (prefix);
        // A failed request changes nothing in the holder that could be waited for. The server's
        // log shows when the request has arrived, and another 200 ms of the loop give the answer
        // time to be handled.
        ASSERT_TRUE (t2test::runMessageLoopUntil ([&] {
            return requestLog (server).at ("counts").find (std::string ("/") + prefix + "/api/v1/version/") != nullptr;
        }));
        t2test::runMessageLoopFor (std::chrono::milliseconds (200));
        EXPECT_EQ (holder->status, InfoHolder::requestSent);
        EXPECT_EQ (holder->info.beta_version, "");
    }
}

TEST (UpdateCheckWithoutService, NoHostMeansNoRequest)
{
    InfoHolder holder ("");
    // Gives a request sent by mistake the time to change the status.
    t2test::runMessageLoopFor (std::chrono::milliseconds (50));
    EXPECT_EQ (holder.status, InfoHolder::noInformation);

    // The process-wide holder of this build, which names no web service, asks nothing either.
    ASSERT_NE (InfoHolder::getInstance(), nullptr);
    EXPECT_EQ (InfoHolder::getInstance()->status, InfoHolder::noInformation);
}

TEST (UpdateCheckWithoutService, TheVersionRequestAsksForThisProduct)
{
    const auto address = InfoHolder::makeVersionRequest ("https://www.example.org/");
    EXPECT_EQ (address.url, "https://www.example.org/api/v1/version/");
    EXPECT_EQ (address.parameters, (std::map<std::string, std::string> { { "product_code", "1000000016" } }));
    EXPECT_EQ (address.postData, "");
    EXPECT_EQ (address.extraHeaders, "Content-Type: application/json; charset=utf-8");
    EXPECT_EQ (address.timeoutMs, 1000);
    EXPECT_EQ (address.maxRedirects, 5);

    // The update check compares the text, while the state carries three numbers. Both must name
    // the same version: 1, 2 and 3 have to read "1.2.3".
    const auto& v = plugins::StateBase::buildVersion;
    EXPECT_EQ (std::string (InfoHolder::runningVersion),
               std::to_string (v.major) + "." + std::to_string (v.minor) + "." + std::to_string (v.patch));
}

TEST (UpdateCheckWithoutService, AVersionAnswerCanComeFromALocalFile)
{
    t2test::TemporaryFolder folder;
    const auto path = folder.path() / "version.json";
    std::ofstream (path) << answerJson ("0.9.13");

    http::RequestTask task;
    // Empty until the callback has run, which tells "nothing delivered yet" from an answer with
    // empty fields.
    std::optional<product::Info> delivered;
    http::Address address;
    // juce::URL turns the path into a file URL, which then goes through the same typed request as
    // a web address. The product code set below must not keep the file from being found.
    address.url = juce::URL (juce::File (path.string())).toString (false).toStdString();
    address.parameters["product_code"] = "1000000016";
    task.requestTyped<product::Info> (address, [&] (const product::Info& info) { delivered = info; });
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return delivered.has_value(); }));
    EXPECT_EQ (delivered->beta_version, "0.9.13");
    EXPECT_EQ (delivered->download_win, "https://example.invalid/Setup.pkg");
}

TEST (UpdateDownload, ThisPlatformHasNoInstallerSoNothingIsDownloaded)
{
    LoopbackServer server;
    ASSERT_EQ (server.error(), "");
    InfoHolder holder ("");
    const auto installer = server.url ("/bytes?n=100");
    // The order is version, beta_version and the four installer addresses. All four lead to the
    // loopback server, so whichever one was chosen, a download would show in its log.
    holder.info = { "0.9.13", "0.9.13", installer, installer, installer, installer };
    int notifications = 0;
    core::events::Listener listener (holder.changed, [&] { ++notifications; });

    holder.downloadUpdate();
    // The refusal happens inside the call: the message and the one notification are there before
    // the message loop has run.
    EXPECT_EQ (holder.downloadProblem, InfoHolder::noInstallerMessage);
    EXPECT_EQ (notifications, 1);
    EXPECT_EQ (InfoHolder::installerAddressForThisPlatform (holder.info), "");
    // A download that had been started after all would change the state or reach the server within
    // this time.
    t2test::runMessageLoopFor (std::chrono::milliseconds (100));
    EXPECT_EQ (holder.download.state.load(), http::download::Task::idle);
    EXPECT_EQ (requestLog (server).at ("counts").find ("/bytes"), nullptr);
}

TEST (UpdateDownload, AFinishedInstallerIsRevealedOnceAndNeverOpened)
{
    t2test::TestCertificateAuthority authority;
    ASSERT_EQ (authority.error(), "");
    LoopbackServer server ({ authority.serverCertificate(), authority.serverKey(), {} });
    ASSERT_EQ (server.error(), "");
    // This test has no fixture, so it sets the trusted certificates itself and clears them on its
    // last line.
    setHttpTrustedCertificatesFile (authority.authorityCertificate().string());

    t2test::TemporaryFolder folder;
    const auto destination = folder.path() / "Tessel2-0.9.13.pkg";
    InfoHolder holder ("");
    std::vector<std::string> shown;
    // Replaces the default action, so the test records the paths instead of showing files on the
    // desktop.
    holder.showDownloadedFile = [&] (const juce::File& file) { shown.push_back (file.getFullPathName().toStdString()); };
    // A second holder is needed to look at the default, because the one above has just lost its
    // own.
    ASSERT_NE (InfoHolder ("").showDownloadedFile, nullptr); // a default is always set

    int notifications = 0;
    core::events::Listener listener (holder.changed, [&] { ++notifications; });
    http::Address address;
    // Ten chunks of 4000 bytes, 20 ms apart, spread the transfer over about 200 ms, so progress
    // can be reported before the end.
    address.url = server.url ("/slowbytes?n=40000&chunk=4000&delay_ms=20");
    // Started on the holder's task directly, because downloadUpdate finds no installer for this
    // platform and would stop before it.
    holder.download.start (address, juce::File (destination.string()));
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return ! shown.empty(); }, std::chrono::seconds (30)));
    // The wait above ends with the first reveal. A second one would arrive in this time and make
    // the list longer than one.
    t2test::runMessageLoopFor (std::chrono::milliseconds (100));

    EXPECT_EQ (holder.download.state.load(), http::download::Task::finished);
    EXPECT_EQ (shown, std::vector<std::string> { destination.string() });
    EXPECT_GE (notifications, 2); // progress and the end reach the holder's listeners
    EXPECT_EQ (fs::file_size (destination), 40000u);

    // A failed download shows nothing.
    address.url = server.url ("/status?code=404");
    holder.download.start (address, juce::File (destination.string()));
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return holder.download.state.load() == http::download::Task::failed; }));
    t2test::runMessageLoopFor (std::chrono::milliseconds (100));
    // The one path left is that of the first download, which used the same task and destination.
    EXPECT_EQ (shown.size(), 1u);
    EXPECT_EQ (holder.download.getFailureMessage(), "Download failed");
    setHttpTrustedCertificatesFile ({});
}
} // namespace

} // namespace info_holder_test
