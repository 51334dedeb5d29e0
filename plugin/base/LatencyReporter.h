#pragma once

#include "runtime/events/AtomicListener.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

namespace core::plugins
{
/** Carries the plug-in's latency from whichever thread works it out (the audio thread when it
    switches chains, preparation code) to the host: writers store the total in `latency` with
    one atomic store, and a watcher on the shared 10 ms timer reports a changed value through
    juce::AudioProcessor::setLatencySamples on the message thread. A value that changes back
    before the next tick is not reported; the initial 0 is not either. */
class LatencyReporter
{
public:
    explicit LatencyReporter (juce::AudioProcessor& processorToReport);

    LatencyReporter (const LatencyReporter&) = delete;
    LatencyReporter& operator= (const LatencyReporter&) = delete;

    juce::AudioProcessor* processor;
    /** Samples at the host rate; any thread stores, lock-free. */
    std::atomic<int> latency { 0 };
    std::unique_ptr<core::events::AtomicListenerDetail::Listener<int>> listener;
};
} // namespace core::plugins
