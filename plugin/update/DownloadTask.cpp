/*
 * Runs one download at a time for a Task and reports how it goes. start queues monitor on the
 * task's pool; monitor spawns a thread for runTransfer, which streams the answer through a
 * FileWriter into an atomic output file. The two threads share a Transfer, whose counters monitor
 * copies into the Task's atomics every 20 ms. Stopping runs the other way: clearing keepGoing
 * makes monitor set the transfer's cancel flag, join the thread and only then publish the final
 * state.
 */
#include "plugin/update/DownloadTask.h"

#include "runtime/files/AtomicOutputFile.h"
#include "runtime/http/HttpClient.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace http::download
{
/** One download, shared by the monitor job and the transfer thread. */
struct Task::Transfer
{
    Address address;
    std::string destinationPath;
    // Set by monitor; read by FileWriter between blocks and handed to the HTTP client as its
    // cancel flag.
    std::atomic<bool> cancel { false };
    std::atomic<bool> finished { false };
    std::atomic<std::int64_t> byteCount { 0 };
    // Stays -1 until an accepted answer arrives, and a negative length means that no size was
    // declared.
    std::atomic<std::int64_t> totalLength { -1 };
    // Written by the transfer thread before it sets `finished`, read after that or after the
    // thread has been joined.
    bool failed = true;
    std::string failure;
    std::thread thread;
};

namespace
{
/** Writes the answer to the destination's temporary file as it arrives. A refusal is kept in
    `failure` and stops the transfer. */
class FileWriter final : public HttpResponseHandler
{
public:
    explicit FileWriter (Task::Transfer& t) : transfer (t) {}

    // Returning false stops the transfer. The output is opened only for a 2xx status, so a refused
    // answer such as 404 never creates a file.
    bool responseStarted (std::int32_t statusCode, const HttpHeaders&, std::int64_t contentLength) override
    {
        if (transfer.cancel.load (std::memory_order_acquire))
            return false;
        if (statusCode < 200 || statusCode > 299)
            return refuse ("Download failed");
        transfer.totalLength.store (contentLength, std::memory_order_release);
        try
        {
            output = okvp::AtomicOutputFile::open (transfer.destinationPath, true);
        }
        catch (const std::exception& error)
        {
            // The exception becomes a refusal here, so it does not have to pass through the HTTP
            // client, and its text reaches the user through `failure`.
            return refuse (error.what());
        }
        return true;
    }

    bool dataReceived (std::span<const char> bytes) override
    {
        if (output == nullptr)
            return false;
        // A short write counts as a failure, because the file would otherwise lack bytes in the
        // middle.
        if (output->write (bytes.data(), bytes.size()) != bytes.size())
            return refuse ("Download write failed");
        transfer.byteCount.fetch_add (static_cast<std::int64_t> (bytes.size()), std::memory_order_acq_rel);
        return ! transfer.cancel.load (std::memory_order_acquire);
    }

    bool refuse (std::string text)
    {
        failure = std::move (text);
        return false;
    }

    Task::Transfer& transfer;
    std::string failure;
    /** Removes its temporary file unless committed. */
    std::unique_ptr<okvp::AtomicOutputFile> output;
};

bool isHttps (const juce::URL& url)
{
    return url.getScheme().equalsIgnoreCase ("https");
}

// Runs on the transfer's own thread. Every exception must be caught here, since one that left a
// std::thread function would end the process.
void runTransfer (Task::Transfer& transfer)
{
    try
    {
        const auto url = makeUrl (transfer.address);
        if (url.isLocalFile())
            throw std::runtime_error ("Expected a network download URL");
        // Only what arrives over an authenticated connection is ever written.
        if (! isHttps (url))
            throw std::runtime_error ("Download requires HTTPS");

        HttpRequest request;
        request.url = makeRequestUrl (transfer.address);
        request.connectionTimeoutMs = 30000;
        request.followRedirects = true;
        request.maxRedirects = 5;
        // The check above covers only the first address; this setting extends the requirement to
        // the redirects that are followed.
        request.requireHttps = true;
        request.cancelFlag = &transfer.cancel;

        FileWriter writer (transfer);
        const auto response = performStreamingRequest (request, writer);
        const auto count = transfer.byteCount.load (std::memory_order_acquire);
        const auto total = transfer.totalLength.load (std::memory_order_acquire);
        const bool cancelled = transfer.cancel.load (std::memory_order_acquire);
        // A declared total of 1000 with 999 bytes received is incomplete. With a total of -1 the
        // count cannot be checked, so only cancellation or a reported error can reject the
        // download.
        const bool incomplete = cancelled || (total >= 0 && total != count);

        // The writer's own reason is tested first: a refusal also leaves the output null or the
        // count short, and the later, more general messages would hide it.
        if (! writer.failure.empty())
            throw std::runtime_error (writer.failure);
        if (writer.output == nullptr)
            throw std::runtime_error (response.error.empty() ? std::string ("Download cancelled or failed")
                                                             : "Download cancelled or failed: " + response.error);
        if (incomplete)
            throw std::runtime_error ("Incomplete download");
        if (! response.error.empty())
            throw std::runtime_error ("Download read failed: " + response.error);

        // Commit comes after every check, because an output destroyed uncommitted removes its
        // temporary file and leaves the destination as it was.
        writer.output->commit();
        transfer.failed = false;
    }
    catch (const std::exception& failure)
    {
        transfer.failed = true;
        transfer.failure = failure.what();
    }
    catch (...)
    {
        transfer.failed = true;
        transfer.failure = "Download failed";
    }
    // Stored last with release order, so that a monitor that sees it also sees `failed` and
    // `failure`.
    transfer.finished.store (true, std::memory_order_release);
}
} // namespace

Task::Task() = default;

Task::~Task()
{
    // Waiting for the state alone is not enough, as monitor still calls changed.notify() after
    // storing it; hence the wait for the pool below. A pool worker skips that wait, since it would
    // be waiting for itself.
    keepGoing.store (false, std::memory_order_release);
    while (state.load (std::memory_order_acquire) == downloading)
        std::this_thread::sleep_for (1ms);
    // The monitor job may still be notifying; the members it touches must outlive it.
    if (! task.pool().isCurrentThreadWorker())
        task.pool().waitUntilIdle();
}

void Task::start (const Address& address, const juce::File& file)
{
    // The previous monitor must leave the downloading state before the fields are reset, or its
    // last publish would overwrite the new values.
    keepGoing.store (false, std::memory_order_release);
    while (state.load (std::memory_order_acquire) == downloading)
        std::this_thread::sleep_for (1ms);

    destination = file;
    bytesDownloaded.store (0, std::memory_order_release);
    totalBytes.store (0, std::memory_order_release);
    progress.store (0.0f, std::memory_order_release);
    setFailureMessage ({});
    generation.fetch_add (1, std::memory_order_acq_rel);
    keepGoing.store (true, std::memory_order_release);
    // keepGoing and the state are set before the job is submitted. Set afterwards, they could make
    // monitor stop at once or overwrite the final state of a quick download.
    state.store (downloading, std::memory_order_release);

    try
    {
        // The address and path are captured by value because start returns before the job has
        // finished with them.
        task.pool().submit ([this, address, path = file.getFullPathName().toStdString()] { monitor (address, path); });
    }
    catch (const std::exception& failure)
    {
        setFailureMessage (failure.what());
        // No monitor will run to end this download, so the state is changed here; left at
        // downloading, it would block the next start and the destructor forever.
        state.store (failed, std::memory_order_release);
        changed.notify();
    }
}

std::string Task::getFailureMessage() const
{
    const std::scoped_lock lock (failureMutex);
    return failureMessage;
}

void Task::setFailureMessage (std::string text)
{
    const std::scoped_lock lock (failureMutex);
    failureMessage = std::move (text);
}

void Task::monitor (const Address& address, const std::string& path)
{
    // The thread's lambda holds a second reference, so the Transfer lives as long as either side
    // uses it.
    auto transfer = std::make_shared<Transfer>();
    transfer->address = address;
    transfer->destinationPath = path;

    const auto publish = [this, &transfer]
    {
        const auto count = transfer->byteCount.load (std::memory_order_acquire);
        const auto total = transfer->totalLength.load (std::memory_order_acquire);
        bytesDownloaded.store (count, std::memory_order_release);
        totalBytes.store (total, std::memory_order_release);
        // 50 of 200 bytes gives 0.25. A total of 0 or -1 gives 0, which also avoids a division by
        // zero.
        progress.store (total >= 1 ? static_cast<float> (static_cast<double> (count) / static_cast<double> (total)) : 0.0f,
                        std::memory_order_release);
    };

    try
    {
        transfer->thread = std::thread ([transfer] { runTransfer (*transfer); });
    }
    catch (const std::exception& failure)
    {
        // `failed` is true from the start, so marking the transfer finished is enough to skip the
        // loop and report this error.
        transfer->failure = failure.what();
        transfer->finished.store (true, std::memory_order_release);
    }

    while (keepGoing.load (std::memory_order_acquire) && ! transfer->finished.load (std::memory_order_acquire))
    {
        publish();
        changed.notify();
        std::this_thread::sleep_for (20ms);
    }

    // Read from keepGoing before the transfer's cancel flag is set, because that flag is also
    // raised after a normal end, where it no longer has an effect.
    const bool cancelled = ! keepGoing.load (std::memory_order_acquire);
    // Joined before the state is published, so that a finished state means the file is in
    // place and a failed one that nothing more will be written.
    transfer->cancel.store (true, std::memory_order_release);
    if (transfer->thread.joinable())
        transfer->thread.join();

    // Publishes once more, since bytes may have arrived after the loop's last pass.
    publish();
    const bool failedDownload = cancelled || transfer->failed;
    setFailureMessage (! failedDownload ? std::string() : cancelled && ! transfer->failed ? "Download cancelled" : transfer->failure);
    // Stored after the message, so whoever sees the failed state finds its reason already in
    // place.
    state.store (failedDownload ? failed : finished, std::memory_order_release);
    changed.notify();
}
} // namespace http::download
