// The first edition's Thick saturation: its drive, its small-signal gain, the antiderivative
// path against the plain one (constant input, aliasing in a windowed spectrum), its independence
// of neighbouring samples at factorLog2 0, and inputs far beyond the audio range.

#include "legacy/tessel/ThickSaturation.h"

#include "legacy/tessel/OversampledSection.h"
#include "legacy/tessel/TapeHysteresis.h"
#include "legacy/tessel/UpsamplingStage.h"
#include "tests/legacy/tessel/LegacyStageEngine.h"
#include "tests/legacy/tessel/SaturationCaptureSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

namespace thick_saturation_test
{

namespace
{
using t2test::legacy::Engine;
using tessel2_legacy_tessel::ThickSaturation;
using State = ThickSaturation::State;

/** The stage's own buffers, outside an engine: the block, the pre-saturation copy, the aligned
    tanh output and the half-sample delays, prepared as the engine prepares them. */
struct Bench
{
    explicit Bench (int channels, int n)
    {
        block.setSize (channels, n);
        pre.setSize (2, n);
        aligned.setSize (2, n);
        for (std::size_t i = 0; i < delays.size(); ++i)
        {
            delays[i].setMaximumDelayInSamples (8);
            (void) delays[i].prepare (i == 0 ? 2 : 1);
            delays[i].setDelay (0.5f);
        }
    }

    /** Runs the stage on `input` (its pre-saturation copy one sample late when oversampled, from
        the previous call's last sample) and returns channel 0. */
    std::vector<float> run (const std::vector<float>& input, bool oversampled, double drive, int channels = 1)
    {
        const int n = static_cast<int> (input.size());
        for (int c = 0; c < channels; ++c)
        {
            std::copy (input.begin(), input.end(), block.getWritePointer (c));
            float* p = pre.getWritePointer (c);
            if (oversampled)
            {
                p[0] = lastInput;
                std::copy (input.begin(), input.end() - 1, p + 1);
            }
            else
            {
                std::copy (input.begin(), input.end(), p);
            }
        }
        lastInput = input.back();
        const auto view = block.getChannelRange (0, channels).getSubRange (0, n);
        ThickSaturation::process (view, channels, oversampled, drive, tanhState, evenState, delays, pre, aligned);
        return { view.getReadPointer (0), view.getReadPointer (0) + n };
    }

    core::dsp::DspBuffer block, pre, aligned;
    std::array<core::dsp::AllpassFractionalDelay, 2> delays;
    State tanhState, evenState;
    float lastInput = 0.0f;
};

std::vector<float> sine (double frequency, double rate, double amplitude, int n)
{
    std::vector<float> x (static_cast<std::size_t> (n));
    for (int i = 0; i < n; ++i)
        x[static_cast<std::size_t> (i)] = static_cast<float> (amplitude * std::sin (2.0 * std::numbers::pi * frequency * i / rate));
    return x;
}

/** The closed-form small-signal gain of the stage: 0.659 x 0.985 x drive / tanh(drive) + 0.341. */
double smallSignalGain (double drive)
{
    return 0.659 * 0.985 * drive / std::tanh (drive) + 0.341;
}

TEST (LegacyThickSaturation, SilenceGivesSilence)
{
    for (const bool oversampled : { false, true })
    {
        Bench b (2, 256);
        for (int block = 0; block < 3; ++block)
            for (const float y : b.run (std::vector<float> (256, 0.0f), oversampled, 1.252, 2))
                ASSERT_EQ (y, 0.0f);
        EXPECT_EQ (b.tanhState.F1[0], 0.0);
        EXPECT_EQ (b.evenState.x1[1], 0.0);
    }
}

TEST (LegacyThickSaturation, TheDriveRestsAtExactlySevenTenths)
{
    EXPECT_EQ (ThickSaturation::drive (false, 1.2f, 0.0f, 0.75f), 0.7);
    EXPECT_EQ (ThickSaturation::drive (false, 0.3f, 1.0f, 0.75f), 0.7) << "the tape scales only what lies above 0.7";

    const double raised = ThickSaturation::drive (true, 1.2f, 0.0f, 0.0f);
    EXPECT_EQ (raised, static_cast<double> (0.46f * 1.2f + 0.7f)) << "single-precision arithmetic, widened";
    EXPECT_NEAR (raised, 1.252, 1e-6);

    // Tape on with tapeMix 1: t = 0.75, so the part above 0.7 is scaled by 1 - 0.2 t = 0.85.
    const float t = tessel2_legacy_tessel::TapeBlockValues::of (1.0f).t;
    EXPECT_FLOAT_EQ (t, 0.75f);
    EXPECT_NEAR (ThickSaturation::drive (true, 1.2f, 1.0f, t) - 0.7, 0.85 * (raised - 0.7), 1e-9);

    // The same from the parameters.
    Engine e (2);
    t2test::legacy::setSwitch (*e.parameters.thick, true);
    t2test::legacy::setPlain (*e.parameters.thickMix, 1.2f);
    t2test::legacy::setPlain (*e.parameters.tapeMix, 1.0f);
    EXPECT_NEAR (tessel2_legacy_tessel::OversampledSection::blockValues (e.parameters, 0.0f, 1.0f, 0).thickDrive, raised, 1e-6);
    EXPECT_NEAR (tessel2_legacy_tessel::OversampledSection::blockValues (e.parameters, 1.0f, 1.0f, 0).thickDrive - 0.7, 0.85 * (raised - 0.7),
                 1e-9);
}

TEST (LegacyThickSaturation, TheWholeStagesSmallSignalGainAtFactorZero)
{
    EXPECT_NEAR (smallSignalGain (0.7), 1.0928, 1e-4);

    Engine e (0);
    e.at (48000.0, 480);
    ASSERT_FALSE (e.parameters.thick->get());
    const double amplitude = std::pow (10.0, -60.0 / 20.0);
    const auto x = sine (997.0, 48000.0, amplitude, 480);
    double xy = 0.0, xx = 0.0;
    for (int block = 0; block < 4; ++block)
    {
        core::dsp::DspBuffer main;
        main.setSize (2, 480);
        for (int c = 0; c < 2; ++c)
            std::copy (x.begin(), x.end(), main.getWritePointer (c));
        const auto up = tessel2_legacy_tessel::UpsamplingStage::process (*e, main, nullptr, 1.0f, 0);
        ThickSaturation::process (*e, up.oversampled, 2, 0.7, nullptr);
        for (int i = 0; i < 480; ++i)
        {
            xy += static_cast<double> (x[static_cast<std::size_t> (i)]) * up.oversampled.getReadPointer (1)[i];
            xx += static_cast<double> (x[static_cast<std::size_t> (i)]) * x[static_cast<std::size_t> (i)];
        }
    }
    EXPECT_NEAR (xy / xx, smallSignalGain (0.7), 1e-4);
}

TEST (LegacyThickSaturation, AConstantInputTakesThePlainValuesFromTheSecondSample)
{
    const double drive = 1.252;
    for (const float level : { 0.05f, 0.5f, -0.9f })
    {
        SCOPED_TRACE (level);
        constexpr int n = 64;
        const std::vector<float> input (n, level);
        Bench antialiased (1, n), plain (1, n);
        const auto a = antialiased.run (input, true, drive);
        const auto p = plain.run (input, false, drive);

        // The tanh stage: from the second sample on its input to the half-sample allpass is the
        // plain tanh value. The allpass of that sequence, formed here, is what the stage aligned.
        const float scale = ThickSaturation::scaleFor (drive);
        const float driven = level * static_cast<float> (drive);
        const float plainTanh = static_cast<float> (std::tanh (static_cast<double> (driven))) * scale;
        const float firstTanh = static_cast<float> (ThickSaturation::logCosh (driven) / driven) * scale;
        float previousIn = 0.0f, previousOut = 0.0f;
        for (int i = 0; i < n; ++i)
        {
            const float s = i == 0 ? firstTanh : plainTanh;
            const float y = (s - previousOut) * (1.0f / 3.0f) + previousIn;
            EXPECT_NEAR (antialiased.aligned.getReadPointer (0)[i], y, 2e-7f * std::abs (y) + 1e-9f) << i;
            previousIn = s;
            previousOut = y;
        }

        // Once the allpass has settled, the whole stage gives what the plain path gives.
        for (int i = 40; i < n; ++i)
            EXPECT_NEAR (a[static_cast<std::size_t> (i)], p[static_cast<std::size_t> (i)], 4e-7f * std::abs (p[static_cast<std::size_t> (i)]))
                << i;
    }
}

TEST (LegacyThickSaturation, AtFactorZeroEachOutputSampleDependsOnlyOnItsInputSample)
{
    std::mt19937 rng (5);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    std::vector<float> x (300);
    for (auto& v : x)
        v = noise (rng);
    const auto reference = Bench (1, 300).run (x, false, 1.252);
    for (const int k : { 0, 1, 150, 299 })
    {
        auto changed = x;
        changed[static_cast<std::size_t> (k)] += 0.25f;
        const auto y = Bench (1, 300).run (changed, false, 1.252);
        for (int i = 0; i < 300; ++i)
        {
            if (i == k)
                EXPECT_NE (y[static_cast<std::size_t> (i)], reference[static_cast<std::size_t> (i)]);
            else
                ASSERT_EQ (y[static_cast<std::size_t> (i)], reference[static_cast<std::size_t> (i)]) << "sample " << i << " after a change at " << k;
        }
    }
}

/** The power of the bins of a Blackman-Harris windowed DFT of `x` up to `lastBin`, leaving out
    the four bins either side of DC and of `toneBin`. With a whole number of cycles in `x` the
    window's spectrum has no skirt beyond three bins, so every bin counted holds only what is not a
    harmonic below the limit: aliases and rounding noise. */
double nonHarmonicPower (const std::vector<float>& x, int toneBin, int lastBin)
{
    const int n = static_cast<int> (x.size());
    std::vector<double> windowed (static_cast<std::size_t> (n));
    std::vector<std::complex<double>> twiddle (static_cast<std::size_t> (n));
    for (int i = 0; i < n; ++i)
    {
        const double t = 2.0 * std::numbers::pi * i / n;
        const double w = 0.35875 - 0.48829 * std::cos (t) + 0.14128 * std::cos (2 * t) - 0.01168 * std::cos (3 * t);
        windowed[static_cast<std::size_t> (i)] = w * x[static_cast<std::size_t> (i)];
        twiddle[static_cast<std::size_t> (i)] = std::polar (1.0, -t);
    }
    double total = 0.0;
    for (int k = 4; k <= lastBin; ++k)
    {
        if (std::abs (k - toneBin) < 4)
            continue;
        std::complex<double> sum = 0.0;
        std::size_t index = 0;
        for (int i = 0; i < n; ++i)
        {
            sum += twiddle[index] * windowed[static_cast<std::size_t> (i)];
            index += static_cast<std::size_t> (k);
            if (index >= static_cast<std::size_t> (n))
                index -= static_cast<std::size_t> (n);
        }
        total += std::norm (sum);
    }
    return total;
}

TEST (LegacyThickSaturation, TheAntiderivativePathAliasesLessThanThePlainTanh)
{
    // 13.37 kHz at 192 kHz makes exactly 1337 cycles in 19200 samples (10 Hz bins); its aliases
    // fall between the harmonics, and the only harmonic below 20 kHz is the tone itself.
    constexpr double rate = 4 * 48000.0;
    constexpr int n = 19200;
    constexpr int toneBin = 1337;
    const double drive = ThickSaturation::drive (true, 1.2f, 0.0f, 0.0f);
    const auto x = sine (10.0 * toneBin, rate, std::pow (10.0, -1.0 / 20.0), 2 * n);

    // The stage as it runs oversampled (the pre-saturation copy one sample late), and the same
    // stage with the plain nonlinearities at the same rate; the second period, once settled.
    const auto antialiased = Bench (1, 2 * n).run (x, true, drive);
    const auto plain = Bench (1, 2 * n).run (x, false, drive);
    const double adaa = nonHarmonicPower ({ antialiased.begin() + n, antialiased.end() }, toneBin, 2000);
    const double direct = nonHarmonicPower ({ plain.begin() + n, plain.end() }, toneBin, 2000);
    std::printf ("non-harmonic power below 20 kHz: antiderivative %.3g, plain tanh %.3g (%.1f dB less)\n", adaa, direct,
                 10.0 * std::log10 (direct / adaa));
    EXPECT_LT (adaa, direct);
}

TEST (LegacyThickSaturation, LogCoshEqualsTheDirectFormBelowTwentyAndStaysFiniteBeyond)
{
    for (double x = -19.999; x < 20.0; x += 0.0173)
        ASSERT_EQ (ThickSaturation::logCosh (x), std::log (std::cosh (x))) << x;
    for (const double x : { -19.9999999, 19.9999999, 1e-300, 0.0 })
        EXPECT_EQ (ThickSaturation::logCosh (x), std::log (std::cosh (x))) << x;

    // From 20 on, the two forms agree to rounding while cosh still fits a double.
    for (const double x : { 20.0, -20.0, 35.5, 300.0, -709.0 })
        EXPECT_NEAR (ThickSaturation::logCosh (x), std::log (std::cosh (x)), 1e-12 * std::abs (x)) << x;
    EXPECT_TRUE (std::isinf (std::log (std::cosh (1252.0)))) << "the overflow the long form avoids";
    EXPECT_NEAR (ThickSaturation::logCosh (1252.0), 1252.0 - std::numbers::ln2, 1e-12);
    EXPECT_NEAR (ThickSaturation::logCosh (-1e6), 1e6 - std::numbers::ln2, 1e-6);
}

TEST (LegacyThickSaturation, AnInputOfAThousandLeavesEveryLaterBlockAndStateFinite)
{
    Engine e (2);
    e.at (48000.0, 128);
    auto& p = e.parameters;
    t2test::legacy::setSwitch (*p.thick, true);
    t2test::legacy::setPlain (*p.thickMix, 1.2f);
    t2test::legacy::setSwitch (*p.clean, true);
    t2test::legacy::setPlain (*p.highEq, 5.0f);
    const auto values = tessel2_legacy_tessel::OversampledSection::blockValues (p, 1.0f, 1.0f, 0);

    core::dsp::DspBuffer main;
    main.setSize (2, 128);
    for (int block = 0; block < 40; ++block)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 128; ++i)
                main.getWritePointer (c)[i] = block == 0 ? (i % 2 == 0 ? 1000.0f : -1000.0f) : 0.1f * std::sin (0.05f * static_cast<float> (i));
        const auto result = tessel2_legacy_tessel::OversampledSection::process (*e, main, nullptr, values);
        ASSERT_EQ (result.outcome, tessel2_legacy_tessel::UpsamplingStage::Outcome::runOversampledSection);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < result.oversampled.getNumSamples(); ++i)
                ASSERT_TRUE (std::isfinite (result.oversampled.getReadPointer (c)[i])) << "block " << block << ", sample " << i;
    }
    for (std::size_t c = 0; c < 2; ++c)
    {
        EXPECT_TRUE (std::isfinite (e->thickState.F1[c]) && std::isfinite (e->thickState.x1[c]));
        EXPECT_TRUE (std::isfinite (e->evenState.F1[c]) && std::isfinite (e->evenState.x1[c]));
        EXPECT_TRUE (std::isfinite (e->highEqFilters[c].ic1) && std::isfinite (e->highEqFilters[c].ic2));
        EXPECT_TRUE (std::isfinite (e->cleanFilters[c].ic1) && std::isfinite (e->cleanFilters[c].ic2));
        EXPECT_TRUE (std::isfinite (e->dcFilters[c].y1));
    }
}

TEST (LegacyThickSaturation, TheCaptureEndsWithTheSaturatedBlock)
{
    Engine e (3);
    e.at (44100.0, 64);
    t2test::legacy::SaturationCaptureSink sink;
    core::dsp::DspBuffer main;
    main.setSize (2, 64);
    main.clear();
    const auto up = tessel2_legacy_tessel::UpsamplingStage::process (*e, main, &sink, 1.0f, 0);
    ThickSaturation::process (*e, up.oversampled, 2, 0.7, &sink);
    ASSERT_EQ (sink.ends.size(), 1u);
    EXPECT_EQ (sink.ends[0], 8 * 64);
    ThickSaturation::process (*e, up.oversampled, 2, 0.7, nullptr);
    EXPECT_EQ (sink.ends.size(), 1u);
}
} // namespace

} // namespace thick_saturation_test
