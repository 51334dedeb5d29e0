// The first edition's tape EQ: the section settings `tapeMix` gives, the head-bump section's
// damping (recomputed every block) against the other bells' (kept from preparation), and the
// bank's measured response against the product of the sections' transfer functions, formed from
// their stored A, k and g and evaluated by scipy.signal.freqz.

#include "legacy/tessel/TapeEq.h"

#include "tests/legacy/tessel/LegacyStageEngine.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace tape_eq_test
{

namespace
{
using t2test::legacy::Engine;
using tessel2_legacy_core::dsp::SVFilter;
using tessel2_legacy_tessel::TapeBlockValues;
using tessel2_legacy_tessel::TapeEq;

double gainDbOf (const SVFilter& f)
{
    return 40.0 * std::log10 (f.A);
}

/** Runs one block of the tape EQ at `tapeMix` on the engine's sections (a short block of
    silence: the settings are what is looked at). */
void runAt (Engine& e, float tapeMix)
{
    core::dsp::DspBuffer block;
    block.setSize (2, 16);
    block.clear();
    TapeEq::process (e->tapeEqFilters, block, TapeBlockValues::of (tapeMix));
}

TEST (LegacyTapeEq, TheSectionSettingsFollowTapeMix)
{
    struct Case
    {
        float tapeMix;
        double lowCutHz;
        double bumpDb, bumpHz, bumpQ;
        std::array<double, 4> bellsDb;
        double highBellDb;
    };
    const std::vector<Case> cases {
        { 0.0f, 45.0, 2.45, 49.7, 0.707, { -2.17, 0.91, -0.56, 0.525 }, 0.0 },
        { 1.0f, 8.0, 0.7, 80.5, 3.0, { 0.0, 0.0, 0.0, 0.0 }, 0.525 },
        { 0.5f, 16.5, 1.1088, 79.85, 3.0, { -3.1 * 0.14, 1.3 * 0.14, -0.8 * 0.14, 0.75 * 0.14 }, 0.7 * 0.2625 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.tapeMix);
        Engine e (2);
        e.at (44100.0, 64);
        runAt (e, c.tapeMix);
        for (const std::size_t base : { std::size_t { 0 }, std::size_t { 8 } })
        {
            const auto* s = e->tapeEqFilters.data() + base;
            EXPECT_NEAR (s[0].cutoff, c.lowCutHz, 1e-4);
            EXPECT_NEAR (s[0].g, std::tan (std::numbers::pi * s[0].cutoff / (4 * 44100.0)), 1e-15);
            EXPECT_NEAR (s[0].k, 1.0 / 0.5773500204086304, 1e-12);
            EXPECT_NEAR (gainDbOf (s[3]), c.bumpDb, 1e-4);
            EXPECT_NEAR (s[3].cutoff, c.bumpHz, 1e-4);
            EXPECT_NEAR (s[3].Q, c.bumpQ, 1e-6);
            for (std::size_t i = 0; i < 4; ++i)
                EXPECT_NEAR (gainDbOf (s[4 + i]), c.bellsDb[i], 1e-5) << "s" << 4 + i;
            EXPECT_NEAR (gainDbOf (s[2]), c.highBellDb, 1e-5);
            EXPECT_EQ (s[1].cutoff, 40000.0) << "the clip stage's section is not part of this bank";
        }
    }
}

TEST (LegacyTapeEq, OnlyTheHeadBumpRecomputesItsDampingWhenTheGainMoves)
{
    Engine e (2);
    e.at (48000.0, 64);
    struct Design
    {
        double A, k, g, a1;
    };
    std::array<Design, 8> prepared {};
    for (std::size_t i = 0; i < 8; ++i)
    {
        const auto& f = e->tapeEqFilters[i];
        prepared[i] = { f.A, f.k, f.g, f.a1 };
    }
    runAt (e, 0.0f);
    const auto& s = e->tapeEqFilters;

    // s3 at tapeMix 0: k = 1.4144271226587684 / A with the A it held before the block.
    EXPECT_EQ (s[3].k, 1.4144271226587684 / prepared[3].A);
    EXPECT_EQ (s[3].a1, 1.0 / (1.0 + s[3].g * (s[3].g + s[3].k)));
    EXPECT_EQ (s[3].a2, (s[3].g + s[3].k) * s[3].a1);
    for (const std::size_t i : { 2u, 4u, 5u, 6u, 7u })
    {
        EXPECT_EQ (s[i].k, prepared[i].k) << "s" << i;
        EXPECT_EQ (s[i].g, prepared[i].g) << "s" << i;
        EXPECT_EQ (s[i].a1, prepared[i].a1) << "s" << i;
    }

    // A second block at the same setting: s3's damping now follows the A of the first block.
    const double A = s[3].A;
    runAt (e, 0.0f);
    EXPECT_EQ (s[3].k, 1.4144271226587684 / A);

    // Above tapeMix 0 the rule is 1 / (Q A).
    runAt (e, 0.5f);
    EXPECT_DOUBLE_EQ (s[3].k, 1.0 / (3.0 * A));
}

TEST (LegacyTapeEq, TheSettingsJumpAtTheBlockBoundary)
{
    Engine e (2);
    e.at (44100.0, 64);
    runAt (e, 0.0f);
    runAt (e, 1.0f);
    EXPECT_NEAR (e->tapeEqFilters[0].cutoff, 8.0, 1e-6) << "no ramp from 45 Hz";
    EXPECT_NEAR (gainDbOf (e->tapeEqFilters[4]), 0.0, 1e-9);
}

const char* const freqzScript = R"(
import sys
import numpy as np
from scipy.signal import freqz
rows = np.loadtxt(sys.argv[1], ndmin=2)
rate = float(sys.argv[3])
sets = rows.shape[0] // 7
irs = np.fromfile(sys.argv[2], dtype='<f8').reshape(sets, -1)
worst = 0.0
for s in range(sets):
    ir = irs[s]
    freqs = np.geomspace(10.0, 0.45 * rate, 400)
    measured = np.fft.rfft(ir)
    bins = np.round(freqs * ir.size / rate).astype(int)
    freqs = bins * rate / ir.size
    expected = np.ones(freqs.size, dtype=complex)
    for kind, A, k, g in rows[7 * s:7 * s + 7]:
        if kind == 0:
            b = [1.0, -2.0, 1.0]
        else:
            b = [1 + k * A * A * g + g * g, 2 * (g * g - 1), 1 - k * A * A * g + g * g]
        a = [1 + k * g + g * g, 2 * (g * g - 1), 1 - k * g + g * g]
        expected *= freqz(b, a, worN=freqs, fs=rate)[1]
    worst = max(worst, np.max(np.abs(measured[bins] - expected)))
print(worst)
sys.exit(0 if worst <= 1e-6 else 1)
)";

TEST (LegacyTapeEq, TheBanksResponseIsTheProductOfItsSections)
{
    constexpr double rate = 4 * 44100.0;
#ifdef T2_SANITIZED
    constexpr int length = 1 << 16;
#else
    constexpr int length = 1 << 17;
#endif
    t2test::TemporaryFolder folder;
    const auto sectionsPath = folder.path() / "sections.txt";
    const auto responsePath = folder.path() / "responses.f64";
    std::ofstream rows (sectionsPath);
    rows.precision (17);
    std::ofstream responses (responsePath, std::ios::binary);

    for (const float tapeMix : { 0.0f, 0.5f, 1.0f })
    {
        Engine e (2);
        e.at (44100.0, 64, 1);
        core::dsp::DspBuffer impulse;
        impulse.setSize (1, length);
        impulse.clear();
        impulse.getWritePointer (0)[0] = 1.0f;
        TapeEq::process (e->tapeEqFilters, impulse, TapeBlockValues::of (tapeMix));

        // The settings the block ran with, section by section in their order: kind (0 high-pass,
        // 1 bell), A, k, g.
        for (const std::size_t s : { 0u, 2u, 3u, 4u, 5u, 6u, 7u })
        {
            const auto& f = e->tapeEqFilters[s];
            rows << (s == 0 ? 0 : 1) << ' ' << f.A << ' ' << f.k << ' ' << f.g << '\n';
        }
        for (int i = 0; i < length; ++i)
        {
            const double v = impulse.getReadPointer (0)[i];
            responses.write (reinterpret_cast<const char*> (&v), sizeof v);
        }
    }
    rows.close();
    responses.close();
    EXPECT_EQ (t2test::runProgram ({ "/usr/bin/python3", "-c", freqzScript, sectionsPath.string(), responsePath.string(), std::to_string (rate) }),
               0);
}
} // namespace

} // namespace tape_eq_test
