#pragma once

// Included by processor/Processor.h after the processor's class, whose nested class this is.
#include "processor/Processor.h"

#include "metering/MultiResolutionSpectrumAnalyzer.h"
#include "metering/SaturationResidualTelemetrySink.h"
#include "metering/SaturationTelemetryFrame.h"
#include "metering/TripleBuffer.h"
#include "runtime/threads/SpscQueue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace Tessel2
{
/** The polyphase IIR half-band low-pass that halves the rate of one row of samples: two chains of
    first-order allpass sections, H(z) = (A_e(z^2) + z^-1 A_o(z^2)) / 2, with a(0), a(2), ...,
    a(12) in A_e, which takes the later sample of each input pair, and a(1), ..., a(11) in A_o,
    which takes the earlier one. The 13 coefficients give about 170 dB of stop band from 0.275 of
    the input rate (about 135 dB once rounded to float), the pass band flat to 0.225.

    A row with an odd number of samples keeps its last sample and pairs it with the first one of
    the next call, so a stream decimates the same whatever its block lengths. One object serves
    one row of one pass; it belongs to the one thread that runs it and never allocates. */
class SaturationHalfBandDecimator
{
public:
    static constexpr int numCoefficients = 13;
    using Coefficients = std::array<double, numCoefficients>;

    /** The design: transition band 0.05 of the input rate, order 27. */
    [[nodiscard]] static Coefficients designCoefficients() noexcept;

    /** Takes the coefficients (rounded to float) and clears the state. */
    void setCoefficients (const Coefficients& design) noexcept;
    /** Clears the allpass states and the carried sample. */
    void reset() noexcept;

    /** Halves `n` samples of `in` into `out` (room for (n + 1) / 2 samples); returns how many were
        written. `out` may be `in`. */
    int process (const float* in, int n, float* out) noexcept;

    [[nodiscard]] bool hasCarriedSample() const noexcept { return carrying; }

private:
    static constexpr int evenSections = (numCoefficients + 1) / 2;
    static constexpr int oddSections = numCoefficients / 2;

    float step (float earlier, float later) noexcept;

    std::array<float, evenSections> evenA {}, evenX {}, evenY {};
    std::array<float, oddSections> oddA {}, oddX {}, oddY {};
    float carried = 0.0f;
    bool carrying = false;
};

/** Shows what a saturation stage does to the spectrum. The stage hands over its input block and
    then its output block (at the oversampled rate it runs at) through the sink's four operations;
    the analyser thread delays the input of a delayed-input slot by 2 samples so both line up,
    brings both back to the host rate with half-band decimators, runs one multi-resolution
    spectrum analyser on each and publishes output minus input in dB through the processor's
    triple buffer. processor/lifecycle/SaturationTelemetryAnalyzer.cpp.

    Threads: the four sink operations are the audio thread's (lock-free: atomics and queues, and
    they never allocate or wait); the loop, the analysers, the decimators and the slots it has
    taken are the analyser thread's; `setActive`, `prepare` and `release` are the message or
    preparation thread's, serialised by the switch mutex. A preparation waits until no sink
    operation is inside the hand-off before it resizes it, and a slot acquired before it is never
    continued after it, so a host that prepares while a block runs loses that block and nothing
    else. */
class alignas (64) Processor::SaturationTelemetryAnalyzer final : public TelemetryAnalyzer, public SaturationResidualTelemetrySink
{
public:
    static constexpr int numSlots = 64;
    static constexpr int maxExponent = 3;
    /** Display points at which both spectra average below this read 0. */
    static constexpr double comparisonGateDb = -72.0;

    SaturationTelemetryAnalyzer (const Processor& owner, TripleBuffer<SaturationTelemetryFrame>& frames);
    ~SaturationTelemetryAnalyzer() override;

    /** Message thread, from the editor's visibility: switches the analysis on or off (a repeated
        value changes nothing); every change asks for a fresh analysis. */
    void setActive (bool shouldBeActive);

    // SaturationResidualTelemetrySink (audio thread).
    std::int32_t acquireSlot (const core::dsp::DspBuffer& input, int oversamplingExponent, const void* sourceTag, bool legacy,
                              bool stageActive) noexcept override;
    void commitSlot (std::int32_t slot, const core::dsp::DspBuffer& output) noexcept override;
    void commitDelayedSlot (std::int32_t slot, const core::dsp::DspBuffer& output) noexcept override;
    void abandonSlot (std::int32_t slot) noexcept override;

    /** Samples each slot row holds: 8 prepared blocks. */
    [[nodiscard]] int getSlotCapacity() const noexcept { return slotCapacity; }
    /** Analyser thread (or a test once it is stopped): restarts after lost blocks since the
        preparation. */
    [[nodiscard]] std::uint64_t getQueueResetCount() const noexcept { return queueResetCount; }
    /** Any thread: slots the analyser thread has taken from the ready queue (analysed or not)
        since construction. */
    [[nodiscard]] std::uint64_t getSlotsTaken() const noexcept { return slotsTaken.load (std::memory_order_acquire); }

private:
    friend struct SaturationTelemetryTestAccess;

    struct Slot
    {
        /** Input left, input right, output left, output right; `slotCapacity` samples each. */
        core::dsp::DspBuffer rows;
        std::int32_t length = 0;
        std::int32_t exponent = 0;
        const void* sourceTag = nullptr;
        bool legacy = false;
        bool stageActive = false;
        bool delayedInput = false;
    };

    /** Keeps the preparation out of the hand-off while a sink operation is inside it. */
    class AudioUse
    {
    public:
        explicit AudioUse (SaturationTelemetryAnalyzer& a) noexcept;
        ~AudioUse() { analyser.audioUsers.fetch_sub (1, std::memory_order_seq_cst); }
        AudioUse (const AudioUse&) = delete;
        AudioUse& operator= (const AudioUse&) = delete;
        /** The hand-off is prepared and no preparation is under way. */
        [[nodiscard]] bool usable() const noexcept { return ok; }

    private:
        SaturationTelemetryAnalyzer& analyser;
        bool ok = false;
    };

    [[nodiscard]] bool hasAnalysis() const noexcept override { return true; }
    void run() override;
    void refreshAnalysis() override;
    /** With rebuild (preparation, thread stopped): sizes the slots, queues and scratch buffers
        and builds both analysers; both forms clear the decimators, the input delay, the current
        tag and exponent. */
    void prepareAnalysis (bool rebuild) override;
    [[nodiscard]] int analysisWaitMs() const noexcept override { return waitMs; }

    /** Analysis thread: one step of the loop; false when the thread should wait `waitMs`. */
    bool analyseNext();
    void analyseSlot (int index);
    void delayInputRows (Slot& slot) noexcept;
    void publish (const Slot& slot, bool computeResponse) noexcept;
    void releaseSlot (int index);
    void releaseAllReady();
    void reclaimDropped();
    [[nodiscard]] bool gateOpen() const noexcept;

    void commit (std::int32_t slot, const core::dsp::DspBuffer& output, bool delayed) noexcept;
    void markDropped (std::int32_t slot) noexcept;
    [[nodiscard]] bool isCurrentSlot (std::int32_t slot) const noexcept;

    void sizeStorage();
    void releaseSlotBuffers() noexcept;
    void destroyDecimatorScratch() noexcept;

    const Processor& owner;
    TripleBuffer<SaturationTelemetryFrame>& frameBuffer;
    std::unique_ptr<MultiResolutionSpectrumAnalyzer> inputAnalyzer, outputAnalyzer;

    SaturationHalfBandDecimator::Coefficients coefficients {};
    /** Per pass and row. */
    std::array<std::array<SaturationHalfBandDecimator, 4>, maxExponent> decimators {};
    std::array<core::dsp::DspBuffer, 2> scratch;
    /** The 2-sample delay of the two input rows. */
    std::array<std::array<float, 2>, 2> inputDelay {};

    std::array<Slot, numSlots> slots;
    /** The storage generation each slot was acquired under (audio thread only). */
    std::array<std::uint64_t, numSlots> slotEpoch {};
    std::unique_ptr<core::threads::SpscQueue<std::int32_t>> freeSlots;
    std::unique_ptr<core::threads::SpscQueue<std::int32_t>> readySlots;
    std::atomic<std::uint64_t> droppedMask { 0 };
    std::atomic<bool> overflow { false };
    /** Raised by every preparation that resizes the hand-off. */
    std::atomic<std::uint64_t> storageEpoch { 0 };
    std::atomic<int> audioUsers { 0 };
    std::atomic<std::uint64_t> slotsTaken { 0 };

    const void* currentTag = nullptr;
    std::int32_t currentExponent = -1;
    int slotCapacity = 0;
    int analysisBlock = 1;
    std::uint64_t revision = 0;
    std::uint64_t queueResetCount = 0;
    int waitMs = 5;
};
} // namespace Tessel2
