// The block driver's reference step: while comparing, the reference loop plays in place of the
// sub-block's output (the reference object does the playing, measuring and the hand-over to the
// reference spectrum).

#include "processor/Processor.h"

namespace Tessel2
{
void Processor::processReferenceComparison (const core::dsp::DspBuffer& block, bool passOn, bool nonRealtime,
                                            float referenceGainDb) noexcept
{
    // The reference spectrum pairs the reference with the plug-in's output as the output meters
    // see it: the sub-block's metering signal, which the chain left in the dry buffer.
    const int channels = chainChannelsOf (block);
    if (referenceSpectrumAnalyser != nullptr && referenceSpectrumSlots.isPrepared() && channels > 0
        && block.getNumSamples() <= dryBuffer.getNumSamples())
    {
        const ReferenceAudio::SpectrumFeed feed { &referenceSpectrumSlots,
                                                  dryBuffer.getChannelRange (0, channels).getSubRange (0, block.getNumSamples()),
                                                  spectrumGateOpen (referenceSpectrumAnalyser.get()) };
        reference.renderBlock (block, passOn, nonRealtime, referenceGainDb, &feed);
        return;
    }
    reference.renderBlock (block, passOn, nonRealtime, referenceGainDb);
}
} // namespace Tessel2
