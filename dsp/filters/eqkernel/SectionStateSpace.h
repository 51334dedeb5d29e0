#pragma once

#include "dsp/filters/eqkernel/PreciseAnalogSection.h"
#include "dsp/filters/eqkernel/SarkkaStateSpaceSet.h"

#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace core::dsp::modern_filter_detail
{
/** One analog section realised in continuous time (seconds): zero, one or two states in the
    observable canonical form x' = A x + B u, y = x_0 + D u. `realisable` is false for sections
    that no proper system represents (non-finite coefficients, a numerator of higher degree than
    the denominator). */
struct SectionRealisation
{
    int states = 0;
    std::array<double, 4> a {}; ///< row-major 2 x 2
    std::array<double, 2> b {};
    double d = 0.0;
    bool realisable = false;
};

/** Realises a section given in radians per sample at a sample rate: second-order sections as two
    states, first-order ones (and second-order ones whose s^2 terms vanish) as one state, constant
    gains as none. */
[[nodiscard]] SectionRealisation realiseSection (const PreciseAnalogSection& section, double sampleRate) noexcept;

/** A cascade of sections joined into one continuous-time system of up to eight states. */
struct ContinuousStateSpace
{
    int order = 0;
    std::array<double, maximumSarkkaStates * maximumSarkkaStates> a {}; ///< row-major, 8 x 8 storage
    std::array<double, maximumSarkkaStates> b {};
    std::array<double, maximumSarkkaStates> c {};
    double d = 1.0;
    bool realisable = true;
};

[[nodiscard]] ContinuousStateSpace buildContinuousStateSpace (std::span<const PreciseAnalogSection> sections, double sampleRate) noexcept;

/** e^(A t) of the top-left n x n block (n <= 8) of a row-major 8 x 8 matrix, by scaling and
    squaring: the scaled matrix's infinity norm is brought to 0.5 or less (at most 24 halvings),
    its Taylor series is summed until a term's largest entry falls below 1e-7 (at most 36 terms),
    and the sum is squared back. Entries outside the block are zero. */
void matrixExponential (std::span<const double, maximumSarkkaStates * maximumSarkkaStates> a, int n, double t,
                        std::span<double, maximumSarkkaStates * maximumSarkkaStates> result) noexcept;

/** Discretises a cascade of analog sections (radians per sample) for band-limited input: phi is
    e^(A T) and tap k of gamma integrates e^(A (1 - tau) T) B against a Hamming-windowed sinc of
    half-width b by Simpson's rule over `quadratureIntervals` intervals. halfTaps is clamped to
    1 .. 20, the interval count to an even number of at least 2; a sample rate <= 0 means 44.1 kHz.
    The empty set when there are no sections, a section cannot be realised or a coefficient is
    not finite. Neither allocates nor throws. */
[[nodiscard]] SarkkaStateSpaceSet buildSectionStateSpace (std::span<const PreciseAnalogSection> sections, int halfTaps,
                                                        int quadratureIntervals, double sampleRate) noexcept;

/** The running state of one channel of a state-space set: the state vector and the last 64
    inputs, stored twice (entries 64 .. 127 mirror 0 .. 63) so that the newest 2b + 1 inputs are
    always one contiguous run from ringIndex. */
struct StateSpaceChannelState
{
    static constexpr int ringSize = 64;

    std::array<double, maximumSarkkaStates> x {};
    std::array<double, 2 * ringSize> ring {};
    std::int64_t ringIndex = 0;

    void clear() noexcept { *this = {}; }
};

/** One sample of one channel through a set (x unchanged when the set is not valid). */
[[nodiscard]] double stepStateSpaceSet (StateSpaceChannelState& state, const SarkkaStateSpaceSet& set, double x) noexcept;

/** One sample of two channels through the same set in one pass. */
[[nodiscard]] std::pair<double, double> stepStateSpaceSetStereo (StateSpaceChannelState& left, StateSpaceChannelState& right,
                                                                 const SarkkaStateSpaceSet& set, double xLeft, double xRight) noexcept;

/** The input interpolation of both discretisations: sinc (t) h (t), with h the Hamming window
    0.54 + 0.46 cos (pi t / b) of half-width b (0 beyond it). */
[[nodiscard]] double windowedSinc (double t, int halfTaps) noexcept;
} // namespace core::dsp::modern_filter_detail
