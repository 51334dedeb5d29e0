// The first edition's stereo scope: points, correlation and balance against direct sums.

#include "metering/LegacyTelemetry.h"

#include "dsp/filters/SpecWrapper.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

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
