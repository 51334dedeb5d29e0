/*
 * Plays the source side of a drag using raw X11 client messages. enter() picks the target that
 * moveTo(), leave() and drop() then address, so it has to come first. Replies and data requests
 * sit in the queue until poll() drains it and updates the state the header's accessors report.
 * Check isOpen() before anything else, because a failed connection leaves the display null and the
 * atoms unset.
 */
#include "tests/editor/webview/programs/XdndSource.h"

#include <X11/Xlib.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstring>

namespace t2test
{
namespace
{
constexpr long xdndVersion = 5;

int ignoreError (Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

void XdndSource::ignoreXErrorsInThisProcess()
{
    // Xlib keeps one handler per process, so this also covers connections opened by other code.
    XSetErrorHandler (&ignoreError);
}

XdndSource::XdndSource (std::string fileUri) : uriList (std::move (fileUri) + "\r\n")
{
    display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return;

    // Never mapped, this window only gives the target an address for its replies and an owner for
    // the selection.
    source = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1, 1, 0, 0, 0);
    aware = XInternAtom (display, "XdndAware", False);
    enterAtom = XInternAtom (display, "XdndEnter", False);
    position = XInternAtom (display, "XdndPosition", False);
    status = XInternAtom (display, "XdndStatus", False);
    leaveAtom = XInternAtom (display, "XdndLeave", False);
    dropAtom = XInternAtom (display, "XdndDrop", False);
    finishedAtom = XInternAtom (display, "XdndFinished", False);
    selection = XInternAtom (display, "XdndSelection", False);
    actionCopy = XInternAtom (display, "XdndActionCopy", False);
    uriListType = XInternAtom (display, "text/uri-list", False);
    XFlush (display);
}

XdndSource::~XdndSource()
{
    if (display == nullptr)
        return;
    XDestroyWindow (display, source);
    XCloseDisplay (display);
}

bool XdndSource::isAware (Window window) const
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // A missing property still returns Success, with type None and count 0, hence the extra type
    // and count tests.
    const bool ok = XGetWindowProperty (display, window, aware, 0, 1, False, XA_ATOM, &type, &format, &count, &remaining, &data) == Success
                    && type == XA_ATOM && count == 1;
    if (data != nullptr)
        XFree (data);
    return ok;
}

bool XdndSource::rootPosition (Window window, int& x, int& y) const
{
    // Translating the window's own origin (0, 0) gives its place on the root; the call returns 0
    // when the two are on different screens.
    Window child = 0;
    return XTranslateCoordinates (display, window, DefaultRootWindow (display), 0, 0, &x, &y, &child) != 0;
}

void XdndSource::sendToTarget (Atom type, long l1, long l2, long l3, long l4)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    // The first slot names the source window, which is where the target sends its answers.
    event.xclient.data.l[0] = static_cast<long> (source);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent (display, target, False, NoEventMask, &event);
    XFlush (display);
}

void XdndSource::enter (Window window)
{
    target = window;
    statuses = 0;
    accepted = finished = dataRequested = false;
    // Owning the selection is what routes the target's later data request to this window.
    XSetSelectionOwner (display, selection, source, CurrentTime);
    // The version goes in the top byte, so 5 becomes 0x05000000; the clear low bit says the
    // offered types all fit in this message.
    sendToTarget (enterAtom, xdndVersion << 24, static_cast<long> (uriListType), 0, 0);
}

void XdndSource::moveTo (int rootX, int rootY)
{
    // x takes the high 16 bits and y the low 16, so (100, 50) packs to 0x00640032. The mask stops
    // a negative y from overwriting x.
    sendToTarget (position, 0, (static_cast<long> (rootX) << 16) | (rootY & 0xffff), CurrentTime, static_cast<long> (actionCopy));
}

void XdndSource::leave()
{
    sendToTarget (leaveAtom, 0, 0, 0, 0);
}

void XdndSource::drop()
{
    sendToTarget (dropAtom, 0, CurrentTime, 0, 0);
}

void XdndSource::poll()
{
    // XNextEvent blocks on an empty queue, so XPending guards each call.
    while (XPending (display) > 0)
    {
        XEvent event;
        XNextEvent (display, &event);

        if (event.type == ClientMessage && event.xclient.message_type == status)
        {
            ++statuses;
            // Bit 0 is the target's yes or no; the latest status replaces earlier ones.
            accepted = (event.xclient.data.l[1] & 1) != 0;
        }
        else if (event.type == ClientMessage && event.xclient.message_type == finishedAtom)
        {
            finished = true;
        }
        else if (event.type == SelectionRequest && event.xselectionrequest.selection == selection)
        {
            const auto& request = event.xselectionrequest;
            dataRequested = true;

            XEvent reply {};
            reply.xselection.type = SelectionNotify;
            reply.xselection.display = display;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.time = request.time;
            // None tells the requestor the conversion was refused, and stays unless the data is
            // written below.
            reply.xselection.property = None;

            if (request.target == uriListType && request.property != None)
            {
                // The property must be written before the notify goes out, since the target reads
                // it on receiving that event.
                XChangeProperty (display, request.requestor, request.property, uriListType, 8, PropModeReplace,
                                 reinterpret_cast<const unsigned char*> (uriList.data()), static_cast<int> (uriList.size()));
                reply.xselection.property = request.property;
            }
            XSendEvent (display, request.requestor, False, NoEventMask, &reply);
            XFlush (display);
        }
    }
}
} // namespace t2test
