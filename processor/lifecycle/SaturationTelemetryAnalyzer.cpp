// The saturation response analyser: the sink the saturation stages hand their input and output
// blocks to, the half-band decimators that bring oversampled blocks back to the host rate, and
// the thread that compares the spectra of both and publishes the difference.

#include "processor/lifecycle/SaturationTelemetryAnalyzer.h"

#include "dsp/resampling/oversampling/IirHalfBandFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

namespace Tessel2
{
//==============================================================================
SaturationHalfBandDecimator::Coefficients SaturationHalfBandDecimator::designCoefficients() noexcept
{
    // Selectivity for a transition band of 0.05 of the input rate, and the nome from it.
    const double k = std::pow (std::tan ((1.0 - 2.0 * 0.05) * 3.14159265358979323846 / 4.0), 2.0);
    // With k about 0.729 this comes to about 0.827. It is the square root of the complementary
    // modulus sqrt (1 - k^2), the form in which the series for the nome takes it.
    const double kPrime = std::pow (1.0 - k * k, 0.25);
    // First approximation of the nome, here about 0.0473. The next term of the series, 2 q0^5,
    // adds only about 5e-7, so the four terms below are ample.
    const double q0 = 0.5 * (1.0 - kPrime) / (1.0 + kPrime);
    const double q = q0 + 2.0 * std::pow (q0, 5.0) + 15.0 * std::pow (q0, 9.0) + 150.0 * std::pow (q0, 13.0);
    Coefficients a {};
    for (int i = 0; i < numCoefficients; ++i)
        a[static_cast<std::size_t> (i)] = core::dsp::computeHalfBandIirCoefficient (i, 2 * numCoefficients + 1, k, q);
    return a;
}

// Deals the design out to the two chains: entries 0, 2, ..., 12 fill the seven even sections and
// 1, 3, ..., 11 the six odd ones. The state is cleared because it was produced by the previous
// coefficients.
void SaturationHalfBandDecimator::setCoefficients (const Coefficients& design) noexcept
{
    for (int i = 0; i < evenSections; ++i)
        evenA[static_cast<std::size_t> (i)] = static_cast<float> (design[static_cast<std::size_t> (2 * i)]);
    for (int i = 0; i < oddSections; ++i)
        oddA[static_cast<std::size_t> (i)] = static_cast<float> (design[static_cast<std::size_t> (2 * i + 1)]);
    reset();
}

// Dropping the carried sample matters as much as clearing the sections: a leftover would pair with
// the first sample of an unrelated stream and shift every later pair by one.
void SaturationHalfBandDecimator::reset() noexcept
{
    evenX = {};
    evenY = {};
    oddX = {};
    oddY = {};
    carried = 0.0f;
    carrying = false;
}

// Feeding the earlier sample to the odd chain is what realises the z^-1 of the half-band formula,
// so no separate delay is kept. A constant input settles to the same value in both chains and
// passes unchanged; an alternating +1, -1 settles to opposite values and cancels to 0.
float SaturationHalfBandDecimator::step (float earlier, float later) noexcept
{
    // Each section is (a + z^-1) / (1 + a z^-1) at the output rate: y = a (x - y1) + x1.
    float e = later;
    for (std::size_t i = 0; i < evenSections; ++i)
    {
        // The new output needs the section's previous input and output, so both are overwritten
        // only after it is computed; the result then becomes the next section's input.
        const float y = evenA[i] * (e - evenY[i]) + evenX[i];
        evenX[i] = e;
        evenY[i] = y;
        e = y;
    }
    float o = earlier;
    for (std::size_t i = 0; i < oddSections; ++i)
    {
        const float y = oddA[i] * (o - oddY[i]) + oddX[i];
        oddX[i] = o;
        oddY[i] = y;
        o = y;
    }
    return 0.5f * (e + o);
}

// With n = 5 and nothing carried, two samples are written and the fifth is kept. A second call
// with 5 pairs that one with in[0], writes three and keeps none. An empty call writes nothing and
// leaves a carried sample waiting.
int SaturationHalfBandDecimator::process (const float* in, int n, float* out) noexcept
{
    int i = 0;
    int m = 0;
    if (carrying && n > 0)
    {
        // Read before the first write: `out` may be `in`.
        const float later = in[0];
        out[m++] = step (carried, later);
        carrying = false;
        i = 1;
    }
    for (; i + 1 < n; i += 2)
    {
        // Both samples of the pair are read before the write. The write position never passes the
        // read position, which is what lets `out` be the same memory as `in`.
        const float earlier = in[i];
        const float later = in[i + 1];
        out[m++] = step (earlier, later);
    }
    if (i < n)
    {
        carried = in[i];
        carrying = true;
    }
    return m;
}

//==============================================================================
Processor::SaturationTelemetryAnalyzer::AudioUse::AudioUse (SaturationTelemetryAnalyzer& a) noexcept : analyser (a)
{
    // Paired with the preparation's clear of `running` and its wait for no users: either the
    // preparation sees this use, or this use sees the preparation.
    analyser.audioUsers.fetch_add (1, std::memory_order_seq_cst);
    // The order of the test matters: `freeSlots` is looked at only once `running` is seen set,
    // because a preparation replaces that pointer. It is null before the first preparation and
    // after one that ran out of memory. The use stays counted until destruction even when this is
    // false.
    ok = analyser.running.load (std::memory_order_seq_cst) && analyser.freeSlots != nullptr;
}

Processor::SaturationTelemetryAnalyzer::SaturationTelemetryAnalyzer (const Processor& ownerToUse,
                                                                    TripleBuffer<SaturationTelemetryFrame>& frames)
    : TelemetryAnalyzer ("Tessel2 saturation response spectrum"),
      owner (ownerToUse),
      frameBuffer (frames)
{
}

Processor::SaturationTelemetryAnalyzer::~SaturationTelemetryAnalyzer()
{
    // The thread goes before the analysers, queues and slots it reads.
    release();
    readySlots.reset();
    freeSlots.reset();
    destroyDecimatorScratch();
    releaseSlotBuffers();
}

// Asked on both threads: by the audio thread when a slot is acquired and committed, and by the
// analyser thread before it takes a slot and again before it publishes.
bool Processor::SaturationTelemetryAnalyzer::gateOpen() const noexcept
{
    return owner.spectrumGateOpen (this);
}

void Processor::SaturationTelemetryAnalyzer::setActive (bool shouldBeActive)
{
    // Compared before the switch is stored, since afterwards the two would always agree and no
    // refresh would be requested.
    const bool changed = isEnabled() != shouldBeActive;
    setEnabled (shouldBeActive);
    if (changed)
        requestRefresh();
}

//==============================================================================
// Preparation.

void Processor::SaturationTelemetryAnalyzer::releaseSlotBuffers() noexcept
{
    for (auto& s : slots)
    {
        s.rows = {};
        s.length = 0;
    }
}

void Processor::SaturationTelemetryAnalyzer::destroyDecimatorScratch() noexcept
{
    for (auto& buffer : scratch)
        buffer = {};
}

void Processor::SaturationTelemetryAnalyzer::sizeStorage()
{
    // Eight blocks are one host block at the highest oversampling, 2^maxExponent = 8. A prepared
    // block of 512 gives slots of 4096 samples and analysis pieces of at most 513.
    slotCapacity = 8 * getBlockSize();
    analysisBlock = getBlockSize() + 1;
    for (auto& s : slots)
    {
        s.rows.setSize (4, slotCapacity);
        s.length = 0;
        s.exponent = 0;
        s.sourceTag = nullptr;
        s.legacy = s.stageActive = s.delayedInput = false;
    }
    for (auto& buffer : scratch)
        buffer.setSize (4, slotCapacity);

    // One design serves each pass, because its band edges are fractions of the input rate of that
    // pass and not frequencies in Hz.
    coefficients = SaturationHalfBandDecimator::designCoefficients();
    for (auto& pass : decimators)
        for (auto& row : pass)
            row.setCoefficients (coefficients);

    // Both queues hold every slot without growing.
    freeSlots = std::make_unique<core::threads::SpscQueue<std::int32_t>> (numSlots + 1);
    readySlots = std::make_unique<core::threads::SpscQueue<std::int32_t>> (numSlots + 1);
    for (std::int32_t i = 0; i < numSlots; ++i)
        (void) freeSlots->tryPush (i);

    // Both analysers are built alike and later fed pieces of equal length, so their spectra can be
    // subtracted point by point.
    inputAnalyzer = MultiResolutionSpectrumAnalyzer::build (getSampleRate(), analysisBlock);
    outputAnalyzer = MultiResolutionSpectrumAnalyzer::build (getSampleRate(), analysisBlock);
}

// The rebuilding form replaces the storage and belongs to the preparation. The other form only
// clears state, so the analyser thread can call it between slots, after a gap or a change of
// source.
void Processor::SaturationTelemetryAnalyzer::prepareAnalysis (bool rebuild)
{
    if (rebuild)
    {
        // Preparation thread, with the analysis thread stopped and `running` cleared: once no
        // sink operation is inside the hand-off, nothing else reads it.
        while (audioUsers.load (std::memory_order_seq_cst) != 0)
            std::this_thread::yield();

        // A stage may still hold an index acquired before this point. Slot 5 taken at epoch 3 is
        // refused by `commit` at epoch 4, until it has been acquired again.
        storageEpoch.fetch_add (1, std::memory_order_relaxed);
        readySlots.reset();
        freeSlots.reset();
        inputAnalyzer.reset();
        outputAnalyzer.reset();
        // These bits name slots of the old queues. As `sizeStorage` puts every index in the new
        // free queue, a bit left over would free its slot a second time.
        droppedMask = 0;
        overflow = false;
        revision = 0;
        queueResetCount = 0;
        try
        {
            // Allocation can fail halfway through, which is why the handler below discards
            // everything and not just the part that failed.
            sizeStorage();
        }
        catch (const std::bad_alloc&)
        {
            // Without queues no slot is ever taken, and the analyser stays silent.
            readySlots.reset();
            freeSlots.reset();
            inputAnalyzer.reset();
            outputAnalyzer.reset();
            destroyDecimatorScratch();
            releaseSlotBuffers();
            juce::Logger::writeToLog ("The saturation response analysis could not be prepared: out of memory.");
        }
    }
    else
    {
        if (inputAnalyzer != nullptr)
            inputAnalyzer->reset();
        if (outputAnalyzer != nullptr)
            outputAnalyzer->reset();
    }
    for (auto& pass : decimators)
        for (auto& row : pass)
            row.reset();
    inputDelay = {};
    currentTag = nullptr;
    // Stored exponents are clamped to 0 or more, so -1 matches no slot and the next one analysed
    // always counts as a new source.
    currentExponent = -1;
}

//==============================================================================
// The sink (audio thread).

bool Processor::SaturationTelemetryAnalyzer::isCurrentSlot (std::int32_t slot) const noexcept
{
    // The range test comes first because the index is then used to read `slotEpoch`; a -1 from a
    // failed acquisition ends here.
    return slot >= 0 && slot < numSlots
           && slotEpoch[static_cast<std::size_t> (slot)] == storageEpoch.load (std::memory_order_relaxed);
}

// The audio thread can't push to the free queue, whose single producer is the analyser thread, so
// it leaves a bit for `reclaimDropped`: slot 5 sets bit 5. All 64 slots fit the 64-bit mask. The
// bit is set before the flag, so a thread that sees the flag also finds the slot to take back.
void Processor::SaturationTelemetryAnalyzer::markDropped (std::int32_t slot) noexcept
{
    droppedMask.fetch_or (std::uint64_t { 1 } << slot, std::memory_order_acq_rel);
    overflow.store (true, std::memory_order_release);
}

// Returns -1 when nothing was captured. Any other index must come back through one of the commits
// or `abandonSlot`; otherwise it stays out of circulation until the next rebuild.
std::int32_t Processor::SaturationTelemetryAnalyzer::acquireSlot (const core::dsp::DspBuffer& input, int oversamplingExponent,
                                                                 const void* sourceTag, bool legacy, bool stageActive) noexcept
{
    const AudioUse use (*this);
    const int n = input.getNumSamples();
    const int channels = input.getNumChannels();
    if (! use.usable() || n < 1 || channels < 1 || ! gateOpen())
        return -1;

    std::int32_t index = -1;
    // An empty queue means the analyser thread has fallen behind. There is no index to hand back,
    // so only the flag is raised, and the analysis restarts rather than joining blocks across the
    // gap.
    if (! freeSlots->tryPop (index) || index < 0 || index >= numSlots)
    {
        overflow.store (true, std::memory_order_release);
        return -1;
    }
    slotEpoch[static_cast<std::size_t> (index)] = storageEpoch.load (std::memory_order_relaxed);
    if (n > slotCapacity)
    {
        // The index has already left the free queue, so it must be marked; a plain return would
        // leave one slot fewer.
        markDropped (index);
        return -1;
    }

    auto& s = slots[static_cast<std::size_t> (index)];
    const auto bytes = sizeof (float) * static_cast<std::size_t> (n);
    std::memcpy (s.rows.getWritePointer (0), input.getReadPointer (0), bytes);
    // A mono block gives channel 0 again (min (1, 2) - 1 = 0), a stereo block gives channel 1, and
    // further channels are ignored.
    std::memcpy (s.rows.getWritePointer (1), input.getReadPointer (std::min (channels, 2) - 1), bytes);
    s.length = n;
    // The exponent later counts passes through `decimators`, which has `maxExponent` entries.
    s.exponent = std::clamp (oversamplingExponent, 0, maxExponent);
    s.sourceTag = sourceTag;
    s.legacy = legacy;
    s.stageActive = stageActive;
    s.delayedInput = false;
    return index;
}

void Processor::SaturationTelemetryAnalyzer::commit (std::int32_t slot, const core::dsp::DspBuffer& output, bool delayed) noexcept
{
    // Indices outside the hand-off, or from before a preparation, name no slot of this one.
    const AudioUse use (*this);
    if (! use.usable() || ! isCurrentSlot (slot))
        return;

    auto& s = slots[static_cast<std::size_t> (slot)];
    const int n = output.getNumSamples();
    const int channels = output.getNumChannels();
    // The gate may have closed since the input was captured, and an output of another length can't
    // be compared sample by sample with it. Either way the slot is given back unread.
    if (! gateOpen() || channels < 1 || n != s.length)
    {
        markDropped (slot);
        return;
    }
    const auto bytes = sizeof (float) * static_cast<std::size_t> (n);
    std::memcpy (s.rows.getWritePointer (2), output.getReadPointer (0), bytes);
    std::memcpy (s.rows.getWritePointer (3), output.getReadPointer (std::min (channels, 2) - 1), bytes);
    s.delayedInput = delayed;
    // The push hands the slot to the analyser thread, so every field and row has to be written
    // before it.
    if (! readySlots->tryPush (slot))
        markDropped (slot);
}

void Processor::SaturationTelemetryAnalyzer::commitSlot (std::int32_t slot, const core::dsp::DspBuffer& output) noexcept
{
    commit (slot, output, false);
}

void Processor::SaturationTelemetryAnalyzer::commitDelayedSlot (std::int32_t slot, const core::dsp::DspBuffer& output) noexcept
{
    // True makes `analyseSlot` shift the input rows, and makes the published response depend on
    // the slot's `stageActive`.
    commit (slot, output, true);
}

// Also raises the overflow flag, since the abandoned block leaves a gap in the stream.
void Processor::SaturationTelemetryAnalyzer::abandonSlot (std::int32_t slot) noexcept
{
    const AudioUse use (*this);
    if (use.usable() && isCurrentSlot (slot))
        markDropped (slot);
}

//==============================================================================
// The loop (analysis thread).

void Processor::SaturationTelemetryAnalyzer::releaseSlot (int index)
{
    // Runs on the analyser thread, the free queue's producer. The queue is null when a preparation
    // failed.
    if (freeSlots == nullptr || index < 0 || index >= numSlots)
        return;
    slots[static_cast<std::size_t> (index)].length = 0;
    (void) freeSlots->tryPush (static_cast<std::int32_t> (index));
}

void Processor::SaturationTelemetryAnalyzer::releaseAllReady()
{
    std::int32_t index = 0;
    while (readySlots != nullptr && readySlots->tryPop (index))
    {
        releaseSlot (index);
        slotsTaken.fetch_add (1, std::memory_order_acq_rel);
    }
}

void Processor::SaturationTelemetryAnalyzer::reclaimDropped()
{
    // Takes all marks in one exchange, so one set meanwhile is kept for the next call. A mask of
    // binary 100100 releases slots 2 and 5, and the loop ends once no higher bit is left.
    auto mask = droppedMask.exchange (0, std::memory_order_acq_rel);
    for (int i = 0; mask != 0; ++i, mask >>= 1)
        if ((mask & 1) != 0)
            releaseSlot (i);
}

void Processor::SaturationTelemetryAnalyzer::refreshAnalysis()
{
    // Whatever waits was captured before the reset.
    releaseAllReady();
    reclaimDropped();
    prepareAnalysis (false);
}

void Processor::SaturationTelemetryAnalyzer::run()
{
    // While slots keep coming the loop runs without a pause. `analyseNext` sets the wait itself:
    // 20 ms with the gate closed, 5 ms with nothing ready.
    while (! threadShouldExit())
        if (! analyseNext())
            wait (waitMs);
    // Every slot the thread would have read goes back, so the next start finds them free.
    releaseAllReady();
    reclaimDropped();
}

bool Processor::SaturationTelemetryAnalyzer::analyseNext()
{
    // Done ahead of the gate test, so dropped slots return to the audio thread's queue even while
    // the gate is closed.
    reclaimDropped();
    if (! gateOpen())
    {
        // Keeps asking, so the analysis starts clean when the gate opens.
        requestRefresh();
        waitMs = 20;
        return false;
    }
    const bool refresh = takeRefreshRequest();
    // The flag is cleared before the refresh, so a block lost during the refresh raises it again
    // and causes another. A refresh request and an overflow found together cost one restart, and
    // only the overflow is counted.
    const bool overflowed = overflow.exchange (false, std::memory_order_acq_rel);
    if (overflowed)
        ++queueResetCount;
    if (refresh || overflowed)
        refreshAnalysis();

    std::int32_t index = 0;
    if (readySlots == nullptr || ! readySlots->tryPop (index))
    {
        waitMs = 5;
        return false;
    }
    analyseSlot (index);
    slotsTaken.fetch_add (1, std::memory_order_acq_rel);
    return true;
}

// With a cleared delay, a row 1, 2, 3, 4 becomes 0, 0, 1, 2 and keeps 3, 4; the next row 5, 6, 7,
// 8 becomes 3, 4, 5, 6. Needs at least one sample, which `analyseSlot` has checked.
void Processor::SaturationTelemetryAnalyzer::delayInputRows (Slot& slot) noexcept
{
    const int n = slot.length;
    for (int row = 0; row < 2; ++row)
    {
        float* x = slot.rows.getWritePointer (row);
        auto& d = inputDelay[static_cast<std::size_t> (row)];
        if (n >= 2)
        {
            // The last two samples are saved first because the overlapping move below overwrites
            // them.
            const float last0 = x[n - 2];
            const float last1 = x[n - 1];
            std::memmove (x + 2, x, sizeof (float) * static_cast<std::size_t> (n - 2));
            x[0] = d[0];
            x[1] = d[1];
            d = { last0, last1 };
        }
        else
        {
            // A single sample swaps with the older of the two kept ones: with a, b kept and c
            // arriving, a goes out and b, c stay.
            const float newest = x[0];
            x[0] = d[0];
            d = { d[1], newest };
        }
    }
}

void Processor::SaturationTelemetryAnalyzer::analyseSlot (int index)
{
    auto& slot = slots[static_cast<std::size_t> (index)];
    if (slot.length < 1 || slot.length > slotCapacity || inputAnalyzer == nullptr || outputAnalyzer == nullptr)
    {
        releaseSlot (index);
        return;
    }
    // Samples from another source or rate don't continue the stream held in the decimators and
    // analysers, so all of that state is cleared before this slot is used.
    if (slot.sourceTag != currentTag || slot.exponent != currentExponent)
    {
        prepareAnalysis (false);
        currentTag = slot.sourceTag;
        currentExponent = slot.exponent;
    }
    // Must come before the decimation, as the 2 samples are counted at the oversampled rate.
    if (slot.delayedInput)
        delayInputRows (slot);

    // Each pass halves all four rows, from the slot into one scratch buffer, then between the
    // two in turn. The rows decimate in step, so they keep one length.
    std::array<float*, 4> rows {};
    for (int r = 0; r < 4; ++r)
        rows[static_cast<std::size_t> (r)] = slot.rows.getWritePointer (r);
    int n = slot.length;
    for (int pass = 0; pass < slot.exponent; ++pass)
    {
        // Pass 0 writes buffer 0, pass 1 reads it and writes buffer 1, pass 2 goes back to buffer
        // 0. An exponent of 2 takes 2048 samples to 1024 and then 512; with 0 the rows stay in the
        // slot itself.
        const auto& target = scratch[static_cast<std::size_t> (pass % 2)];
        int m = 0;
        for (int r = 0; r < 4; ++r)
        {
            float* out = target.getWritePointer (r);
            m = decimators[static_cast<std::size_t> (pass)][static_cast<std::size_t> (r)].process (rows[static_cast<std::size_t> (r)], n, out);
            rows[static_cast<std::size_t> (r)] = out;
        }
        n = m;
    }

    bool inputOut = false;
    bool outputOut = false;
    // The analysers take at most a prepared block (and one carried sample) at a time.
    for (int at = 0; at < n; at += analysisBlock)
    {
        // A length of 1200 with pieces of at most 513 is fed as 513, 513 and 174.
        const int piece = std::min (analysisBlock, n - at);
        float* in[2] = { rows[0] + at, rows[1] + at };
        float* out[2] = { rows[2] + at, rows[3] + at };
        // The call stands left of the `||` on purpose: the other way round, a piece that produced
        // a spectrum would stop all later pieces of the slot from being analysed.
        inputOut = inputAnalyzer->process (core::dsp::DspBuffer (in, 2, piece)) || inputOut;
        outputOut = outputAnalyzer->process (core::dsp::DspBuffer (out, 2, piece)) || outputOut;
    }
    // At most one frame per slot, made from the newest spectra. A slot with delayed input gets a
    // computed response only if its stage was active.
    if (inputOut && outputOut)
        publish (slot, ! slot.delayedInput || slot.stageActive);
    // Comes last, because the audio thread may refill the slot as soon as its index is in the free
    // queue.
    releaseSlot (index);
}

void Processor::SaturationTelemetryAnalyzer::publish (const Slot& slot, bool computeResponse) noexcept
{
    // Counted before the gate is tested, so a spectrum withheld by a closed gate still uses up a
    // number.
    ++revision;
    if (! gateOpen())
        return;
    auto& frame = frameBuffer.writeSlot();
    if (computeResponse)
    {
        const auto& inputDb = inputAnalyzer->getOutputDb();
        const auto& outputDb = outputAnalyzer->getOutputDb();
        for (std::size_t i = 0; i < frame.responseDb.size(); ++i)
        {
            const double d = inputDb[i];
            const double w = outputDb[i];
            // The mean is taken in power, not in dB. Levels of -80 and -70 dB average to about
            // -72.6 dB and the point reads 0, while -80 and -60 average to about -63 dB and it
            // reads +20. The floor of 1e-12 keeps the logarithm finite.
            const double mean = 0.5 * (std::pow (10.0, d / 10.0) + std::pow (10.0, w / 10.0));
            const bool audible = 10.0 * std::log10 (std::max (mean, 1e-12)) >= comparisonGateDb;
            frame.responseDb[i] = audible ? static_cast<float> (w - d) : 0.0f;
        }
    }
    else
    {
        // The buffer is reused between frames, so it is filled here rather than left with an
        // earlier response.
        frame.responseDb.fill (0.0f);
    }
    frame.delayedInput = slot.delayedInput;
    frame.revision = revision;
    frame.sampleRate = getSampleRate();
    frame.oversamplingFactor = 1 << slot.exponent;
    frame.legacy = slot.legacy;
    frame.stageActive = computeResponse && slot.stageActive;
    // A legacy slot counts as active even when its stage is not.
    frame.active = frame.stageActive || frame.legacy;
    frame.valid = true;
    frameBuffer.publish();
}
} // namespace Tessel2
