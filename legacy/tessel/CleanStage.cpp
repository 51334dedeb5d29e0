/*
 * Runs each channel through an optional bell cut and then a DC blocker, sample by sample and in
 * place. The bell works in double precision and its result is narrowed to float before the DC
 * blocker. Filter states are held in locals during the loop and written back afterwards, so the
 * next block continues from them.
 */
#include "legacy/tessel/CleanStage.h"

#include "legacy/tessel/Processors.h"

#include <algorithm>
#include <cmath>

namespace tessel2_legacy_tessel
{
void CleanStage::process (std::array<tessel2_legacy_core::dsp::SVFilter, 2>& bells, std::array<tessel2_legacy_core::dsp::DCFilter, 2>& dcFilters,
                          const core::dsp::DspBuffer& block, bool cleanOn, float cleanMix) noexcept
{
    const int channels = std::min (block.getNumChannels(), 2);
    const int n = block.getNumSamples();
    if (channels <= 0 || n <= 0)
        return;

    for (int c = 0; c < channels; ++c)
    {
        auto& dc = dcFilters[static_cast<std::size_t> (c)];
        float* samples = block.getWritePointer (c);
        const float pole = dc.c;
        float x1 = dc.x1, y1 = dc.y1;
        if (cleanOn)
        {
            auto& bell = bells[static_cast<std::size_t> (c)];
            // A is 10^(-cleanMix / 40) and the mix below uses its square: a cleanMix of 2 gives A
            // = 0.891 and A^2 = 0.794, a cut of 2 dB at the centre.
            if (const double A = std::pow (10.0, -0.025 * static_cast<double> (cleanMix)); A != bell.A)
                bell.A = A;
            const double g = bell.g, a1 = bell.a1, a2 = bell.a2;
            const double mix = bell.k * bell.A * bell.A;
            double ic1 = bell.ic1, ic2 = bell.ic2;
            tessel2_legacy_core::dsp::SVFilter::Outputs last { bell.lastHp, bell.lastBp, bell.lastLp };
            for (int i = 0; i < n; ++i)
            {
                const double x = samples[i];
                // The same recursion as `SVFilter::tick`, written out on the locals; a change to
                // one has to be made in the other.
                const double hp = a1 * (x - ic2) - a2 * ic1;
                const double bp = g * hp + ic1;
                const double lp = g * bp + ic2;
                ic1 = g * hp + bp;
                ic2 = g * bp + lp;
                last = { hp, bp, lp };
                const auto v = static_cast<float> (hp + mix * bp + lp);
                // A constant input makes v - x1 zero, so the output shrinks by the factor `pole`
                // per sample: a step from 0 to 1 with a pole of 0.5 gives 1, 0.5, 0.25.
                const float y = pole * y1 + (v - x1);
                x1 = v;
                y1 = y;
                samples[i] = y;
            }
            bell.ic1 = ic1;
            bell.ic2 = ic2;
            bell.storeLast (last);
        }
        else
        {
            // Continues from the same x1 and y1 as the other branch, so switching `cleanOn` does
            // not restart the DC blocker.
            for (int i = 0; i < n; ++i)
            {
                const float x = samples[i];
                const float y = pole * y1 + (x - x1);
                x1 = x;
                y1 = y;
                samples[i] = y;
            }
        }
        dc.x1 = x1;
        dc.y1 = y1;
    }
}

void CleanStage::process (Processors& engine, const core::dsp::DspBuffer& block) noexcept
{
    auto& p = engine.getParameters();
    // Both parameters are read once per call, so they stay constant within a block.
    process (engine.cleanFilters, engine.dcFilters, block, Processors::isOn (*p.clean), Processors::plainValue (*p.cleanMix));
}
} // namespace tessel2_legacy_tessel
