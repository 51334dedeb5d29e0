#include "legacy/tessel/Processors.h"

#include <algorithm>
#include <utility>

namespace tessel2_legacy_tessel
{
Processors::Processors (std::shared_ptr<tessel2_legacy_core::SpecWrapper> specToUse, params::Parameters& parameterSet,
                        const void* monitorIrBytes, std::uint64_t monitorIrBytesSize, const void* phoneIrBytes,
                        std::uint64_t phoneIrBytesSize, std::int64_t exponent, std::int64_t quality)
    : tessel2_legacy_core::SpecListener (std::move (specToUse), "Processors"),
      parameters (parameterSet),
      monitorIr (monitorIrBytes),
      monitorIrSize (monitorIrBytesSize),
      phoneIr (phoneIrBytes),
      phoneIrSize (phoneIrBytesSize),
      oversamplingExponent (exponent),
      oversamplingQuality (quality)
{
    Processors::specChanged();
}

Processors::~Processors() = default;

void Processors::specChanged()
{
    preparedBlockSize = getSpec().maxBlockSize;
    preparedChannels = getSpec().numChannels;
}

void Processors::reset() noexcept
{
    meterIntegratedLufs.store (-300.0f, std::memory_order_relaxed);
    meterShortTermLufs.store (-300.0f, std::memory_order_relaxed);
    meterOutputPeakL.store (0.0f, std::memory_order_relaxed);
    meterOutputPeakR.store (0.0f, std::memory_order_relaxed);
    meterGainReductionL.store (0.0f, std::memory_order_relaxed);
    meterGainReductionR.store (0.0f, std::memory_order_relaxed);
}

void Processors::updateLatency() noexcept
{
    latencySamples = 0;
}

void Processors::process (const core::dsp::DspBuffer& buffer, Tessel2::legacy::TelemetrySink* sink,
                          const core::dsp::DspBuffer* side) noexcept
{
    (void) sink;
    (void) side;
    ++processedBlocks;
    processedSamples += static_cast<std::uint64_t> (std::max (0, buffer.getNumSamples()));
    largestBlock = std::max (largestBlock, buffer.getNumSamples());
    lastChannels = buffer.getNumChannels();
}
} // namespace tessel2_legacy_tessel
