#pragma once

#include <span>
#include <vector>

namespace core::dsp::resampling
{
/** What a linear-phase low-pass is asked to do. Frequencies are normalised to the Nyquist
    frequency of the rate the filter runs at (1 = Nyquist).

    The transition band ends where the stop band begins and is `transitionPercent` percent of
    that frequency wide; the filter's -6 dB point lies in its middle. */
struct FirLowpassSpec
{
    double stopBandStart = 0.5;
    double transitionPercent = 10.0;
    double attenuationDb = 90.0;
    double gain = 1.0;

    bool operator== (const FirLowpassSpec&) const = default;
};

/** An odd-length, symmetric (linear-phase) low-pass kernel designed in double precision: a
    windowed sinc with the Kaiser window (J. F. Kaiser, "Nonrecursive digital filter design using
    the I0-sinh window function", IEEE ISCAS 1974), whose length and shape parameter start from
    Kaiser's estimates

        N = (A - 7.95) / (2.285 * 2 pi * df) + 1,   beta = 0.1102 (A - 8.7)   (A > 50 dB),

    df being the transition width in cycles per sample. Kaiser's formulas fall a few dB short at
    high attenuations, so the design then searches the shape parameter around the estimate and
    lengthens the kernel only when no shape reaches the attenuation, checking the whole stop band.

    The kernel's DC gain is exactly `gain`; its delay is (N - 1) / 2 samples. Designs are immutable
    and shared between filters through FirFilterCache. */
class FirLowpassKernel
{
public:
    /** Designs the kernel. Out-of-range requests are clamped: the stop band to (0, 1], the
        transition to (0, 100] percent, the attenuation to [21, 300] dB, the length to 2^20 taps
        (beyond that the attenuation is not met). Throws std::bad_alloc when memory runs out. */
    explicit FirLowpassKernel (const FirLowpassSpec& spec);

    /** The same design with another DC gain (0 or not finite counts as 1). */
    FirLowpassKernel (const FirLowpassKernel& shape, double gain);

    [[nodiscard]] const FirLowpassSpec& getSpec() const noexcept { return spec; }
    [[nodiscard]] std::span<const double> getCoefficients() const noexcept { return coefficients; }
    [[nodiscard]] int getLength() const noexcept { return static_cast<int> (coefficients.size()); }

    /** The delay of the kernel in samples of its own rate: (length - 1) / 2. */
    [[nodiscard]] int getLatency() const noexcept { return (getLength() - 1) / 2; }

    /** The real amplitude response at a frequency normalised to the Nyquist frequency. */
    [[nodiscard]] double getAmplitudeAt (double normalisedFrequency) const noexcept;

    /** The worst stop-band attenuation the design check measured, in dB below the DC gain. */
    [[nodiscard]] double getMeasuredAttenuationDb() const noexcept { return measuredAttenuationDb; }

    [[nodiscard]] double getBeta() const noexcept { return beta; }

    /** Kaiser's length estimate (made odd) for an attenuation and a transition width in cycles
        per sample. */
    [[nodiscard]] static int estimateLength (double attenuationDb, double transitionCyclesPerSample) noexcept;

    /** Kaiser's shape parameter estimate for an attenuation. */
    [[nodiscard]] static double estimateBeta (double attenuationDb) noexcept;

    /** The real amplitude response of a symmetric odd-length kernel at a frequency in cycles per
        sample (0 to 0.5). */
    [[nodiscard]] static double amplitudeOf (std::span<const double> kernel, double cyclesPerSample) noexcept;

    /** amplitudeOf at many frequencies (as many as both spans hold), each result equal to
        amplitudeOf's bit for bit, several times faster: the design's checks run on it. */
    static void amplitudesOf (std::span<const double> kernel, std::span<const double> cyclesPerSample,
                              std::span<double> amplitudes) noexcept;

private:
    FirLowpassSpec spec;
    std::vector<double> coefficients;
    double beta = 0.0;
    double measuredAttenuationDb = 0.0;
};
} // namespace core::dsp::resampling
