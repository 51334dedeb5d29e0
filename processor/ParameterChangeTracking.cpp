// The processor's parameter listener: every user change stamps the parameter's snapshot record so
// that a running morph leaves it to the user, a change of "snapshot_mode" becomes a snapshot
// request for the audio thread, and a completed change is stored into the snapshot in force and
// counted (the meters restart on it).
//
// The callbacks run on whichever thread changes a parameter (host automation, possibly on the
// audio thread; the editor; the morph notification on the message thread), so they only touch
// atomics: no allocation, no lock.

#include "processor/Processor.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
SnapshotMorphRecord* Processor::morphRecordOf (int parameterIndex) const noexcept
{
    if (parameterIndex < 0 || static_cast<std::size_t> (parameterIndex) >= morphRecordByParameter.size())
        return nullptr;
    const auto record = morphRecordByParameter[static_cast<std::size_t> (parameterIndex)];
    return record < 0 ? nullptr : &morphRecords[static_cast<std::size_t> (record)];
}

std::int32_t Processor::selectedSnapshotIndex() const noexcept
{
    if (snapshotParameter == nullptr)
        return 0;
    const float choice = snapshotParameter->convertFrom0to1 (snapshotParameter->getValue());
    if (! std::isfinite (choice))
        return 0;
    return static_cast<std::int32_t> (std::clamp (std::round (choice), 0.0f, 2.0f));
}

void Processor::storeIntoSnapshotInForce (SnapshotMorphRecord& record) noexcept
{
    const auto slot = static_cast<std::size_t> (selectedSnapshotIndex());
    record.values[slot].store (record.parameter->getValue(), std::memory_order_relaxed);
    record.changeStamp.store (snapshotSeqCounter.fetch_add (1) + 1);
}

void Processor::parameterValueChanged (int parameterIndex, float)
{
    // The processor's own after-morph notifications are not new changes.
    if (notifyingParameterIndex.load() == parameterIndex && notifyingThread.load() == std::this_thread::get_id())
        return;

    if (! morphSuspended.load())
    {
        const auto stamp = snapshotSeqCounter.fetch_add (1) + 1;
        if (snapshotParameter != nullptr && parameterIndex == snapshotParameter->getParameterIndex())
            snapshotRequestWord.store (stamp * 4 + static_cast<std::uint64_t> (selectedSnapshotIndex()));
        else if (auto* record = morphRecordOf (parameterIndex))
            record->changeStamp.store (stamp);
    }

    if (gestureDepth.load() <= 0)
        settingsChangeCounter.fetch_add (1);
    else
        gesturePending.store (true);
}

void Processor::parameterGestureChanged (int parameterIndex, bool gestureIsStarting)
{
    if (notifyingParameterIndex.load() == parameterIndex && notifyingThread.load() == std::this_thread::get_id())
        return;

    if (gestureIsStarting)
    {
        gestureDepth.fetch_add (1);
        return;
    }

    if (! morphSuspended.load() && snapshotParameter != nullptr)
    {
        if (parameterIndex == snapshotParameter->getParameterIndex())
            snapshotPublishedWord.store (snapshotRequestWord.load());
        else if (auto* record = morphRecordOf (parameterIndex))
            storeIntoSnapshotInForce (*record);
    }

    // An end without a matching start leaves the depth at 0.
    auto depth = gestureDepth.load();
    while (depth > 0 && ! gestureDepth.compare_exchange_weak (depth, depth - 1))
    {
    }
    if (depth > 1)
        return;

    if (gesturePending.exchange (false))
        settingsChangeCounter.fetch_add (1);
}

void Processor::onParameterResetFromEditor (const juce::String& parameterId)
{
    const auto found = parameterIdMap.find (parameterId);
    if (found == parameterIdMap.end() || found->second == nullptr)
        return;
    if (morphSuspended.load() || snapshotParameter == nullptr)
        return;

    auto* parameter = found->second;
    if (parameter == snapshotParameter)
        snapshotPublishedWord.store (snapshotRequestWord.load());
    else if (auto* record = morphRecordOf (parameter->getParameterIndex()))
        storeIntoSnapshotInForce (*record);
}
} // namespace Tessel2
