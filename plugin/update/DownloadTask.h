#pragma once

#include "runtime/events/Broadcaster.h"
#include "runtime/http/Address.h"
#include "runtime/threads/AsyncTask.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace http::download
{
/** Downloads one file in the background over HTTPS (certificates checked) and publishes its
    progress. The file is written through an atomic output file, so the destination is only
    ever replaced by a complete download; a failed or cancelled one leaves it untouched.

    Owned and started on the message thread. The monitor job runs on the task's one-worker
    pool, the transfer on a thread of its own; progress crosses over through the atomics and
    `changed` (at most one notification per 20 ms while downloading, plus the final one). */
class Task
{
public:
    enum State : int
    {
        idle = 0,
        downloading = 1,
        finished = 2,
        failed = 3 // failed or cancelled
    };

    Task();
    /** Cancels a running download and waits until it has wound down. */
    ~Task();

    Task (const Task&) = delete;
    Task& operator= (const Task&) = delete;

    /** Cancels a running download and waits for it to wind down (blocking the calling thread
        for up to a monitor period and the transfer's cancellation), then queues the download of
        the address (its url; an https address is required, redirects included) to the file. */
    void start (const Address& address, const juce::File& file);

    /** Why the last download failed ("Download failed" for an answer that is not 2xx,
        "Incomplete download", ...); empty while one runs and after a success. */
    [[nodiscard]] std::string getFailureMessage() const;

    /** How many downloads have been started; tells one finished download from the next. */
    [[nodiscard]] std::uint64_t getGeneration() const noexcept { return generation.load (std::memory_order_acquire); }

    /** The file the last download was started for. Message thread. */
    juce::File destination;
    core::events::Broadcaster changed;

    std::atomic<std::int64_t> bytesDownloaded { 0 };
    /** The declared length; -1 while downloading an answer that declares none. */
    std::atomic<std::int64_t> totalBytes { 0 };
    /** 0 to 1; stays 0 without a declared length. */
    std::atomic<float> progress { 0.0f };
    std::atomic<int> state { idle };
    /** Cleared to ask a running download to stop. */
    std::atomic<bool> keepGoing { false };

    struct Transfer;

private:
    void monitor (const Address& address, const std::string& path);
    void setFailureMessage (std::string text);

    core::threads::AsyncTask task;
    std::atomic<std::uint64_t> generation { 0 };
    mutable std::mutex failureMutex;
    std::string failureMessage;
};
} // namespace http::download
