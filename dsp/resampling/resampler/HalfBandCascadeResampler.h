#pragma once

#include "dsp/resampling/resampler/FirLowpassKernel.h"
#include "dsp/resampling/resampler/PolyphaseFirFilter.h"

#include <vector>

namespace core::dsp::resampling
{
/** Converts one channel up or down by a power of two (2 to 256) through a cascade of
    linear-phase FIR stages that each change the rate by two, at a fixed latency: every call
    returns its outputs at once (n x F up; n / F down for n a multiple of F), the filters' delay
    being part of the output, so a block in always gives a block out.

    The quality follows the usual resampler settings. The pass band ends at
    (1 - transitionPercent / 100) times the Nyquist frequency of the lower rate and the stop band
    begins at that Nyquist frequency, with at least `attenuationDb` of rejection from there up:
    images when interpolating, aliases when decimating. Stage s (between 2^s and 2^(s+1) times
    the lower rate) therefore has its pass band at that edge and its stop band from
    (2^s - 1/2) times the lower rate, where the images and aliases it must remove begin; the first
    stage carries the narrow transition, the later ones are short.

    The delay is made a whole number of samples at the lower rate (by a few samples of the higher
    rate built into the outermost stage), so an up and a down cascade of equal settings give a
    round trip of whole samples and each side's share is whole as well.

    Built on a preparation path; `process` and `clear` never allocate. One thread at a time. */
class HalfBandCascadeResampler
{
public:
    /** factorLog2 1 to 8; `upsampling` selects the direction. Inputs per call up to maxInLen
        (at least 1). Throws std::bad_alloc. */
    HalfBandCascadeResampler (bool upsampling, int factorLog2, int maxInLen, double transitionPercent, double attenuationDb);

    /** Converts up to maxInLen samples (more is a usage error: the excess is ignored) and points
        `output` at the converted samples, valid until the next call. Returns their count. */
    int process (const double* input, int length, const double*& output) noexcept;

    void clear() noexcept;

    [[nodiscard]] int getMaxOutLen (int maxInLen) const noexcept;

    /** The delay in samples of the input rate and of the output rate; both whole numbers. */
    [[nodiscard]] int getLatencyInInputSamples() const noexcept { return upsampling ? delayLow : delayHigh; }
    [[nodiscard]] int getLatencyInOutputSamples() const noexcept { return upsampling ? delayHigh : delayLow; }

    [[nodiscard]] bool isUpsampling() const noexcept { return upsampling; }
    [[nodiscard]] int getFactorLog2() const noexcept { return factorLog2; }
    [[nodiscard]] int getMaxInLen() const noexcept { return maxInLen; }
    [[nodiscard]] const std::vector<PolyphaseFirFilter>& getStages() const noexcept { return stages; }

    /** The kernel request of stage s (rate between 2^s and 2^(s+1) times the lower rate) for the
        given direction's gain: 2 when interpolating, 1 when decimating. */
    [[nodiscard]] static FirLowpassSpec stageSpec (int stage, bool upsampling, double transitionPercent, double attenuationDb) noexcept;

private:
    bool upsampling;
    int factorLog2;
    int maxInLen;
    int delayHigh = 0; // samples of the higher rate
    int delayLow = 0;  // the same delay in samples of the lower rate
    // In processing order: stage 0 first when upsampling, the top stage first when downsampling.
    std::vector<PolyphaseFirFilter> stages;
    std::vector<double> work[2];
    std::vector<double> result;
};
} // namespace core::dsp::resampling
