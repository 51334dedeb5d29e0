/*
 * Checks what the block path does to audio: exact delay while bands are idle, mono and empty
 * input, FFT buffer setup, stable filters near the Nyquist frequency, and processing without heap
 * use. Signals go through process, directly or by way of run, and are overwritten in place, so
 * tests that compare keep a copy of the input. The stability test instead sets a band's fields,
 * lets updateBand design the filter, and has a Python script judge the designs afterwards in one
 * batch.
 */
#include "tests/chain/SpectralDynamicEqTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace spectral_dynamic_eq_process_test
{

namespace
{
using namespace sdeqtest;

TEST (SpectralDynamicEqProcess, IdleBandsDelayByTheLookaheadExactly)
{
    // Noise 70 dB down: every frame is below the silence floor, so no band engages.
    struct Case { Quality quality; int delay; };
    // The delay per quality is stated here independently of the object, so the reported latency
    // and the real shift of the audio are each held to the same number.
    for (const auto& c : { Case { Quality::Normal, 1024 }, Case { Quality::Pristine, 4096 }, Case { Quality::Fast, 0 } })
    {
        constexpr double fs = 48000.0;
        auto eq = makePrepared (chainSettings (c.quality, fs, 20.0f), fs);
        EXPECT_EQ (eq->getLatencySamples(), c.delay);
        const auto left = pinkNoise (20000, 3e-4f, 5), right = pinkNoise (20000, 3e-4f, 6);
        auto outL = left, outR = right;
        run (*eq, outL, &outR, chainBlock (c.quality));
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            const auto d = static_cast<std::size_t> (c.delay);
            // Equality is exact because an idle band must be bypassed, not run as a filter with 0
            // dB gain, which could round. For Pristine, outputs 0 to 4095 are zero and output 4096
            // is input 0.
            ASSERT_EQ (outL[i], i < d ? 0.0f : left[i - d]) << i;
            ASSERT_EQ (outR[i], i < d ? 0.0f : right[i - d]) << i;
        }
        for (const auto& band : eq->bands)
            EXPECT_FALSE (band.engaged);
    }
}

TEST (SpectralDynamicEqProcess, MonoBlocksFillBothRingChannelsAndDelayOnlyChannelZero)
{
    constexpr double fs = 44100.0;
    auto eq = makePrepared (chainSettings (Quality::Normal, fs), fs);
    auto x = pinkNoise (3000, 3e-4f, 7);
    const auto input = x;
    run (*eq, x, nullptr, 64);
    EXPECT_FALSE (eq->analyzer.stereo);
    // The analysis ring gets the mono signal twice, whereas the delay line of channel 1 is left
    // alone. The 3000 samples fit without wrapping, so sample 2999 still sits at index 2999.
    EXPECT_EQ (eq->analyzer.ring[0], eq->analyzer.ring[1]);
    EXPECT_EQ (eq->analyzer.ring[0][2999], input[2999]);
    for (std::size_t i = 1024; i < x.size(); ++i)
        ASSERT_EQ (x[i], input[i - 1024]);
    // Channel 1's delay line never took anything.
    for (const float v : eq->delayLines[1])
        ASSERT_EQ (v, 0.0f);
}

TEST (SpectralDynamicEqProcess, EmptyBlocksAndUnpreparedObjectsTouchNothing)
{
    Eq unprepared;
    std::vector<float> x { 1.0f, 2.0f, 3.0f };
    float* table[] { x.data() };
    unprepared.process (core::dsp::DspBuffer (table, 1, 3));
    EXPECT_EQ (x, (std::vector<float> { 1.0f, 2.0f, 3.0f }));
    // Until a block has really been processed there is nothing to read, and the pointer is null.
    EXPECT_EQ (unprepared.readSnapshot(), nullptr);

    constexpr double fs = 48000.0;
    auto eq = makePrepared (chainSettings (Quality::Normal, fs), fs);
    // No samples and no channels are separate cases, and neither may advance the ring or publish
    // anything. The sequence of 1 after the real block below confirms that these two calls were
    // not counted.
    eq->process (core::dsp::DspBuffer (table, 1, 0));
    eq->process (core::dsp::DspBuffer (table, 0, 3));
    EXPECT_EQ (eq->readSnapshot(), nullptr);
    EXPECT_EQ (eq->analyzer.ringFill, 0);
    eq->process (core::dsp::DspBuffer (table, 1, 3));
    const auto* snapshot = eq->readSnapshot();
    ASSERT_NE (snapshot, nullptr);
    EXPECT_EQ (snapshot->valid, 1);
    EXPECT_EQ (snapshot->sequence, 1);
}

TEST (SpectralDynamicEqProcess, PrepareFftReportsImpossibleSizes)
{
    Eq::FftSet set;
    try
    {
        Eq::prepareFft (set, 1 << 20);
        FAIL() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "Could not allocate chowdsp_fft analysis buffers.");
    }
    // The size is rounded up to a power of two, 3000 to 4096, and the work buffer holds twice
    // that. Using the set that has just failed shows that an error does not spoil it for later
    // calls. The 32-byte alignment is what aligned AVX loads and stores require.
    Eq::prepareFft (set, 3000);
    EXPECT_EQ (set.size, 4096);
    EXPECT_EQ (set.halfSize, 2048);
    EXPECT_EQ (set.work.getNumSamples(), 8192);
    EXPECT_EQ (reinterpret_cast<std::uintptr_t> (set.work.getReadPointer (0)) % 32, 0u);
}

/** The checks of the state-matrix section, written again in numpy from the matched bell's
    pole and zero terms; prints 1 or 0 for each "q centre gain fs" line. */
const char* guardScript = R"(
import sys, numpy as np
pi = np.pi
c1 = 2 * pi**2 / 3
c2 = 4 * pi**4 / 9
def terms(o, r):
    u = 2 * o * o - 1
    s = np.sqrt(max(0.0, r**4 + 2 * r**2 * c1 * u + c2))
    t = np.sqrt(max(0.0, r**2 * u + c1 + s))
    e = np.sqrt(2) * pi * t + pi**2 + s
    return (2 * pi**2 - 2 * s) / e, (pi**2 - np.sqrt(2) * pi * t + s) / e
for line in open(sys.argv[1]):
    q, f, g, fs = map(float, line.split())
    r = fs / f
    a = np.sqrt(max(10 ** (g / 20), 1e-12))
    a1, a2 = terms(0.5 / q / max(a, 1e-9), r)
    n1, n2 = terms(0.5 / q * a, r)
    roots = np.roots([1.0, a1, a2])
    ok = (np.isfinite([a1, a2, n1, n2]).all() and 0 < a2 < 1 and 1 + a1 + a2 > 0 and 1 - a1 + a2 > 0
          and a2 - a1 * a1 / 4 > max(a1 * a1 / 4, 1) * 2.0**-46
          and a2 - a1 * a1 / 4 >= (1 + a1 + a2) * (1 - a1 + a2) * 2.0**-10
          and abs(roots[0].imag) > 0 and (abs(roots) < 1).all())
    print(1 if ok else 0)
)";

// Tries 50 designs: two rates, five centres from 0.4 to 0.49 of the rate and five gains, with the
// highest requested Q of 25. So close to Nyquist a narrow band can have poles that are hard to
// realise, and updateBand has to choose a designQ that keeps them usable.
TEST (SpectralDynamicEqProcess, StabilityGuardGivesHighBandsAUsableQ)
{
    std::ostringstream lines;
    lines.precision (9);
    int count = 0;
    for (const double fs : { 44100.0, 48000.0 })
    {
        auto s = chainSettings (Quality::Normal, fs);
        auto eq = makePrepared (s, fs);
        for (const double ratio : { 0.4, 0.42, 0.45, 0.47, 0.49 })
            for (const float gain : { -3.0f, -12.0f, -24.0f, -36.0f, -48.0f })
            {
                auto& band = eq->bands[5];
                band.started = 1;
                band.hasTarget = 1;
                // Current and target values are set equal, so the update designs for exactly this
                // case instead of gliding towards it.
                band.centreHz = band.centreTargetHz = static_cast<float> (ratio * fs);
                band.q = band.qTarget = 25.0f;
                band.gainDb = band.gainTargetDb = gain;
                eq->updateBand (5, 16, 0.0f);
                ASSERT_TRUE (band.engaged);
                const float centre = std::min (band.centreHz, static_cast<float> (0.49 * fs));
                // The script must see the values the design used, so it gets designQ in place of
                // the requested 25, together with the limited centre and gain, in the order its
                // loop unpacks them.
                lines << band.designQ << ' ' << centre << ' ' << std::clamp (band.effectiveGainDb, -48.0f, 0.0f) << ' ' << fs << '\n';
                ++count;
                // The band's own section took the design: its impulse response dies away.
                std::vector<float> impulse (4096, 0.0f);
                impulse[0] = 1.0f;
                // The impulse has to meet an empty filter, since leftovers from the previous case
                // would blur the decay measured below.
                band.filter->reset();
                band.appliedKind = band.kind;
                eq->updateBand (5, 16, 0.0f);
                float* table[] { impulse.data() };
                core::dsp::DspBuffer view (table, 1, 4096);
                band.filter->process (view);
                // After 4095 samples a pole radius of about 0.998 still leaves roughly a
                // thousandth of the start, so the limit rejects sections that ring for very long
                // as well as unstable ones.
                EXPECT_TRUE (std::isfinite (impulse[4095]) && std::abs (impulse[4095]) < 1e-3f) << ratio << ' ' << gain;
            }
    }
    // The verdict demands poles that are complex, inside the unit circle and clear of the real
    // axis by a margin. For a1 = 1.2 and a2 = 0.5, both 1 + a1 + a2 = 2.7 and 1 - a1 + a2 = 0.3
    // are positive, and a2 - a1 x a1 / 4 = 0.14 exceeds 2.7 x 0.3 / 1024, so the poles at radius
    // 0.71 pass.
    const auto verdicts = runPython (guardScript, lines.str());
    // One verdict line per case is required, because the loop below pairs lines by position and
    // would end early at the shorter text.
    ASSERT_EQ (std::count (verdicts.begin(), verdicts.end(), '\n'), count) << "python3 with numpy is needed";
    std::istringstream in (verdicts), cases (lines.str());
    std::string verdict, line;
    while (std::getline (in, verdict) && std::getline (cases, line))
        EXPECT_EQ (verdict, "1") << line;
}

TEST (SpectralDynamicEqProcess, NothingAllocatesWhileProcessing)
{
#ifdef T2_SANITIZED
    constexpr double seconds = 4.0;
#else
    constexpr double seconds = 60.0;
#endif
    constexpr double fs = 48000.0;
    for (const auto quality : { Quality::Normal, Quality::Fast })
    {
        auto s = chainSettings (quality, fs, 20.0f);
        auto eq = makePrepared (s, fs);
        const int block = chainBlock (quality);
        auto left = pinkNoise (48000, 0.1f, 21), right = pinkNoise (48000, 0.1f, 22);
        for (const double hz : { 3100.0, 6100.0, 13000.0 })
        {
            addSine (left, hz, 0.1, fs);
            addSine (right, hz, 0.1, fs);
        }
        std::vector<float> side (static_cast<std::size_t> (block), 0.0f);
        std::vector<float> l (static_cast<std::size_t> (block)), r (l);
        const auto blocks = static_cast<long> (seconds * fs / block);
        // Counting starts after the test's own buffers exist, so that within the loop only the
        // object's calls could touch the heap.
        t2test::AllocationCounter counter;
        for (long b = 0; b < blocks; ++b)
        {
            const auto offset = static_cast<std::size_t> ((b * block) % (48000 - block));
            std::copy_n (left.begin() + static_cast<long> (offset), block, l.begin());
            std::copy_n (right.begin() + static_cast<long> (offset), block, r.begin());
            // The sidechain switches between silence and full level every 200 blocks, so both the
            // ducking and the recovery paths are exercised.
            std::fill (side.begin(), side.end(), (b / 200) % 2 == 0 ? 0.0f : 1.0f);
            float* table[] { l.data(), r.data() };
            float* sideTable[] { side.data() };
            const core::dsp::DspBuffer sideView (sideTable, 1, block);
            // The depth climbs from 0 to 29.97 dB over 1000 blocks and starts again, so
            // setSettings has a real change to apply while allocations are counted.
            s.depthDb = static_cast<float> (b % 1000) * 0.03f;
            eq->setSettings (s);
            eq->process (core::dsp::DspBuffer (table, 2, block), &sideView);
            // The first reset comes at block 5000, in the middle of running bands, and is held to
            // the same rule as process.
            if (b % 10000 == 5000)
                eq->reset();
        }
        EXPECT_EQ (counter.allocations(), 0u);
        EXPECT_EQ (counter.deallocations(), 0u);
        int engaged = 0;
        for (const auto& band : eq->bands)
            engaged += band.engaged;
        // An object that found nothing to cut would skip the filter work and make the zero counts
        // meaningless.
        EXPECT_GT (engaged, 0) << "the input should have engaged bands";
    }
}
} // namespace

} // namespace spectral_dynamic_eq_process_test
