#pragma once

#include "dsp/resampling/resampler/FirLowpassKernel.h"
#include "dsp/resampling/resampler/PartitionedFirTail.h"

#include <memory>
#include <span>
#include <vector>

namespace core::dsp::resampling
{
/** Streams double samples through a linear-phase kernel at one rate, or at two rates related by
    two: interpolating (two outputs per input, the kernel running at the output rate on the
    zero-stuffed input, computed as two polyphase branches) or decimating (one output for every
    input of even index since the last clear, computed only at those positions).

    Every call produces its outputs at once: the kernel's delay is part of the output, so the
    filter adds exactly getLatency() samples of its kernel's rate and never holds output back.
    Short kernels run as direct dot products; a long one (more than 256 taps a branch) computes
    its first taps directly and the rest through the FFT in blocks (PartitionedFirTail), which
    costs a fraction of the direct form and adds no delay.
    An extra whole-sample delay at the kernel's rate can be built in, which lets a cascade make its
    total delay a whole number of samples at another rate.

    Built on a preparation path (it allocates); `process` and `clear` run on the audio thread or a
    worker, one thread at a time, and never allocate. */
class PolyphaseFirFilter
{
public:
    enum class Kind
    {
        singleRate,
        interpolateByTwo,
        decimateByTwo
    };

    /** A null kernel is a usage error: it asserts in debug builds and acts as one unit tap.
        A negative extra delay counts as 0. Throws std::bad_alloc. */
    PolyphaseFirFilter (std::shared_ptr<const FirLowpassKernel> kernel, Kind kind, int extraDelay = 0);

    /** The same for any taps (at least one); the latency counts (taps - 1) / 2 as for a
        symmetric kernel. */
    PolyphaseFirFilter (std::span<const double> taps, Kind kind, int extraDelay = 0);

    /** Filters `count` input samples into `out` and returns how many samples were written:
        count (single rate), 2 x count (interpolating) or the number of inputs of even index
        (decimating; count / 2 for an even count). `in` and `out` must not overlap. */
    int process (const double* in, int count, double* out) noexcept;

    /** Forgets the history (and the decimation phase). */
    void clear() noexcept;

    /** The delay in samples of the kernel's rate: the output rate when interpolating, the input
        rate when decimating. */
    [[nodiscard]] int getLatency() const noexcept { return latency; }

    [[nodiscard]] Kind getKind() const noexcept { return kind; }
    [[nodiscard]] const std::shared_ptr<const FirLowpassKernel>& getKernel() const noexcept { return kernel; }

    /** Outputs for `count` inputs, the most a call can give. */
    [[nodiscard]] static int maximumOutputFor (Kind kind, int count) noexcept;

    /** The FFT part of a long kernel, or null when every tap runs directly. */
    [[nodiscard]] const PartitionedFirTail* getTail() const noexcept { return tail.get(); }

private:
    void build (std::span<const double> kernelTaps, int extraDelay);

    std::shared_ptr<const FirLowpassKernel> kernel;
    Kind kind;
    int latency = 0;
    int tapCount = 0;      // taps per dot product (per branch when interpolating)
    int historyLength = 0; // samples of input kept between calls
    int windowOffset = 0;  // where the dot products' windows start in the line
    int phase = 0;         // decimating: 0 when the next input has an even index
    std::vector<double> taps; // reversed; when interpolating, branch 0 then branch 1
    std::vector<double> line; // history followed by the chunk being filtered
    std::unique_ptr<PartitionedFirTail> tail;
};
} // namespace core::dsp::resampling
