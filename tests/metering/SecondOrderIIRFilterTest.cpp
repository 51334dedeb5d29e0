/*
 * Checks the K-weighting shelf and high-pass as second-order filters: their coefficients, their
 * state per channel and the flushing of bad state values. At exactly 48 kHz prepare() takes the
 * stored coefficients; at other rates they are derived from the design, and the tests compare that
 * derivation with the stored set both number by number and as a magnitude response. The state
 * tests drive the two filters together through accumulateCascadeEnergy(), which handles two
 * channels per call, after preparing both for the same channel count.
 */
#include "metering/SecondOrderIIRFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <numbers>

namespace second_order_iir_filter_test
{

using core::dsp::lufs::SecondOrderIIRFilter;
using core::dsp::lufs::kWeightingHighPass;
using core::dsp::lufs::kWeightingShelf;

namespace
{
// EXPECT_EQ on doubles is exact, so a coefficient one rounding step away already fails.
void expectSame (const SecondOrderIIRFilter::Coefficients& a, const SecondOrderIIRFilter::Coefficients& b)
{
    EXPECT_EQ (a.b0, b.b0);
    EXPECT_EQ (a.b1, b.b1);
    EXPECT_EQ (a.b2, b.b2);
    EXPECT_EQ (a.a1, b.a1);
    EXPECT_EQ (a.a2, b.a2);
}

double magnitudeDb (const SecondOrderIIRFilter::Coefficients& c, double frequency, double sampleRate)
{
    // z holds the unit delay e^(-j * 2 * pi * f / fs), that is z^-1, so its powers multiply
    // straight into the coefficients. The leading denominator coefficient is taken as 1.
    const auto z = std::polar (1.0, -2.0 * std::numbers::pi * frequency / sampleRate);
    const auto h = (c.b0 + c.b1 * z + c.b2 * z * z) / (1.0 + c.a1 * z + c.a2 * z * z);
    return 20.0 * std::log10 (std::abs (h));
}
} // namespace

TEST (SecondOrderIIRFilter, At48kHzTheStoredCoefficientsAreUsedBitForBit)
{
    for (const auto* design : { &kWeightingShelf, &kWeightingHighPass })
    {
        SecondOrderIIRFilter filter (*design);
        filter.prepare (2, 48000.0);
        expectSame (filter.getActiveCoefficients(), design->stored);
        // Leaving 48 kHz and coming back shows that the stored set is restored and no derived
        // value lingers.
        filter.prepare (2, 44100.0);
        EXPECT_NE (filter.getActiveCoefficients().a1, design->stored.a1) << "re-derived at 44.1 kHz";
        filter.prepare (2, 48000.0);
        expectSame (filter.getActiveCoefficients(), design->stored);
    }
}

// The prototype parameters must describe the published coefficients: re-deriving them a hair
// away from 48 kHz lands on the stored values (this catches a mistyped constant).
TEST (SecondOrderIIRFilter, ThePrototypeReproducesThePublishedCoefficients)
{
    for (const auto* design : { &kWeightingShelf, &kWeightingHighPass })
    {
        // The factor moves the rate by about 5e-8 Hz. That is enough to differ from 48000.0 as a
        // double, and so to reach the derivation, but too little to shift a coefficient by 1e-9.
        const auto derived = SecondOrderIIRFilter::coefficientsFor (*design, 48000.0 * (1.0 + 1.0e-12));
        EXPECT_NEAR (derived.b0, design->stored.b0, 1.0e-9);
        EXPECT_NEAR (derived.b1, design->stored.b1, 1.0e-9);
        EXPECT_NEAR (derived.b2, design->stored.b2, 1.0e-9);
        EXPECT_NEAR (derived.a1, design->stored.a1, 1.0e-9);
        EXPECT_NEAR (derived.a2, design->stored.a2, 1.0e-9);
    }
}

// Away from Nyquist the re-derived curve follows the 48 kHz one: the bilinear transform only
// warps it near the top of the band, more so at low rates.
TEST (SecondOrderIIRFilter, ReDerivedResponseMatchesThe48kHzCurve)
{
    // highestFrequency limits the comparison for each rate: at 8000 Hz only 20 to 500 Hz is
    // compared, well below the Nyquist frequency of 4000 Hz.
    struct Case { double rate, highestFrequency, toleranceDb; };
    for (const auto& c : { Case { 8000.0, 500.0, 0.03 }, Case { 22050.0, 1500.0, 0.03 }, Case { 44100.0, 10000.0, 0.01 },
                           Case { 96000.0, 10000.0, 0.01 }, Case { 192000.0, 10000.0, 0.01 }, Case { 768000.0, 10000.0, 0.01 } })
        for (const double frequency : { 20.0, 38.0, 100.0, 500.0, 1000.0, 1500.0, 3000.0, 6000.0, 10000.0 })
        {
            if (frequency > c.highestFrequency)
                continue;
            // The stages run in series, so their gains multiply and their decibel values add.
            const double reference = magnitudeDb (kWeightingShelf.stored, frequency, 48000.0)
                                     + magnitudeDb (kWeightingHighPass.stored, frequency, 48000.0);
            const double derived = magnitudeDb (SecondOrderIIRFilter::coefficientsFor (kWeightingShelf, c.rate), frequency, c.rate)
                                   + magnitudeDb (SecondOrderIIRFilter::coefficientsFor (kWeightingHighPass, c.rate), frequency, c.rate);
            EXPECT_NEAR (derived, reference, c.toleranceDb) << c.rate << " Hz rate, " << frequency << " Hz";
        }
}

TEST (SecondOrderIIRFilter, PrepareSizesAndZeroesTwoStateRows)
{
    SecondOrderIIRFilter shelf (kWeightingShelf);
    SecondOrderIIRFilter highPass (kWeightingHighPass);
    EXPECT_EQ (shelf.getNumChannels(), 0);
    // Growing to 6 and shrinking to 2 covers both directions of a resize, and the later passes
    // start with state left by the one before.
    for (const int channels : { 2, 6, 2 })
    {
        shelf.prepare (channels, 48000.0);
        highPass.prepare (channels, 48000.0);
        ASSERT_EQ (shelf.getNumChannels(), channels);
        ASSERT_EQ (shelf.getState().getNumChannels(), 2);
        // The buffer's two channels are the two state rows, and its sample index is the audio
        // channel.
        ASSERT_EQ (shelf.getState().getNumSamples(), channels);
        for (int row = 0; row < 2; ++row)
            for (int c = 0; c < channels; ++c)
                EXPECT_EQ (shelf.getState().getReadPointer (row)[c], 0.0);

        // Leave state behind for the next prepare to clear.
        const float input[3] { 1.0f, -0.5f, 0.25f };
        double e0 = 0.0, e1 = 0.0;
        // Both channels get the same input, so their energies must agree exactly.
        SecondOrderIIRFilter::accumulateCascadeEnergy (shelf, highPass, 0, input, input, 3, e0, e1);
        EXPECT_NE (shelf.getState().getReadPointer (0)[0], 0.0);
        EXPECT_GT (e0, 0.0);
        EXPECT_EQ (e0, e1);
    }
    // A negative count surfaces as std::bad_alloc and must leave the two channels of the last pass
    // in place.
    EXPECT_THROW (shelf.prepare (-1, 48000.0), std::bad_alloc);
    EXPECT_EQ (shelf.getNumChannels(), 2);
}

TEST (SecondOrderIIRFilter, FlushZeroesTinyAndNonFiniteStateOnly)
{
    SecondOrderIIRFilter shelf (kWeightingShelf);
    SecondOrderIIRFilter highPass (kWeightingHighPass);
    shelf.prepare (4, 48000.0);
    highPass.prepare (4, 48000.0);
    // One sample per channel: tiny, NaN, ordinary and infinite. Only channel 2 should keep its
    // state after the flush.
    const float input[4] { 1.0e-35f, std::numeric_limits<float>::quiet_NaN(), 0.5f,
                           std::numeric_limits<float>::infinity() };
    double e[4] {};
    // c is the first channel of a pair, so the two rounds cover channels 0 and 1, then 2 and 3.
    for (int c = 0; c < 4; c += 2)
        SecondOrderIIRFilter::accumulateCascadeEnergy (shelf, highPass, c, input + c, input + c + 1, 1, e[c], e[c + 1]);
    for (auto* filter : { &shelf, &highPass })
    {
        filter->flushState();
        const double* w1 = filter->getState().getReadPointer (0);
        EXPECT_EQ (w1[0], 0.0);
        EXPECT_EQ (w1[1], 0.0);
        EXPECT_GT (std::abs (w1[2]), 0.1);
        EXPECT_EQ (w1[3], 0.0);
    }
}

} // namespace second_order_iir_filter_test
