/*
 * Carries newline-ended messages over a Unix stream socket pair, with one thread for each
 * direction. Outgoing lines pass through a queue guarded by the mutex, while incoming bytes are
 * cut into lines and parsed on the reader thread. The order is open(), then start(), then close(),
 * which ends both loops and joins them before the descriptor is released.
 */
#include "editor/webview/WebViewChannel.h"

#include "editor/webview/BridgeJson.h"
#include "editor/webview/WebViewProtocol.h"

#include <cerrno>
#include <string>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace semacro
{
namespace
{
void nameThisThread (const char* name)
{
    // The OS keeps 15 bytes of a thread's name.
    const std::string shortName = std::string (name).substr (0, 15);
    // A name over the limit would be refused outright, not shortened, hence the cut beforehand.
    pthread_setname_np (pthread_self(), shortName.c_str());
}
} // namespace

WebViewChannel::WebViewChannel (Callbacks callbacksToUse) : callbacks (std::move (callbacksToUse)) {}

WebViewChannel::~WebViewChannel()
{
    close();
}

int WebViewChannel::open()
{
    jassert (fd < 0);
    int ends[2];
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
    fd = ends[0];
    return ends[1];
}

void WebViewChannel::start()
{
    jassert (fd >= 0 && ! reader.joinable());
    reader = std::thread ([this] { readLoop(); });
    writer = std::thread ([this] { writeLoop(); });
}

void WebViewChannel::send (std::string line)
{
    {
        const std::lock_guard guard (lock);
        // Once the writer has given up, dropping lines here keeps the queue from growing with
        // nobody to drain it.
        if (closing || broken || fd < 0)
            return;
        line += '\n';
        outgoing.push_back (std::move (line));
    }
    wake.notify_one();
}

void WebViewChannel::close()
{
    {
        const std::lock_guard guard (lock);
        if (closing)
            return;
        // Set under the lock so the writer can't miss it between testing its condition and going
        // to sleep.
        closing = true;
        outgoing.clear();
    }
    wake.notify_one();

    if (fd >= 0)
        ::shutdown (fd, SHUT_RDWR); // wakes the reader and tells the helper to end

    // The reader still calls onClosed during this join, so that callback must not wait for the
    // thread that is closing.
    if (reader.joinable())
        reader.join();
    if (writer.joinable())
        writer.join();

    // Released only after both joins: the number could otherwise be reused while a loop still
    // reads or writes it.
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}

void WebViewChannel::readLoop()
{
    nameThisThread ("Tessel2 web view reader");
    try
    {
        // Holds an unfinished line across reads: after `{}\n{` arrives, `{}` is parsed and `{`
        // stays here for the next chunk.
        std::string pending;
        bool skippingLongLine = false;
        std::vector<char> buffer (1 << 16);

        for (;;)
        {
            const auto got = ::recv (fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;

            std::string_view chunk (buffer.data(), static_cast<std::size_t> (got));
            while (! chunk.empty())
            {
                const auto newline = chunk.find ('\n');
                const auto segment = chunk.substr (0, newline);

                if (! skippingLongLine)
                {
                    // An overlong line is discarded up to its line feed, which bounds memory and
                    // lets the following line be read normally.
                    if (pending.size() + segment.size() > webview_protocol::maximumLineLength)
                    {
                        pending.clear();
                        pending.shrink_to_fit();
                        skippingLongLine = true;
                    }
                    else
                    {
                        pending.append (segment);
                    }
                }

                if (newline == std::string_view::npos)
                    break;
                chunk.remove_prefix (newline + 1);

                // Lines that aren't valid JSON, or whose value isn't an object, are dropped
                // silently.
                if (! skippingLongLine)
                    if (auto message = BridgeJson::parse (pending); message.has_value() && message->getDynamicObject() != nullptr)
                        callbacks.onMessage (std::move (*message));

                pending.clear();
                skippingLongLine = false;
            }
        }
    }
    catch (...)
    {
        // Out of memory or a failing callback: the channel ends as if the helper had gone.
    }

    try
    {
        // Reached after end of stream, a read error or an exception, including when close() shut
        // the socket down.
        callbacks.onClosed();
    }
    catch (...)
    {
    }
}

void WebViewChannel::writeLoop()
{
    nameThisThread ("Tessel2 web view writer");
    try
    {
        for (;;)
        {
            std::string line;
            {
                std::unique_lock guard (lock);
                wake.wait (guard, [this] { return closing || ! outgoing.empty(); });
                if (closing)
                    return;
                line = std::move (outgoing.front());
                outgoing.pop_front();
            }

            std::size_t written = 0;
            // A stream socket may accept only part of a line: if 4 of 10 bytes go out, the next
            // pass sends the remaining 6.
            while (written < line.size())
            {
                const auto n = ::send (fd, line.data() + written, line.size() - written, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                {
                    // The helper has gone; the reader reports it. Nothing is queued any more.
                    const std::lock_guard guard (lock);
                    broken = true;
                    outgoing.clear();
                    return;
                }
                written += static_cast<std::size_t> (n);
            }
        }
    }
    catch (...)
    {
    }
}
} // namespace semacro
