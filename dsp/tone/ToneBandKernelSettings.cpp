// Mode 7 of the tone band: choosing and designing the state-space EQ kernel's realisation.
//
// A snapshot's kernel request is realised in one of two ways:
// - a state-space set of up to eight states, designed by the coefficient worker in the
//   background (or synchronously here when the snapshot asks for a direct design) and taken over
//   with the kernel's crossfade;
// - a bank of up to four two-state sections, designed right here.
// Everything runs on the band's thread on fixed-size records: no allocation, no lock. The only
// contact with the worker is the kernel's lock-free slot exchange.

#include "dsp/tone/ToneBand.h"
#include "dsp/tone/ToneBandDesignApi.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace Tessel2
{
namespace mfd = core::dsp::modern_filter_detail;

namespace
{
    /** The warp correction's square root: slightly negative radicands are rounding, clearly
        negative ones have no real fit. */
    float warpRoot (const float v) noexcept
    {
        if (v < -1.0e-6f)
            return std::numeric_limits<float>::quiet_NaN();
        return v < 0.0f ? 0.0f : std::sqrt (v);
    }

    /** Re-fits one polynomial of a section (highest power first) to the warped magnitude. */
    void warpPolynomial (std::array<float, 3>& p, const int order, const float c) noexcept
    {
        if (order == 2)
        {
            const float b2 = p[0], b1 = p[1], b0 = p[2];
            const float q2 = warpRoot (c * b1 * b1 + (c * b0 - b2) * (c * b0 - b2));
            const float q1 = warpRoot (b1 * b1 + 2.0f * b0 * (c * b0 - b2 + q2));
            p = { q2, q1, b0 };
        }
        else if (order == 1)
        {
            const float b1 = p[0], b0 = p[1];
            p[0] = std::copysign (warpRoot (b1 * b1 + c * b0 * b0), b1);
        }
    }

    /** The classic second-order section of family 0 by response type. */
    mfd::AnalogSection classicSection (const int response, const float w, const float q, const float gain) noexcept
    {
        const float a = std::sqrt (gain);
        const float w2 = w * w;
        switch (response)
        {
            case 1: return mfd::makeSecondOrderSection (1.0f, 0.0f, 0.0f, 1.0f, w / q, w2);
            case 2:
            case 9: return mfd::makeSecondOrderSection (0.0f, w / q, 0.0f, 1.0f, w / q, w2);
            case 3: return mfd::makeSecondOrderSection (1.0f, 0.0f, w2, 1.0f, w / q, w2);
            case 4:
            case 5: return mfd::makeSecondOrderSection (1.0f, a * w / q, w2, 1.0f, w / (a * q), w2);
            case 6:
            {
                const float wl = w / std::pow (gain, 0.25f);
                return mfd::makeSecondOrderSection (1.0f, a * wl / q, gain * wl * wl, 1.0f, wl / q, wl * wl);
            }
            case 7:
            {
                const float wh = w * std::pow (gain, 0.25f);
                return mfd::makeSecondOrderSection (gain, a * wh / q, wh * wh, 1.0f, wh / q, wh * wh);
            }
            case 8: return mfd::makeSecondOrderSection (1.0f, -w / q, w2, 1.0f, w / q, w2);
            default: return mfd::makeSecondOrderSection (0.0f, 0.0f, w2, 1.0f, w / q, w2);
        }
    }
} // namespace

mfd::SarkkaEqDesign ToneBand::kernelRequestFor (const ToneBandSettings& s) noexcept
{
    const auto& k = s.kernelBand;
    mfd::SarkkaEqDesign d;
    d.responseType = k.response;
    d.family = k.family;
    d.order = k.order;
    d.passbandRippleDb = k.rippleDb;
    d.stopbandAttenuationDb = k.stopbandDb;
    d.selectivity = k.selectivity;
    d.besselDelayNormalised = k.besselScaling;
    d.reserved = k.designWarp;
    d.frequencyHz = k.frequencyHz;
    d.q = k.q;
    d.gainDb = k.gainDb;
    d.halfTaps = k.tapHalfWidth;
    d.quadratureIntervals = k.integrationSteps;
    d.warpMode = k.warpMode;
    d.warpConstant = k.warpConstant;
    d.reservedInt = s.kernelPreferPrepared;
    d.reservedFlag = s.kernelDirect ? 1 : 0;
    return d;
}

std::size_t ToneBand::kernelAnalogSections (const ToneBandSettings& s, const double fs, EllipticPrototypeCache& cache,
                                            const std::span<mfd::AnalogSection, 4> out) noexcept
{
    const auto& k = s.kernelBand;
    const float fsF = fs > 0.0 ? static_cast<float> (fs) : 44100.0f;
    const float fc = k.frequencyHz < 0.001f ? 0.001f : std::min (k.frequencyHz, 0.49f * fsF);

    float w = 0.0f;
    if (k.warpMode != 0)
    {
        w = 2.0f * std::tan (std::numbers::pi_v<float> * fc / fsF);
        const float radicand = 1.0f + k.warpConstant * w * w;
        if (std::isnormal (radicand) && radicand > 0.0f)
            w /= std::sqrt (radicand);
    }
    else
    {
        w = 2.0f * std::numbers::pi_v<float> * fc / fsF;
    }
    if (w < 1.0e-8f)
        w = 1.0e-8f;

    const float q = std::max (k.q, 1.0e-6f);
    std::size_t n = 0;
    if (k.family == 0)
    {
        out[0] = classicSection (k.response, w, q, std::pow (10.0f, k.gainDb / 20.0f));
        n = 1;
    }
    else
    {
        const ToneBandPrototypeParams params { k.order, k.rippleDb, k.stopbandDb, k.selectivity, k.besselScaling, k.designWarp };
        n = designAnalogSectionsAtCutoff (k.response, k.family, params, cache, out, w, k.gainDb, q);
    }

    if (k.warpMode == 2)
        for (std::size_t i = 0; i < n; ++i)
        {
            warpPolynomial (out[i].num, out[i].order, k.warpConstant);
            warpPolynomial (out[i].den, out[i].order, k.warpConstant);
        }
    return n;
}

void ToneBand::commitKernelDesign (const mfd::SarkkaStateSpaceSet& set, const mfd::SarkkaEqDesign& request, const double fs) noexcept
{
    // The kernel claims a free slot for the set, so a worker still busy with an older request
    // never shares it; requests in flight become stale.
    sarkkaKernel.installDesign (set, request, fs);
    if (set.valid != 0)
        kernelApplied = { request, fs, true };
    else
        kernelApplied = {};
}

void ToneBand::applyKernel (const ToneBandSettings& s) noexcept
{
    const double fs = sampleRate;
    const mfd::SarkkaEqDesign request = kernelRequestFor (s);
    const bool prepared = s.kernelPreferPrepared == 1;

    // A set the worker finished for this request takes over first, whatever else happens.
    sarkkaKernel.adoptReadySet (request, fs);

    if (kernelApplied.valid && kernelApplied.design == request && mfd::sameDesignRate (fs, kernelApplied.sampleRate))
        return;

    const auto designDirectly = [&] (const bool needsTwo) {
        std::array<mfd::PreciseAnalogSection, mfd::maximumEqSections> designed {};
        const int count = mfd::designEqSectionsDouble (request, kernelPrototypeCache, designed, fs);
        if (needsTwo && count < 2)
            return false;
        const auto set = mfd::buildSectionStateSpace (std::span<const mfd::PreciseAnalogSection> (designed.data(), static_cast<std::size_t> (std::max (count, 0))),
                                                      request.halfTaps, request.quadratureIntervals, fs);
        commitKernelDesign (set, request, fs);
        return true;
    };

    if (prepared && s.kernelDirect && designDirectly (true))
        return;

    std::array<mfd::AnalogSection, 4> analog {};
    const std::size_t n = kernelAnalogSections (s, fs, sectionDesignScratch, analog);

    if (n >= 2 && prepared)
    {
        if (s.kernelDirect)
        {
            designDirectly (false);
            return;
        }
        // Recorded only when queued, pending or already playing: a request refused for want of
        // a free slot is tried again by the next apply.
        const bool satisfied = sarkkaKernel.applyBackgroundDesign (request, fs, std::span<const mfd::AnalogSection> (analog.data(), n));
        kernelApplied = { request, fs, satisfied };
        return;
    }

    // The section bank. First-order sections stay first order (one state), as designed.
    const int halfTaps = std::clamp (s.kernelBand.tapHalfWidth, 1, 20);
    int intervals = std::max (s.kernelBand.integrationSteps, 2);
    intervals += intervals & 1;
    const double bankRate = fs > 0.0 ? static_cast<double> (static_cast<float> (fs)) : 44100.0;

    std::array<mfd::SarkkaSection, 4> bank {};
    for (std::size_t i = 0; i < n; ++i)
        bank[i] = mfd::designSarkkaSection (analog[i], halfTaps, intervals, bankRate);
    sarkkaKernel.useDirectSections (std::span<const mfd::SarkkaSection> (bank.data(), n));
    kernelApplied = { request, fs, true };
}

void ToneBand::processKernel (const core::dsp::DspBuffer& view) noexcept
{
    sarkkaKernel.process (view);
}
} // namespace Tessel2
