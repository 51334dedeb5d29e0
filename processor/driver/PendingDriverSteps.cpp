// The steps the block driver calls in the meter feeds, the reference
// comparison and the monitor stage, each doing nothing until its own implementation lands.

#include "processor/Processor.h"

namespace Tessel2
{
void Processor::stageIoSpectrum (const core::dsp::DspBuffer&) noexcept {}
void Processor::completeIoSpectrum (const core::dsp::DspBuffer&, int) noexcept {}
void Processor::captureGainReduction (const core::dsp::DspBuffer&, int) noexcept {}
void Processor::pushGainReductionBlock (const core::dsp::DspBuffer&, int, const std::array<const float*, 6>&) noexcept {}
void Processor::publishMeterStep (int, PreparedChain*) noexcept {}
void Processor::processReferenceComparison (const core::dsp::DspBuffer&, bool, bool, float) noexcept {}
void Processor::processMonitorStage (const core::dsp::DspBuffer&, bool) noexcept {}
void Processor::resetMonitorStage() noexcept {}

void Metering::processBlock (const core::dsp::DspBuffer&, bool, bool) noexcept {}
} // namespace Tessel2
