// The first edition's Clean stage: the DC blocker alone with `clean` off, the 200 Hz cut of
// `cleanMix` dB with it on, and silence.

#include "legacy/tessel/CleanStage.h"

#include "tests/legacy/tessel/LegacyStageEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <complex>
#include <numbers>
#include <vector>

namespace clean_stage_test
{

namespace
{
using t2test::legacy::Engine;
using tessel2_legacy_tessel::CleanStage;

core::dsp::DspBuffer constantBlock (int channels, int n, float value)
{
    core::dsp::DspBuffer block;
    block.setSize (channels, n);
    for (int c = 0; c < channels; ++c)
        std::fill_n (block.getWritePointer (c), n, value);
    return block;
}

TEST (LegacyCleanStage, SwitchedOffOnlyTheDcBlockerActs)
{
    // 2x at 44.1 kHz: the oversampled rate is 88.2 kHz, where the pole is 1 - 1/7900.
    Engine e (1);
    // The clean switch is not touched here, so the test relies on its being off by default.
    e.at (44100.0, 256);
    ASSERT_DOUBLE_EQ (e->oversampledSpec->sampleRate, 88200.0);
    const float c = e->dcFilters[0].c;
    EXPECT_EQ (c, static_cast<float> (1.0 - 1.0 / 7900.0));
    const double ic1 = e->cleanFilters[0].ic1;

    std::vector<float> out;
    for (int block = 0; block < 8; ++block)
    {
        // Every block is a constant 1, so the eight together are one step of 4096 samples. The
        // decay must run on across the block borders; a filter state lost between blocks would
        // bring the output back to 1.
        auto x = constantBlock (2, 512, 1.0f);
        CleanStage::process (*e, x);
        // Channel 1 is collected while the pole was read from channel 0's filter, so both must
        // share the same coefficient.
        out.insert (out.end(), x.getReadPointer (1), x.getReadPointer (1) + 512);
    }
    // A step of 1 through (1 - z^-1) / (1 - c z^-1) decays as c^n.
    // (Each step rounds to float: a relative error of at most n float epsilons after n steps.)
    for (std::size_t n = 0; n < out.size(); n += 97)
    {
        // For n = 97 this is about 0.988. The stride of 97 does not divide 512, so the checks fall
        // at changing offsets within the blocks.
        const double expected = std::pow (static_cast<double> (c), static_cast<double> (n));
        EXPECT_NEAR (out[n], expected, static_cast<double> (n + 1) * 1.2e-7 * expected) << n;
    }
    const auto last = static_cast<double> (out.size() - 1);
    // This uses the ideal pole instead of the filter's float `c`: after 4095 steps about 0.595 is
    // left. The wider tolerance covers the rounding of the pole, which grows with the number of
    // steps.
    EXPECT_NEAR (out.back(), std::pow (1.0 - 1.0 / 7900.0, last), 1e-3 * std::pow (1.0 - 1.0 / 7900.0, last));
    EXPECT_EQ (e->cleanFilters[0].ic1, ic1) << "the bell's states freeze";
}

TEST (LegacyCleanStage, CleanMixCutsThatManyDecibelsAt200Hz)
{
    for (const std::uint64_t factorLog2 : { 0u, 2u })
        for (const float mix : { 1.0f, 2.0f, 0.1f })
        {
            SCOPED_TRACE (testing::Message() << "factorLog2 " << factorLog2 << ", cleanMix " << mix);
            Engine e (factorLog2);
            e.at (48000.0, 480);
            const double rate = e->oversampledSpec->sampleRate;
            // At 48 kHz this is 4800 samples, at 192 kHz 19200, both 20 cycles, so repeating the
            // same block gives an unbroken tone.
            const int n = static_cast<int> (rate / 10); // 100 ms blocks: a whole number of 200 Hz cycles
            std::vector<float> tone (static_cast<std::size_t> (n));
            for (int i = 0; i < n; ++i)
                tone[static_cast<std::size_t> (i)] = 0.5f * static_cast<float> (std::sin (2.0 * std::numbers::pi * 200.0 * i / rate));

            std::array<tessel2_legacy_core::dsp::SVFilter, 2>& bells = e->cleanFilters;
            core::dsp::DspBuffer x;
            x.setSize (1, n);
            double inPower = 0.0, outPower = 0.0;
            for (int block = 0; block < 6; ++block)
            {
                // The stage works in place, so the tone is copied in afresh; otherwise each block
                // would be cut again on top of the last.
                std::copy (tone.begin(), tone.end(), x.getWritePointer (0));
                CleanStage::process (bells, e->dcFilters, x, true, mix);
                if (block < 3)
                    continue; // settling
                for (int i = 0; i < n; ++i)
                {
                    // Over whole cycles the power does not depend on phase, so the filters' phase
                    // shift does not disturb the ratio.
                    inPower += static_cast<double> (tone[static_cast<std::size_t> (i)]) * tone[static_cast<std::size_t> (i)];
                    outPower += static_cast<double> (x.getReadPointer (0)[i]) * x.getReadPointer (0)[i];
                }
            }
            // Less the DC blocker's own (tiny) loss at 200 Hz.
            const double pole = e->dcFilters[0].c;
            // This is z^-1 on the unit circle at 200 Hz, put into the blocker's transfer function
            // to get its gain there.
            const auto z1 = std::polar (1.0, -2.0 * std::numbers::pi * 200.0 / rate);
            const double blocker = 20.0 * std::log10 (std::abs ((1.0 - z1) / (1.0 - pole * z1)));
            const double measured = 10.0 * std::log10 (outPower / inPower) - blocker;
            EXPECT_NEAR (measured, -static_cast<double> (mix), 0.005);
            // A bell's gain at its centre is A squared, so A takes half the decibels: for a mix of
            // 2, A is about 0.891 and A squared 0.794, which is -2 dB.
            EXPECT_DOUBLE_EQ (bells[0].A, std::pow (10.0, -0.025 * static_cast<double> (mix)));
        }
}

TEST (LegacyCleanStage, SilenceStaysSilent)
{
    for (const bool on : { false, true })
    {
        // A new engine for each switch position, so no filter state passes from one to the other.
        Engine e (2);
        e.at (44100.0, 64);
        t2test::legacy::setSwitch (*e.parameters.clean, on);
        for (int block = 0; block < 4; ++block)
        {
            auto x = constantBlock (2, 4 * 64, 0.0f);
            CleanStage::process (*e, x);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 4 * 64; ++i)
                    ASSERT_EQ (x.getReadPointer (c)[i], 0.0f);
        }
    }
}
} // namespace

} // namespace clean_stage_test
