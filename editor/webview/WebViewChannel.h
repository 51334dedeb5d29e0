#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace semacro
{
/** The plug-in's end of the socket pair to the web view's helper. A reader thread splits what
    arrives into lines, parses each as JSON and hands the object to onMessage, in order; when the
    helper's end closes it calls onClosed once. A writer thread writes what send() queues, so no
    caller ever waits for the helper. The socket never raises SIGPIPE in the host.
    send() may be called from any thread; start() and close() from the owner's thread. The
    callbacks run on the reader thread and must not throw. */
class WebViewChannel
{
public:
    struct Callbacks
    {
        std::function<void (juce::var)> onMessage;
        std::function<void()> onClosed;
    };

    explicit WebViewChannel (Callbacks);
    ~WebViewChannel();
    WebViewChannel (const WebViewChannel&) = delete;
    WebViewChannel& operator= (const WebViewChannel&) = delete;

    /** Makes the socket pair; returns the helper's end (close-on-exec), or -1 on failure.
        The caller closes it once the helper has been started. */
    [[nodiscard]] int open();

    /** Starts the threads. */
    void start();

    /** Queues one line (without its line feed). Does nothing once closed. */
    void send (std::string line);

    /** Closes the socket in both directions (the helper sees the end of its input), stops and
        joins the threads. Lines still queued are dropped. */
    void close();

private:
    void readLoop();
    void writeLoop();

    Callbacks callbacks;
    int fd = -1;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::string> outgoing;
    bool closing = false, broken = false;
    std::thread reader, writer;
};
} // namespace semacro
