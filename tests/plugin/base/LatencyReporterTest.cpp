#include "plugin/base/LatencyReporter.h"

#include "tests/plugin/PluginTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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
