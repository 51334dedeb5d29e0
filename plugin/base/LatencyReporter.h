#pragma once

#include "runtime/events/SharedTimer.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

namespace core::plugins
{
/** Carries the plug-in's latency from whichever thread works it out (the audio thread when it
    switches chains, preparation code) to the host: writers store the total in `latency` with
    one atomic store, and a watcher on the shared 10 ms timer reports a changed value through
    juce::AudioProcessor::setLatencySamples on the message thread. A value that changes back
    before the next tick is not reported; the initial 0 is not either. The watcher compares
    with the value last reported by either road, so a value that preparation reported at once
    (`reportNow`) and the audio thread then replaced is reported in its turn. */
class LatencyReporter
{
public:
    explicit LatencyReporter (juce::AudioProcessor& processorToReport);

    LatencyReporter (const LatencyReporter&) = delete;
    LatencyReporter& operator= (const LatencyReporter&) = delete;

    juce::AudioProcessor* processor;
    /** Stores `samples` and reports it to the host at once, on the calling thread (preparation
        code, which the host does not run beside its own message-thread calls). */
    void reportNow (int samples);

    /** Samples at the host rate; any thread stores, lock-free. */
    std::atomic<int> latency { 0 };
    /** The value last handed to setLatencySamples. */
    std::atomic<int> reported { 0 };
    std::unique_ptr<core::events::SharedTimerCallback> watcher;
};
} // namespace core::plugins
