// The audio thread's snapshot morph: when another snapshot is selected (or a snapshot is copied
// into the one in force), every covered parameter moves from where it is to the snapshot's value
// over 100 ms of audio, continuous ones linearly and discrete ones in one step at the end. A
// parameter the user touches meanwhile is left to the user.
//
// Runs at the start of every sub-block, before the chain reads the parameters. Parameters are set
// without host notification; the message thread's notification timer tells the host afterwards
// through the records' morph words. A state load keeps out of a pass through `morphInUse` and
// `morphSuspended`.

#include "dsp/filters/SpecWrapper.h"
#include "processor/Processor.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
constexpr double morphSeconds = 0.1;

/** JUCE's float comparison with its default tolerance. */
bool sameValue (float a, float b) noexcept
{
    if (! std::isfinite (a) || ! std::isfinite (b))
        return a == b;
    const float difference = std::abs (a - b);
    return difference <= 1.17549435e-38f || difference <= std::max (std::abs (a), std::abs (b)) * 1.1920929e-07f;
}

/** The normalised value to set so that the parameter reads back exactly `target`. A ranged
    parameter keeps its value in real units, so setting `target` itself can read back one float
    step away, which the tolerance of `sameValue` then takes for arrived: the morph would end
    beside the snapshot's value, and a save made while it ran (which stores the value being
    settled at) would differ from one made after it. The neighbours within four float steps are
    tried; `target` itself when none reads back exactly (choices, switches). Allocates nothing. */
float valueThatReadsBackAs (const juce::RangedAudioParameter& parameter, float target) noexcept
{
    if (! std::isfinite (target) || target < 0.0f || target > 1.0f)
        return target;
    const auto readsBackExactly = [&parameter, target] (float candidate) {
        return parameter.convertTo0to1 (parameter.convertFrom0to1 (candidate)) == target;
    };
    if (readsBackExactly (target))
        return target;
    float below = target, above = target;
    for (int step = 0; step < 4; ++step)
    {
        above = std::nextafter (above, 2.0f);
        if (above <= 1.0f && readsBackExactly (above))
            return above;
        below = std::nextafter (below, -1.0f);
        if (below >= 0.0f && readsBackExactly (below))
            return below;
    }
    return target;
}

/** RAII for one pass inside the morph. */
class MorphPass
{
public:
    explicit MorphPass (std::atomic<std::int32_t>& inUseCount) noexcept : inUse (inUseCount) { inUse.fetch_add (1); }
    ~MorphPass() { inUse.fetch_sub (1); }
    MorphPass (const MorphPass&) = delete;
    MorphPass& operator= (const MorphPass&) = delete;

private:
    std::atomic<std::int32_t>& inUse;
};
} // namespace

void Processor::applySnapshotMorph (int numSamples) noexcept
{
    if (snapshotParameter == nullptr || morphSuspended.load())
        return;
    const MorphPass pass (morphInUse);
    // A state load that began between the two checks waits for this pass; leave it at once.
    if (morphSuspended.load())
        return;

    const auto word = snapshotRequestWord.load();
    const auto index = static_cast<std::int32_t> (word & 3);

    if (stateLoadCounter != stateLoadCounterSeen)
    {
        // A restored snapshot is adopted as it is.
        stateLoadCounterSeen = stateLoadCounter;
        currentSnapshotIndex = loadedSnapshotIndex;
        morphRemainingSamples = 0.0;
    }

    const bool start = index != currentSnapshotIndex || (word == snapshotForceWord.load() && word != lastAppliedWord);
    if (start)
    {
        currentSnapshotIndex = index;
        lastAppliedWord = word;
        double rate = specStereo != nullptr ? specStereo->sampleRate : 0.0;
        if (! (rate > 0.0) || ! std::isfinite (rate))
            rate = 44100.0;
        morphTotalSamples = morphRemainingSamples = std::max (rate * morphSeconds, 0.0);

        const auto slot = static_cast<std::size_t> (std::min (index, 2));
        const auto requestStamp = word >> 2;
        for (std::size_t i = 0; i < morphRecordCount; ++i)
        {
            auto& record = morphRecords[i];
            record.start = record.parameter->getValue();
            record.target = record.values[slot].load (std::memory_order_relaxed);
            const auto stamp = record.changeStamp.load();
            record.stampAtStart.store (stamp, std::memory_order_relaxed);
            // A parameter the user changed after the request keeps the user's value.
            record.active.store (stamp <= requestStamp, std::memory_order_relaxed);
        }
        morphStartIndex.store (index);
        morphStartWord.store (word);
    }
    else if (morphRemainingSamples <= 0.0)
    {
        return;
    }

    morphRemainingSamples = std::max (morphRemainingSamples - static_cast<double> (std::max (numSamples, 0)), 0.0);
    const bool finished = morphRemainingSamples <= 0.0;
    const float t = morphTotalSamples > 0.0 ? static_cast<float> (1.0 - morphRemainingSamples / morphTotalSamples) : 1.0f;

    bool moved = false;
    for (std::size_t i = 0; i < morphRecordCount; ++i)
    {
        auto& record = morphRecords[i];
        if (record.changeStamp.load() != record.stampAtStart.load (std::memory_order_relaxed))
            record.active.store (false, std::memory_order_relaxed);
        if (! record.active.load (std::memory_order_relaxed))
            continue;

        // The last step lands on the snapshot's value itself, not on the line's rounding of it,
        // and reads back as exactly that value.
        float value = record.target;
        const float now = record.parameter->getValue();
        bool set = false;
        if (finished)
        {
            value = valueThatReadsBackAs (*record.parameter, record.target);
            set = ! sameValue (value, now) || (value != record.target && now != record.target);
        }
        else
        {
            value = record.parameter->isDiscrete() ? record.start : record.start + (record.target - record.start) * t;
            set = ! sameValue (value, now);
        }

        if (set)
        {
            static_cast<juce::AudioProcessorParameter*> (record.parameter)->setValue (value);
            record.morphWord.store (word);
            moved = true;
        }
        if (finished)
            record.active.store (false, std::memory_order_relaxed);
    }

    if (moved)
        settingsChangeCounter.fetch_add (1);
}
} // namespace Tessel2
