#pragma once

// Xlib's macros would clash with GoogleTest, so this header names no X type.
struct _XDisplay;

namespace t2test
{
/** The real pointer of the X server, moved and pressed through the XTEST extension as a person
    with a mouse would: presses, drags, clicks and double clicks. Used on one thread. */
class XPointer
{
public:
    XPointer();
    ~XPointer();
    XPointer (const XPointer&) = delete;
    XPointer& operator= (const XPointer&) = delete;

    [[nodiscard]] bool isAvailable() const noexcept { return available; }

    void moveTo (int rootX, int rootY);
    void press();
    void release();

private:
    _XDisplay* display = nullptr;
    bool available = false;
};
} // namespace t2test
