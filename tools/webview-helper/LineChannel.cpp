/*
 * Splits what arrives on a socket into lines for a handler and writes whole lines back. A GLib
 * watch calls readable, which drains the socket through readAvailable; a piece without a line feed
 * waits in pending for the next read. End of file, a socket error and a failed send lead to close,
 * which calls onClosed.
 */
#include "tools/webview-helper/LineChannel.h"

#include "editor/webview/WebViewProtocol.h"

#include <glib-unix.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace t2helper
{
LineChannel::LineChannel (int fdToUse, std::function<void (std::string_view)> lineHandler, std::function<void()> closeHandler)
    : fd (fdToUse), onLine (std::move (lineHandler)), onClosed (std::move (closeHandler))
{
    const int flags = fcntl (fd, F_GETFL);
    fcntl (fd, F_SETFL, flags | O_NONBLOCK);
    watch = g_unix_fd_add (fd, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), &LineChannel::readable, this);
}

LineChannel::~LineChannel()
{
    if (watch != 0)
        g_source_remove (watch);
    ::close (fd);
}

gboolean LineChannel::readable (gint, GIOCondition, gpointer self)
{
    auto& channel = *static_cast<LineChannel*> (self);
    if (channel.readAvailable())
        return G_SOURCE_CONTINUE;

    // Returning G_SOURCE_REMOVE takes the source away, so close() must find no id to remove.
    channel.watch = 0;
    channel.close();
    return G_SOURCE_REMOVE;
}

bool LineChannel::readAvailable()
{
    char buffer[65536];

    for (;;)
    {
        const auto got = ::recv (fd, buffer, sizeof (buffer), 0);
        if (got == 0)
            return false;
        // Running out of data keeps the watch, while other errors end the channel. After EINTR the
        // watch fires again if data is left.
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;

        std::string_view chunk (buffer, static_cast<std::size_t> (got));
        while (! chunk.empty() && open)
        {
            const auto newline = chunk.find ('\n');
            const auto segment = chunk.substr (0, newline);

            if (! skippingLongLine)
            {
                // A line of exactly the maximum length still passes; one byte more drops what was
                // gathered and the rest up to the line feed.
                if (pending.size() + segment.size() > semacro::webview_protocol::maximumLineLength)
                {
                    pending.clear();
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
            if (! skippingLongLine && ! pending.empty())
            {
                std::string line;
                // Empties pending before the handler runs, so the next line starts from nothing.
                line.swap (pending);
                onLine (line);
            }
            skippingLongLine = false;
        }

        if (! open)
            return false;
    }
}

void LineChannel::send (std::string_view line)
{
    if (! open)
        return;

    std::string data (line);
    data += '\n';

    std::size_t written = 0;
    while (written < data.size())
    {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which ends
        // the process by default.
        const auto n = ::send (fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
        if (n > 0)
        {
            written += static_cast<std::size_t> (n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // The socket is non-blocking for the reader's sake, so a full send buffer is waited
            // out here.
            pollfd p { fd, POLLOUT, 0 };
            ::poll (&p, 1, -1);
            continue;
        }
        close();
        return;
    }
}

void LineChannel::close()
{
    if (! open)
        return;
    // Cleared before onClosed runs, so a send() from there returns at once.
    open = false;
    if (watch != 0)
    {
        g_source_remove (watch);
        watch = 0;
    }
    if (onClosed)
        onClosed();
}
} // namespace t2helper
