/*
 * Runs ModernLinearSVFilter and SVFilter sample by sample and compares their measured frequency
 * response with analog prototypes evaluated at pre-warped frequencies. The filters share a
 * SpecWrapper with the test, and a prepare() or update() on it makes them redesign without a call
 * on the filter itself. Both filters carry state from sample to sample, so repeated measurements
 * reset them first. Other cases check the design bookkeeping directly through the filters' fields:
 * skipped redesigns, rate changes, and the shelf and bell corrections to g and k.
 */
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/design/SectionDesigner.h"
#include "dsp/filters/svf/ModernLinearSVFilter.h"
#include "dsp/filters/svf/SVFilter.h"

#include "tests/dsp/filters/FilterResponse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace linear_filters_test
{

using namespace core::dsp;
using namespace core::dsp::modern_filter_detail;
using namespace t2test::filters;

namespace
{
// 1 / sqrt(2) to float precision, which puts a second-order lowpass 3.01 dB down at its cutoff.
constexpr double butterworthQ = 0.70710677;

// The pointer is shared so that a test can keep it and change the rate underneath a filter that
// already exists.
std::shared_ptr<core::SpecWrapper> makeSpec (const double rate)
{
    return std::make_shared<core::SpecWrapper> (64, 1, rate);
}

// Selects which of the three outputs that one processSample() call leaves in the filter is
// measured.
enum class Tap
{
    lowpass,
    bandpass,
    highpass
};

// Resets first so that the ringing of the previous frequency does not leak into this one; the
// coefficients survive the reset. The output is read from the filter's fields after the sample has
// been processed.
cd measureSvFilter (SVFilter& f, const Tap tap, const double hz, const double rate)
{
    f.reset();
    return measureResponse (
        [&] (float x)
        {
            f.processSample (x);
            return tap == Tap::lowpass ? f.lp : (tap == Tap::highpass ? f.hp : f.bp);
        },
        hz, rate);
}
} // namespace

TEST (ModernLinearSVFilter, ResponseTypesMatchThePrewarpedPrototypes)
{
    for (const double rate : { 44100.0, 48000.0 })
    {
        auto spec = makeSpec (rate);
        ModernLinearSVFilter<float> f (spec);
        EXPECT_EQ (f.getName(), "ModernLinearSVFilter");
        // setFilter() takes just a type and a cutoff, so the prototypes below are evaluated with
        // the Butterworth Q and 0 dB of gain.
        for (const int type : { 0, 1, 2, 3, 8 })
            for (const float f0 : { 90.0f, 1000.0f, 4000.0f })
            {
                f.setFilter (type, f0);
                for (const double hz : logFrequencies (20.0, rate / 8.0, 12))
                {
                    f.reset();
                    const cd measured = measureResponse ([&f] (float x) { return f.processSample (x); }, hz, rate);
                    // Pre-warping makes s equal to j where hz equals f0, so the match is exact at
                    // the cutoff rather than shifted by the bilinear transform.
                    const cd expected = secondOrderPrototype (type, prewarpedS (hz, f0, rate), butterworthQ, 0.0);
                    EXPECT_LT (responseErrorDb (measured, expected), 0.05) << "type " << type << " f0 " << f0 << " at " << hz;
                }
            }
    }
}

TEST (ModernLinearSVFilter, UnchangedSettingSkipsTheDesign)
{
    ModernLinearSVFilter<float> f (makeSpec (48000.0));
    EXPECT_EQ (f.warpMode, 2);
    f.setFilter (0, 1000.0f);
    // Leaves non-zero states behind, so the comparisons below can tell kept states from cleared
    // ones.
    for (int n = 0; n < 100; ++n)
        (void) f.processSample (std::sin (0.3f * float (n)));
    const float s1 = f.s1, s2 = f.s2;
    const auto section = f.section;

    // In float this is about 1000.0005, a different number from 1000. The stored cutoff staying at
    // 1000 shows that the change is judged with a tolerance and not by plain equality.
    f.setFilter (0, 1000.0f * (1.0f + 5.0e-7f));
    EXPECT_EQ (f.cutoffHz, 1000.0f);
    EXPECT_EQ (f.s1, s1);
    EXPECT_EQ (f.s2, s2);
    EXPECT_EQ (f.section, section);

    // A relative change of 1e-4 is beyond the tolerance and redesigns the section.
    f.setFilter (0, 1000.1f);
    EXPECT_EQ (f.cutoffHz, 1000.1f);
    EXPECT_NE (f.section, section);
    EXPECT_EQ (f.s1, s1); // retuning keeps the states
    // A new type at the same cutoff must redesign too, and the secondary section and the lane bank
    // have to follow the primary section.
    f.setFilter (1, 1000.1f);
    EXPECT_EQ (f.responseType, 1);
    EXPECT_EQ (f.secondarySection, f.section);
    EXPECT_EQ (f.bank.mixHigh[2], f.section.mixHigh);
}

// A design request is redesigned for every new rate, whether or not it changed since.
TEST (ModernLinearSVFilter, DesignRequestFollowsTheSampleRate)
{
    auto spec = makeSpec (44100.0);
    ModernLinearSVFilter<float> f (spec);
    FilterDesignSpec request {};
    request.responseType = ResponseType::highShelf;
    request.gainDb = 6.0f;
    request.frequencyHz = 3000.0f;
    f.setDesign (request);
    // setDesign() designs at once for the current rate, which is why nothing is left dirty
    // afterwards.
    EXPECT_EQ (f.section, designSections (request, nullptr, 44100.0));
    EXPECT_FALSE (f.designDirty);

    spec->prepare (64, 1, false, 96000.0);
    EXPECT_EQ (f.section, designSections (request, nullptr, 96000.0));

    // This call replaces the stored request; otherwise the next rate change would design the high
    // shelf again instead of a lowpass at 500 Hz.
    f.setFilter (0, 500.0f); // back to type and cutoff
    spec->prepare (64, 1, false, 48000.0);
    EXPECT_NEAR (decibels (measureResponse ([&f] (float x) { return f.processSample (x); }, 500.0, 48000.0)), -3.0103, 0.01);
}

TEST (SVFilter, DefaultsPassDcOnLowpassAndRemoveItOnHighpass)
{
    SVFilter f (makeSpec (48000.0));
    EXPECT_EQ (f.getName(), "SVFilter");
    EXPECT_EQ (f.cutoffHz, 20.0);
    EXPECT_DOUBLE_EQ (f.g, std::tan (pi * 20.0 / 48000.0));
    // The general form is 1 / (g (k + g) + 1), so this also fixes the default k at 1.
    EXPECT_DOUBLE_EQ (f.c1, 1.0 / (f.g * (f.g + 1.0) + 1.0));
    // One second of a constant input spans 20 periods of the 20 Hz cutoff, long enough for the
    // transient to fall far below the tolerances.
    for (int n = 0; n < 48000; ++n)
        f.processSample (1.0);
    EXPECT_NEAR (f.lp, 1.0, 1.0e-9);
    EXPECT_NEAR (f.hp, 0.0, 1.0e-9);
    EXPECT_NEAR (f.bp, 0.0, 1.0e-6);
}

TEST (SVFilter, OutputsMatchThePrewarpedPrototypes)
{
    const double rate = 44100.0;
    SVFilter f (makeSpec (rate));
    for (const double q : { 0.5412, 1.3065, 4.0 })
        for (const double f0 : { 100.0, 2000.0 })
        {
            f.setType (0);
            f.setQuality (q);
            f.setCutoff (f0);
            for (const double hz : logFrequencies (20.0, rate / 8.0, 10))
            {
                const cd s = prewarpedS (hz, f0, rate);
                // The three outputs share this denominator and differ in the numerator: 1, s^2 or
                // s. At the cutoff s = j leaves j / q, so the bandpass peaks at q and not at 1; q
                // = 4 gives about 12 dB.
                const cd den = s * s + s / q + 1.0;
                EXPECT_LT (responseErrorDb (measureSvFilter (f, Tap::lowpass, hz, rate), 1.0 / den), 0.05) << q << " " << f0 << " " << hz;
                EXPECT_LT (responseErrorDb (measureSvFilter (f, Tap::highpass, hz, rate), s * s / den), 0.05) << q << " " << f0 << " " << hz;
                EXPECT_LT (responseErrorDb (measureSvFilter (f, Tap::bandpass, hz, rate), s / den), 0.05) << q << " " << f0 << " " << hz;
            }
        }
}

// The monitor's band mode: the high-pass output of a 400 Hz section feeds a 3000 Hz section
// whose low-pass output is taken.
TEST (SVFilter, CascadeFormsTheMonitorBandpass)
{
    const double rate = 48000.0;
    auto spec = makeSpec (rate);
    SVFilter first (spec), second (spec);
    for (auto* f : { &first, &second })
    {
        f->setType (0);
        f->setQuality (butterworthQ);
    }
    first.setCutoff (400.0);
    second.setCutoff (3000.0);
    for (const double hz : logFrequencies (40.0, rate / 8.0, 12))
    {
        first.reset();
        second.reset();
        const cd measured = measureResponse (
            [&] (float x)
            {
                first.processSample (x);
                // The second section has to run after the first within the same sample. Swapping
                // the two calls would feed it the previous high-pass value and add a sample of
                // delay that the product below does not contain.
                second.processSample (first.hp);
                return second.lp;
            },
            hz, rate);
        const cd expected = butterworthHighpass (prewarpedS (hz, 400.0, rate)) * butterworthLowpass (prewarpedS (hz, 3000.0, rate));
        EXPECT_LT (responseErrorDb (measured, expected), 0.05) << hz;
    }
}

TEST (SVFilter, SpecChangeAppliesShelfAndBellAdjustments)
{
    auto spec = makeSpec (48000.0);
    SVFilter f (spec);
    f.setQuality (2.0);
    f.setCutoff (1000.0);
    f.setGain (12.0);
    // The exponent divides by 40, so the factor is the square root of the linear gain: 12 dB gives
    // about 1.995, whose square is 3.98.
    EXPECT_DOUBLE_EQ (f.gainFactor, std::pow (10.0, 12.0 / 40.0));
    f.processSample (1.0);

    const double g0 = std::tan (pi * 1000.0 / 48000.0);
    const double a = f.gainFactor;
    struct Case
    {
        int type;
        double g, k;
    };
    // With a near 1.995 and g0 near 0.0655, type 1 lowers g to about 0.0464, type 2 raises it to
    // about 0.0926, and type 4 lowers k from 0.5 to about 0.251. Type 0 uses both unchanged.
    for (const Case c : { Case { 0, g0, 0.5 }, Case { 1, g0 / std::sqrt (a), 0.5 }, Case { 2, g0 * std::sqrt (a), 0.5 }, Case { 4, g0, 0.5 / a } })
    {
        f.setType (c.type);
        // A marker value: the update has to clear it as well as recompute the coefficients.
        f.s1 = 0.3;
        spec->update();
        EXPECT_DOUBLE_EQ (f.g, c.g) << c.type;
        EXPECT_DOUBLE_EQ (f.k, c.k) << c.type;
        EXPECT_DOUBLE_EQ (f.c1, 1.0 / (c.g * (c.k + c.g) + 1.0));
        EXPECT_DOUBLE_EQ (f.c2, (c.k + c.g) * f.c1);
        EXPECT_EQ (f.s1, 0.0);
    }
}

// The gain factor starts at 0 until a gain is set; the shelf and bell adjustments must not
// divide by it (which turned g or k infinite and the outputs NaN).
TEST (SVFilter, ShelfAndBellTypesWithoutAGainStayFinite)
{
    auto spec = makeSpec (44100.0);
    for (const int type : { 1, 2, 4 })
    {
        SVFilter f (spec);
        // setGain() is left out on purpose, so the gain factor still holds its initial 0 when the
        // spec update applies the adjustment.
        f.setType (type);
        f.setCutoff (800.0);
        spec->update();
        for (int n = 0; n < 4000; ++n)
        {
            f.processSample (n % 50 < 25 ? 1.0 : -1.0);
            // Stops at the first bad sample, because a NaN that reaches the states would stay
            // there and fail the remaining samples too.
            ASSERT_TRUE (std::isfinite (f.lp) && std::isfinite (f.hp) && std::isfinite (f.bp)) << type;
        }
    }
}

} // namespace linear_filters_test
