// The first edition's tone curve: its frequency points, the flat curve, EQ sections and matched
// crossover pairs against scipy.signal.freqz of the same sections, and the band-gain queue (its
// delays, its tag and its 600-entry limit).

#include "metering/LegacyToneCurve.h"

#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <tuple>
#include <numbers>
#include <string>
#include <vector>

namespace legacy_tone_curve_test
{

using namespace Tessel2;

namespace
{
constexpr double pi = std::numbers::pi;

// Biquads of the audio EQ cookbook (R. Bristow-Johnson), left unnormalised (a0 != 1).
LegacyDisplaySection peaking (double fs, double f0, double q, double gainDb)
{
    // The gain is shared evenly between numerator and denominator: at f0 the response is (alpha *
    // a) / (alpha / a) = a squared. For 12 dB, a = 10^0.3 = 1.995 and a squared = 3.98, which is
    // 12 dB again.
    const double a = std::pow (10.0, gainDb / 40.0), w = 2.0 * pi * f0 / fs, alpha = std::sin (w) / (2.0 * q);
    return { 1.0 + alpha * a, -2.0 * std::cos (w), 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * std::cos (w), 1.0 - alpha / a, fs };
}

LegacyDisplaySection shelf (double fs, double f0, double gainDb, bool high)
{
    const double a = std::pow (10.0, gainDb / 40.0), w = 2.0 * pi * f0 / fs, c = std::cos (w);
    // The sqrt (2) is the cookbook's shelf slope of 1, the steepest that stays monotonic. r is the
    // term that the outer coefficients add and subtract.
    const double alpha = std::sin (w) / 2.0 * std::sqrt (2.0), r = 2.0 * std::sqrt (a) * alpha;
    if (! high)
        return { a * ((a + 1) - (a - 1) * c + r), 2 * a * ((a - 1) - (a + 1) * c), a * ((a + 1) - (a - 1) * c - r),
                 (a + 1) + (a - 1) * c + r, -2 * ((a - 1) + (a + 1) * c), (a + 1) + (a - 1) * c - r, fs };
    return { a * ((a + 1) + (a - 1) * c + r), -2 * a * ((a - 1) + (a + 1) * c), a * ((a + 1) + (a - 1) * c - r),
             (a + 1) - (a - 1) * c + r, 2 * ((a - 1) - (a + 1) * c), (a + 1) - (a - 1) * c - r, fs };
}

/** A second-order Butterworth low-pass (bilinear) and the all-pass with the same poles. */
std::pair<LegacyDisplaySection, LegacyDisplaySection> split (double fs, double fc)
{
    // n divides out a0, so unlike the two builders above this one returns a0 = 1. The tangent
    // prewarps fc, which puts the -3 dB point exactly there after the bilinear transform; fc must
    // stay below fs / 2.
    const double k = std::tan (pi * fc / fs), n = 1.0 / (1.0 + std::sqrt (2.0) * k + k * k);
    const double a1 = 2.0 * (k * k - 1.0) * n, a2 = (1.0 - std::sqrt (2.0) * k + k * k) * n;
    // The gain at 0 Hz is exactly 1, because 1 + a1 + a2 works out to 4 * k * k * n, the sum of
    // the three numerator terms.
    const LegacyDisplaySection lowPass { k * k * n, 2.0 * k * k * n, k * k * n, 1.0, a1, a2, fs };
    // A numerator that is the denominator reversed has magnitude 1 at every frequency, so this
    // section turns the phase only.
    const LegacyDisplaySection allPass { a2, a1, 1.0, 1.0, a1, a2, fs };
    return { lowPass, allPass };
}

Miro::Json::Value sectionValue (const LegacyDisplaySection& s)
{
    // The order is a contract with the Python script, which gets a bare array: b0 to b2, a0 to a2,
    // then the rate.
    return Miro::Json::Value (Miro::Json::Array { s.b0, s.b1, s.b2, s.a0, s.a1, s.a2, s.sampleRate });
}

std::string runPython (const std::string& command)
{
    // Stays empty when the shell cannot be started or the command prints nothing; the caller takes
    // an empty result as a missing scipy.
    std::string out;
    if (FILE* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0)
            out.append (buffer, n);
        ::pclose (pipe);
    }
    return out;
}

/** One comparison with scipy: the record's sections (all of them: its EQ is on) and gains. */
struct ScipyCase
{
    std::string what;
    LegacyDisplayFields fields;
    std::array<float, 6> gains;
};

Miro::Json::Value caseValue (const ScipyCase& c)
{
    Miro::Json::Array sections;
    // Stops at sectionCount, so the reference sees just the sections that the curve is meant to
    // use.
    for (std::size_t k = 0; k < c.fields.sectionCount; ++k)
        sections.push_back (sectionValue (c.fields.eqSections[k]));
    // Keeps its default value when the crossover is off, so the script always finds the key and
    // can tell the two cases apart.
    Miro::Json::Value crossover;
    if (c.fields.crossover)
    {
        Miro::Json::Array x;
        for (const auto& s : c.fields.crossoverSections)
            x.push_back (sectionValue (s));
        crossover = Miro::Json::Value (std::move (x));
    }
    Miro::Json::Array g;
    for (const float v : c.gains)
        g.push_back (Miro::Json::Value (static_cast<double> (v)));
    return Miro::Json::Value (Miro::Json::Object { { "sections", Miro::Json::Value (std::move (sections)) },
                                                   { "crossover", crossover },
                                                   { "gains", Miro::Json::Value (std::move (g)) } });
}

double phaseDistance (double a, double b)
{
    // The phase is in turns and wraps at 1, so a plain difference would fail at the seam: 0.999
    // against 0.001 gives d = 0.998, and the shorter way round is 0.002.
    const double d = std::fmod (std::abs (a - b), 1.0);
    return std::min (d, 1.0 - d);
}

/** Compares every case with scipy, in one run of the script (scipy takes seconds to load). */
void expectMatchesScipy (const std::vector<ScipyCase>& cases)
{
    Miro::Json::Array all;
    for (const auto& c : cases)
        all.push_back (caseValue (c));
    // Must outlive the Python run, which reads the JSON file from this folder.
    t2test::TemporaryFolder folder;
    const auto path = folder.path() / "curves.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file.
    std::ofstream (path) << Miro::Json::toString (Miro::Json::Value (std::move (all)));
    // The script path is relative, so the test has to run from the folder that holds tests/.
    const auto out = runPython ("/usr/bin/python3 tests/metering/legacy_tone_curve_reference.py '" + path.string() + "'");
    ASSERT_FALSE (out.empty()) << "/usr/bin/python3 with scipy is missing (Debian python3-scipy)";
    const auto reference = Miro::Json::parse (out);
    // Results are matched to cases by position alone, so the counts must agree before the loop
    // indexes them.
    ASSERT_EQ (reference.asArray().size(), cases.size());
    for (std::size_t n = 0; n < cases.size(); ++n)
    {
        TonalResponseCurve curve;
        evaluateLegacyToneCurve (cases[n].fields, true, cases[n].gains, curve);
        const auto& db = reference[n].at ("db").asArray();
        const auto& phase = reference[n].at ("phaseY").asArray();
        ASSERT_EQ (db.size(), 512u);
        for (std::size_t i = 0; i < 512; ++i)
        {
            ASSERT_NEAR (curve.db[i], db[i].asDouble(), 1.0e-4) << cases[n].what << " point " << i;
            ASSERT_LE (phaseDistance (curve.phaseY[i], phase[i].asDouble()), 1.0e-6) << cases[n].what << " point " << i;
        }
    }
}

LegacyDisplayRecord record (std::uint64_t revision, float delayMs, float gain, std::uint64_t tag = 1)
{
    LegacyDisplayRecord r;
    r.revision = revision;
    r.delayMs = delayMs;
    r.tag = tag;
    r.active = true;
    // All bands get the same gain, so a test can look at any one of them to learn which record was
    // applied.
    r.bandGains.fill (gain);
    return r;
}
} // namespace

TEST (LegacyToneCurve, PointsRunFrom5HzTo20kHz)
{
    EXPECT_NEAR (legacyToneCurveFrequency (0), 5.0, 1.0e-12);
    EXPECT_NEAR (legacyToneCurveFrequency (511), 20000.0, 1.0e-8);
    // Neighbouring points differ by a constant ratio: 511 steps span 20000 / 5 = 4000, about 1.6 %
    // a step.
    EXPECT_NEAR (legacyToneCurveFrequency (511) / legacyToneCurveFrequency (510), std::pow (4000.0, 1.0 / 511.0), 1.0e-12);

    // A one-sample delay shows the frequency in its phase: phaseY = 0.5 + f / fs.
    for (const auto& [point, fs, hz] : { std::tuple { 0, 100.0, 5.0 }, std::tuple { 511, 400000.0, 20000.0 } })
    {
        LegacyDisplayFields fields;
        fields.sectionCount = 1;
        // Only b1 and a0 are 1, so the output is the input one sample late. The rates are picked
        // to give f / fs = 0.05 at both ends (5 / 100 and 20000 / 400000), a phaseY of 0.55 well
        // away from the wrap.
        fields.eqSections[0] = { 0.0, 1.0, 0.0, 1.0, 0.0, 0.0, fs };
        TonalResponseCurve curve;
        evaluateLegacyToneCurve (fields, true, fields.bandGains, curve);
        EXPECT_NEAR ((curve.phaseY[static_cast<std::size_t> (point)] - 0.5) * fs, hz, 1.0e-5 * fs) << point;
        EXPECT_NEAR (curve.db[static_cast<std::size_t> (point)], 0.0, 1.0e-6);
    }
}

TEST (LegacyToneCurve, EqAndCrossoverOffGiveAFlatCurve)
{
    LegacyDisplayFields fields;
    fields.sectionCount = 2;
    fields.eqSections[0] = peaking (48000.0, 1000.0, 1.0, 12.0);
    fields.eqSections[1] = shelf (48000.0, 100.0, -6.0, false);
    fields.crossover = false;
    TonalResponseCurve curve;
    // The sections are filled and counted and the gains all differ from 1, so any of them leaking
    // into the curve would break the exact comparisons below.
    evaluateLegacyToneCurve (fields, false, { 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f }, curve);
    EXPECT_FALSE (curve.active);
    for (std::size_t i = 0; i < 512; ++i)
    {
        ASSERT_EQ (curve.db[i], 0.0f) << i;
        ASSERT_EQ (curve.phaseY[i], 0.5f) << i;
    }
}

TEST (LegacyToneCurve, MatchedCrossoverPairsSumToAnAllPass)
{
    for (const double fs : { 44100.0, 96000.0 })
    {
        LegacyDisplayFields fields;
        const auto [a, b] = split (fs, 250.0);
        // split returns the low-pass first, so d is the low-pass and c the all-pass. The four
        // slots therefore hold low-pass and all-pass at 250 Hz, then all-pass and low-pass at 3000
        // Hz.
        const auto [d, c] = split (fs, 3000.0);
        fields.crossoverSections = { a, b, c, d };
        fields.crossover = true;
        fields.sectionCount = 0;
        TonalResponseCurve curve;
        // With every gain at 1 the bands must add up to magnitude 1, so 0 dB at each point
        // whatever the phase does.
        evaluateLegacyToneCurve (fields, true, { 1, 1, 1, 1, 1, 1 }, curve);
        for (std::size_t i = 0; i < 512; ++i)
            ASSERT_NEAR (curve.db[i], 0.0, 1.0e-6) << fs << " point " << i;
    }
}

TEST (LegacyToneCurve, EqSectionsAndCrossoversMatchScipy)
{
    std::vector<ScipyCase> cases;
    for (const double fs : { 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        ScipyCase c { "EQ at " + std::to_string (fs), {}, { 1, 1, 1, 1, 1, 1 } };
        c.fields.eqSections[0] = peaking (fs, 1000.0, 0.7, 9.0);
        c.fields.eqSections[1] = peaking (fs, 6000.0, 4.0, -12.0);
        c.fields.eqSections[2] = shelf (fs, 120.0, 6.0, false);
        c.fields.eqSections[3] = shelf (fs, 9000.0, -4.5, true);
        c.fields.eqSections[4] = peaking (fs, 40.0, 2.0, 3.0);
        c.fields.sectionCount = 5;
        cases.push_back (c);
    }

    // Sections of several rates in one curve; sections past the count are left out.
    ScipyCase mixed { "mixed rates", {}, { 1, 1, 1, 1, 1, 1 } };
    mixed.fields.eqSections[0] = peaking (44100.0, 300.0, 1.0, 6.0);
    mixed.fields.eqSections[1] = shelf (96000.0, 5000.0, 5.0, true);
    mixed.fields.eqSections[2] = peaking (48000.0, 2000.0, 8.0, -18.0);
    mixed.fields.sectionCount = 3;
    // Lies past the count of 3. It would lift the curve by 20 dB at 100 Hz if it were evaluated,
    // while caseValue leaves it out of the reference.
    mixed.fields.eqSections[3] = peaking (48000.0, 100.0, 1.0, 20.0);
    cases.push_back (mixed);

    for (const double fs : { 44100.0, 96000.0 })
    {
        LegacyDisplayFields fields;
        const auto [a, b] = split (fs, 250.0);
        const auto [d, c] = split (fs, 3000.0);
        fields.crossoverSections = { a, b, c, d };
        fields.crossover = true;
        fields.sectionCount = 0;
        cases.push_back ({ "low bands at 0.5", fields, { 0.5f, 0.5f, 1, 1, 1, 1 } });
        // The gains within each pair differ here, which the case before, with equal pairs, cannot
        // tell apart from a mix-up of the two.
        cases.push_back ({ "channels apart", fields, { 1, 0.25f, 2, 0.5f, 1, 0.125f } });
        // The cases already pushed hold their own copies of fields, so adding a section now
        // changes only the next one.
        fields.eqSections[0] = peaking (fs, 1500.0, 1.0, 6.0);
        fields.sectionCount = 1;
        cases.push_back ({ "crossover and EQ", fields, { 0.5f, 0.5f, 1, 1, 0.7f, 0.7f } });
    }
    expectMatchesScipy (cases);
}

TEST (LegacyToneCurve, BandGainsWaitForTheirDelay)
{
    LegacyToneCurveState state;
    TonalResponseCurve curve;

    // A new revision gives a curve at once; its gains wait 20 ms.
    ASSERT_TRUE (state.update (record (1, 20.0f, 0.5f), 1000.0, curve));
    EXPECT_TRUE (curve.valid);
    EXPECT_TRUE (curve.active);
    EXPECT_EQ (state.bandGains[0], 1.0f);
    EXPECT_EQ (state.legacyBandGainQueue.size(), 1u);

    // Nothing new and nothing due: no curve on this tick.
    curve.db[0] = 99.0f;
    EXPECT_FALSE (state.update (record (1, 20.0f, 0.5f), 1019.9, curve));
    EXPECT_EQ (curve.db[0], 99.0f);
    // Due now.
    EXPECT_TRUE (state.update (record (1, 20.0f, 0.5f), 1020.0, curve));
    EXPECT_EQ (state.bandGains[0], 0.5f);
    EXPECT_TRUE (state.legacyBandGainQueue.empty());
    EXPECT_FALSE (state.update (record (1, 20.0f, 0.5f), 1030.0, curve));

    // Negative and non-finite delays are due at once.
    std::uint64_t revision = 2;
    for (const float delay : { -5.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
    {
        // Revisions 2, 3 and 4 give gains 0.2, 0.3 and 0.4, so each pass must replace the gain of
        // the one before.
        const float gain = 0.1f * static_cast<float> (revision);
        ASSERT_TRUE (state.update (record (revision++, delay, gain), 1040.0, curve));
        EXPECT_EQ (state.bandGains[3], gain) << delay;
        EXPECT_TRUE (state.legacyBandGainQueue.empty()) << delay;
    }

    // A new tag empties the queue and puts the gains back to 1.
    ASSERT_TRUE (state.update (record (10, 50.0f, 0.25f), 1100.0, curve));
    EXPECT_EQ (state.legacyBandGainQueue.size(), 1u);
    // The revision stays at 10 and only the tag changes, one millisecond into a 50 ms wait. The
    // queued 0.25 is dropped, and the 0.4 applied earlier goes back to 1 without a new curve.
    EXPECT_FALSE (state.update (record (10, 50.0f, 0.25f, 2), 1101.0, curve));
    EXPECT_TRUE (state.legacyBandGainQueue.empty());
    EXPECT_EQ (state.bandGains[0], 1.0f);
}

TEST (LegacyToneCurve, TheQueueKeepsTheNewest600)
{
    LegacyToneCurveState state;
    TonalResponseCurve curve;
    for (std::uint64_t r = 1; r <= 700; ++r)
        ASSERT_TRUE (state.update (record (r, 1.0e6f, static_cast<float> (r)), static_cast<double> (r), curve));
    ASSERT_EQ (state.legacyBandGainQueue.size(), 600u);
    // 700 records less the limit of 600 drops the oldest 100, so revision 101 is now in front.
    EXPECT_EQ (state.legacyBandGainQueue.front().bandGains[0], 101.0f);
    EXPECT_EQ (state.legacyBandGainQueue.back().bandGains[0], 700.0f);
    // The last one due wins.
    EXPECT_TRUE (state.update (record (700, 1.0e6f, 700.0f), 1.0e6 + 650.0, curve));
    EXPECT_EQ (state.bandGains[0], 650.0f);
    EXPECT_EQ (state.legacyBandGainQueue.size(), 50u);
}

} // namespace legacy_tone_curve_test
