// The spectrum telemetry analysers' thread: paired blocks from the audio thread (through the
// analyser's slot hand-off), the first view delayed by the slot's latency, one multi-resolution
// analyser per view and the results published through a triple buffer.

#include "processor/Processor.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Tessel2
{
// Passing the hand-off to the base makes it the analyser's own, so a prepare call that names no
// slots still sizes this one before prepareAnalysis reads its capacity.
Processor::SpectrumTelemetryAnalyzer::SpectrumTelemetryAnalyzer (const Processor& ownerToUse, SpectrumSlotHandoff& slotsToUse,
                                                                TripleBuffer<SpectrumTelemetryFrame>& frames)
    : TelemetryAnalyzer ("Tessel2 input/output spectrum", &slotsToUse),
      owner (ownerToUse),
      slots (slotsToUse),
      frameBuffer (frames)
{
}

Processor::SpectrumTelemetryAnalyzer::~SpectrumTelemetryAnalyzer()
{
    // The thread goes before the analysers and buffers it reads.
    release();
}

bool Processor::SpectrumTelemetryAnalyzer::gateOpen() const noexcept
{
    return owner.spectrumGateOpen (this);
}

void Processor::SpectrumTelemetryAnalyzer::prepareAnalysis (bool rebuild)
{
    if (rebuild)
    {
        // Preparation thread, with the analysis thread stopped. A failed build leaves no
        // analysers: the thread then gives every slot back unanalysed.
        firstAnalyzer.reset();
        secondAnalyzer.reset();
        const int capacity = std::max (1, slots.getSlotCapacity());
        try
        {
            // The view buffer gets the same capacity the analysers are built for, so the clamp in
            // analyseSlot keeps a block within both.
            delayedFirst.setSize (2, capacity);
            firstAnalyzer = MultiResolutionSpectrumAnalyzer::build (getSampleRate(), capacity);
            secondAnalyzer = MultiResolutionSpectrumAnalyzer::build (getSampleRate(), capacity);
        }
        catch (const std::bad_alloc&)
        {
            firstAnalyzer.reset();
            secondAnalyzer.reset();
            juce::Logger::writeToLog ("The spectrum analysis could not be prepared: out of memory.");
        }
        // restartDelay stores only lengths of 0 or more, so -1 means that no line exists and even
        // a slot with a delay of 0 gets its restart.
        currentDelay = -1;
        currentTag = nullptr;
        delayLeft = {};
        delayRight = {};
        lastCapturePosition = 0;
        revision = 0;
        queueResetCount = 0;
        captureLagMs = maxCaptureLagMs = 0.0f;
    }
    else
    {
        if (firstAnalyzer != nullptr)
            firstAnalyzer->reset();
        if (secondAnalyzer != nullptr)
            secondAnalyzer->reset();
        // Only the contents are cleared. The line lengths, currentDelay and currentTag stay, so
        // the next slot with the same tag and delay goes on without an allocation and first hears
        // silence.
        std::fill (delayLeft.begin(), delayLeft.end(), 0.0f);
        std::fill (delayRight.begin(), delayRight.end(), 0.0f);
    }
    delayIndex = 0;
}

void Processor::SpectrumTelemetryAnalyzer::refreshAnalysis()
{
    // Whatever waits was captured before the reset.
    (void) slots.releaseAllReady();
    (void) slots.reclaimDropped();
    prepareAnalysis (false);
}

void Processor::SpectrumTelemetryAnalyzer::analyse()
{
    while (! threadShouldExit())
        if (! analyseNext())
            return;
}

bool Processor::SpectrumTelemetryAnalyzer::analyseNext()
{
    // Asked before a slot is taken. While the gate stays shut, run takes the request made here at
    // the start of its next pass, and refreshAnalysis then also gives back the slots that wait.
    if (! gateOpen())
    {
        // Keeps asking, so the analysis starts clean when the gate opens.
        requestRefresh();
        waitMs = 20;
        return false;
    }
    const bool refresh = takeRefreshRequest();
    // Both requests are taken before either is tested, so one refresh answers both. Taken inside
    // the condition, an overflow could stay pending behind a refresh and clear the analysis a
    // second time.
    const bool overflowed = slots.takeOverflow();
    if (overflowed)
        ++queueResetCount;
    if (refresh || overflowed)
        refreshAnalysis();
    (void) slots.reclaimDropped();

    int index = 0;
    if (! slots.takeReady (index))
    {
        waitMs = 5;
        return false;
    }
    // analyseSlot releases the slot on each of its paths, so nothing is held when the loop in
    // analyse comes round again.
    analyseSlot (index);
    return true;
}

bool Processor::SpectrumTelemetryAnalyzer::restartDelay (int delaySamples) noexcept
{
    // The analysers' history belongs to the previous source or delay, so it is cleared together
    // with the line.
    prepareAnalysis (false);
    delayIndex = 0;
    const auto length = static_cast<std::size_t> (std::max (0, delaySamples));
    try
    {
        delayLeft.assign (length, 0.0f);
        delayRight.assign (length, 0.0f);
    }
    catch (const std::bad_alloc&)
    {
        // No delay line, no analysis of this slot; the next slot tries again.
        delayLeft = {};
        delayRight = {};
        currentDelay = -1;
        if (! delayFailureLogged)
        {
            // No rebuild clears this flag, so a failure that repeats on every slot is logged once
            // in the object's life.
            delayFailureLogged = true;
            juce::Logger::writeToLog ("The spectrum analysis could not allocate its delay line.");
        }
        return false;
    }
    currentDelay = static_cast<std::int32_t> (length);
    return true;
}

// Uses each line as a ring whose length is the delay. With a length of 3, cleared lines and five
// input samples a to e, the pieces are 3 and 2 samples long, the output is 0, 0, 0, a, b, the line
// ends as d, e, c and delayIndex becomes 2.
void Processor::SpectrumTelemetryAnalyzer::delayFirstView (const SpectrumSlotHandoff::Slot& slot, int n) noexcept
{
    // A line of length 0 would make every piece below 0 samples long and the loop would never
    // advance, so no delay is a plain copy.
    if (currentDelay == 0)
    {
        for (int ch = 0; ch < 2; ++ch)
            std::memcpy (delayedFirst.getWritePointer (ch), slot.samples.getReadPointer (ch), sizeof (float) * static_cast<std::size_t> (n));
        return;
    }
    const auto length = static_cast<std::size_t> (currentDelay);
    std::size_t end = delayIndex;
    for (int ch = 0; ch < 2; ++ch)
    {
        auto& line = ch == 0 ? delayLeft : delayRight;
        const float* in = slot.samples.getReadPointer (ch);
        float* out = delayedFirst.getWritePointer (ch);
        // Both channels start from the same delayIndex, which is stored only after the loop.
        // Moving it inside would shift the second channel against the first.
        std::size_t at = delayIndex;
        for (std::size_t i = 0; i < static_cast<std::size_t> (n);)
        {
            const auto piece = std::min (static_cast<std::size_t> (n) - i, length - at);
            for (std::size_t k = 0; k < piece; ++k)
            {
                // The old sample is read before the new one takes its place; the other order would
                // give no delay at all.
                out[i + k] = line[at + k];
                line[at + k] = in[i + k];
            }
            i += piece;
            at += piece;
            if (at == length)
                at = 0;
        }
        end = at;
    }
    delayIndex = end;
}

void Processor::SpectrumTelemetryAnalyzer::analyseSlot (int index)
{
    auto& slot = slots.slot (index);
    const int n = std::min (slot.fill, delayedFirst.getNumSamples());
    if (n < 1 || firstAnalyzer == nullptr || secondAnalyzer == nullptr)
    {
        slots.release (index);
        return;
    }

    lastCapturePosition = slot.endPosition;
    const auto captured = slots.getCapturedSamples();
    // The comparison comes first, so a slot that ends at or past the captured count gives 0 and
    // not a negative or wrapped difference. At 48000 Hz, 960 samples behind gives 20 ms.
    captureLagMs = captured > slot.endPosition
                       ? static_cast<float> (static_cast<double> (captured - slot.endPosition) * 1000.0 / getSampleRate())
                       : 0.0f;
    maxCaptureLagMs = std::max (maxCaptureLagMs, captureLagMs);

    if (slot.delaySamples != currentDelay || slot.tag != currentTag)
    {
        if (! restartDelay (slot.delaySamples))
        {
            slots.release (index);
            return;
        }
        currentTag = slot.tag;
    }

    delayFirstView (slot, n);
    const bool firstOut = firstAnalyzer->process (delayedFirst.getSubRange (0, n));
    // Both calls stand outside the condition below, since a short-circuit would leave the second
    // analyser without this block and the two views would drift apart. The second view starts at
    // channel 2 and is not delayed.
    const bool secondOut = secondAnalyzer->process (slot.samples.getChannelRange (2, 2).getSubRange (0, n));
    if (firstOut || secondOut)
    {
        // Counts output even when the gate is shut, so published revisions can skip numbers.
        ++revision;
        // The gate may have closed while the slot was analysed, so it is asked again before
        // publishing.
        if (gateOpen())
        {
            auto& frame = frameBuffer.writeSlot();
            frame.firstDb = firstAnalyzer->getOutputDb();
            frame.secondDb = secondAnalyzer->getOutputDb();
            frame.firstCentroidHz = firstAnalyzer->getCentroidHz();
            frame.secondCentroidHz = secondAnalyzer->getCentroidHz();
            frame.sourceTag = reinterpret_cast<std::uintptr_t> (currentTag);
            frame.revision = revision;
            frame.lastCapturePosition = lastCapturePosition;
            frame.queueResetCount = queueResetCount;
            frame.captureLagMs = captureLagMs;
            frame.maxCaptureLagMs = maxCaptureLagMs;
            frame.valid = true;
            frame.fresh = true;
            frameBuffer.publish();
        }
    }
    slots.release (index);
}
} // namespace Tessel2
