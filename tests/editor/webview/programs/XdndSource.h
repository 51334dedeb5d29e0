#pragma once

#include <string>

// Xlib's macros (None, Bool, ...) would clash with GoogleTest, so this header names X types by
// their plain forms.
struct _XDisplay;

namespace t2test
{
/** A file drag source that speaks the XDND protocol (version 5) on a connection of its own, as a
    file manager would: it enters a target window, moves over it, leaves or drops, and serves the
    dragged file's URI list when the target asks for it. The caller pumps it with poll() while it
    waits. Used on one thread. */
class XdndSource
{
public:
    explicit XdndSource (std::string fileUri);
    ~XdndSource();
    XdndSource (const XdndSource&) = delete;
    XdndSource& operator= (const XdndSource&) = delete;

    /** A JUCE program that is not a JUCE application keeps Xlib's default error handler, which
        ends the process on any X error (JUCE's own windows raise some when no window manager
        runs); this installs one that ignores them, as JUCE applications have. */
    static void ignoreXErrorsInThisProcess();

    [[nodiscard]] bool isOpen() const noexcept { return display != nullptr; }

    /** Whether the window says it takes XDND drops. */
    using Window = unsigned long;

    [[nodiscard]] bool isAware (Window target) const;

    /** The window's position on the root window. */
    [[nodiscard]] bool rootPosition (Window target, int& x, int& y) const;

    void enter (Window target);
    void moveTo (int rootX, int rootY);
    void leave();
    void drop();

    /** Handles what the target sent so far; call it while waiting. */
    void poll();

    [[nodiscard]] int statusCount() const noexcept { return statuses; }
    [[nodiscard]] bool lastStatusAccepted() const noexcept { return accepted; }
    [[nodiscard]] bool isFinished() const noexcept { return finished; }
    [[nodiscard]] bool wasDataRequested() const noexcept { return dataRequested; }

private:
    using Atom = unsigned long;
    void sendToTarget (Atom type, long l1, long l2, long l3, long l4);

    std::string uriList;
    _XDisplay* display = nullptr;
    Window source = 0, target = 0;
    Atom aware, enterAtom, position, status, leaveAtom, dropAtom, finishedAtom, selection, actionCopy, uriListType;
    int statuses = 0;
    bool accepted = false, finished = false, dataRequested = false;
};
} // namespace t2test
