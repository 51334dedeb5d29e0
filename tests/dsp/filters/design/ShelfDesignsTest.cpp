/*
 * Checks the shelf designers by evaluating the squared magnitude of the resulting biquads.
 * designShelfPrecise returns a double-precision biquad, designShelf a single-precision
 * ShelfCoefficients record, and designSecondOrderHighShelf is a direct entry for the second-order
 * high shelf. The second-order fit is compared with an analog target at DC, Nyquist and two probe
 * frequencies, while the first-order shelf is checked for a steady rise. Flat or unusable requests
 * must give an exact identity.
 */
#include "dsp/filters/design/ShelfDesigns.h"

#include "tests/dsp/filters/design/DesignTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace shelf_designs_test
{

using namespace core::dsp::modern_filter_detail;
using namespace t2test::design;

namespace
{
constexpr double pi = std::numbers::pi;
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// std::norm already yields the squared magnitude, which is why decibels are taken as 10 log10
// throughout. The shelf record passes through toBiquad because its values are stored in another
// order.
double squaredMagnitude (const ShelfCoefficients& c, const double omega) { return std::norm (biquadResponse (c.toBiquad(), omega)); }
double squaredMagnitude (const PreciseBiquad& c, const double omega) { return std::norm (biquadResponse (c, omega)); }

/** The analog high shelf's squared magnitude at x = f / Nyquist: (G x^4 + nu^4) / (x^4 / G + nu^4). */
double target (const double x, const double nu, const double gain)
{
    // At x = 0 this is 1, and for large x it tends to gain squared. At x = nu it equals gain, half
    // the decibels: a 6 dB shelf is at 3 dB on its corner.
    return (gain * std::pow (x, 4) + std::pow (nu, 4)) / (std::pow (x, 4) / gain + std::pow (nu, 4));
}
} // namespace

TEST (ShelfDesigns, SecondOrderHighShelfMeetsItsTargets)
{
    for (const double hz : { 20.0, 100.0, 1000.0, 5000.0, 15000.0 })
    {
        for (const float gainDb : { -6.0f, 6.0f, 12.0f })
        {
            // Positional order: high flag, frequency, gain in dB, slope, order.
            const ShelfDesignInput input { 1, float (hz), gainDb, 0.9f, 2 };
            const auto c = designShelfPrecise (input, 48000.0);
            // The corner as a fraction of Nyquist. For 1000 Hz it is 0.0417, which puts the two
            // probes below near 0.1033 and 0.0427, or about 2479 Hz and 1024 Hz.
            const double nu = float (hz) / 24000.0;
            const double gain = std::pow (10.0, gainDb / 20.0);
            EXPECT_NEAR (squaredMagnitude (c, 0.0), 1.0, 1e-6) << hz << " Hz " << gainDb << " dB";
            // Nyquist is x = 1. The bound is scaled by the target so that cuts and boosts are held
            // to the same relative accuracy.
            EXPECT_NEAR (squaredMagnitude (c, pi), target (1.0, nu, gain), 1e-6 * target (1.0, nu, gain)) << hz << " Hz " << gainDb << " dB";
            // The two probe frequencies of the fit.
            for (const double x : { nu / std::sqrt (1.543 * nu * nu + 0.16), nu / std::sqrt (3.806 * nu * nu + 0.947) })
                EXPECT_NEAR (squaredMagnitude (c, pi * x), target (x, nu, gain), 1e-6 * target (x, nu, gain)) << hz << " Hz at " << x;

            // The single-precision record is the same shelf, rounded.
            if (hz >= 1000.0)
            {
                // Compared only from 1000 Hz upwards: for lower corners the poles crowd towards z
                // = 1, where rounding the coefficients to float shifts the response far more.
                const auto rounded = designSecondOrderHighShelf (float (hz), gainDb, 48000.0);
                for (const double w : { 0.0, 0.5, 2.0, pi })
                    EXPECT_NEAR (10.0 * std::log10 (squaredMagnitude (rounded, w) / squaredMagnitude (c, w)), 0.0, 0.001) << hz;
            }
        }
    }
}

TEST (ShelfDesigns, LowShelvesCarryTheGainAtDc)
{
    for (const int order : { 1, 2 })
    {
        for (const float gainDb : { -8.0f, 5.0f })
        {
            ShelfDesignInput input;
            input.frequencyHz = 400.0f;
            input.gainDb = gainDb;
            input.order = order;
            // The same request is designed twice, with only this flag changed, so the gain must
            // move from DC to Nyquist. The DC end is held to 1e-5 dB and the Nyquist end to 0.05
            // dB.
            input.isHigh = 0;
            const auto low = designShelfPrecise (input, 48000.0);
            EXPECT_NEAR (10.0 * std::log10 (squaredMagnitude (low, 0.0)), gainDb, 1e-5) << order;
            EXPECT_NEAR (10.0 * std::log10 (squaredMagnitude (low, pi)), 0.0, 0.05) << order;
            input.isHigh = 1;
            const auto high = designShelfPrecise (input, 48000.0);
            EXPECT_NEAR (10.0 * std::log10 (squaredMagnitude (high, 0.0)), 0.0, 1e-5) << order;
            EXPECT_NEAR (10.0 * std::log10 (squaredMagnitude (high, pi)), gainDb, 0.05) << order;
        }
    }
}

TEST (ShelfDesigns, FirstOrderShelfRisesMonotonically)
{
    for (const float slope : { 0.1f, 0.5f, 0.9f, 2.0f })
    {
        ShelfDesignInput input;
        input.isHigh = 1;
        input.frequencyHz = 2000.0f;
        input.gainDb = 9.0f;
        input.slope = slope;
        const auto c = designShelf (input, 48000.0);
        // The order is left at its default, and the zero second-order terms show that this default
        // is the first-order shelf.
        EXPECT_EQ (c.b2, 0.0f);
        EXPECT_EQ (c.a2, 0.0f);
        // A high shelf starts at 0 dB at DC, so the first point is compared with that level. The
        // 1e-5 slack below absorbs rounding on the flat parts of the curve.
        double previous = 0.0;
        for (int i = 0; i <= 100; ++i)
        {
            const double db = 10.0 * std::log10 (squaredMagnitude (c, pi * i / 100.0));
            EXPECT_GE (db, previous - 1e-5) << slope;
            EXPECT_LE (db, 9.0 + 1e-3) << slope;
            previous = db;
        }
    }
}

TEST (ShelfDesigns, InvalidRequestsGiveTheIdentity)
{
    const ShelfCoefficients identity {};
    struct Case
    {
        float hz, gainDb, slope;
        int order;
        double sampleRate;
    };
    // Values are frequency, gain, slope, order and sample rate. The first row has a gain of one
    // millionth of a decibel, which counts as flat just like 0 dB; the others hold a NaN or a
    // sample rate that is not positive.
    const Case cases[] = { { 1000.0f, 1.0e-6f, 0.9f, 1, 48000.0 }, { 1000.0f, 0.0f, 0.9f, 2, 48000.0 }, { notANumber, 6.0f, 0.9f, 1, 48000.0 },
                           { 1000.0f, notANumber, 0.9f, 2, 48000.0 },     { 1000.0f, 6.0f, notANumber, 1, 48000.0 },  { 1000.0f, 6.0f, 0.9f, 1, 0.0 },
                           { 1000.0f, 6.0f, 0.9f, 2, -1.0 } };
    for (const auto& c : cases)
    {
        for (const int high : { 0, 1 })
        {
            // Both directions and both precisions are checked, and equality is exact because an
            // identity should leave no rounding residue.
            ShelfDesignInput input { high, c.hz, c.gainDb, c.slope, c.order };
            EXPECT_EQ (designShelf (input, c.sampleRate), identity) << c.hz << " " << c.gainDb << " " << c.slope;
            EXPECT_EQ (designShelfPrecise (input, c.sampleRate), PreciseBiquad::identity());
        }
    }
    EXPECT_EQ (designSecondOrderHighShelf (1000.0f, 0.0f, 48000.0), identity);
}

TEST (ShelfDesigns, ValuesComeInShelfOrder)
{
    // Distinct values expose the ordering: the third and fourth trade places between the two
    // records. Brace initialisation with one record's order in the other would still compile, so
    // the conversions are the way across.
    const ShelfCoefficients c { 1.0f, 2.0f, 3.0f, 4.0f, 5.0f };
    EXPECT_EQ (c.toBiquad(), (DigitalBiquad { 1.0f, 2.0f, 4.0f, 3.0f, 5.0f }));
    EXPECT_EQ (ShelfCoefficients::fromBiquad (c.toBiquad()), c);
}

} // namespace shelf_designs_test
