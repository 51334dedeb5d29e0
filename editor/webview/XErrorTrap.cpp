/*
 * Swaps Xlib's process-wide error handler for one that does nothing, and puts the earlier one back
 * on destruction. Nested traps must therefore end in the reverse order of their creation.
 */
#include "editor/webview/XErrorTrap.h"

#include <X11/Xlib.h>

#include <dlfcn.h>

namespace semacro
{
namespace
{
using SetErrorHandler = XErrorHandler (*) (XErrorHandler);

// Xlib ignores the returned value; returning at all is what keeps the process alive.
int ignoreError (Display*, XErrorEvent*)
{
    return 0;
}

SetErrorHandler setErrorHandler()
{
    // Only a library that is loaded already: JUCE opens libX11 itself.
    static const SetErrorHandler function = [] {
        void* library = dlopen ("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
        return library != nullptr ? reinterpret_cast<SetErrorHandler> (dlsym (library, "XSetErrorHandler")) : nullptr;
    }();
    return function;
}
} // namespace

XErrorTrap::XErrorTrap()
{
    if (auto set = setErrorHandler())
    {
        previous = reinterpret_cast<void*> (set (&ignoreError));
        installed = true;
    }
}

XErrorTrap::~XErrorTrap()
{
    if (installed)
        setErrorHandler() (reinterpret_cast<XErrorHandler> (previous));
}
} // namespace semacro
