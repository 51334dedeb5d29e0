/*
 * Checks the calm stage from its control laws up to its audio output. An amount from 0 to 3 sets
 * the depth, and while it is above zero the stage also offers a sidechain for the last block.
 * Audio is processed in place and comes out late by the spectral equaliser's latency, whether the
 * amount is zero or not, so switching doesn't shift it in time. The sidechain has to line up with
 * that delayed audio. Three quality rows differ in frame size, window and latency, and the tests
 * run the stage on them after calling prepare.
 */
#include "chain/CalmStage.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace calm_stage_test
{

using Tessel2::CalmStage;

namespace
{
constexpr int blockSize = 16;

enum class Row
{
    fast,
    normal,
    pristine
};

// Row::normal is the case with both constructor flags false; fast sets the first and pristine the
// second. The stage is prepared here with the same rate and block size as its spec, so a test can
// process right away.
std::unique_ptr<CalmStage> makeStage (Row row, double fs = 48000.0)
{
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, fs);
    auto stage = std::make_unique<CalmStage> (spec, row == Row::fast, row == Row::pristine);
    stage->prepare (fs, blockSize);
    return stage;
}

/** Runs a whole signal pair through the stage in blocks, in place, with a per-block amount. */
template <typename AmountOf>
void run (CalmStage& stage, std::vector<float>& left, std::vector<float>& right, AmountOf amountOf, int channels = 2)
{
    // Only whole blocks are run, so a tail shorter than 16 samples would stay unprocessed. The
    // amount is asked for by the block's first sample index, which lets a caller change it over
    // time.
    for (std::size_t start = 0; start + blockSize <= left.size(); start += blockSize)
    {
        float* table[2] { left.data() + start, right.data() + start };
        stage.processCalm (core::dsp::DspBuffer (table, channels, blockSize), amountOf (start));
    }
}

// Compares magnitudes, so a negative peak counts too. With equal peaks the earliest one wins.
std::size_t peakIndex (const std::vector<float>& x)
{
    std::size_t best = 0;
    for (std::size_t i = 1; i < x.size(); ++i)
        if (std::abs (x[i]) > std::abs (x[best]))
            best = i;
    return best;
}
} // namespace

TEST (CalmStage, DepthFollowsTheCalmMixLaw)
{
    struct Case
    {
        float mix, depth;
    };
    // The mix is first turned into an amount, so 50 % is 1.5 and gives 14 dB. The points rise by 7
    // dB per quarter up to there and by 8 dB per quarter above, so the law isn't one straight
    // line.
    for (const Case c : { Case { 0.0f, 0.0f }, Case { 25.0f, 7.0f }, Case { 50.0f, 14.0f }, Case { 75.0f, 22.0f }, Case { 100.0f, 30.0f } })
        EXPECT_NEAR (CalmStage::depthFor (std::min (100.0f, c.mix) * 3.0f / 100.0f), c.depth, 1.0e-5f) << c.mix;
    // Amounts outside 0 to 3 are limited: a negative one gives no depth, and 5 gives the same 30
    // dB as 3.
    EXPECT_EQ (CalmStage::depthFor (-1.0f), 0.0f);
    EXPECT_NEAR (CalmStage::depthFor (5.0f), 30.0f, 1.0e-5f);
}

TEST (CalmStage, SettingsRecordMatchesTheStageTableOnEveryRow)
{
    // The interval is the sample rate divided by 3000 and rounded: 44100 gives 14.7, so 15. At
    // 1000 Hz the result would round to 0, and the lower limit of 1 keeps the interval usable.
    EXPECT_EQ (CalmStage::controlIntervalFor (44100.0), 15);
    EXPECT_EQ (CalmStage::controlIntervalFor (48000.0), 16);
    EXPECT_EQ (CalmStage::controlIntervalFor (7500.0), 2); // 2.5 ties to even
    EXPECT_EQ (CalmStage::controlIntervalFor (1000.0), 1);

    struct Case
    {
        Row row;
        double fs;
        int frame, hop, window, lookahead, interval;
    };
    // In these rows the hop is an eighth of the frame. The lookahead is half the frame, except on
    // the fast row, where it is 0.
    for (const Case c : { Case { Row::fast, 44100.0, 1024, 128, 1, 0, 15 }, Case { Row::normal, 48000.0, 2048, 256, 1, 1024, 16 },
                          Case { Row::pristine, 44100.0, 8192, 1024, 2, 4096, 15 } })
    {
        const auto stage = makeStage (c.row, c.fs);
        // Only the depth comes from the argument. The other values are the same on the three rows,
        // apart from those listed per case.
        const auto s = stage->settingsFor (12.5f);
        EXPECT_EQ (s.bandKind, 4);
        EXPECT_EQ (s.mode, 1);
        EXPECT_EQ (s.segmentOctaves, 1.0f);
        EXPECT_EQ (s.depthDb, 12.5f);
        EXPECT_EQ (s.rangeDb, 48.0f);
        EXPECT_EQ (s.kindMix, 1.0f);
        EXPECT_EQ (s.sensitivity, 0.25f);
        EXPECT_EQ (s.focus, 0.55f);
        EXPECT_EQ (s.qScale, 2.1f);
        EXPECT_EQ (s.qMin, 4.0f);
        EXPECT_EQ (s.qMax, 25.0f);
        EXPECT_EQ (s.speed, 0.35f);
        EXPECT_EQ (s.attackScale, 6.0f);
        EXPECT_EQ (s.harmonicPenalty, 0.25f);
        EXPECT_EQ (s.transientPenalty, 0.9f);
        EXPECT_EQ (s.duckLowHz, 2000.0f);
        EXPECT_EQ (s.duckHighHz, 17000.0f);
        EXPECT_EQ (s.qAdapt, 1.0f);
        EXPECT_EQ (s.glide, 1.0f);
        EXPECT_EQ (s.splitHz, 2500.0f);
        EXPECT_EQ (s.useLowSegment, 0);
        EXPECT_EQ (s.broadConfirm, 1.0f);
        EXPECT_EQ (s.topSplitHz, 12000.0f);
        EXPECT_EQ (s.topCount, 2);
        EXPECT_EQ (s.seriesWeight, 1.0f);
        EXPECT_EQ (s.minHz, 1000.0f);
        EXPECT_EQ (s.maxHz, 17000.0f);
        EXPECT_EQ (s.frameSize, c.frame);
        EXPECT_EQ (s.hopSize, c.hop);
        EXPECT_EQ (s.windowKind, c.window);
        EXPECT_EQ (s.lookahead, c.lookahead);
        EXPECT_EQ (s.controlInterval, c.interval);
        // The transient protection must delay by the same lookahead as the settings say, otherwise
        // its result would no longer meet the audio it belongs to.
        EXPECT_EQ (stage->transientProtection.getAlignmentDelay(), c.lookahead);
    }
}

// A pulse at sample 100 must come out at 100 plus the latency with its height intact, for example
// at 1124 on the normal row. The 6400 samples leave room for the longest delay, which ends at
// 4196.
TEST (CalmStage, OffStillDelaysTheBlockByTheEqLatency)
{
    for (const auto [row, latency] : { std::pair { Row::normal, 1024 }, std::pair { Row::pristine, 4096 }, std::pair { Row::fast, 0 } })
    {
        auto stage = makeStage (row);
        EXPECT_EQ (stage->spectralEq.getLatencySamples(), latency);
        std::vector<float> left (6400, 0.0f), right (6400, 0.0f);
        left[100] = right[100] = 0.5f;
        run (*stage, left, right, [] (std::size_t) { return 0.0f; });
        EXPECT_EQ (peakIndex (left), 100u + static_cast<std::size_t> (latency));
        EXPECT_EQ (peakIndex (right), 100u + static_cast<std::size_t> (latency));
        EXPECT_NEAR (left[100 + static_cast<std::size_t> (latency)], 0.5f, 1.0e-4f);
        EXPECT_TRUE (stage->getLastSidechain().isEmpty());
    }
}

// The same stage goes through the calls in order, because wasOn and the sidechain describe the
// last block processed. Turning the amount to 0 must clear both, so a reader can't pick up a stale
// sidechain.
TEST (CalmStage, SidechainOnlyWhileTheAmountIsAboveZeroWithOneChannelForMono)
{
    auto stage = makeStage (Row::normal);
    std::vector<float> left (blockSize, 0.1f), right (blockSize, 0.1f);
    float* table[2] { left.data(), right.data() };
    const core::dsp::DspBuffer stereo (table, 2, blockSize), mono (table, 1, blockSize);

    stage->processCalm (stereo, 0.0f);
    EXPECT_TRUE (stage->getLastSidechain().isEmpty());
    EXPECT_FALSE (stage->wasOn);
    stage->processCalm (stereo, 1.5f);
    EXPECT_EQ (stage->getLastSidechain().getNumChannels(), 2);
    EXPECT_EQ (stage->getLastSidechain().getNumSamples(), blockSize);
    EXPECT_TRUE (stage->wasOn);
    stage->processCalm (mono, 1.5f);
    EXPECT_EQ (stage->getLastSidechain().getNumChannels(), 1);
    stage->processCalm (mono, 0.0f);
    EXPECT_TRUE (stage->getLastSidechain().isEmpty());
    EXPECT_FALSE (stage->wasOn);
    // An empty block returns without switching the stage on, even at the full amount of 3.
    stage->processCalm (core::dsp::DspBuffer (table, 2, 0), 3.0f); // empty: nothing changes
    EXPECT_FALSE (stage->wasOn);
}

TEST (CalmStage, ClickReachesTheSidechainWhereTheDelayedAudioCarriesIt)
{
    // Switched on at the start (well over the 1024-sample delay before the click), and switched
    // on, off and on again before a second click.
    auto stage = makeStage (Row::normal);
    // Both clicks fall on a block start. The stage is on again from sample 11008, the first block
    // start past the off span, which leaves 4992 samples before the second click, well over the
    // delay.
    const std::size_t n = 24000, firstClick = 4000, secondClick = 16000;
    std::vector<float> left (n, 0.0f), right (n, 0.0f);
    left[firstClick] = right[firstClick] = 0.9f;
    left[secondClick] = right[secondClick] = 0.9f;
    std::vector<float> sidechain (n, 0.0f);
    for (std::size_t start = 0; start + blockSize <= n; start += blockSize)
    {
        float* table[2] { left.data() + start, right.data() + start };
        const bool off = start >= 9000 && start < 11000;
        stage->processCalm (core::dsp::DspBuffer (table, 2, blockSize), off ? 0.0f : 3.0f);
        // The sidechain is gathered block by block since the next call replaces it. Blocks without
        // one leave the zeros from the vector's construction in place.
        const auto& side = stage->getLastSidechain();
        if (! side.isEmpty())
            for (int i = 0; i < blockSize; ++i)
                sidechain[start + static_cast<std::size_t> (i)] = side.getReadPointer (0)[i];
    }
    const auto latency = static_cast<std::size_t> (stage->spectralEq.getLatencySamples());
    for (const std::size_t click : { firstClick, secondClick })
    {
        const std::size_t audioAt = click + latency;
        // If the sidechain never rises, this stays 0 and the lower bound below fails, so a silent
        // sidechain can't pass.
        std::size_t riseAt = 0;
        for (std::size_t i = click; i < n; ++i)
            if (sidechain[i] > 0.0f)
            {
                riseAt = i;
                break;
            }
        // The search starts at the click and covers twice the latency, which keeps the other click
        // out. The index found is relative to that start, so the click position is added back.
        EXPECT_EQ (peakIndex (std::vector<float> (left.begin() + static_cast<std::ptrdiff_t> (click),
                                                  left.begin() + static_cast<std::ptrdiff_t> (click + 2 * latency)))
                       + click,
                   audioAt);
        // A click at 4000 comes out at 5024, and the sidechain may rise at that sample or up to
        // two later. It must never come early, so the stretch before it has to be exactly zero.
        EXPECT_GE (riseAt, audioAt) << click;
        EXPECT_LE (riseAt, audioAt + 2) << click;
        for (std::size_t i = click; i < audioAt; ++i)
            ASSERT_EQ (sidechain[i], 0.0f) << click << " at " << i;
    }
}

TEST (CalmStage, AudioPathAllocatesNothingOnEveryRow)
{
    for (const Row row : { Row::fast, Row::normal, Row::pristine })
    {
        auto stage = makeStage (row);
        std::vector<float> left (blockSize), right (blockSize);
        float* table[2] { left.data(), right.data() };
        const core::dsp::DspBuffer block (table, 2, blockSize);
        // Construction and prepare are allowed to allocate, so counting begins only after them.
        const t2test::AllocationCounter counter;
        // The loop mixes the conditions that might lead to an allocation: mono on even blocks and
        // stereo on odd ones, a click every 40 blocks, and the amount switched on or off every 300
        // blocks.
        for (int b = 0; b < 2000; ++b)
        {
            for (int i = 0; i < blockSize; ++i)
                left[static_cast<std::size_t> (i)] = right[static_cast<std::size_t> (i)] =
                    0.3f * std::sin (0.2f * float (b * blockSize + i)) + ((b % 40) == 0 && i == 0 ? 0.6f : 0.0f);
            stage->processCalm ((b % 2) != 0 ? block : block.getChannelRange (0, 1), (b / 300) % 2 == 0 ? 3.0f : 0.0f);
        }
        // The reset happens while the counter is still running, so it is held to the same rule as
        // the processing.
        stage->reset();
        EXPECT_EQ (counter.allocations(), 0u) << static_cast<int> (row);
    }
}

} // namespace calm_stage_test
