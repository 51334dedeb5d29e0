#include "plugin/base/LatencyReporter.h"

namespace core::plugins
{
static_assert (std::atomic<int>::is_always_lock_free, "the audio thread stores the latency without a lock");

LatencyReporter::LatencyReporter (juce::AudioProcessor& processorToReport)
    : processor (&processorToReport)
{
    watcher = std::make_unique<core::events::SharedTimerCallback> ([this] {
        const int value = latency.load (std::memory_order_acquire);
        if (value == reported.load (std::memory_order_acquire))
            return;
        reported.store (value, std::memory_order_release);
        processor->setLatencySamples (value);
    });
}

void LatencyReporter::reportNow (int samples)
{
    latency.exchange (samples);
    reported.store (samples, std::memory_order_release);
    processor->setLatencySamples (samples);
}
} // namespace core::plugins
