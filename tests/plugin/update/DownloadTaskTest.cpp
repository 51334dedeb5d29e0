/*
 * Runs download tasks against loopback servers and checks the final state, the written file, the
 * counters and the folder around the destination. A test starts a Task and then runs the message
 * loop until the state leaves downloading or some bytes have arrived. The query of the requested
 * path selects size, declared length, status or delay, and complete bodies are compared with a
 * generated pattern of the same length. The trusted certificate file is set outside the task, so
 * the fixture sets it before a test and clears it afterwards.
 */
#include "plugin/update/DownloadTask.h"

#include "runtime/http/HttpClient.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace download_task_test
{

namespace fs = std::filesystem;

namespace
{
using t2test::LoopbackServer;
using Task = http::download::Task;


void writeFile (const fs::path& path, const std::string& content)
{
    // Opening truncates an existing file, and the temporary stream closes it at the end of the
    // statement, so the content is complete when the function returns.
    std::ofstream (path, std::ios::binary) << content;
}

std::string readFile (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    // Stream buffer iterators keep white space and line ends as they are. A file that cannot be
    // opened reads as an empty string.
    return { std::istreambuf_iterator<char> (in), {} };
}

http::Address at (std::string url)
{
    http::Address address;
    address.url = std::move (url);
    return address;
}

/** An HTTPS server whose certificate the client trusts for the length of the test, and a
    plain one beside it. */
class Download : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_EQ (authority.error(), "");
        ASSERT_EQ (secure.error(), "");
        ASSERT_EQ (plain.error(), "");
        setHttpTrustedCertificatesFile (authority.authorityCertificate().string());
    }

    void TearDown() override { setHttpTrustedCertificatesFile ({}); }

    /** Starts the download and waits until it has ended; returns the final state. */
    int run (Task& task, const std::string& url)
    {
        task.start (at (url), juce::File (destination.string()));
        // A timeout is only a non-fatal failure. The state returned is then still downloading, so
        // the caller's comparison fails as well.
        EXPECT_TRUE (t2test::runMessageLoopUntil ([&] { return task.state.load() != Task::downloading; }, std::chrono::seconds (30)));
        return task.state.load();
    }

    /** No temporary file of an unfinished download is left beside the destination. */
    void expectNoLeftovers()
    {
        for (const auto& entry : fs::directory_iterator (folder.path()))
            EXPECT_EQ (entry.path().filename().string().find (".t2-tmp-"), std::string::npos) << entry.path();
    }

    // The order of these members matters, as they are initialised from top to bottom: the secure
    // server needs the authority's certificate and key, and the destination needs the folder.
    t2test::TestCertificateAuthority authority;
    LoopbackServer secure { { authority.serverCertificate(), authority.serverKey(), {} } };
    LoopbackServer plain;
    t2test::TemporaryFolder folder;
    fs::path destination = folder.path() / "Tessel2-Installer.pkg";
};

TEST_F (Download, WritesTheWholeFileAndReportsItsProgress)
{
    Task task;
    EXPECT_EQ (task.state.load(), Task::idle);
    EXPECT_EQ (run (task, secure.url ("/bytes?n=300000")), Task::finished);
    EXPECT_EQ (task.getFailureMessage(), "");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 300000 bytes.
    EXPECT_TRUE (readFile (destination) == t2test::serverPattern (300000));
    EXPECT_EQ (task.bytesDownloaded.load(), 300000);
    EXPECT_EQ (task.totalBytes.load(), 300000);
    EXPECT_FLOAT_EQ (task.progress.load(), 1.0f);
    EXPECT_EQ (task.destination.getFullPathName().toStdString(), destination.string());
    expectNoLeftovers();
}

TEST_F (Download, WithoutADeclaredLengthProgressStaysZero)
{
    Task task;
    bool progressStayedZero = true;
    task.start (at (secure.url ("/bytes?n=250000&declare=0")), juce::File (destination.string()));
    EXPECT_TRUE (t2test::runMessageLoopUntil ([&] {
        // Looked at on each poll and not just at the end, since a value that rose and fell back
        // would not show in the final one.
        progressStayedZero = progressStayedZero && task.progress.load() == 0.0f;
        return task.state.load() != Task::downloading;
    }, std::chrono::seconds (30)));
    EXPECT_EQ (task.state.load(), Task::finished);
    EXPECT_TRUE (progressStayedZero);
    // -1 stands for an unknown length, so there is no total to measure the received bytes against.
    EXPECT_EQ (task.totalBytes.load(), -1);
    EXPECT_TRUE (readFile (destination) == t2test::serverPattern (250000));
}

TEST_F (Download, FailuresLeaveTheDestinationUntouched)
{
    struct Case
    {
        const char* what;
        std::string url;
        // Compared as a prefix, so the task's message may go on with details.
        std::string failure;
    };
    // A body of 900 bytes where 1000 were declared is incomplete, and the two error statuses fail
    // although they carry a body. Plain http and a local file have messages of their own, while a
    // refused redirect and a failed connection share one.
    const Case cases[] = {
        { "incomplete", secure.url ("/declared?length=1000&send=900"), "Incomplete download" },
        { "not found", secure.url ("/status?code=404&body=gone"), "Download failed" },
        { "server error", secure.url ("/status?code=503&body=busy"), "Download failed" },
        { "plain http", plain.url ("/bytes?n=100"), "Download requires HTTPS" },
        { "redirect to plain http", secure.url ("/redirect?to=" + juce::URL::addEscapeChars (plain.url ("/bytes?n=100"), true).toStdString()), "Download cancelled or failed" },
        { "local file", "file:///etc/hostname", "Expected a network download URL" },
        { "no server", "https://127.0.0.1:1/x", "Download cancelled or failed" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // With an old file in place, a download that wrote straight to the destination or deleted
        // it first would be noticed.
        writeFile (destination, "previous installer");
        Task task;
        EXPECT_EQ (run (task, c.url), Task::failed);
        EXPECT_EQ (task.getFailureMessage().substr (0, c.failure.size()), c.failure) << task.getFailureMessage();
        EXPECT_EQ (readFile (destination), "previous installer");
        expectNoLeftovers();
    }

    // Plain http is refused before any connection is made, redirects included.
    const auto counts = performRequest ([this] { HttpRequest r; r.url = plain.url ("/requests"); return r; }());
    // The plain server's log lists the paths it was asked for. Neither the direct case nor the
    // redirected one may have left /bytes there.
    EXPECT_EQ (counts.body.find ("/bytes"), std::string::npos) << counts.body;
}

TEST_F (Download, AnUntrustedCertificateFailsTheDownload)
{
    // Takes back the trust given in SetUp. Server and kind of request stay the same as in the
    // passing tests, so the certificate is what makes the difference.
    setHttpTrustedCertificatesFile ({});
    Task task;
    EXPECT_EQ (run (task, secure.url ("/bytes?n=100")), Task::failed);
    EXPECT_FALSE (fs::exists (destination));
}

TEST_F (Download, StartingAgainCancelsTheRunningDownload)
{
    Task task;
    // 200 chunks of 1000 bytes, 20 ms apart, take about four seconds, which leaves time to start
    // again in the middle.
    task.start (at (secure.url ("/slowbytes?n=200000&chunk=1000&delay_ms=20")), juce::File (destination.string()));
    EXPECT_TRUE (t2test::runMessageLoopUntil ([&] { return task.bytesDownloaded.load() > 0; }, std::chrono::seconds (30)));
    const auto firstGeneration = task.getGeneration();

    // The second download uses the same task and destination. Data still arriving from the first
    // must not reach the file or the counter, so both have to show exactly 3000 bytes.
    EXPECT_EQ (run (task, secure.url ("/bytes?n=3000")), Task::finished);
    EXPECT_EQ (task.getGeneration(), firstGeneration + 1);
    EXPECT_TRUE (readFile (destination) == t2test::serverPattern (3000));
    EXPECT_EQ (task.bytesDownloaded.load(), 3000);
    expectNoLeftovers();
}

TEST_F (Download, DestroyingTheTaskCancelsItsDownload)
{
    {
        Task task;
        task.start (at (secure.url ("/slowbytes?n=200000&chunk=1000&delay_ms=20")), juce::File (destination.string()));
        EXPECT_TRUE (t2test::runMessageLoopUntil ([&] { return task.bytesDownloaded.load() > 0; }, std::chrono::seconds (30)));
        EXPECT_EQ (task.totalBytes.load(), 200000);
        // A value strictly between 0 and 1 shows that the transfer is still under way when the
        // block ends and destroys the task.
        EXPECT_GT (task.progress.load(), 0.0f);
        EXPECT_LT (task.progress.load(), 1.0f);
    }
    // The destination appears only with a complete download, so a cancelled one leaves neither
    // that file nor a temporary one.
    EXPECT_FALSE (fs::exists (destination));
    expectNoLeftovers();
}
} // namespace

} // namespace download_task_test
