// The pairwise sum against numpy, the beat-synchronous lag curves and the meter decision on
// crafted feature matrices whose rows repeat with chosen periods.

#include "reference/analysis/MeterDetection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace meter_detection_test
{

namespace
{
using se::bar::Matrix;
using se::bar::MeterEstimate;
using se::bar::SecondaryFeatures;
using se::inference::Error;
using se::inference::ErrorCode;

/** The pairwise scheme written out once more, for lengths beyond numpy's blocks. */
float transcribedSum (const float* v, std::size_t n)
{
    // Adding any value to -0.0f gives that value unchanged, even when it is -0.0f itself, while a
    // start of +0.0f would turn a sum of negative zeros positive. An empty range therefore returns
    // -0.0f.
    if (n < 8)
    {
        float s = -0.0f;
        for (std::size_t i = 0; i < n; ++i)
            s += v[i];
        return s;
    }
    if (n <= 128)
    {
        // Eight running sums take every eighth value each. For n = 20 they cover the first 16
        // values, and the last four are added one by one to the combined total.
        float r[8] = { v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7] };
        std::size_t i = 8;
        for (; i + 8 <= n; i += 8)
            for (std::size_t j = 0; j < 8; ++j)
                r[j] += v[i + j];
        // Float addition is not associative, so this pairing is part of the scheme: another
        // grouping may change the last bit, and the callers compare bits.
        float s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            s += v[i];
        return s;
    }
    // The first part is half the length rounded down to a multiple of 8, so its blocks stay whole.
    // For n = 12345 that is 771 * 8 = 6168, which leaves 6177 for the second part.
    const std::size_t m = n / 16 * 8;
    return transcribedSum (v, m) + transcribedSum (v + m, n - m);
}

TEST (PairwiseSum, MatchesNumpyFloat32SumForEveryLengthUpTo4097)
{
    // numpy writes 4097 random float32 values and the float32 sum of every prefix, in hex.
    const char* script = "import numpy as np\n"
                         "a = np.random.default_rng(7).standard_normal(4097).astype(np.float32) * np.float32(100)\n"
                         "print(' '.join(float(x).hex() for x in a))\n"
                         "print(' '.join(float(a[:n].sum()).hex() for n in range(1, 4098)))\n";
    // The shell gets the script inside double quotes, so the script itself may quote with single
    // quotes only.
    const std::string command = std::string ("/usr/bin/python3 -c \"") + script + "\"";
    FILE* pipe = popen (command.c_str(), "r");
    ASSERT_NE (pipe, nullptr);
    std::string text;
    char buffer[65536];
    for (std::size_t got; (got = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0;)
        text.append (buffer, got);
    pclose (pipe);
    // The first newline separates the values from the prefix sums. An interpreter that fails
    // prints no such line, which is how a failed run is noticed here.
    const auto newline = text.find ('\n');
    ASSERT_NE (newline, std::string::npos) << "/usr/bin/python3 with numpy is needed (scripts/install-deps)";

    const auto parse = [] (const std::string& line) {
        std::vector<float> values;
        const char* p = line.c_str();
        // strtod reads hex floats and skips leading blanks. Where no number is left it sets end to
        // p, and that ends the loop.
        for (char* end = nullptr;; p = end)
        {
            const double v = std::strtod (p, &end);
            if (end == p)
                break;
            // The narrowing loses nothing, because Python printed float32 values that had been
            // widened to double.
            values.push_back (static_cast<float> (v));
        }
        return values;
    };
    const auto data = parse (text.substr (0, newline));
    const auto sums = parse (text.substr (newline + 1));
    ASSERT_EQ (data.size(), 4097u);
    ASSERT_EQ (sums.size(), 4097u);
    for (std::size_t n = 1; n <= 4097; ++n)
    {
        const float ours = se::bar::detail::pairwiseSum (data.data(), n);
        // Comparing bit patterns allows no tolerance and also tells -0.0f from +0.0f. The sum of
        // the first n values sits at index n - 1, since the script starts at length 1.
        ASSERT_EQ (std::bit_cast<std::uint32_t> (ours), std::bit_cast<std::uint32_t> (sums[n - 1])) << "length " << n;
    }
}

TEST (PairwiseSum, FollowsTheSchemeBeyondNumpysBlocksAndStartsFromNegativeZero)
{
    std::mt19937 random (3);
    std::uniform_real_distribution<float> value (-1000.0f, 1000.0f);
    std::vector<float> data (20000);
    for (float& v : data)
        v = value (random);
    // Each of these lengths is split more than once: 8193 gives 4096 and 4097, and both parts are
    // still far above the 128 values summed without recursion.
    for (const std::size_t n : { 8193u, 9000u, 12345u, 16384u, 20000u })
        EXPECT_EQ (std::bit_cast<std::uint32_t> (se::bar::detail::pairwiseSum (data.data(), n)),
                   std::bit_cast<std::uint32_t> (transcribedSum (data.data(), n)));
    const float empty = se::bar::detail::pairwiseSum (nullptr, 0);
    EXPECT_EQ (empty, 0.0f);
    // The comparison above treats -0.0f and 0.0f as equal, so the sign needs its own check.
    EXPECT_TRUE (std::signbit (empty));
}

/** Beat h in frame h (a quarter frame in), so every beat-synchronous row is one frame. */
std::vector<double> frameBeats (std::size_t count)
{
    // The quarter keeps each time clear of a frame's edge, so rounding in the seconds cannot move
    // a beat into the frame before. Beat 4 lies at 4.25 * 512 / 22050, about 0.0987 s.
    std::vector<double> beats;
    for (std::size_t h = 0; h < count; ++h)
        beats.push_back ((static_cast<double> (h) + 0.25) * 512.0 / 22050.0);
    return beats;
}

/** Frames whose row is a unit vector repeating every `period` frames, 16 columns. */
Matrix periodic (std::size_t frames, int period)
{
    Matrix m;
    m.rows = frames;
    m.cols = 16;
    m.data.assign (frames * 16, 0.0f);
    // Two rows have a dot product of 1 when their distance is a multiple of the period and 0
    // otherwise, which gives the lag curves clear peaks. With period 4, row 5 has its one in
    // column 1. The period may not exceed the 16 columns, or the write would land in another row
    // or past the end.
    for (std::size_t f = 0; f < frames; ++f)
        m.data[f * 16 + f % static_cast<std::size_t> (period)] = 1.0f;
    return m;
}

/** Three families with the given periods and an accent envelope frame by frame. */
SecondaryFeatures crafted (std::size_t beats, std::array<int, 3> periods, std::vector<float> envelope)
{
    // The extra row keeps the last beat, in frame beats - 1, off the matrix's final row. The
    // periods come in the order MFCC, chroma, mel.
    SecondaryFeatures f;
    f.mfcc = periodic (beats + 1, periods[0]);
    f.chroma = periodic (beats + 1, periods[1]);
    f.melDb = periodic (beats + 1, periods[2]);
    f.onsetStrength = std::move (envelope);
    return f;
}

/** An accent of `high` on every `period`-th frame, `low` elsewhere, plus a small uneven ripple. */
std::vector<float> accents (std::size_t frames, int period, float high, float low, bool ripple = true)
{
    // The ripple runs through 0, 0.02, 0.04, 0.01 and 0.03 every five frames. That is small
    // against the accents, yet it gives groups of 4 some spread, without which their F would
    // divide by zero.
    std::vector<float> e (frames);
    for (std::size_t f = 0; f < frames; ++f)
        e[f] = (f % static_cast<std::size_t> (period) == 0 ? high : low)
             + (ripple ? 0.01f * static_cast<float> ((f * 7) % 5) : 0.0f);
    return e;
}

/** The one-way analysis of variance F in double, groups by index mod `lag`. */
double referenceF (const std::vector<float>& values, int lag)
{
    // The lag must be at least 2 and below the number of values: one group leaves no degree of
    // freedom between groups, and as many groups as values leave none within them.
    const auto n = values.size();
    double grand = 0.0;
    for (const float v : values)
        grand += v;
    grand /= static_cast<double> (n);
    double between = 0.0;
    double within = 0.0;
    for (int g = 0; g < lag; ++g)
    {
        // Group sizes may differ by one, so each is counted and used as a weight. Ten values at
        // lag 4 make groups of 3, 3, 2 and 2.
        double mean = 0.0;
        std::size_t size = 0;
        for (std::size_t i = static_cast<std::size_t> (g); i < n; i += static_cast<std::size_t> (lag), ++size)
            mean += values[i];
        mean /= static_cast<double> (size);
        between += static_cast<double> (size) * (mean - grand) * (mean - grand);
        for (std::size_t i = static_cast<std::size_t> (g); i < n; i += static_cast<std::size_t> (lag))
            within += (values[i] - mean) * (values[i] - mean);
    }
    // Each sum of squares is divided by its degrees of freedom. For 32 values at lag 4 these are 3
    // between the groups and 28 within them.
    return (between / (lag - 1)) / (within / static_cast<double> (n - static_cast<std::size_t> (lag)));
}

TEST (MeterDetection, NeedsTwelveBeatsAndLeavesLongLagsUnset)
{
    const auto f = crafted (12, { 4, 4, 4 }, accents (13, 4, 1.0f, 0.2f));
    // Both calls share the same 13-frame features, so the number of beats alone decides. FAIL
    // turns a normal return into a failure.
    try
    {
        (void) se::bar::detectMeter (f, frameBeats (11), true, {});
        FAIL();
    }
    catch (const Error& e)
    {
        EXPECT_EQ (e.code, ErrorCode::insufficientBeats);
        EXPECT_STREQ (e.what(), "At least 12 detected beats are required for meter analysis");
    }
    const MeterEstimate m = se::bar::detectMeter (f, frameBeats (12), true, {});
    // Twelve beats bound eleven rows, so from lag 11 on there is no pair of rows to compare. Index
    // lag - 1 holds a lag, which makes index 3 below lag 4.
    for (int lag = 11; lag <= 16; ++lag)
        EXPECT_EQ (m.lagCurves[0][static_cast<std::size_t> (lag - 1)], -std::numeric_limits<double>::infinity());
    EXPECT_EQ (m.lagCurves[0][3], 1.0);
    EXPECT_EQ (m.meter, 4);
}

// One table row: the inputs to crafted, accents and detectMeter, then the expected estimate. The
// decision is matched by its two ends because measured F values are printed between them.
struct MeterCase
{
    const char* name;
    std::size_t beats;
    std::array<int, 3> periods;
    int accentPeriod;
    bool ripple;
    bool snap;
    int meter;
    // The choice before snapping. It differs from the final meter in the "snapped" case, where 8
    // becomes 4.
    int unsnapped;
    const char* agreement;
    const char* decisionStart; // the decision begins with this
    const char* decisionEnd;   // and ends with this
};

TEST (MeterDetection, ExplainsEachDecision)
{
    // The "none" case settles on MFCC's 5 although the other two families say 7, so this fallback
    // is no majority vote. "snapped" and "unsnapped" share their input and differ in the snap
    // flag, which shows that the flag alone turns 8 into 4.
    const MeterCase cases[] = {
        { "agree", 40, { 4, 4, 4 }, 4, true, true, 4, 4, "all 3 features agree on 4", "ACF direct via MFCC, accents not consulted", "" },
        { "none", 40, { 5, 7, 7 }, 4, true, true, 5, 5, "features split 5/7, none in (3, 4, 6, 8, 12)", "ACF direct via MFCC, accents not consulted", "" },
        { "split", 48, { 4, 4, 6 }, 4, true, true, 4, 4, "features split 4/6, involving 4,6", "accent [strong F=", "x] over MFCC's 4" },
        { "unfoldable", 40, { 4, 4, 16 }, 4, true, true, 4, 4,
          "features split 4/16, involving 4 (fewer than two foldable contenders)", "ACF direct via MFCC, accents not consulted", "" },
        { "snapped", 64, { 8, 4, 4 }, 8, true, true, 4, 8, "features split 4/8, involving 4,8", "accent [strong F=", "x] over MFCC's 8 [snapped 8->4]" },
        { "unsnapped", 64, { 8, 4, 4 }, 8, true, false, 8, 8, "features split 4/8, involving 4,8", "accent [strong F=", "x] over MFCC's 8" },
        // Without the ripple the groups of 4 have no spread: only lag 6 gives an F.
        { "single", 48, { 4, 4, 6 }, 4, false, true, 6, 6, "features split 4/6, involving 4,6", "accent [", ", margin infx] over MFCC's 4" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto f = crafted (c.beats, c.periods, accents (c.beats + 1, c.accentPeriod, 1.0f, 0.2f, c.ripple));
        const auto beats = frameBeats (c.beats);
        const MeterEstimate m = se::bar::detectMeter (f, beats, c.snap, {});
        EXPECT_EQ (m.meter, c.meter);
        EXPECT_EQ (m.unsnappedMeter, c.unsnapped);
        EXPECT_EQ (m.agreement, c.agreement);
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test.
        EXPECT_EQ (m.decision.rfind (c.decisionStart, 0), 0u) << m.decision;
        const std::string end = c.decisionEnd;
        // The size check comes first because the unsigned subtraction would wrap for a decision
        // shorter than the expected end.
        EXPECT_TRUE (m.decision.size() >= end.size() && m.decision.compare (m.decision.size() - end.size(), end.size(), end) == 0)
            << m.decision;
        EXPECT_EQ (m.accentsConsulted, ! m.accentF.empty());
        // The reference works on the estimate's own beat accents, so it checks the F computation
        // apart from how the accents were gathered. The tolerance is relative, as F can be large.
        for (const auto& [lag, value] : m.accentF)
            EXPECT_NEAR (value, referenceF (m.beatAccents, lag), 1e-4 * std::abs (value)) << "lag " << lag;
        if (m.accentsConsulted)
        {
            // The best F belongs to the lag chosen before snapping: in the "snapped" case it is
            // the F of 8, although the reported meter is 4.
            EXPECT_EQ (m.bestF, m.accentF.at (m.unsnappedMeter));
            // A margin compares two F values. With one, the field is NaN even though the decision
            // text prints "inf".
            EXPECT_EQ (std::isnan (m.margin), m.accentF.size() < 2);
        }
    }
}

TEST (MeterDetection, AFlatEnvelopeGivesTheLagDecisionAndAnEmptyOneFails)
{
    // The periods 4, 4 and 6 would normally bring in the accents, but an envelope of zeros has no
    // variance and yields no F, so MFCC's lag stands.
    auto f = crafted (48, { 4, 4, 6 }, std::vector<float> (49, 0.0f));
    const MeterEstimate m = se::bar::detectMeter (f, frameBeats (48), true, {});
    EXPECT_TRUE (m.accentF.empty());
    EXPECT_FALSE (m.accentsConsulted);
    EXPECT_EQ (m.decision, "ACF direct via MFCC, accents not consulted");
    EXPECT_EQ (m.meter, 4);
    // A NaN would fail this comparison too, so dividing by the envelope's zero maximum would be
    // noticed.
    for (const float a : m.beatAccents)
        EXPECT_EQ (a, 0.0f);

    // An envelope without samples is an error, unlike the silent one above.
    f.onsetStrength.clear();
    try
    {
        (void) se::bar::detectMeter (f, frameBeats (48), true, {});
        FAIL();
    }
    catch (const Error& e)
    {
        EXPECT_EQ (e.code, ErrorCode::invalidInput);
        EXPECT_STREQ (e.what(), "Onset envelope is empty");
    }
}

TEST (MeterDetection, BeatSynchronousRowsAverageAtLeastOneFrameAndHaveUnitLength)
{
    Matrix m;
    m.rows = 4;
    m.cols = 2;
    m.data = { 3.0f, 4.0f, 0.0f, 2.0f, 6.0f, 8.0f, 1.0f, 1.0f };
    const double frame = 512.0 / 22050.0;
    // Two beats inside frame 0, then frames 0..1 and 2..3 (the last beat clamps to the last frame).
    const Matrix rows = se::bar::beatSynchronousFeatures (m, { 0.1 * frame, 0.2 * frame, 2.5 * frame, 99.0 }, {});
    // Each pair of neighbouring beats bounds one row, so four beats give three. The first pair
    // falls in one frame and still takes that frame: (3, 4) / 5 = (0.6, 0.8).
    ASSERT_EQ (rows.rows, 3u);
    EXPECT_FLOAT_EQ (rows.data[0], 0.6f);
    EXPECT_FLOAT_EQ (rows.data[1], 0.8f);
    // Frames 0 and 1 average to (1.5, 3), and scaling to unit length gives about 0.447 for the
    // first column.
    EXPECT_FLOAT_EQ (rows.data[2], 1.5f / std::sqrt (1.5f * 1.5f + 3.0f * 3.0f));
    EXPECT_FLOAT_EQ (rows.data[4], 0.6f); // frame 2 alone: the last beat's frame is clamped to 3
    // A single beat bounds no interval, so the result has no rows and no error is raised.
    EXPECT_EQ (se::bar::beatSynchronousFeatures (m, { 0.5 }, {}).rows, 0u);

    // Seven values cannot fill four rows of two, and this mismatch must throw.
    m.data.pop_back();
    EXPECT_THROW ((void) se::bar::beatSynchronousFeatures (m, { 0.0, 1.0 }, {}), Error);
}

TEST (MeterDetection, TheFirstMaximumWinsAndANotANumberWinsAtOnce)
{
    // The NaN at index 1 beats the larger 3.0 after it, as in numpy's argmax. The temporary vector
    // lives until the whole expression ends, so its pointer stays valid during the call.
    EXPECT_EQ (se::bar::detail::firstMaximum (std::vector<double> { 1.0, std::nan (""), 3.0 }.data(), 3), 1u);
    EXPECT_EQ (se::bar::detail::firstMaximum (std::vector<double> { 2.0, 3.0, 3.0 }.data(), 3), 1u);
}
TEST (MeterDetection, AnFOfExactlyOneIsStrong)
{
    // Small integers over their maximum keep every sum exact: between / 3 and within / 28 are both
    // 7.28125 for the groups of 4 (found by a search in exact fractions), and lag 8 gives 0.56.
    const std::vector<float> values { 6, 2, 6, 2, 2, 1, 7, 5, 7, 1, 7, 2, 6, 0, 6, 0,
                                      5, 7, 0, 6, 2, 4, 0, 7, 2, 1, 1, 8, 6, 2, 4, 0, 0 };
    // Periods 8, 4 and 4 make the families disagree, so the accents are consulted. Snapping is off
    // below, so that the 4 is the accents' own choice over MFCC's 8.
    const auto f = crafted (32, { 8, 4, 4 }, values);
    const MeterEstimate m = se::bar::detectMeter (f, frameBeats (32), false, {});
    // Exact equality is intended: the value sits right on the limit, and the decision must still
    // call it strong. The margin is the best F over the second, 1 / 0.555 = 1.80.
    EXPECT_EQ (m.bestF, 1.0);
    EXPECT_EQ (m.meter, 4);
    EXPECT_EQ (m.decision.rfind ("accent [strong F=1.00, margin 1.80x] over MFCC's 8", 0), 0u) << m.decision;
    EXPECT_NEAR (m.accentF.at (8), referenceF (m.beatAccents, 8), 1e-6);
}
} // namespace

} // namespace meter_detection_test
