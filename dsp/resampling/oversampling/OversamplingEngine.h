#pragma once

#include "dsp/filters/DoubleDspBuffer.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"
#include "dsp/resampling/oversampling/Oversampler.h"
#include "dsp/resampling/oversampling/SampleFifo.h"
#include "dsp/resampling/resampler/Resampler.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace core
{
class SpecWrapper;
}

namespace core::oversamplerLoader
{
/** The parts of the resampler mode for one preparation: per channel an up and a down resampler
    (cleared), a two-channel double work buffer of max(block, block x F) samples, a two-channel
    float buffer of block x F samples, and four FIFOs (0, 1 up; 2, 3 down) sized
    max(2 block F, M + block F) and max(2 block, D + block), M being the most the up resampler
    returns for a block and D the most the down resampler returns for M. Both oversampling
    engines (the mastering chain's and the first edition's) prepare with it. */
struct ResamplerSet
{
    std::unique_ptr<r8brain::Resampler> up[2];
    std::unique_ptr<r8brain::Resampler> down[2];
    core::dsp::DoubleDspBuffer work;
    core::dsp::DspBuffer oversampledBuffer;
    core::dsp::SampleFifo fifos[4];
};

/** [preparation path] Builds a ResamplerSet for blocks of up to maxBlockSize (clamped to
    1 .. INT_MAX >> factorLog2) at sampleRate (not a positive finite number: 44.1 kHz), the factor
    2^factorLog2 and the quality's transition band and attenuation. Throws what the resamplers'
    construction throws (std::bad_alloc among others). */
[[nodiscard]] ResamplerSet makeResamplerSet (double sampleRate, int maxBlockSize, std::int64_t factorLog2, int quality);

/** What the mastering chain puts around its oversampled saturation section: it turns a mono or
    stereo block at the host rate into a block at 2^factorLog2 times that rate, lets the chain
    process it in place, and turns it back. Three modes:
    - 0: FIR half-band stages of core::dsp::Oversampler (also the pass-through for factorLog2 0);
    - 1: IIR half-band stages of core::dsp::Oversampler;
    - 2: four resamplers, one up and one down per channel, joined to the block sizes by four
      FIFOs. For the factors here they run at a fixed latency, so from the first block on one block
      in gives exactly one block out, delayed by getLatencyInSamples().

    In every mode the round trip's delay is a whole number of host-rate samples
    (getLatencyInSamples()): exactly the delay of an impulse in modes 0 and 2, the low-frequency
    delay made whole in mode 1. The up path's and the down path's shares are reported apart.

    Built complete for one set of options off the audio thread (by the engine loader), registered
    with its spec as "oversampler", re-prepared by specChanged() on the thread that changes the
    spec; processing, reset and the latency queries run on the audio thread and never allocate.
    Always destroyed on the message thread (the loader sees to it). */
class OversamplingEngine : public core::SpecListener
{
public:
    struct Options
    {
        std::shared_ptr<core::SpecWrapper> spec;
        std::int64_t factorLog2 = 2;
        std::int32_t mode = 0;
        std::int32_t quality = 1;
    };

    /** The transition band (percent) and the stop-band attenuation (dB) of the resampler mode. */
    struct QualitySetting
    {
        double transitionBandPercent;
        double attenuationDb;
    };

    /** Quality 0: 0.5 % / 200 dB, 1: 2 % / 200 dB, 2: 8 % / 200 dB, 3: 16 % / 200 dB,
        4: 16 % / 96 dB; any other: 2 % / 200 dB. */
    [[nodiscard]] static QualitySetting qualitySetting (int quality) noexcept;

    /** Builds and prepares the engine for the options' spec; factorLog2 0 forces mode 0 (pass-
        through). factorLog2 beyond 0 to 4 is a usage error (asserts; clamped). Throws what
        preparation throws (std::bad_alloc). */
    explicit OversamplingEngine (const Options& options);
    ~OversamplingEngine() override;

    /** Re-prepares for the spec's rate and largest block. */
    void specChanged() override;

    /** Upsamples a block of 1 or 2 channels and at most the spec's largest block; returns the
        oversampled view (empty when the engine cannot serve the block, which then stays at the
        host rate). */
    [[nodiscard]] core::dsp::DspBuffer processSamplesUp (const core::dsp::DspBuffer& block) noexcept;

    /** Downsamples the view the last processSamplesUp returned into the block `output`. */
    void processSamplesDown (const core::dsp::DspBuffer& output) noexcept;

    /** Clears all filter and resampler history and empties the FIFOs. */
    void reset() noexcept;

    /** The round trip's delay in host-rate samples. */
    [[nodiscard]] int getLatencyInSamples() const noexcept;

    /** The up path's delay, from the block to the oversampled view, in host-rate samples; the
        down path's is the rest of the round trip. */
    [[nodiscard]] double getUpsamplingLatency() const noexcept;
    [[nodiscard]] double getDownsamplingLatency() const noexcept;

    [[nodiscard]] bool isReady() const noexcept { return ready; }
    [[nodiscard]] std::int64_t getFactorLog2() const noexcept { return factorLog2; }
    [[nodiscard]] std::int32_t getMode() const noexcept { return mode; }
    [[nodiscard]] std::int32_t getQuality() const noexcept { return quality; }
    [[nodiscard]] bool wasStereoUsed() const noexcept { return stereoUsed; }

    [[nodiscard]] const core::dsp::Oversampler* getStereoOversampler() const noexcept { return stereoOversampler.get(); }
    [[nodiscard]] const core::dsp::Oversampler* getMonoOversampler() const noexcept { return monoOversampler.get(); }
    [[nodiscard]] const r8brain::Resampler* getUpResampler (int channel) const noexcept;
    [[nodiscard]] const r8brain::Resampler* getDownResampler (int channel) const noexcept;

    /** 0 and 1: the up FIFOs of channels 0 and 1; 2 and 3: the down FIFOs. */
    [[nodiscard]] const core::dsp::SampleFifo& getFifo (int index) const noexcept { return fifos[index & 3]; }

    /** How many times a FIFO came up short in mode 2 (a push that did not fit, or a pop that
        found less than a block). With fixed-latency resamplers the FIFOs hold nothing between
        calls, so this is an internal fault: the engine then clears its resamplers and FIFOs so
        that the output comes back at exactly the reported latency. Any thread may read it. */
    [[nodiscard]] std::uint64_t getFifoFaultCount() const noexcept { return fifoFaults.load (std::memory_order_relaxed); }

    /** Test hook: the next up-sampling call leaves its channels' FIFO one block short. */
    void injectFifoShortfallForTesting() noexcept { shortfallRequested = true; }

private:
    void prepareResamplers();
    void fifoFault() noexcept;

    bool stereoUsed = false;
    bool ready = false;
    std::int64_t factorLog2 = 0;
    std::int32_t mode = 0;
    std::int32_t quality = 0;
    std::unique_ptr<core::dsp::Oversampler> stereoOversampler;
    std::unique_ptr<core::dsp::Oversampler> monoOversampler;
    core::dsp::DoubleDspBuffer work;
    core::dsp::DspBuffer oversampledBuffer;
    core::dsp::DspBuffer oversampledView;
    std::unique_ptr<r8brain::Resampler> upResampler0, upResampler1, downResampler0, downResampler1;
    core::dsp::SampleFifo fifos[4];
    std::atomic<std::uint64_t> fifoFaults { 0 };
    bool shortfallRequested = false;
};
} // namespace core::oversamplerLoader
