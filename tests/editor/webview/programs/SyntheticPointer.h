#pragma once

// Xlib's macros would clash with GoogleTest, so this header names no X type.
struct _XDisplay;

namespace t2test
{
/** Moves the real pointer of the X server and clicks, through the XTEST extension, as a person
    with a mouse would. Used on one thread. */
class SyntheticPointer
{
public:
    SyntheticPointer();
    ~SyntheticPointer();
    SyntheticPointer (const SyntheticPointer&) = delete;
    SyntheticPointer& operator= (const SyntheticPointer&) = delete;

    /** Whether the X server offers XTEST. */
    [[nodiscard]] bool isAvailable() const noexcept { return available; }

    /** A left click at a point of the root window. */
    void clickAt (int rootX, int rootY);

    /** Presses (or releases) the key of an X key symbol (XK_Escape, XK_a ...) as the keyboard
        would; a press without a release in between is the key's repeat. */
    void key (unsigned long keySymbol, bool press);

private:
    _XDisplay* display = nullptr;
    bool available = false;
};
} // namespace t2test
