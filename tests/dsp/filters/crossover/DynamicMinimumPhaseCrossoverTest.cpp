/*
 * Checks the dynamic three-band crossover against formulas evaluated in double precision. The
 * helpers supply two references: crossoverMagnitude for the weighted sum of the bands, and
 * sectionProduct for the response written as four Butterworth ratios, phase included. The tests
 * move from edges to band shapes, lattice taps and processed audio, and some compare two
 * crossovers sample by sample or count allocations. The usual order is setters,
 * updateCoefficients, then computeBandShape, whose result carries the gains really in use, so that
 * the expected value follows a gain the crossover has moved.
 */
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/DynamicMinimumPhaseThreeWayCrossover.h"

#include "tests/dsp/filters/FilterResponse.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace dynamic_minimum_phase_crossover_test
{

using Crossover = core::dsp::DynamicMinimumPhaseThreeWayCrossover<float, 2>;
using core::dsp::BandShape;
using core::dsp::DynamicSectionDescriptor;
using core::dsp::FixedPoleTaps;
using namespace t2test::filters;

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

std::shared_ptr<core::SpecWrapper> makeSpec (const double rate, const int block = 64)
{
    return std::make_shared<core::SpecWrapper> (block, 2, rate);
}

struct Gains
{
    float low, mid, high;
};

/** The magnitude the crossover promises: a |LP1| + |HP1| (b |LP2| + c |HP2|) with fourth-order
    Linkwitz-Riley magnitudes at w = tan(pi f / fs). */
double crossoverMagnitude (const double a, const double b, const double c, const double k1, const double k2, const double hz,
                           const double rate)
{
    // The low-pass and high-pass terms of one edge add to 1. At the lower edge itself w = k1 and
    // both are 0.5; with a = b = c the bands therefore sum to a at each frequency.
    const double w4 = std::pow (std::tan (pi * hz / rate), 4);
    const double lp1 = std::pow (k1, 4) / (w4 + std::pow (k1, 4)), hp1 = w4 / (w4 + std::pow (k1, 4));
    const double lp2 = std::pow (k2, 4) / (w4 + std::pow (k2, 4)), hp2 = w4 / (w4 + std::pow (k2, 4));
    return a * lp1 + hp1 * (b * lp2 + c * hp2);
}

/** The bilinear Butterworth low-pass denominator 1 + b1 z^-1 + b2 z^-2 of the prewarped value v. */
cd butterworth (const double v, const cd z1)
{
    // Replacing v by -v swaps this divisor with the numerator of the z^-2 term, which turns the
    // zeros into their reciprocals. For v = 1 that term is 0.586 / 3.414 = 0.17, for v = -1 it is
    // 5.83. The polynomial at z = 1 is 4 v^2 / n, so v must not be 0 where that value is a
    // divisor.
    const double n = 1.0 + std::sqrt (2.0) * v + v * v;
    return 1.0 + 2.0 * (v * v - 1.0) / n * z1 + (1.0 - std::sqrt (2.0) * v + v * v) / n * z1 * z1;
}

/** a times the four shaping sections, each Butterworth zeros over Butterworth poles with unit
    gain at DC, in double precision. */
cd sectionProduct (const BandShape& s, const double k1, const double k2, const double omega)
{
    const cd z1 = std::polar (1.0, -omega);
    cd h = double (s.outputGain);
    const std::array<std::pair<double, double>, 4> pairs { { { s.p1, k1 }, { s.p2, k1 }, { s.q1, k2 }, { s.q2, k2 } } };
    // Dividing each polynomial by its own value at z1 = 1 leaves h equal to outputGain at DC. The
    // sign of v changes the phase but not the magnitude, so mirrored zeros can use this reference
    // too. A v equal to its k cancels to 1.
    for (const auto& [v, k] : pairs)
        h *= butterworth (v, z1) / butterworth (v, 1.0) * butterworth (k, 1.0) / butterworth (k, z1);
    return h;
}

/** The transfer function g A(1) N(z) / A(z) of a section descriptor. */
cd descriptorResponse (const DynamicSectionDescriptor& d, const double omega)
{
    const cd z1 = std::polar (1.0, -omega);
    // Widened before they are summed: 1 + a1 + a2 is small for a low edge, about 8.5e-4 for 225 Hz
    // at 48 kHz, and a single-precision sum would lose digits there.
    const double a1 = d.a1, a2 = d.a2;
    return double (d.gain) * (1.0 + a1 + a2) * (1.0 + double (d.b1) * z1 + double (d.b2) * z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1);
}

cd measureChannel (Crossover& x, const Gains& g, const double hz, const double rate)
{
    x.reset();
    return measureResponse ([&] (const float v) { return x.processSample (0, v, g.low, g.mid, g.high); }, hz, rate, 12000, 8192);
}

const std::vector<Gains> gainTable {
    { 1.0f, 0.1f, 1.0f }, { 2.0f, 0.5f, 0.7f }, { 0.25f, 4.0f, 0.25f }, { 1.0f, 1.0f, 3.0f },
    { 0.05f, 1.0f, 1.0f }, { 6.0f, 0.3f, 0.02f }, { 1.0f, 1.0001f, 1.0f }, { 0.5f, 0.5f, 0.5f },
};
} // namespace

TEST (DynamicMinimumPhaseCrossover, EdgesAreClampedAndPrewarped)
{
    struct Case
    {
        double rate;
        float lowRequest, highRequest, low, high;
    };
    // An edge may reach at most 0.499 of the rate, 23952 Hz at 48 kHz, and the upper edge stays at
    // least 1.001 times the lower. So 1000 and 900 Hz become 1000 and 1001, and 30000 and 40000 Hz
    // become about 23928 and 23952.
    const float upper = float (0.499 * 48000.0);
    for (const auto& c : { Case { 48000.0, 225.0f, 2500.0f, 225.0f, 2500.0f }, Case { 16000.0, 225.0f, 2500.0f, 225.0f, 2500.0f },
                           Case { 48000.0, 0.0f, 2500.0f, 1.0f, 2500.0f }, Case { 48000.0, 1000.0f, 900.0f, 1000.0f, 1001.0f },
                           Case { 48000.0, notANumber, notANumber, 225.0f, 2500.0f }, Case { 48000.0, 30000.0f, 40000.0f, upper / 1.001f, upper } })
    {
        Crossover x (makeSpec (c.rate), c.lowRequest, c.highRequest);
        EXPECT_FLOAT_EQ (x.getLowMidHz(), c.low) << c.rate << " " << c.lowRequest;
        EXPECT_FLOAT_EQ (x.getMidHighHz(), c.high) << c.rate << " " << c.highRequest;
        // Below 24 kHz the edges are designed as if the rate were 24 kHz.
        const double designRate = std::max (c.rate, 24000.0);
        for (std::size_t e = 0; e < 2; ++e)
        {
            const double hz = e == 0 ? x.getLowMidHz() : x.getMidHighHz();
            const auto& edge = x.getEdge (e);
            // In the 16 kHz case the 2500 Hz edge gives tan(pi 2500 / 24000) = 0.339, where the
            // real rate would give 0.535.
            EXPECT_NEAR (edge.k, std::tan (pi * std::min (hz, 0.4995 * designRate) / designRate), 1.0e-12 * (1.0 + edge.k));
            // sqrt(A(-1)/A(1)) of a Butterworth section (A(1) = 1 + a1 + a2 cancels for low edges)
            EXPECT_NEAR (edge.conversion, 1.0 / edge.k, 1.0e-6 / edge.k);
        }
        EXPECT_DOUBLE_EQ (x.getEdgeRatio(), x.getEdge (0).k4 / x.getEdge (1).k4);
    }

    // Shape: used with form 1 only, within [0, sqrt2]; NaN gives the default.
    Crossover x (makeSpec (48000.0), 225.0f, 2500.0f);
    for (const auto& [form, request, expected] : { std::tuple { 1, 3.0f, 1.4142135f }, std::tuple { 1, -1.0f, 0.0f },
                                                  std::tuple { 1, notANumber, 0.1f }, std::tuple { 0, 0.5f, 0.0f }, std::tuple { 2, 0.5f, 0.0f } })
    {
        x.setSectionForm (form);
        x.setShape (request);
        x.updateCoefficients();
        EXPECT_FLOAT_EQ (x.getShape(), expected);
    }
}

TEST (DynamicMinimumPhaseCrossover, BandShapesFactorTheCrossoverMagnitude)
{
    Crossover x (makeSpec (48000.0), 225.0f, 2500.0f);
    const double k1 = x.getEdge (0).k, k2 = x.getEdge (1).k;

    // Equal gains: flat, and the zeros sit on the poles.
    for (const float g : { 1.0f, 0.3f, 20.0f })
    {
        const auto s = x.computeBandShape (g, g, g);
        EXPECT_TRUE (s.flat);
        EXPECT_FALSE (s.adjusted);
        // Compared for exact equality, because a flat shape has to hand the gain through untouched
        // and let zeros and poles cancel without rounding.
        EXPECT_EQ (s.outputGain, g);
        EXPECT_EQ (s.p1, k1);
        EXPECT_EQ (s.p2, k1);
        EXPECT_EQ (s.q1, k2);
        EXPECT_EQ (s.q2, k2);
    }
    // The same factorisation comes out of the quadratic when the shortcut is off.
    x.setPhaseKind (1);
    x.updateCoefficients();
    {
        // Kind 1 mirrors the second zero of the lower edge, so equal gains now give an allpass
        // instead of a constant, and the flat shortcut cannot stand in for it.
        const auto s = x.computeBandShape (1.0f, 1.0f, 1.0f);
        EXPECT_FALSE (s.flat);
        EXPECT_NEAR (s.p1, k1, 1.0e-9 * k1);
        EXPECT_NEAR (s.p2, -k1, 1.0e-9 * k1);
        EXPECT_NEAR (s.q1, k2, 1.0e-9 * k2);
        for (const auto& d : x.designButterworthPairs (s))
            for (const double w : { 0.001, 0.03, 0.3, 3.0 }) // identities, or allpasses where mirrored
                EXPECT_NEAR (std::abs (descriptorResponse (d, w)), 1.0, 1.0e-4);
    }
    x.setPhaseKind (0);
    x.updateCoefficients();

    // Gains outside [1e-5, 64] are held there; NaN counts as 1.
    {
        const auto s = x.computeBandShape (0.0f, -3.0f, 100.0f);
        EXPECT_EQ (s.lowGain, 1.0e-5f);
        EXPECT_EQ (s.highGain, 64.0f);
        const auto n = x.computeBandShape (notANumber, notANumber, notANumber);
        EXPECT_TRUE (n.flat);
        EXPECT_EQ (n.outputGain, 1.0f);
    }

    // A mid gain too deep to factor is raised to the double root 2 (K1/K2)^2 - (K1/K2)^4.
    {
        // With W = w^4, K = K1^4 and L = K2^4 the magnitude has the numerator c W^2 + (a K + b L)
        // W + a K L. For positive gains it splits into real factors only if b >= 2 sqrt(a c) r^2 -
        // a r^4. For a = c = 1 and r = 0.0892 that bound is 0.01585, so 0.01 is raised and 0.1 is
        // kept.
        const double r = k1 / k2;
        const auto s = x.computeBandShape (1.0f, 0.01f, 1.0f);
        EXPECT_TRUE (s.adjusted);
        EXPECT_NEAR (s.midGain, 2.0 * r * r - r * r * r * r, 1.0e-7);
        EXPECT_NEAR (s.midGain, 0.01585, 5.0e-6);
        EXPECT_NEAR (s.p1, s.q1, 1.0e-6 * s.q1);
        const auto kept = x.computeBandShape (1.0f, 0.1f, 1.0f);
        EXPECT_FALSE (kept.adjusted);
        EXPECT_EQ (kept.midGain, 0.1f);
    }

    // For realisable gains, a times the four sections has exactly the crossover's magnitude (to
    // the single-precision rounding of a moved mid gain).
    std::mt19937 rng (7);
    // The exponents give gains from about 0.05 to 20, inside the held range, so a and c reach the
    // shape unchanged. The mid gain can still be raised and is therefore read back from s.
    std::uniform_real_distribution<float> logGain (-3.0f, 3.0f);
    for (int trial = 0; trial < 200; ++trial)
    {
        const float a = std::exp (logGain (rng)), b = std::exp (logGain (rng)), c = std::exp (logGain (rng));
        const auto s = x.computeBandShape (a, b, c);
        for (const double hz : logFrequencies (10.0, 23000.0, 25))
        {
            const double expected = crossoverMagnitude (a, s.midGain, c, k1, k2, hz, 48000.0);
            EXPECT_NEAR (std::abs (sectionProduct (s, k1, k2, 2.0 * pi * hz / 48000.0)), expected, 1.0e-7 * expected)
                << a << " " << b << " " << c << " at " << hz;
        }
    }
}

// The fixed-pole lattice with the taps of updateBandSections realises a times the four shaping
// sections, judged by the realisation's own acceptance rule.
TEST (DynamicMinimumPhaseCrossover, LatticeMatchesTheFourSectionProductWhereValid)
{
    struct Edges
    {
        float low, high;
    };
    // Counts the designs that accept the lattice, because the others are skipped and the test must
    // not pass by skipping them.
    int valid = 0;
    for (const double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        for (const auto& e : { Edges { 225.0f, 2500.0f }, Edges { 1163.6364f, 8800.0f }, Edges { 100.0f, 1000.0f }, Edges { 500.0f, 12000.0f } })
        {
            Crossover x (makeSpec (rate), e.low, e.high);
            if (rate <= 48000.0 && (e.low == 225.0f || e.low == 1163.6364f))
            {
                EXPECT_TRUE (x.isFixedPoleValid()) << rate << " " << e.low;
            }
            if (! x.isFixedPoleValid())
                continue;
            ++valid;
            const double k1 = x.getEdge (0).k, k2 = x.getEdge (1).k;
            for (int kind = 0; kind <= 6; ++kind)
            {
                x.setPhaseKind (kind);
                x.updateCoefficients();
                for (const auto& g : gainTable)
                {
                    const auto s = x.computeBandShape (g.low, g.mid, g.high);
                    FixedPoleTaps taps;
                    ASSERT_TRUE (x.updateBandSections (s, taps));
                    for (const double hz : logFrequencies (5.0, 0.49 * rate, 60))
                    {
                        const double omega = 2.0 * pi * hz / rate;
                        const cd reference = sectionProduct (s, k1, k2, omega);
                        const cd lattice = x.getLattice().response (taps, omega);
                        // The difference is complex, so phase counts as well as magnitude. The
                        // bound is absolute near zero and relative for large values: with
                        // |reference| = 4 it is 1.5e-3.
                        EXPECT_LE (std::abs (lattice - reference), 3.0e-4 * (1.0 + std::abs (reference)))
                            << rate << " " << e.low << "/" << e.high << " kind " << kind << " gains " << g.low << " " << g.mid << " "
                            << g.high << " at " << hz;
                    }
                }
            }
        }
    }
    // Out of sixteen combinations of rate and edges four are demanded above, so at least two more
    // have to accept the lattice.
    EXPECT_GE (valid, 6);
}

TEST (DynamicMinimumPhaseCrossover, ProcessedResponseHasTheCrossoverMagnitude)
{
    struct Path
    {
        bool lattice;
        int form;
        double tolerance;
    };
    constexpr double rate = 48000.0;
    for (const auto& path : { Path { true, 1, 2.0e-5 }, Path { false, 0, 2.0e-3 }, Path { false, 1, 2.0e-3 }, Path { false, 2, 2.0e-3 } })
    {
        Crossover x (makeSpec (rate), 225.0f, 2500.0f);
        x.setSectionForm (path.form);
        x.setFixedPoleAllowed (path.lattice);
        x.updateCoefficients();
        const double k1 = x.getEdge (0).k, k2 = x.getEdge (1).k;
        for (const auto& g : gainTable)
        {
            const auto s = x.computeBandShape (g.low, g.mid, g.high);
            for (const double hz : { 20.0, 120.0, 225.0, 600.0, 1500.0, 2500.0, 6000.0, 20000.0 })
            {
                const cd measured = measureChannel (x, g, hz, rate);
                // Built from the gains in s, not from g, because a deep mid cut may have been
                // raised before it was processed.
                const double expected = crossoverMagnitude (s.lowGain, s.midGain, s.highGain, k1, k2, hz, rate);
                EXPECT_LE (std::fabs (std::abs (measured) - expected), path.tolerance * (1.0 + expected))
                    << (path.lattice ? "lattice" : "sections") << " form " << path.form << " gains " << g.low << " " << g.mid << " "
                    << g.high << " at " << hz;
                if (path.lattice) // and the minimum phase of the product, not only its magnitude
                {
                    EXPECT_LE (std::abs (measured - sectionProduct (s, k1, k2, 2.0 * pi * hz / rate)), 2.0e-5 * (1.0 + expected));
                }
            }
        }
    }
}

TEST (DynamicMinimumPhaseCrossover, PhaseKindsShareTheMagnitudeAndMirrorTheZeros)
{
    constexpr double rate = 48000.0;
    const Gains g { 1.8f, 0.4f, 1.2f };
    for (const bool lattice : { true, false })
    {
        Crossover x (makeSpec (rate), 1163.6364f, 8800.0f);
        // Without a valid lattice both passes of the loop would measure the sections, and the
        // comparison would say nothing about the lattice.
        ASSERT_TRUE (x.isFixedPoleValid());
        x.setFixedPoleAllowed (lattice);
        const double tolerance = lattice ? 2.0e-5 : 2.0e-3;

        std::vector<cd> minimum;
        // Kind 0 has to run first: it fills minimum with the six measured responses that the later
        // kinds are compared with by index.
        for (int kind = 0; kind <= 6; ++kind)
        {
            x.setPhaseKind (kind);
            x.updateCoefficients();
            const auto s = x.computeBandShape (g.low, g.mid, g.high);
            const auto sections = x.designButterworthPairs (s);
            // A negative value marks a mirrored zero. In butterworth the z^-2 coefficient exceeds
            // 1 exactly when v < 0, and sections holds its descriptors in the same order p1, p2,
            // q1, q2.
            std::array<bool, 4> mirrored { s.p1 < 0, s.p2 < 0, s.q1 < 0, s.q2 < 0 };
            for (std::size_t i = 0; i < 4; ++i) // |zero|^2 = b2 for the complex pair
                EXPECT_EQ (sections[i].b2 > 1.0f, mirrored[i]) << kind << " " << i;
            if (kind == 6)
            {
                EXPECT_EQ (mirrored, (std::array<bool, 4> { true, true, true, true }));
            }

            double largestPhaseGap = 0.0;
            for (std::size_t f = 0; f < 6; ++f)
            {
                const double hz = std::array { 60.0, 600.0, 1163.6364, 3000.0, 8800.0, 15000.0 }[f];
                const cd measured = measureChannel (x, g, hz, rate);
                if (kind == 0)
                {
                    minimum.push_back (measured);
                    continue;
                }
                EXPECT_NEAR (std::abs (measured), std::abs (minimum[f]), tolerance * (1.0 + std::abs (minimum[f])))
                    << (lattice ? "lattice" : "sections") << " kind " << kind << " at " << hz;
                // The largest phase distance over the six frequencies is kept, as a mirrored zero
                // need not show at each of them. One gap above 0.05 rad is enough to tell the kind
                // from kind 0.
                largestPhaseGap = std::max (largestPhaseGap, std::abs (std::arg (measured / minimum[f])));
            }
            if (kind != 0)
            {
                EXPECT_GT (largestPhaseGap, 0.05) << kind;
            }
        }
    }
}

TEST (DynamicMinimumPhaseCrossover, EqualGainsScaleTheInputExactly)
{
    std::mt19937 rng (9);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    for (const bool lattice : { true, false })
        for (const bool shared : { false, true })
        {
            Crossover x (makeSpec (48000.0), 225.0f, 2500.0f);
            x.setFixedPoleAllowed (lattice);
            x.setSharedGains (shared);
            x.updateCoefficients();
            // Run a shaped signal first so the states are busy.
            for (int i = 0; i < 300; ++i)
                for (std::size_t c = 0; c < 2; ++c)
                    (void) x.processSample (c, noise (rng), 2.0f, 0.2f, 1.0f);
            for (const float a : { 0.25f, 1.0f, 3.0f })
                for (int i = 0; i < 200; ++i)
                    for (std::size_t c = 0; c < 2; ++c)
                    {
                        const float v = noise (rng);
                        // One single-precision product, compared exactly from the first sample
                        // after the gain change, so neither a ramp nor leftover ringing of the
                        // filters may reach the output.
                        ASSERT_EQ (x.processSample (c, v, a, a, a), a * v) << lattice << shared << a;
                    }
        }
}

TEST (DynamicMinimumPhaseCrossover, BlockProcessingFollowsPerSampleGains)
{
    for (const bool shared : { false, true })
    {
        auto spec = makeSpec (48000.0, 128);
        Crossover block (spec, 225.0f, 2500.0f), single (spec, 225.0f, 2500.0f);
        for (auto* x : { &block, &single })
        {
            x->setSharedGains (shared);
            x->updateCoefficients();
        }
        core::dsp::DspBuffer audio, gains;
        audio.setSize (2, 128);
        // Three rows per channel: channel c reads rows 3 c to 3 c + 2 as low, mid and high. With
        // shared gains both channels read rows 0 to 2.
        gains.setSize (6, 128);
        std::mt19937 rng (2);
        std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
        // Declared after the crossovers are built and the buffers sized, so that their setup stays
        // out of the count.
        t2test::AllocationCounter counter;
        for (int b = 0; b < 10; ++b)
        {
            std::array<std::array<float, 128>, 2> expected {};
            for (int i = 0; i < 128; ++i)
            {
                // Runs from 0 to just under 1 over the ten blocks of 128, so the gains differ from
                // one sample to the next and a block that held its first gains would not match.
                const float t = float (b * 128 + i) / 1280.0f;
                for (int row = 0; row < 6; ++row)
                    gains.getWritePointer (row)[i] = 0.2f + 2.0f * t * float (1 + row % 3) / float (1 + row);
                for (int c = 0; c < 2; ++c)
                {
                    audio.getWritePointer (c)[i] = noise (rng);
                    const int row = shared ? 0 : 3 * c;
                    expected[size_t (c)][size_t (i)] = single.processSample (std::size_t (c), audio.getReadPointer (c)[i], gains.getReadPointer (row)[i],
                                                                            gains.getReadPointer (row + 1)[i], gains.getReadPointer (row + 2)[i]);
                }
            }
            // Works in place, so the expected output had to be taken from the audio beforehand.
            block.process (audio, gains);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 128; ++i)
                {
                    ASSERT_EQ (audio.getReadPointer (c)[i], expected[size_t (c)][size_t (i)]);
                    ASSERT_TRUE (std::isfinite (expected[size_t (c)][size_t (i)]));
                }
        }
        EXPECT_EQ (counter.allocations(), 0u);
    }
}

TEST (DynamicMinimumPhaseCrossover, NonFiniteInputClearsTheChannel)
{
    for (const bool lattice : { true, false })
    {
        auto spec = makeSpec (48000.0);
        Crossover x (spec, 225.0f, 2500.0f), fresh (spec, 225.0f, 2500.0f);
        x.setFixedPoleAllowed (lattice);
        fresh.setFixedPoleAllowed (lattice);
        std::mt19937 rng (4);
        std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
        for (int i = 0; i < 500; ++i)
            (void) x.processSample (0, noise (rng), 1.5f, 0.3f, 0.8f);
        // The answer to a NaN is 0, and the states must be dropped with it: the 500 noise samples
        // before make a remnant visible in the exact comparison below.
        EXPECT_EQ (x.processSample (0, notANumber, 1.5f, 0.3f, 0.8f), 0.0f);
        (void) fresh.processSample (0, 0.0f, 1.5f, 0.3f, 0.8f); // same taps, zero states
        for (int i = 0; i < 300; ++i)
        {
            const float v = noise (rng);
            ASSERT_EQ (x.processSample (0, v, 1.5f, 0.3f, 0.8f), fresh.processSample (0, v, 1.5f, 0.3f, 0.8f)) << lattice << " " << i;
        }
    }
}

TEST (DynamicMinimumPhaseCrossover, FallsBackToTheSectionsWhereTheLatticeIsIllConditioned)
{
    // Poles at 225 Hz crowd z = 1 at 96 kHz: the lattice would need gains beyond its bounds.
    constexpr double rate = 96000.0;
    Crossover x (makeSpec (rate), 225.0f, 2500.0f);
    EXPECT_FALSE (x.isFixedPoleValid());
    const auto s = x.computeBandShape (1.0f, 0.2f, 1.0f);
    FixedPoleTaps taps;
    EXPECT_FALSE (x.updateBandSections (s, taps));
    const double k1 = x.getEdge (0).k, k2 = x.getEdge (1).k;
    for (const double hz : { 40.0, 225.0, 800.0, 2500.0, 10000.0 })
    {
        // The plain gains can serve here: with r = 0.0898 the limit for the mid gain is about
        // 0.0161, well under 0.2. No setter turns the lattice off in this test; the crossover
        // changes to the sections by itself.
        const double expected = crossoverMagnitude (1.0, 0.2, 1.0, k1, k2, hz, rate);
        EXPECT_LE (std::fabs (std::abs (measureChannel (x, { 1.0f, 0.2f, 1.0f }, hz, rate)) - expected), 2.0e-3 * (1.0 + expected)) << hz;
    }
}

TEST (DynamicMinimumPhaseCrossover, GlidingGainsAndRedesignsAllocateNothing)
{
    auto spec = makeSpec (48000.0);
    Crossover x (spec, 225.0f, 2500.0f);
    std::mt19937 rng (6);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    t2test::AllocationCounter counter;
    double energy = 0.0;
    for (int i = 0; i < 48000; ++i)
    {
        // Redesigns fall at samples 0, 12000, 24000 and 36000, with busy states after the first.
        // Kinds 0, 1, 2, 3 meet forms 0, 1, 2, 0; the edges alternate, starting with the higher
        // pair, and the lattice is allowed from 12000 until 36000.
        if (i % 12000 == 0)
        {
            x.setEdges (i % 24000 == 0 ? 1163.6364f : 225.0f, i % 24000 == 0 ? 8800.0f : 2500.0f);
            x.setPhaseKind ((i / 12000) % 7);
            x.setSectionForm ((i / 12000) % 3);
            x.setFixedPoleAllowed (i % 36000 != 0);
            x.updateCoefficients();
        }
        const float t = float (i) / 48000.0f;
        for (std::size_t c = 0; c < 2; ++c)
        {
            // Low glides from 0.5 to 1.5 and mid from 2 to 0.5 while high swings between 0.5 and
            // 1.5, so the band shape keeps moving between the redesigns as well.
            const float y = x.processSample (c, noise (rng), 0.5f + t, 2.0f - 1.5f * t, 1.0f + 0.5f * std::sin (20.0f * t));
            ASSERT_TRUE (std::isfinite (y));
            energy += double (y) * y;
        }
    }
    // Called before the count is read, so reset has to be free of allocations too.
    x.reset();
    EXPECT_EQ (counter.allocations(), 0u);
    // Rules out a run that stays finite merely because it is silent.
    EXPECT_GT (energy, 0.0);
}

} // namespace dynamic_minimum_phase_crossover_test
