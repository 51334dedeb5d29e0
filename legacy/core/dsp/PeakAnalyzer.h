#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/core/SpecListener.h"

#include <algorithm>
#include <vector>

namespace tessel2_legacy_core::dsp
{
/** The peak finder of the first edition's limiter: per channel and sample of one block it keeps a
    record {sample, distance to the next peak, next peak's value}, read from the limiter's ring.
    Registered as "PeakAnalyzer" on the limiter's spec, after the limiter, so that its buffers
    follow the ring's new size. `specChanged` runs on the prepare thread. */
template <typename T>
class PeakAnalyzer : public SpecListener
{
public:
    /** Floats per record: sample, distance, next peak. */
    static constexpr int recordSize = 3;

    PeakAnalyzer (std::shared_ptr<SpecWrapper> specToUse, const core::dsp::DspBuffer& ringToRead)
        : SpecListener (std::move (specToUse), "PeakAnalyzer"), ring (&ringToRead)
    {
        PeakAnalyzer::specChanged();
    }

    /** Analysis buffer of the ring's channel count by 3 x block floats (cleared), one pending-peak
        entry per channel. */
    void specChanged() override
    {
        const int channels = ring->getNumChannels();
        analysis.setSize (channels, 3 * getSpec().maxBlockSize);
        analysis.clear();
        pendingPeaks.assign (static_cast<std::size_t> (std::max (channels, 0)), -1);
    }

    const core::dsp::DspBuffer* ring;
    core::dsp::DspBuffer analysis;
    std::vector<int> pendingPeaks;
};
} // namespace tessel2_legacy_core::dsp
