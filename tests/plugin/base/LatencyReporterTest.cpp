#include "plugin/base/LatencyReporter.h"

#include "tests/plugin/PluginTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace latency_reporter_test
{

using t2test::TestPlugin;

namespace
{
/** Records the latency reports the processor sends its listeners. */
struct LatencyReports final : juce::AudioProcessorListener
{
    explicit LatencyReports (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~LatencyReports() override { processor.removeListener (this); }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor* p, const ChangeDetails& details) override
    {
        if (details.latencyChanged)
            reported.push_back (p->getLatencySamples());
    }

    juce::AudioProcessor& processor;
    std::vector<int> reported;
};

/** What a host learns of the latency when, like JUCE's VST3 wrapper, it reads the processor's
    latency when told of a change and passes it on only when it differs from the value it passed
    on last. The first report made on the thread that built it (the message thread) is held inside
    the call until `release` opens, so that another thread can report meanwhile. */
struct HostLatencyView final : juce::AudioProcessorListener
{
    explicit HostLatencyView (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~HostLatencyView() override { processor.removeListener (this); }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor* p, const ChangeDetails& details) override
    {
        if (! details.latencyChanged)
            return;
        const int inFlight = ++reportsInFlight;
        mostInFlight = std::max (mostInFlight.load(), inFlight);
        const int value = p->getLatencySamples();
        if (std::this_thread::get_id() == messageThread && ! held.exchange (true))
        {
            entered.open();
            (void) release.waitOpen();
        }
        if (value != passedOn.load())
            passedOn = value;
        --reportsInFlight;
    }

    juce::AudioProcessor& processor;
    const std::thread::id messageThread = std::this_thread::get_id();
    std::atomic<bool> held { false };
    t2test::Gate entered, release;
    std::atomic<int> reportsInFlight { 0 }, mostInFlight { 0 };
    std::atomic<int> passedOn { 0 };
};
} // namespace

TEST (LatencyReporter, TwoChangesBetweenTicksReachTheHostAsOneCallWithTheLastValue)
{
    TestPlugin plugin;
    LatencyReports reports (plugin);

    // The message loop is not running, so no tick comes between the two stores.
    plugin.latencyReporter.latency.store (128);
    plugin.latencyReporter.latency.store (256);
    t2test::runTicks (3);

    EXPECT_EQ (reports.reported, std::vector<int> { 256 });
    EXPECT_EQ (plugin.getLatencySamples(), 256);
}

TEST (LatencyReporter, AValueThatChangesBackBeforeTheNextTickIsNotReported)
{
    TestPlugin plugin;
    LatencyReports reports (plugin);
    plugin.latencyReporter.latency.store (128);
    t2test::runTicks (2);
    ASSERT_EQ (reports.reported, std::vector<int> { 128 });

    plugin.latencyReporter.latency.store (256);
    plugin.latencyReporter.latency.store (128);
    t2test::runTicks (3);
    EXPECT_EQ (reports.reported, std::vector<int> { 128 });
}

TEST (LatencyReporter, TheInitialLatencyIsNeverReportedAndStoresFromTheAudioThreadAreReportedOnTheMessageThread)
{
    TestPlugin plugin;
    LatencyReports reports (plugin);
    t2test::runTicks (3);
    EXPECT_TRUE (reports.reported.empty());

    std::thread audio ([&] { plugin.latencyReporter.latency.store (64); });
    audio.join();
    t2test::runTicks (2);
    EXPECT_EQ (reports.reported, std::vector<int> { 64 });
}

TEST (LatencyReporter, AValueReportedAtOnceAndThenReplacedByTheOneBeforeReachesTheHost)
{
    TestPlugin plugin;
    LatencyReports reports (plugin);
    plugin.latencyReporter.latency.store (284);
    t2test::runTicks (2);
    ASSERT_EQ (plugin.getLatencySamples(), 284);

    // Preparation reports the chain it expects at once; the audio thread then runs the chain it
    // had before and stores that one's latency again before the next tick.
    plugin.latencyReporter.reportNow (14008);
    EXPECT_EQ (plugin.getLatencySamples(), 14008);
    plugin.latencyReporter.latency.store (284);
    t2test::runTicks (3);
    EXPECT_EQ (plugin.getLatencySamples(), 284);
    EXPECT_EQ (reports.reported, (std::vector<int> { 284, 14008, 284 }));

    // Reported at once and kept: the watcher does not report it a second time.
    plugin.latencyReporter.reportNow (512);
    t2test::runTicks (3);
    EXPECT_EQ (reports.reported, (std::vector<int> { 284, 14008, 284, 512 }));
}

// Inside a plug-in binary preparation runs on the host's thread while the watcher ticks on the
// plug-in's own message thread. A preparation report made while the watcher was reporting the
// latency before it left the host with that earlier value for good: the two reports crossed in
// the host's copy of the last value, and the watcher, finding its own copy up to date, never
// reported again.
TEST (LatencyReporter, APreparationReportDuringAWatcherReportStillLeavesTheHostWithTheLatencyInForce)
{
    TestPlugin plugin;
    HostLatencyView host (plugin);
    plugin.latencyReporter.latency.store (4804); // the chain heard before the new preparation

    bool preparationSawTheWatcherReporting = false;
    std::thread preparation ([&] {
        preparationSawTheWatcherReporting = host.entered.waitOpen();
        plugin.latencyReporter.reportNow (11803);
        host.release.open(); // reportNow returned without waiting for the watcher's report
    });
    // The first tick reports 4804 and is held in the host until preparation has reported.
    t2test::runTicks (1);
    preparation.join();
    ASSERT_TRUE (preparationSawTheWatcherReporting);
    t2test::runTicks (3);

    EXPECT_EQ (host.mostInFlight.load(), 1) << "two reports reached the host at the same time";
    EXPECT_EQ (plugin.getLatencySamples(), 11803);
    EXPECT_EQ (host.passedOn.load(), 11803) << "the host was left with a latency no longer in force";
}

} // namespace latency_reporter_test
