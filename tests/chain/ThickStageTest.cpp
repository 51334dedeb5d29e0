/*
 * Compares ThickStage with independent models of the same maths: two Python transcriptions, a
 * double-precision C++ formula, and other instances of the stage itself. Signals go through a
 * StageRig, which cuts them into blocks, runs the stage and collects the output; the tests then
 * compare samples, levels or the stage's own smoothers and crossovers. A rig keeps its state from
 * one run to the next, which some tests rely on and others avoid by building a new rig per case.
 * Calling resetSaturationToneStage before a run decides where the tone smoother starts.
 */
#include "chain/ThickStage.h"
#include "dsp/filters/SpecWrapper.h"
#include "tests/chain/SaturationTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

namespace thick_stage_test
{

namespace
{
using namespace t2test::saturation;
using Tessel2::ThickColourList;
using Tessel2::ThickStage;

/** A Thick stage on its own spec, run block by block over whole signals. */
struct StageRig
{
    std::shared_ptr<core::SpecWrapper> spec;
    std::unique_ptr<ThickStage> stage;
    int blockLength;
    core::dsp::DspBuffer buffer;

    // The spec is prepared before the stage is built on it, and the stage is prepared before its
    // reset. The reset puts the tone at the neutral 0.5, so a run with another tone begins with a
    // tone ramp unless the test resets to that tone itself. channels also sizes the buffer and is
    // thus the upper limit for the signals passed to run.
    StageRig (double rate, int block, int channels = 2) : blockLength (block)
    {
        spec = std::make_shared<core::SpecWrapper> (block, channels, rate);
        spec->prepare (block, channels, true, rate);
        stage = std::make_unique<ThickStage> (spec);
        stage->prepare (block);
        stage->resetSaturationToneStage (0.5f);
        buffer.setSize (channels, block);
    }

    // Continues from the state the previous call left, so a signal can be split over several
    // calls. input needs at least one channel, and the first one sets the length for all.
    Signals run (const Signals& input, const ThickStage::Parameters& p)
    {
        const int channels = static_cast<int> (input.size());
        Signals output (input.size(), std::vector<float> (input[0].size(), 0.0f));
        const auto view = buffer.getChannelRange (0, channels);
        // Only whole blocks are processed; a remainder stays at zero in the output. With a block
        // of 64, 100 samples would give 64 processed ones and 36 zeros, so the tests use lengths
        // that are multiples of the block.
        for (std::size_t start = 0; start + static_cast<std::size_t> (blockLength) <= input[0].size(); start += static_cast<std::size_t> (blockLength))
        {
            for (int c = 0; c < channels; ++c)
                std::copy_n (input[static_cast<std::size_t> (c)].data() + start, blockLength, view.getWritePointer (c));
            stage->process (view, p, {});
            for (int c = 0; c < channels; ++c)
                std::copy_n (view.getReadPointer (c), blockLength, output[static_cast<std::size_t> (c)].data() + start);
        }
        return output;
    }
};

// The default tone of 0.5 is the neutral point, where focusFor gives s = 0 and toneCompensationDb
// gives 0, so a test that keeps it sees the colours alone.
ThickStage::Parameters thickParameters (float mood, float drive, float tone = 0.5f, bool smooth = false)
{
    ThickStage::Parameters p;
    p.mood = mood;
    p.drive = drive;
    p.tone = tone;
    p.on = true;
    p.smooth = smooth;
    return p;
}

//==============================================================================
// The colour list, transcribed in single precision.
constexpr const char* colourListScript = R"(
import numpy as np
f = np.float32
stage_of = [1, 0, 2, 3]
def clamp01(v):
    return f(min(max(v, f(0)), f(1)))
for n in range(201):
    mood = f(n * 0.005)
    pos = clamp01(mood)
    if pos >= f(1):
        pos = f(0)
    pos = f(pos * f(4))
    i = min(max(int(np.floor(pos)), 0), 3)
    j = (i + 1) % 4
    fr = clamp01(f(pos - f(i)))
    a, b = stage_of[i], stage_of[j]
    if i == 1:
        keep = max(f(0.1) * fr, f(1) - fr)
        entries = [(0, keep), (2, f(1) - keep)]
    elif i == 2 and fr < f(0.1):
        entries = [(2, f(0.9)), (3, fr), (0, f(0.1) - fr)]
    elif i == 2:
        keep = max(f(0.1) * fr, f(1) - fr)
        entries = [(2, keep), (3, f(1) - keep)]
    elif i == 3 and fr < f(0.1):
        entries = [(3, f(0.9)), (1, fr), (2, f(0.1) - fr)]
    else:
        entries = [(a, f(1) - fr), (b, fr)]
    print(' '.join('%d:%.9g' % (s, w) for s, w in entries if w > f(1e-4)))
)";

// The script prints one line per mood, made of stage:weight pairs, and drops weights up to 1e-4.
// Comparing the count as well as the weights therefore also checks that the stage drops the same
// negligible entries. For mood 0.55 the position is 2.2, so entry 2 keeps 0.8 and entry 3 gets
// 0.2.
TEST (ThickStage, ColourListMatchesItsTranscriptionOverTheWholeMoodRange)
{
    const auto result = runPython (colourListScript);
    ASSERT_TRUE (result.ok) << result.output;
    std::istringstream lines (result.output);
    std::string line;
    int n = 0;
    for (; std::getline (lines, line); ++n)
    {
        // The same double product, rounded once to single precision, as f(n * 0.005) in the
        // script. Adding up a float step would drift and could put the two sides on different
        // sides of a branch at the segment edges.
        const float mood = static_cast<float> (n * 0.005);
        const auto list = ThickStage::colourList (mood);
        // Starts at zero so that a stage missing from the line must also report a weight of zero.
        std::array<float, 4> expected {};
        int expectedCount = 0;
        std::istringstream entries (line);
        std::string entry;
        while (entries >> entry)
        {
            const auto colon = entry.find (':');
            expected[static_cast<std::size_t> (std::stoi (entry.substr (0, colon)))] = std::stof (entry.substr (colon + 1));
            ++expectedCount;
        }
        EXPECT_EQ (list.count, expectedCount) << "mood " << mood;
        for (int s = 0; s < 4; ++s)
            EXPECT_NEAR (list.weightOf (s), expected[static_cast<std::size_t> (s)], 1.0e-6f) << "mood " << mood << " stage " << s;
    }
    // Without this check, a script that printed too little, or nothing, would pass because the
    // loop ran fewer times.
    EXPECT_EQ (n, 201);
}

TEST (ThickStage, ColourListHoldsTheNamedColoursAndTheirBlends)
{
    struct Case
    {
        float mood;
        std::vector<std::pair<int, float>> entries;
    };
    // The mood is multiplied by 4; the whole part picks the segment and the fraction blends. 0.125
    // gives position 0.5, half dense and half pure. 0.5 gives position 2 with fraction 0, where
    // raise is held at 0.9 and pure fills the remaining 0.1, while the zero weight of juice is
    // dropped, leaving two entries. 1.0 wraps round to the start, so it equals 0.
    const std::vector<Case> cases {
        { 0.0f, { { ThickColourList::dense, 1.0f } } },
        { 1.0f, { { ThickColourList::dense, 1.0f } } },
        { 0.125f, { { ThickColourList::dense, 0.5f }, { ThickColourList::pure, 0.5f } } },
        { 0.25f, { { ThickColourList::pure, 1.0f } } },
        { 0.5f, { { ThickColourList::raise, 0.9f }, { ThickColourList::pure, 0.1f } } },
        { 0.55f, { { ThickColourList::raise, 0.8f }, { ThickColourList::juice, 0.2f } } },
        { 0.75f, { { ThickColourList::juice, 0.9f }, { ThickColourList::raise, 0.1f } } },
    };
    for (const auto& c : cases)
    {
        const auto list = ThickStage::colourList (c.mood);
        EXPECT_EQ (list.count, static_cast<int> (c.entries.size())) << "mood " << c.mood;
        for (const auto& [stage, weight] : c.entries)
            EXPECT_NEAR (list.weightOf (stage), weight, 1.0e-6f) << "mood " << c.mood << " stage " << stage;
    }
}

//==============================================================================
// The focus bands: the pre focus (f0 .. f1) and post focus (f2 .. f3) of a tone value.
struct FocusFormula
{
    // The edges are in Hz. s is 0 at the centre tone and reaches 1 once the tone is 0.03 or more
    // away from it.
    double f0, f1, f2, f3, s;
};

// Two separate movements make up the bands. Above 0.53, p rises and lifts the lower edges f0 and
// f2; below 0.47, q falls and lowers the upper edges f1 and f3. Between them p is 0 and q is 1, so
// the edges stand still. For tone 1, p = 0.42 / 0.47 = 0.894, which gives fb = 4229 Hz and f0 =
// 4229 / sqrt (8) = 1495 Hz.
FocusFormula focusFormula (double u)
{
    const double p = u < 0.53 ? 0.0 : std::clamp (0.42 * std::min (1.0, (u - 0.53) / 0.47) / 0.47, 0.0, 1.0);
    const double q = (0.1 + 0.37 * std::min (1.0, u / 0.47)) / 0.47;
    const double fa = q < 0.0 ? 100.0 : q > 1.0 ? 30000.0 : 100.0 * std::pow (300.0, q);
    const double fb = 20.0 * std::pow (400.0, p);
    // Needed at both ends: with p = 0, f0 would be 20 / sqrt (8) = 7 Hz and becomes 20; with q =
    // 1, f3 would be about 84850 Hz and becomes 20000.
    const auto band = [] (double hz) { return std::clamp (hz, 20.0, 20000.0); };
    // A smoothstep over a distance of 0.03 from the centre. At 0.515, c is 0.5 and s is (3 - 1) *
    // 0.25 = 0.5.
    const double c = std::min (std::abs (u - 0.5) / 0.03, 1.0);
    return { band (fb / std::sqrt (8.0)), band (fa), band (20.0 * std::pow (600.0, p)), band (std::sqrt (8.0) * fa), (3.0 - 2.0 * c) * c * c };
}

TEST (ThickStage, FocusBandsFollowTheToneFormulas)
{
    for (int i = 0; i <= 100; ++i)
    {
        const double u = i / 100.0;
        const auto expected = focusFormula (u);
        const auto record = ThickStage::focusFor (static_cast<float> (u));
        // The tolerance for the edges is relative, since they span 20 to 20000 Hz and the stage's
        // record is compared with a double-precision model. s can be 0 and so gets an absolute
        // one.
        EXPECT_NEAR (record.f0, expected.f0, expected.f0 * 2.0e-5) << u;
        EXPECT_NEAR (record.f1, expected.f1, expected.f1 * 2.0e-5) << u;
        EXPECT_NEAR (record.f2, expected.f2, expected.f2 * 2.0e-5) << u;
        EXPECT_NEAR (record.f3, expected.f3, expected.f3 * 2.0e-5) << u;
        EXPECT_NEAR (record.s, expected.s, 2.0e-5) << u;
    }

    // Literal values for both extremes, which do not depend on focusFormula: a mistake made alike
    // in the formula and in the stage would still show here.
    const auto bright = ThickStage::focusFor (1.0f);
    EXPECT_NEAR (bright.f0, 1495.0f, 1.0f);
    EXPECT_EQ (bright.f1, 20000.0f);
    EXPECT_NEAR (bright.f2, 6076.0f, 1.0f);
    EXPECT_EQ (bright.f3, 20000.0f);
    EXPECT_EQ (bright.s, 1.0f);

    const auto dark = ThickStage::focusFor (0.0f);
    EXPECT_EQ (dark.f0, 20.0f);
    EXPECT_NEAR (dark.f1, 337.0f, 1.0f);
    EXPECT_EQ (dark.f2, 20.0f);
    EXPECT_NEAR (dark.f3, 952.0f, 1.0f);

    EXPECT_EQ (ThickStage::focusFor (0.5f).s, 0.0f);
}

TEST (ThickStage, ToneAwayFromTheCentreRaisesTheDriveAndCompensatesTheLevel)
{
    // Up to 20 points of drive at a tone extreme: drive d there is drive d + min (d, 20) at the
    // centre, so 20 points from a drive of 20 on.
    for (float d : { 0.0f, 10.0f, 20.0f, 35.0f, 80.0f })
    {
        // A drive of 10 is compared with 20 at the centre and 35 with 55. The largest pair, 80
        // with 100, stays within the range, so the upper limit of the drive does not hide a
        // difference.
        const float centre = d + std::min (d, 20.0f);
        EXPECT_FLOAT_EQ (ThickStage::driveTarget (d, 1.0f, true), ThickStage::driveTarget (centre, 0.5f, true)) << d;
        EXPECT_FLOAT_EQ (ThickStage::driveTarget (d, 0.0f, true), ThickStage::driveTarget (centre, 0.5f, true)) << d;
    }
    // Halfway to an extreme, half of that.
    EXPECT_FLOAT_EQ (ThickStage::driveTarget (50.0f, 0.75f, true), ThickStage::driveTarget (60.0f, 0.5f, true));
    // Full drive means an amount of 0.45, from 100 * 0.5 / 100 * 0.9, the same arithmetic as du in
    // antiAliasedScript.
    EXPECT_NEAR (ThickStage::driveTarget (100.0f, 0.5f, true), 0.45f, 1.0e-7f);
    EXPECT_EQ (ThickStage::driveTarget (100.0f, 1.0f, false), 0.0f);

    // The compensation is not symmetric: the bright extreme gives 1.875 dB and the dark one 1.125
    // dB, unlike the drive, which rises equally on both sides.
    EXPECT_FLOAT_EQ (ThickStage::toneCompensationDb (100.0f, 1.0f, true), 1.875f);
    EXPECT_FLOAT_EQ (ThickStage::toneCompensationDb (100.0f, 0.0f, true), 1.125f);
    EXPECT_EQ (ThickStage::toneCompensationDb (100.0f, 0.5f, true), 0.0f);
    EXPECT_EQ (ThickStage::toneCompensationDb (100.0f, 1.0f, false), 0.0f);
}

TEST (ThickStage, TheStageTunesBothFocusCrossoversToTheBandsOfTheTone)
{
    StageRig rig (192000.0, 256);
    const Signals input { noise (256, 1, 0.5f), noise (256, 2, 0.5f) };
    for (float tone : { 1.0f, 0.0f, 0.7f })
    {
        // A single block of 256 samples is run, far too short for a ramp to finish, so without
        // this reset the crossovers would be tuned to a tone still on its way from its previous
        // value.
        rig.stage->resetSaturationToneStage (tone); // the tone smoother starts at the tone
        rig.run (input, thickParameters (0.3f, 60.0f, tone));
        const auto expected = focusFormula (tone);
        EXPECT_NEAR (rig.stage->thickToneCrossovers[ThickStage::preFocus].getLowHz(), expected.f0, expected.f0 * 2.0e-5) << tone;
        EXPECT_NEAR (rig.stage->thickToneCrossovers[ThickStage::preFocus].getHighHz(), expected.f1, expected.f1 * 2.0e-5) << tone;
        EXPECT_NEAR (rig.stage->thickToneCrossovers[ThickStage::postFocus].getLowHz(), expected.f2, expected.f2 * 2.0e-5) << tone;
        EXPECT_NEAR (rig.stage->thickToneCrossovers[ThickStage::postFocus].getHighHz(), expected.f3, expected.f3 * 2.0e-5) << tone;
    }
}

//==============================================================================
// The anti-aliased sum, transcribed in double precision from the stage's formulas: arguments
// input file (two interleaved channels), output file, mood, drive. With tone 0.5 (no focus, no
// compensation) and the smooth ramp at 1 the output is x[n - 2] + (Q[n] + Q[n - 1]) / 2.
constexpr const char* antiAliasedScript = R"(
import sys
import numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64).reshape(-1, 2).T
mood, drive = float(sys.argv[3]), float(sys.argv[4])

# The block's drive amount once the ramp has settled (single precision, as the stage's target).
f = np.float32
du = float(f(f(min(drive, 100.0) * 0.5) / f(100) * f(0.90000004)))

# Colour list.
stage_of = [1, 0, 2, 3]
pos = min(max(mood, 0.0), 1.0)
pos = 0.0 if pos >= 1 else pos * 4
i = min(int(np.floor(pos)), 3); j = (i + 1) % 4; fr = min(max(pos - i, 0.0), 1.0)
if i == 1:
    keep = max(0.1 * fr, 1 - fr); entries = [(0, keep), (2, 1 - keep)]
elif i == 2 and fr < 0.1:
    entries = [(2, 0.9), (3, fr), (0, 0.1 - fr)]
elif i == 2:
    keep = max(0.1 * fr, 1 - fr); entries = [(2, keep), (3, 1 - keep)]
elif i == 3 and fr < 0.1:
    entries = [(3, 0.9), (1, fr), (2, 0.1 - fr)]
else:
    entries = [(stage_of[i], 1 - fr), (stage_of[j], fr)]
entries = [(s, w) for s, w in entries if w > 1e-4]

# Per-block values.
v = min(du, 1.0); L = np.log10(9 * v + 1); kc = min(du / 0.3, 3.0); k = 2.9999 * L + 0.0001
e = kc * (1.5 - 0.5 * kc) if kc <= 1 else kc
G1 = 10 ** (5 * e / 20); Gd = 10 ** (10 * e / 20)
z = min(max((v - 0.75) * 4, 0.0), 1.0); K = 50 * (0.25 + 0.75 * z ** 3)
P0, P1, P2, P3 = 1.5 + 0.01 * K, -0.02 * K, 0.01 * K - 0.5, (0.005 * K - 0.25) ** 2
m = min(v / 0.75, 1.0)
nz = min(max((v - 0.5) * 2, 0.0), 1.0); p = 1 - nz; knee = nz > 1e-4
T = 0.60255957
def kneeT(u):
    return np.where(u > T, T + 1 - np.exp(T - u), np.where(u < -T, -(T + 1 - np.exp(u + T)), u))
D = 10 ** (19.6 * min(kc / 2, 1) / 20)
Js = max(kneeT(D), 1e-6) / max(D, 1e-6)
eh = 1.35 * min(2 * v, 1.0)
cm = 10 ** (6 * nz ** 2 / 20)
cm = cm if nz > 1e-4 and cm > 1.0001 else 1.0
G0 = 10 ** (1.25 * nz / 20) / cm
cd = 0.985 / (k / np.sqrt(1 + k * k)); mixD = 0.823 * L * L
r0 = max((1 - m) + m * P0, 1e-6); Gr = 10 ** (1.75 * v / 20) / (r0 * G1)
q2 = min(2.0, du / 0.3); h = q2 * min(q2, 1.0)
g1 = 10 ** (-2 * h / 20); g2 = 10 ** (-1.15 * h / 20); g3 = 1.0

def Z(u):
    a, b = p, p + 1; c = 1 / max(1 - (1 - p) ** 3 / 3, 1e-6); d = (p + 2 / 3) * c
    w1 = u - a; w2 = u + a
    y = np.where(np.abs(u) <= a, u, np.where(u > a, a + w1 - w1 ** 3 / 3, -a + w2 - w2 ** 3 / 3))
    return np.where(u >= b, d, np.where(u <= -b, -d, c * y))

def contribution(s, u):
    if s == 0:
        pre = u + eh * u ** 3 if eh > 1e-4 else u
        y = Z(pre * cm) * G0 if knee else pre * G0
        return y - u
    if s == 1:
        u1 = k * Gd * u; w1 = cd * u1 / np.sqrt(1 + u1 * u1)
        y = (mixD * (w1 + 0.03 * w1 ** 2) + (1 - mixD) * Gd * u) / Gd
        return u - g1 * y
    if s == 2:
        a2 = np.abs(G1 * u)
        fa = np.where(a2 >= 1, 1.0, P0 * a2 + P1 * a2 ** 2 + P2 * a2 ** 3 - P3 * a2 ** 2 * (a2 - 1) ** 2)
        y = ((1 - m) * G1 * u + np.sign(u) * np.abs(m * fa)) * Gr
        return u - g2 * y
    y = kneeT(D * u) * (1 / max(kneeT(D), 1e-6)) * Js
    return u - g3 * y

# Nine nodes, the cubic Lagrange rows through positions 0..3 and the quadrature weights.
theta = np.arange(9) * np.pi / 8
t = 1.5 * (1 + np.cos(theta))
rows = np.array([-(t - 1) * (t - 2) * (t - 3) / 6, t * (t - 2) * (t - 3) / 2, -t * (t - 1) * (t - 3) / 2, t * (t - 1) * (t - 2) / 6])
cw = np.where((np.arange(9) == 0) | (np.arange(9) == 8), 0.5, 1.0)
aw = np.where(np.arange(9) % 2 == 0, 1.0349206349206348, 0.9650793650793651)
w = cw / 8 * (aw - 4 / 3 * np.cos(2 * theta) + 0.4 * np.cos(4 * theta) - 0.11428571428571427 * np.cos(6 * theta))

out = np.zeros_like(x)
for ch in range(2):
    s = x[ch]; n = len(s)
    padded = np.concatenate([np.zeros(3), s])
    hist = np.stack([padded[0:n], padded[1:n + 1], padded[2:n + 2], padded[3:n + 3]])  # x[n-3] .. x[n]
    nodes = rows.T @ hist  # 9 x n
    Q = np.zeros(n)
    for st, wt in entries:
        Q += wt * (w @ contribution(st, nodes))
    Qprev = np.concatenate([[0.0], Q[:-1]])
    dry = np.concatenate([[0.0, 0.0], s[:-2]])
    out[ch] = dry + 0.5 * (Q + Qprev)
out.T.astype(np.float32).tofile(sys.argv[2])
)";

// Each Q in the script integrates a cubic through the four samples x[n-3] to x[n], evaluated at
// nine nodes, and is therefore centred at n - 1.5. The mean of Q[n] and Q[n-1] is centred at n -
// 2, which is why the dry signal is delayed by exactly two samples: with another delay, dry and
// colours would no longer line up. A colour enters only as its difference from the input, so the
// dry part passes outside the quadrature.
TEST (ThickStage, AntiAliasedSumMatchesItsTranscriptionOnNoise)
{
    constexpr double rate = 48000.0;
    constexpr int block = 64;
    constexpr std::size_t length = 9600; // 200 ms: every ramp has settled after the first 50
    constexpr std::size_t settled = 4800;
    struct Case
    {
        float mood, drive;
    };
    // The first four moods sit on the points where a named colour dominates, the others on blends
    // between them. The drives fall on both sides of the script's kc = 1: 60 gives an amount of
    // 0.27 and kc = 0.9, 80 gives 0.36 and kc = 1.2, so both branches of e are compared.
    const std::vector<Case> cases { { 0.0f, 100.0f }, { 0.25f, 100.0f }, { 0.5f, 100.0f }, { 0.75f, 100.0f },
                                    { 0.125f, 60.0f }, { 0.6f, 80.0f },  { 0.9f, 100.0f }, { 0.3f, 30.0f } };
    const t2test::TemporaryFolder folder;
    for (const auto& c : cases)
    {
        // A new rig per case, so that the ramps start alike and no history of the previous case
        // gets into the result.
        StageRig rig (rate, block);
        const Signals input { noise (length, 11, 0.95f), noise (length, 12, 0.95f) };
        // Neutral tone and smooth on are what the script assumes; it models neither the focus
        // bands nor a ramp in progress.
        const auto output = rig.run (input, thickParameters (c.mood, c.drive, 0.5f, true));

        // Left and right alternate, sample by sample, because the script reshapes the file into
        // pairs. The result comes back in the same order, hence expected[2 * i + ch] below.
        std::vector<float> interleaved;
        for (std::size_t i = 0; i < length; ++i)
            for (const auto& channel : input)
                interleaved.push_back (channel[i]);
        writeFloats (folder.path() / "in.f32", interleaved);
        const auto result = runPython (antiAliasedScript, { (folder.path() / "in.f32").string(), (folder.path() / "out.f32").string(),
                                                            juce::String (c.mood, 6), juce::String (c.drive, 6) });
        ASSERT_TRUE (result.ok) << result.output;
        const auto expected = readFloats (folder.path() / "out.f32", 2 * length);

        float worst = 0.0f, residual = 0.0f;
        for (std::size_t i = settled; i < length; ++i)
            for (std::size_t ch = 0; ch < 2; ++ch)
            {
                worst = std::max (worst, std::abs (output[ch][i] - expected[2 * i + ch]));
                // Subtracting the input from two samples earlier removes the dry part and leaves
                // what the colours add. The index is valid because the loop starts at settled.
                residual = std::max (residual, std::abs (output[ch][i] - input[ch][i - 2]));
            }
        EXPECT_LT (worst, 1.0e-5f) << "mood " << c.mood << " drive " << c.drive;
        EXPECT_GT (residual, 0.01f) << "the colours add something"; // not a pass-through by accident
    }
}

TEST (ThickStage, LowSineThroughTheAntiAliasedPathMatchesThePlainSumPath)
{
    for (const double rate : { 48000.0, 192000.0 })
        for (const float mood : { 0.0f, 0.25f, 0.5f, 0.75f, 0.4f })
        {
            // At fs / 100: the quadrature's own smoothing (its kernel and the mean of two Q) lowers a
            // colour's residual at fs / 50 by 0.013 to 0.025 dB of the output in the transcription.
            constexpr std::size_t length = 19200;
            // One period is 100 samples at either rate, so the 9600 samples measured below hold 96
            // whole periods. The energy then does not depend on the phase, and the delay of the
            // anti-aliased path does not disturb the comparison with the plain one.
            const Signals input { sine (length, rate, rate / 100.0, 0.9f), sine (length, rate, rate / 100.0, 0.6f, 1.0) };
            StageRig plain (rate, 64), smoothed (rate, 64);
            const auto a = plain.run (input, thickParameters (mood, 100.0f, 0.5f, false));
            const auto b = smoothed.run (input, thickParameters (mood, 100.0f, 0.5f, true));
            // From 50 ms on (the 25 ms ramp, the drive's 20 ms): the levels agree within 0.01 dB.
            for (std::size_t ch = 0; ch < 2; ++ch)
            {
                double ea = 0.0, eb = 0.0;
                // Half the length is 9600 samples: 200 ms at 48 kHz but just 50 ms at 192 kHz, so
                // the higher rate is the one that limits how short the signal may be.
                for (std::size_t i = length / 2; i < length; ++i)
                {
                    ea += static_cast<double> (a[ch][i]) * a[ch][i];
                    eb += static_cast<double> (b[ch][i]) * b[ch][i];
                }
                // 0.01 dB allows the two energies to differ by about 0.23 percent.
                EXPECT_LT (std::abs (10.0 * std::log10 (eb / ea)), 0.01) << "rate " << rate << " mood " << mood << " channel " << ch;
            }
        }
}

TEST (ThickStage, SmoothTurnedOffReturnsToThePlainSumOnceTheRampEnds)
{
    constexpr double rate = 48000.0;
    constexpr std::size_t length = 9600;
    const Signals input { noise (length, 3, 0.8f), noise (length, 4, 0.8f) };
    StageRig plain (rate, 64), toggled (rate, 64);
    // The reference never has smooth on and runs through the whole signal, so its second half
    // carries the same drive history as the toggled rig should have.
    const auto expected = plain.run (input, thickParameters (0.6f, 90.0f, 0.5f, false));
    // On for the first half, then off: 25 ms later the two runs are identical again.
    Signals first { std::vector<float> (input[0].begin(), input[0].begin() + length / 2),
                    std::vector<float> (input[1].begin(), input[1].begin() + length / 2) };
    Signals second { std::vector<float> (input[0].begin() + length / 2, input[0].end()),
                     std::vector<float> (input[1].begin() + length / 2, input[1].end()) };
    // Both halves go through the same rig, so the second call carries on from the first. Each half
    // is 4800 samples, or 75 whole blocks; a split inside a block would leave a gap of zeros and
    // shift the comparison.
    toggled.run (first, thickParameters (0.6f, 90.0f, 0.5f, true));
    const auto after = toggled.run (second, thickParameters (0.6f, 90.0f, 0.5f, false));
    // 1200 samples are the 25 ms ramp at 48 kHz; one block of 64 and four samples for the
    // quadrature are added as margin.
    const std::size_t rampEnd = 1200 + 64 + 4;
    for (std::size_t ch = 0; ch < 2; ++ch)
        for (std::size_t i = rampEnd; i < after[ch].size(); ++i)
            ASSERT_EQ (after[ch][i], expected[ch][length / 2 + i]) << "channel " << ch << " sample " << i;
}

//==============================================================================
TEST (ThickStage, ResetJumpsTheRampsAndTheNextBlockIsAFreshStagesBlock)
{
    constexpr double rate = 192000.0;
    constexpr int block = 256;
    StageRig used (rate, block), fresh (rate, block);
    // Move everything: tone, drive, the juice ramps, the tone compensation and the smooth ramp.
    const Signals warm { noise (4096, 5, 0.7f), noise (4096, 6, 0.7f) };
    used.run (warm, thickParameters (0.7f, 100.0f, 0.05f, true));
    // One block at a different drive and tone, with smooth off. It lasts about 1.3 ms, much less
    // than the 20 ms drive ramp, so the reset below meets ramps that are still moving rather than
    // settled ones.
    used.run ({ std::vector<float> (block, 0.3f), std::vector<float> (block, -0.2f) }, thickParameters (0.7f, 40.0f, 0.95f, false));

    auto& stage = *used.stage;
    stage.resetSaturationToneStage (0.8f);
    // Current and target value must both equal the new tone; with just the target set, the next
    // block would glide to 0.8 from the old tone.
    EXPECT_EQ (stage.driveSmoothers.tone.getCurrentValue(), 0.8f);
    EXPECT_EQ (stage.driveSmoothers.tone.getTargetValue(), 0.8f);
    EXPECT_FALSE (stage.driveSmoothers.tone.isSmoothing());
    EXPECT_EQ (stage.driveSmoothers.gain.getCurrentValue(), 1.0f);
    EXPECT_FALSE (stage.driveSmoothers.gain.isSmoothing());
    // The drive restarts from 0 and not from its last amount, so the next block fades the colours
    // in just as a new stage does.
    EXPECT_EQ (stage.thickSmoothers.drive.getCurrentValue(), 0.0f);
    EXPECT_FALSE (stage.thickSmoothers.drive.isSmoothing());
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_EQ (stage.juiceSaturator.getDriveRamp (c).getCurrentValue(), 1.0f);
        EXPECT_EQ (stage.juiceSaturator.getDriveRamp (c).getTargetValue(), 1.0f);
        EXPECT_FALSE (stage.juiceSaturator.getDriveRamp (c).isSmoothing());
        // The same number as T in antiAliasedScript, the level up to which its knee leaves the
        // signal unchanged.
        EXPECT_EQ (stage.juiceSaturator.getKneeRamp (c).getCurrentValue(), 0.60255957f);
        EXPECT_FALSE (stage.juiceSaturator.getKneeRamp (c).isSmoothing());
        EXPECT_TRUE (stage.juiceSaturator.isStale (c));
        EXPECT_FALSE (stage.zCurveSaturators[static_cast<std::size_t> (c)]->getAmount().isSmoothing());
    }
    // Samples left in any of the three bands of a crossover could carry over from the old signal,
    // so all of them must be zero.
    for (const auto& crossover : stage.thickToneCrossovers)
        for (const auto* band : { &crossover.lowBand, &crossover.midBand, &crossover.highBand })
            for (int c = 0; c < band->getNumChannels(); ++c)
                for (int i = 0; i < band->getNumSamples(); ++i)
                    ASSERT_EQ (band->getReadPointer (c)[i], 0.0f);

    // The constructor left this stage at tone 0.5. It needs the same reset, or the two would
    // differ in their tone ramp alone.
    fresh.stage->resetSaturationToneStage (0.8f);
    const Signals next { noise (block, 7, 0.9f), noise (block, 8, 0.9f) };
    const auto p = thickParameters (0.7f, 100.0f, 0.8f, true);
    const auto a = used.run (next, p);
    const auto b = fresh.run (next, p);
    // Compared from the very first sample and bit for bit, since leftover filter or quadrature
    // history would show most clearly at the start of the block.
    for (std::size_t ch = 0; ch < 2; ++ch)
        for (int i = 0; i < block; ++i)
            ASSERT_EQ (a[ch][static_cast<std::size_t> (i)], b[ch][static_cast<std::size_t> (i)]) << "channel " << ch << " sample " << i;
}

TEST (ThickStage, ASampleThatIsNotFiniteSpoilsTheColoursForAFewSamplesOnly)
{
    constexpr std::size_t length = 4096;
    StageRig rig (192000.0, 256);
    Signals input { noise (length, 13, 0.8f), noise (length, 14, 0.8f) };
    // The two bad samples lie at different places in different channels. Channel 1 is checked as
    // finite up to sample 1500, which covers sample 1000, so a NaN in channel 0 must not spread to
    // its neighbour.
    input[0][1000] = std::nanf ("");
    input[1][1500] = std::numeric_limits<float>::infinity();
    const auto output = rig.run (input, thickParameters (0.6f, 100.0f, 0.8f, true));
    // Each reaches the output at its delayed place; the colours recover within the focus
    // sub-block it fell into and the quadrature's four samples.
    for (std::size_t ch = 0; ch < 2; ++ch)
    {
        const std::size_t at = ch == 0 ? 1000 : 1500;
        // The bound adds up the two samples of dry delay, two focus sub-blocks and the four
        // samples of the quadrature window. From there to the end everything must be finite, so a
        // bad value kept in a recursive filter or a smoother would fail here. Samples between the
        // bad one and this bound are deliberately not checked.
        for (std::size_t i = at + 2 + 2 * ThickStage::subBlockLength + 4; i < length; ++i)
            ASSERT_TRUE (std::isfinite (output[ch][i])) << "channel " << ch << " sample " << i;
        for (std::size_t i = 0; i < at; ++i)
            ASSERT_TRUE (std::isfinite (output[ch][i])) << "channel " << ch << " sample " << i;
    }
}

TEST (ThickStage, AMonoBlockRunsTheFirstChannelsStateAlone)
{
    constexpr std::size_t length = 2048;
    StageRig mono (48000.0, 64, 1), stereo (48000.0, 64, 2);
    const auto x = noise (length, 9, 0.8f);
    const auto p = thickParameters (0.45f, 85.0f, 0.7f, true);
    const auto a = mono.run ({ x }, p);
    // The second channel gets a different noise, so anything leaking from it into the first would
    // show as a difference from the mono run. Tone 0.7 starts from the rig's 0.5, which brings the
    // tone ramp and the focus crossovers into the comparison as well.
    const auto b = stereo.run ({ x, noise (length, 10, 0.8f) }, p);
    // The crossover's one-channel path rounds like its two-lane path, up to the last bits.
    for (std::size_t i = 0; i < length; ++i)
        ASSERT_NEAR (a[0][i], b[0][i], 1.0e-5f) << i;
}
} // namespace

} // namespace thick_stage_test
