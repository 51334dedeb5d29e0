/*
 * Compares a tone band that processes two channels together with bands that process one channel
 * alone, and demands the same bits from both. Each comparison uses three bands with the same
 * design, one for the pair and one per channel, because a band carries filter state along. The
 * other tests check that mode 2 with nothing to apply leaves the audio alone, and that updates and
 * processing do not touch the heap.
 */
#include "ToneBandTestSupport.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace tone_band_channels_test
{

namespace
{
using Tessel2::ToneBand;
using Tessel2::ToneBandSettings;

std::vector<float> testSignal (std::size_t length, double seed)
{
    std::vector<float> x (length);
    for (std::size_t n = 0; n < length; ++n)
        x[n] = static_cast<float> (0.5 * std::sin (seed * static_cast<double> (n)) + 0.3 * std::sin (0.001 * seed * static_cast<double> (n * n)));
    return x;
}

// Bits are compared rather than values, so 0.0 and -0.0 count as different. A failed ASSERT leaves
// only this helper, and the calling test goes on.
void expectSameBits (const std::vector<float>& a, const std::vector<float>& b, const char* what)
{
    ASSERT_EQ (a.size(), b.size());
    for (std::size_t n = 0; n < a.size(); ++n)
        ASSERT_EQ (std::bit_cast<std::uint32_t> (a[n]), std::bit_cast<std::uint32_t> (b[n])) << what << " at " << n;
}

/** Four sections of all three structures, the coupled one with a large extra damping. */
void designFourSections (ToneBand& band)
{
    band.sampleRate = 48000.0;
    band.setDesign (0, 6, 0, 0, 120.0f, 0.7f, 4.0f, 0.0f, 2.5650997f);
    band.setDesign (1, 5, 1, 1, 900.0f, 3.0f, -6.0f, 1.0f, 2.5650997f);
    band.setDesign (2, 5, 2, 0, 4000.0f, 1.5f, 5.0f, 0.1f, 2.5650997f);
    band.setDesign (3, 7, 1, 0, 9000.0f, 0.8f, -3.0f, 0.4f, 2.5650997f);
    band.mode = 2;
    band.sectionCount = band.activeSectionCount = 4;
}

TEST (ToneBandChannels, APairGivesEachChannelExactlyWhatOneChannelGives)
{
    const auto left = testSignal (4000, 0.05), right = testSignal (4000, 0.21);
    struct Case
    {
        const char* what;
        void (*prepare) (ToneBand&);
    };
    // The second case lets setSingleSection set the band up, then overwrites section 0 with a
    // setDesign call for the same 2 kHz, 9 dB bell.
    const Case cases[] {
        { "four sections", designFourSections },
        { "one coupled section", [] (ToneBand& b) { b.setSingleSection (5, 2000.0f, 4.0f, 9.0f, 48000.0); b.setDesign (0, 5, 1, 1, 2000.0f, 4.0f, 9.0f, 0.7f, 2.5650997f); } },
    };
    for (const auto& c : cases)
    {
        ToneBand pair (tonetest::makeSpec()), one (tonetest::makeSpec()), other (tonetest::makeSpec());
        c.prepare (pair);
        c.prepare (one);
        c.prepare (other);
        auto l = left, r = right, lAlone = left, rAlone = right;
        tonetest::runStereo (pair, l, r, 16);
        tonetest::runMono (one, lAlone, 16);
        // The right channel's reference runs in blocks of 64 against 16 for the pair, so the
        // result must not depend on the block length either.
        tonetest::runMono (other, rAlone, 64);
        expectSameBits (l, lAlone, c.what);
        expectSameBits (r, rAlone, c.what);
        // Bands that did nothing would also agree bit for bit, so the output must differ from the
        // input.
        EXPECT_NE (l, left) << c.what;
    }
}

TEST (ToneBandChannels, TheShelfPairFollowsTheOneChannelShelf)
{
    const auto left = testSignal (4000, 0.05), right = testSignal (4000, 0.21);
    ToneBandSettings s;
    s.type = 3;
    s.shelf = { 0, 400.0f, 6.0f, 0.8f, 2 };
    ToneBand pair (tonetest::makeSpec()), one (tonetest::makeSpec()), other (tonetest::makeSpec());
    for (auto* band : { &pair, &one, &other })
        band->updateSettings (s, 48000.0);
    auto l = left, r = right, lAlone = left, rAlone = right;
    tonetest::runStereo (pair, l, r, 16);
    tonetest::runMono (one, lAlone, 16);
    tonetest::runMono (other, rAlone, 64);
    expectSameBits (l, lAlone, "shelf");
    expectSameBits (r, rAlone, "shelf");
    EXPECT_NE (l, left);
}

TEST (ToneBandChannels, NoSectionsPassTheBlockUnchanged)
{
    ToneBand band (tonetest::makeSpec());
    band.mode = 2;
    band.activeSectionCount = 0;
    auto x = testSignal (256, 0.1);
    const auto expected = x;
    tonetest::runMono (band, x);
    EXPECT_EQ (x, expected);

    // A state-matrix section with only its direct term passes the input through.
    band.sections[0].coefficients = {};
    band.sections[0].coefficients.form = 4;
    band.sections[0].coefficients.d0 = 1.0;
    band.activeSectionCount = 1;
    // x still equals the original input after the first run, so the same expectation serves again.
    tonetest::runMono (band, x);
    EXPECT_EQ (x, expected);
}

TEST (ToneBandChannels, SnapshotUpdatesAndProcessingAllocateNothing)
{
    ToneBand band (tonetest::makeSpec());
    std::vector<float> left = testSignal (64, 0.1), right = testSignal (64, 0.3);

    // Eight types with two gains make 16 snapshots, and the sign of the gain also picks
    // structures, responses and the saturation mode. They are built before the counter starts
    // because the growing vector allocates.
    std::vector<ToneBandSettings> snapshots;
    for (const int type : { 0, 1, 2, 3, 4, 5, 6, 7 })
        for (const float g : { -6.0f, 3.0f })
        {
            ToneBandSettings s;
            s.type = type;
            s.gainCompensation = 1;
            s.designA.gainDb = s.designB.gainDb = g;
            s.designB.responseType = 5;
            s.designB.structure = g < 0.0f ? 3 : 0;
            s.sectionStructure = g < 0.0f ? 2 : 1;
            s.shelf.gainDb = g;
            s.ladder.response = g < 0.0f ? 2 : 4;
            s.coupledLadder.saturationMode = g < 0.0f ? 1 : 0;
            snapshots.push_back (s);
        }
    // Each type fills two entries, so index 4 is type 2 at -6 dB.
    ToneBandSettings allpass = snapshots[4];
    allpass.dynamicSection = 1;
    snapshots.push_back (allpass);

    t2test::AllocationCounter counter;
    for (int round = 0; round < 3; ++round)
        for (const auto& s : snapshots)
        {
            // The middle round runs at 44.1 kHz, so the updates also meet a change of rate in both
            // directions.
            band.updateSettings (s, round == 1 ? 44100.0 : 48000.0);
            float* table[] { left.data(), right.data() };
            core::dsp::DspBuffer stereo (table, 2, 64);
            band.process (stereo);
            core::dsp::DspBuffer mono (table, 1, 16);
            band.process (mono);
            // Going to a single section here makes the next updateSettings start from a band that
            // was set up by another call.
            band.setSingleSection (6, 200.0f, 0.7f, 2.0f, 48000.0);
            band.process (stereo);
        }
    band.reset();
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}
} // namespace

} // namespace tone_band_channels_test
