#pragma once

#include <memory>
#include <vector>

struct soxr;

namespace core::dsp::resampling
{
/** Converts one channel between any two rates through libsoxr, linear phase, in double
    precision, with the resampler settings of this project: the pass band ends at
    (1 - transitionPercent / 100) times the Nyquist frequency of the lower rate, the stop band
    begins there, and `attenuationDb` sets the conversion's precision (about 6.02 dB a bit, at
    most 33 bits).

    libsoxr removes its own delay: the output starts at input time 0, after the converter has
    taken getInLenBeforeOutStart() inputs, and then comes in uneven amounts. It buffers inside and
    may allocate while converting, so it serves worker threads (reference loops, analysis input),
    never the audio thread. One thread at a time. */
class SoxrResampler
{
public:
    /** Throws std::invalid_argument for rates that are not positive and finite and
        std::runtime_error when libsoxr refuses the settings. */
    SoxrResampler (double sourceRate, double destinationRate, int maxInLen, double transitionPercent, double attenuationDb);
    ~SoxrResampler();

    SoxrResampler (const SoxrResampler&) = delete;
    SoxrResampler& operator= (const SoxrResampler&) = delete;

    /** Converts `length` inputs (up to maxInLen at a time for the output to keep pace) and points
        `output` at what came out, valid until the next call. Returns the count, 0 while filling;
        output that does not fit is kept for the next calls. */
    int process (const double* input, int length, const double*& output) noexcept;

    /** Forgets all history and starts over as freshly built. */
    void clear() noexcept;

    /** The most one call returns: room for the converted inputs twice over, so a backlog drains. */
    [[nodiscard]] int getMaxOutLen (int maxInLen) const noexcept;

    /** Inputs taken before the first output appears, measured once when built (in blocks of 64,
        so it may exceed the true figure by up to 63). */
    [[nodiscard]] int getInLenBeforeOutStart() const noexcept { return inputBeforeOutput; }

    [[nodiscard]] double getRatio() const noexcept { return ratio; }

private:
    struct ConverterDeleter
    {
        void operator() (soxr* converter) const noexcept;
    };
    std::unique_ptr<soxr, ConverterDeleter> converter;
    double ratio = 1.0;
    int inputBeforeOutput = 0;
    std::vector<double> result;
};
} // namespace core::dsp::resampling
