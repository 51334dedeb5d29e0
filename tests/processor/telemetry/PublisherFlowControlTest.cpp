/*
 * Runs the publisher against a real host bridge on a clock the tests set by hand, to check when a
 * telemetry frame may follow another. The sources stay fake; the editor passes frames on to the
 * host and keeps copies of parameter and host frames for counting. Each test moves the clock with
 * tickAt and reads the host's channel revision, which rises when a new frame goes out.
 */
#include "tests/editor/host/HostTestSupport.h"
#include "tests/processor/telemetry/PublisherFakes.h"

#include <gtest/gtest.h>

namespace publisher_flow_control_test
{

namespace
{
using Miro::Json::Value;

/** The fake editor with the bridge's own binary frames, host frames and parameter cache, on the
    host fixture's clock. */
class BridgeEditor final : public t2test::FakeEditor
{
public:
    explicit BridgeEditor (semacro::WebBasedEditor& h) : host (h) {}

    std::unordered_map<juce::String, Value>& sentParamValues() override { return host.lastSentParamValues; }
    std::uint32_t& paramTickCount() override { return host.hostFrameCounter; }
    void sendParamValues (Value values) override
    {
        // Copied here first, since the value is moved into the host on the next line.
        paramFrames.push_back (values);
        host.sendParamValues (std::move (values));
    }
    bool canPublishBinaryFrame (const std::string& channel) override { return host.canPublishBinaryFrame (channel); }
    Value publishBinaryFrame (const std::string& channel, std::vector<std::byte> payload, const Value& metadata) override
    {
        return host.publishBinaryFrame (channel, std::move (payload), metadata);
    }
    void sendHostFrame (Value frame) override
    {
        hostFrames.push_back (frame);
        host.sendHostFrame (std::move (frame));
    }

    semacro::WebBasedEditor& host;
};

// Needs valid set, because folding an invalid record changes nothing.
Tessel2::MeterSnapshotRecord meterRecord (std::uint64_t sequence)
{
    Tessel2::MeterSnapshotRecord r;
    r.sequence = sequence;
    r.valid = true;
    return r;
}

struct BridgeFixture
{
    t2test::HostFixture hostFixture;
    t2test::FakeSources sources;
    // Binds to the host made by hostFixture, so the order of these members matters: host, sources,
    // editor, then the publisher over both.
    BridgeEditor editor { *hostFixture.host };
    Tessel2::EditorStatePublisher publisher { sources, editor };

    [[nodiscard]] std::uint64_t telemetryRevision()
    {
        // The lock covers the lookup and the read, as the pointer leads into the host's own
        // channel data. A channel that does not exist yet counts as revision 0.
        const std::scoped_lock lock (hostFixture.host->binaryFrameMutex);
        const auto* channel = hostFixture.host->findBinaryChannel ("telemetry");
        return channel != nullptr ? channel->currentRevision : 0;
    }
    [[nodiscard]] double lastAnnouncedMs()
    {
        const std::scoped_lock lock (hostFixture.host->binaryFrameMutex);
        // Call this after a first telemetry frame; the channel is dereferenced without a null
        // check.
        return hostFixture.host->findBinaryChannel ("telemetry")->lastAnnouncedMs;
    }
    void tickAt (double ms)
    {
        hostFixture.clockMs = ms;
        publisher.tick();
    }
};

TEST (PublisherFlowControl, AnUnacknowledgedFrameHoldsTheNextOneForTwoSeconds)
{
    BridgeFixture f; // no parameters: no host frame goes out before the flow check
    f.tickAt (0.0);
    ASSERT_EQ (f.telemetryRevision(), 1u);
    f.tickAt (1000.0);
    f.tickAt (2000.0);
    EXPECT_EQ (f.telemetryRevision(), 1u);
    // The limit is strict: at 2000 ms the frame is still held, at 2001 ms the next one goes out.
    f.tickAt (2001.0);
    EXPECT_EQ (f.telemetryRevision(), 2u);

    // An acknowledgement lets the next tick publish at once.
    f.hostFixture.host->acknowledgeBinaryFrame ("telemetry", 2);
    // Only 16 ms after the previous frame, so it is the acknowledgement that lets this one
    // through.
    f.tickAt (2017.0);
    EXPECT_EQ (f.telemetryRevision(), 3u);
}

TEST (PublisherFlowControl, AParameterFrameBeforeTheCheckReannouncesTheOverdueFrameAndRestartsItsWait)
{
    BridgeFixture f;
    f.editor.parameters = { { "gain", 0.5f } };
    f.sources.meter = meterRecord (1);
    f.tickAt (0.0);
    ASSERT_EQ (f.telemetryRevision(), 1u);
    f.tickAt (1000.0);

    f.editor.parameters[0].second = 0.75f; // a change goes out at 2001 ms, before the flow check
    const auto paramFramesBefore = f.editor.paramFrames.size();
    f.sources.meter = meterRecord (2);
    f.tickAt (2001.0);
    EXPECT_EQ (f.editor.paramFrames.size(), paramFramesBefore + 1);
    // Sending the parameters announced frame 1 again at 2001 ms, so the flow check finds a fresh
    // wait and no new frame goes out.
    EXPECT_EQ (f.telemetryRevision(), 1u);
    EXPECT_EQ (f.lastAnnouncedMs(), 2001.0);
    // The held tick still folds record 2, so its peaks are kept for the next frame.
    EXPECT_TRUE (f.publisher.getHeldMeter().valid);
    EXPECT_EQ (f.publisher.getHeldMeter().sequence, 2u);

    // Exactly 2000 ms after the second announcement, so still held; one millisecond more releases
    // it.
    f.tickAt (4001.0);
    EXPECT_EQ (f.telemetryRevision(), 1u);
    f.tickAt (4002.0);
    EXPECT_EQ (f.telemetryRevision(), 2u);
}

TEST (PublisherFlowControl, AStateResetMakesTheNextTickSendEveryValue)
{
    BridgeFixture f;
    f.editor.parameters = { { "a", 0.1f }, { "b", 0.2f } };
    f.tickAt (0.0);
    f.tickAt (16.0);
    // The tick at 16 ms found no changed value and sent nothing.
    ASSERT_EQ (f.editor.paramFrames.size(), 1u);
    f.hostFixture.host->stateReset();
    f.tickAt (32.0);
    ASSERT_EQ (f.editor.paramFrames.size(), 2u);
    // Both parameters go out again although neither changed, because the reset made the host
    // forget what it had sent.
    EXPECT_EQ (f.editor.paramFrames.back().asObject().size(), 2u);
}
} // namespace

} // namespace publisher_flow_control_test
