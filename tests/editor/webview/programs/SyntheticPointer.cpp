/*
 * Sends made-up mouse and key events to the X server over its own connection. The constructor
 * looks for XTEST once, and without it clickAt and key do nothing.
 */
#include "tests/editor/webview/programs/SyntheticPointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace t2test
{
SyntheticPointer::SyntheticPointer()
{
    display = XOpenDisplay (nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    // XTEST is queried only on an open display.
    available = display != nullptr && XTestQueryExtension (display, &event, &error, &major, &minor);
}

SyntheticPointer::~SyntheticPointer()
{
    if (display != nullptr)
        XCloseDisplay (display);
}

void SyntheticPointer::clickAt (int rootX, int rootY)
{
    if (! available)
        return;
    XTestFakeMotionEvent (display, DefaultScreen (display), rootX, rootY, CurrentTime);
    XTestFakeButtonEvent (display, 1, True, CurrentTime);
    XTestFakeButtonEvent (display, 1, False, CurrentTime);
    // Xlib buffers requests; without the flush the click could stay in this process.
    XFlush (display);
}
void SyntheticPointer::key (unsigned long keySymbol, bool press)
{
    if (! available)
        return;
    const auto code = XKeysymToKeycode (display, static_cast<KeySym> (keySymbol));
    XTestFakeKeyEvent (display, code, press ? True : False, CurrentTime);
    XFlush (display);
}
} // namespace t2test
