/*
 * Shapes the tape tone by turning one block's tape values into filter settings and running each
 * channel through a series of state-variable sections. The settings are computed once per block
 * and applied to both channels, while each channel keeps its own eight sections and their
 * integrator state. For each channel the coefficients are updated first, then copied with the
 * state into local structures for the sample loop, and the state is written back at the end for
 * the next block.
 */
#include "legacy/tessel/TapeEq.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tessel2_legacy_tessel
{
namespace
{
using tessel2_legacy_core::dsp::SVFilter;

// Touches A alone, so g, k, a1 and a2 stay put and only the bell mix k A^2 changes. The factor
// 0.025 is 1/40, which makes A^2 the linear gain: 6 dB gives A of about 1.413 and A^2 of about
// 1.995.
void setGain (SVFilter& section, float dB) noexcept
{
    if (const double A = std::pow (10.0, 0.025 * static_cast<double> (dB)); A != section.A)
        section.A = A;
}

/** The per-sample form of one section: coefficients in registers, its bell mix k A^2 (0 for the
    high-pass, whose output is hp alone). */
struct Section
{
    double g, a1, a2, mix;
    double ic1, ic2;
    SVFilter::Outputs last;
};
} // namespace

TapeEq::Settings TapeEq::settingsFor (const TapeBlockValues& values) noexcept
{
    const float u = values.u, t = values.t, m = values.m;
    // Undoes u = 0.75 tapeMix + 0.25, so p runs from 0 to 1. At u = 0.625, p is 0.5, q is capped
    // from about 3.35 to 3, and f1 is 79.85 Hz.
    const float p = (u - 0.25f) / 0.75f;
    const float w = 1.4f * std::min (2.0f * m, 0.5f);
    const float P0 = 45.0f - 57.0f * p;
    const float P1 = 0.5f - 0.8f * p;
    const float P2 = 0.5f - 0.6f * p;
    const float q = std::min (3.0f, 0.707f + 5.293f * p);
    const float f1 = std::min (49.7f + 60.3f * p, 80.5f);
    const float z1 = P1 < 0.0f ? 0.0f : 1.4f * P1;
    const float z2 = P2 < 0.0f ? 0.0f : 1.4f * P2;
    const float G3 = 7.0f * z2 * z2 + 0.5f * (1.4f - z2);

    Settings s;
    s.highBellDb = 0.7f * t;
    const bool atRest = u <= 0.25f;
    // Both formulas meet at rest: u = 0.25 gives m = 0.25 and 176 x 0.25 + 1 = 45 Hz, which is
    // also P0 at p = 0. P0 would turn negative near p = 0.79, hence the 8 Hz floor.
    s.lowCutHz = atRest ? 176.0f * m + 1.0f : (P0 < 8.0f ? 8.0f : P0);
    if (atRest)
    {
        s.bumpHz = 49.7;
        s.bumpQ = 0.7070000171661377;
        s.bumpDampingFromQ = false;
        s.bumpDb = 3.5f * w;
    }
    else
    {
        s.bumpHz = static_cast<double> (f1);
        s.bumpQ = static_cast<double> (q);
        s.bumpDampingFromQ = true;
        s.bumpDb = G3;
    }
    // z1 is 0 from p = 0.625 on, which leaves sections 4 to 7 at 0 dB.
    const float depth = atRest ? w : z1;
    s.bellDb = { -3.1f * depth, 1.3f * depth, -0.8f * depth, 0.75f * depth };
    return s;
}

void TapeEq::update (SVFilter* sections, const Settings& settings) noexcept
{
    // The bells other than s3 keep their prepared damping; only their gain moves.
    setGain (sections[2], settings.highBellDb);

    // s3: a new cutoff re-warps g; the damping and the tick coefficients follow every block, from
    // the gain the section held before this block's update.
    auto& bump = sections[3];
    bump.setCutoff (settings.bumpHz);
    bump.Q = settings.bumpQ;
    // When the gain moves, k lags A by one update and catches up on the next block. a1 and a2 are
    // built from this k and the new g, so they must follow both.
    bump.k = settings.bumpDampingFromQ ? 1.0 / (settings.bumpQ * bump.A) : 1.4144271226587684 / bump.A;
    bump.a1 = 1.0 / (1.0 + bump.g * (bump.g + bump.k));
    bump.a2 = (bump.g + bump.k) * bump.a1;
    setGain (bump, settings.bumpDb);

    for (std::size_t i = 0; i < settings.bellDb.size(); ++i)
        setGain (sections[4 + i], settings.bellDb[i]);

    // s0: a new cutoff re-warps g, with k = 1/Q from its unchanged Q.
    sections[0].setCutoff (static_cast<double> (settings.lowCutHz));
}

void TapeEq::process (std::array<SVFilter, 16>& filters, const core::dsp::DspBuffer& block, const TapeBlockValues& values) noexcept
{
    const int channels = std::min (block.getNumChannels(), 2);
    const int n = block.getNumSamples();
    if (channels <= 0 || n <= 0)
        return;

    const auto settings = settingsFor (values);
    constexpr std::array<std::size_t, 7> chain { 0, 2, 3, 4, 5, 6, 7 };
    for (int c = 0; c < channels; ++c)
    {
        // Channel 1 starts at element 8; sharing sections would mix the two channels' histories.
        SVFilter* sections = filters.data() + 8 * c;
        update (sections, settings);

        std::array<Section, chain.size()> run {};
        for (std::size_t i = 0; i < chain.size(); ++i)
        {
            const auto& f = sections[chain[i]];
            run[i] = { f.g, f.a1, f.a2, i == 0 ? 0.0 : f.k * f.A * f.A, f.ic1, f.ic2, { f.lastHp, f.lastBp, f.lastLp } };
        }

        float* samples = block.getWritePointer (c);
        for (int j = 0; j < n; ++j)
        {
            double v = samples[j];
            for (std::size_t i = 0; i < chain.size(); ++i)
            {
                auto& s = run[i];
                // Solves the feedback loop in closed form, so hp needs no value from the previous
                // sample except the two integrator states. All three outputs must be taken before
                // ic1 and ic2 advance.
                const double hp = s.a1 * (v - s.ic2) - s.a2 * s.ic1;
                const double bp = s.g * hp + s.ic1;
                const double lp = s.g * bp + s.ic2;
                s.ic1 = s.g * hp + bp;
                s.ic2 = s.g * bp + lp;
                s.last = { hp, bp, lp };
                // With A = 1 and a1, a2 matching k, the bell sum returns its input. For g = 0.1, k
                // = 1, cleared states and v = 1, it is 0.9009 + 0.0901 + 0.0090 = 1.
                v = i == 0 ? hp : hp + s.mix * bp + lp;
            }
            samples[j] = static_cast<float> (v);
        }

        // Without this the next block would resume from stale integrators and break the waveform
        // at the boundary.
        for (std::size_t i = 0; i < chain.size(); ++i)
        {
            auto& f = sections[chain[i]];
            f.ic1 = run[i].ic1;
            f.ic2 = run[i].ic2;
            f.storeLast (run[i].last);
        }
    }
}
} // namespace tessel2_legacy_tessel
