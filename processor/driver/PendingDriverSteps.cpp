// The steps the block driver calls in the reference comparison and the monitor stage, each doing nothing until its own implementation lands.

#include "processor/Processor.h"

namespace Tessel2
{
void Processor::processReferenceComparison (const core::dsp::DspBuffer&, bool, bool, float) noexcept {}
void Processor::processMonitorStage (const core::dsp::DspBuffer&, bool) noexcept {}
void Processor::resetMonitorStage() noexcept {}
} // namespace Tessel2
