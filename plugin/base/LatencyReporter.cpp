#include "plugin/base/LatencyReporter.h"

namespace core::plugins
{
static_assert (std::atomic<int>::is_always_lock_free, "the audio thread stores the latency without a lock");

namespace
{
/** Takes the reporting flag if it is free, and gives it back however the report ends (a
    listener of the processor may throw). */
class ReportingTurn
{
public:
    explicit ReportingTurn (std::atomic<bool>& f) : flag (f), taken (! f.exchange (true, std::memory_order_acq_rel)) {}
    ~ReportingTurn()
    {
        if (taken)
            flag.store (false, std::memory_order_release);
    }

    ReportingTurn (const ReportingTurn&) = delete;
    ReportingTurn& operator= (const ReportingTurn&) = delete;

    [[nodiscard]] bool isTaken() const noexcept { return taken; }

private:
    std::atomic<bool>& flag;
    const bool taken;
};
} // namespace

LatencyReporter::LatencyReporter (juce::AudioProcessor& processorToReport)
    : processor (&processorToReport)
{
    watcher = std::make_unique<core::events::SharedTimerCallback> ([this] { reportIfChanged(); });
}

void LatencyReporter::reportIfChanged()
{
    const ReportingTurn turn (reporting);
    if (! turn.isTaken())
        return; // preparation is reporting; the next tick looks again
    // Compared with what the processor holds, not with a copy of our own: whichever road
    // reported last, a value that is not the one in force is reported again.
    const int value = latency.load (std::memory_order_acquire);
    if (value != processor->getLatencySamples())
        processor->setLatencySamples (value);
}

void LatencyReporter::reportNow (int samples)
{
    latency.store (samples, std::memory_order_release);
    const ReportingTurn turn (reporting);
    if (turn.isTaken())
        processor->setLatencySamples (samples);
}
} // namespace core::plugins
