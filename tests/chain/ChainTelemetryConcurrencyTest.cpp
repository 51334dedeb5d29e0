// The chain telemetry's hand-offs under load: an audio-side thread publishes meter, display and
// stereo records and fills limiter-analysis slots (the analysis thread running), one reader
// takes the three records, and a third thread writes -100 dB into the peak holds. Run under
// ThreadSanitizer as well; the readers check that no record arrives torn or out of order.

#include "chain/ChainTelemetry.h"
#include "chain/LimiterCaptureTaps.h"

#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/filters/SpecWrapper.h"
#include "metering/PlcTelemetry.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace chain_telemetry_concurrency_test
{

using Tessel2::ChainTelemetry;

TEST (ChainTelemetryConcurrency, RecordsSlotsAndHoldsCrossThreadsWhole)
{
    constexpr int n = 64;
    constexpr int blocks = 4000;
    // A low rate, so that the display and stereo records go out every block.
    constexpr double rate = 300.0;

    ChainTelemetry telemetry;
    telemetry.prepare (n, rate);
    auto spec = std::make_shared<core::SpecWrapper> (n, 2, 48000.0);
    Tessel2::correctTruePeakMeter outputMeter (spec);
    Tessel2::PlcTelemetry plc;
    plc.prepare (48000.0, n);
    const int tag = 0;

    std::vector<float> left (n), right (n);
    std::array<float*, 2> table { left.data(), right.data() };
    const core::dsp::DspBuffer block (table.data(), 2, n);

    std::atomic<bool> done { false };
    std::atomic<int> tornRecords { 0 }, outOfOrder { 0 }, meterRecordsSeen { 0 }, stereoSeen { 0 }, displaySeen { 0 };

    std::atomic<bool> readerStarted { false };
    std::thread reader ([&] {
        std::uint64_t lastMeter = 0, lastStereo = 0, lastDisplay = 0;
        readerStarted.store (true, std::memory_order_release);
        // One more pass after the writer is done, so that its last records are taken too.
        for (bool last = false; ! last;)
        {
            last = done.load (std::memory_order_acquire);
            if (const auto* r = telemetry.meterRecordBuffer.readNew())
            {
                ++meterRecordsSeen;
                if (r->sequence < lastMeter)
                    ++outOfOrder;
                lastMeter = r->sequence;
                if (r->inputSourceRmsDb != r->outputSourceRmsDb || r->outputTargetRmsDb != r->outputSourceRmsDb
                    || r->inputSourceRmsDb != -static_cast<float> (r->sequence % 1000))
                    ++tornRecords;
            }
            if (const auto* s = telemetry.stereoRecordBuffer.readNew())
            {
                ++stereoSeen;
                if (s->revision < lastStereo)
                    ++outOfOrder;
                lastStereo = s->revision;
                for (std::size_t i = 0; i < s->pointCount; ++i)
                    if (s->left[i] != s->left[0] || s->right[i] != -s->left[0])
                        ++tornRecords;
            }
            if (const auto* d = telemetry.displayRecordBuffer.readNew())
            {
                ++displaySeen;
                if (d->displayKey < lastDisplay)
                    ++outOfOrder;
                lastDisplay = d->displayKey;
                for (float g : d->silkBandGains)
                    if (g != d->silkBandGains[0] || g != d->cleanReadout)
                        ++tornRecords;
            }
        }
    });

    std::thread resetter ([&] {
        while (! done.load (std::memory_order_acquire))
        {
            telemetry.resetPeakHolds();
            telemetry.requestMeterReset();
            std::this_thread::yield();
        }
    });

    EXPECT_TRUE (t2test::waitUntil ([&] { return readerStarted.load(); }));
    for (int b = 0; b < blocks; ++b)
    {
        if (b % 64 == 0)
            std::this_thread::yield(); // on a busy machine, let the reader run now and then
        const float level = 0.001f * static_cast<float> (b % 997 + 1);
        std::fill (left.begin(), left.end(), level);
        std::fill (right.begin(), right.end(), -level);

        telemetry.takeMeterResetRequest (outputMeter);
        Tessel2::BlockMeterRecord values;
        values.valid = true;
        // The record's sequence will be b + 1; the level fields carry it so the reader can check.
        values.levelDb = values.rmsDb = -static_cast<float> ((b + 1) % 1000);
        telemetry.publishMeterRecord (block, values, outputMeter);

        telemetry.captureStereoTelemetry (block, 1, true, rate, 10, n);
        telemetry.silkBandGains.fill (level);
        telemetry.cleanReadout = level;
        telemetry.publishChainStatus (n, true, true, rate, nullptr);

        const int loud = Tessel2::LimiterCaptureTaps::openLoudStage (&plc, block, &tag, 1, 100, false, false, (b / 50) % 2 == 0);
        Tessel2::LimiterCaptureTaps::writeLoudStageDrive (&plc, loud, block);
        Tessel2::LimiterCaptureTaps::close (&plc, loud, block);
        const int final = Tessel2::LimiterCaptureTaps::openFinalStage (&plc, block, &tag, true, 132);
        Tessel2::LimiterCaptureTaps::close (&plc, final, block);
        if (b % 500 == 0)
            plc.captureGeneration.fetch_add (1);
    }
    done.store (true, std::memory_order_release);
    reader.join();
    resetter.join();
    plc.stop();

    EXPECT_EQ (tornRecords.load(), 0);
    EXPECT_EQ (outOfOrder.load(), 0);
    EXPECT_GT (meterRecordsSeen.load(), 0);
    EXPECT_GT (stereoSeen.load(), 0);
    EXPECT_GT (displaySeen.load(), 0);
    const float hold = telemetry.outputPeakHoldDb.load();
    EXPECT_TRUE (hold == -100.0f || (hold <= 0.0f && hold > -61.0f)) << hold;
    EXPECT_GT (plc.getSlotCount(), 0);
}

} // namespace chain_telemetry_concurrency_test
