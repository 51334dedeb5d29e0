/*
 * Owns the design and state handling of a two-way split: frequency or spec changes recompute the
 * coefficients in sections, while processing copies sections into a kernel, ticks it once and
 * writes the states back.
 */
#include "dsp/filters/crossover/Lr4SplitBase.h"

#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/svf/FrequencyMatch.h"

namespace core::dsp
{
namespace
{
    std::shared_ptr<core::SpecWrapper> specOrPrivate (std::shared_ptr<core::SpecWrapper> spec, const int channels)
    {
        if (spec != nullptr)
            return spec;
        return std::make_shared<core::SpecWrapper> (1, channels, 44100.0);
    }
} // namespace

Lr4SplitBase::Lr4SplitBase (std::shared_ptr<core::SpecWrapper> s, const int privateSpecChannels, std::string name, const float hz)
    : core::SpecListener (specOrPrivate (std::move (s), privateSpecChannels), std::move (name))
{
    reset();
    setFrequency (hz);
}

void Lr4SplitBase::design() noexcept
{
    designLr4Sections (sections, frequencyHz, spec != nullptr ? spec->sampleRate : 0.0);
    designed = true;
}

void Lr4SplitBase::specChanged()
{
    design();
}

void Lr4SplitBase::setFrequency (const float hz) noexcept
{
    const float accepted = lr4SplitFrequency (hz);
    // Compares accepted values, so requests of 10 Hz and 20 Hz both count as 30 Hz. designed is
    // still false in the constructor's call, which therefore always designs.
    if (designed && sameFrequency (frequencyHz, accepted))
        return;
    frequencyHz = accepted;
    design();
}

void Lr4SplitBase::reset() noexcept
{
    for (auto& s : sections)
        s.clearState();
}

SplitOutput<float> Lr4SplitBase::processSample (const float x) noexcept
{
    auto kernel = Lr4SplitKernel<float>::load (sections);
    const auto out = kernel.tick (x);
    // The kernel is a copy: without the store the next sample would start from the old states.
    kernel.store (sections);
    return out;
}

SplitOutput<Float4> Lr4SplitBase::processLanes (const Float4 x) noexcept
{
    auto kernel = Lr4SplitKernel<Float4>::load (sections);
    const auto out = kernel.tick (x);
    kernel.store (sections);
    return out;
}
} // namespace core::dsp
