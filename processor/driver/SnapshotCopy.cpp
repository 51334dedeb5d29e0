// Copying one A/B/C snapshot slot onto another, for the editor. The audio thread is kept out of
// the snapshots meanwhile (the same suspension a state load uses); a copy onto the slot in force
// is published as a new request word that the morph takes up at its next sub-block.

#include "processor/Processor.h"

namespace Tessel2
{
bool Processor::copySnapshot (int source, int destination)
{
    if (gestureDepth.load() != 0 || source == destination || source < 0 || source > 2 || destination < 0
        || destination > 2 || snapshotParameter == nullptr)
        return false;

    suspendSnapshotApplication();

    const auto word = snapshotRequestWord.load();
    const auto active = static_cast<int> (word & 3);
    const auto sequence = word >> 2;
    const auto from = static_cast<std::size_t> (source);
    const auto to = static_cast<std::size_t> (destination);

    if (source != active)
    {
        for (std::size_t i = 0; i < morphRecordCount; ++i)
        {
            auto& record = morphRecords[i];
            record.values[to].store (record.values[from].load (std::memory_order_relaxed), std::memory_order_relaxed);
        }
    }
    else
    {
        // The slot in force: its stored value holds unless the user changed the parameter after
        // the request the slot was last applied for, in which case the parameter's present value
        // is what that slot stands for. A morph still running onto the slot settles on the
        // stored value, unless the user took the parameter over meanwhile.
        const bool slotSettled = source != morphStartIndex.load()
                                 || (word == snapshotPublishedWord.load() && word != morphStartWord.load());
        for (std::size_t i = 0; i < morphRecordCount; ++i)
        {
            auto& record = morphRecords[i];
            const auto changeStamp = record.changeStamp.load();
            const bool current = slotSettled && changeStamp <= sequence;
            const bool useStored = record.active.load (std::memory_order_relaxed)
                                       ? current || changeStamp == record.stampAtStart.load (std::memory_order_relaxed)
                                       : current;
            const float value = useStored ? record.values[from].load (std::memory_order_relaxed) : record.parameter->getValue();
            record.values[to].store (value, std::memory_order_relaxed);
        }
    }

    if (destination == active)
    {
        const auto n = snapshotSeqCounter.fetch_add (1);
        const auto newWord = ((n + 1) * 4) + static_cast<std::uint64_t> (destination);
        snapshotPublishedWord.store (newWord);
        snapshotRequestWord.store (newWord);
        snapshotForceWord.store (newWord);
    }

    resumeSnapshotApplication();

    checkPoint();
    updateHostDisplay (juce::AudioProcessor::ChangeDetails {}.withProgramChanged (true).withNonParameterStateChanged (true));
    return true;
}
} // namespace Tessel2
