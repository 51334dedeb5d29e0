// The gain-reduction history's audio side: 256-sample records pairing the input with the
// output one chain latency later, record boundaries at play-head jumps, the end of a capture
// segment, the gap note of a full queue, and no allocation.

#include "processor/driver/GainReductionFeed.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace meter_feeds_gain_reduction_test
{

using Tessel2::GainReductionFeed;
using Tessel2::GainReductionPlayHead;
using Tessel2::GainReductionRecord;

namespace
{
// Half of a 256-sample record, so two blocks in a row fill one record unless something closes it
// earlier.
constexpr int blockSize = 128;

// Owns two channels and the pointer table that view() hands out. A view points into this storage,
// so it must not outlive the object, and the next call to view() overwrites the table.
struct Blocks
{
    std::vector<float> left, right;
    std::vector<float*> table;

    // Both channels start as zeros, which the silence test relies on for its blocks after the
    // signal.
    explicit Blocks (std::size_t n) : left (n), right (n) {}
    core::dsp::DspBuffer view (std::size_t start, int length = blockSize)
    {
        // After the first call the two pointers fit the storage the vector already has, so a view
        // taken once beforehand keeps later ones free of allocation.
        table = { left.data() + start, right.data() + start };
        return { table.data(), 2, length };
    }
};

/** Input whose peak at sample i is 0.001 x (i mod 500 + 1), on the left; the right is half. */
Blocks rampInput (std::size_t n)
{
    Blocks b (n);
    for (std::size_t i = 0; i < n; ++i)
    {
        // Sample 0 is 0.001, sample 499 is 0.5 and sample 500 starts again at 0.001. No sample is
        // 0, so the ramp holds no silence.
        b.left[i] = 0.001f * static_cast<float> (i % 500 + 1);
        // Negative and smaller, so the expected peaks hold only if the larger magnitude of the two
        // channels is taken.
        b.right[i] = -0.5f * b.left[i];
    }
    return b;
}

std::unique_ptr<GainReductionFeed> makeFeed()
{
    auto feed = std::make_unique<GainReductionFeed>();
    feed->prepare (48000.0, blockSize);
    feed->enabled = true;
    return feed;
}

// Pops oldest first until the queue is empty. A record still being filled is not in the queue and
// does not appear here.
std::vector<GainReductionRecord> drain (GainReductionFeed& feed)
{
    std::vector<GainReductionRecord> out;
    GainReductionRecord r;
    while (feed.popRecord (r))
        out.push_back (r);
    return out;
}

GainReductionPlayHead at (std::int64_t position, bool playing = true)
{
    return { true, position, playing };
}
} // namespace

TEST (MeterFeedsGainReduction, RecordsOf256SamplesPairTheInputWithTheOutputOneLatencyLater)
{
    auto feed = makeFeed();
    auto input = rampInput (1024);
    Blocks output (1024);
    // The expected output peak is 0.5: the magnitude of the negative left channel wins over the
    // 0.25 on the right.
    std::fill (output.left.begin(), output.left.end(), -0.5f);
    std::fill (output.right.begin(), output.right.end(), 0.25f);
    // The traces are constant, so they check which column each one lands in and not its alignment
    // in time. The input gain of 2 is no column check of its own: it doubles the expected input
    // peak.
    const std::vector<float> gainA (blockSize, 0.9f), gainB (blockSize, 0.8f), inputGain (blockSize, 2.0f), amountC (blockSize, 0.1f);
    const std::array<const float*, 6> traces { gainA.data(), gainB.data(), nullptr, inputGain.data(), amountC.data(), nullptr };
    const int latency = 10;

    for (std::size_t start = 0; start < 1024; start += blockSize)
    {
        // The input goes in first, because capture decides whether the feed is active and keeps
        // the samples that processBlock then pairs with the output.
        feed->capture (input.view (start), {});
        ASSERT_TRUE (feed->active);
        feed->processBlock (output.view (start), latency, traces);
    }
    const auto records = drain (*feed);
    ASSERT_EQ (records.size(), 4u);
    for (std::size_t r = 0; r < records.size(); ++r)
    {
        const auto& record = records[r];
        EXPECT_EQ (record.position, 256 * r);
        EXPECT_EQ (record.count, 256);
        EXPECT_EQ (record.discontinuity, r == 0); // a new segment starts flagged
        EXPECT_EQ (record.sampleRate, 48000.0);
        for (int k = 0; k < 256; ++k)
        {
            const auto t = static_cast<std::size_t> (256 * r) + static_cast<std::size_t> (k);
            const auto& c = record.columns;
            // The first 10 output samples have no input one latency earlier. They are marked not
            // valid and hold neutral values, a gain of 1 and a peak of 0.
            if (t < static_cast<std::size_t> (latency))
            {
                EXPECT_EQ (record.valid[static_cast<std::size_t> (k)], 0);
                EXPECT_EQ (c[GainReductionRecord::gainA][static_cast<std::size_t> (k)], 1.0f);
                EXPECT_EQ (c[GainReductionRecord::inputPeak][static_cast<std::size_t> (k)], 0.0f);
                continue;
            }
            ASSERT_EQ (record.valid[static_cast<std::size_t> (k)], 1) << t;
            // Output sample 300 pairs with input sample 290, whose peak is 0.291, so the column
            // holds 0.582 after the gain of 2.
            EXPECT_FLOAT_EQ (c[GainReductionRecord::inputPeak][static_cast<std::size_t> (k)], 2.0f * input.left[t - latency]) << t;
            EXPECT_FLOAT_EQ (c[GainReductionRecord::outputPeak][static_cast<std::size_t> (k)], 0.5f);
            EXPECT_FLOAT_EQ (c[GainReductionRecord::gainA][static_cast<std::size_t> (k)], 0.9f);
            EXPECT_FLOAT_EQ (c[GainReductionRecord::gainB][static_cast<std::size_t> (k)], 0.8f);
            EXPECT_FLOAT_EQ (c[GainReductionRecord::amountC][static_cast<std::size_t> (k)], 0.1f);
            // The sixth trace is null, and a missing amount reads as 0.
            EXPECT_FLOAT_EQ (c[GainReductionRecord::amountD][static_cast<std::size_t> (k)], 0.0f);
        }
    }
}

TEST (MeterFeedsGainReduction, APlayHeadJumpClosesTheRecordAndFlagsTheNext)
{
    auto feed = makeFeed();
    auto input = rampInput (8 * blockSize);
    const std::array<const float*, 6> none {};
    // Playing from 5000 for three blocks, then a jump back to 100; then the transport stops and
    // the stopped play head repeats its position, which is no jump.
    const std::vector<GainReductionPlayHead> heads { at (5000), at (5128), at (5256), at (100), at (228),
                                                     at (356, false), at (356, false), at (356, false) };
    for (std::size_t b = 0; b < heads.size(); ++b)
    {
        // The same block serves as input and output with no latency, so only the play head can
        // split the records.
        feed->capture (input.view (b * blockSize), heads[b]);
        feed->processBlock (input.view (b * blockSize), 0, none);
    }
    // The last 128 samples sit in an open record; closing it by hand makes it visible to drain.
    feed->pushRecord();
    const auto records = drain (*feed);
    ASSERT_EQ (records.size(), 5u);
    // Positions count captured samples, not play-head time. The jump to 100 comes after 384
    // samples, so it cuts the second record at 128 and the third starts at 384.
    const std::vector<std::pair<std::uint64_t, int>> expected { { 0, 256 }, { 256, 128 }, { 384, 256 }, { 640, 256 }, { 896, 128 } };
    // The fourth record is flagged although 356 follows on from 228 + 128: there the transport
    // goes from playing to stopped. The repeated 356 after it raises no flag.
    const std::vector<bool> flagged { true, false, true, true, false };
    for (std::size_t r = 0; r < records.size(); ++r)
    {
        EXPECT_EQ (records[r].position, expected[r].first) << r;
        EXPECT_EQ (records[r].count, expected[r].second) << r;
        EXPECT_EQ (records[r].discontinuity, flagged[r]) << r;
    }
}

TEST (MeterFeedsGainReduction, SilenceEndsTheSegmentOneLatencyLaterUnlessTheHostPlays)
{
    for (const bool playing : { false, true })
    {
        auto feed = makeFeed();
        Blocks audio (10 * blockSize);
        std::fill (audio.left.begin(), audio.left.begin() + 2 * blockSize, 0.5f);
        const std::array<const float*, 6> none {};
        std::vector<bool> active;
        for (std::size_t b = 0; b < 8; ++b)
        {
            feed->capture (audio.view (b * blockSize), { false, 0, playing });
            // Read between capture and processBlock, so each entry is what capture decided for
            // that block. After two silent blocks 256 samples are still under 300; after three,
            // 384 are not, and the sixth entry is false.
            active.push_back (feed->active);
            feed->processBlock (audio.view (b * blockSize), 300, none);
        }
        // Signal for two blocks; the 300-sample latency keeps the segment on for three silent
        // blocks (384 samples) before it ends.
        const std::vector<bool> expected = playing ? std::vector<bool> (8, true)
                                                   : std::vector<bool> { true, true, true, true, true, false, false, false };
        EXPECT_EQ (active, expected) << playing;
    }
}

TEST (MeterFeedsGainReduction, AFullQueueDropsTheRecordPublishesWhereTheLossEndsAndFlagsTheNextRecord)
{
    auto feed = makeFeed();
    auto input = rampInput (blockSize);
    const std::array<const float*, 6> none {};
    // Two calls complete one full record, as there is no latency and no play-head movement.
    auto runBlock = [&] {
        feed->capture (input.view (0), {});
        feed->processBlock (input.view (0), 0, none);
    };
    EXPECT_EQ (feed->readGapNote(), nullptr);

    int blocks = 0;
    // The block limit only ends the loop if the queue never reports an overflow. The overflow
    // shows on the block that completes a record, so the last two blocks counted belong to the
    // dropped one.
    while (! feed->hasOverflowed() && blocks < 100000)
    {
        runBlock();
        ++blocks;
    }
    ASSERT_TRUE (feed->hasOverflowed());
    // Every record is full, so the first dropped one starts where the queued ones end.
    const auto queued = static_cast<std::uint64_t> (blocks - 2) * blockSize;
    const auto* note = feed->readGapNote();
    ASSERT_NE (note, nullptr);
    // The end is exclusive: the sample just after the dropped record's 256.
    EXPECT_EQ (note->endSample, queued + 256u);
    EXPECT_EQ (note->epoch, feed->captureEpoch.load());

    // Two more dropped records: the note moves to the end of the newest one.
    for (int i = 0; i < 4; ++i)
        runBlock();
    note = feed->readGapNote();
    ASSERT_NE (note, nullptr);
    EXPECT_EQ (note->endSample, queued + 3u * 256u);

    const auto records = drain (*feed);
    // The queue may take more than its nominal capacity, so the exact count is derived from the
    // blocks run.
    EXPECT_GE (records.size(), GainReductionFeed::capacity);
    EXPECT_EQ (records.size() * 256, queued);
    // The loss leaves the records queued before it unflagged; only the segment's first one carries
    // the flag.
    for (const auto& r : records)
        EXPECT_EQ (r.discontinuity, &r == &records.front()) << r.position;
    // With room in the queue again, two blocks complete a record, and queueing it clears the
    // overflow state. It starts exactly where the gap note ended.
    runBlock();
    runBlock();
    EXPECT_FALSE (feed->hasOverflowed());
    const auto after = drain (*feed);
    ASSERT_EQ (after.size(), 1u);
    EXPECT_EQ (after[0].position, queued + 3u * 256u);
    EXPECT_TRUE (after[0].discontinuity);
    runBlock();
    runBlock();
    const auto next = drain (*feed);
    ASSERT_EQ (next.size(), 1u);
    EXPECT_FALSE (next[0].discontinuity);
}

TEST (MeterFeedsGainReduction, CaptureAndRecordsAllocateNothing)
{
    auto feed = makeFeed();
    auto input = rampInput (blockSize);
    const std::vector<float> gain (blockSize, 0.5f);
    const std::array<const float*, 6> traces { gain.data(), nullptr, gain.data(), nullptr, gain.data(), gain.data() };
    GainReductionRecord popped;
    (void) input.view (0); // sizes the view's channel table
    // Counting starts here, after the feed, the signals and the view's table have taken their
    // memory.
    t2test::AllocationCounter counter;
    for (int b = 0; b < 3000; ++b)
    {
        const bool playing = (b / 500) % 2 == 0;
        // Playing flips every 500 blocks, and every 700th block sends the position back to 0, with
        // a jump forward on the block after it.
        feed->capture (input.view (0), at (b % 700 == 0 ? 0 : b * blockSize, playing));
        // Latency alternates between 64 and 32 every 450 blocks, and traces come and go on each
        // block. A pop on every third block is slower than a full record every second block, so
        // the queue also builds up.
        feed->processBlock (input.view (0), b % 900 < 450 ? 64 : 32, b % 2 == 0 ? traces : std::array<const float*, 6> {});
        if (b % 3 == 0)
            (void) feed->popRecord (popped);
        (void) feed->readGapNote();
    }
    EXPECT_EQ (counter.allocations(), 0u);
}

} // namespace meter_feeds_gain_reduction_test
