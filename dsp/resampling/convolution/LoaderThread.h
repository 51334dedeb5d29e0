#pragma once

#include "runtime/threads/Thread.h"

#include <memory>
#include <mutex>
#include <vector>

namespace core::dsp::convolution_loading
{
/** Something the loader thread serves: `loadStep` runs every pass, under the loader's mutex. */
class Client
{
public:
    virtual ~Client() = default;

    /** The periodic work: decode queued requests, free retired convolvers, build new ones. Must
        not throw (the loader logs and carries on if it does). */
    virtual void loadStep() = 0;
};

/** The background thread that decodes, resamples and partitions impulse responses for the
    convolutions registered with it, so the audio thread never does. Every 2 ms it runs the load
    step of every client in registration order with `mutex` held; preparation and client
    registration take the same mutex, so they never overlap a load step.

    The owner (the processor, the first edition's engine) creates it with `startLoaderThread`
    and destroys it after its clients. The audio thread never touches it. */
class LoaderThread : private soda::Thread
{
public:
    /** The request-ring size each client gets (a power of two). */
    static constexpr int capacity = 64;
    /** Milliseconds between the end of one pass and the start of the next. */
    static constexpr int pollMilliseconds = 2;

    LoaderThread();
    ~LoaderThread() override;

    /** Starts the thread; false when the system cannot create one. */
    [[nodiscard]] bool startThread();
    /** Ends the thread after its current pass and waits for it. */
    void stopThread();

    /** Registers and unregisters a client, under `mutex`; the others keep their order. */
    void addClient (Client& client);
    void removeClient (Client& client) noexcept;

    /** The mutex held during every pass; clients take it for work that must not overlap one. */
    [[nodiscard]] std::mutex& getMutex() noexcept { return mutex; }

    [[nodiscard]] bool isThreadRunning() const noexcept { return isRunning(); }

private:
    friend void startLoaderThread (std::unique_ptr<LoaderThread>& owner);

    void run() override;

    std::mutex mutex;
    std::vector<Client*> clients;
    bool failureLogged = false;
};

/** Creates a loader, starts it and stores it in `owner`. A loader that was there is stopped first
    and hands its clients over to the new one, then is destroyed. Throws std::system_error when no
    thread can be created (the owner's loader is then unchanged, still running). */
void startLoaderThread (std::unique_ptr<LoaderThread>& owner);
} // namespace core::dsp::convolution_loading
