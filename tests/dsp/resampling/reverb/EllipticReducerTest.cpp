/*
 * Checks a stereo resampler that converts between a host rate and a lower internal rate, measuring
 * its output against a frequency response computed directly from its own pole and residue table.
 * The first test ties that table to fixed decibel figures, and the sine test then holds the
 * running kernel to the same curve. Conversion goes in pairs: downsample fills the reducer's
 * internal buffer and returns a count, and upsample turns that buffer back into host samples for
 * the same block. Some tests overwrite the buffer between the two calls to exercise the upward
 * path alone. The rest cover rate limits, sample counts, independence from block sizes, reset,
 * refused arguments and allocation.
 */
#include "dsp/filters/SpecWrapper.h"
#include "dsp/resampling/reverb/EllipticReducer.h"

#include "tests/dsp/resampling/reverb/ReverbTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

namespace elliptic_reducer_test
{

using core::EllipticReducer;
using t2test::reverb::decibels;
using t2test::reverb::sineAmplitude;

namespace
{
using cd = std::complex<double>;

/** The continuous prototype at f (cycles per sample of the lower rate): the Laplace transform of
    h(t) = sum Re (r_k e^(p_k t)), i.e. sum (r_k / (s - p_k) + conj (r_k) / (s - conj (p_k))) / 2. */
cd prototypeResponse (double f)
{
    // Time is counted in samples of the lower rate, so f = 0.5 is half that rate and f may go
    // beyond it: the continuous response does not repeat.
    const cd s (0.0, 2.0 * std::numbers::pi * f);
    cd sum = 0.0;
    for (std::size_t k = 0; k < 4; ++k)
    {
        const cd p (EllipticReducer::prototypePoles[k]);
        const cd r (EllipticReducer::prototypeResidues[k]);
        sum += 0.5 * (r / (s - p) + std::conj (r) / (s - std::conj (p)));
    }
    return sum;
}

/** The prototype sampled once per sample, sum over n >= 0 of h(n) e^(-j 2 pi f n), summed as
    geometric series: what a ratio of exactly 1 applies. */
cd sampledResponse (double f)
{
    // Each pole contributes the terms (e^p z^-1)^n, whose sum is 1 / (1 - e^p z^-1) as long as the
    // pole has a negative real part. The n = 0 term counts in full. A real pole at -1 with residue
    // 1 would give 1.58 at f = 0, where the continuous form gives 1.
    const cd zInverse = std::polar (1.0, -2.0 * std::numbers::pi * f);
    cd sum = 0.0;
    for (std::size_t k = 0; k < 4; ++k)
    {
        const cd p (EllipticReducer::prototypePoles[k]);
        const cd r (EllipticReducer::prototypeResidues[k]);
        sum += 0.5 * (r / (1.0 - std::exp (p) * zInverse) + std::conj (r) / (1.0 - std::exp (std::conj (p)) * zInverse));
    }
    return sum;
}

// The rate comes first here but last in the SpecWrapper constructor.
std::shared_ptr<core::SpecWrapper> makeSpec (double rate, int block = 64, int channels = 2)
{
    return std::make_shared<core::SpecWrapper> (block, channels, rate);
}

/** Runs a stereo signal down through the reducer and returns the internal-rate left channel. */
std::vector<float> decimate (EllipticReducer& reducer, const std::vector<float>& input, int block)
{
    std::vector<float> out;
    for (std::size_t start = 0; start < input.size(); start += static_cast<std::size_t> (block))
    {
        // The last block takes what is left: 4000 samples in blocks of 64 make 62 full blocks and
        // one of 32.
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (block), input.size() - start));
        const float* channels[] = { input.data() + start, input.data() + start };
        const int m = reducer.downsample (channels, n);
        // The count varies from block to block and may be 0, so only the first m samples belong to
        // this block; the buffer itself is longer.
        out.insert (out.end(), reducer.getBuffer().getReadPointer (0), reducer.getBuffer().getReadPointer (0) + m);
    }
    return out;
}

/** Down and back up: the host-rate left channel after the round trip. */
std::vector<float> roundTrip (EllipticReducer& reducer, const std::vector<float>& input, const std::vector<int>& blocks)
{
    std::vector<float> out;
    // This scratch space limits the entries of `blocks` to 4096 samples.
    std::vector<float> left (4096), right (4096);
    std::size_t start = 0;
    for (std::size_t b = 0; start < input.size(); ++b)
    {
        // The block sizes repeat in a cycle, so { 3, 1, 2 } cuts the input into 3, 1, 2, 3, 1, 2
        // and so on. Each size must be positive, since a 0 would leave `start` where it is and the
        // loop could fail to end.
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (blocks[b % blocks.size()]), input.size() - start));
        const float* channels[] = { input.data() + start, input.data() + start };
        (void) reducer.downsample (channels, n);
        float* outputs[] = { left.data(), right.data() };
        // The input of upsample is the reducer's own buffer as downsample left it, so the two
        // calls must alternate and share the same n.
        reducer.upsample (outputs, n);
        out.insert (out.end(), left.begin(), left.begin() + n);
        start += static_cast<std::size_t> (n);
    }
    return out;
}

// The phase is computed in double from the sample index and narrowed to float last, so no error
// builds up over long signals.
std::vector<float> sine (double cyclesPerSample, std::size_t length, double amplitude = 0.5)
{
    std::vector<float> x (length);
    for (std::size_t n = 0; n < length; ++n)
        x[n] = static_cast<float> (amplitude * std::sin (2.0 * std::numbers::pi * cyclesPerSample * static_cast<double> (n)));
    return x;
}
} // namespace

// The table as typed must have the response it is known by; every other test measures the
// kernel against this continuous response.
TEST (EllipticReducer, PrototypeTableHasItsKnownResponse)
{
    // The worst deviation from 0 dB in either direction, over f = 0 to 0.414 in steps of 0.0001.
    double passbandDeviation = 0.0;
    for (int i = 0; i <= 4140; ++i)
        passbandDeviation = std::max (passbandDeviation, std::abs (decibels (std::abs (prototypeResponse (i * 1e-4)))));
    EXPECT_LE (passbandDeviation, 0.0051);

    struct Case { double f, db, tolerance; };
    for (const auto c : { Case { 0.4275, -0.1, 0.01 }, Case { 0.4577, -3.0, 0.02 }, Case { 0.5216, -20.0, 0.02 },
                          Case { 0.6122, -40.0, 0.02 }, Case { 0.7191, -60.0, 0.02 }, Case { 0.8222, -80.0, 0.02 } })
        EXPECT_NEAR (decibels (std::abs (prototypeResponse (c.f))), c.db, c.tolerance) << "f = " << c.f;

    // The start value only has to lie below any level that occurs, so that the maximum comes from
    // the sweep.
    double stopband = -400.0;
    for (double f = 0.95; f < 6.0; f += 0.001)
        stopband = std::max (stopband, decibels (std::abs (prototypeResponse (f))));
    EXPECT_LT (stopband, -101.0);

    EXPECT_NEAR (std::abs (prototypeResponse (0.0)), 0.9993, 2e-4);
    const double df = 1e-5;
    // Group delay is the negative slope of phase over angular frequency, here a forward
    // difference. At f = 0.01 a delay of 2 samples means a phase of about -0.126 rad, far from the
    // jump of std::arg at pi.
    const double groupDelay = -(std::arg (prototypeResponse (0.01 + df)) - std::arg (prototypeResponse (0.01))) / (2.0 * std::numbers::pi * df);
    EXPECT_NEAR (groupDelay, 2.0, 0.05);
}

// Sines measured through the kernel: decimating 48 kHz to 20 kHz and interpolating back, the
// kernel at the host rate is the prototype within float precision (its images lie 100 dB down);
// at a ratio of 1 it is the prototype sampled once per sample, which near the band edge lifts
// the response by up to 0.5 dB.
TEST (EllipticReducer, MeasuredSinesFollowThePrototype)
{
    enum class Direction { down, up, unity };
    struct Case { Direction direction; double f; double toleranceDb; };
    // f is in cycles per internal sample, so 0.4577 means 9154 Hz at 20 kHz. The tolerance grows
    // where little of the sine is left: at 0.8222, 80 dB down, an amplitude of 0.5 shrinks to
    // about 0.00005. The unity rows are wide near the band edge because the sampled prototype
    // departs from the continuous one there.
    const Case cases[] = {
        { Direction::down, 0.05, 0.01 }, { Direction::down, 0.3, 0.01 }, { Direction::down, 0.414, 0.01 },
        { Direction::down, 0.4275, 0.01 }, { Direction::down, 0.4577, 0.02 }, { Direction::down, 0.49, 0.02 },
        { Direction::down, 0.5216, 0.02 }, { Direction::down, 0.6122, 0.02 }, { Direction::down, 0.7191, 0.05 },
        { Direction::down, 0.8222, 0.3 },
        { Direction::up, 0.05, 0.01 }, { Direction::up, 0.3, 0.01 }, { Direction::up, 0.414, 0.01 },
        { Direction::up, 0.4577, 0.02 }, { Direction::up, 0.49, 0.02 },
        { Direction::unity, 0.05, 0.01 }, { Direction::unity, 0.3, 0.02 }, { Direction::unity, 0.414, 0.1 },
        { Direction::unity, 0.4577, 0.6 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "direction " << static_cast<int> (c.direction) << ", f = " << c.f);
        const double internalRate = 20000.0;
        const double hostRate = c.direction == Direction::unity ? internalRate : 48000.0;
        EllipticReducer reducer (makeSpec (hostRate));
        reducer.setTargetRate (internalRate);
        const double hz = c.f * internalRate;
        const double expectedDb = decibels (std::abs (prototypeResponse (c.f)));

        double measuredDb = 0.0;
        if (c.direction == Direction::up)
        {
            // Silence down (to set the block's internal count), a sine written in its place.
            std::vector<float> out;
            std::vector<float> silence (64, 0.0f), left (64), right (64);
            // Counts on across blocks, so the sine stays continuous although the number of
            // internal samples per block varies around 64 / 2.4 = 26.7.
            long internalIndex = 0;
            // 1500 blocks of 64 give 96000 host samples, enough for the window from 4000 to 84000
            // that is measured below.
            for (int b = 0; b < 1500; ++b)
            {
                const float* in[] = { silence.data(), silence.data() };
                // This call is needed even for silence: it sets how many internal samples the
                // following upsample works with. The sine must therefore be written after it and
                // fill exactly m samples.
                const int m = reducer.downsample (in, 64);
                for (int i = 0; i < m; ++i)
                {
                    const auto x = static_cast<float> (0.5 * std::sin (2.0 * std::numbers::pi * c.f * static_cast<double> (internalIndex++)));
                    reducer.getBuffer().getWritePointer (0)[i] = x;
                    reducer.getBuffer().getWritePointer (1)[i] = x;
                }
                float* outputs[] = { left.data(), right.data() };
                reducer.upsample (outputs, 64);
                out.insert (out.end(), left.begin(), left.end());
            }
            // The first 4000 samples are skipped so that the onset does not disturb the fit, and
            // dividing by the input amplitude leaves the gain alone.
            measuredDb = decibels (sineAmplitude (out, hz / hostRate, 4000, 80000) / 0.5);
        }
        else
        {
            // Twice the length at 48 kHz: 192000 host samples become about 80000 internal ones,
            // and at unity 96000 stay 96000. Both cover the window of 2000 to 32000.
            const auto output = decimate (reducer, sine (hz / hostRate, 96000 * (hostRate > internalRate ? 2 : 1)), 64);
            // Above half the internal rate the sine comes out mirrored.
            const double outHz = hz > 0.5 * internalRate ? internalRate - hz : hz;
            measuredDb = decibels (sineAmplitude (output, outHz / internalRate, 2000, 30000) / 0.5);
            if (c.direction == Direction::unity)
            {
                // The tight check for unity; the comparison with the continuous prototype below is
                // only a loose one in that case.
                EXPECT_NEAR (measuredDb, decibels (std::abs (sampledResponse (c.f))), 0.01);
            }
        }
        EXPECT_NEAR (measuredDb, expectedDb, c.toleranceDb);
    }
}

// The target is held between 200 Hz and 16 times the host rate (44100 * 16 = 705600). NaN stands
// for 20000 Hz, and the limit still applies to it, so a 1 kHz host ends at 16000.
TEST (EllipticReducer, TargetRatesAreLimited)
{
    struct Case { double host; double target; double expected; };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto c : { Case { 44100.0, 100.0, 200.0 }, Case { 44100.0, 1.0e6, 705600.0 }, Case { 44100.0, nan, 20000.0 },
                          Case { 48000.0, 20000.0, 20000.0 }, Case { 1000.0, 20000.0, 16000.0 }, Case { 1000.0, nan, 16000.0 } })
    {
        SCOPED_TRACE (testing::Message() << c.host << " Hz host, target " << c.target);
        EllipticReducer reducer (makeSpec (c.host, 100));
        reducer.setTargetRate (c.target);
        EXPECT_DOUBLE_EQ (reducer.getTargetRate(), c.expected);
        EXPECT_DOUBLE_EQ (reducer.getOutputSpec()->sampleRate, c.expected);
        // A target of 200 Hz at 44.1 kHz gives ceil (0.45) + 2 = 3 samples; the upper limit gives
        // 1600 + 2 = 1602.
        EXPECT_EQ (reducer.getOutputSpec()->maxBlockSize, static_cast<int> (std::ceil (100.0 * c.expected / c.host)) + 2);
        // The buffer length depends on the host block alone, not on the target: 1618 samples,
        // which also holds the 1602 of the highest ratio.
        EXPECT_EQ (reducer.getBuffer().getNumSamples(), 16 * 100 + 18);
    }
}

// One internal sample falls on every 4.8 host samples, so a block of 64 holds 13.33 of them and
// yields 13 or 14. The phase carries the remainder to the next block and has to stay below one
// step of 4.8.
TEST (EllipticReducer, DecimationCountsFollowTheRatio)
{
    EllipticReducer reducer (makeSpec (48000.0));
    reducer.setTargetRate (10000.0);
    std::vector<float> block (64, 0.25f);
    const float* in[] = { block.data(), block.data() };
    long total = 0;
    const int blocks = 3000;
    for (int b = 0; b < blocks; ++b)
    {
        const int m = reducer.downsample (in, 64);
        EXPECT_TRUE (m == 13 || m == 14) << m;
        total += m;
        EXPECT_GE (reducer.getDownPhase(), 0.0);
        EXPECT_LT (reducer.getDownPhase(), 4.8);
    }
    // 3000 blocks should give 40000 samples; being off by at most one over the whole run shows
    // that the counts do not drift.
    EXPECT_NEAR (static_cast<double> (total), blocks * 64.0 * 10000.0 / 48000.0, 1.0);
}

TEST (EllipticReducer, InterpolationWritesEverySample)
{
    EllipticReducer reducer (makeSpec (48000.0, 512));
    reducer.setTargetRate (10000.0);
    // One element longer than the largest block, so that index n exists for every n and can show a
    // write past the end.
    std::vector<float> block (512, 0.25f), left (513), right (513);
    // Blocks of 1 to 3 samples are shorter than the step of 4.8 and may contain no internal sample
    // at all.
    for (const int n : { 64, 1, 2, 3, 7, 100, 512, 5, 63 })
    {
        const float* in[] = { block.data(), block.data() };
        (void) reducer.downsample (in, n);
        // NaN marks every sample as unwritten: those below n must become finite, and the one at n
        // must still be NaN afterwards.
        std::fill (left.begin(), left.end(), std::numeric_limits<float>::quiet_NaN());
        float* out[] = { left.data(), right.data() };
        reducer.upsample (out, n);
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE (std::isfinite (left[static_cast<std::size_t> (i)])) << "block of " << n << ", sample " << i;
        EXPECT_TRUE (std::isnan (left[static_cast<std::size_t> (n)]));
    }
}

TEST (EllipticReducer, ConstantInputSettlesInBothDirections)
{
    // Ratios of 4.8, 2.4, about 1.09 and exactly 1.
    for (const double target : { 10000.0, 20000.0, 44100.0, 48000.0 })
    {
        SCOPED_TRACE (target);
        EllipticReducer down (makeSpec (48000.0));
        down.setTargetRate (target);
        const auto internal = decimate (down, std::vector<float> (48000, 0.5f), 64);
        // The tolerance is 0.1 % of the constant, which leaves room for the prototype's gain of
        // about 0.9993 at DC (0.49965 for 0.5).
        EXPECT_NEAR (internal.back(), 0.5f, 0.0005f);

        // Up alone: a constant written where the internal-rate signal goes.
        EllipticReducer up (makeSpec (48000.0));
        up.setTargetRate (target);
        std::vector<float> silence (64, 0.0f), left (64), right (64);
        // 750 blocks of 64 are one second at the host rate, as long as the downward run above.
        for (int b = 0; b < 750; ++b)
        {
            const float* in[] = { silence.data(), silence.data() };
            const int m = up.downsample (in, 64);
            std::fill_n (up.getBuffer().getWritePointer (0), m, 0.5f);
            std::fill_n (up.getBuffer().getWritePointer (1), m, 0.5f);
            float* out[] = { left.data(), right.data() };
            up.upsample (out, 64);
        }
        EXPECT_NEAR (left.back(), 0.5f, 0.0005f);
    }
}

// A block too short to yield an internal sample (a ratio of 4.8 with blocks of 1 to 3 samples)
// once left its host-rate output unwritten, dropping samples and shifting everything after it.
// The round trip must not depend on how the host cuts its blocks.
TEST (EllipticReducer, UpsamplingKeepsTheTimeLineWhenABlockYieldsNoInternalSample)
{
    t2test::reverb::Noise noise;
    std::vector<float> input (24000);
    for (auto& x : input)
        x = 0.5f * noise.next();

    EllipticReducer reference (makeSpec (48000.0, 512));
    reference.setTargetRate (10000.0);
    const auto expected = roundTrip (reference, input, { 64 });

    // With blocks of 1 most calls yield nothing: 24 host samples hold just 5 internal ones. The
    // last list mixes blocks far shorter and far longer than the reference's 64.
    for (const auto& blocks : { std::vector<int> { 1 }, std::vector<int> { 3, 1, 2 }, std::vector<int> { 5, 300, 1, 4, 17 } })
    {
        EllipticReducer reducer (makeSpec (48000.0, 512));
        reducer.setTargetRate (10000.0);
        const auto output = roundTrip (reducer, input, blocks);
        // Must stop the test on a mismatch, because the loop below indexes both vectors by the
        // same n.
        ASSERT_EQ (output.size(), expected.size());
        float worst = 0.0f;
        for (std::size_t n = 0; n < output.size(); ++n)
            worst = std::max (worst, std::abs (output[n] - expected[n]));
        EXPECT_LT (worst, 1e-4f) << "first block " << blocks.front();
    }
}

TEST (EllipticReducer, ResetLeavesOnlyTheNewInput)
{
    t2test::reverb::Noise noise;
    std::vector<float> first (4000), second (4000);
    for (auto& x : first)
        x = noise.next();
    for (auto& x : second)
        x = noise.next();

    EllipticReducer used (makeSpec (48000.0));
    used.setTargetRate (20000.0);
    (void) roundTrip (used, first, { 64 });
    // The target rate is not set again afterwards, so the comparison below also requires that
    // reset keeps it.
    used.reset();
    EXPECT_EQ (used.getLastCount(), 0);
    EXPECT_EQ (used.getLastRate(), 0.0);

    EllipticReducer fresh (makeSpec (48000.0));
    fresh.setTargetRate (20000.0);
    // Exact equality: any filter state left from the first signal would show. So would a leftover
    // phase, since 4000 host samples at a ratio of 2.4 are 1666.67 internal ones, not a whole
    // number.
    EXPECT_EQ (roundTrip (used, second, { 64 }), roundTrip (fresh, second, { 64 }));
}

TEST (EllipticReducer, KernelRefusesMissingBuffersAndNegativeCounts)
{
    EllipticReducer::PoleBankState state;
    std::vector<float> in (16, 1.0f), out (16);
    // A count of -1 must be refused with nothing produced and the phase of 0.25 handed back
    // unchanged.
    auto result = EllipticReducer::resampleMono (state, in.data(), 16, out.data(), -1, false, 0.25, 2.0);
    EXPECT_EQ (result.count, 0);
    EXPECT_EQ (result.phase, 0.25);
    result = EllipticReducer::resampleMono (state, nullptr, 16, out.data(), 16, false, 0.25, 2.0);
    EXPECT_EQ (result.count, 0);
    // Both calls share this state, so it also shows that the refused count did not run the input
    // of ones through the filter.
    EXPECT_EQ (state.sections[0], std::complex<float> (0.0f, 0.0f));
}

TEST (EllipticReducer, ConversionsAllocateNothing)
{
    EllipticReducer reducer (makeSpec (48000.0));
    reducer.setTargetRate (20000.0);
    std::vector<float> block (64, 0.1f), left (64), right (64);
    const float* in[] = { block.data(), block.data() };
    float* out[] = { left.data(), right.data() };

    // Created after the reducer, the rate change and the vectors, so that the count covers only
    // the conversions and the reset.
    t2test::AllocationCounter counter;
    for (int b = 0; b < 200; ++b)
    {
        (void) reducer.downsample (in, 64);
        reducer.upsample (out, 64);
    }
    reducer.reset();
    EXPECT_EQ (counter.allocations(), 0u);
}

} // namespace elliptic_reducer_test
