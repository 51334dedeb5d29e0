/*
 * Runs the registered clients' load steps on a background thread and can move those clients to a
 * replacement thread. One mutex guards the client list and is held for a whole pass, but released
 * during the wait so that registration can get in.
 */
#include "dsp/resampling/convolution/LoaderThread.h"

#include "runtime/core/UncaughtExceptions.h"

#include <algorithm>
#include <system_error>

namespace core::dsp::convolution_loading
{
LoaderThread::LoaderThread()
    : soda::Thread ("Convolution loader")
{
}

LoaderThread::~LoaderThread()
{
    // Must happen here, while `mutex` and `clients`, which run uses, still exist.
    stopThread();
}

bool LoaderThread::startThread()
{
    return start (true);
}

void LoaderThread::stopThread()
{
    stop();
}

void LoaderThread::addClient (Client& client)
{
    const std::scoped_lock lock (mutex);
    clients.push_back (&client);
}

void LoaderThread::removeClient (Client& client) noexcept
{
    // Waits out a running pass, so the client may be destroyed afterwards; calling this from
    // inside loadStep would deadlock.
    const std::scoped_lock lock (mutex);
    std::erase (clients, &client);
}

void LoaderThread::run()
{
    while (! threadShouldExit())
    {
        {
            const std::scoped_lock lock (mutex);
            for (auto* client : clients)
                core::invokeCatching ("the convolution loader", [client] { client->loadStep(); }, &failureLogged);
        }
        wait (pollMilliseconds);
    }
}

void startLoaderThread (std::unique_ptr<LoaderThread>& owner)
{
    auto next = std::make_unique<LoaderThread>();
    if (owner != nullptr)
    {
        // The previous loader's clients would otherwise never be served again.
        owner->stopThread();
        // Taken only after the stop, which waits for a pass that itself needs this mutex.
        const std::scoped_lock lock (owner->mutex);
        next->clients = std::move (owner->clients);
        owner->clients.clear();
    }

    if (! next->startThread())
    {
        if (owner != nullptr)
        {
            const std::scoped_lock lock (owner->mutex);
            owner->clients = std::move (next->clients);
            (void) owner->startThread();
        }
        throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again),
                                 "Cannot start the convolution loader");
    }
    owner = std::move (next);
}
} // namespace core::dsp::convolution_loading
