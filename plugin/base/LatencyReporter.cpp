#include "plugin/base/LatencyReporter.h"

namespace core::plugins
{
static_assert (std::atomic<int>::is_always_lock_free, "the audio thread stores the latency without a lock");

LatencyReporter::LatencyReporter (juce::AudioProcessor& processorToReport)
    : processor (&processorToReport)
{
    listener = std::make_unique<core::events::AtomicListenerDetail::Listener<int>> (latency, [this] {
        processor->setLatencySamples (latency.load (std::memory_order_acquire));
    });
}
} // namespace core::plugins
