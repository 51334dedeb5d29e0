/*
 * Tests the sample ring with fixed figures, and the analyser that splits a signal into segments
 * against a plain model. Driver writes each block into the ring, lets the analyser find peaks up
 * to a horizon one look-ahead past the block, then has it build segments, and gathers both across
 * blocks. delayedSignal lays out the same input in the analyser's positions, from which the
 * climiter_model functions derive the expected result in one pass. Positions count output samples,
 * so input sample p appears at p + look-ahead + 4.
 */
#include "dsp/dynamics/climiter/MagnitudeSegmentAnalyzer.h"
#include "dsp/dynamics/climiter/SegmentRing.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/dsp/dynamics/climiter/ClimiterModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace magnitude_segment_analyzer_test
{

using Brontal::detail::SegmentRing;
using Analyzer = Brontal::detail::MagnitudeSegmentAnalyzer<float, 2>;

TEST (SegmentRing, SizesToAPowerOfTwoAndWrapsByItsLength)
{
    struct Case
    {
        int requested, length;
        std::size_t storage;
        bool powerOfTwo;
    };
    // The ring wraps at the requested length, while its storage is the smallest power of two that
    // holds it: 4805 samples take 8192 slots. Zero and negative sizes both leave it empty.
    const Case cases[] = { { 100, 100, 128, false }, { 128, 128, 128, true }, { 1, 1, 1, true },
                           { 0, 0, 0, false },       { -7, 0, 0, false },     { 4805, 4805, 8192, false } };
    for (const auto& c : cases)
    {
        SegmentRing ring;
        ring.setSize (c.requested);
        EXPECT_EQ (ring.getLength(), c.length) << c.requested;
        EXPECT_EQ (ring.getStorage(), c.storage) << c.requested;
        EXPECT_EQ (ring.isPowerOfTwo(), c.powerOfTwo) << c.requested;
        if (c.length > 0)
        {
            // The mask is length - 1 for other lengths too, 99 for a length of 100, so it can
            // replace the modulo only when isPowerOfTwo is true.
            EXPECT_EQ (ring.getMask(), static_cast<std::size_t> (c.length - 1));
            // Index length is 0 again, so length + 3 lands on 3. In the ring of length 1 the only
            // index is 0, and 3 % 1 gives just that.
            EXPECT_EQ (ring.wrap (c.length + 3), static_cast<std::size_t> (3 % c.length));
        }
    }

    SegmentRing ring;
    ring.setSize (10);
    core::dsp::DspBuffer block;
    block.setSize (2, 7);
    for (int i = 0; i < 7; ++i)
    {
        block.getWritePointer (0)[i] = static_cast<float> (i + 1);
        block.getWritePointer (1)[i] = -static_cast<float> (i + 1);
    }
    EXPECT_EQ (ring.write (block, 6), 3u); // 6, 7, 8, 9, then 0, 1, 2
    // Indices 3 to 5 were never written and must read as the zeros of a newly sized ring.
    const float expected[10] = { 5, 6, 7, 0, 0, 0, 1, 2, 3, 4 };
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ (ring.getReadPointer (0)[i], expected[i]) << i;
        EXPECT_EQ (ring.getReadPointer (1)[i], -expected[i]) << i;
    }

    // A mono block writes channel 0 only; a block longer than the ring keeps its newest samples.
    core::dsp::DspBuffer mono;
    mono.setSize (1, 23);
    for (int i = 0; i < 23; ++i)
        mono.getWritePointer (0)[i] = static_cast<float> (100 + i);
    // Of the 23 samples the last 10 remain. The write position still moves by the full 23, to (3 +
    // 23) % 10 = 6, and index 6 holds the oldest sample left, number 13 with value 113.
    EXPECT_EQ (ring.write (mono, 3), 6u);
    for (int i = 0; i < 10; ++i)
    {
        const int position = 3 + 13 + ((i - 6 + 10) % 10); // sample written last at index 5
        EXPECT_EQ (ring.getReadPointer (0)[i], static_cast<float> (100 + position - 3)) << i;
        EXPECT_EQ (ring.getReadPointer (1)[i], -expected[i]) << i;
    }

    SegmentRing empty;
    EXPECT_EQ (empty.write (block, 4), 0u);
}

namespace
{
/** Drives an analyser the way the limiter does: delayed positions, a ring of capacity + block + 4
    samples, horizon T + n + L, blocks of varying length. Collects the peaks as they are queued and
    the segments of every block. */
struct Driver
{
    Driver (int maxBlockToUse, int lookAheadToUse, bool clip)
        : spec (std::make_shared<core::SpecWrapper> (maxBlockToUse, 2, 48000.0)),
          maxBlock (maxBlockToUse),
          lookAhead (lookAheadToUse),
          clipMode (clip)
    {
        // The capacity in this sum is look-ahead + 20.
        length = static_cast<std::size_t> (lookAhead + 20 + maxBlock + 4);
        ring.setSize (static_cast<int> (length));
        analyser = std::make_unique<Analyzer> (spec, &ring);
        analyser->setCapacity (length);
        analyser->resetState();
    }

    void run (const std::vector<float>& input, const std::vector<int>& blocks)
    {
        core::dsp::DspBuffer block;
        block.setSize (1, maxBlock);
        std::size_t pos = 0;
        for (std::size_t b = 0; pos < input.size(); ++b)
        {
            const int n = std::min (blocks[b % blocks.size()], static_cast<int> (input.size() - pos));
            for (int i = 0; i < n; ++i)
                block.getWritePointer (0)[i] = input[pos + static_cast<std::size_t> (i)];

            // Here write is still the index of the block's first input sample, so this must come
            // before the ring write. Output sample total is the input written look-ahead + 4
            // samples earlier. length is added first because the indices are unsigned and could
            // otherwise drop below 0.
            const auto readBase = (write + length - static_cast<std::size_t> (lookAhead) - 4) % length;
            write = ring.write (block.getSubRange (0, n), write);
            // The newest sample in the ring sits at output position horizon + 3, so the successor
            // of the last analysed position can already be read. With total 0, n 16 and look-ahead
            // 5 the horizon is 21 and the newest sample is at 24.
            const std::int64_t horizon = total + n + lookAhead;
            analyser->analyse (0, readBase, total, horizon);
            analyser->setAnalysedUpTo (horizon);

            for (std::size_t i = 0; i < analyser->getQueuedPeakCount (0); ++i)
            {
                const auto& peak = analyser->getQueuedPeak (0, i);
                // The queue may still hold peaks of earlier blocks. Comparing with the last
                // position collected takes each of them once.
                if (peaks.empty() || peak.position > peaks.back().position)
                    peaks.push_back (peak);
            }

            Brontal::detail::SegmentRules rules;
            rules.lookAhead = lookAhead;
            // For look-aheads below 4 the integer division gives 0, so the step is held at 1.
            rules.step = clipMode ? std::max (1, lookAhead / 4) : 1;
            rules.peaksOnly = ! clipMode;
            analyser->buildSegments (0, readBase, total, total + n, horizon, rules);
            for (const auto& s : analyser->getSegments (0))
                segments.push_back (s);

            total += n;
            pos += static_cast<std::size_t> (n);
        }
    }

    std::shared_ptr<core::SpecWrapper> spec;
    int maxBlock, lookAhead;
    bool clipMode;
    std::size_t length = 0, write = 0;
    // Samples run so far, which is also the output position of the next block's first sample.
    // Unlike write it doesn't wrap.
    std::int64_t total = 0;
    // The analyser is built with a pointer to this ring, so the ring is declared first and
    // destroyed after it.
    SegmentRing ring;
    std::unique_ptr<Analyzer> analyser;
    std::vector<Brontal::detail::PeakRecord> peaks;
    std::vector<Brontal::detail::Segment> segments;
};

/** The detection signal in output time: the input delayed by L + 4, zeros before. */
std::vector<double> delayedSignal (const std::vector<float>& input, int lookAhead)
{
    // Four zeros remain behind the last delayed sample, so a test can read the sample after a peak
    // without leaving the vector.
    std::vector<double> x (input.size() + static_cast<std::size_t> (lookAhead) + 8, 0.0);
    for (std::size_t i = 0; i < input.size(); ++i)
        x[i + static_cast<std::size_t> (lookAhead) + 4] = input[i];
    return x;
}

/** Random samples on a coarse grid with random signs, so that equal magnitudes are common. */
std::vector<float> coarseNoise (std::size_t n, unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_int_distribution<int> level (0, 6);
    std::bernoulli_distribution negative (0.5);
    std::vector<float> x (n);
    for (auto& v : x)
        v = static_cast<float> (level (generator)) * 0.25f * (negative (generator) ? -1.0f : 1.0f);
    return x;
}
} // namespace

TEST (MagnitudeSegmentAnalyzer, FindsEveryPeakOfTheSignalAcrossBlocks)
{
    struct Case
    {
        int maxBlock, lookAhead;
        std::vector<int> blocks;
    };
    const Case cases[] = { { 64, 0, { 64 } }, { 16, 5, { 1, 16, 3, 7 } }, { 64, 128, { 64, 13, 1 } }, { 512, 1200, { 512, 300 } } };
    for (const auto& c : cases)
    {
        const auto input = coarseNoise (5000, static_cast<unsigned> (c.lookAhead + c.maxBlock));
        Driver driver (c.maxBlock, c.lookAhead, true);
        driver.run (input, c.blocks);

        const auto x = delayedSignal (input, c.lookAhead);
        const auto expected = climiter_model::peaksOf (x, static_cast<std::int64_t> (input.size()) + c.lookAhead);
        ASSERT_EQ (driver.peaks.size(), expected.size()) << "look-ahead " << c.lookAhead;
        for (std::size_t i = 0; i < expected.size(); ++i)
        {
            ASSERT_EQ (driver.peaks[i].position, expected[i]) << i;
            ASSERT_EQ (driver.peaks[i].value, x[static_cast<std::size_t> (expected[i])]);
            ASSERT_EQ (driver.peaks[i].nextValue, x[static_cast<std::size_t> (expected[i]) + 1]);
        }
    }
}

TEST (MagnitudeSegmentAnalyzer, PeakRulesForTiesAndSilence)
{
    // Magnitude ties: equal to the successor is a peak, equal to the predecessor is not; values at
    // or below 1e-12 never are.
    struct Case
    {
        std::vector<float> signal;
        std::vector<std::int64_t> peaks; // in input positions
    };
    const Case cases[] = {
        { { 0, 1, 1, 0 }, { 1 } },
        { { 0, 1, -1, 0 }, { 1 } },
        { { 0, 0.5f, 1, 1, 1, 0.5f }, { 2 } },
        { { 0, 1e-12f, 0, 2e-12f, 0 }, { 3 } },
        { { 0, 1e-13f, 0, -1e-12f, 0 }, {} },
        { { 1, 1, 1, 1, 1, 1, 1 }, { 0 } }, // the step up from silence is the only peak of a constant
        { { 0, 3, 0, -3, 0, 3, 0 }, { 1, 3, 5 } },
    };
    for (const auto& c : cases)
    {
        std::vector<float> input = c.signal;
        // Without the padding a late peak would lie past the last horizon: in a signal of 5
        // samples, input 3 sits at position 11 while the horizon would stop at 5 + 4 = 9.
        input.resize (input.size() + 16, 0.0f);
        Driver driver (8, 4, true);
        driver.run (input, { 3 });
        std::vector<std::int64_t> found;
        for (const auto& p : driver.peaks)
            found.push_back (p.position - 8); // back to input positions: L + 4 = 8
        EXPECT_EQ (found, c.peaks);
    }
}

TEST (MagnitudeSegmentAnalyzer, SegmentsEndAtTheNextPeakOrOneLookAheadLater)
{
    struct Case
    {
        int maxBlock, lookAhead;
        bool clip;
        std::vector<int> blocks;
        unsigned seed;
    };
    const Case cases[] = {
        { 64, 40, true, { 64, 5, 17 }, 1 },   { 16, 1, true, { 16, 1, 2 }, 2 },  { 64, 7, false, { 31, 64 }, 3 },
        { 256, 1200, true, { 256, 100 }, 4 }, { 64, 128, false, { 64 }, 5 },      { 8, 0, true, { 8, 1 }, 6 },
    };
    for (const auto& c : cases)
    {
        // Sparse peaks: mostly silence with bursts, so that both ways of ending a segment occur.
        std::mt19937 generator (c.seed);
        std::uniform_real_distribution<float> value (-2.0f, 2.0f);
        std::bernoulli_distribution burst (0.02);
        std::vector<float> input (6000, 0.0f);
        // A burst is 6 samples long, or shorter at the end of the input. A new one may start
        // inside an older one and overwrites the rest of it.
        for (std::size_t i = 0; i < input.size(); ++i)
            if (burst (generator))
                for (std::size_t j = i; j < std::min (input.size(), i + 6); ++j)
                    input[j] = value (generator);

        Driver driver (c.maxBlock, c.lookAhead, c.clip);
        driver.run (input, c.blocks);
        const auto x = delayedSignal (input, c.lookAhead);
        const auto expected = climiter_model::segmentsOf (x, static_cast<std::int64_t> (input.size()), c.lookAhead, c.clip);

        ASSERT_EQ (driver.segments.size(), expected.size()) << "look-ahead " << c.lookAhead << " clip " << c.clip;
        // Guards the test input, since the comparison would prove little if a case lacked one of
        // the two endings. With look-ahead 0 a segment has no length and can't reach a later peak,
        // so that ending must be absent.
        bool sawBothEnds[2] = { false, false };
        for (std::size_t i = 0; i < expected.size(); ++i)
        {
            const auto& got = driver.segments[i];
            const auto& want = expected[i];
            ASSERT_EQ (got.start, want.start) << i;
            ASSERT_EQ (got.end, want.end) << i;
            ASSERT_EQ (got.startValue, want.startValue) << i;
            ASSERT_EQ (got.peakValue, want.peakValue) << i;
            ASSERT_EQ (got.endsAtPeak, want.endsAtPeak) << i;
            ASSERT_EQ (got.startsOffPeak, want.startsOffPeak) << i;
            ASSERT_LE (got.end - got.start, c.lookAhead);
            if (! got.startsOffPeak)
            {
                ASSERT_EQ (got.nextValue, x[static_cast<std::size_t> (got.start) + 1]);
            }
            sawBothEnds[got.endsAtPeak ? 1 : 0] = true;
        }
        EXPECT_TRUE (sawBothEnds[0]) << "look-ahead " << c.lookAhead << " clip " << c.clip;
        EXPECT_EQ (sawBothEnds[1], c.lookAhead > 0) << "look-ahead " << c.lookAhead << " clip " << c.clip;
    }
}

TEST (MagnitudeSegmentAnalyzer, ConstantSignalCutsSegmentsEveryQuarterLookAhead)
{
    struct Case
    {
        int lookAhead, step;
    };
    for (const auto& c : { Case { 40, 10 }, Case { 3, 1 }, Case { 0, 1 }, Case { 101, 25 } })
    {
        Driver driver (32, c.lookAhead, true);
        driver.run (std::vector<float> (600, 0.5f), { 32 });
        // Past the step up from silence (the one peak) segments start every step.
        std::vector<std::int64_t> starts;
        // The one peak is at look-ahead + 4, and starts up to look-ahead + 1 after it are skipped.
        // For look-ahead 40 the peak is at 44 and starts from 86 on are taken, which must be 10
        // apart.
        for (const auto& s : driver.segments)
            if (s.start > c.lookAhead + 4 + c.lookAhead + 1)
                starts.push_back (s.start);
        ASSERT_GT (starts.size(), 5u);
        for (std::size_t i = 1; i < starts.size(); ++i)
            EXPECT_EQ (starts[i] - starts[i - 1], c.step) << "look-ahead " << c.lookAhead;
        EXPECT_EQ (driver.peaks.size(), 1u);
    }
}

TEST (MagnitudeSegmentAnalyzer, AFullPeakQueueDropsItsOldestRecord)
{
    auto spec = std::make_shared<core::SpecWrapper> (4, 2, 48000.0);
    SegmentRing ring;
    ring.setSize (64);
    for (int i = 0; i < 64; ++i)
        ring.getWritePointer (0)[i] = i % 2 == 1 ? static_cast<float> (i) : 0.0f; // a peak at every odd index
    Analyzer analyser (spec, &ring);
    analyser.setCapacity (0); // max(0, block + 1) = 5 records
    analyser.resetState();
    EXPECT_EQ (analyser.getName(), "BrontalMagnitudeSegmentAnalyzer");

    // Positions 0 to 39 hold 20 peaks, at 1, 3 and so on to 39, for 5 places, so 31 to 39 stay.
    // Peak 39 is confirmed by the zero at index 40, which the ring also holds.
    analyser.analyse (0, 0, 0, 40);
    ASSERT_EQ (analyser.getQueuedPeakCount (0), 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ (analyser.getQueuedPeak (0, i).position, static_cast<std::int64_t> (31 + 2 * i));

    // Resetting empties the queue and starts over.
    analyser.resetState();
    EXPECT_EQ (analyser.getQueuedPeakCount (0), 0u);
    EXPECT_EQ (analyser.getAnalysedUpTo(), 0);
    EXPECT_EQ (analyser.getRowState (0).extremePosition, -1);
    EXPECT_FALSE (analyser.getRowState (0).windowValid);
}

} // namespace magnitude_segment_analyzer_test
