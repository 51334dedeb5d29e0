#pragma once

#include "dsp/resampling/resampler/HalfBandCascadeResampler.h"
#include "dsp/resampling/resampler/SoxrResampler.h"

#include <memory>
#include <variant>

namespace r8brain
{
/** The converter behind a Resampler: a pass-through for equal rates, the fixed-latency FIR
    cascade for ratios that are powers of two, libsoxr for every other ratio. */
class Pimpl
{
public:
    struct PassThrough
    {
    };

    Pimpl (int maxInLen, double sourceRate, double destinationRate, double transitionBandPercent, double attenuationDb);

    std::variant<PassThrough, core::dsp::resampling::HalfBandCascadeResampler, core::dsp::resampling::SoxrResampler> converter;
};

/** The project's one doorway to sample-rate conversion of a single channel of double samples,
    for a pair of rates with a transition band (percent of the lower rate's Nyquist frequency, just
    below it) and a stop-band attenuation.

    How it behaves depends on the ratio:
    - equal rates: samples pass through; no delay;
    - a power of two (2 to 256, up or down): fixed latency. Every call returns its outputs at
      once, n x F up and n / F down (n a multiple of F), the filters' delay included in the output;
      getLatencyInInputSamples() and getLatencyInOutputSamples() give that delay, a whole number
      of samples at both rates, and no input is held back (getInLenBeforeOutStart() is 0). The
      oversampling engine runs it on the audio thread; it never allocates there;
    - any other ratio: libsoxr, whose output is time-aligned with its input (its delay removed)
      and starts after getInLenBeforeOutStart() inputs, in uneven amounts. It may allocate, so it
      serves worker threads only.

    Copies share one converter. One thread at a time; construction may run on several threads at
    once (the filter designs come from a shared, locked cache). */
class Resampler
{
public:
    /** Throws std::invalid_argument "Resampler rates must be positive and finite", or
        std::runtime_error when the converter cannot be set up; std::bad_alloc. */
    Resampler (int maxInLen, double sourceRate, double destinationRate, double transitionBandPercent, double attenuationDb);

    /** Converts `length` inputs (at most maxInLen) and points `output` at the results, valid
        until the next call on this converter. Returns their count. */
    int process (const double* input, int length, const double*& output) noexcept;

    /** Forgets all history. */
    void clear() noexcept;

    /** The most one call with up to maxInLen inputs returns. */
    [[nodiscard]] int getMaxOutLen (int maxInLen) const noexcept;

    /** Inputs taken before the first output appears (0 with fixed latency and pass-through). */
    [[nodiscard]] int getInLenBeforeOutStart() const noexcept;

    /** True when every call converts at once, with the delay inside the output. */
    [[nodiscard]] bool hasFixedLatency() const noexcept;

    /** The delay that is part of the output, in input and in output samples (0 for libsoxr, whose
        delay is removed, and for a pass-through). */
    [[nodiscard]] double getLatencyInInputSamples() const noexcept;
    [[nodiscard]] double getLatencyInOutputSamples() const noexcept;

    /** The most inputs one call converts. */
    [[nodiscard]] int getMaxInLen() const noexcept { return maxInLen; }

    [[nodiscard]] double getSourceRate() const noexcept { return sourceRate; }
    [[nodiscard]] double getDestinationRate() const noexcept { return destinationRate; }
    [[nodiscard]] const std::shared_ptr<Pimpl>& getImpl() const noexcept { return pimpl; }

    /** The power-of-two exponent of destination / source (positive up, negative down) when the
        ratio is one of 2^1 .. 2^8 either way, else 0. */
    [[nodiscard]] static int powerOfTwoRatio (double sourceRate, double destinationRate) noexcept;

private:
    std::shared_ptr<Pimpl> pimpl;
    double sourceRate, destinationRate;
    int maxInLen;
};
} // namespace r8brain
