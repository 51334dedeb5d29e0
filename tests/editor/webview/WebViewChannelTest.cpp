/*
 * Runs a WebViewChannel against a plain socket that plays the helper's part. Text written to the
 * helper's end must come out as parsed messages, one for each line that holds an object, and text
 * sent on the channel must arrive as whole lines. The channel is opened, then started, then used.
 * The second case covers closing from this side and a helper that has already gone.
 */
#include "editor/webview/WebViewChannel.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace web_view_channel_test
{

namespace
{
using semacro::WebViewChannel;

// Collects what the channel's callbacks deliver. They run while the test thread sleeps, hence the
// mutex around the list and the atomic flag.
struct Received
{
    std::mutex lock;
    std::vector<juce::var> messages;
    std::atomic<bool> closed { false };

    size_t count()
    {
        const std::lock_guard guard (lock);
        return messages.size();
    }
};

bool waitFor (const std::function<bool()>& condition)
{
    // Ten seconds is the limit, not the usual wait: the condition is tried about every 2 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

void writeAll (int fd, const std::string& text)
{
    ASSERT_EQ (::send (fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t> (text.size()));
}

TEST (WebViewChannel, DeliversEachLineInOrderAndSkipsWhatIsNotAnObject)
{
    // Declared before the channel, so it is destroyed after the channel whose callbacks refer to
    // it.
    Received received;
    WebViewChannel channel ({ [&] (juce::var m) { const std::lock_guard g (received.lock); received.messages.push_back (m); },
                              [&] { received.closed = true; } });
    const int helper = channel.open();
    ASSERT_GE (helper, 0);
    channel.start();

    // Lines split across writes, several lines in one write, and lines to skip.
    writeAll (helper, "{\"type\": \"a\", \"n\"");
    // Of the seven lines in these three writes, the array, the plain text and the empty line are
    // dropped, which leaves four. The \n inside "text" is a JSON escape and does not end its line.
    writeAll (helper, ": 1}\n{\"type\": \"b\"}\n[1, 2]\nnot json\n\n{\"type\": \"c\", \"text\": \"x\\ny\"}\n{\"type\"");
    writeAll (helper, ": \"d\"}\n");

    ASSERT_TRUE (waitFor ([&] { return received.count() >= 4; }));
    {
        const std::lock_guard guard (received.lock);
        ASSERT_EQ (received.messages.size(), 4u);
        EXPECT_EQ (received.messages[0]["type"].toString(), "a");
        EXPECT_EQ (static_cast<int> (received.messages[0]["n"]), 1);
        EXPECT_EQ (received.messages[1]["type"].toString(), "b");
        EXPECT_EQ (received.messages[2]["text"].toString(), "x\ny");
        EXPECT_EQ (received.messages[3]["type"].toString(), "d");
    }

    // What the view sends arrives whole, one line each, from any thread.
    std::thread other ([&] { channel.send ("{\"from\": \"thread\"}"); });
    // Joining before the next send fixes the order of the two lines.
    other.join();
    channel.send ("{\"from\": \"owner\"}");
    std::string got;
    char c;
    while (std::count (got.begin(), got.end(), '\n') < 2 && ::recv (helper, &c, 1, 0) == 1)
        got += c;
    EXPECT_EQ (got, "{\"from\": \"thread\"}\n{\"from\": \"owner\"}\n");

    // The helper's end closing ends the channel once.
    ::close (helper);
    EXPECT_TRUE (waitFor ([&] { return received.closed.load(); }));
    // Closing and sending after the channel has ended must both be harmless.
    channel.close();
    channel.send ("{\"ignored\": true}");
}

TEST (WebViewChannel, ClosingTellsTheHelperAndNeverRaisesSigpipe)
{
    Received received;
    WebViewChannel channel ({ [] (juce::var) {}, [&] { received.closed = true; } });
    const int helper = channel.open();
    ASSERT_GE (helper, 0);
    channel.start();

    channel.close();
    char c;
    EXPECT_EQ (::recv (helper, &c, 1, 0), 0); // the end of its input
    EXPECT_TRUE (received.closed.load());
    ::close (helper);

    // A helper that has gone: sending must not end the process.
    WebViewChannel orphan ({ [] (juce::var) {}, [] {} });
    const int gone = orphan.open();
    orphan.start();
    ::close (gone);
    // Writing to a socket whose peer has closed raises SIGPIPE by default, which would end this
    // process. Getting past the loop is the check.
    for (int i = 0; i < 100; ++i)
        orphan.send (std::string (4096, 'x'));
    orphan.close();
}
} // namespace

} // namespace web_view_channel_test
