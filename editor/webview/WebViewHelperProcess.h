#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <sys/types.h>

namespace semacro
{
/** The web view's helper process: started with posix_spawn (an exec, never a bare fork inside
    the host), given one end of the channel as descriptor 3 and nothing else of the host's, and
    reaped when it ends. The helper also ends by itself when its parent thread dies, so it should
    be started from a thread that lives as long as the view (the message thread).
    Used on the message thread; the object is not shared between threads. */
class WebViewHelperProcess
{
public:
    WebViewHelperProcess() = default;
    ~WebViewHelperProcess();
    WebViewHelperProcess (const WebViewHelperProcess&) = delete;
    WebViewHelperProcess& operator= (const WebViewHelperProcess&) = delete;

    /** Starts the helper with the given end of the channel. Returns an empty text on success,
        else why it could not start. */
    [[nodiscard]] juce::String start (const juce::File& executable, int channelFd);

    /** Waits up to the timeout for the helper to end, then kills it, and reaps it. Returns
        whether it ended by itself in time (true also when nothing was running). */
    bool finish (std::chrono::milliseconds timeout);

    [[nodiscard]] pid_t processId() const noexcept { return pid; }

    /** Where the helper is installed: beside the binary of the module this code is linked into
        (the plug-in's shared object, or the executable of a program). */
    [[nodiscard]] static juce::File defaultExecutable();

private:
    pid_t pid = -1;
    int pidfd = -1;
};
} // namespace semacro
