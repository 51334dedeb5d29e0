#pragma once

#include "dsp/filters/DspBuffer.h"

#include <memory>

namespace core::dsp
{
/** Raises a multichannel float signal by 2^factorLog2 (factorLog2 0 to 4) through a cascade of
    half-band stages, hands the caller the oversampled block to process in place, and brings it
    back through the same stages in reverse order.

    Two families: linear-phase FIR half-band stages run in double precision (FIR mode), whose
    up-and-down path is made a whole number of base-rate samples long by a whole-sample delay at
    the top rate, so the round trip delays by exactly getLatencyInSamples(); or polyphase IIR
    half-band stages of first-order allpass sections (IIR mode), four float lanes at a time,
    whose low-frequency delay is made whole by an allpass fractional delay at the base rate. With
    factorLog2 0 the object copies the block in and out.

    Stage s (0-based) runs between 2^s and 2^(s+1) times the base rate with these transition widths
    (fraction of its faster rate) and attenuations: interpolator 0.05 / 90 dB and decimator
    0.06 / 75 dB for stage 0, 0.1 / (90 - 10 s) dB and 0.12 / (75 - 10 s) dB after it; FIR
    decimators keep at least 49 dB.

    `prepare` allocates and runs on a preparation path; `processSamplesUp`, `processSamplesDown`
    and `reset` run on the owner's audio thread and never allocate. Not thread-safe. Misuse
    (channel counts or lengths other than prepared, a down without an up) asserts in debug
    builds; release builds return an empty view or leave the output as it is. */
class Oversampler
{
public:
    /** numChannels at least 1, factorLog2 0 to 4 (usage errors otherwise; clamped). firMode 1
        builds FIR stages, 0 IIR stages. */
    Oversampler (int numChannels, int factorLog2, int firMode);
    ~Oversampler();

    Oversampler (const Oversampler&) = delete;
    Oversampler& operator= (const Oversampler&) = delete;

    /** Builds the stages for blocks of up to blockSize base-rate samples (1 to 2^31 - 1 >>
        factorLog2), designs the filters, works out the latency and the compensation, and resets.
        Throws std::bad_alloc. */
    void prepare (int blockSize);

    /** Zeroes every buffer and filter state. */
    void reset() noexcept;

    /** Upsamples `input` (numChannels x n, n at most the prepared block size) and returns a view
        of numChannels x n 2^factorLog2 samples that the caller may process in place, valid until
        the next call. */
    [[nodiscard]] DspBuffer processSamplesUp (const DspBuffer& input) noexcept;

    /** Downsamples the view the last processSamplesUp returned into `output` (same channels and
        length as that call's input). */
    void processSamplesDown (const DspBuffer& output) noexcept;

    /** The whole-number delay of the round trip, base-rate samples. */
    [[nodiscard]] int getLatencyInSamples() const noexcept;

    /** The up path's delay, from the input to the oversampled view, in base-rate samples. */
    [[nodiscard]] double getUpsamplingLatency() const noexcept;

    /** The rest of the round trip (decimation and compensation), in base-rate samples. */
    [[nodiscard]] double getDownsamplingLatency() const noexcept;

    /** The stages' delay before the compensation, in base-rate samples. */
    [[nodiscard]] double getFilterLatency() const noexcept;

    /** The compensation: top-rate samples of the whole-sample delay (FIR mode) or base-rate
        samples of the fractional delay (IIR mode); 0 without stages. */
    [[nodiscard]] double getCompensationDelay() const noexcept;

    [[nodiscard]] int getNumChannels() const noexcept;
    [[nodiscard]] int getFactorLog2() const noexcept;
    [[nodiscard]] int getFactor() const noexcept { return 1 << getFactorLog2(); }
    [[nodiscard]] bool isFirMode() const noexcept;
    [[nodiscard]] int getPreparedBlockSize() const noexcept;

    /** Coefficient counts of stage s's IIR interpolator and decimator (0 in FIR mode). */
    [[nodiscard]] int getIirCoefficientCount (int stage, bool interpolator) const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};
} // namespace core::dsp
