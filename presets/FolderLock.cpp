/*
 * Takes an exclusive flock on a folder by polling without blocking until a deadline, and releases
 * it on destruction. The constructor does not report failure by throwing; it leaves one of three
 * states, which the caller must check before relying on the lock.
 */
#include "presets/FolderLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace core::presets
{
FolderLock::FolderLock (const std::string& folder, std::chrono::milliseconds timeout)
{
    if (folder.find ('\0') != std::string::npos)
    {
        failureText = "Cannot open " + folder + ": the path holds a NUL byte";
        return;
    }
    do
        descriptor = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
    {
        failureText = "Cannot open " + folder + ": " + std::strerror (errno);
        return;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (::flock (descriptor, LOCK_EX | LOCK_NB) == 0)
        {
            lockState = State::locked;
            return;
        }
        // errno is copied at once because later calls may overwrite it.
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error != EWOULDBLOCK)
        {
            failureText = "Cannot lock " + folder + ": " + std::strerror (error);
            break;
        }
        // The deadline is tested after an attempt, so even a zero timeout tries once.
        if (std::chrono::steady_clock::now() >= deadline)
        {
            lockState = State::busy;
            break;
        }
        std::this_thread::sleep_for (retryInterval);
    }
    ::close (descriptor);
    // Marks that nothing is held, so the destructor neither unlocks nor closes again.
    descriptor = -1;
}

FolderLock::~FolderLock()
{
    if (descriptor >= 0)
    {
        ::flock (descriptor, LOCK_UN);
        ::close (descriptor);
    }
}
} // namespace core::presets
