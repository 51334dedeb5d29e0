/*
 * Compares GainMatchingConvolver with results computed by hand or by brute force: the wet/dry
 * blend, the mix ramp, level matching, pass-through after a failed preparation or in bypass, and
 * freedom from allocation. makeSpec() builds the shared spec that a convolver is constructed on,
 * load() installs a response and applies the mix through a spec update, and run() then feeds the
 * signal block by block. Settings such as dryDelay and matchGain are made before load(), so that
 * its update comes after them.
 */
#include "dsp/resampling/convolution/GainMatchingConvolver.h"

#include "dsp/filters/SpecWrapper.h"
#include "tests/dsp/resampling/convolution/ConvolutionTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace convolution_gain_matching_convolver_test
{

using namespace t2test::convolution;
using core::dsp::GainMatchingConvolver;

namespace
{
std::shared_ptr<core::SpecWrapper> makeSpec (double rate, int block = 512, int channels = 2)
{
    auto spec = std::make_shared<core::SpecWrapper> (block, channels, rate);
    spec->bufferPools->addBlockPool();
    spec->update();
    return spec;
}

// Loads `ir` (at the spec's rate) and sets the mix at once, as a spec change does.
void load (GainMatchingConvolver& convolver, core::SpecWrapper& spec, const std::vector<Signal>& ir, float mix)
{
    // A failing ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE (convolver.convolution.loadImpulseResponse (makeBuffer (ir), spec.sampleRate));
    // The target has to be set before the update, which makes the mix jump to it. Set afterwards,
    // it would ramp and the first samples would not match a fixed mix.
    convolver.mix.setTargetValue (mix);
    spec.update();
    ASSERT_FALSE (convolver.hasPreparationFailed()) << convolver.getPreparationError();
}

// Works in place on a copy of the input. The last block may be short: 1000 samples in blocks of
// 256 give three full blocks and one of 232.
std::vector<Signal> run (GainMatchingConvolver& convolver, const std::vector<Signal>& input, int block)
{
    auto buffer = makeBuffer (input);
    for (int offset = 0; offset < buffer.getNumSamples(); offset += block)
        convolver.process (buffer.getSubRange (offset, std::min (block, buffer.getNumSamples() - offset)));
    std::vector<Signal> out;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        out.push_back (channelOf (buffer, ch));
    return out;
}
} // namespace

// block = 1.2 x mix x wet + (1 - mix) x delayed dry.
TEST (GainMatchingConvolver, BlendsWetAndDelayedDry)
{
    struct Case
    {
        double rate;
        float mix;
        // Counted in samples at 44.1 kHz: 44.1 is 1 ms, so 96 samples at 96 kHz, and 100 becomes
        // 200 at 88.2 kHz.
        double dryDelay;
        int drySamples; // the dry delay at the rate
    };
    const Case cases[] = {
        { 48000.0, 1.0f, 0.0, 0 },
        { 48000.0, 0.0f, 0.0, 0 },
        { 48000.0, 0.5f, 0.0, 0 },
        { 96000.0, 0.0f, 44.1, 96 },
        { 88200.0, 0.25f, 100.0, 200 },
        { 48000.0, 0.0f, std::numeric_limits<double>::infinity(), 0 }, // counts as no delay
    };
    // Four different seeds, so swapped channels or responses would show up as errors.
    const auto h0 = decayingResponse (700, 1u);
    const auto h1 = decayingResponse (700, 2u);
    const auto x0 = randomSignal (3000, 3u);
    const auto x1 = randomSignal (3000, 4u);
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("mix " + std::to_string (c.mix) + ", delay " + std::to_string (c.dryDelay));
        auto spec = makeSpec (c.rate);
        GainMatchingConvolver convolver (spec, nullptr, 2);
        convolver.dryDelay = c.dryDelay;
        load (convolver, *spec, { h0, h1 }, c.mix);
        const auto y = run (convolver, { x0, x1 }, 300);

        for (int ch = 0; ch < 2; ++ch)
        {
            const auto& x = ch == 0 ? x0 : x1;
            const auto wet = directConvolution (x, ch == 0 ? h0 : h1);
            std::vector<double> expected (x.size());
            for (std::size_t t = 0; t < x.size(); ++t)
            {
                // Until the delay has filled, the dry part is silent: with 96 samples, t = 95
                // gives 0 and t = 96 gives x[0].
                const double dry = t >= static_cast<std::size_t> (c.drySamples) ? x[t - static_cast<std::size_t> (c.drySamples)] : 0.0;
                // The 1.2 applies to the wet part alone: a mix of 0.25 gives 0.3 x wet + 0.75 x
                // dry.
                expected[t] = 1.2 * c.mix * wet[t] + (1.0 - c.mix) * dry;
            }
            EXPECT_LT (relativeError (y[static_cast<std::size_t> (ch)], expected), 1e-5) << "channel " << ch;
        }
    }
}

TEST (GainMatchingConvolver, MixRampsLinearlyOver10MillisecondsAndJumpsOnSpecChange)
{
    auto spec = makeSpec (48000.0);
    GainMatchingConvolver convolver (spec, nullptr, 2);
    load (convolver, *spec, { Signal { 1.0f } }, 0.0f);
    // No spec update follows, so the mix ramps from the 0 that load() settled it at.
    convolver.mix.setTargetValue (1.0f);

    // With a unit response, 1 in gives 1 + 0.2 x mix out.
    const auto y = run (convolver, { Signal (1000, 1.0f), Signal (1000, 1.0f) }, 128)[0];
    // 10 ms at 48 kHz. The ramp ends inside the fourth block of 128 (3 x 128 + 96), so it has to
    // carry on across block borders.
    const int ramp = 480;
    // The first sample already has one step of the ramp: sample 0 has mix 1/480, sample 478 has
    // 479/480, and sample 479 reaches the target.
    for (int i = 0; i < ramp - 1; ++i)
        ASSERT_NEAR ((y[static_cast<std::size_t> (i)] - 1.0f) / 0.2f, (i + 1) / static_cast<float> (ramp), 1e-4) << i;
    EXPECT_LT (y[static_cast<std::size_t> (ramp - 2)], 1.2f);
    for (std::size_t i = ramp - 1; i < y.size(); ++i)
        ASSERT_NEAR (y[i], 1.2f, 1e-6) << i;

    convolver.mix.setTargetValue (0.0f);
    // Nothing is processed in between, so only the update itself can have moved the mix to exactly
    // 0.
    spec->update();
    EXPECT_EQ (convolver.mix.getCurrentValue(), 0.0f);
    EXPECT_FALSE (convolver.mix.isSmoothing());
}

// The wet path is twice as loud as the dry one; matching scales it by about a half.
TEST (GainMatchingConvolver, MatchingBringsTheWetLevelToTheDryLevel)
{
    auto spec = makeSpec (48000.0);
    GainMatchingConvolver convolver (spec, nullptr, 2);
    convolver.matchGain = true;
    load (convolver, *spec, { Signal { 2.0f } }, 1.0f);
    const auto x = randomSignal (48000, 5u);
    const auto y = run (convolver, { x, x }, 512);
    for (std::size_t ch = 0; ch < 2; ++ch)
    {
        double in = 0.0;
        double out = 0.0;
        for (std::size_t t = 38400; t < x.size(); ++t) // the last 200 ms, after 16 time constants
        {
            in += std::abs (x[t]);
            out += std::abs (y[ch][t]);
        }
        // Without matching the ratio would be 1.2 x 2 = 2.4.
        EXPECT_NEAR (out / in, 1.2, 0.05) << "channel " << ch; // 1.2 x 0.5 x 2
    }

    // The estimates stay within [0.001, 1] whatever comes in, so the gain stays bounded.
    core::dsp::NewtonRootMean<float> estimator (spec);
    // One estimator takes all four values in turn, so -3 starts from whatever the NaN left behind.
    // A NaN estimate would fail both comparisons below.
    for (const float sample : { 0.0f, 1e6f, std::numeric_limits<float>::quiet_NaN(), -3.0f })
    {
        for (int i = 0; i < 50000; ++i)
            (void) estimator.step (sample);
        EXPECT_GE (estimator.estimate, 0.001f) << sample;
        EXPECT_LE (estimator.estimate, 1.0f) << sample;
    }
}

TEST (GainMatchingConvolver, FailedPreparationPassesAudioThroughAndIsReported)
{
    auto spec = makeSpec (800000.0); // beyond what the convolution takes
    GainMatchingConvolver convolver (spec, nullptr, 2);
    // No update has run since construction, so the constructor itself must have tried to prepare.
    ASSERT_TRUE (convolver.hasPreparationFailed());
    EXPECT_EQ (convolver.getPreparationError(), "Invalid convolution preparation");
    // Fully wet on purpose: unchanged output then shows that neither the wet path nor its 1.2 gain
    // is applied.
    convolver.mix.setTargetValue (1.0f);
    const auto x = randomSignal (1000, 6u);
    const auto y = run (convolver, { x, x }, 256);
    for (std::size_t t = 0; t < x.size(); ++t)
        ASSERT_EQ (y[0][t], x[t]) << t;

    // A valid rate on the same spec prepares the convolver again and clears the stored error.
    spec->prepare (512, 2, true, 48000.0);
    EXPECT_FALSE (convolver.hasPreparationFailed());
    EXPECT_TRUE (convolver.getPreparationError().empty());
}

TEST (GainMatchingConvolver, BypassAndMonoBlocks)
{
    auto spec = makeSpec (48000.0);
    GainMatchingConvolver stereo (spec, nullptr, 2);
    GainMatchingConvolver mono (spec, nullptr, 1);
    load (stereo, *spec, { Signal { 0.5f } }, 1.0f);
    ASSERT_TRUE (mono.convolution.loadImpulseResponse (makeBuffer ({ Signal { 0.5f } }), 48000.0));
    mono.mix.setTargetValue (1.0f);
    // Makes the mono mix jump to 1; a ramp would already miss the expected value at sample 0.
    spec->update();

    const auto x = randomSignal (700, 7u);
    stereo.bypassed = true;
    // Exact equality: the active path would give 1.2 x 0.5 = 0.6 times the input.
    EXPECT_EQ (run (stereo, { x, x }, 128)[1], x);
    const auto y = run (mono, { x }, 128)[0];
    for (std::size_t t = 0; t < x.size(); ++t)
        ASSERT_NEAR (y[t], 1.2f * 0.5f * x[t], 1e-6) << t;
}

TEST (GainMatchingConvolver, ProcessingAllocatesNothing)
{
    // Declared before the convolver that receives its address, so it is destroyed after it.
    std::unique_ptr<core::dsp::convolution_loading::LoaderThread> loader;
    auto spec = makeSpec (48000.0, 256);
    GainMatchingConvolver convolver (spec, &loader, 2);
    convolver.matchGain = true;
    convolver.dryDelay = 10.5;
    load (convolver, *spec, { decayingResponse (20000, 8u), decayingResponse (20000, 9u) }, 0.5f);
    // Starts a 480-sample ramp, which ends in the sixth block below (519 samples by then), so
    // ramping and settled blocks are both counted.
    convolver.mix.setTargetValue (0.8f);
    // A second response waits, so the blocks below also take it over and crossfade.
    convolver.convolution.getConvolver().setImpulseResponse (makeBuffer ({ decayingResponse (5000, 10u) }), false);
    auto buffer = makeBuffer ({ randomSignal (256, 11u), randomSignal (256, 12u) });

    t2test::AllocationCounter counter;
    // Block lengths run from 64 to 235 samples, within the 256 the spec was made for.
    for (int block = 0; block < 20; ++block)
        convolver.process (buffer.getSubRange (0, 64 + block * 9));
    convolver.reset();
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

} // namespace convolution_gain_matching_convolver_test
