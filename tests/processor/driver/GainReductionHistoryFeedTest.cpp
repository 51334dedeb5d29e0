// The processor's gain-reduction feed and history together: records lost to a full queue become
// one gap in the history, the audio side allocates nothing, and the producer, two workers, a
// publisher and the page's requests run side by side without a race (this test is part of the
// ThreadSanitizer run).

#include "metering/GainReductionFrame.h"
#include "metering/GainReductionHistory.h"
#include "metering/GainReductionHistoryWorker.h"
#include "processor/driver/GainReductionFeed.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace gain_reduction_history_feed_test
{

using Tessel2::GainReductionFeed;
using Tessel2::GainReductionFrame;
using Tessel2::GainReductionFrameAcceptance;
using Tessel2::GainReductionHistory;
using Tessel2::GainReductionHistoryWorker;
using Tessel2::GainReductionSnapshot;

namespace
{
constexpr int blockSize = 128;

/** The two members as the processor declares them: the history after the feed. */
struct FeedAndHistory
{
    GainReductionFeed feed;
    GainReductionHistory history { feed.records, feed.gapNotes, feed.captureEpoch };

    FeedAndHistory()
    {
        feed.prepare (48000.0, blockSize);
        feed.enabled = true;
    }
};

/** A loud stereo block with a reduction trace. */
struct Audio
{
    std::vector<float> left = std::vector<float> (blockSize), right = std::vector<float> (blockSize);
    std::vector<float> gain = std::vector<float> (blockSize, 0.5f);
    std::vector<float*> table { left.data(), right.data() };

    Audio()
    {
        for (int i = 0; i < blockSize; ++i)
            left[static_cast<std::size_t> (i)] = right[static_cast<std::size_t> (i)] = 0.5f * std::sin (0.05f * static_cast<float> (i));
    }
    [[nodiscard]] core::dsp::DspBuffer view() { return { table.data(), 2, blockSize }; }

    void run (GainReductionFeed& feed)
    {
        const std::array<const float*, 6> traces { gain.data(), nullptr, nullptr, nullptr, nullptr, nullptr };
        feed.capture (view(), {});
        feed.processBlock (view(), 0, traces);
    }
};

GainReductionSnapshot buildNow (GainReductionHistory& history)
{
    const auto lock = history.tryLockConsumer();
    EXPECT_TRUE (lock.owns_lock());
    history.consume();
    GainReductionSnapshot s;
    EXPECT_TRUE (history.serve (s));
    return s;
}
} // namespace

TEST (GainReductionHistoryFeed, RecordsLostToAFullQueueBecomeOneGapWhereTheyWereLost)
{
    auto rig = std::make_unique<FeedAndHistory>();
    Audio audio;
    int blocks = 0;
    {
        // The worker is held back: the queue fills, then two records are dropped.
        t2test::AllocationCounter counter;
        while (! rig->feed.hasOverflowed() && blocks < 100000)
        {
            audio.run (rig->feed);
            ++blocks;
        }
        for (int i = 0; i < 4; ++i)
            audio.run (rig->feed);
        EXPECT_EQ (counter.allocations(), 0u);
        ASSERT_TRUE (rig->feed.hasOverflowed());
    }
    // Records of two blocks: the one that overflowed was the first one lost.
    const std::int64_t queued = static_cast<std::int64_t> (blocks - 2) * blockSize;
    const std::int64_t lostEnd = queued + 3 * 256;

    auto s = buildNow (rig->history);
    // The history restarted where the loss ends, with a gap there.
    EXPECT_EQ (rig->history.endSample(), lostEnd);
    EXPECT_EQ (rig->history.fill(), 0u);
    EXPECT_EQ (rig->history.gaps(), (std::deque<std::int64_t> { lostEnd }));

    // The audio goes on; the next record carries the discontinuity, which adds no second gap.
    for (int i = 0; i < 4; ++i)
        audio.run (rig->feed);
    s = buildNow (rig->history);
    EXPECT_EQ (rig->history.fill(), 512u);
    EXPECT_EQ (s.endSample, static_cast<std::uint64_t> (lostEnd + 512));
    EXPECT_EQ (s.gapCount, 1u);
    GainReductionFrameAcceptance page;
    EXPECT_EQ (page.check (GainReductionFrame::makeMetadata (s, 0), s.payload.size()), "");
}

TEST (GainReductionHistoryFeed, AClearStartsANewCaptureEpochAndAnEmptyHistory)
{
    auto rig = std::make_unique<FeedAndHistory>();
    Audio audio;
    for (int i = 0; i < 40; ++i)
        audio.run (rig->feed);
    auto s = buildNow (rig->history);
    const auto before = s.epoch;
    EXPECT_EQ (s.endSample, 40u * blockSize);

    rig->history.requestClear();
    for (int i = 0; i < 4; ++i)
        audio.run (rig->feed);
    s = buildNow (rig->history);
    EXPECT_EQ (s.epoch, before + 1);
    EXPECT_EQ (s.endSample, 4u * blockSize); // counted from the new epoch's start
}

TEST (GainReductionHistoryFeed, ProducerWorkersPublisherAndPageRunSideBySide)
{
    auto rig = std::make_unique<FeedAndHistory>();
    auto first = std::make_unique<GainReductionHistoryWorker> (rig->history);
    auto second = std::make_unique<GainReductionHistoryWorker> (rig->history);
    std::atomic<bool> done { false };
    std::atomic<int> frames { 0 }, refused { 0 }, overflows { 0 };

    // The audio thread at full speed: the queue overflows again and again.
    std::thread producer ([&] {
        Audio audio;
        for (int block = 0; block < 60000 && ! done.load(); ++block)
        {
            audio.run (rig->feed);
            overflows += rig->feed.hasOverflowed() ? 1 : 0;
        }
    });
    // The publisher: asks both workers and checks every frame against the page's rules.
    std::thread publisher ([&] {
        GainReductionFrameAcceptance pageA, pageB;
        while (! done.load())
        {
            for (auto* worker : { first.get(), second.get() })
            {
                worker->requestSnapshot();
                GainReductionSnapshot s;
                if (worker->takeSnapshot (s))
                {
                    auto& page = worker == first.get() ? pageA : pageB;
                    if (page.check (GainReductionFrame::makeMetadata (s, 0), s.payload.size()).empty())
                        ++frames;
                    else
                        ++refused;
                }
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });
    // The page: view changes and clears.
    std::thread page ([&] {
        for (int i = 0; ! done.load(); ++i)
        {
            rig->history.writeViewSettings ((i % 11) / 10.0, 200.0 + 37.0 * (i % 50), 0.5 + (i % 4));
            if (i % 100 == 99)
                rig->history.requestClear();
            std::this_thread::sleep_for (std::chrono::milliseconds (3));
        }
    });

    {
        // Hold both workers back until the queue has overflowed at least once, whatever the
        // machine's speed.
        std::unique_lock<std::mutex> held;
        (void) t2test::waitUntil ([&] {
            held = rig->history.tryLockConsumer();
            return held.owns_lock();
        });
        (void) t2test::waitUntil ([&] { return overflows.load() > 0; }, std::chrono::seconds (30));
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (1500));
    // A loaded machine under a sanitizer may need longer for the first frames.
    (void) t2test::waitUntil ([&] { return frames.load() >= 3; }, std::chrono::seconds (30));
    done = true;
    producer.join();
    publisher.join();
    page.join();
    second.reset();
    first.reset();
    EXPECT_GT (frames.load(), 0);
    EXPECT_EQ (refused.load(), 0);
    EXPECT_GT (overflows.load(), 0);
}

} // namespace gain_reduction_history_feed_test
