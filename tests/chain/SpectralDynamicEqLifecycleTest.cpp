/*
 * Checks how the equaliser's state changes between calls: what reset clears, which settings take
 * effect at once and which wait for prepare, when a detection first alters the audio, and how
 * snapshots reach a second thread. The tests drive a prepared Eq with resonant noise loud enough
 * to start bands, then inspect its analyzer, bands, requests and slots directly. In the threaded
 * test one thread calls process while the other only calls readSnapshot, and the results are
 * judged after the reader has been joined.
 */
#include "tests/chain/SpectralDynamicEqTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace spectral_dynamic_eq_lifecycle_test
{

namespace
{
using namespace sdeqtest;
constexpr double fs = 48000.0;

// Two steady tones stand over a weak noise bed, so the detector has clear resonances to serve. The
// seed fixes the noise, which lets channels differ while each run stays repeatable.
std::vector<float> resonantNoise (std::size_t n, std::uint32_t seed)
{
    auto x = pinkNoise (n, 0.05f, seed);
    addSine (x, 3100.0, 0.1, fs);
    addSine (x, 6300.0, 0.1, fs);
    return x;
}

TEST (SpectralDynamicEqLifecycle, ResetReturnsToThePreparedState)
{
    auto eq = makePrepared (chainSettings (Quality::Normal, fs, 20.0f), fs);
    auto left = resonantNoise (48000, 1), right = resonantNoise (48000, 2);
    run (*eq, left, &right, 64);
    // Proves that the run has left state behind; otherwise the checks after reset would hold for
    // an object that never did anything.
    ASSERT_TRUE (eq->bands[1].started);
    ASSERT_GT (eq->snapshotCounter, 0);

    eq->reset();
    EXPECT_EQ (eq->analyzer.ringFill, 0);
    EXPECT_EQ (eq->analyzer.frameCounter, 0);
    EXPECT_EQ (eq->snapshotCounter, 0);
    EXPECT_EQ (eq->latestSnapshot.valid, 0);
    for (std::size_t s = 0; s < eq->bands.size(); ++s)
    {
        EXPECT_FALSE (eq->bands[s].started);
        EXPECT_EQ (eq->bands[s].centreHz, 1000.0f);
        EXPECT_EQ (eq->bands[s].q, 4.0f);
        EXPECT_FALSE (eq->requests[s].active);
        EXPECT_EQ (eq->slots[s].missed, 0);
    }
    // After a reset the output is the delayed input again, starting from silence.
    std::vector<float> quiet = pinkNoise (4096, 3e-4f, 3), out = quiet;
    run (*eq, out, nullptr, 64);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ (out[i], i < 1024 ? 0.0f : quiet[i - 1024]) << i;
}

TEST (SpectralDynamicEqLifecycle, FrameChangesWaitForPrepareButTheWindowFollows)
{
    auto s = chainSettings (Quality::Normal, fs);
    auto eq = makePrepared (s, fs);
    auto other = s;
    other.frameSize = 4096;
    other.windowKind = 0;
    // A different frame size holds back the window kind as well, because a window has to match the
    // frame length in use. Frame, window and latency all keep their prepared values.
    eq->setSettings (other);
    EXPECT_EQ (eq->analyzer.frameSize, 2048);
    EXPECT_EQ (eq->analyzer.windowKind, 1);
    EXPECT_EQ (eq->getLatencySamples(), 1024);

    auto sameFrame = s;
    sameFrame.windowKind = 2;
    sameFrame.minHz = 500.0f;
    eq->setSettings (sameFrame);
    // With the frame size unchanged, the window is rebuilt at its present length of 2048 without a
    // call to prepare.
    EXPECT_EQ (eq->analyzer.window, Eq::makeWindow (2048, 2));
    EXPECT_EQ (eq->analyzer.minHz, 500.0f);

    // The settings in between replaced the pending frame size, so it has to be requested again
    // before prepare can adopt it.
    eq->setSettings (other);
    eq->prepare (fs, 64);
    EXPECT_EQ (eq->analyzer.frameSize, 4096);
    EXPECT_EQ (eq->analyzer.ringSize, 2 * 4096);
    EXPECT_EQ (eq->getLatencySamples(), 1024); // the look-ahead stays 1024 within 4096 / 2
}

TEST (SpectralDynamicEqLifecycle, WithoutLookaheadDetectionsSteerTheNextChunk)
{
    // Control once a block (interval 0, no sidechain), no look-ahead: the block in which the first
    // frame is analysed leaves the output untouched; the band runs from the next block on.
    auto s = chainSettings (Quality::Fast, fs, 30.0f);
    s.controlInterval = 0;
    // The prepared block size equals the length passed to run below, so each run amounts to one
    // block.
    auto eq = makePrepared (s, fs, 1024);
    auto x = resonantNoise (1024, 4);
    auto first = x;
    run (*eq, first, nullptr, 1024);
    EXPECT_EQ (first, x);
    EXPECT_EQ (eq->lastFrame.frame, 1);
    EXPECT_TRUE (eq->requests[1].active || eq->requests[2].active);

    auto second = resonantNoise (1024, 5);
    // The run overwrites its buffer, so the dry signal is kept aside for the comparison.
    const auto dry = second;
    run (*eq, second, nullptr, 1024);
    EXPECT_NE (second, dry);
}

TEST (SpectralDynamicEqLifecycle, SnapshotsCrossToTheTelemetryThreadWhole)
{
#ifdef T2_SANITIZED
    constexpr int blocks = 3000;
#else
    constexpr int blocks = 20000;
#endif
    auto eq = makePrepared (chainSettings (Quality::Normal, fs, 20.0f), fs);
    auto left = resonantNoise (48000, 6), right = resonantNoise (48000, 7);
    // Only this flag is atomic. The plain variables below are written by the reader alone and
    // looked at by this thread after join, which orders those accesses.
    std::atomic<bool> done { false };
    std::int64_t lastSeen = 0;
    int reads = 0;
    bool ordered = true, whole = true;
    std::thread reader ([&] {
        while (! done.load())
        {
            if (const auto* s = eq->readSnapshot())
            {
                // The same snapshot may be read twice and some may be skipped, so the sequence may
                // repeat or jump but must not go backwards.
                ordered = ordered && s->sequence >= lastSeen;
                lastSeen = s->sequence;
                whole = whole && s->valid == 1;
                for (std::size_t i = 0; i < s->active.size(); ++i)
                    whole = whole && std::isfinite (s->centreHz[i]) && s->centreHz[i] > 0.0f && s->effectiveGainDb[i] <= 0.0f;
                ++reads;
            }
            std::this_thread::yield();
        }
    });
    std::vector<float> l (64), r (64);
    for (int b = 0; b < blocks; ++b)
    {
        // Steps through the second of input in blocks and wraps at 47936 = 749 x 64, so a copy of
        // 64 samples stays inside the vectors.
        const auto offset = static_cast<std::size_t> ((b * 64) % (48000 - 64));
        std::copy_n (left.begin() + static_cast<long> (offset), 64, l.begin());
        std::copy_n (right.begin() + static_cast<long> (offset), 64, r.begin());
        float* table[] { l.data(), r.data() };
        eq->process (core::dsp::DspBuffer (table, 2, 64));
    }
    done = true;
    reader.join();
    EXPECT_TRUE (ordered);
    EXPECT_TRUE (whole);
    EXPECT_GT (reads, 0);
    // With the reader finished, this thread may take over its role. Each processed block has
    // published one snapshot, so the final sequence equals the block count.
    const auto* last = eq->readSnapshot();
    ASSERT_NE (last, nullptr);
    EXPECT_EQ (last->sequence, blocks);
    EXPECT_EQ (last->sequence, eq->latestSnapshot.sequence);
}
} // namespace

} // namespace spectral_dynamic_eq_lifecycle_test
