// The first edition's stereo scope: points, correlation and balance against direct sums.

#include "metering/LegacyTelemetry.h"

#include "dsp/filters/SpecWrapper.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <vector>

namespace legacy_telemetry_test
{

using Tessel2::LegacyTelemetry;

namespace
{
struct Block
{
    std::vector<float> left, right;
    std::vector<float*> table;
    core::dsp::DspBuffer view (int channels)
    {
        table = { left.data(), right.data() };
        return { table.data(), channels, static_cast<int> (left.size()) };
    }
};

Block sines (int n, double rightGain, double rightPhase)
{
    Block b;
    for (int i = 0; i < n; ++i)
    {
        const double w = 2.0 * std::numbers::pi * 0.013 * i;
        b.left.push_back (static_cast<float> (0.5 * std::sin (w)));
        b.right.push_back (static_cast<float> (rightGain * std::sin (w + rightPhase)));
    }
    return b;
}
} // namespace

TEST (LegacyTelemetry, ScopePointsCorrelationAndBalanceFollowTheirSums)
{
    LegacyTelemetry telemetry (std::make_shared<core::SpecWrapper> (512, 2, 48000.0));
    auto block = sines (500, 0.25, 1.0);
    telemetry.onScopeBlock (block.view (2));
    EXPECT_EQ (telemetry.scopeRecords.read(), nullptr); // the scope is off

    telemetry.scopeEnabled = true;
    telemetry.onScopeBlock (block.view (2));
    const auto* r = telemetry.scopeRecords.read();
    ASSERT_NE (r, nullptr);
    double lr = 0, ll = 0, rr = 0;
    for (std::size_t i = 0; i < 500; ++i)
    {
        lr += static_cast<double> (block.left[i]) * block.right[i];
        ll += static_cast<double> (block.left[i]) * block.left[i];
        rr += static_cast<double> (block.right[i]) * block.right[i];
    }
    EXPECT_NEAR (r->correlation, lr / std::sqrt (ll * rr), 1.0e-6);
    EXPECT_NEAR (r->balance, (std::sqrt (rr) - std::sqrt (ll)) / (std::sqrt (rr) + std::sqrt (ll)), 1.0e-6);
    EXPECT_EQ (r->pointCount, 64);
    for (int i = 0; i < 64; ++i)
    {
        const auto at = static_cast<std::size_t> (i * 499 / 63);
        EXPECT_EQ (r->left[static_cast<std::size_t> (i)], block.left[at]);
        EXPECT_EQ (r->right[static_cast<std::size_t> (i)], block.right[at]);
    }
    EXPECT_EQ (r->sequence, 1u);
    EXPECT_TRUE (r->valid);
}

TEST (LegacyTelemetry, AMonoBlockScopesBothSidesAlikeWithCorrelationOne)
{
    LegacyTelemetry telemetry (std::make_shared<core::SpecWrapper> (512, 1, 48000.0));
    telemetry.scopeEnabled = true;
    auto block = sines (10, 0.0, 0.0);
    telemetry.onScopeBlock (block.view (1));
    const auto* r = telemetry.scopeRecords.read();
    ASSERT_NE (r, nullptr);
    EXPECT_EQ (r->pointCount, 10);
    EXPECT_EQ (r->left, r->right);
    EXPECT_FLOAT_EQ (r->correlation, 1.0f);
    EXPECT_FLOAT_EQ (r->balance, 0.0f);

    // Silence: no correlation, no balance.
    Block silent { std::vector<float> (64, 0.0f), std::vector<float> (64, 0.0f), {} };
    telemetry.onScopeBlock (silent.view (2));
    r = telemetry.scopeRecords.read();
    EXPECT_EQ (r->correlation, 0.0f);
    EXPECT_EQ (r->balance, 0.0f);
    EXPECT_EQ (r->sequence, 2u);
}

TEST (LegacyTelemetry, TheGainHistoryIsSizedForTwoSecondsAndResetsToUnityWithoutAllocating)
{
    auto spec = std::make_shared<core::SpecWrapper> (256, 2, 48000.0);
    LegacyTelemetry telemetry (spec);
    auto& history = telemetry.history;
    for (const auto& h : history.gainHistories)
        EXPECT_EQ (h.size(), 96000u + 256u + 1u);
    EXPECT_EQ (history.blockGains[2], std::vector<float> (256, 1.0f));
    EXPECT_EQ (history.record.getNumChannels(), 2);
    EXPECT_EQ (history.record.getNumSamples(), 16 * 256);

    history.gainHistories[1][5] = 0.5f;
    history.amountHistories[0][7] = 3.0f;
    history.captured = true;
    telemetry.chainFields.gainReduction4 = 2.0f;
    {
        t2test::AllocationCounter counter;
        telemetry.reset();
        EXPECT_EQ (counter.allocations(), 0u);
    }
    EXPECT_EQ (history.gainHistories[1][5], 1.0f);
    EXPECT_EQ (history.amountHistories[0][7], 0.0f);
    EXPECT_FALSE (history.captured);
    EXPECT_EQ (telemetry.chainFields.gainReduction4, 0.0f);

    spec->setSampleRate (0.0);
    telemetry.prepare();
    EXPECT_EQ (history.amountHistories[1].size(), 88200u + 256u + 1u);
}

namespace
{
/** A stereo sine of amplitude a at 1 kHz on 48 kHz: 48 samples a period, so its sampled peak is
    exactly a and its mean power a^2 / 2. */
Block toneBlock (int n, double amplitude, int start)
{
    Block b;
    for (int i = start; i < start + n; ++i)
    {
        const auto x = static_cast<float> (amplitude * std::sin (2.0 * std::numbers::pi * (i % 48) / 48.0));
        b.left.push_back (x);
        b.right.push_back (x);
    }
    return b;
}

/** What the driver does for a passed sub-block: the input captured and delayed, then fed on. */
int run (LegacyTelemetry& telemetry, double amplitude, double seconds, int start, int latency = 0)
{
    const int total = static_cast<int> (seconds * 48000.0);
    for (int done = 0; done < total; done += 512)
    {
        auto block = toneBlock (std::min (512, total - done), amplitude, start + done);
        telemetry.captureInput (block.view (2), latency);
        telemetry.onOutputBlock (telemetry.getDelayedInput());
    }
    return start + total;
}

float level (const std::atomic<float>& value)
{
    return value.load();
}
} // namespace

// A full-scale sine reads 0 dB peak and -3.01 dB RMS on every 4-second readout, on the input and
// the output side alike (a fresh telemetry reads -100 dB throughout).
TEST (LegacyTelemetry, AFullScaleSineReadsZeroDbPeakAndMinus3Point01DbRms)
{
    LegacyTelemetry telemetry (std::make_shared<core::SpecWrapper> (512, 2, 48000.0));
    const auto& l = telemetry.levels;
    for (const auto* v : { &l.outputRmsDb, &l.outputPeakDb, &l.outputLevelDb, &l.heldOrInputPeakDb, &l.inputRmsDb, &l.inputPeakDb })
        EXPECT_EQ (level (*v), -100.0f);

    run (telemetry, 1.0, 4.5, 0, 100);
    const float rms = static_cast<float> (10.0 * std::log10 (0.5));
    EXPECT_NEAR (level (l.outputRmsDb), rms, 1.0e-3);
    EXPECT_NEAR (level (l.outputLevelDb), rms, 1.0e-3);
    EXPECT_NEAR (level (l.inputRmsDb), rms, 1.0e-3);
    EXPECT_NEAR (level (l.outputPeakDb), 0.0f, 1.0e-4);
    EXPECT_NEAR (level (l.heldOrInputPeakDb), 0.0f, 1.0e-4);
    EXPECT_NEAR (level (l.inputPeakDb), 0.0f, 1.0e-4);
}

// After a loud passage the quiet one reads its own level once the window has moved on; the
// silence after it is gated out after the 300 ms hold, so the readout then stays put instead of
// sinking towards the floor.
TEST (LegacyTelemetry, QuietMaterialAfterALoudPassageReadsItsOwnLevelAndSilenceIsGatedOut)
{
    LegacyTelemetry telemetry (std::make_shared<core::SpecWrapper> (512, 2, 48000.0));
    const auto& l = telemetry.levels;
    auto at = run (telemetry, 1.0, 5.0, 0);
    at = run (telemetry, 0.01, 4.1, at);
    const float quiet = static_cast<float> (20.0 * std::log10 (0.01) + 10.0 * std::log10 (0.5));
    EXPECT_NEAR (level (l.outputRmsDb), quiet, 1.0e-2);
    EXPECT_NEAR (level (l.inputRmsDb), quiet, 1.0e-2);
    EXPECT_NEAR (level (l.outputPeakDb), -40.0f, 1.0e-3);

    at = run (telemetry, 0.0, 1.0, at);
    const float afterHold = level (l.outputRmsDb);
    // About 316 ms of accepted silence (the hold and the smoothing's fall) in a 4 s window.
    EXPECT_NEAR (afterHold, quiet + 10.0 * std::log10 (1.0 - 0.316 / 4.0), 0.05);
    run (telemetry, 0.0, 2.0, at);
    EXPECT_EQ (level (l.outputRmsDb), afterHold);
    EXPECT_EQ (level (l.inputRmsDb), afterHold);
}

// The input side lines up with the engine's output: it is the input delayed by the latency.
TEST (LegacyTelemetry, TheCapturedInputIsDelayedByTheEngineLatency)
{
    LegacyTelemetry telemetry (std::make_shared<core::SpecWrapper> (64, 2, 48000.0));
    Block impulse { std::vector<float> (64, 0.0f), std::vector<float> (64, 0.0f), {} };
    impulse.left[3] = 1.0f;
    impulse.right[3] = -0.5f;
    telemetry.captureInput (impulse.view (2), 100);
    auto delayed = telemetry.getDelayedInput();
    ASSERT_EQ (delayed.getNumSamples(), 64);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ (delayed.getReadPointer (0)[i], 0.0f);
    Block silence { std::vector<float> (64, 0.0f), std::vector<float> (64, 0.0f), {} };
    telemetry.captureInput (silence.view (2), 100);
    delayed = telemetry.getDelayedInput();
    for (int i = 0; i < 64; ++i)
    {
        EXPECT_EQ (delayed.getReadPointer (0)[i], i == 39 ? 1.0f : 0.0f) << i;
        EXPECT_EQ (delayed.getReadPointer (1)[i], i == 39 ? -0.5f : 0.0f) << i;
    }
}

// The telemetry is fed and reset on the audio thread: neither may allocate, and after a reset it
// reads -100 dB and then measures like a fresh one (the peak capture is gone too).
TEST (LegacyTelemetry, FeedingAndResettingAllocateNothingAndAResetStartsAfresh)
{
    auto spec = std::make_shared<core::SpecWrapper> (512, 2, 48000.0);
    LegacyTelemetry used (spec), fresh (spec);
    // The signal is made before counting: 3 s of a full-scale tone, then 1 s of silence.
    std::vector<Block> blocks;
    std::vector<core::dsp::DspBuffer> views;
    for (int at = 0; at < 4 * 48000; at += 512)
        blocks.push_back (toneBlock (512, at < 3 * 48000 ? 1.0 : 0.0, at));
    for (auto& b : blocks)
        views.push_back (b.view (2));
    {
        t2test::AllocationCounter counter;
        for (std::size_t k = 0; k < views.size(); ++k)
        {
            used.armPeakCapture (k == 10 ? 512 : 0);
            used.captureInput (views[k], 64);
            used.onOutputBlock (views[k]);
            if (k == 10)
            {
                ASSERT_NE (used.getPeakCapture(), nullptr);
                EXPECT_EQ (used.getPeakCapture()[28], 1.0f); // (5120 + 28) % 48 == 12: the crest
            }
        }
        used.reset();
        EXPECT_EQ (counter.allocations(), 0u);
        EXPECT_EQ (counter.deallocations(), 0u);
    }
    EXPECT_EQ (used.getPeakCapture(), nullptr);
    EXPECT_EQ (used.levels.outputRmsDb.load(), -100.0f);
    EXPECT_EQ (used.levels.inputPeakDb.load(), -100.0f);

    // The delay line still holds the last 64 samples of silence, so both start alike.
    run (used, 0.3, 1.0, 0, 64);
    run (fresh, 0.3, 1.0, 0, 64);
    EXPECT_EQ (used.levels.outputRmsDb.load(), fresh.levels.outputRmsDb.load());
    EXPECT_EQ (used.levels.outputLevelDb.load(), fresh.levels.outputLevelDb.load());
    EXPECT_EQ (used.levels.heldOrInputPeakDb.load(), fresh.levels.heldOrInputPeakDb.load());
    EXPECT_EQ (used.levels.inputRmsDb.load(), fresh.levels.inputRmsDb.load());
    EXPECT_EQ (used.getOutputMeter().getHistoryLength(), fresh.getOutputMeter().getHistoryLength());
}

} // namespace legacy_telemetry_test
