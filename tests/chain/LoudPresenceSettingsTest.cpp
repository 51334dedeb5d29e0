// The Presence mapping against a numpy transcription, and what the first settings leave in the
// chain's Climiters and its strict limiter.

#include "LoudPathTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace loud_presence_settings_test
{

using namespace t2test::loud;
using Tessel2::NormalProcessor;

namespace
{
// A transcription of the mapping in double precision, one line "A B C D" per value of p.
const char* presenceScript = R"PY(
import sys, numpy as np
for p in np.loadtxt(sys.argv[1], ndmin=1):
    p = min(max(p, 0.0), 100.0)
    if p <= 50:
        q = (p + 25) * 100 / 75
        s = 63.75 * (1 - min(q, 100) / 100) if q >= 0 else 63.75
        if s > 31.875:
            v = 20 + 43.75 * (s - 31.875) / 31.875
            a = min(np.floor(v + 0.5) if v >= 0 else -np.floor(-v + 0.5), 63.75)
        else:
            a = 0.0 if s < 0 else 20 * (np.exp(4 * min(s / 31.875, 1)) - 1) / 53.598148
        b, c, d = 1.0, 1.0, 0.0
    else:
        a = 0.0
        b = 1.0 if p < 75 else 1 - min((2 * p - 150) / 40, 1)
        c = 1.0
        d = 0.9 * min((p - 50) / 25, 1) if p <= 95 else 0.9 * (100 - p) / 5
    print("%.9g %.9g %.9g %.9g" % (a, b, c, d))
)PY";
} // namespace

// Feeds one list of p to the script and to computePresenceSettings and compares the four results
// for each value. The list runs past both ends of the control, so the clamp to 0 .. 100 is
// compared too.
TEST (LoudPresenceSettings, MatchTheirNumpyTranscriptionOverTheWholeRange)
{
    std::vector<float> ps;
    // Quarter steps are exact in binary and print in full at the stream's default six digits, so
    // the script reads the same p as the C++ call gets. The 409 values should bring back 1636
    // numbers.
    for (int i = -4; i <= 404; ++i)
        ps.push_back (0.25f * static_cast<float> (i)); // -1 .. 101 in quarter steps
    std::ostringstream input;
    for (const float p : ps)
        input << p << "\n";
    const auto reference = parseNumbers (runPython (presenceScript, input.str()));
    // Has to stop the test here if the script returned too few numbers, because the loop below
    // indexes up to 4 * i + 3.
    ASSERT_EQ (reference.size(), ps.size() * 4) << "/usr/bin/python3 with numpy is needed for this test";
    for (std::size_t i = 0; i < ps.size(); ++i)
    {
        const auto s = NormalProcessor::computePresenceSettings (ps[i]);
        SCOPED_TRACE ("p = " + std::to_string (ps[i]));
        // The time is held to a relative tolerance above 1 ms (7.0e-5 at 35 ms) and to a plain
        // 2.0e-6 below it, since a purely relative one would shrink to zero where the time is 0.
        // The other three results stay within 0 .. 1 and take a fixed tolerance.
        EXPECT_NEAR (s.transitionMs, reference[4 * i], 2.0e-6 * std::max (1.0, reference[4 * i]));
        EXPECT_NEAR (s.depth, reference[4 * i + 1], 1.0e-7);
        EXPECT_NEAR (s.rampTarget, reference[4 * i + 2], 1.0e-7);
        EXPECT_NEAR (s.shapingAmount, reference[4 * i + 3], 1.0e-7);
    }
}

// Pins the corners of the mapping as plain numbers, without Python. At p = 0, q is 33.3 and s is
// 42.5, so v = 34.58 rounds to 35 ms.
TEST (LoudPresenceSettings, GiveTheControlsLandmarks)
{
    struct Case
    {
        float p;
        float a, b, c, d;
    };
    // At 95 the depth has just reached 0 while the shaping still holds 0.9; from there to 100 the
    // shaping falls to 0. The last case clamps to p = 0 and so repeats the first row.
    const Case cases[] = { { 0.0f, 35.0f, 1.0f, 1.0f, 0.0f },  { 50.0f, 0.0f, 1.0f, 1.0f, 0.0f }, { 75.0f, 0.0f, 1.0f, 1.0f, 0.9f },
                           { 95.0f, 0.0f, 0.0f, 1.0f, 0.9f }, { 100.0f, 0.0f, 0.0f, 1.0f, 0.0f }, { -10.0f, 35.0f, 1.0f, 1.0f, 0.0f } };
    for (const auto& c : cases)
    {
        const auto s = NormalProcessor::computePresenceSettings (c.p);
        EXPECT_FLOAT_EQ (s.transitionMs, c.a) << c.p;
        EXPECT_FLOAT_EQ (s.depth, c.b) << c.p;
        EXPECT_FLOAT_EQ (s.rampTarget, c.c) << c.p;
        EXPECT_NEAR (s.shapingAmount, c.d, 1.0e-7) << c.p;
    }
    // 12.5 gives s = 31.875, the border between the rounded line and the exponential, where both
    // yield 20 ms. 25 gives s = 21.25 on the exponential side: 20 * (e^2.667 - 1) / 53.598 =
    // 4.997.
    EXPECT_NEAR (NormalProcessor::computePresenceSettings (12.5f).transitionMs, 20.0f, 1.0e-5f);
    EXPECT_NEAR (NormalProcessor::computePresenceSettings (25.0f).transitionMs, 4.997f, 5.0e-4f);
    // Half way down the depth's slope: 1 - (170 - 150) / 40. The next check is half way down the
    // shaping's last slope: 0.9 * 2.5 / 5.
    EXPECT_FLOAT_EQ (NormalProcessor::computePresenceSettings (85.0f).depth, 0.5f);
    EXPECT_NEAR (NormalProcessor::computePresenceSettings (97.5f).shapingAmount, 0.45f, 1.0e-6f);
}

TEST (LoudPresenceSettings, SetTheLoudLookAheadsForEachChainKindAndRate)
{
    struct Case
    {
        double rate;
        std::size_t samples; // Fast loud Climiters
        float ms;
    };
    // The times lie half a sample above the counts, as in 128.5 / 44.1 = 2.9138322, so float
    // rounding in the time cannot push a truncating conversion to a neighbouring count.
    const Case cases[] = { { 44100.0, 128, 2.9138322f }, { 48000.0, 140, 2.9270833f }, { 96000.0, 284, 284.5f / 96.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        auto fast = makeChain (0, c.rate);
        for (const auto* climiter : { fast->loudLimiterOversampled.get(), fast->loudLimiterBase.get() })
        {
            EXPECT_EQ (climiter->getLookAheadSamples(), c.samples);
            EXPECT_NEAR (climiter->getLookAheadMs(), c.ms, 1.0e-6f);
        }
        // Unlike the Fast chain, these two choices have the same 25 ms at each rate, and they have
        // a body Climiter to check as well.
        for (const int choice : { 1, 2 })
        {
            auto chain = makeChain (choice, c.rate);
            EXPECT_FLOAT_EQ (chain->loudLimiterOversampled->getLookAheadMs(), 25.0f);
            EXPECT_FLOAT_EQ (chain->loudLimiterBase->getLookAheadMs(), 25.0f);
            EXPECT_FLOAT_EQ (chain->bodyClimiter->getLookAheadMs(), 25.0f);
            // The count is truncated, not rounded: 25 ms at 44.1 kHz is 1102.5 samples and gives
            // 1102.
            EXPECT_EQ (chain->loudLimiterBase->getLookAheadSamples(), static_cast<std::size_t> (25.0 * c.rate / 1000.0));
        }
    }
}

TEST (LoudPresenceSettings, LeaveBothLoudClimitersInCompressorModeAndTheStrictLimiterAtItsCeiling)
{
    struct Case
    {
        int choice;
        double rate;
        // Whole samples in the strict limiter's 2 or 3 ms: 88.2 becomes 88 and 132.3 becomes 132.
        int strictSamples;
    };
    const Case cases[] = { { 0, 44100.0, 88 }, { 0, 48000.0, 96 }, { 1, 44100.0, 132 }, { 1, 48000.0, 144 }, { 2, 48000.0, 144 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.choice) + " at " + std::to_string (c.rate));
        auto chain = makeChain (c.choice, c.rate);
        EXPECT_FALSE (chain->loudLimiterOversampled->isClipMode());
        EXPECT_FALSE (chain->loudLimiterBase->isClipMode());
        // The body Climiter is tested for null because this loop also covers choice 0.
        if (chain->bodyClimiter != nullptr)
        {
            EXPECT_FALSE (chain->bodyClimiter->isClipMode());
        }
        EXPECT_EQ (chain->strictLimiter->getLookAheadSamples(), c.strictSamples);
        EXPECT_FLOAT_EQ (chain->strictLimiter->getLookAheadMs(), c.choice == 0 ? 2.0f : 3.0f);
        EXPECT_NEAR (chain->strictLimiter->getCeiling(), std::pow (10.0, -0.03 / 20.0), 1.0e-7); // 0.9965521
        EXPECT_FLOAT_EQ (chain->strictLimiter->getReleaseMs(), 50.0f);

        // A chain built in clip mode (as the chain build's constructor settings leave it) is
        // switched out of it, and it stays out: the per-block threshold never reaches the clip
        // formula.
        chain->loudLimiterBase->setClipMode (true);
        chain->applyPresenceSettings (Tessel2::LoudLimiterSettings::fromPresence (NormalProcessor::computePresenceSettings (50.0f), 0.0f));
        EXPECT_FALSE (chain->loudLimiterBase->isClipMode());
    }
}

TEST (LoudPresenceSettings, ShapeTheBodyClimiterFromTheBodyAmount)
{
    auto chain = makeChain (1, 48000.0);
    const auto presence = NormalProcessor::computePresenceSettings (50.0f);
    // The second argument is the body amount. Presence stays the same in both calls, so the change
    // of ratio comes from the body alone; at amount 0 the ratio is back at 1, which compresses
    // nothing.
    chain->applyPresenceSettings (Tessel2::LoudLimiterSettings::fromPresence (presence, 1.0f));
    EXPECT_DOUBLE_EQ (chain->bodyClimiter->getGainComputer1().getRatio(), 1.5);
    EXPECT_NEAR (chain->bodyClimiter->getReleaseMs(), 3.5561f, 1.0e-4f);
    EXPECT_DOUBLE_EQ (chain->bodyClimiter->getReleaseDepthDb(), 10.0);
    chain->applyPresenceSettings (Tessel2::LoudLimiterSettings::fromPresence (presence, 0.0f));
    EXPECT_DOUBLE_EQ (chain->bodyClimiter->getGainComputer1().getRatio(), 1.0);
}

// Follows the Presence value through runLoudPathBlock to the Climiter, where depth arrives as the
// attack factor, the transition time as the release time and the shaping as the release smoothing.
TEST (LoudPresenceSettings, ReachTheLoudStageAsDepthAndThreshold)
{
    struct Case
    {
        float presence;
        double depth;
        float threshold;
        float transitionMs;
        double shaping;
    };
    // In these rows the threshold is 1 minus the depth, so at 85 both are 0.5.
    const Case cases[] = { { 50.0f, 1.0, 0.0f, 0.0f, 0.0 }, { 100.0f, 0.0, 1.0f, 0.0f, 0.0 }, { 0.0f, 1.0, 0.0f, 35.0f, 0.0 },
                           { 85.0f, 0.5, 0.5f, 0.0f, 0.9 } };
    for (const bool truePeak : { false, true })
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::to_string (c.presence) + (truePeak ? " true peak" : ""));
            Tessel2::LoudParameters params;
            params.loudOn = true;
            params.limitDb = 6.0f;
            params.releaseHold = c.presence;
            auto chain = makeChain (1, 48000.0, 2, params, truePeak);
            Stereo signal (64 * 4);
            for (int b = 0; b < 4; ++b)
                runLoudPathBlock (*chain, signal.view (static_cast<std::size_t> (b) * 64, 64), params, truePeak);
            // With true peak on the loud stage runs inside the oversampled section, so the
            // settings have to be read from that section's Climiter.
            const auto& climiter = truePeak ? *chain->loudLimiterOversampled : *chain->loudLimiterBase;
            EXPECT_DOUBLE_EQ (climiter.getAttackFactor(), c.depth);
            EXPECT_FLOAT_EQ (climiter.getThreshold(), c.threshold);
            EXPECT_FLOAT_EQ (climiter.getReleaseMs(), c.transitionMs);
            EXPECT_NEAR (climiter.getReleaseSmoothing(), c.shaping, 1.0e-7);
            EXPECT_FALSE (climiter.isClipMode());
        }
}

} // namespace loud_presence_settings_test
