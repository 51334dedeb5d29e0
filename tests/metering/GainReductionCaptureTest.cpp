// The gain-reduction capture: delayed stage gains against a model that keeps every gain in a map
// by the output sample it lines up with, the bypass and capture-off rules, sanitising and the
// allocation check on every block operation.

#include "metering/GainReductionCapture.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace gain_reduction_capture_test
{

using Tessel2::GainReductionCapture;

namespace
{
// Shared by the tests that feed values which are not finite into the capture.
constexpr float qnan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// Owns one vector per channel plus the table of row pointers that a DspBuffer is built from. The
// table points into the rows, so a row must not be resized after construction, and a copied Buffer
// would still point at the rows of its source.
struct Buffer
{
    Buffer (int channels, int samples) : data (static_cast<std::size_t> (channels), std::vector<float> (static_cast<std::size_t> (samples)))
    {
        // The rows already have their final size here, because data is declared before table and
        // so is initialised first; the pointers taken now stay valid.
        for (auto& d : data)
            table.push_back (d.data());
    }
    // The length comes from row 0, so a Buffer needs at least one channel.
    core::dsp::DspBuffer view() { return { table.data(), static_cast<int> (table.size()), static_cast<int> (data[0].size()) }; }
    std::vector<std::vector<float>> data;
    std::vector<float*> table;
};

/** A capture for B-sample blocks at a low rate, so its ring (2 fs + B + 1) wraps quickly. */
GainReductionCapture makeCapture (int blockLength, double rate = 100.0)
{
    GainReductionCapture capture;
    // The 8 is the largest oversampling factor to make room for: the work record holds 8 samples
    // per block sample, 512 for a block of 64. At the default rate of 100 a block of 16 gets a
    // ring of 200 + 16 + 1 = 217.
    capture.prepare (blockLength, 8, rate);
    return capture;
}

// The tests' own statement of the limits for stage gains. Finiteness is tested first because clamp
// would return a NaN unchanged and would turn positive infinity into 100 instead of 1. Zero and
// negative gains end at 1e-5.
float sanitised (float g) { return std::isfinite (g) ? std::clamp (g, 1.0e-5f, 100.0f) : 1.0f; }
} // namespace

TEST (GainReductionCapture, PreparedRingsAreTwoSecondsAndABlockAndStartUnity)
{
    auto capture = makeCapture (64, 48000.0);
    // Two seconds at 48000 are 96000 samples; the block and one more sample come on top.
    EXPECT_EQ (capture.ringLength(), 96000 + 64 + 1);
    EXPECT_EQ (capture.blockCapacity(), 64);
    EXPECT_EQ (capture.record.getNumChannels(), 2);
    EXPECT_EQ (capture.record.getNumSamples(), 8 * 64);
    EXPECT_FALSE (capture.active);
}

// Fills the arrays with marker values, runs the block operations with the capture off and expects
// the markers back. The markers differ from the unity a prepared capture starts with, so a reset
// would be noticed as well as a write.
TEST (GainReductionCapture, WithTheCaptureOffNoTraceIsTouched)
{
    constexpr int n = 16;
    auto capture = makeCapture (n);
    for (auto& h : capture.gainHistories)
        std::fill (h.begin(), h.end(), 0.25f);
    for (auto& v : capture.blockGains)
        std::fill (v.begin(), v.end(), 0.75f);
    std::fill (capture.blockOutputPeaks.begin(), capture.blockOutputPeaks.end(), 0.5f);

    Buffer block (2, n);
    // A magnitude of 4 would mean a clipper gain of 0.25. Multiplied into a history full of 0.25
    // it would leave 0.0625, so a stray write cannot hide behind the marker.
    std::fill (block.data[0].begin(), block.data[0].end(), 4.0f);
    std::vector<float> gains (n, 0.1f);
    capture.start (false, n);
    EXPECT_FALSE (capture.active);
    // An empty view is how a stage learns that it need not compute gains for this block.
    EXPECT_TRUE (capture.gainWorkView (2, n).isEmpty());
    capture.recordClipperGain (block.view(), 3, 1);
    capture.multiplyStageGains (block.view(), 0, 1, true);
    capture.writeInputGain (gains.data(), n, 5);
    capture.writeOutputPeaks (block.view());
    // Both forms of advance are tried, since the bypass form would otherwise overwrite the traces
    // with their rest values.
    capture.advance (false);
    capture.advance (true);

    for (const auto& h : capture.gainHistories)
        EXPECT_TRUE (std::all_of (h.begin(), h.end(), [] (float v) { return v == 0.25f; }));
    for (const auto& v : capture.blockGains)
        EXPECT_TRUE (std::all_of (v.begin(), v.end(), [] (float x) { return x == 0.75f; }));
    EXPECT_TRUE (std::all_of (capture.blockOutputPeaks.begin(), capture.blockOutputPeaks.end(), [] (float x) { return x == 0.5f; }));
    EXPECT_FALSE (capture.outputPeaksValid);
    // The ring position stands still too: with the capture off, no time passes in it.
    EXPECT_EQ (capture.position, 0);
}

TEST (GainReductionCapture, ABlockLongerThanTheOutputArraysLeavesTheCaptureInactive)
{
    auto capture = makeCapture (16);
    // 64 samples do not fit arrays prepared for 16, so start refuses the block. The refusal lasts
    // for that block only, as the next start with 16 shows.
    capture.start (true, 64);
    EXPECT_FALSE (capture.active);
    capture.start (true, 16);
    EXPECT_TRUE (capture.active);
}

TEST (GainReductionCapture, StageGainsComeOutAtTheirLatencyWithTheHiLoRule)
{
    // Random gains of stages at factors 1, 2 and 4 and delays up to past the ring's length in
    // blocks; the model multiplies each group's pick into a map keyed by absolute output sample.
    constexpr int n = 16;
    auto capture = makeCapture (n); // ring 217 samples
    const auto lc = capture.ringLength();
    // The fixed seed makes a failing run repeatable.
    std::mt19937 rng (7);
    // The range spans both sides of 1, so boosts and cuts meet within a group and both branches of
    // the pick are used.
    std::uniform_real_distribution<float> gain (0.2f, 1.6f);
    // combined collects the pick of the four stages, limiter only the lower gain of the stage
    // flagged as a limiter. Both are kept in double and never wrap, unlike the ring under test.
    std::map<std::int64_t, double> combined, limiter;

    // The delay counts output samples, not samples at the stage's own raised rate.
    struct Stage
    {
        int factor, delay;
        bool limiter;
    };
    // The longest delay, 130, reaches across more than eight blocks, yet 130 + 16 still fits in
    // the ring of 217.
    const Stage stages[] = { { 1, 0, false }, { 2, 37, false }, { 4, 130, false }, { 1, 5, true } };
    std::int64_t blockStart = 0;
    for (int block = 0; block < 40; ++block, blockStart += n)
    {
        // The order within a block matters: start opens it, the stages multiply their gains in,
        // and advance hands out the finished traces and moves the position on.
        capture.start (true, n);
        ASSERT_TRUE (capture.active);
        for (const auto& stage : stages)
        {
            // The view is as long as the block at the stage's rate, 64 samples per channel at
            // factor 4. It is requested and filled anew for each stage.
            auto work = capture.gainWorkView (2, n * stage.factor);
            ASSERT_FALSE (work.isEmpty());
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n * stage.factor; ++i)
                    work.getWritePointer (c)[i] = gain (rng);
            // Reduces the factor * 2 gains behind one output sample to a highest and a lowest
            // value. Both start at 1, so hi is never below unity and lo never above it.
            for (int i = 0; i < n; ++i)
            {
                float hi = 1.0f, lo = 1.0f;
                for (int c = 0; c < 2; ++c)
                    for (int k = 0; k < stage.factor; ++k)
                    {
                        const float g = work.getReadPointer (c)[i * stage.factor + k];
                        hi = std::max (hi, g);
                        lo = std::min (lo, g);
                    }
                // The absolute output sample at which the gain must appear: in the block starting
                // at 48, with a delay of 37, index 2 lands on 87.
                const auto t = blockStart + stage.delay + i;
                auto& entry = combined.try_emplace (t, 1.0).first->second;
                // The side further from unity, as a ratio, wins. With hi 1.5 and lo 0.8 the
                // product is 1.2, so 1.5 is taken; with 1.2 and 0.5 it is 0.6, so 0.5 is taken. A
                // product of exactly 1 goes to the cut.
                entry *= hi * lo > 1.0f ? hi : lo;
                // The limiter trace takes lo rather than the pick, so a boost in that stage never
                // shows there.
                if (stage.limiter)
                    limiter.try_emplace (t, 1.0).first->second *= lo;
            }
            capture.multiplyStageGains (work, stage.delay, stage.factor, stage.limiter);
        }
        capture.advance (false);
        for (int i = 0; i < n; ++i)
        {
            const auto t = blockStart + i;
            // A sample that no stage has reached counts as unity, as with the first five of the
            // limiter trace, whose only stage has a delay of 5.
            const double wantCombined = combined.count (t) != 0 ? combined[t] : 1.0;
            const double wantLimiter = limiter.count (t) != 0 ? limiter[t] : 1.0;
            // The tolerance scales with the expected gain because the capture multiplies in float
            // and the model in double.
            ASSERT_NEAR (capture.blockGains[0][static_cast<std::size_t> (i)], wantCombined, 1.0e-5 * wantCombined) << "sample " << t;
            ASSERT_NEAR (capture.blockGains[1][static_cast<std::size_t> (i)], wantLimiter, 1.0e-5 * wantLimiter) << "sample " << t;
            // No input gain is written in this test, so the third trace has to stay at exactly 1.
            ASSERT_EQ (capture.blockGains[2][static_cast<std::size_t> (i)], 1.0f);
        }
    }
    // 40 blocks of 16 are 640 samples, more than twice 217. Entries have therefore been reused,
    // and a gain left over from an earlier turn would have failed above.
    EXPECT_GT (blockStart, 2 * lc); // the ring wrapped twice
}

TEST (GainReductionCapture, ClipperGainIsTheInverseOfTheLargestMagnitudeAboveFullScale)
{
    constexpr int n = 16;
    auto capture = makeCapture (n);
    capture.start (true, n);
    Buffer block (2, 2 * n);
    for (int i = 0; i < 2 * n; ++i)
    {
        // The ramp runs from 0.5 to 3.6, so the first groups stay below full scale and the later
        // ones exceed it.
        block.data[0][static_cast<std::size_t> (i)] = 0.5f + 0.1f * static_cast<float> (i);
        // The single -3 sits in the other channel and is negative, which tests both the magnitude
        // and the search across channels. Index 9 belongs to group 4, where the ramp reaches only
        // 1.4, so output sample 2 + 4 = 6 shows 1/3.
        block.data[1][static_cast<std::size_t> (i)] = i == 9 ? -3.0f : 0.25f;
    }
    capture.recordClipperGain (block.view(), 2, 2);
    // With a delay of 2 the last two gains of the block fall into the next one, so the traces of
    // two blocks are joined before the comparison.
    std::vector<float> stream;
    capture.advance (false);
    stream.insert (stream.end(), capture.blockGains[0].begin(), capture.blockGains[0].end());
    // Nothing is recorded in this second block; what comes out is the delayed rest, followed by
    // unity.
    capture.start (true, n);
    capture.advance (false);
    stream.insert (stream.end(), capture.blockGains[0].begin(), capture.blockGains[0].end());

    for (int t = 0; t < 2 * n; ++t)
    {
        float want = 1.0f;
        if (t >= 2 && t < 2 + n)
        {
            const int g = t - 2;
            // Starting at 1 makes a group below full scale give a gain of 1 instead of a boost.
            float largest = 1.0f;
            for (int c = 0; c < 2; ++c)
                for (int k = 2 * g; k < 2 * g + 2; ++k)
                    largest = std::max (largest, std::abs (block.data[static_cast<std::size_t> (c)][static_cast<std::size_t> (k)]));
            want = 1.0f / largest;
        }
        EXPECT_NEAR (stream[static_cast<std::size_t> (t)], want, 1.0e-6f) << "sample " << t;
    }
}

TEST (GainReductionCapture, ABypassedBlockHandsOutUnityTracesAndReArmsTheRings)
{
    constexpr int n = 16;
    auto capture = makeCapture (n);
    capture.start (true, n);
    Buffer gains (2, n);
    for (auto& row : gains.data)
        std::fill (row.begin(), row.end(), 0.5f);
    // The limiter flag is set so that both the combined and the limiter ring hold 0.5 when the
    // bypass arrives.
    capture.multiplyStageGains (gains.view(), 0, 1, true);
    // The amount rings are filled directly, at the entries the current block will read, to give
    // the bypass something other than their rest value to clear.
    for (std::size_t t = 0; t < 2; ++t)
        std::fill_n (capture.amountHistories[t].begin(), n, 3.0f);
    std::vector<float> in (n, 0.25f);
    capture.writeInputGain (in.data(), n, 0);
    capture.advance (true);
    // Gains rest at 1, while the two amount traces checked below rest at 0.
    const float unity[] = { 1.0f, 1.0f, 1.0f };
    for (std::size_t t = 0; t < 3; ++t)
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (capture.blockGains[t][static_cast<std::size_t> (i)], unity[t]);
    for (std::size_t t = 0; t < 2; ++t)
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (capture.blockTraces[t][static_cast<std::size_t> (i)], 0.0f);

    // Walk once around the ring: the bypassed block's entries were re-armed, so no stale gain
    // comes back when the position returns to them.
    const auto blocks = capture.ringLength() / n + 2;
    // 217 / 16 + 2 gives 15 blocks, or 240 samples. That passes the ring's end and reads the
    // bypassed block's 16 entries a second time.
    for (std::int64_t b = 0; b < blocks; ++b)
    {
        capture.start (true, n);
        capture.advance (false);
        for (std::size_t t = 0; t < 3; ++t)
            ASSERT_TRUE (std::all_of (capture.blockGains[t].begin(), capture.blockGains[t].end(), [] (float v) { return v == 1.0f; }));
        for (std::size_t t = 0; t < 2; ++t)
            ASSERT_TRUE (std::all_of (capture.blockTraces[t].begin(), capture.blockTraces[t].end(), [] (float v) { return v == 0.0f; }));
    }
}

TEST (GainReductionCapture, AnInputGainStepShowsExactlyTheLatencyAfterItsInputSample)
{
    // A ramp that steps from 1 to 0.5 at input sample 45: the trace must show 0.5 first at
    // output sample 45 + L, for latencies shorter than, equal to and longer than a block, over
    // a run three times the ring's length.
    constexpr int n = 16;
    // The longest latency writes up to 200 + 15 samples ahead of the position, which just fits in
    // the ring of 217.
    for (const int latency : { 0, 7, 16, 100, 200 })
    {
        auto capture = makeCapture (n); // ring 217
        // 45 is 2 * 16 + 13, so the step falls inside a block and an error of a whole block or of
        // a few samples would both show.
        constexpr int step = 45;
        std::vector<float> out;
        for (int block = 0; block < 40; ++block)
        {
            capture.start (true, n);
            std::vector<float> gains (n);
            for (int i = 0; i < n; ++i)
                gains[static_cast<std::size_t> (i)] = block * n + i >= step ? 0.5f : 1.0f;
            capture.writeInputGain (gains.data(), n, latency);
            // The record keeps the gains undelayed; only the trace is shifted by the latency.
            EXPECT_EQ (capture.record.getReadPointer (0)[n - 1], gains.back());
            capture.advance (false);
            out.insert (out.end(), capture.blockGains[2].begin(), capture.blockGains[2].end());
        }
        // If the step never appeared, find would return the end and the index would be 640, which
        // fails the comparison below. With a latency of 7 the expected index is 52.
        const auto first = std::find (out.begin(), out.end(), 0.5f) - out.begin();
        EXPECT_EQ (first, step + latency) << "latency " << latency;
        // After the step the trace must stay at 0.5. A single 1 here would be an entry from an
        // earlier turn of the ring.
        for (std::size_t t = static_cast<std::size_t> (first); t < out.size(); ++t)
            ASSERT_EQ (out[t], 0.5f) << "latency " << latency << " sample " << t;
    }
}

TEST (GainReductionCapture, NonFiniteGainsNeverReachATrace)
{
    constexpr int n = 8;
    auto capture = makeCapture (n);
    // Covers the cases the gain rules tell apart: not finite, zero, negative, far too large, far
    // too small and ordinary.
    const float odd[] = { qnan, infinity, -infinity, 0.0f, -2.0f, 1.0e9f, 1.0e-9f, 0.5f };
    Buffer block (2, n);
    for (int i = 0; i < n; ++i)
    {
        block.data[0][static_cast<std::size_t> (i)] = odd[i];
        // The second channel runs through the list backwards, so a sample pairs two different
        // values, such as NaN with 0.5.
        block.data[1][static_cast<std::size_t> (i)] = odd[n - 1 - i];
    }
    // Several passes are needed because gains written with a delay of 1 or 2 at the end of a block
    // come out only in the next one.
    for (int pass = 0; pass < 3; ++pass)
    {
        capture.start (true, n);
        capture.multiplyStageGains (block.view(), 0, 1, true);
        capture.recordClipperGain (block.view(), 1, 1);
        capture.writeInputGain (odd, n, 2);
        capture.writeOutputPeaks (block.view());
        capture.advance (false);
        for (const auto& v : capture.blockGains)
            for (float x : v)
                ASSERT_TRUE (std::isfinite (x));
        for (const auto& v : capture.blockTraces)
            for (float x : v)
                ASSERT_TRUE (std::isfinite (x));
        for (float x : capture.blockOutputPeaks)
            ASSERT_TRUE (std::isfinite (x));
        EXPECT_TRUE (capture.outputPeaksValid);
    }
    // The input-gain rule: not finite -> 1, at or below 0 -> 0 (a gain of 0 is a true value).
    capture.restart();
    // The restart before this line matters: the passes above left input gains delayed by 2 in the
    // ring, and they would mix into the exact values expected here.
    capture.start (true, n);
    capture.writeInputGain (odd, n, 0);
    capture.advance (false);
    // Input gains have no upper or lower limit besides zero: 1e9 and 1e-9 pass as they are,
    // whereas the stage gains below are held within 1e-5 and 100.
    const float want[] = { 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0e9f, 1.0e-9f, 0.5f };
    for (int i = 0; i < n; ++i)
        EXPECT_EQ (capture.blockGains[2][static_cast<std::size_t> (i)], want[i]) << i;
    // Stage gains are clamped to [1e-5, 100].
    capture.start (true, n);
    // Only the first channel is passed, so a group is one gain and the result can be predicted
    // without the mirrored values.
    capture.multiplyStageGains (block.view().getChannelRange (0, 1), 0, 1);
    capture.advance (false);
    for (int i = 0; i < n; ++i)
    {
        const float g = sanitised (odd[i]);
        // With one gain, either hi or lo is 1, so the pick is the limited gain itself: 1e9 becomes
        // 100 and 0 becomes 1e-5.
        const float pick = std::max (1.0f, g) * std::min (1.0f, g) > 1.0f ? std::max (1.0f, g) : std::min (1.0f, g);
        EXPECT_FLOAT_EQ (capture.blockGains[0][static_cast<std::size_t> (i)], pick) << i;
    }
}

TEST (GainReductionCapture, OutputPeaksAreTheLargestMagnitudeOverTheChannels)
{
    constexpr int n = 4;
    auto capture = makeCapture (n);
    Buffer block (2, n);
    // The values that are not finite sit beside ordinary ones to show that they are left out
    // rather than spoiling the sample: NaN with 0.2 gives 0.2, and infinity with 0 gives 0.
    const float left[] = { 0.5f, -0.9f, qnan, 0.0f }, right[] = { -0.7f, 0.1f, 0.2f, infinity };
    std::copy_n (left, n, block.data[0].begin());
    std::copy_n (right, n, block.data[1].begin());
    capture.start (true, n);
    capture.writeOutputPeaks (block.view());
    EXPECT_TRUE (capture.outputPeaksValid);
    // Exact equality is fine because taking a magnitude and a maximum does not round.
    EXPECT_EQ (capture.blockOutputPeaks, (std::vector<float> { 0.7f, 0.9f, 0.2f, 0.0f }));
    // A view of another length than the block's is not this block's output.
    capture.start (true, n);
    // Two samples do not match the block of four. The flag was true after the previous block, so
    // this also shows that it does not carry over.
    capture.writeOutputPeaks (block.view().getSubRange (0, 2));
    EXPECT_FALSE (capture.outputPeaksValid);
}

TEST (GainReductionCapture, BlockOperationsDoNotAllocate)
{
    constexpr int n = 64;
    auto capture = makeCapture (n, 48000.0);
    // Long enough for the clipper at factor 8; the output peaks use just the first n samples of
    // it.
    Buffer block (2, 8 * n);
    for (auto& row : block.data)
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = 1.5f * std::sin (0.01f * static_cast<float> (i));
    std::vector<float> gains (n, 0.9f);
    // Created after the capture and the vectors, whose allocations in the setup are allowed and
    // must not be counted.
    t2test::AllocationCounter counter;
    for (int b = 0; b < 100; ++b)
    {
        capture.start (true, n);
        capture.writeInputGain (gains.data(), n, 300);
        auto work = capture.gainWorkView (2, 4 * n);
        capture.multiplyStageGains (work, 200, 4);
        capture.recordClipperGain (block.view(), 10, 8);
        capture.writeOutputPeaks (block.view().getSubRange (0, n));
        // Every seventh block, beginning with the first, takes the bypass path, so re-arming the
        // rings is covered by the count as well.
        capture.advance (b % 7 == 0);
    }
    capture.restart();
    EXPECT_EQ (counter.allocations(), 0u);
}

} // namespace gain_reduction_capture_test
