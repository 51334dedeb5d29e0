// The audio side's hand-overs under load, for ThreadSanitizer: an audio thread produces
// gain-reduction records, spectrum slots and meter snapshots while consumer threads take them,
// stall for a while, and take them again. The audio side finishes every block while its
// consumers are stalled, so it never waits on them, and what arrives is whole and in order.

#include "metering/SpectrumSlotHandoff.h"
#include "metering/TripleBuffer.h"
#include "processor/driver/GainReductionFeed.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace meter_feeds_stress_test
{

using namespace Tessel2;

namespace
{
struct Snapshot
{
    std::uint64_t sequence = 0;
    std::array<float, 32> values {};
};
} // namespace

TEST (MeterFeedsStress, TheAudioSideNeverWaitsAndConsumersSeeWholeRecordsInOrder)
{
    constexpr int blockSize = 64;
    constexpr int blocks = 40000;
    auto feed = std::make_unique<GainReductionFeed>();
    feed->prepare (48000.0, blockSize);
    feed->enabled = true;
    auto slots = std::make_unique<SpectrumSlotHandoff>();
    slots->prepare (blockSize, 48000.0);
    auto snapshots = std::make_unique<TripleBuffer<Snapshot>>();

    // Input and output whose samples encode their capture position, so that consumers can tell
    // a torn or reordered record.
    std::vector<float> left (blockSize), right (blockSize), gain (blockSize);
    std::vector<float*> table { left.data(), right.data() };
    const core::dsp::DspBuffer view (table.data(), 2, blockSize);
    const std::array<const float*, 6> traces { gain.data(), nullptr, nullptr, nullptr, nullptr, nullptr };

    t2test::Gate stall, stalledProducerDone;
    std::atomic<bool> producerDone { false };
    std::atomic<int> producedWhileStalled { 0 };
    std::atomic<bool> stalled { false };

    std::thread audio ([&] {
        for (int b = 0; b < blocks; ++b)
        {
            // The harness (not the feed) lets the history consumer reach its stall first, so
            // that most of the run happens while it takes nothing.
            if (b == blocks / 4)
                while (! stalled.load())
                    std::this_thread::yield();
            // Until the consumer stalls, it also keeps the record queue from filling, so that a
            // consumer starved by a loaded machine still sees enough records to reach its stall.
            while (! stalled.load() && feed->records.sizeApprox() > GainReductionFeed::capacity / 2)
                std::this_thread::yield();
            for (int i = 0; i < blockSize; ++i)
            {
                const auto t = static_cast<float> ((b * blockSize + i) % 4096 + 1);
                left[static_cast<std::size_t> (i)] = t / 4096.0f;
                right[static_cast<std::size_t> (i)] = -0.5f * t / 4096.0f;
                gain[static_cast<std::size_t> (i)] = t;
            }
            feed->capture (view, {});
            slots->stage (view, nullptr, true);
            slots->complete (view, 0, true);
            feed->processBlock (view, 0, traces);
            auto& s = snapshots->writeSlot();
            s.sequence = static_cast<std::uint64_t> (b);
            s.values.fill (static_cast<float> (b));
            snapshots->publish();
            if (stalled.load())
                producedWhileStalled.fetch_add (1);
        }
        producerDone = true;
    });

    std::atomic<std::uint64_t> records { 0 }, slotsTaken { 0 }, snapshotsRead { 0 };
    std::atomic<bool> recordsInOrder { true }, slotsWhole { true }, snapshotsWhole { true };

    std::thread history ([&] {
        GainReductionRecord r;
        std::uint64_t next = 0;
        bool first = true;
        while (! producerDone.load() || feed->records.sizeApprox() > 0)
        {
            if (! stall.isOpen() && records.load() > 500)
            {
                // Stall while the audio side goes on.
                stalled = true;
                (void) stalledProducerDone.waitOpen (std::chrono::seconds (60));
            }
            if (! feed->popRecord (r))
            {
                (void) feed->readGapNote();
                std::this_thread::yield();
                continue;
            }
            if (! first && r.position < next)
                recordsInOrder = false;
            for (int k = 0; k < r.count; ++k)
            {
                const auto t = static_cast<float> ((r.position + static_cast<std::uint64_t> (k)) % 4096 + 1);
                if (r.columns[GainReductionRecord::gainA][static_cast<std::size_t> (k)] != t)
                    recordsInOrder = false;
            }
            next = r.position + static_cast<std::uint64_t> (r.count);
            first = false;
            records.fetch_add (1);
        }
    });

    std::thread spectrum ([&] {
        while (! producerDone.load())
        {
            (void) slots->reclaimDropped();
            int index = 0;
            if (! slots->takeReady (index))
            {
                std::this_thread::yield();
                continue;
            }
            const auto& slot = slots->slot (index);
            const float* first = slot.samples.getReadPointer (0);
            const float* second = slot.samples.getReadPointer (2);
            for (int i = 0; i < slot.fill; ++i)
                if (first[i] != second[i] || (i > 0 && first[i] != first[i - 1] + 1.0f / 4096.0f && first[i] != 1.0f / 4096.0f))
                    slotsWhole = false;
            slots->release (index);
            slotsTaken.fetch_add (1);
        }
    });

    std::thread editor ([&] {
        std::uint64_t last = 0;
        while (! producerDone.load())
        {
            if (const auto* s = snapshots->read())
            {
                for (const float v : s->values)
                    if (v != static_cast<float> (s->sequence))
                        snapshotsWhole = false;
                if (s->sequence < last)
                    snapshotsWhole = false;
                last = s->sequence;
                snapshotsRead.fetch_add (1);
            }
            std::this_thread::yield();
        }
    });

    // The producer must finish while the history consumer is stalled.
    ASSERT_TRUE (t2test::waitUntil ([&] { return producerDone.load() || stalled.load(); }, std::chrono::seconds (60)));
    ASSERT_TRUE (t2test::waitUntil ([&] { return producerDone.load(); }, std::chrono::seconds (120)));
    stall.open();
    stalledProducerDone.open();
    audio.join();
    history.join();
    spectrum.join();
    editor.join();

    EXPECT_TRUE (stalled.load());
    EXPECT_GT (producedWhileStalled.load(), 0);
    EXPECT_TRUE (feed->hasOverflowed() || records.load() * 256 >= static_cast<std::uint64_t> (blocks) * blockSize - 256);
    EXPECT_TRUE (recordsInOrder.load());
    EXPECT_TRUE (slotsWhole.load());
    EXPECT_TRUE (snapshotsWhole.load());
    EXPECT_GT (records.load(), 500u);
    EXPECT_GT (slotsTaken.load(), 0u);
    EXPECT_GT (snapshotsRead.load(), 0u);
}

} // namespace meter_feeds_stress_test
