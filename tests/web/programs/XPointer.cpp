/*
 * Moves and presses the X server's pointer by queueing one synthetic XTEST event per call and
 * flushing it, or does nothing when the constructor found no usable display.
 */
#include "tests/web/programs/XPointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace t2test
{
XPointer::XPointer()
{
    display = XOpenDisplay (nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    available = display != nullptr && XTestQueryExtension (display, &event, &error, &major, &minor);
}

XPointer::~XPointer()
{
    // The display can be open while available is false, so the pointer itself decides.
    if (display != nullptr)
        XCloseDisplay (display);
}

void XPointer::moveTo (int rootX, int rootY)
{
    if (! available)
        return;
    XTestFakeMotionEvent (display, DefaultScreen (display), rootX, rootY, CurrentTime);
    XFlush (display);
}

void XPointer::press()
{
    if (! available)
        return;
    XTestFakeButtonEvent (display, 1, True, CurrentTime);
    XFlush (display);
}

void XPointer::release()
{
    if (! available)
        return;
    XTestFakeButtonEvent (display, 1, False, CurrentTime);
    XFlush (display);
}
} // namespace t2test
