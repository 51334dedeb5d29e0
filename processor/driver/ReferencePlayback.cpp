// The block driver's reference step: while comparing, the reference loop plays in place of the
// sub-block's output (the reference object does the playing and measuring).

#include "processor/Processor.h"

namespace Tessel2
{
void Processor::processReferenceComparison (const core::dsp::DspBuffer& block, bool passOn, bool nonRealtime,
                                            float referenceGainDb) noexcept
{
    reference.renderBlock (block, passOn, nonRealtime, referenceGainDb);
}
} // namespace Tessel2
