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

/** A cascade of sections joined into one continuous-time system of up to `Capacity` states
    (8 for the EQ kernel, 12 for the tone system). */
template <int Capacity>
struct BasicContinuousStateSpace
{
    static constexpr int capacity = Capacity;

    int order = 0;
    std::array<double, Capacity * Capacity> a {}; ///< row-major, Capacity x Capacity storage
    std::array<double, Capacity> b {};
    std::array<double, Capacity> c {};
    double d = 1.0;
    bool realisable = true;
};

using ContinuousStateSpace = BasicContinuousStateSpace<maximumSarkkaStates>;

/** The widest state space these routines build: six second-order sections. */
inline constexpr int maximumWideStates = 12;
using WideContinuousStateSpace = BasicContinuousStateSpace<maximumWideStates>;

/** Joins the sections, first to last, into one system; not realisable when a section is not or
    when the states would exceed the capacity. Instantiated for 8 and 12 states. */
template <int Capacity>
[[nodiscard]] BasicContinuousStateSpace<Capacity> buildCascadeStateSpace (std::span<const PreciseAnalogSection> sections,
                                                                        double sampleRate) noexcept;

[[nodiscard]] ContinuousStateSpace buildContinuousStateSpace (std::span<const PreciseAnalogSection> sections, double sampleRate) noexcept;

/** e^(A t) of the top-left n x n block (n <= Capacity) of a row-major Capacity x Capacity matrix,
    by scaling and squaring: the scaled matrix's infinity norm is brought to 0.5 or less (at most
    24 halvings), its Taylor series is summed until a term's largest entry falls below 1e-7 (at
    most 36 terms), and the sum is squared back. Entries outside the block are zero. */
template <int Capacity>
void matrixExponentialOf (std::span<const double, Capacity * Capacity> a, int n, double t,
                          std::span<double, Capacity * Capacity> result) noexcept;

void matrixExponential (std::span<const double, maximumSarkkaStates * maximumSarkkaStates> a, int n, double t,
                        std::span<double, maximumSarkkaStates * maximumSarkkaStates> result) noexcept;
void matrixExponential (std::span<const double, maximumWideStates * maximumWideStates> a, int n, double t,
                        std::span<double, maximumWideStates * maximumWideStates> result) noexcept;

/** The discretisation of a continuous system for band-limited input, written into row-major
    phi (Capacity x Capacity) and gamma (41 taps of Capacity entries, tap k the input k samples
    old): phi = e^(A T), and tap k integrates e^(A (1 - tau) T) B against a Hamming-windowed sinc
    of half-width `halfTaps` (1 .. 20) by Simpson's rule over `intervals` (even, >= 2) intervals.
    Everything beyond the system's order and beyond tap 2 halfTaps is zero. Returns whether phi,
    the used taps, c and d are all finite. Instantiated for 8 and 12 states. */
template <int Capacity>
[[nodiscard]] bool discretiseStateSpace (const BasicContinuousStateSpace<Capacity>& system, int halfTaps, int intervals,
                                         double sampleRate, std::span<double, Capacity * Capacity> phi,
                                         std::span<double, maximumSarkkaTaps * Capacity> gamma) noexcept;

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

/** The coefficients of a discretised system of up to `Capacity` states as the steps read them:
    row-major phi, the taps (tap k at k * Capacity), c and d, the half-width b and the order. */
template <int Capacity>
struct StateSpaceStepView
{
    const double* phi = nullptr;
    const double* gamma = nullptr;
    const double* c = nullptr;
    double d = 0.0;
    int halfTaps = 12;
    int order = 0;
};

/** The memory of one channel as the steps use it: the state vector (Capacity entries), the
    mirrored 64-entry input ring (128 doubles) and the index of its newest input. */
struct StateSpaceMemoryView
{
    double* x = nullptr;
    double* ring = nullptr;
    std::int64_t* ringIndex = nullptr;
};

/** One sample of one channel, and of two channels side by side (each channel's arithmetic as
    the one-channel step's), for systems of up to `Capacity` states. The same steps as
    stepStateSpaceSet and stepStateSpaceSetStereo, which they serve. Instantiated for 8 and 12. */
template <int Capacity>
[[nodiscard]] double stepStateSpace (const StateSpaceMemoryView& memory, const StateSpaceStepView<Capacity>& system,
                                     double x) noexcept;
template <int Capacity>
[[nodiscard]] std::pair<double, double> stepStateSpaceStereo (const StateSpaceMemoryView& left, const StateSpaceMemoryView& right,
                                                              const StateSpaceStepView<Capacity>& system, double xLeft,
                                                              double xRight) noexcept;

/** The input interpolation of both discretisations: sinc (t) h (t), with h the Hamming window
    0.54 + 0.46 cos (pi t / b) of half-width b (0 beyond it). */
[[nodiscard]] double windowedSinc (double t, int halfTaps) noexcept;
} // namespace core::dsp::modern_filter_detail
