#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <glib.h>

namespace t2helper
{
/** The helper's end of the socket to the plug-in: reads lines on the GLib main loop and writes
    whole lines. Lines longer than the protocol's limit are skipped. When the plug-in closes its
    end (or the socket fails) onClosed runs once; sending after that does nothing.
    Used on the main thread only. */
class LineChannel
{
public:
    LineChannel (int fd, std::function<void (std::string_view)> onLine, std::function<void()> onClosed);
    ~LineChannel();
    LineChannel (const LineChannel&) = delete;
    LineChannel& operator= (const LineChannel&) = delete;

    /** Writes the line and its line feed, blocking until all is written. */
    void send (std::string_view line);

    [[nodiscard]] bool isOpen() const noexcept { return open; }

private:
    static gboolean readable (gint fd, GIOCondition condition, gpointer self);
    bool readAvailable();
    void close();

    int fd;
    std::function<void (std::string_view)> onLine;
    std::function<void()> onClosed;
    std::string pending;
    bool skippingLongLine = false;
    bool open = true;
    guint watch = 0;
};
} // namespace t2helper
