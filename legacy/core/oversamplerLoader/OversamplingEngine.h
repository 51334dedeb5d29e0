#pragma once

#include "dsp/filters/DoubleDspBuffer.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/resampling/oversampling/Oversampler.h"
#include "dsp/resampling/oversampling/SampleFifo.h"
#include "dsp/resampling/resampler/Resampler.h"
#include "legacy/core/SpecListener.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace tessel2_legacy_core::oversamplerLoader
{
/** The first edition's converter between the base rate and 2^factorLog2 times it, around its
    saturation section and in front of its true-peak output meter. Three modes:
    - 0: FIR half-band stages (core::dsp::Oversampler), also the pass-through for factorLog2 0;
    - 1: none (nothing is built; the stages skip the oversampled section);
    - 2: per channel one up and one down resampler (r8brain::Resampler, the fixed-latency
      linear-phase cascade for these factors), joined to the block sizes by four FIFOs.

    Delays are reported in base-rate samples: the up path's (getUpsamplingLatency) and the down
    path's (getDownsamplingLatency), whole numbers in mode 2, and their sum (getLatencyInSamples)
    is the engine's own delay.

    Registered with the base spec as "oversampler". Construction and `specChanged` (which
    allocates) run on the thread that builds the chain; `reset` and the latency queries also on
    the audio thread, without allocating. */
class OversamplingEngine : public SpecListener
{
public:
    struct Options
    {
        std::shared_ptr<SpecWrapper> spec;
        std::uint64_t factorLog2 = 0;
        std::int32_t mode = 2;
        std::int32_t quality = 0;
    };

    /** The largest factorLog2 (8x); a larger one builds this one. */
    static constexpr std::uint64_t largestFactorLog2 = 3;

    /** Builds the half-band oversamplers (mode 0, and every mode at factorLog2 0, which forces
        mode 0 with pass-through oversamplers), then prepares. Throws what preparation throws. */
    explicit OversamplingEngine (const Options& options);
    ~OversamplingEngine() override;

    /** [building thread] Mode 2: builds the four resamplers anew for the spec's rate and largest
        block with the quality's transition band and attenuation (cleared), sizes the buffers and
        empties the FIFOs; mode 0: resets and prepares both oversamplers; mode 1: nothing. Throws
        std::bad_alloc (and the resamplers' errors), leaving the engine as it was. */
    void specChanged() override;

    /** [audio or building thread] Mode 2: clears the four resamplers and empties the FIFOs;
        mode 0: resets both oversamplers. */
    void reset() noexcept;

    /** The up path's delay, from the block to the oversampled samples, in base-rate samples: mode
        2 the channel-0 up resampler's delay in its input samples, mode 0 the stereo oversampler's;
        0 in mode 1 and before the resamplers exist. */
    [[nodiscard]] double getUpsamplingLatency() const noexcept;
    /** The down path's delay in base-rate samples: mode 2 the channel-0 down resampler's delay in
        its output samples, mode 0 the rest of the stereo oversampler's round trip; else 0. */
    [[nodiscard]] double getDownsamplingLatency() const noexcept;
    /** The round trip in base-rate samples: mode 2 the sum of the two (whole), mode 0 the stereo
        oversampler's latency, mode 1 0. */
    [[nodiscard]] int getLatencyInSamples() const noexcept;

    /** [audio thread] Upsamples a block of one or two channels and at most the spec's largest
        block, and returns the oversampled view, valid until the next call:
        - mode 2: each channel through its up resampler and its up FIFO, exactly n x F samples (the
          first u of them after a reset are the resampler's start from a zero history, u being its
          delay in oversampled samples); a one-channel block uses only channel 0's resampler and
          FIFO. Before the resamplers exist the input view itself comes back;
        - mode 0: the input through the mono or the stereo half-band oversampler (which one is
          remembered in `stereoActive` for the way down); at factorLog2 0 a copy at the same rate.
          Without oversamplers, the input view itself;
        - mode 1: the input view itself.
        A block longer than prepared asserts and comes back as an empty view (no samples), which
        the stages take as "not upsampled"; channels after the first two are not upsampled. */
    [[nodiscard]] core::dsp::DspBuffer processSamplesUp (const core::dsp::DspBuffer& input) noexcept;

    /** How many times an up FIFO came out of step in mode 2: a push that did not fit or a pop
        that found less than a block. The resamplers deliver exactly one block's worth per call,
        so either is an internal fault; the engine then resets its resamplers and FIFOs (the
        output comes back at exactly the reported delay) and counts it. Any thread. */
    [[nodiscard]] std::uint64_t getFifoFaultCount() const noexcept { return fifoFaults.load (std::memory_order_relaxed); }

    /** [any thread but the audio thread] Writes one log line when FIFO faults were counted since
        the last line, and says whether it wrote. The destructor calls it too. */
    bool logFifoFaults();

    /** Test hook: the next mode-2 upsampling finds its FIFOs full, so its push overflows. */
    void injectUpFifoOverflowForTesting() noexcept { upOverflowRequested = true; }

    [[nodiscard]] bool isReady() const noexcept { return ready; }
    [[nodiscard]] std::uint64_t getFactorLog2() const noexcept { return factorLog2; }
    [[nodiscard]] int getFactor() const noexcept { return 1 << factorLog2; }
    [[nodiscard]] std::int32_t getMode() const noexcept { return mode; }
    [[nodiscard]] std::int32_t getQuality() const noexcept { return quality; }

    /** The downsampler uses the two-channel oversampler when set (the upsampler sets it). */
    bool stereoActive = false;

    std::unique_ptr<core::dsp::Oversampler> stereoOversampler;
    std::unique_ptr<core::dsp::Oversampler> monoOversampler;
    /** Mode 2's work buffers: two channels of max(block x F, block) doubles and of block x F
        floats; the view the upsampler hands to the stages. */
    core::dsp::DoubleDspBuffer doubleBuffer;
    core::dsp::DspBuffer oversampledBuffer;
    core::dsp::DspBuffer outputView;
    std::unique_ptr<r8brain::Resampler> upsamplers[2];
    std::unique_ptr<r8brain::Resampler> downsamplers[2];
    core::dsp::SampleFifo upFifo[2];
    core::dsp::SampleFifo downFifo[2];

private:
    /** [audio thread] Counts a FIFO fault, flags it for the log and resets the engine. */
    void fifoFault() noexcept;

    std::atomic<std::uint64_t> fifoFaults { 0 };
    std::atomic<bool> fifoFaultsUnlogged { false };
    bool upOverflowRequested = false;
    bool ready = false;
    std::uint64_t factorLog2 = 0;
    std::int32_t mode = 0;
    std::int32_t quality = 0;
};
} // namespace tessel2_legacy_core::oversamplerLoader
