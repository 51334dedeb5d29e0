/*
 * Checks the state-variable filter's setters, its stability near and above half the sample rate,
 * and its impulse responses against an outside reference. A small table of designs configures a
 * filter; tickMix runs it sample by sample, while sectionOf turns the same stored coefficients
 * into a biquad. The reference test writes those biquads to a text file, has a Python script
 * filter an impulse with them and reads the results back as raw doubles. Setter order matters
 * throughout, because some setters leave derived coefficients untouched. That test needs
 * /usr/bin/python3 with NumPy and SciPy.
 */
#include "legacy/core/SpecWrapper.h"
#include "legacy/core/dsp/SVFilter.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sv_filter_test
{

namespace
{
using tessel2_legacy_core::SpecWrapper;
using tessel2_legacy_core::dsp::SVFilter;

std::shared_ptr<SpecWrapper> specAt (double rate)
{
    auto spec = std::make_shared<SpecWrapper>();
    spec->update (rate, 512, 2);
    return spec;
}

// Names the output to read, separately from the type number given to setType. A new entry needs a
// case in both tickMix and sectionOf, or the two would disagree.
enum class Mix
{
    bell,
    lowShelf,
    highShelf,
    lowPass,
    highPass
};

// Feeds one sample and returns the chosen output. Each call advances the filter's state, so a
// sample must go through here only once.
double tickMix (SVFilter& f, Mix mix, double x)
{
    switch (mix)
    {
        case Mix::bell: return f.tickBell (x);
        case Mix::lowShelf: return f.tickLowShelf (x);
        case Mix::highShelf: return f.tickHighShelf (x);
        case Mix::lowPass: return f.tick (x).lp;
        case Mix::highPass: return f.tick (x).hp;
    }
    // Satisfies the compiler; the cases above cover the whole enum.
    return 0.0;
}

/** The section {b0, b1, b2, a0, a1, a2} of a mix, from the section's stored A, k and g. */
std::array<double, 6> sectionOf (const SVFilter& f, Mix mix)
{
    // Taking the stored values, and not recomputing them from cutoff and Q, means the comparison
    // tests the tick arithmetic with whatever coefficients the setters left.
    const double A = f.A, k = f.k, g = f.g;
    // The mixes share one denominator, whose sum a0 + a1 + a2 is 4 g^2. The low-pass numerator has
    // the same sum, giving unity at DC; the low shelf's is 4 A^2 g^2, giving a gain of A^2 there.
    const double a0 = 1 + k * g + g * g, a1 = 2 * (g * g - 1), a2 = 1 - k * g + g * g;
    switch (mix)
    {
        case Mix::lowShelf: return { 1 + A * k * g + A * A * g * g, 2 * (A * A * g * g - 1), 1 - A * k * g + A * A * g * g, a0, a1, a2 };
        case Mix::bell: return { 1 + k * A * A * g + g * g, 2 * (g * g - 1), 1 - k * A * A * g + g * g, a0, a1, a2 };
        case Mix::highShelf: return { A * A + A * k * g + g * g, 2 * (g * g - A * A), A * A - A * k * g + g * g, a0, a1, a2 };
        case Mix::lowPass: return { g * g, 2 * g * g, g * g, a0, a1, a2 };
        case Mix::highPass: return { 1, -2, 1, a0, a1, a2 };
    }
    return {};
}

// One named setup. The calls run exactly in the order written, and that order is part of the case:
// a gain set after the cutoff does not reach the damping until coefficients are next derived.
struct Design
{
    const char* name;
    Mix mix;
    std::function<void (SVFilter&)> calls;
};

// Built once on first use and handed out by reference. The low-pass and high-pass entries never
// call setType, as their outputs come straight from tick.
const std::vector<Design>& designs()
{
    static const std::vector<Design> list {
        { "bell 207.33 Hz", Mix::bell, [] (SVFilter& f) { f.setType (4); f.setQ (0.525); f.setCutoff (207.33); f.setGainDb (-0.5); } },
        { "high shelf 12 kHz +1.2 dB", Mix::highShelf,
          [] (SVFilter& f) { f.setQ (0.5773500204086304); f.setCutoff (12000); f.setType (2); f.setGainDb (1.2); } },
        { "low shelf 150 Hz +6 dB", Mix::lowShelf, [] (SVFilter& f) { f.setType (1); f.setQ (0.3); f.setCutoff (150); f.setGainDb (6.0); } },
        { "low shelf 150 Hz -6 dB", Mix::lowShelf, [] (SVFilter& f) { f.setType (1); f.setQ (0.3); f.setCutoff (150); f.setGainDb (-6.0); } },
        { "low-pass 17.5 kHz", Mix::lowPass, [] (SVFilter& f) { f.setQ (0.707099974155426); f.setCutoff (17500); } },
        { "high-pass 40 Hz", Mix::highPass, [] (SVFilter& f) { f.setQ (0.5773500204086304); f.setCutoff (40); } },
    };
    return list;
}

// Shared by the C++ loops and the script's third argument; both sides must agree, or the flat
// response file would be split at the wrong offsets.
constexpr int responseLength = 4096;

// Arguments are the coefficient file, the output file and the length. A row holds b0 to b2, then
// a0 to a2; lfilter divides by a0 itself, so rows need no normalising. Responses are written end
// to end as little-endian doubles, in row order.
const char* const lfilterScript = R"(
import sys
import numpy as np
from scipy.signal import lfilter
rows = np.loadtxt(sys.argv[1], ndmin=2)
n = int(sys.argv[3])
x = np.zeros(n); x[0] = 1.0
out = np.concatenate([lfilter(r[0:3], r[3:6], x) for r in rows])
out.astype('<f8').tofile(sys.argv[2])
)";
} // namespace

// setType treats the current A as decibels and replaces it with 10^(A / 40). The initial 0 becomes
// 1, and a second call reads that 1 as 1 dB and gives 10^0.025 = 1.0593. Repeating the call
// therefore changes the gain, so set the gain after the type.
TEST (LegacySVFilter, SetTypeReadsTheStoredGainAsDecibels)
{
    auto spec = specAt (48000.0);
    SVFilter f (spec);
    EXPECT_EQ (f.A, 0.0);
    EXPECT_EQ (f.k, 1.0);
    EXPECT_EQ (f.cutoff, 20.0);
    EXPECT_EQ (f.getName(), "SVFilter");

    f.setType (4);
    EXPECT_EQ (f.A, 1.0);
    f.setType (4);
    EXPECT_NEAR (f.A, 1.0592537, 1e-7);
    EXPECT_EQ (f.A, std::pow (10.0, 0.025));
}

// Setting the cutoff it already has is a no-op, so a gain change stays out of the damping until
// the cutoff really moves.
TEST (LegacySVFilter, EqualCutoffChangesNothingEvenAfterTheGainMoved)
{
    auto spec = specAt (48000.0);
    SVFilter f (spec);
    f.setType (4);
    f.setQ (0.7);
    f.setCutoff (1000.0);
    const double k = f.k, g = f.g, a1 = f.a1, a2 = f.a2;

    f.setGainDb (6.0);
    EXPECT_EQ (f.k, k) << "setGainDb does not recompute the damping";
    f.setCutoff (1000.0);
    EXPECT_EQ (f.k, k);
    EXPECT_EQ (f.g, g);
    EXPECT_EQ (f.a1, a1);
    EXPECT_EQ (f.a2, a2);

    f.setCutoff (1000.5); // a new cutoff picks the new gain up
    // For 6 dB, A is 10^0.15 = 1.4125, so k becomes 1 / (0.7 * 1.4125), about 1.011.
    EXPECT_DOUBLE_EQ (f.k, 1.0 / (0.7 * std::pow (10.0, 6.0 / 40.0)));
}

TEST (LegacySVFilter, ACutoffAtOrAboveHalfTheRateStaysStable)
{
    // Fixed designs meet low rates: the 17.5 kHz low-pass at 32 kHz, the 32323 Hz bell at 64 kHz,
    // the 40 kHz low-pass at 64 kHz, the 16 kHz bell at exactly half of 32 kHz.
    struct Case
    {
        double rate, cutoff, q;
        int type;
        Mix mix;
    };
    for (const auto c : { Case { 32000.0, 17500.0, 0.7071, 0, Mix::lowPass }, Case { 64000.0, 32323.0, 0.1982, 4, Mix::bell },
                          Case { 64000.0, 40000.0, 0.57735, 0, Mix::lowPass }, Case { 32000.0, 16000.0, 7.0, 4, Mix::bell } })
    {
        SCOPED_TRACE (testing::Message() << c.cutoff << " Hz at " << c.rate << " Hz");
        auto spec = specAt (c.rate);
        SVFilter f (spec);
        f.setType (c.type);
        f.setQ (c.q);
        f.setCutoff (c.cutoff);
        if (c.type == 4)
            f.setGainDb (3.0);
        // tan(pi * cutoff / rate) turns negative above half the rate: 17.5 kHz at 32 kHz is an
        // angle of about 98 degrees. The stored g must stay positive all the same.
        EXPECT_GT (f.g, 0.0);
        // The poles of the section's denominator a0 + a1 z^-1 + a2 z^-2 lie inside the unit circle:
        // for a real second-order polynomial, |a2 / a0| < 1 and |a1| < a0 + a2.
        const auto section = sectionOf (f, c.mix);
        // With sectionOf's terms, a0 - a2 is 2 k g and a0 + a2 is 2 + 2 g^2, so both conditions
        // hold when k and g are positive.
        EXPECT_LT (std::abs (section[5] / section[3]), 1.0);
        EXPECT_LT (std::abs (section[4]), section[3] + section[5]);
        // Full-scale noise for a second stays bounded, and a low-pass still passes DC at unity.
        std::uint32_t seed = 12345;
        double largest = 0.0;
        for (int i = 0; i < static_cast<int> (c.rate); ++i)
        {
            // The unsigned product wraps modulo 2^32, which is well defined, so the fixed seed
            // gives the same noise on every run.
            seed = seed * 1664525u + 1013904223u;
            // The upper 24 bits divided by 2^24 lie in [0, 1), which maps to [-1, 1).
            const double x = static_cast<double> (seed >> 8) / static_cast<double> (1u << 24) * 2.0 - 1.0;
            largest = std::max (largest, std::abs (tickMix (f, c.mix, x)));
        }
        EXPECT_LT (largest, 10.0);
        if (c.mix == Mix::lowPass)
        {
            // The filter still holds state from the noise; 2000 constant samples let that die away
            // before the DC gain is read.
            double y = 0.0;
            for (int i = 0; i < 2000; ++i)
                y = tickMix (f, c.mix, 0.5);
            EXPECT_NEAR (y, 0.5, 1e-9);
        }
    }
}

// Covers three rates, six designs and two states, 36 cases in all. Each one appends a row and a
// response in the same pass, so row order and case order match without an index in the file.
TEST (LegacySVFilter, ImpulseResponsesMatchScipyLfilterOfTheSections)
{
    t2test::TemporaryFolder folder;
    const auto coefficientsPath = folder.path() / "sections.txt";
    const auto responsesPath = folder.path() / "responses.f64";

    struct Case
    {
        std::string label;
        std::vector<double> response;
    };
    std::vector<Case> cases;
    std::ofstream rows (coefficientsPath);
    // 17 significant digits let a double survive the trip through text unchanged; fewer would add
    // rounding error to the reference.
    rows.precision (17);

    for (const double rate : { 44100.0, 48000.0, 96000.0 })
        for (const auto& design : designs())
            for (const bool afterSpecChange : { false, true })
            {
                auto spec = specAt (rate);
                SVFilter f (spec);
                design.calls (f);
                // Rederives the coefficients from the stored settings, so gains set after the
                // cutoff now count. The same design can thus yield a different section from the
                // one without this step.
                if (afterSpecChange)
                    f.specChanged();

                for (const double c : sectionOf (f, design.mix))
                    rows << c << ' ';
                rows << '\n';

                Case c { std::string (design.name) + " at " + std::to_string (rate) + (afterSpecChange ? " after specChanged" : ""), {} };
                for (int i = 0; i < responseLength; ++i)
                    c.response.push_back (tickMix (f, design.mix, i == 0 ? 1.0 : 0.0));
                cases.push_back (std::move (c));
            }
    // Flushes the rows to disk before the script opens the file.
    rows.close();

    // An assertion and not an expectation: if the script fails, there are no responses worth
    // reading.
    ASSERT_EQ (t2test::runProgram ({ "/usr/bin/python3", "-c", lfilterScript, coefficientsPath.string(), responsesPath.string(),
                                     std::to_string (responseLength) }),
               0);

    std::vector<double> reference (cases.size() * responseLength);
    std::ifstream in (responsesPath, std::ios::binary);
    in.read (reinterpret_cast<char*> (reference.data()), static_cast<std::streamsize> (reference.size() * sizeof (double)));
    // A file shorter than requested sets the stream's fail bit, so truncated output stops the test
    // here.
    ASSERT_TRUE (in.good());

    for (std::size_t c = 0; c < cases.size(); ++c)
    {
        const double* expected = reference.data() + c * responseLength;
        // The tolerance scales with this case's own peak, so responses with a low peak, such as a
        // low cutoff's, are held to the same relative accuracy as large ones.
        double peak = 0.0;
        for (int i = 0; i < responseLength; ++i)
            peak = std::max (peak, std::abs (expected[i]));
        double worst = 0.0;
        for (int i = 0; i < responseLength; ++i)
            worst = std::max (worst, std::abs (cases[c].response[static_cast<std::size_t> (i)] - expected[i]));
        EXPECT_LE (worst, 1e-9 * peak) << cases[c].label;
    }
}

} // namespace sv_filter_test
