// The onset spectrum against numpy, onsets of a click train, and moving marks onto onsets.

#include "reference/analysis/BeatQuery.h"
#include "reference/analysis/OnsetAlignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace onset_alignment_test
{

namespace
{
using se::bar::Onset;
using se::bar::OnsetAlignment;
using se::bar::OnsetSelection;
using se::inference::Error;
using se::inference::ErrorCode;

/** What /usr/bin/python3 prints for `script`, as numbers. */
std::vector<double> pythonNumbers (const std::string& script)
{
    // The script stands inside double quotes for the shell, so it may hold no double quote, dollar
    // sign, backtick or backslash that the shell would act on. Single quotes and newlines pass
    // through unchanged.
    const std::string command = "/usr/bin/python3 -c \"" + script + "\"";
    std::vector<double> values;
    FILE* pipe = popen (command.c_str(), "r");
    // A pipe that cannot be opened gives an empty list, as does output that does not start with a
    // number, so a caller must check the count before indexing.
    if (pipe == nullptr)
        return values;
    std::string text;
    char buffer[65536];
    for (std::size_t got; (got = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0;)
        text.append (buffer, got);
    pclose (pipe);
    const char* p = text.c_str();
    // strtod skips the blanks and newlines between numbers and also reads hexadecimal floats, so
    // doubles printed with Python's hex() arrive bit for bit. When it consumes nothing, end equals
    // p: the text is over or the next word is not a number.
    for (char* end = nullptr;; p = end)
    {
        const double v = std::strtod (p, &end);
        if (end == p)
            break;
        values.push_back (v);
    }
    return values;
}

TEST (OnsetSpectrum, MatchesNumpysFft)
{
    // The 1024 numbers come in four blocks of 256: real inputs from 0, imaginary inputs from 256,
    // real outputs from 512 and imaginary outputs from 768. Python prints the input it drew, so
    // both transforms start from the same bits.
    const auto numbers = pythonNumbers ("import numpy as np\n"
                                        "x = np.random.default_rng(5).standard_normal(512)\n"
                                        "z = x[:256] + 1j * x[256:]\n"
                                        "f = np.fft.fft(z)\n"
                                        "print(' '.join(v.hex() for v in x))\n"
                                        "print(' '.join(v.hex() for v in np.concatenate([f.real, f.imag])))\n");
    ASSERT_EQ (numbers.size(), 1024u) << "/usr/bin/python3 with numpy is needed (scripts/install-deps)";
    std::array<std::complex<double>, 256> values;
    for (std::size_t j = 0; j < 256; ++j)
        values[j] = { numbers[j], numbers[256 + j] };
    se::bar::detail::onsetFft (values);
    // The tolerance scales with the largest output magnitude, because rounding errors in an FFT
    // follow the size of the whole transform. A bin that happens to lie near zero could not meet a
    // bound relative to itself.
    double peak = 0.0;
    for (std::size_t k = 0; k < 256; ++k)
        peak = std::max (peak, std::hypot (numbers[512 + k], numbers[768 + k]));
    for (std::size_t k = 0; k < 256; ++k)
    {
        EXPECT_NEAR (values[k].real(), numbers[512 + k], 1e-12 * peak) << k;
        EXPECT_NEAR (values[k].imag(), numbers[768 + k], 1e-12 * peak) << k;
    }
}

TEST (OnsetDetection, ShortSignalsGiveNoOnsets)
{
    EXPECT_TRUE (se::bar::detectOnsets ({}, {}).empty());
    // One sample short of the 64 that give a first entry.
    EXPECT_TRUE (se::bar::detectOnsets (std::vector<float> (63, 0.5f), {}).empty());
    // 64 samples give a single onset-function entry, which normalises to 0: no peak.
    std::vector<float> one (64, 0.0f);
    one[10] = 1.0f;
    EXPECT_TRUE (se::bar::detectOnsets (one, {}).empty());
}

TEST (OnsetDetection, FindsEachClickOfAClickTrainJustBeforeIt)
{
    std::mt19937 random (11);
    std::normal_distribution<float> noise (0.0f, 0.001f); // -60 dB
    std::vector<float> mono (22050 * 5);
    for (float& v : mono)
        v = noise (random);
    std::vector<double> clicks;
    for (int k = 0; k < 10; ++k)
    {
        // Clicks start at samples 5000, 16025 and so on up to 104225, half a second apart, so the
        // last one still ends inside the 110250 samples.
        const std::size_t at = static_cast<std::size_t> (11025 * k + 5000);
        for (std::size_t j = 0; j < 32; ++j)
            mono[at + j] += 0.8f * std::exp (-static_cast<float> (j) / 6.0f) * (j % 2 == 0 ? 1.0f : -1.0f);
        clicks.push_back (static_cast<double> (at) / 22050.0);
    }
    std::vector<std::string> stages;
    const auto onsets = se::bar::detectOnsets (mono, [&] (const char* stage, double) {
        stages.emplace_back (stage);
        return true;
    });
    ASSERT_EQ (onsets.size(), clicks.size());
    for (std::size_t k = 0; k < clicks.size(); ++k)
    {
        // Positive when the onset comes before its click. The upper bound is two entries of 64
        // samples, 128 / 22050 s or about 5.8 ms.
        const double early = clicks[k] - onsets[k].time;
        EXPECT_GE (early, 0.0) << k;
        EXPECT_LE (early, 2.0 * 64.0 / 22050.0) << k;
        EXPECT_GT (onsets[k].strength, 0.05);
    }
    ASSERT_FALSE (stages.empty());
    EXPECT_EQ (stages.front(), "refine-onsets");
}

TEST (OnsetDetection, NoTwoOnsetsWithinSixEntries)
{
    // A step every 5 hops: only every other step can be an onset after the jump of 6.
    std::vector<float> mono (64 * 200, 0.0f);
    std::mt19937 random (2);
    std::uniform_real_distribution<float> amplitude (0.2f, 1.0f);
    // Single nonzero samples at 7, 327, 647 and so on, 40 in all. Neighbours are 5 entries apart,
    // which is under the minimum of 6.
    for (std::size_t i = 0; i < mono.size(); i += 64 * 5)
        mono[i + 7] = amplitude (random);
    const auto onsets = se::bar::detectOnsets (mono, {});
    ASSERT_GE (onsets.size(), 2u);
    // Multiplying by 22050 / 64 turns seconds back into entry numbers. Rounding comes before the
    // comparison, since a true distance of 6 may come out as 5.999.
    for (std::size_t k = 1; k < onsets.size(); ++k)
        EXPECT_GE (std::lround ((onsets[k].time - onsets[k - 1].time) * 22050.0 / 64.0), 6);
}

TEST (OnsetAlignment, TakesOnsetsWithinTenMilliseconds)
{
    const double t = 1.0;
    const double edge = t + 0.01;
    auto a = se::bar::alignToOnsets ({ t }, { { edge, 1.0 } }, OnsetSelection::Nearest, {});
    EXPECT_TRUE (a.refined[0]);
    EXPECT_EQ (a.times[0], edge);
    // nextafter gives the very next double above the edge, so the pair of calls shows that the
    // limit itself still counts and nothing beyond it does. A mark without an onset keeps its time
    // and gets NaN as its strength.
    a = se::bar::alignToOnsets ({ t }, { { std::nextafter (edge, 2.0), 1.0 } }, OnsetSelection::Nearest, {});
    EXPECT_FALSE (a.refined[0]);
    EXPECT_EQ (a.times[0], t);
    EXPECT_TRUE (std::isnan (a.onsetStrengths[0]));

    // Equal distances and equal strengths go to the earlier onset.
    const std::vector<Onset> pair { { t - 1.0 / 256.0, 2.0 }, { t + 1.0 / 256.0, 2.0 } };
    // 1/256 s is about 3.9 ms and exact in binary, so the two distances are truly equal. A decimal
    // step such as 0.004 could round differently on each side and hide the tie.
    for (const auto selection : { OnsetSelection::Nearest, OnsetSelection::Strongest })
        EXPECT_EQ (se::bar::alignToOnsets ({ t }, pair, selection, {}).times[0], t - 1.0 / 256.0);
    // The weaker onset is 2 ms away and the stronger one 8 ms, both in reach, so the two
    // selections have to disagree.
    const std::vector<Onset> uneven { { t - 0.008, 1.0 }, { t + 0.002, 0.5 } };
    EXPECT_EQ (se::bar::alignToOnsets ({ t }, uneven, OnsetSelection::Nearest, {}).times[0], t + 0.002);
    EXPECT_EQ (se::bar::alignToOnsets ({ t }, uneven, OnsetSelection::Strongest, {}).times[0], t - 0.008);

    // A mark on its onset counts but adds no offset.
    a = se::bar::alignToOnsets ({ 1.0, 2.0 }, { { 1.0, 1.0 }, { 2.0 + 1.0 / 256.0, 1.0 } }, OnsetSelection::Nearest, {});
    EXPECT_EQ (a.refinedCount, 2u);
    // The offsets are 0 and 3.90625 ms. With the zero left out, the median is the other one
    // exactly.
    EXPECT_EQ (a.medianOffsetMs, 1000.0 / 256.0);
}

TEST (OnsetAlignment, RejectsBadInputButNotAnEmptyMarkList)
{
    const auto bad = static_cast<OnsetSelection> (5);
    // With no marks the result is empty even for an invalid selection, so that case must return
    // before the selection is checked.
    EXPECT_TRUE (se::bar::alignToOnsets ({}, {}, bad, {}).times.empty());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        std::vector<double> marks;
        std::vector<Onset> onsets;
        OnsetSelection selection;
        const char* message;
    };
    // The last two rows differ in their fault: a NaN strength, then two onsets at the same time,
    // since onset times must strictly increase.
    const Case cases[] = {
        { { 1.0 }, {}, bad, "Unknown onset selection" },
        { { 2.0, 1.0 }, {}, OnsetSelection::Nearest, "Onset marks must be finite, nonnegative and increasing" },
        { { -0.5 }, {}, OnsetSelection::Nearest, "Onset marks must be finite, nonnegative and increasing" },
        { { 1.0 }, { { 1.0, nan } }, OnsetSelection::Nearest, "Invalid onset candidates" },
        { { 1.0 }, { { 1.0, 1.0 }, { 1.0, 1.0 } }, OnsetSelection::Nearest, "Invalid onset candidates" },
    };
    for (const auto& c : cases)
    {
        try
        {
            (void) se::bar::alignToOnsets (c.marks, c.onsets, c.selection, {});
            ADD_FAILURE() << c.message;
        }
        catch (const Error& e)
        {
            EXPECT_EQ (e.code, ErrorCode::invalidInput);
            EXPECT_STREQ (e.what(), c.message);
        }
    }
}

TEST (OnsetAlignment, MarksSharingAnOnsetStayIncreasing)
{
    // Both marks pick the onset at 8 ms; putting only the second back would leave 8, 5 ms.
    const auto a = se::bar::alignToOnsets ({ 0.0, 0.005, 0.5 }, { { 0.008, 1.0 } }, OnsetSelection::Nearest, {});
    // The onset is 8 and 3 ms from the first two marks, both within 10 ms. Both return to their
    // own times and neither counts as refined.
    EXPECT_EQ (a.times, (std::vector<double> { 0.0, 0.005, 0.5 }));
    EXPECT_EQ (a.refinedCount, 0u);

    se::bar::Result result;
    result.grid.beats = { 0.0, 0.005, 0.5 };
    result.meter.meter = 4;
    result.beatsRefined = true;
    result.refinedBeats = a;
    EXPECT_EQ (se::bar::queryBeats (result, se::bar::BeatAlignment::Beats, 0.0, std::nan ("")).size(), 3u);

    std::mt19937 random (9);
    std::uniform_real_distribution<double> gap (0.001, 0.03);
    // Gaps of 1 to 30 ms fall on both sides of the 10 ms limit, so some marks share an onset, some
    // have their own and some have none. Whatever the mix, the times must strictly increase.
    for (int trial = 0; trial < 200; ++trial)
    {
        std::vector<double> marks { gap (random) };
        std::vector<Onset> onsets { { gap (random), 1.0 } };
        for (int i = 0; i < 30; ++i)
        {
            marks.push_back (marks.back() + gap (random));
            onsets.push_back ({ onsets.back().time + gap (random), gap (random) });
        }
        for (const auto selection : { OnsetSelection::Nearest, OnsetSelection::Strongest })
        {
            const auto aligned = se::bar::alignToOnsets (marks, onsets, selection, {});
            for (std::size_t i = 1; i < marks.size(); ++i)
                ASSERT_GT (aligned.times[i], aligned.times[i - 1]) << trial;
        }
    }
}
} // namespace

} // namespace onset_alignment_test
