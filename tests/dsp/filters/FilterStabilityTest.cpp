// Every filter of the toolkit, at the lowest supported rates (where the set frequencies crowd
// Nyquist or lie beyond it), with every setting it accepts: the outputs stay finite.

#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/ModernSVFilterThreeWayCrossover.h"
#include "dsp/filters/crossover/ModernSVFilterWetDryThreeWayCrossover.h"
#include "dsp/filters/crossover/ModernSimpleAllpassThreeWayCrossover.h"
#include "dsp/filters/svf/ModernLinearSVFilter.h"
#include "dsp/filters/svf/ModernSVFilter.h"
#include "dsp/filters/svf/ModernSVFilterTick.h"
#include "dsp/filters/svf/SVFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace filter_stability_test
{

using namespace core::dsp;
using namespace core::dsp::modern_filter_detail;

namespace
{
constexpr int blockSize = 64;
constexpr float inf = std::numeric_limits<float>::infinity();

/** Full-scale noise, an impulse, a DC step and a Nyquist square. */
std::vector<float> testSignal()
{
    // The fixed seed repeats the same noise on each run, so a failing setting can be reproduced.
    std::mt19937 rng (41);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    std::vector<float> x;
    for (int n = 0; n < 1024; ++n)
        x.push_back (u (rng));
    x.push_back (1.0f);
    x.resize (x.size() + 511, 0.0f);
    // Both resize calls count from the length reached so far. The sections are 1024 noise samples,
    // 512 for the impulse and its tail, 512 ones and 512 alternating samples: 2560 in total, or
    // exactly 40 blocks of 64.
    x.resize (x.size() + 512, 1.0f);
    for (int n = 0; n < 512; ++n)
        x.push_back (n % 2 == 0 ? 1.0f : -1.0f);
    return x;
}

// Mixes ordinary frequencies with values a design has to limit or replace: negative, zero, just
// below and at Nyquist, far above it, NaN and infinity. What counts as too high depends on the
// rate: 7000 lies beyond Nyquist at 8000 but below it at 16000, and 20000 lies beyond it at the
// three rates used here.
std::vector<float> frequenciesFor (const double rate)
{
    const float nyquist = float (rate / 2.0);
    return { -100.0f, 0.0f, 10.0f, 30.0f, 225.0f, 1000.0f, 2500.0f, 0.49f * float (rate), nyquist - 1.0f, nyquist, 7000.0f,
             20000.0f, 1.0e6f, std::nanf (""), inf };
}

constexpr double rates[] = { 8000.0, 16000.0, 22050.0 };
} // namespace

TEST (FilterStability, ModernSVFilterLinearDesigns)
{
    const auto x = testSignal();
    for (const double rate : rates)
    {
        ModernSVFilter<float> f (std::make_shared<core::SpecWrapper> (blockSize, 2, rate));
        // The nested loops give 11 * 2 * 2 * 15 * 6 * 3 = 11880 settings per rate, with 2560
        // samples for each. Another value in one list multiplies the run time accordingly. One
        // filter object is retuned throughout without a reset() here, so the changes between
        // settings are exercised too.
        for (int type = 0; type <= 10; ++type)
            for (const int warpMode : { 0, 2 })
                for (const int kind : { 0, 1 })
                    for (const float hz : frequenciesFor (rate))
                        for (const float q : { -1.0f, 0.0f, 0.05f, 0.70710677f, 12.0f, std::nanf ("") })
                            for (const float gain : { -30.0f, 0.0f, 24.0f })
                            {
                                f.responseType = type;
                                f.warpMode = warpMode;
                                f.structureKind = kind;
                                f.cutoffHz = hz;
                                f.q = q;
                                f.gainDb = gain;
                                // Called once the six fields are set, so the signal runs against a
                                // complete combination and not a half-changed one.
                                f.specChanged();
                                for (const float v : x)
                                {
                                    const float y = tickModernSVFilter (f, 0, v);
                                    // ASSERT leaves the test at the first bad sample. A non-finite
                                    // value can stay in a recursive filter's state, so later
                                    // failures would say little about their own settings.
                                    ASSERT_TRUE (std::isfinite (y)) << rate << " type " << type << " mode " << warpMode << " kind " << kind
                                                                    << " hz " << hz << " q " << q << " gain " << gain;
                                }
                            }
    }
}

TEST (FilterStability, ModernSVFilterNonlinearSettings)
{
    const auto x = testSignal();
    for (const double rate : rates)
    {
        ModernSVFilter<float> f (std::make_shared<core::SpecWrapper> (blockSize, 2, rate));
        // Selects the settings held in designSpec, which the loops below fill in place of the
        // filter's direct fields used in the linear test.
        f.engine = SvfDesignEngine::designSpec;
        for (const int kind : { 0, 1 })
            for (const int type : { 0, 7 })
                for (const float hz : { 100.0f, 0.45f * float (rate), 20000.0f })
                    for (const int mode : { 1, 2, 3 })
                        for (const int shape : { 1, 2, 4 })
                            for (const float drive : { 0.5f, 30.0f })
                                for (const float bias : { -1.0f, 0.6f })
                                    for (const float secondary : { 0.0f, 1.0f })
                                    {
                                        auto& s = f.designSpec;
                                        s.structureKind = kind;
                                        s.responseType = type;
                                        s.frequencyHz = hz;
                                        s.q = 4.0f;
                                        s.gainDb = 12.0f;
                                        s.nonlinearMode = mode;
                                        // Back to defaults first, so fields not set below cannot
                                        // carry a value over from the previous combination.
                                        s.nonlinear = {};
                                        s.nonlinear.shape = shape;
                                        s.nonlinear.drive = drive;
                                        s.nonlinear.amount = 1.0f;
                                        s.nonlinear.stageWeights = { 1.0f, 1.0f, 1.0f, 1.0f };
                                        s.nonlinear.secondaryAmount = secondary;
                                        s.nonlinear.bias = bias;
                                        s.nonlinear.feedbackFlag = true;
                                        f.specChanged();
                                        // Guards the test itself: if a combination left the
                                        // nonlinear path off, the finite outputs below would prove
                                        // nothing about it.
                                        ASSERT_TRUE (f.nonlinearConfig.isActive());
                                        for (const float v : x)
                                        {
                                            // Lanes 0 and 1 carry left and right with different
                                            // level and sign, the left reaching twice full scale.
                                            // Lanes 2 and 3 are fed zeros and not checked.
                                            const Float4 y = tickModernSVFilterStereo (f, Float4 { 2.0f * v, -v, 0.0f, 0.0f });
                                            ASSERT_TRUE (std::isfinite (y[0]) && std::isfinite (y[1]))
                                                << rate << " kind " << kind << " type " << type << " hz " << hz << " mode " << mode
                                                << " shape " << shape << " drive " << drive << " bias " << bias;
                                        }
                                    }
    }
}

TEST (FilterStability, Crossovers)
{
    const auto x = testSignal();
    for (const double rate : rates)
    {
        auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, rate);
        ModernSVFilterThreeWayCrossover<2> svf (spec, 225.0, 2500.0);
        ModernSVFilterWetDryThreeWayCrossover wetDry (spec);
        ModernSimpleAllpassThreeWayCrossover<2> allpass (spec);
        std::vector<float> a (blockSize), b (blockSize), out0 (blockSize), out1 (blockSize);
        // Both bounds run through the same list, giving 225 pairs that include equal frequencies
        // and a low bound above the high one.
        for (const float lowHz : frequenciesFor (rate))
            for (const float highHz : frequenciesFor (rate))
            {
                svf.setCrossoverFrequencies (lowHz, highHz);
                wetDry.setSplitFrequencies (lowHz);
                // Clearing the state after retuning makes a failure belong to the pair being
                // tested and not to an earlier one.
                svf.reset();
                wetDry.reset();
                allpass.reset();
                for (std::size_t start = 0; start + blockSize <= x.size(); start += blockSize)
                {
                    // Refilled for each block because the views over a and b are writable, and a
                    // is checked again after split().
                    for (int i = 0; i < blockSize; ++i)
                        a[size_t (i)] = b[size_t (i)] = x[start + size_t (i)];
                    float* in[2] = { a.data(), b.data() };
                    float* out[2] = { out0.data(), out1.data() };
                    // Blocks 0, 3, 6 and so on are mono and the others stereo, so the channel
                    // count changes mid-stream without a reset. The checks read channel 0, which
                    // exists in both cases.
                    const int channels = start % (3 * blockSize) == 0 ? 1 : 2;
                    const auto bands = svf.process (DspBuffer (in, channels, blockSize));
                    // Takes just a destination, so it works from what the preceding process() left
                    // in svf and must follow it. The bands are read afterwards, which also checks
                    // that they are still finite once recombined.
                    svf.recombine (DspBuffer (out, channels, blockSize));
                    const auto wet = wetDry.process (DspBuffer (in, channels, blockSize));
                    for (int i = 0; i < blockSize; ++i)
                        ASSERT_TRUE (std::isfinite (bands.low.getReadPointer (0)[i]) && std::isfinite (bands.high.getReadPointer (0)[i])
                                     && std::isfinite (out0[size_t (i)]) && std::isfinite (wet.mid.getReadPointer (0)[i]))
                            << rate << " " << lowHz << " " << highHz;
                    // start is a multiple of 64, and 64 % 3 is 1, so successive blocks get 0, 0.5
                    // and 1.0 in turn.
                    const double mix = double (start % 3) * 0.5;
                    const auto ap = allpass.split (DspBuffer (in, channels, blockSize), lowHz, highHz, mix);
                    for (int i = 0; i < blockSize; ++i)
                        ASSERT_TRUE (std::isfinite (ap.mid.getReadPointer (0)[i]) && std::isfinite (a[size_t (i)])) << rate << " " << lowHz << " " << highHz;
                }
            }
    }
}

TEST (FilterStability, LinearFilters)
{
    const auto x = testSignal();
    for (const double rate : rates)
    {
        auto spec = std::make_shared<core::SpecWrapper> (blockSize, 1, rate);
        ModernLinearSVFilter<float> linear (spec);
        for (int type = 0; type <= 10; ++type)
            for (const float hz : frequenciesFor (rate))
            {
                linear.setFilter (type, hz);
                linear.reset();
                for (const float v : x)
                    ASSERT_TRUE (std::isfinite (linear.processSample (v))) << rate << " " << type << " " << hz;
            }

        for (const int type : { 0, 1, 2, 4 })
            for (const double gain : { std::nan (""), -60.0, 0.0, 60.0 })
                for (const double q : { 0.0, -1.0, 1.0e-3, 0.5412, 1.3065, 100.0, std::nan ("") })
                    for (const float hz : frequenciesFor (rate))
                    {
                        // A new filter per combination starts from fresh state, unlike the linear
                        // one above, which is reused and reset.
                        SVFilter f (spec);
                        f.setType (type);
                        // NaN in the gain list means that setGain() is not called, which tests the
                        // filter with its initial gain. The NaN in the q list, by contrast, is
                        // passed on to setQuality().
                        if (! std::isnan (gain))
                            f.setGain (gain);
                        f.setQuality (q);
                        f.setCutoff (hz);
                        f.specChanged();
                        for (const float v : x)
                        {
                            f.processSample (v);
                            // The three outputs are read from members that processSample()
                            // updates, so they must be checked before the next sample.
                            ASSERT_TRUE (std::isfinite (f.lp) && std::isfinite (f.hp) && std::isfinite (f.bp))
                                << rate << " type " << type << " gain " << gain << " q " << q << " hz " << hz;
                        }
                    }
    }
}

} // namespace filter_stability_test
