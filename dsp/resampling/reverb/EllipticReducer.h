#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"

#include <array>
#include <complex>
#include <memory>
#include <span>
#include <vector>

namespace core
{
/** Converts host-rate audio to a lower internal rate and back, at any (non-integer) ratio, for
    the plate reverb, which runs its delay network at that internal rate.

    The converter is one fixed eighth-order elliptic low-pass prototype written as partial
    fractions: four complex one-pole sections in parallel, whose real part stands for the
    conjugate halves. The sections are evaluated in continuous time, so an output can be taken at
    any instant between input samples and one kernel serves decimation and interpolation; the
    prototype's cutoff follows the lower of the two rates. Time is kept in double precision,
    samples and filter states in single precision.

    The reducer also owns the processing spec of the internal rate (its output spec), which the
    reverb's tank shares.

    Threads: `downsample` and `upsample` run on the audio thread and allocate nothing; set-up
    (`specChanged`, `setTargetRate`) runs on prepare paths. It has no lock of its own: the reverb
    engine's owner serialises every call. Callers run the conversions with denormals flushed. */
class EllipticReducer : public SpecListener
{
public:
    /** The states of the four complex sections of one channel; all zero is silence. */
    struct PoleBankState
    {
        std::array<std::complex<float>, 4> sections {};
    };

    /** Outputs produced and the time of the next output, in input samples from the first input
        of the next block. */
    struct KernelResult
    {
        int count = 0;
        double phase = 0.0;
    };

    /** The prototype, time unit one sample of the lower rate: h(t) = sum Re (r_k e^(p_k t)). */
    static constexpr std::array<std::complex<float>, 4> prototypePoles {
        std::complex<float> { -1.3246829509735107f, 0.6256029605865479f },
        std::complex<float> { -1.0523402690887451f, 1.7245872020721436f },
        std::complex<float> { -0.6430633068084717f, -2.4714229106903076f },
        std::complex<float> { -0.21233856678009033f, 2.8318111896514893f },
    };
    static constexpr std::array<std::complex<float>, 4> prototypeResidues {
        std::complex<float> { 1.6785571575164795f, -5.0798492431640625f },
        std::complex<float> { -3.2305264472961426f, 2.117720603942871f },
        std::complex<float> { 1.8877449035644531f, -0.3054342269897461f },
        std::complex<float> { -0.335801362991333f, -0.4235627055168152f },
    };

    /** Registers on the host-rate spec as "EllipticReducer", targets 20 kHz, creates the output
        spec and configures itself for the host spec. */
    explicit EllipticReducer (std::shared_ptr<SpecWrapper> hostSpec);
    ~EllipticReducer() override;

    /** Sizes the buffer and the states for the host spec, brings the output spec to the
        effective rate and clears everything. */
    void specChanged() override;

    /** Zeroes the states, the phases, the last rate and count, and the buffer. */
    void reset() noexcept;

    /** Requests an internal rate; stored (and the output spec updated) only when the effective
        rate it gives differs from the stored target. */
    void setTargetRate (double rate);

    /** Converts n host-rate samples of the given channels into the buffer; returns the number of
        internal-rate samples produced. */
    int downsample (std::span<const float* const> input, int n) noexcept;

    /** Writes n host-rate samples into each given channel, converted from the internal-rate
        samples the last `downsample` left in the buffer (which the engine overwrites with its
        wet signal in between). */
    void upsample (std::span<float* const> output, int n) noexcept;

    /** The kernel for two channels sharing one time base. `ratio` is input samples per output
        sample; `phase` the time of the first output in input samples; with `allowBeyond`
        outputs continue past the last input as the free response of the states. */
    static KernelResult resampleStereo (PoleBankState& stateL, PoleBankState& stateR,
                                        const float* inL, const float* inR, int numIn,
                                        float* outL, double phase, double ratio, float* outR,
                                        int maxOut, bool allowBeyond) noexcept;

    /** The same kernel for one channel. */
    static KernelResult resampleMono (PoleBankState& state, const float* in, int numIn, float* out,
                                      int maxOut, bool allowBeyond, double phase, double ratio) noexcept;

    /** The rate a target gives at a host rate: at least 200 Hz, at most 16 times the host rate;
        a target that is not finite gives min (16 x host rate, 20 kHz). */
    [[nodiscard]] static double effectiveRate (double target, double hostRate) noexcept;

    [[nodiscard]] double getTargetRate() const noexcept { return targetRate; }
    [[nodiscard]] double getLastRate() const noexcept { return lastRate; }
    [[nodiscard]] int getLastCount() const noexcept { return lastCount; }
    [[nodiscard]] double getDownPhase() const noexcept { return downPhase; }
    [[nodiscard]] double getUpPhase() const noexcept { return upPhase; }
    [[nodiscard]] const dsp::DspBuffer& getBuffer() const noexcept { return buffer; }
    [[nodiscard]] const std::shared_ptr<SpecWrapper>& getOutputSpec() const noexcept { return outputSpec; }

private:
    void updateOutputSpec();
    [[nodiscard]] double hostRate() const noexcept;

    dsp::DspBuffer buffer;
    std::vector<PoleBankState> downStates;
    std::vector<PoleBankState> upStates;
    double downPhase = 0.0;
    double upPhase = 0.0;
    double targetRate = 20000.0;
    double lastRate = 0.0;
    int lastCount = 0;
    std::shared_ptr<SpecWrapper> outputSpec;
};
} // namespace core
