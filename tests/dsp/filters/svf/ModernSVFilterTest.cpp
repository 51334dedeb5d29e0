/*
 * Checks how ModernSVFilter turns its settings into coefficients and how the tick functions then
 * process samples with them. A test writes the public fields, calls specChanged() or
 * designFromAnalogSection(), and measures the output against an analog prototype. The engine field
 * selects the source of the design: the response type fields, an analog section or a design spec.
 * A change of structure kind also clears the states and derives the nonlinear configuration again,
 * so the tests fill the states or set the nonlinear settings beforehand to see it happen.
 */
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/design/SecondOrderDesign.h"
#include "dsp/filters/svf/ModernSVFilter.h"
#include "dsp/filters/svf/ModernSVFilterTick.h"

#include "tests/dsp/filters/FilterResponse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace modern_sv_filter_test
{

using namespace core::dsp;
using namespace core::dsp::modern_filter_detail;
using namespace t2test::filters;

namespace
{
// Kept in float because it is passed to designSecondOrder() for exact comparisons with the
// filter's coefficients; a double rounded differently could change the last bit.
constexpr float butterworthQ = 0.70710677f;

std::shared_ptr<core::SpecWrapper> makeSpec (const double rate)
{
    return std::make_shared<core::SpecWrapper> (64, 2, rate);
}

// Drives channel 0 from cleared states, so one filter can be measured at many frequencies without
// a new design.
cd measureFilter (ModernSVFilter<float>& f, const double hz, const double rate)
{
    f.clearState();
    return measureResponse ([&f] (float x) { return tickModernSVFilter (f, 0, x); }, hz, rate, 6000, 4096);
}

// Puts non-zero values in every lane and in the auxiliary state, so a clear that misses one of
// them is noticed by stateIsClear().
void fillState (ModernSVFilter<float>& f)
{
    for (auto& v : f.state)
        v = Float4 { 0.25f, -0.5f, 1.0f, 2.0f };
    f.auxState.fill (3.0f);
}

// Looks at all four lanes of each state vector, including lanes that a mono tick does not use.
bool stateIsClear (const ModernSVFilter<float>& f)
{
    for (const auto& v : f.state)
        for (int i = 0; i < 4; ++i)
            if (v[i] != 0.0f)
                return false;
    for (const float v : f.auxState)
        if (v != 0.0f)
            return false;
    return true;
}

/** A response type's prototype, with the warp of the design mode. */
cd expectedResponse (const int type, const int warpMode, const double hz, const double f0, const double q, const double gainDb,
                     const double rate)
{
    // Mode 2 is exact at the cutoff. The other branch uses the constant 0.15, which has to agree
    // with the filter's own warpConstant; the tests calling this leave that field at its default.
    const cd s = warpMode == 2 ? prewarpedS (hz, f0, rate) : compressedS (hz, f0, rate, 0.15);
    return secondOrderPrototype (type, s, q, gainDb);
}
} // namespace

TEST (ModernSVFilter, NewFilterIsAWarpCompressedButterworthLowpassAt1kHz)
{
    const double rate = 44100.0;
    ModernSVFilter<float> f (makeSpec (rate));
    EXPECT_EQ (f.getName(), "ModernSVFilter");
    // The arguments run type, warp mode, structure kind, cutoff, Q, gain, rate and warp constant.
    // Exact equality is wanted, since the constructor should reach the same design through the
    // same arithmetic.
    EXPECT_EQ (f.coefficients, designSecondOrder (0, 0, 0, 1000.0f, butterworthQ, 0.0f, rate, 0.15f));
    // The uncompressed value is about 0.0714; the warp compression has to bring g below it.
    EXPECT_LT (f.coefficients.g, std::tan (float (pi) * 1000.0f / 44100.0f)); // compressed
    // The banks hold the same coefficients spread over the lanes; one lane of each bank is sampled
    // to see that the design reached both.
    EXPECT_EQ (f.primaryBank.g[3], f.coefficients.g);
    EXPECT_EQ (f.secondaryBank.mixLow[2], f.coefficients.mixLow);
    EXPECT_TRUE (stateIsClear (f));
    // Two Newton steps are the resting value even while the configuration is inactive.
    EXPECT_EQ (f.nonlinearConfig.newtonIterations, 2);
    EXPECT_FALSE (f.nonlinearConfig.isActive());

    for (const double hz : logFrequencies (20.0, rate / 8.0, 12))
    {
        const cd expected = butterworthLowpass (compressedS (hz, 1000.0, rate, 0.15));
        // Compares the magnitudes in dB and leaves the phase out.
        EXPECT_NEAR (decibels (measureFilter (f, hz, rate)), decibels (expected), 0.05) << hz;
    }
}

// Every response type through engine 1, as kind 0 and as kind 1, in both warp modes, measured
// from the output against the prototype: the bilinear transform pre-warped to the cutoff
// (warp mode 2) or the warp-compressed mapping of the frequency axis (warp mode 0).
TEST (ModernSVFilter, ResponseTypesMatchTheirPrototypes)
{
    struct Case
    {
        int type;
        float q, gainDb;
    };
    // The columns are type, Q and gain. Types 4, 6 and 7 are the ones given a gain, and type 4
    // appears with both a boost and a cut. Nine rows, two warp modes, two kinds and two cutoffs
    // make 72 designs on a single filter.
    const Case cases[] = { { 0, butterworthQ, 0 }, { 1, butterworthQ, 0 }, { 2, 2.0f, 0 }, { 3, 1.0f, 0 }, { 4, 1.5f, 6 },
                           { 4, 0.7f, -9 },       { 6, 0.8f, 6 },         { 7, 0.6f, -6 }, { 8, 0.9f, 0 } };
    const double rate = 48000.0;
    ModernSVFilter<float> f (makeSpec (rate));
    for (const auto& c : cases)
        for (const int warpMode : { 0, 2 })
            for (const int kind : { 0, 1 })
                for (const float f0 : { 300.0f, 2500.0f })
                {
                    f.engine = SvfDesignEngine::responseType;
                    f.responseType = c.type;
                    f.q = c.q;
                    f.gainDb = c.gainDb;
                    f.cutoffHz = f0;
                    f.warpMode = warpMode;
                    f.structureKind = kind;
                    // The assignments above are just inputs; this call turns them into the
                    // coefficients that the tick reads.
                    f.specChanged();
                    // The tick follows the designed kind, so a mismatch here would mean measuring
                    // the wrong structure; the test stops instead.
                    ASSERT_EQ (f.coefficients.structureKind, kind);
                    for (const double hz : logFrequencies (25.0, rate / 8.0, 11))
                    {
                        const cd expected = expectedResponse (c.type, warpMode, hz, f0, c.q, c.gainDb, rate);
                        const cd measured = measureFilter (f, hz, rate);
                        EXPECT_LT (responseErrorDb (measured, expected), 0.05)
                            << "type " << c.type << " mode " << warpMode << " kind " << kind << " f0 " << f0 << " at " << hz;
                        // Phase is checked for the pre-warped mode, and just where the prototype
                        // is above 0.01, or -40 dB. Closer to a zero of the response the angle of
                        // the quotient would mostly reflect rounding. The limit of 0.005 rad is
                        // about 0.3 degrees.
                        if (warpMode == 2 && std::abs (expected) > 0.01)
                        {
                            EXPECT_NEAR (std::arg (measured / expected), 0.0, 0.005) << "phase, type " << c.type << " at " << hz;
                        }
                    }
                }
}

TEST (ModernSVFilter, AnalogSectionsAreWarpCorrectedAndMatchTheirPrototypes)
{
    const double rate = 44100.0;
    ModernSVFilter<float> f (makeSpec (rate));
    const double f0 = 1200.0;
    // This is the bilinear transform with a unit sample period: 1200 Hz at 44100 Hz becomes about
    // 0.1714.
    const float w0 = float (2.0 * std::tan (pi * f0 / rate)); // the designers' analog frequency unit
    // Maps the bilinear frequency to the one where the analog section is evaluated. With c = 0 it
    // changes nothing. With c = 0.15 a quarter of the rate, where bigOmega is 2, moves to about
    // 1.58, and the limit towards Nyquist is 1 / sqrt(c), about 2.58.
    const auto squash = [] (double bigOmega, double c) { return bigOmega / std::sqrt (1.0 + c * bigOmega * bigOmega); };

    for (const float c : { 0.0f, 0.15f })
        for (const int kind : { 0, 1 })
        {
            // Order 2: a resonant lowpass w0^2 / (s^2 + w0 / Q s + w0^2), Q = 3.
            f.engine = SvfDesignEngine::analogSecondOrder;
            // Numerator first, then denominator, each from the highest power of s down. At s = j
            // w0 the section has a gain of Q = 3, about 9.5 dB, so an error in the damping shows
            // clearly.
            f.analogSection = makeSecondOrderSection (0.0f, 0.0f, w0 * w0, 1.0f, w0 / 3.0f, w0 * w0);
            f.warpConstant = c;
            f.structureKind = kind;
            f.specChanged();
            for (const double hz : logFrequencies (30.0, rate / 8.0, 10))
            {
                const double bigOmega = squash (2.0 * std::tan (pi * hz / rate), c);
                // w0 itself is not squashed, so with c = 0.15 the corner lands slightly above 1200
                // Hz. Dividing by w0 lets the prototype be written with its corner at 1.
                const cd s (0.0, bigOmega / w0);
                const cd expected = 1.0 / (s * s + s / 3.0 + 1.0);
                EXPECT_LT (responseErrorDb (measureFilter (f, hz, rate), expected), 0.05) << "order 2, c " << c << " kind " << kind << " at " << hz;
            }

            // Order 1 through engine 3: a lowpass w0 / (s + w0) and an allpass (s - w0) / (s + w0).
            for (const bool allpass : { false, true })
            {
                f.engine = SvfDesignEngine::analogFirstOrder;
                // The order is b1, b0, a1, a0. The negative b0 of the allpass gives -1 at DC and j
                // at the corner, with a magnitude of 1 everywhere.
                f.analogSection = allpass ? makeFirstOrderSection (1.0f, -w0, 1.0f, w0) : makeFirstOrderSection (0.0f, w0, 1.0f, w0);
                f.specChanged();
                ASSERT_EQ (f.coefficients.structureKind, kind);
                for (const double hz : logFrequencies (30.0, rate / 8.0, 10))
                {
                    const double bigOmega = squash (2.0 * std::tan (pi * hz / rate), c);
                    const cd s (0.0, bigOmega / w0);
                    const cd expected = allpass ? (s - 1.0) / (s + 1.0) : 1.0 / (s + 1.0);
                    EXPECT_LT (responseErrorDb (measureFilter (f, hz, rate), expected), 0.05)
                        << "order 1, allpass " << allpass << " c " << c << " kind " << kind << " at " << hz;
                }
            }
        }
}

TEST (ModernSVFilter, FirstOrderEdgeCases)
{
    ModernSVFilter<float> f (makeSpec (48000.0));
    f.warpConstant = 0.15f;

    // Both denominator coefficients are zero, so there is nothing to normalise by; the design
    // falls back to the pass-through set.
    f.analogSection = makeFirstOrderSection (1.0f, 2.0f, 0.0f, 0.0f);
    f.designFromAnalogSection();
    EXPECT_EQ (f.coefficients, SvfCoefficients::passThrough());

    // b = a: g = epsilon, k = 2 and mixes (1, 2, 1), which pass every frequency unchanged.
    f.analogSection = makeFirstOrderSection (0.5f, 0.3f, 0.5f, 0.3f);
    f.designFromAnalogSection();
    // The compression acts on the leading coefficient: sqrt(a1^2 + c a0^2) = sqrt(0.25 + 0.0135),
    // about 0.5133. That makes g = 0.15 / 0.5133, about 0.292, where the uncompressed value would
    // be 0.3.
    const float a1 = std::sqrt (0.25f + 0.15f * 0.09f);
    EXPECT_FLOAT_EQ (f.coefficients.g, 0.5f * 0.3f / a1);
    // With k = 2 the denominator is s^2 + 2 s + 1. The mixes 1, 2, 1 build the same polynomial in
    // the numerator, so the two cancel.
    EXPECT_FLOAT_EQ (f.coefficients.k, 2.0f);
    EXPECT_FLOAT_EQ (f.coefficients.mixLow, 1.0f);
    EXPECT_FLOAT_EQ (f.coefficients.mixBand, 2.0f);
    EXPECT_FLOAT_EQ (f.coefficients.mixHigh, 1.0f);
    for (const double hz : { 50.0, 1000.0, 15000.0 })
        EXPECT_NEAR (std::abs (measureFilter (f, hz, 48000.0) - 1.0), 0.0, 1.0e-5) << hz;

    // A direct design keeps the states unless the structure kind changes.
    fillState (f);
    f.designFromAnalogSection();
    EXPECT_FALSE (stateIsClear (f));
    f.structureKind = 1;
    f.designFromAnalogSection();
    EXPECT_EQ (f.coefficients.structureKind, 1);
    EXPECT_TRUE (stateIsClear (f));
}

TEST (ModernSVFilter, KindChangeRederivesTheNonlinearConfiguration)
{
    ModernSVFilter<float> f (makeSpec (48000.0));
    // Written straight into the applied settings, so the cached nonlinearConfig does not know of
    // them yet.
    f.appliedNonlinear.shape = 2;
    f.appliedNonlinear.drive = 1.5f;
    f.appliedNonlinear.amount = 0.7f;
    f.appliedNonlinearMode = 1;

    // A redesign that keeps the kind leaves the configuration alone.
    f.cutoffHz = 2000.0f;
    f.specChanged();
    EXPECT_FALSE (f.nonlinearConfig.isActive());

    fillState (f);
    f.structureKind = 2;
    f.specChanged();
    EXPECT_EQ (f.coefficients.structureKind, 2);
    EXPECT_EQ (f.nonlinearConfig, deriveNonlinearConfig (f.appliedNonlinear, 1, 2));
    EXPECT_TRUE (f.nonlinearConfig.isActive() && f.nonlinearConfig.isFeedbackStyle());
    // The configuration is derived with mode 1, but kind 2 is treated as mode 2, and that mode
    // takes a single Newton step.
    EXPECT_EQ (f.nonlinearConfig.newtonIterations, 1);
    EXPECT_TRUE (stateIsClear (f));

    // Kinds 2 to 4 are their holders' to process: the dispatch passes the input.
    EXPECT_EQ (tickModernSVFilter (f, 0, 0.625f), 0.625f);
}

TEST (ModernSVFilter, DesignSpecEngineCopiesTheNonlinearity)
{
    ModernSVFilter<float> f (makeSpec (48000.0));
    f.engine = SvfDesignEngine::designSpec;
    f.designSpec.responseType = ResponseType::bell;
    f.designSpec.gainDb = 4.0f;
    f.designSpec.frequencyHz = 900.0f;
    f.designSpec.nonlinearMode = 1;
    f.designSpec.nonlinear.shape = 4;
    f.designSpec.nonlinear.drive = 2.0f;
    f.designSpec.nonlinear.amount = 0.5f;
    f.specChanged();
    // The design has to copy the nonlinear settings and their mode into the applied fields,
    // because a later kind change derives the configuration from those.
    EXPECT_EQ (f.appliedNonlinear, f.designSpec.nonlinear);
    EXPECT_EQ (f.appliedNonlinearMode, 1);
    EXPECT_EQ (f.nonlinearConfig, deriveNonlinearConfig (f.designSpec.nonlinear, 1, 0));
    EXPECT_TRUE (f.nonlinearConfig.isFeedbackStyle());
    EXPECT_GT (f.coefficients.k, 0.0f);

    // Small signals barely reach the saturation: the response is the designed bell.
    f.clearState();
    // The input is scaled down by 1000 and the output back up, so the overall gain stays 1 while
    // the shapers see a signal of about 0.001. At 900 Hz, the centre of the bell, its full 4 dB
    // should appear.
    const cd small = measureResponse ([&f] (float x) { return tickModernSVFilter (f, 0, 1.0e-3f * x) * 1000.0f; }, 900.0, 48000.0);
    EXPECT_NEAR (decibels (small), 4.0, 0.05);
}

TEST (ModernSVFilter, UnknownEngineOnlyClearsTheState)
{
    ModernSVFilter<float> f (makeSpec (48000.0));
    const auto before = f.coefficients;
    // Neither value selects a design, so the new cutoff must not reach the coefficients, while the
    // states are cleared all the same.
    for (const int engine : { 0, 5 })
    {
        f.engine = engine;
        f.cutoffHz = 3000.0f;
        fillState (f);
        f.specChanged();
        EXPECT_EQ (f.coefficients, before);
        EXPECT_TRUE (stateIsClear (f));
    }
}

TEST (ModernSVFilter, SpecChangeRedesignsForTheNewRate)
{
    auto spec = makeSpec (44100.0);
    ModernSVFilter<float> f (spec);
    // The pre-warped mode is needed for the last check: it holds the -3.01 dB point at exactly
    // 1000 Hz for any rate.
    f.warpMode = 2;
    f.specChanged();
    // The filter is not called here; the spec passes the new rate on and the filter redesigns
    // itself.
    spec->prepare (64, 2, false, 96000.0);
    EXPECT_EQ (f.coefficients, designSecondOrder (0, 2, 0, 1000.0f, butterworthQ, 0.0f, 96000.0, 0.15f));
    EXPECT_NEAR (decibels (measureFilter (f, 1000.0, 96000.0)), -3.0103, 0.01);
}

TEST (ModernSVFilter, StereoDispatchRunsBothLanes)
{
    // The mono filter serves as the reference, with its channels 0 and 1 standing for lanes 0 and
    // 1. Both filters must get the same sequence of designs and samples, or their states drift
    // apart.
    ModernSVFilter<float> stereo (makeSpec (48000.0)), mono (makeSpec (48000.0));
    for (int kind : { 0, 1 })
    {
        for (auto* f : { &stereo, &mono })
        {
            f->responseType = ResponseType::highShelf;
            f->gainDb = 5.0f;
            f->structureKind = kind;
            f->specChanged();
        }
        // Has to come after specChanged(), since the switch to kind 1 clears the states and would
        // erase the marker.
        stereo.state[0][3] = 7.0f; // lanes 2 and 3 belong to someone else
        for (int n = 0; n < 500; ++n)
        {
            const float x = std::sin (0.05f * float (n));
            // Lanes 2 and 3 receive 9 so that any leak into the output or the states shows; the
            // output lane must be 0 and the states must keep their values.
            const Float4 y = tickModernSVFilterStereo (stereo, Float4 { x, -2.0f * x, 9.0f, 9.0f });
            ASSERT_FLOAT_EQ (y[0], tickModernSVFilter (mono, 0, x));
            ASSERT_FLOAT_EQ (y[1], tickModernSVFilter (mono, 1, -2.0f * x));
            ASSERT_EQ (y[2], 0.0f);
        }
        EXPECT_EQ (stereo.state[0][3], 7.0f);
        EXPECT_EQ (stereo.state[1][2], 0.0f);
    }
}

// The configuration table: which bits a mode, a kind and the settings give.
TEST (ModernSVFilter, NonlinearConfigurationDerivation)
{
    struct Case
    {
        int mode, kind, shape;
        float drive, amount;
        bool feedbackFlag;
        int flags, iterations;
    };
    constexpr int A = SvfNonlinearFlags::active, L = SvfNonlinearFlags::feedbackOnLinear, F = SvfNonlinearFlags::feedbackStyle,
                  S = SvfNonlinearFlags::stageDrive;
    // Rows are mode, kind, shape, drive, amount, feedback flag, expected flags and expected Newton
    // steps. The configuration is inactive as soon as mode, shape, drive or amount is zero. Mode
    // 2, whether chosen or forced by the kind, is the case with one step.
    const Case cases[] = {
        { 0, 0, 2, 1.0f, 1.0f, true, 0, 2 },      // no mode
        { 1, 0, 0, 1.0f, 1.0f, false, 0, 2 },     // no shape
        { 1, 0, 2, 0.0f, 1.0f, false, 0, 2 },     // no drive
        { 1, 0, 2, 1.0f, 0.0f, false, 0, 2 },     // no amount
        { 1, 0, 2, 1.0f, 0.5f, false, A | S, 2 }, // stage drive
        { 1, 1, 4, 1.0f, 0.5f, true, A | L | F, 2 },
        { 2, 0, 1, 1.0f, 0.5f, true, A | L | F, 1 },
        { 3, 1, 1, 1.0f, 0.5f, false, A | F, 2 },
        { 1, 3, 1, 1.0f, 0.5f, true, A | F, 1 },  // nonlinear kinds force mode 2
        { 5, 0, 1, 1.0f, 0.5f, true, A | S, 2 },
    };
    for (const auto& c : cases)
    {
        SvfNonlinearSettings s {};
        s.shape = c.shape;
        s.drive = c.drive;
        s.amount = c.amount;
        s.feedbackFlag = c.feedbackFlag;
        // The first three weights belong to the input, state 1 and state 2. The zero in third
        // place is why driveState2 has to stay false even in the rows with stage drive.
        s.stageWeights = { 1.0f, 0.5f, 0.0f, 2.0f };
        const auto config = deriveNonlinearConfig (s, c.mode, c.kind);
        EXPECT_EQ (config.flags, c.flags) << c.mode << " " << c.kind << " " << c.shape;
        EXPECT_EQ (config.newtonIterations, c.iterations) << c.mode << " " << c.kind;
        const bool stage = (c.flags & S) != 0;
        EXPECT_EQ (config.driveInput, stage);
        EXPECT_EQ (config.driveState1, stage);
        EXPECT_FALSE (config.driveState2);
    }

    SvfNonlinearSettings s {};
    s.shape = 2;
    s.drive = 2.0f;
    s.amount = 1.5f; // clamped to 1
    // Together with the amount clamped to 1, these weights test both ends of the range: 3 is
    // limited to 1 and -1 to 0, while 0.5 and 0.25 come through unchanged.
    s.stageWeights = { 0.5f, 3.0f, -1.0f, 0.25f };
    s.secondaryAmount = 0.4f;
    s.bias = -3.0f;
    const auto c = deriveNonlinearConfig (s, 1, 0);
    EXPECT_FLOAT_EQ (c.stageAmounts[0], 0.5f);
    EXPECT_FLOAT_EQ (c.stageAmounts[1], 1.0f);
    EXPECT_FLOAT_EQ (c.stageAmounts[2], 0.0f);
    EXPECT_FLOAT_EQ (c.stageAmounts[3], 0.25f);
    EXPECT_FLOAT_EQ (c.effectiveAmount, 1.0f);
    EXPECT_FLOAT_EQ (c.curve[0], 10.0f);
    EXPECT_FLOAT_EQ (c.curve[1], 0.95f);
    EXPECT_FLOAT_EQ (c.curve[2], 0.08f);
    // For these settings the sum is (1.1 + 0.25) x 2 = 2.7: the secondary amount raises the factor
    // and the drive scales it.
    EXPECT_FLOAT_EQ (c.curve[3], (2.75f * 0.4f + 0.25f) * 2.0f);
    EXPECT_FLOAT_EQ (c.secondaryMix, 0.32f);
    // The bias is limited as well, here from -3 to -1.
    EXPECT_FLOAT_EQ (c.bias, -1.0f);
}

} // namespace modern_sv_filter_test
