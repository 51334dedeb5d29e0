// The first edition's tape model stage: the control targets `tapeMix` sets, silence, the choice of
// the stereo or mono model, the 10 ms ramp shared by both channels, full-scale sweeps, and the
// rejected step (not finite or beyond 20), which restarts the model from 0 and passes the dry
// share.

#include "legacy/tessel/TapeHysteresis.h"

#include "tests/legacy/tessel/LegacyStageEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace tape_hysteresis_test
{

namespace
{
using t2test::legacy::Engine;
using tessel2_legacy_core::dsp::Hysteresis;
using tessel2_legacy_tessel::TapeBlockValues;
using tessel2_legacy_tessel::TapeHysteresis;

// Drives the tape stage block by block and reads the model's public fields after each call. Most
// tests build a spec at an oversampled rate, hand it to a bare Hysteresis model and process blocks
// in order, since the magnetisation, the differentiator memory and the control ramps carry over
// from one call to the next. Tests that need the controls at rest settle them first. One test goes
// through an engine instead, because the choice between two models can't be seen on a single one.
std::shared_ptr<tessel2_legacy_core::SpecWrapper> specAt (double rate, int block)
{
    auto spec = std::make_shared<tessel2_legacy_core::SpecWrapper>();
    spec->update (rate, block, 2);
    return spec;
}

/** A model at `tapeMix`'s targets, settled there (as after a reset). */
template <std::size_t N>
void settleAt (Hysteresis<double, N>& model, float tapeMix)
{
    TapeHysteresis::setTargets (model, TapeBlockValues::of (tapeMix));
    // The reset has to follow the targets: it puts the controls onto them at once, so processing
    // at the same tapeMix starts without a ramp.
    model.reset();
}

// Every channel gets the same samples, which lets a test compare channels sample by sample.
core::dsp::DspBuffer blockOf (int channels, const std::vector<float>& samples)
{
    core::dsp::DspBuffer block;
    block.setSize (channels, static_cast<int> (samples.size()));
    for (int c = 0; c < channels; ++c)
        std::copy (samples.begin(), samples.end(), block.getWritePointer (c));
    return block;
}

TEST (LegacyTapeHysteresis, TheTargetsOfTheControlsFollowTapeMix)
{
    struct Case
    {
        float tapeMix;
        double mix, saturation, width, drive;
    };
    auto spec = specAt (176400.0, 256);
    // Raising tapeMix raises the mix, the saturation and the width but lowers the drive. At 0 the
    // mix target is still 0.25, so a quarter of the output remains wet. Targets are read rather
    // than current values, because no sample has been processed yet.
    for (const auto& c : { Case { 0.0f, 0.25, 0.0, 0.2, 0.59 }, Case { 1.0f, 1.0, 0.15, 0.5, 0.53375 } })
    {
        SCOPED_TRACE (c.tapeMix);
        Hysteresis<double, 2> model (spec);
        TapeHysteresis::setTargets (model, TapeBlockValues::of (c.tapeMix));
        EXPECT_NEAR (model.wetMix.getTargetValue(), c.mix, 1e-7);
        EXPECT_NEAR (model.saturation.getTargetValue(), c.saturation, 1e-7);
        EXPECT_NEAR (model.width.getTargetValue(), c.width, 1e-7);
        EXPECT_NEAR (model.drive.getTargetValue(), c.drive, 1e-7);
    }
    const auto atRest = TapeBlockValues::of (0.0f);
    EXPECT_EQ (atRest.u, 0.25f);
    EXPECT_EQ (atRest.t, 0.0f);
    EXPECT_EQ (atRest.m, 0.25f);
    const auto full = TapeBlockValues::of (1.0f);
    EXPECT_EQ (full.u, 1.0f);
    EXPECT_FLOAT_EQ (full.t, 0.75f);
    EXPECT_EQ (full.m, 1.0f);
}

TEST (LegacyTapeHysteresis, SilenceGivesZero)
{
    auto spec = specAt (176400.0, 256);
    for (const float tapeMix : { 0.0f, 0.5f, 1.0f })
    {
        // The model is not settled, and three blocks make 768 samples where a ramp takes 1764 at
        // this rate, so silence must hold even if the controls are still moving.
        Hysteresis<double, 2> model (spec);
        for (int block = 0; block < 3; ++block)
        {
            auto x = blockOf (2, std::vector<float> (256, 0.0f));
            TapeHysteresis::process (model, x, TapeBlockValues::of (tapeMix));
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    ASSERT_EQ (x.getReadPointer (c)[i], 0.0f);
        }
        EXPECT_EQ (model.state[0][0], 0.0);
        EXPECT_EQ (model.state[1][0], 0.0);
    }
}

TEST (LegacyTapeHysteresis, AStereoBlockUsesTheStereoModelAndAMonoBlockTheMonoModel)
{
    Engine e (2);
    e.at (44100.0, 64);
    const auto values = TapeBlockValues::of (0.5f);
    // Four times 64, the size of a full engine block at factorLog2 2.
    std::vector<float> tone (4 * 64);
    // The tone ends at 0.5 sin(2.55), about 0.28, well away from a zero crossing at the point
    // where the states are read.
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin (0.01f * static_cast<float> (i));

    auto stereo = blockOf (2, tone);
    TapeHysteresis::process (*e, stereo, 2, 1.0f, values);
    EXPECT_NE (e->tapeStereo.state[0][0], 0.0);
    EXPECT_NE (e->tapeStereo.state[1][1], 0.0);
    EXPECT_EQ (e->tapeMono.state[0][0], 0.0);
    // The differentiator keeps its own last input, so it is checked apart from the state: a stereo
    // block must leave both at zero in the mono model.
    EXPECT_EQ (e->tapeMono.differentiators[0]->xPrev, 0.0);

    // These are copies, taken before the mono block runs. The mix is among them because a ramp
    // advanced by mistake would show there without changing the magnetisation.
    const auto stereoState = e->tapeStereo.state;
    const double stereoX = e->tapeStereo.differentiators[0]->xPrev;
    const double stereoMix = e->tapeStereo.wetMix.getCurrentValue();
    auto mono = blockOf (1, tone);
    TapeHysteresis::process (*e, mono, 1, 1.0f, values);
    EXPECT_NE (e->tapeMono.state[0][0], 0.0);
    EXPECT_EQ (e->tapeStereo.state, stereoState);
    EXPECT_EQ (e->tapeStereo.differentiators[0]->xPrev, stereoX);
    EXPECT_EQ (e->tapeStereo.wetMix.getCurrentValue(), stereoMix);

    // With the tape applied as off nothing runs and nothing moves.
    auto untouched = blockOf (2, tone);
    TapeHysteresis::process (*e, untouched, 2, 0.0f, values);
    EXPECT_EQ (e->tapeStereo.state, stereoState);
    for (std::size_t i = 0; i < tone.size(); ++i)
        ASSERT_EQ (untouched.getReadPointer (0)[i], tone[i]);
    // A NaN counts as applied.
    EXPECT_TRUE (TapeHysteresis::isApplied (std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE (TapeHysteresis::isApplied (0.0f));
}

TEST (LegacyTapeHysteresis, AChangeOfTapeMixRampsTheControlsLinearlyOverTenMillisecondsForBothChannels)
{
    constexpr double rate = 4 * 44100.0;
    constexpr int ramp = 1764; // 10 ms at the oversampled rate
    constexpr int block = 256;
    auto spec = specAt (rate, block);
    Hysteresis<double, 2> model (spec);
    settleAt (model, 0.0f);
    // The expected positions below divide by this count, so the test stops here if the ramp has
    // another length.
    ASSERT_EQ (model.wetMix.getStepsToTarget(), ramp);

    // The starting points must be read before the first process call, which replaces the targets
    // with those of tapeMix 1.
    const double mix0 = model.wetMix.getTargetValue(), drive0 = model.drive.getTargetValue();
    const double width0 = model.width.getTargetValue(), saturation0 = model.saturation.getTargetValue();
    const auto target = TapeBlockValues::of (1.0f);
    std::vector<float> tone (block);
    int done = 0;
    // Nine blocks make 2304 samples. The ramp ends 228 samples into the seventh block (1764 -
    // 1536), so its end inside a block is covered, and two whole blocks follow at rest.
    for (int b = 0; b < 9; ++b)
    {
        for (int i = 0; i < block; ++i)
            tone[static_cast<std::size_t> (i)] = 0.4f * std::sin (2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float> (done + i) / static_cast<float> (rate));
        auto x = blockOf (2, tone);
        TapeHysteresis::process (model, x, target);
        done += block;

        // Where a linear ramp of `ramp` steps stands after `done` samples.
        const double f = std::min (1.0, static_cast<double> (done) / ramp);
        // After the first block f is 256 / 1764, about 0.145, and the mix about 0.359. A ramp
        // stepped once per channel instead of once per sample would already stand at about 0.468.
        EXPECT_NEAR (model.wetMix.getCurrentValue(), mix0 + f * (1.0 - mix0), 1e-12) << done;
        EXPECT_NEAR (model.drive.getCurrentValue(), drive0 + f * (model.drive.getTargetValue() - drive0), 1e-12);
        EXPECT_NEAR (model.width.getCurrentValue(), width0 + f * (model.width.getTargetValue() - width0), 1e-12);
        EXPECT_NEAR (model.saturation.getCurrentValue(), saturation0 + f * (model.saturation.getTargetValue() - saturation0), 1e-12);
        if (done >= ramp)
        {
            // Equality is exact here, unlike above: a sum of 1764 rounded steps could miss the
            // target in its last bits.
            EXPECT_EQ (model.wetMix.getCurrentValue(), model.wetMix.getTargetValue()) << "the last step lands on the target";
        }

        // Both channels took the same trajectory: the same input gives the same output.
        for (int i = 0; i < block; ++i)
            ASSERT_EQ (x.getReadPointer (0)[i], x.getReadPointer (1)[i]) << "block " << b << ", sample " << i;
    }
    EXPECT_EQ (model.state[0], model.state[1]);
    EXPECT_DOUBLE_EQ (model.mix, 1.0);
    // With the saturation at 0.15 this gives Ms = 0.5 + 1.5 x 0.85 = 1.775; at saturation 0 it
    // would be 2. It shows that the derived values follow the ramp to its end.
    EXPECT_DOUBLE_EQ (model.Ms, 0.5 + 1.5 * (1.0 - model.saturation.getTargetValue()));
}

TEST (LegacyTapeHysteresis, FullScaleSweepsStayFiniteAndBounded)
{
    for (const int factor : { 4, 8 })
        for (const float tapeMix : { 0.0f, 0.5f, 1.0f })
        {
            SCOPED_TRACE (testing::Message() << factor << "x, tapeMix " << tapeMix);
            const double rate = factor * 48000.0;
            constexpr int block = 512;
            auto spec = specAt (rate, block);
            Hysteresis<double, 2> model (spec);
            settleAt (model, tapeMix);
#ifdef T2_SANITIZED
            const int total = static_cast<int> (rate / 8);
#else
            const int total = static_cast<int> (rate);
#endif
            // An exponential sweep from 20 Hz to 20 kHz at full scale, one second long (an eighth
            // in the sanitizer builds).
            const double k = std::log (1000.0);
            double peak = 0.0;
            std::vector<float> x (block);
            // The last block is processed whole. 24000 samples, for instance, take 47 blocks or
            // 24064 samples, so t can end slightly above 1 and the sweep slightly above 20 kHz.
            for (int start = 0; start < total; start += block)
            {
                for (int i = 0; i < block; ++i)
                {
                    const double t = static_cast<double> (start + i) / total;
                    // This is the integral of the frequency 20 exp(k t) over time, which keeps the
                    // phase continuous. As exp(k) is 1000, the sweep passes about 632 Hz halfway
                    // and reaches 20 kHz at t = 1. The factor total / rate is the duration in
                    // seconds, so the shorter run covers the same range.
                    const double phase = 2.0 * std::numbers::pi * 20.0 * (static_cast<double> (total) / rate) * (std::exp (k * t) - 1.0) / k;
                    x[static_cast<std::size_t> (i)] = static_cast<float> (std::sin (phase));
                }
                auto b = blockOf (2, x);
                TapeHysteresis::process (model, b, TapeBlockValues::of (tapeMix));
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < block; ++i)
                    {
                        const float y = b.getReadPointer (c)[i];
                        // This must come before the peak is updated: std::max (peak, NaN) returns
                        // peak, so a NaN would otherwise go unnoticed.
                        ASSERT_TRUE (std::isfinite (y)) << start + i;
                        peak = std::max (peak, static_cast<double> (std::abs (y)));
                    }
            }
            // |M| stays below Ms (at most 2), with a make-up of at most 10^(0.5/20).
            EXPECT_LT (peak, 3.0);
            // The upper bound alone would also pass for a model that had gone silent.
            EXPECT_GT (peak, 0.1);
        }
}

TEST (LegacyTapeHysteresis, ARejectedStepPassesTheDryShareAndRestartsTheModelFromZero)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Both reasons for a rejection occur, with both signs, so a guard that looked only at large
    // positive values would fail.
    for (const double forced : { std::numeric_limits<double>::quiet_NaN(), inf, -inf, 25.0, -20.5 })
    {
        SCOPED_TRACE (forced);
        auto spec = specAt (176400.0, 64);
        Hysteresis<double, 1> model (spec);
        settleAt (model, 0.0f); // mix 0.25: the dry share is 0.75 x
        // Sample 40 lies inside the block: the model is magnetised by then, and samples follow
        // that show the restart.
        constexpr int at = 40;
        std::vector<float> tone (64);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.6f * std::sin (0.05f * static_cast<float> (i));

        int sample = 0;
        std::vector<double> magnetisationIn;
        // Stands in for the model's solver step and records the M each step starts from. The real
        // step still runs, so all samples up to the forced one behave as usual. With one channel
        // the call count is also the sample index.
        auto step = [&] (const auto& m, double M, double H, double Hprev, double dH, double dHprev) noexcept {
            magnetisationIn.push_back (M);
            const double real = m.rk4Step (M, H, Hprev, dH, dHprev);
            return sample++ == at ? forced : real;
        };
        auto x = blockOf (1, tone);
        TapeHysteresis::process (model, x, TapeBlockValues::of (0.0f), step);

        const float out = x.getReadPointer (0)[at];
        // The tone is 0.6 sin(2), about 0.546, here, so about 0.409 must come out, with no wet
        // part. The product is formed in double and then rounded, so that the comparison can be
        // exact.
        EXPECT_EQ (out, static_cast<float> (static_cast<double> (tone[at]) * model.oneMinusMix));
        EXPECT_TRUE (std::isfinite (out));
        // One step per sample is what makes the index into this list a sample index in the checks
        // below.
        ASSERT_EQ (magnetisationIn.size(), tone.size());
        // Without this the next check would prove little, since a model that had never been
        // magnetised would start from 0 anyway.
        EXPECT_NE (magnetisationIn[at], 0.0);
        EXPECT_EQ (magnetisationIn[at + 1], 0.0) << "the next step starts from M = 0";
        // A forced NaN or infinity left in the state would spread to the later samples.
        for (std::size_t i = 0; i < tone.size(); ++i)
            ASSERT_TRUE (std::isfinite (x.getReadPointer (0)[i])) << i;
    }
}

TEST (LegacyTapeHysteresis, TheGuardAcceptsWhatIsFiniteAndAtMostTwentyInMagnitude)
{
    // The limit of 20 itself is still accepted, with either sign.
    EXPECT_TRUE (TapeHysteresis::accepts (0.0));
    EXPECT_TRUE (TapeHysteresis::accepts (20.0));
    EXPECT_TRUE (TapeHysteresis::accepts (-20.0));
    EXPECT_FALSE (TapeHysteresis::accepts (20.000001));
    EXPECT_FALSE (TapeHysteresis::accepts (-20.000001)) << "a runaway towards minus infinity is caught too";
    EXPECT_FALSE (TapeHysteresis::accepts (-std::numeric_limits<double>::infinity()));
    // Every ordered comparison with a NaN is false, so a guard that only rejected values above a
    // limit would let it through.
    EXPECT_FALSE (TapeHysteresis::accepts (std::numeric_limits<double>::quiet_NaN()));
}
} // namespace

} // namespace tape_hysteresis_test
