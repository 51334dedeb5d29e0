#pragma once

#include <chrono>
#include <string>

namespace core::presets
{
/** An exclusive advisory lock (flock) on a folder, shared with every other process that locks
    the same folder this way: the read-modify-write of a file in it by one plug-in process
    cannot interleave with another's. Within one process the callers serialise with a mutex of
    their own first (two locks of one process on one folder would also exclude each other).

    The folder is opened read-only, so the lock needs no write access and creates nothing. While
    another process holds the lock the constructor tries again every 10 ms until the timeout.
    When the folder cannot be opened or the file system offers no such locks (ENOLCK on some
    network folders, for instance) the lock is not taken and `state` says so; the caller decides
    whether to go on without it.

    The lock is released when the object goes. One object belongs to one thread. */
class FolderLock
{
public:
    enum class State
    {
        locked,
        /** Another process held the lock for the whole timeout. */
        busy,
        /** The folder could not be opened or locked for another reason; see `failure`. */
        unavailable
    };

    static constexpr std::chrono::milliseconds retryInterval { 10 };
    static constexpr std::chrono::milliseconds defaultTimeout { 2000 };

    explicit FolderLock (const std::string& folder, std::chrono::milliseconds timeout = defaultTimeout);
    ~FolderLock();

    FolderLock (const FolderLock&) = delete;
    FolderLock& operator= (const FolderLock&) = delete;

    [[nodiscard]] State state() const noexcept { return lockState; }
    /** Why the lock is unavailable: the failing step and the system's error text. */
    [[nodiscard]] const std::string& failure() const noexcept { return failureText; }

private:
    int descriptor = -1;
    State lockState = State::unavailable;
    std::string failureText;
};
} // namespace core::presets
