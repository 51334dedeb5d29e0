#pragma once

namespace semacro
{
/** Ignores X protocol errors while it exists. The embedded page's window belongs to the helper,
    so it can vanish at any time (the helper crashed or was killed); telling JUCE's embedding
    component to let go of it then raises errors that Xlib's default handler would answer by
    ending the host. Libx11 is the one JUCE already loaded; without it the trap does nothing.
    Message thread only (X errors are delivered on the thread that makes the calls). */
class XErrorTrap
{
public:
    XErrorTrap();
    ~XErrorTrap();
    XErrorTrap (const XErrorTrap&) = delete;
    XErrorTrap& operator= (const XErrorTrap&) = delete;

private:
    void* previous = nullptr;
    bool installed = false;
};
} // namespace semacro
