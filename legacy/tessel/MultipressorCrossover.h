#pragma once

#include "dsp/filters/crossover/StandaloneThreeWayCrossover.h"
#include "dsp/filters/crossover/ThreeBandViews.h"
#include "legacy/core/SpecListener.h"

#include <algorithm>
#include <memory>

namespace Tessel2::legacy
{
/** Holds the standalone three-way crossover that the first edition's multiband compressor splits
    with. Whoever holds it decides when to rebuild it. */
template <std::size_t N>
struct MultipressorCrossover
{
    explicit MultipressorCrossover (std::unique_ptr<core::dsp::StandaloneThreeWayCrossover<N>> crossoverToOwn) noexcept
        : standalone (std::move (crossoverToOwn))
    {
    }

    std::unique_ptr<core::dsp::StandaloneThreeWayCrossover<N>> standalone;
};
} // namespace Tessel2::legacy

namespace tessel2_legacy_tessel
{
/** The multiband stage's band split at the legacy spec's rate: a standalone crossover rebuilt for
    every spec change with the frequencies it last stored (150 Hz / 3000 Hz unless others were set).
    Registered as "MultipressorCrossover". `specChanged` and `setFrequencies` run on the prepare
    thread; `process`, `recombine` and `reset` on the audio thread. */
template <std::size_t N>
class MultipressorCrossover : public tessel2_legacy_core::SpecListener, public Tessel2::legacy::MultipressorCrossover<N>
{
    using Holder = Tessel2::legacy::MultipressorCrossover<N>;

public:
    MultipressorCrossover (std::shared_ptr<tessel2_legacy_core::SpecWrapper> specToUse,
                           std::unique_ptr<core::dsp::StandaloneThreeWayCrossover<N>> crossoverToOwn)
        : tessel2_legacy_core::SpecListener (std::move (specToUse), "MultipressorCrossover"), Holder (std::move (crossoverToOwn))
    {
        MultipressorCrossover::specChanged();
    }

    /** Builds a crossover for the spec's block size and rate with the stored frequencies and
        replaces the old one; should building fail, the old one stays. */
    void specChanged() override
    {
        const auto& s = getSpec();
        const double lowMid = this->standalone != nullptr ? this->standalone->lowMidHz : 150.0;
        const double midHigh = this->standalone != nullptr ? this->standalone->midHighHz : 3000.0;
        this->standalone = std::make_unique<core::dsp::StandaloneThreeWayCrossover<N>> (std::max (s.maxBlockSize, 1), s.sampleRate,
                                                                                      lowMid, midHigh);
    }

    /** Stores and sets the split frequencies, and redesigns the reference sections. */
    void setFrequencies (double lowMidHz, double midHighHz)
    {
        this->standalone->setCrossoverFrequencies (lowMidHz, midHighHz);
        this->standalone->updateReferenceBiquads();
    }

    [[nodiscard]] core::dsp::ThreeBandViews process (const core::dsp::DspBuffer& input) noexcept
    {
        return this->standalone->crossover.process (input);
    }

    void recombine (const core::dsp::DspBuffer& output) const noexcept { this->standalone->crossover.recombine (output); }

    /** Zeroes the band buffers and every filter state. */
    void reset() noexcept { this->standalone->crossover.reset(); }
};
} // namespace tessel2_legacy_tessel
