// The first edition's stages at the host rate: input gain and tone EQ (against scipy.signal.freqz
// of the sections' transfer functions), Wide, Smooth, the multiband compressor (against the
// crossover on its own) and the pre-saturation filters (against the same sections run as direct
// form biquads).

#include "dsp/filters/crossover/StandaloneThreeWayCrossover.h"
#include "tests/legacy/tessel/LegacyEngineTestSupport.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace host_rate_stages_test
{

namespace
{
using legacytest::Chain;
using legacytest::RecordingSink;
using tessel2_legacy_core::dsp::SVFilter;

// The default seed makes repeated calls return the same block; tests that need fresh material for
// each block pass their own seed.
core::dsp::DspBuffer noise (int channels, int n, unsigned seed = 3)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> u (-0.7f, 0.7f);
    return legacytest::filled (channels, n, [&] (int, int) { return u (rng); });
}

// With one channel the right value is not used.
core::dsp::DspBuffer constant (int channels, int n, float left, float right)
{
    return legacytest::filled (channels, n, [&] (int ch, int) { return ch == 0 ? left : right; });
}

//==============================================================================
// Input gain

TEST (LegacyInputGain, ZeroDecibelsAtRestLeavesTheSignalBitForBit)
{
    Chain c;
    auto audio = noise (2, 512);
    const auto input = legacytest::copyOf (audio);
    auto b = c.context (audio);
    c.engine().processInputGain (b);
    EXPECT_TRUE (legacytest::sameSamples (audio, input));
}

TEST (LegacyInputGain, ASixDecibelStepSettlesWithinTenMillisecondsWithoutOvershoot)
{
    // 480 samples at 48 kHz are the ten milliseconds of the test, all in one block, so the step
    // starts at the first sample.
    Chain c (48000.0, 480);
    Chain::set (*c.parameters().inputGain, 6.0f);
    auto audio = constant (1, 480, 1.0f, 1.0f);
    auto b = c.context (audio);
    c.engine().processInputGain (b);

    // Computed in single precision and then widened, so that the upper bound below is the float
    // value of the gain and not a slightly different double.
    const double target = static_cast<double> (std::pow (10.0f, 6.0f / 20.0f));
    const float* y = audio.getReadPointer (0);
    for (int i = 1; i < 480; ++i)
    {
        ASSERT_GE (y[i], y[i - 1]) << i;
        ASSERT_LE (y[i], target) << i;
    }
    // The closed form of the 50 Hz one-pole after 480 samples: 0.9575 of the step.
    EXPECT_GE ((y[479] - 1.0) / (target - 1.0), 0.9575);
    // With a target of about 1.9953 the last sample lies near 1.953. The two bounds are 0.0001 of
    // the step apart, which also catches a smoother that is too fast.
    EXPECT_LT ((y[479] - 1.0) / (target - 1.0), 0.9576);
}

//==============================================================================
// Tone EQ

struct ToneSettings
{
    // By default the sections are off and flat, so a test names only the settings it is about.
    bool lowOn = false;
    float lowEq = 0.0f;
    bool midOn = false;
    float midEq = 0.0f;
    int midEqSelect = 1;
    bool calm = false;
    bool calm2 = false;
    float calmMix = 1.5f;
};

// Writes all eight parameters, so nothing is left over from an earlier call on the same chain. The
// filters take the values up in the next processToneEq.
void apply (Chain& c, const ToneSettings& s)
{
    auto& p = c.parameters();
    Chain::set (*p.lowOn, s.lowOn);
    Chain::set (*p.lowEq, s.lowEq);
    Chain::set (*p.midOn, s.midOn);
    Chain::set (*p.midEq, s.midEq);
    Chain::set (*p.midEqSelect, static_cast<float> (s.midEqSelect));
    Chain::set (*p.calm, s.calm);
    Chain::set (*p.calm2, s.calm2);
    Chain::set (*p.calmMix, s.calmMix);
}

TEST (LegacyToneEq, SwitchedOffSectionsAndCalmAtZeroAreExactIdentities)
{
    struct Case
    {
        const char* what;
        ToneSettings settings;
    };
    // The first case has a gain but no switch, the other two have switches but no amount; either
    // way the samples must come back bit for bit.
    const std::vector<Case> cases {
        { "lowOn off with +6 dB", { .lowOn = false, .lowEq = 6.0f } },
        { "calm on with c = 0", { .calm = true, .calmMix = 0.0f } },
        { "calm and calm x2 with c = 0", { .calm = true, .calm2 = true, .calmMix = 0.0f } },
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE (tc.what);
        Chain c;
        apply (c, tc.settings);
        auto audio = noise (2, 512);
        const auto input = legacytest::copyOf (audio);
        // The same buffer goes through again and again, so each block also starts from whatever
        // the one before left in the filters.
        for (int block = 0; block < 3; ++block)
        {
            auto b = c.context (audio);
            c.engine().processToneEq (b);
            ASSERT_TRUE (legacytest::sameSamples (audio, input));
        }
    }
}

TEST (LegacyToneEq, TheLowShelfGainMovesAButNotItsCorner)
{
    Chain c;
    // The shelf is a reference to the live filter, so g and k are copied before the gain changes.
    auto& shelf = c.engine().lowShelfFilters[0];
    const double g = shelf.g, k = shelf.k;
    apply (c, { .lowOn = true, .lowEq = 6.0f });
    auto audio = noise (2, 64);
    auto b = c.context (audio);
    c.engine().processToneEq (b);
    // 6 / 40 gives A of about 1.4125; its square, 1.995, is the shelf's gain of 6 dB.
    EXPECT_DOUBLE_EQ (shelf.A, std::pow (10.0, 6.0 / 40.0));
    EXPECT_EQ (shelf.g, g);
    EXPECT_EQ (shelf.k, k);
}

TEST (LegacyToneEq, TheMidChoiceRedesignsTheMidSectionsWithTheCurrentGain)
{
    struct Case
    {
        int choice;
        double hz;
    };
    // One chain serves all the choices, so each redesign starts from the previous one. Choice 0
    // comes last: the sections start out at 800 Hz, and only after the other two is it a real
    // change.
    Chain c;
    // The warm-up left the sections at 800 Hz (the choice 0 of the settings it was built with).
    for (const auto [choice, hz] : { Case { 1, 3200.0 }, Case { 2, 10000.0 }, Case { 0, 800.0 } })
    {
        SCOPED_TRACE (hz);
        apply (c, { .midOn = true, .midEq = -4.0f, .midEqSelect = choice });
        auto audio = noise (2, 64);
        auto b = c.context (audio);
        c.engine().processToneEq (b);
        const double A = std::pow (10.0, -4.0 / 40.0);
        for (const auto& f : c.engine().midEqFilters)
        {
            EXPECT_EQ (f.cutoff, hz);
            EXPECT_DOUBLE_EQ (f.A, A);
            // For 3200 Hz, g is tan (0.20944), about 0.2126. With A at 0.7943 for -4 dB, k is 1 /
            // (0.4838 x 0.7943), about 2.602.
            EXPECT_DOUBLE_EQ (f.g, std::tan (std::numbers::pi * hz / 48000.0));
            EXPECT_DOUBLE_EQ (f.k, 1.0 / (0.4838 * A));
        }
    }

    // A gain change alone keeps the bandwidth of the last frequency change.
    const double k = c.engine().midEqFilters[0].k;
    apply (c, { .midOn = true, .midEq = 5.0f, .midEqSelect = 0 });
    auto audio = noise (2, 64);
    auto b = c.context (audio);
    c.engine().processToneEq (b);
    EXPECT_DOUBLE_EQ (c.engine().midEqFilters[0].A, std::pow (10.0, 5.0 / 40.0));
    EXPECT_EQ (c.engine().midEqFilters[0].k, k);
}

TEST (LegacyToneEq, AMonoBlockUsesOnlyTheFirstChannelsSections)
{
    Chain c (48000.0, 256, 1);
    apply (c, { .lowOn = true, .lowEq = 3.0f, .midOn = true, .midEq = 2.0f, .calm = true, .calm2 = true });
    auto audio = noise (1, 256);
    auto b = c.context (audio);
    c.engine().processToneEq (b);
    auto& e = c.engine();
    // Calm sections are stored in channel pairs, section s and channel ch at index 2 s + ch.
    // Indices 1, 5 and 9 are the second channel of the sections 0, 2 and 4, the last of which runs
    // with calm x2.
    for (const SVFilter* f : { &e.lowShelfFilters[1], &e.midEqFilters[1], &e.calmFilters[1], &e.calmFilters[5], &e.calmFilters[9] })
    {
        EXPECT_EQ (f->ic1, 0.0);
        EXPECT_EQ (f->ic2, 0.0);
    }
    // The first channel's counterparts must have moved, or the zeros above would only mean that no
    // section ran.
    for (const SVFilter* f : { &e.lowShelfFilters[0], &e.midEqFilters[0], &e.calmFilters[0], &e.calmFilters[4], &e.calmFilters[8] })
        EXPECT_NE (f->ic1, 0.0);
}

// Selects the numerator; the four kinds share one denominator.
enum class Kind
{
    bell,
    lowShelf,
    highShelf,
    lowPass
};

/** A section's transfer function from its stored A, k and g: b0, b1, b2, a0, a1, a2. */
std::array<double, 6> transferOf (const SVFilter& f, Kind kind)
{
    const double A = f.A, k = f.k, g = f.g;
    // The denominator s^2 + k s + 1 under the bilinear transform, s = (1 - z^-1) / (g (1 + z^-1)),
    // multiplied through by g^2 (1 + z^-1)^2. The numerators below are transformed in the same
    // way, so a0 is not normalised to 1.
    const double a0 = 1 + k * g + g * g, a1 = 2 * (g * g - 1), a2 = 1 - k * g + g * g;
    switch (kind)
    {
        // Adding the three numerator terms gives 4 A^2 g^2 against 4 g^2 below, so the gain is A
        // squared at DC; at half the rate it is 1. The high shelf is the reverse, and the bell
        // reaches A squared at its centre and 1 at both ends.
        case Kind::lowShelf: return { 1 + A * k * g + A * A * g * g, 2 * (A * A * g * g - 1), 1 - A * k * g + A * A * g * g, a0, a1, a2 };
        case Kind::bell: return { 1 + k * A * A * g + g * g, 2 * (g * g - 1), 1 - k * A * A * g + g * g, a0, a1, a2 };
        case Kind::highShelf: return { A * A + A * k * g + g * g, 2 * (g * g - A * A), A * A - A * k * g + g * g, a0, a1, a2 };
        case Kind::lowPass: return { g * g, 2 * g * g, g * g, a0, a1, a2 };
    }
    return {};
}

// Multiplies the responses of a case's sections at the listed frequencies and writes one list of
// [re, im] pairs per case. The first three numbers of a section are its numerator and the last
// three its denominator; freqz divides by a0 itself. Passing fs makes the frequencies count in Hz.
const char* const freqzScript = R"(
import sys, json
import numpy as np
from scipy.signal import freqz
cases = json.load(open(sys.argv[1]))
out = []
for c in cases:
    h = np.ones(len(c['hz']), dtype=complex)
    for s in c['sections']:
        _, hs = freqz(s[0:3], s[3:6], worN=np.array(c['hz']), fs=c['fs'])
        h = h * hs
    out.append([[float(v.real), float(v.imag)] for v in h])
json.dump(out, open(sys.argv[2], 'w'))
)";

// Two independent routes to one response. The measured one sends an impulse through the stage and
// takes its Fourier sum; the expected one reads the stored A, k and g of the sections and leaves
// the arithmetic to scipy. An error in how the sections are run or chained shows as a difference.
TEST (LegacyToneEq, TheMeasuredResponseIsTheProductOfItsSectionsPerScipyFreqz)
{
    // About a third of a second. The Fourier sum stops here, so the impulse response has to have
    // died away by then for the tolerance of 1e-6 to hold.
    constexpr int length = 16384;
    constexpr double fs = 48000.0;
    // 48 points evenly spaced on a logarithmic scale, from 20 Hz at i = 0 to 20 kHz at i = 47.
    std::vector<double> hz;
    for (int i = 0; i < 48; ++i)
        hz.push_back (20.0 * std::pow (1000.0, i / 47.0));

    const std::vector<ToneSettings> cases {
        { .lowOn = true, .lowEq = 6.0f, .midOn = true, .midEq = -4.0f, .midEqSelect = 0 },
        { .lowOn = true, .lowEq = 6.0f, .midOn = true, .midEq = -4.0f, .midEqSelect = 1 },
        { .lowOn = true, .lowEq = 6.0f, .midOn = true, .midEq = -4.0f, .midEqSelect = 2 },
        { .lowOn = true, .lowEq = 6.0f, .midOn = true, .midEq = -4.0f, .midEqSelect = 1, .calm = true, .calmMix = 1.5f },
        { .lowOn = true, .lowEq = 6.0f, .midOn = true, .midEq = -4.0f, .midEqSelect = 2, .calm = true, .calm2 = true, .calmMix = 1.5f },
    };

    std::ostringstream json;
    // 17 significant digits bring a double back exactly, so the text format adds no error to the
    // comparison.
    json.precision (17);
    json << "[";
    std::vector<std::vector<std::complex<double>>> measured;
    for (const auto& tc : cases)
    {
        Chain c (fs, length, 1);
        // Starts from cleared states, so that the output is the response to the impulse alone.
        c.engine().reset();
        apply (c, tc);
        auto audio = legacytest::filled (1, length, [] (int, int i) { return i == 0 ? 1.0 : 0.0; });
        auto b = c.context (audio);
        c.engine().processToneEq (b);

        std::vector<std::complex<double>> h;
        for (const double f : hz)
        {
            std::complex<double> sum = 0.0;
            const double w = 2.0 * std::numbers::pi * f / fs;
            // A direct sum rather than an FFT, because the frequencies do not fall on the bins of
            // a transform.
            for (int n = 0; n < length; ++n)
                sum += static_cast<double> (audio.getReadPointer (0)[n]) * std::polar (1.0, -w * n);
            h.push_back (sum);
        }
        measured.push_back (h);

        // The sections of the cascade, from their stored A, k and g.
        auto& e = c.engine();
        // Read after processToneEq, which is what brings the settings into the sections. The low
        // shelf and the mid bell always belong to the product because each case switches them on.
        std::vector<std::array<double, 6>> sections { transferOf (e.lowShelfFilters[0], Kind::lowShelf),
                                                      transferOf (e.midEqFilters[0], Kind::bell) };
        // Calm alone runs three bells and calm x2 five. The index 2 s picks the first channel of
        // each pair, so s = 4 reads calmFilters[8].
        const int calmCount = tc.calm2 ? 5 : tc.calm ? 3 : 0;
        for (int s = 0; s < calmCount; ++s)
            sections.push_back (transferOf (e.calmFilters[static_cast<std::size_t> (2 * s)], Kind::bell));
        // The current case has already been added to the measured list, so a size of 1 marks the
        // first one, which takes no comma.
        json << (measured.size() > 1 ? "," : "") << "{\"fs\":" << fs << ",\"hz\":[";
        for (std::size_t i = 0; i < hz.size(); ++i)
            json << (i > 0 ? "," : "") << hz[i];
        json << "],\"sections\":[";
        for (std::size_t s = 0; s < sections.size(); ++s)
        {
            json << (s > 0 ? ",[" : "[");
            for (std::size_t j = 0; j < 6; ++j)
                json << (j > 0 ? "," : "") << sections[s][j];
            json << "]";
        }
        json << "]}";
    }
    json << "]";

    t2test::TemporaryFolder folder;
    const auto in = folder.path() / "cases.json";
    const auto out = folder.path() / "responses.json";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the script opens it.
    std::ofstream (in) << json.str();
    // An ASSERT, since without the script's answer there is nothing to compare.
    ASSERT_EQ (t2test::runProgram ({ "/usr/bin/python3", "-c", freqzScript, in.string(), out.string() }), 0)
        << "/usr/bin/python3 with scipy is missing (Debian python3-scipy)";

    // The answer is a list of cases of [re, im] pairs; read it as numbers in order.
    std::ifstream answer (out);
    std::string text ((std::istreambuf_iterator<char> (answer)), std::istreambuf_iterator<char>());
    // With brackets and commas turned into blanks, stream extraction can read the numbers one by
    // one. This relies on the nested loops below following the order in which the script wrote
    // them: case, frequency, real part, imaginary part.
    std::replace_if (text.begin(), text.end(), [] (char ch) { return ch == '[' || ch == ']' || ch == ','; }, ' ');
    std::istringstream numbers (text);
    for (std::size_t c = 0; c < cases.size(); ++c)
        for (std::size_t i = 0; i < hz.size(); ++i)
        {
            double re = 0.0, im = 0.0;
            ASSERT_TRUE (numbers >> re >> im);
            // The distance between complex numbers covers phase as well as magnitude.
            EXPECT_LE (std::abs (measured[c][i] - std::complex<double> (re, im)), 1.0e-6) << "case " << c << " at " << hz[i] << " Hz";
        }
}

//==============================================================================
// Wide

TEST (LegacyWide, AtZeroAMonoCompatibleInputComesOutTrimmed)
{
    Chain c;
    Chain::set (*c.parameters().wideOn, true);
    Chain::set (*c.parameters().wide, 0.0f);
    // Both channels carry the same sine, so there is no side signal and only the gain of the mid
    // path remains.
    auto audio = legacytest::filled (2, 512, [] (int, int i) { return 0.5 * std::sin (0.01 * i); });
    const auto input = legacytest::copyOf (audio);
    auto b = c.context (audio);
    c.engine().processWide (b);
    // w = 1.05, t = 0.70794576 - 0.05 x 0.05; the bells are flat.
    EXPECT_FLOAT_EQ (0.70794576f - 0.05f * (1.05f - 1.0f), 0.70544577f);
    const double gain = 2.0 * 0.70794576 * 0.70544577;
    // About 0.01 dB below unity, so mono material keeps its level at this setting.
    EXPECT_NEAR (gain, 0.99883, 1.0e-5);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_NEAR (audio.getReadPointer (ch)[i], gain * input.getReadPointer (ch)[i], 1.0e-6) << ch << " " << i;
}

TEST (LegacyWide, AtOneTheSideIsScaledBy1Point7AgainstTheMid)
{
    // Constant inputs: the presence bells pass DC unchanged once settled.
    const auto settled = [] (float left, float right) {
        // A new chain for each call, so the side measurement does not start from the bells' states
        // of the mid one. The last of 4800 samples, 0.1 s in, is taken as the settled value.
        Chain c (48000.0, 4800);
        Chain::set (*c.parameters().wideOn, true);
        Chain::set (*c.parameters().wide, 1.0f);
        auto audio = constant (2, 4800, left, right);
        auto b = c.context (audio);
        c.engine().processWide (b);
        return std::pair { audio.getReadPointer (0)[4799], audio.getReadPointer (1)[4799] };
    };
    // The width is 1.05 + 0.65 = 1.7, so the trim drops by 0.05 x 0.7 = 0.035 from 0.70794576.
    const float trim = 0.70794576f - 0.05f * ((1.05f + 0.6500001f) - 1.0f);
    EXPECT_FLOAT_EQ (trim, 0.67294574f);
    const auto [midL, midR] = settled (1.0f, 1.0f);
    // Equal channels are pure mid and opposite ones pure side, so each call measures one path:
    // about 0.953 for the mid and 1.620 for the side, a ratio of 1.7.
    const auto [sideL, sideR] = settled (1.0f, -1.0f);
    EXPECT_NEAR (midL, 2.0 * 0.70794576 * 0.67294574, 1.0e-5);
    EXPECT_NEAR (midR, midL, 1.0e-6);
    EXPECT_NEAR (sideL, 2.0 * 0.70794576 * 1.7 * 0.67294574, 1.0e-5);
    EXPECT_NEAR (sideR, -sideL, 1.0e-6);
}

TEST (LegacyWide, AMonoBlockSkipsTheStageButStillFeedsTheScope)
{
    Chain c (48000.0, 256, 1);
    Chain::set (*c.parameters().wideOn, true);
    Chain::set (*c.parameters().wide, 1.0f);
    RecordingSink sink;
    auto audio = noise (1, 256);
    const auto input = legacytest::copyOf (audio);
    auto b = c.context (audio, &sink);
    c.engine().processWide (b);
    EXPECT_TRUE (legacytest::sameSamples (audio, input));
    // The scope is fed whether or not the stage runs, and it is told that there is a single
    // channel.
    EXPECT_EQ (sink.calls[RecordingSink::stereoScope], 1);
    EXPECT_EQ (sink.lastScopeChannels, 1);
}

TEST (LegacyWide, SwitchedOffItLeavesTheSamplesAndTheBellsAlone)
{
    Chain c;
    auto& e = c.engine();
    Chain::set (*c.parameters().wideOn, true);
    Chain::set (*c.parameters().wide, 0.8f);
    auto warm = noise (2, 512, 9);
    auto b = c.context (warm);
    e.processWide (b);
    // Copied after a block with the stage on, so the values to be kept are those of bells that
    // have run.
    const double s1 = e.wideBells2001[0].ic1, s2 = e.wideBells150[1].ic2;
    const double A = e.wideBells150[0].A;

    Chain::set (*c.parameters().wideOn, false);
    // The amount changes together with the switch. If the stage still took up parameters while
    // off, A would move and the check below would fail.
    Chain::set (*c.parameters().wide, 0.1f);
    RecordingSink sink;
    auto audio = noise (2, 512);
    const auto input = legacytest::copyOf (audio);
    auto off = c.context (audio, &sink);
    e.processWide (off);
    EXPECT_TRUE (legacytest::sameSamples (audio, input));
    EXPECT_EQ (e.wideBells2001[0].ic1, s1);
    EXPECT_EQ (e.wideBells150[1].ic2, s2);
    EXPECT_EQ (e.wideBells150[0].A, A);
    EXPECT_EQ (sink.calls[RecordingSink::stereoScope], 1);
    // It gave its scratch buffer back.
    EXPECT_EQ (e.blockPool->getFreeCount(), e.blockPool->getCount());
}

//==============================================================================
// Smooth

TEST (LegacySmooth, FullAmountOnAConstantFullScaleInputStopsAtOneDecibelPlusTheMakeUp)
{
    Chain c (48000.0, 4800);
    Chain::set (*c.parameters().smooth, true);
    Chain::set (*c.parameters().smoothAmount, 1.0f);
    RecordingSink sink;
    // Compressor 0 belongs to Smooth; 1 to 3 are those of the multiband section.
    const auto& compressor = c.engine().bandCompressors[0];
    // The gain computer asks for -0.75 x 0.5 x (5 + 9)^2 / 18 dB inside the knee: the first
    // sample's envelope is that times the attack's share.
    const double asked = -0.75 * 0.5 * 14.0 * 14.0 / 18.0;
    EXPECT_NEAR (asked, -4.0833, 1.0e-4);
    // A block of a single sample isolates the first step of the attack from an envelope of 0 dB.
    auto first = constant (2, 1, 1.0f, 1.0f);
    auto one = c.context (first, &sink);
    c.engine().processSmooth (one);
    EXPECT_EQ (compressor.envelope[0], static_cast<float> (asked * compressor.attackCoefInv));
    // 25 ms at 48 samples per millisecond are 1200 samples, so the coefficient is about 0.99917.
    EXPECT_DOUBLE_EQ (compressor.attackCoef, std::exp (-1.0 / (25.0 * 48.0)));

    auto audio = constant (2, 4800, 1.0f, 1.0f);
    // Ten blocks of 4800 samples are one second, or forty attack times. The buffer is refilled on
    // each pass because it is processed in place, and declared outside the loop so that the last
    // output can be read afterwards.
    for (int block = 0; block < 10; ++block)
    {
        audio = constant (2, 4800, 1.0f, 1.0f);
        auto b = c.context (audio, &sink);
        c.engine().processSmooth (b);
    }
    // The single-precision envelope gets there until its steps fall below its resolution.
    EXPECT_NEAR (compressor.envelope[0], asked, 3.0e-4);
    // The applied gain stops at -1 dB; the make-up adds 0.1 dB.
    EXPECT_NEAR (compressor.work.getReadPointer (0)[4799], std::pow (10.0, -1.0 / 20.0), 1.0e-6);
    // The envelope asks for about 4.08 dB, but the reduction is held at 1 dB, a gain of 0.8913.
    // The make-up then brings the output to 0.9016.
    EXPECT_NEAR (audio.getReadPointer (1)[4799], std::pow (10.0, -0.9 / 20.0), 1.0e-6);
    // The meter shows the applied reduction as a positive number of decibels, so it reads 1 and
    // not 4.08.
    EXPECT_NEAR (sink.meterValues[0], 1.0f, 1.0e-4f);
    // One call for the single sample and ten for the loop.
    EXPECT_EQ (sink.calls[RecordingSink::decimatedGain], 11);
}

TEST (LegacySmooth, NoAmountAppliesNoReductionAndNoMakeUp)
{
    Chain c;
    Chain::set (*c.parameters().smooth, true);
    Chain::set (*c.parameters().smoothAmount, 0.0f);
    auto audio = noise (2, 512);
    // Raises the first channel's peaks from 0.7 to as much as 0.98, to give the detector something
    // to react to.
    for (float& x : std::span (audio.getWritePointer (0), 512))
        x *= 1.4f;
    const auto input = legacytest::copyOf (audio);
    auto b = c.context (audio);
    c.engine().processSmooth (b);
    EXPECT_TRUE (legacytest::sameSamples (audio, input));
    // The envelope still follows the input while the amount of zero keeps the gain at exactly 1.
    // The samples are thus unchanged because of the amount, not because the stage was skipped.
    EXPECT_LT (c.engine().bandCompressors[0].envelope[0], -0.1f);
}

//==============================================================================
// Multiband

/** An engine whose multiband section is applied. */
void switchMultibandOn (Chain& c)
{
    // The reset applies the ducked switch at once, without waiting for the fade. A failing ASSERT
    // here returns from this helper only, and the calling test goes on.
    Chain::set (*c.parameters().multiCompOn, true);
    c.engine().reset();
    ASSERT_TRUE (c.engine().multibandActive);
}

TEST (LegacyMultiband, WithNoAmountsItIsTheCrossoverSplitAndRecombined)
{
    for (const int channels : { 2, 1 })
    {
        SCOPED_TRACE (channels);
        Chain c (48000.0, 512, channels);
        switchMultibandOn (c);
        // The reference needs the same block size, rate and corner frequencies as the engine's own
        // crossover, since the results are compared bit for bit. Stereo and mono are separate
        // instantiations, hence the two objects.
        core::dsp::StandaloneThreeWayCrossover<2> stereo (512, 48000.0, 150.0, 3000.0);
        core::dsp::StandaloneThreeWayCrossover<1> mono (512, 48000.0, 150.0, 3000.0);
        // The input differs from block to block while the crossovers persist, so the states
        // carried across block boundaries are compared too.
        for (int block = 0; block < 4; ++block)
        {
            auto audio = noise (channels, 512, static_cast<unsigned> (block + 1));
            auto reference = legacytest::copyOf (audio);
            auto b = c.context (audio);
            c.engine().processMultiband (b);
            if (channels == 2)
            {
                (void) stereo.crossover.process (reference);
                stereo.crossover.recombine (reference);
            }
            else
            {
                (void) mono.crossover.process (reference);
                mono.crossover.recombine (reference);
            }
            ASSERT_TRUE (legacytest::sameSamples (audio, reference));
        }
    }
}

TEST (LegacyMultiband, ALoudHighOnlyInputAttenuatesTheLowBandToo)
{
    Chain c;
    switchMultibandOn (c);
    // Only the low band gets an amount, so the mid band's meter has to stay at zero below.
    Chain::set (*c.parameters().multiCompL, 6.0f);
    RecordingSink sink;
    for (int block = 0; block < 20; ++block)
    {
        // The sample position runs on across the blocks, so the sine has no jumps. A jump at a
        // block boundary would put energy into the low band and blur what the test shows.
        auto audio = legacytest::filled (2, 512, [block] (int, int i) { return 0.9 * std::sin (2.0 * std::numbers::pi * 10000.0 * (block * 512 + i) / 48000.0); });
        auto b = c.context (audio, &sink);
        c.engine().processMultiband (b);
    }
    EXPECT_GT (sink.meterValues[1], 3.0f) << "the low band follows the whole block";
    EXPECT_EQ (sink.meterValues[2], 0.0f);
    // The meter value comes with the engine's latency in milliseconds; 48 samples would be 1 ms at
    // this rate.
    EXPECT_NEAR (sink.meterDelays[1], c.engine().latencySamples * 1000.0f / 48000.0f, 1.0e-3f);
    // A gain below 0.6 is more than 4.4 dB of reduction in the low band, although the input is a
    // 10 kHz tone.
    EXPECT_LT (c.engine().bandCompressors[1].work.getReadPointer (0)[511], 0.6f);
}

TEST (LegacyMultiband, AChangedSwitchStartsFromClearedCrossoversAndZeroDecibelEnvelopes)
{
    Chain c;
    auto& e = c.engine();
    switchMultibandOn (c);
    Chain::set (*c.parameters().multiCompL, 6.0f);
    Chain::set (*c.parameters().multiCompM, 6.0f);
    // Smooth runs as well, so that its envelope can be shown to survive the clearing of the bands.
    Chain::set (*c.parameters().smooth, true);
    auto audio = noise (2, 512);
    auto b = c.context (audio);
    e.processSmooth (b);
    e.processMultiband (b);
    const float smoothEnvelope = e.bandCompressors[0].envelope[0];
    // Preconditions: the envelope and the crossover's buffer must hold something, or finding zeros
    // at the end would prove nothing.
    ASSERT_LT (e.bandCompressors[1].envelope[0], 0.0f);
    ASSERT_NE (e.bandSplitStereo.standalone->crossover.lowBand.getReadPointer (0)[100], 0.0f);

    // The switch goes through the ducker: off at once in the parameter, applied at silence.
    Chain::set (*c.parameters().multiCompOn, false);
    // The limit of 100 blocks ends the loop if the switch is never applied; the ASSERT after it
    // then reports that.
    int blocks = 0;
    while (e.multibandActive && blocks < 100)
    {
        auto quiet = legacytest::filled (2, 512, [] (int, int) { return 0.0; });
        // The order matters: the ducker has to advance before the applied switches are read into
        // the frame, and switchMultiband acts on what the frame then holds.
        auto frame = e.beginBlock (quiet, nullptr, nullptr);
        e.ducker.process (quiet);
        e.readAppliedSwitches (frame);
        e.switchMultiband (frame);
        ++blocks;
    }
    ASSERT_FALSE (e.multibandActive);
    // More than one block means that the switch waited for the fade instead of acting in the block
    // where the parameter changed.
    EXPECT_GT (blocks, 1);
    // Starts at 1 to leave out Smooth's compressor, whose envelope has to come through unchanged.
    for (std::size_t k = 1; k <= 3; ++k)
    {
        EXPECT_EQ (e.bandCompressors[k].envelope[0], 0.0f);
        EXPECT_EQ (e.bandCompressors[k].envelope[1], 0.0f);
        EXPECT_EQ (e.bandCompressors[k].work.getReadPointer (0)[10], 0.0f);
    }
    EXPECT_EQ (e.bandCompressors[0].envelope[0], smoothEnvelope);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (e.bandSplitStereo.standalone->crossover.lowBand.getReadPointer (0)[i], 0.0f);
}

//==============================================================================
// Pre-saturation filters

/** A direct-form run of biquads in double precision, rounded to float at the end. */
std::vector<float> cascade (const std::vector<std::array<double, 6>>& sections, const std::vector<float>& x)
{
    // Each section runs over the whole signal before the next one starts. For linear filters from
    // zero states this equals passing sample by sample through the chain, and staying in double
    // precision keeps the reference's rounding out of the comparison.
    std::vector<double> y (x.begin(), x.end());
    for (const auto& s : sections)
    {
        // transferOf leaves a0 in place at index 3, so the other five coefficients are divided by
        // it here.
        const double b0 = s[0] / s[3], b1 = s[1] / s[3], b2 = s[2] / s[3], a1 = s[4] / s[3], a2 = s[5] / s[3];
        double z1 = 0.0, z2 = 0.0;
        for (double& v : y)
        {
            const double out = b0 * v + z1;
            z1 = b1 * v - a1 * out + z2;
            z2 = b2 * v - a2 * out;
            v = out;
        }
    }
    return { y.begin(), y.end() };
}

struct PreSaturationCase
{
    // The shelf flag is the expected outcome, written out in the table rather than derived from
    // the factor, so the test does not repeat the engine's own rule.
    int factor;
    bool calm;
    bool shelf;
};

class LegacyPreSaturation : public ::testing::TestWithParam<PreSaturationCase>
{
};

TEST_P (LegacyPreSaturation, RunsTheBellsThenTheShelfWhenOversampledThenTheLowPassWithCalm)
{
    const auto [factor, calm, shelf] = GetParam();
    Chain c (48000.0, 1024, 2, factor);
    auto& e = c.engine();
    e.reset();
    Chain::set (*c.parameters().calm, calm);
    // A is 10^(gain / 40), so the three values stand for -0.5 dB, +0.5 dB and +1.2 dB. They are
    // fixed designs that no parameter set here changes.
    EXPECT_NEAR (e.preEqFilters[0].A, 0.9716279515771061, 1.0e-15);
    EXPECT_NEAR (e.preEqFilters[1].A, 1.0292005271944282, 1.0e-15);
    EXPECT_NEAR (e.preEqFiltersB[1].A, 1.0715193052376064, 1.0e-15);

    std::vector<float> impulse (1024, 0.0f);
    impulse[0] = 1.0f;
    // The second channel gets the impulse at -0.5, so swapped channels or shared filter states
    // would show up as wrong sign or level.
    auto audio = legacytest::filled (2, 1024, [&] (int ch, int i) { return impulse[static_cast<std::size_t> (i)] * (ch == 0 ? 1.0 : -0.5); });
    // The expected chain is built from the engine's stored designs. The test therefore checks
    // which sections run and how they are computed, while the gains are pinned by the three checks
    // above.
    std::vector<std::array<double, 6>> sections { transferOf (e.preEqFilters[0], Kind::bell), transferOf (e.preEqFilters[1], Kind::bell) };
    if (shelf)
        sections.push_back (transferOf (e.preEqFiltersB[1], Kind::highShelf));
    if (calm)
        sections.push_back (transferOf (e.preEqFiltersB[0], Kind::lowPass));
    const auto expected = cascade (sections, impulse);

    auto b = c.context (audio);
    e.processPreSaturationFilters (b);
    for (int i = 0; i < 1024; ++i)
    {
        ASSERT_NEAR (audio.getReadPointer (0)[i], expected[static_cast<std::size_t> (i)], 2.0e-7) << i;
        ASSERT_NEAR (audio.getReadPointer (1)[i], -0.5f * expected[static_cast<std::size_t> (i)], 2.0e-7) << i;
    }
    // Sections that did not run kept their cleared states.
    EXPECT_EQ (e.preEqFiltersB[1].ic1 != 0.0, shelf);
    // Compares two truth values: the low pass must have moved with calm on and must still be at
    // zero with it off.
    EXPECT_EQ (e.preEqFiltersB[0].ic1 != 0.0, calm);

    // Silence stays silence from cleared states.
    e.reset();
    // The reset before this has removed the tail of the impulse, which would otherwise ring on
    // into the silent block.
    auto quiet = legacytest::filled (2, 1024, [] (int, int) { return 0.0; });
    auto q = c.context (quiet);
    e.processPreSaturationFilters (q);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 1024; ++i)
            ASSERT_EQ (quiet.getReadPointer (ch)[i], 0.0f);
}

// Factor 0 runs without the shelf, factors 1 and 2 with it, and each factor is tried with calm off
// and on.
INSTANTIATE_TEST_SUITE_P (Table, LegacyPreSaturation,
                          ::testing::Values (PreSaturationCase { 0, false, false }, PreSaturationCase { 0, true, false },
                                             PreSaturationCase { 1, false, true }, PreSaturationCase { 1, true, true },
                                             PreSaturationCase { 2, false, true }, PreSaturationCase { 2, true, true }));
} // namespace

} // namespace host_rate_stages_test
