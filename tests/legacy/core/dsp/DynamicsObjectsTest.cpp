/*
 * Drives a compressor, a three-way crossover, a look-ahead limiter and a clipper through
 * construction, spec changes and resets, and checks the fields they leave behind. The first three
 * are built on a shared SpecWrapper; calling update on it afterwards makes them resize buffers,
 * clear state or rebuild, with no direct call to the object. The clipper has no spec and is reset
 * through its base class. Tests write public fields directly, so a later reset or update has
 * something visible to undo.
 */
#include "legacy/core/SpecWrapper.h"
#include "legacy/core/dsp/ClipAD.h"
#include "legacy/core/dsp/Compressor.h"
#include "legacy/tessel/Climiter.h"
#include "legacy/tessel/MultipressorCrossover.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace dynamics_objects_test
{

namespace
{
using tessel2_legacy_core::SpecWrapper;

std::shared_ptr<SpecWrapper> specAt (double rate, int block)
{
    auto spec = std::make_shared<SpecWrapper>();
    spec->update (rate, block, 2);
    return spec;
}
} // namespace

// The knee fields derive from kneeDb = 0.5: the inverse is 1 / 0.5 = 2 and the half is 0.25. The
// slope is 1 / ratio - 1, so a ratio of 4 gives 0.25 - 1 = -0.75. A negative ratio is stored as 0,
// and 0 yields a slope of -1 instead of a division by zero.
TEST (LegacyCompressor, StartsAtItsConstructionValues)
{
    auto spec = specAt (48000.0, 256);
    tessel2_legacy_core::dsp::Compressor<float> c (spec);
    EXPECT_EQ (c.getName(), "Compressor");
    EXPECT_EQ (c.threshold, 0.0);
    EXPECT_EQ (c.releaseMs, 2.0);
    EXPECT_EQ (c.attackMs, 0.0);
    EXPECT_EQ (c.floorDb, -60.0);
    EXPECT_EQ (c.kneeDb, 0.5);
    EXPECT_EQ (c.invKnee, 2.0);
    EXPECT_EQ (c.halfKnee, 0.25);
    EXPECT_EQ (c.slope, -1.0);
    EXPECT_EQ (c.work.getNumChannels(), 2);
    EXPECT_EQ (c.work.getNumSamples(), 256);

    c.setRatio (4.0);
    EXPECT_EQ (c.slope, -0.75);
    c.setRatio (-2.0);
    EXPECT_EQ (c.ratio, 0.0);
    EXPECT_EQ (c.slope, -1.0);
}

// A spec change resizes the work buffer and clears the envelope but leaves the time coefficients
// alone. They move only when a setter receives a different time.
TEST (LegacyCompressor, KeepsItsCoefficientsAcrossARateChange)
{
    auto spec = specAt (48000.0, 256);
    tessel2_legacy_core::dsp::Compressor<float> c (spec);
    c.setReleaseMs (350.0);
    const double release = c.releaseCoef;
    // There are 48 samples per millisecond at 48 kHz, so 350 ms is 16800 samples and the
    // coefficient is exp(-1 / 16800).
    EXPECT_DOUBLE_EQ (release, std::exp (-1.0 / (350.0 * 48.0)));
    EXPECT_EQ (c.attackCoef, 0.0) << "an attack that was never set has no coefficient";
    c.envelope = { -3.0f, -2.0f };

    spec->update (96000.0, 512, 2);
    EXPECT_EQ (c.releaseCoef, release);
    EXPECT_EQ (c.attackCoef, 0.0);
    EXPECT_EQ (c.work.getNumSamples(), 512);
    EXPECT_EQ (c.envelope[0], 0.0f);

    c.setReleaseMs (350.0); // the same time keeps the old-rate coefficient
    EXPECT_EQ (c.releaseCoef, release);
    // A changed time is derived at the current rate: 87.5 ms at 96 samples per millisecond is 8400
    // samples.
    c.setReleaseMs (87.5);
    EXPECT_DOUBLE_EQ (c.releaseCoef, std::exp (-1.0 / (87.5 * 96.0)));
    EXPECT_DOUBLE_EQ (c.releaseCoefInv, 1.0 - c.releaseCoef);
}

TEST (LegacyCompressor, TimeThatIsNotANumberIsRederivedToAFiniteCoefficient)
{
    auto spec = specAt (48000.0, 256);
    tessel2_legacy_core::dsp::Compressor<float> c (spec);
    c.setAttackMs (25.0);
    // Written straight to the field, past the setter, so the spec update itself has to cope with
    // the NaN.
    c.attackMs = std::nan ("");
    spec->update (44100.0, 256, 2);
    EXPECT_EQ (c.attackCoef, 0.0) << "never NaN, which would poison the envelope";
    EXPECT_EQ (c.attackCoefInv, 1.0);
}

TEST (LegacyMultipressorCrossover, RebuildKeepsTheStoredFrequencies)
{
    auto spec = specAt (48000.0, 256);
    // The crossover takes ownership of the split it is given, including the 150 Hz and 3 kHz that
    // later rebuilds must carry over.
    tessel2_legacy_tessel::MultipressorCrossover<2> x (spec, std::make_unique<core::dsp::StandaloneThreeWayCrossover<2>> (256, 48000.0, 150.0, 3000.0));
    EXPECT_EQ (x.getName(), "MultipressorCrossover");

    spec->update (96000.0, 128, 2);
    // Fetched after the update, because a spec change rebuilds the split and a pointer taken
    // earlier could dangle.
    auto* rebuilt = x.standalone.get();
    EXPECT_EQ (rebuilt->lowMidHz, 150.0);
    EXPECT_EQ (rebuilt->midHighHz, 3000.0);
    EXPECT_EQ (rebuilt->spec->sampleRate, 96000.0);
    EXPECT_EQ (rebuilt->spec->maxBlockSize, 128);

    // The next rebuild must use these frequencies and not the ones passed at construction.
    x.setFrequencies (200.0, 5000.0);
    spec->update (44100.0, 64, 2);
    EXPECT_EQ (x.standalone->lowMidHz, 200.0);
    EXPECT_EQ (x.standalone->midHighHz, 5000.0);
    EXPECT_EQ (x.standalone->spec->sampleRate, 44100.0);

    // The rebuilt split still sums back to a delayed, all-passed copy: the energy of a sine is kept.
    core::dsp::DspBuffer in, out;
    in.setSize (2, 64);
    out.setSize (2, 64);
    double inEnergy = 0.0, outEnergy = 0.0;
    x.reset();
    for (int block = 0; block < 200; ++block)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                in.getWritePointer (ch)[i] = static_cast<float> (std::sin (2.0 * 3.141592653589793 * 1000.0 * (block * 64 + i) / 44100.0));
        (void) x.process (in);
        x.recombine (out);
        // The first 100 blocks, 6400 samples or about 145 ms, let the filters settle. Energy is
        // summed over the next 6400, long enough for the split's delay to matter little within the
        // 1% tolerance.
        if (block >= 100)
            for (int i = 0; i < 64; ++i)
            {
                inEnergy += in.getReadPointer (0)[i] * in.getReadPointer (0)[i];
                outEnergy += out.getReadPointer (0)[i] * out.getReadPointer (0)[i];
            }
    }
    EXPECT_NEAR (outEnergy / inEnergy, 1.0, 0.01);
}

TEST (LegacyClimiter, SpecChangeAndResetPutTheGainsAtRest)
{
    auto spec = specAt (48000.0, 256);
    tessel2_legacy_tessel::Climiter<float, 2> limiter (spec, 2.0f);
    EXPECT_EQ (limiter.getName(), "");
    EXPECT_EQ (limiter.analyzer.getName(), "PeakAnalyzer");
    // The 2 ms look-ahead is 96 samples at 48 kHz. The ring holds look-ahead, one block and 4 more
    // samples: 96 + 256 + 4 = 356.
    EXPECT_EQ (limiter.lookAheadSamples, 96u);
    EXPECT_EQ (limiter.ringLength, 96u + 256u + 4u);
    EXPECT_EQ (limiter.ring.getNumSamples(), 96 + 256 + 4);
    EXPECT_EQ (limiter.analyzer.analysis.getNumChannels(), 2);
    EXPECT_EQ (limiter.analyzer.analysis.getNumSamples(), 3 * 256);
    EXPECT_EQ (limiter.analyzer.pendingPeaks.size(), 2u);

    // None of these are rest values, so the reset has to write them back: gains to 1, index and
    // ring to 0.
    limiter.base = { 0.5f, 0.5f };
    limiter.ramp = { 0.2f, 0.2f };
    limiter.writeIndex = 17;
    limiter.ring.getWritePointer (1)[5] = 0.75f;
    limiter.reset();
    EXPECT_EQ (limiter.ring.getNumSamples(), 356) << "reset does not resize";
    EXPECT_EQ (limiter.ring.getReadPointer (1)[5], 0.0f);
    EXPECT_EQ (limiter.writeIndex, 0u);
    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_EQ (limiter.base[static_cast<std::size_t> (ch)], 1.0f);
        EXPECT_EQ (limiter.delta[static_cast<std::size_t> (ch)], 0.0f);
        EXPECT_EQ (limiter.ramp[static_cast<std::size_t> (ch)], 1.0f);
        EXPECT_EQ (limiter.lastGain[static_cast<std::size_t> (ch)], 1.0f);
        EXPECT_EQ (limiter.step[static_cast<std::size_t> (ch)], 0.0f);
    }

    spec->update (96000.0, 512, 2);
    EXPECT_EQ (limiter.lookAheadSamples, 192u);
    EXPECT_EQ (limiter.ringLength, 192u + 512u + 4u);
    EXPECT_EQ (limiter.analyzer.analysis.getNumSamples(), 3 * 512);
}

// The epsilon is the single-precision 1e-5 widened to double, hence the odd digits. It is a
// setting and not state, so a reset must leave it alone while zeroing both history arrays.
TEST (LegacyClipAD2, ResetKeepsTheEpsilon)
{
    tessel2_legacy_core::dsp::ClipAD2 clip;
    EXPECT_EQ (clip.epsilon, 9.999999747378752e-06);
    clip.firstOrder[3] = 1.0;
    clip.secondOrder[7] = 2.0;
    tessel2_legacy_core::dsp::ClipAD& base = clip;
    base.reset();
    EXPECT_EQ (clip.firstOrder[3], 0.0);
    EXPECT_EQ (clip.secondOrder[7], 0.0);
    EXPECT_EQ (clip.epsilon, 9.999999747378752e-06);
}

} // namespace dynamics_objects_test
