#pragma once

#include "runtime/events/SharedTimer.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

namespace core::plugins
{
/** Carries the plug-in's latency from whichever thread works it out (the audio thread when it
    switches chains, preparation code) to the host: writers store the total in `latency` with
    one atomic store, and a watcher on the shared 10 ms timer reports it through
    juce::AudioProcessor::setLatencySamples on the message thread whenever it differs from the
    value the processor last reported. A value that changes back before the next tick is not
    reported; the initial 0 is not either.

    Preparation (`reportNow`) also reports at once on its own thread, which inside a plug-in
    binary is the host's thread, not the plug-in's message thread where the watcher runs. The two
    roads never call setLatencySamples at the same time: each takes the `reporting` flag without
    waiting, and a road that finds it taken leaves the report to the watcher's next tick. Two
    reports at once could leave the processor, and JUCE's VST3 wrapper, which keeps its own copy
    of the last latency it passed on, holding a value that is no longer in force. */
class LatencyReporter
{
public:
    explicit LatencyReporter (juce::AudioProcessor& processorToReport);

    LatencyReporter (const LatencyReporter&) = delete;
    LatencyReporter& operator= (const LatencyReporter&) = delete;

    juce::AudioProcessor* processor;
    /** [preparation code, not the audio thread] Stores `samples` and reports it to the host at
        once on the calling thread; while the watcher is reporting on the message thread it
        reports it at its next tick instead. Never waits. */
    void reportNow (int samples);

    /** Samples at the host rate; any thread stores, lock-free. */
    std::atomic<int> latency { 0 };
    std::unique_ptr<core::events::SharedTimerCallback> watcher;

private:
    /** [message thread] The watcher's tick. */
    void reportIfChanged();

    /** Held by the road that is inside setLatencySamples. */
    std::atomic<bool> reporting { false };
};
} // namespace core::plugins
