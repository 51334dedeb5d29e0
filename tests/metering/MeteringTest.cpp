// The meter's block step and publication: figures against brute-force sums over the same
// samples, the window and channel edge cases, resets, and no allocation while metering.

#include "metering/Metering.h"

#include "dsp/filters/SpecWrapper.h"
#include "tests/metering/LoudnessTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace metering_test
{

using Tessel2::Metering;
using namespace t2test::loudness;

namespace
{
// The lower limit of 1.0e-5 gives −100 dB, the same floor the meter's peak and RMS readouts show,
// and keeps log10 away from zero. The sign is dropped, so −0.80 reads as −1.94 dB.
double dB (double linear)
{
    return 20.0 * std::log10 (std::max (1.0e-5, std::abs (linear)));
}

// The window lengths are assigned before resetWindows(), and tests read windowSamples straight
// after this helper returns. A test that wants the state left by the constructor alone has to
// build its Metering directly.
std::unique_ptr<Metering> makeMeter (std::shared_ptr<core::SpecWrapper> spec, std::vector<double> windows = { 400.0, 4000.0 })
{
    auto meter = std::make_unique<Metering> (std::move (spec));
    meter->windowMilliseconds = std::move (windows);
    meter->resetWindows();
    return meter;
}

// Averages up to length samples ending just before end. When fewer exist it divides by the number
// present, as a partly filled window does: end 72000 with length 19200 starts at 52800, while
// length 192000 starts at 0. end must be above zero, or the division is 0/0.
double rmsOfLast (const std::vector<float>& x, std::size_t end, std::size_t length)
{
    const auto from = end > length ? end - length : 0;
    double sum = 0.0;
    for (auto i = from; i < end; ++i)
        sum += static_cast<double> (x[i]) * x[i];
    return std::sqrt (sum / static_cast<double> (end - from));
}
} // namespace

// Publishing without a processed block must give floors, not stale or undefined figures: −100 for
// peaks and RMS, −300 for loudness. The four rmsDb entries are left and right of the first window,
// then left and right of the second.
TEST (Metering, BeforeAnyAudioEveryReadoutIsAtItsFloor)
{
    auto meter = makeMeter (std::make_shared<core::SpecWrapper> (512, 2, 48000.0));
    meter->publish();
    const auto& r = meter->getReadouts();
    for (const float v : { r.peakHoldDb, r.channelPeakDb[0], r.channelPeakDb[1], r.truePeakHoldDb, r.channelTruePeakDb[0],
                           r.channelTruePeakDb[1], r.rmsMaxDb[0], r.rmsMaxDb[1], r.rmsDb[0], r.rmsDb[1], r.rmsDb[2], r.rmsDb[3] })
        EXPECT_EQ (v, -100.0f);
    for (const float v : { r.integratedLufs, r.shortTermLufs, r.momentaryLufs })
        EXPECT_EQ (v, -300.0f);
    EXPECT_FALSE (r.fresh);
    EXPECT_EQ (r.windowCount, 2u);
    EXPECT_EQ (r.windowMs[0], 400u);
    EXPECT_EQ (r.windowMs[1], 4000u);
}

TEST (Metering, PeaksAndWindowsMatchBruteForceSums)
{
    const double rate = 48000.0;
    auto meter = makeMeter (std::make_shared<core::SpecWrapper> (512, 2, rate));
    auto signal = noise (rate, 2, 1.5, -18.0, 11);
    // The noise has a standard deviation of about 0.126, so 0.95 and 0.80 stand more than six
    // deviations out and are sure to be the channel peaks. Both lie before sample 52800, outside
    // the last 400 ms but inside the longer window.
    signal.channels[0][12345] = 0.95f;  // the left peak
    signal.channels[1][30000] = -0.80f; // the right one
    std::vector<float*> table;

    // Odd blocks, as a host may send them.
    feed (signal, 0, signal.numSamples(), 333, table, [&] (const auto& block) { meter->processBlock (block, true, false); });
    // The blocks above were processed with the last argument false, so this is the first
    // publication and its channel peaks cover the whole signal.
    meter->publish();
    const auto& r = meter->getReadouts();
    const auto n = signal.numSamples();
    EXPECT_TRUE (r.fresh);
    EXPECT_NEAR (r.channelPeakDb[0], dB (0.95), 1.0e-4);
    EXPECT_NEAR (r.channelPeakDb[1], dB (0.80), 1.0e-4);
    EXPECT_NEAR (r.peakHoldDb, dB (0.95), 1.0e-4);
    // 400 ms = 19200 samples; the 4000 ms window is not full yet, so it averages what it holds.
    EXPECT_NEAR (r.rmsDb[0], dB (rmsOfLast (signal.channels[0], n, 19200)), 1.0e-3);
    EXPECT_NEAR (r.rmsDb[1], dB (rmsOfLast (signal.channels[1], n, 19200)), 1.0e-3);
    EXPECT_NEAR (r.rmsDb[2], dB (rmsOfLast (signal.channels[0], n, n)), 1.0e-3);
    EXPECT_NEAR (r.rmsDb[3], dB (rmsOfLast (signal.channels[1], n, n)), 1.0e-3);
    // rmsMaxDb has one entry per window, the louder channel of that window.
    EXPECT_FLOAT_EQ (r.rmsMaxDb[0], std::max (r.rmsDb[0], r.rmsDb[1]));
    EXPECT_FLOAT_EQ (r.rmsMaxDb[1], std::max (r.rmsDb[2], r.rmsDb[3]));
    EXPECT_GE (r.truePeakHoldDb, r.peakHoldDb);
    EXPECT_GT (r.momentaryLufs, -40.0f);

    // A second publication without audio: the per-channel peaks restart, the hold stays, and the
    // readouts are not marked fresh.
    meter->publish();
    EXPECT_EQ (meter->getReadouts().channelPeakDb[0], -100.0f);
    EXPECT_EQ (meter->getReadouts().channelTruePeakDb[1], -100.0f);
    EXPECT_NEAR (meter->getReadouts().peakHoldDb, dB (0.95), 1.0e-4);
    EXPECT_FALSE (meter->getReadouts().fresh);

    // The cleared values are read without another publish(), so reset() has to update the readouts
    // itself.
    meter->reset();
    EXPECT_EQ (meter->getReadouts().peakHoldDb, -100.0f);
    EXPECT_EQ (meter->getReadouts().rmsDb[2], -100.0f);
}

// The last argument of processBlock is true here and publish() is never called, so the readouts
// come from the publication made with the block. A sine's RMS lies 3.0103 dB below its peak, hence
// about −9.01 dB for the −6 dB tone.
TEST (Metering, AMonoMeterRepeatsTheLeftChannel)
{
    auto meter = makeMeter (std::make_shared<core::SpecWrapper> (256, 1, 44100.0));
    auto signal = sineSequence (44100.0, 1, { { -6.0, 1.0 } }, 1000.0);
    feed (signal, 0, signal.numSamples(), 256, [&] (const auto& block) { meter->processBlock (block, true, true); });
    const auto& r = meter->getReadouts();
    EXPECT_NEAR (r.rmsDb[0], -6.0 - 3.0103, 0.01);
    EXPECT_EQ (r.rmsDb[1], r.rmsDb[0]);
    EXPECT_EQ (r.rmsDb[3], r.rmsDb[2]);
    EXPECT_EQ (r.channelPeakDb[1], r.channelPeakDb[0]);
    EXPECT_EQ (r.channelTruePeakDb[1], r.channelTruePeakDb[0]);
    EXPECT_EQ (r.rmsMaxDb[0], r.rmsDb[0]);
}

TEST (Metering, WindowCountsAndLengthsFollowTheirLimits)
{
    struct Case
    {
        std::vector<double> windows;
        double rate;
        // Expected windowSamples, compared as a whole vector, so both the count and the lengths
        // matter. At 44.1 kHz, 400 ms is 17640 samples. In the last case the third window is
        // dropped and the first two stay.
        std::vector<std::int32_t> samples;
        bool window0Reads, window1Reads;
    };
    const std::vector<Case> cases {
        { {}, 44100.0, {}, false, false },
        { { 400.0 }, 44100.0, { 17640 }, true, false },
        { { 10000.0, 400.0 }, 44100.0, { 262144, 17640 }, true, true }, // cut to the storage: ~5.9 s
        { { 400.0, 4000.0 }, 48000.0, { 19200, 192000 }, true, true },
        { { 400.0, 4000.0, 100.0 }, 96000.0, { 38400, 384000 }, true, true },
    };
    for (const auto& c : cases)
    {
        auto meter = makeMeter (std::make_shared<core::SpecWrapper> (64, 2, c.rate), c.windows);
        EXPECT_EQ (meter->windowSamples, c.samples);
        // At 0.2 s the signal is shorter than any window here, so a window must give a reading
        // before it is full. Windows that weren't asked for stay at −100.
        auto signal = sineSequence (c.rate, 2, { { -10.0, 0.2 } });
        feed (signal, 0, signal.numSamples(), 64, [&] (const auto& block) { meter->processBlock (block, false, false); });
        meter->publish();
        const auto& r = meter->getReadouts();
        EXPECT_EQ (r.rmsDb[0] > -100.0f, c.window0Reads);
        EXPECT_EQ (r.rmsMaxDb[0] > -100.0f, c.window0Reads);
        EXPECT_EQ (r.rmsDb[3] > -100.0f, c.window1Reads);
        EXPECT_EQ (r.windowCount, std::min<std::size_t> (c.windows.size(), 2));
    }
}

// Rates of zero or below become 44100, and six channels become two. The ring grows with the rate:
// 4 s is 384000 samples at 96 kHz and 768000 at 192 kHz, which fit in 524288 and 1048576 but not
// in half of those.
TEST (Metering, OddSpecsPrepareAsTheNearestSupportedOne)
{
    for (const auto& [rate, channels, expectedRate, expectedChannels, ring] :
         std::vector<std::tuple<double, int, double, int, std::uint64_t>> {
             { 0.0, 2, 44100.0, 2, 262144 },
             { -5.0, 6, 44100.0, 2, 262144 },
             { 96000.0, 1, 96000.0, 1, 524288 },
             { 192000.0, 2, 192000.0, 2, 1048576 } })
    {
        Metering meter (std::make_shared<core::SpecWrapper> (128, channels, rate));
        EXPECT_EQ (meter.getSampleRate(), expectedRate);
        EXPECT_EQ (meter.getNumChannels(), expectedChannels);
        EXPECT_EQ (meter.getRingSize(), ring);
    }
}

TEST (Metering, SwitchingTruePeakOffClearsItAndOnAgainStartsFromEmptyHistories)
{
    auto meter = makeMeter (std::make_shared<core::SpecWrapper> (512, 2, 48000.0));
    auto loud = sineSequence (48000.0, 2, { { -1.0, 0.05 } }, 12000.0);
    const std::size_t n = loud.numSamples();
    std::vector<float> zeros (n, 0.0f);
    Signal silence { 48000.0, { zeros, zeros } };

    std::vector<float*> table;
    feed (loud, 0, n, 512, [&] (const auto& b) { meter->processBlock (b, true, false); });
    // The input is still loud in this block, so the −100 readings below can only come from
    // switching true peak off, which the second argument does.
    meter->processBlock (loud.view (0, 512, table), false, true);
    EXPECT_EQ (meter->getReadouts().truePeakHoldDb, -100.0f);
    EXPECT_EQ (meter->getReadouts().channelTruePeakDb[0], -100.0f);
    EXPECT_FALSE (meter->isTruePeakActive());

    // On again with silence: nothing of the loud history may ring into the new measurement.
    meter->processBlock (silence.view (0, n, table), true, true);
    EXPECT_EQ (meter->getReadouts().channelTruePeakDb[0], -100.0f);
    EXPECT_EQ (meter->getReadouts().channelTruePeakDb[1], -100.0f);
}

TEST (Metering, NonFiniteSamplesCountAsSilence)
{
    auto meter = makeMeter (std::make_shared<core::SpecWrapper> (512, 2, 48000.0));
    auto signal = sineSequence (48000.0, 2, { { -20.0, 1.0 } });
    auto reference = makeMeter (std::make_shared<core::SpecWrapper> (512, 2, 48000.0));
    auto clean = signal;
    // The step 997 is odd, so the damaged samples alternate between channels, and every third is
    // NaN, the others infinity: 1000 and 1997 get infinity, 2994 gets NaN. The clean copy has
    // zeros in the same places, which is why the comparisons below can be exact.
    for (std::size_t i = 1000; i < signal.numSamples(); i += 997)
    {
        signal.channels[i % 2][i] = i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
        clean.channels[i % 2][i] = 0.0f;
    }
    feed (signal, 0, signal.numSamples(), 480, [&] (const auto& b) { meter->processBlock (b, true, true); });
    feed (clean, 0, clean.numSamples(), 480, [&] (const auto& b) { reference->processBlock (b, true, true); });
    const auto& r = meter->getReadouts();
    const auto& e = reference->getReadouts();
    EXPECT_EQ (r.peakHoldDb, e.peakHoldDb);
    EXPECT_EQ (r.truePeakHoldDb, e.truePeakHoldDb);
    EXPECT_EQ (r.rmsDb, e.rmsDb);
    EXPECT_EQ (r.momentaryLufs, e.momentaryLufs);
    // Two equal infinities would satisfy the comparison above, so finiteness is checked
    // separately.
    EXPECT_TRUE (std::isfinite (r.momentaryLufs));
}

TEST (Metering, QuietMaterialReadsCorrectlyRightAfterALoudPassage)
{
    auto meter = makeMeter (std::make_shared<core::SpecWrapper> (512, 2, 48000.0));
    // 4 s at full scale, then 4.5 s 96 dB down: once the loud part has left the 4-second window,
    // the running sums must hold the quiet level alone.
    auto signal = sineSequence (48000.0, 2, { { 0.0, 4.0 }, { -96.0, 4.5 } });
    feed (signal, 0, signal.numSamples(), 512, [&] (const auto& b) { meter->processBlock (b, false, false); });
    meter->publish();
    EXPECT_NEAR (meter->getReadouts().rmsDb[2], -96.0 - 3.0103, 0.05);
    EXPECT_NEAR (meter->getReadouts().rmsDb[0], -96.0 - 3.0103, 0.05);
}

// Whatever has to allocate is built before the counter starts. The tables already have one entry
// per channel, so view() doesn't grow them; the feed overload without a table would create a
// vector on each call and spoil the count.
TEST (Metering, MeteringPublishingAndResettingAllocateNothing)
{
    auto meter = makeMeter (std::make_shared<core::SpecWrapper> (4096, 2, 48000.0));
    auto mono = makeMeter (std::make_shared<core::SpecWrapper> (4096, 1, 48000.0));
    auto signal = musicLike (48000.0, 2.0, 3);
    std::vector<float*> table (2);
    std::vector<float*> monoTable (1);
    Signal monoSignal { 48000.0, { signal.channels[0] } };

    t2test::AllocationCounter counter;
    // For the stereo meter, true peak is off at 333 and on again at 4096, so switching it is
    // covered as well. At 64 it also publishes with each block, and the mono meter does so at all
    // four sizes.
    for (const int blockSize : { 1, 64, 333, 4096 })
    {
        feed (signal, 0, 48000, blockSize, table, [&] (const auto& b) { meter->processBlock (b, blockSize != 333, blockSize == 64); });
        feed (monoSignal, 0, 48000, blockSize, monoTable, [&] (const auto& b) { mono->processBlock (b, true, true); });
        meter->publish();
        meter->reset();
        mono->reset();
    }
    EXPECT_EQ (counter.allocations(), 0u);
}

} // namespace metering_test
