/*
 * Turns a cascade of analog filter sections into one discrete state-space system and plays audio
 * through it sample by sample. Design runs from realiseSection(), which gives each section a small
 * continuous system, through buildCascadeStateSpace(), which joins them in series, to
 * discretiseStateSpace(), which fills the transition matrix and the input taps;
 * buildSectionStateSpace() drives these steps and marks the record valid only when each succeeds.
 * Playing pushes a sample into a mirrored ring, advances the states from the old states and the
 * taps, then reads the output from the new states. The step functions rely on the zeros that the
 * design leaves beyond the order, because they run at a fixed width that may exceed it.
 */
#include "dsp/filters/eqkernel/SectionStateSpace.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core::dsp::modern_filter_detail
{
namespace
{
    // Absolute threshold below which a leading coefficient counts as missing, so that no division
    // by it is tried and the section drops to a lower order.
    constexpr double negligible = 1.0e-30;

    [[nodiscard]] bool finite (const double x) noexcept { return std::isfinite (x); }

    /** (b1 s + b0) / (a1 s + a0) with s in radians per second. */
    SectionRealisation realiseFirstOrder (const double b1, const double b0, const double a1, const double a0) noexcept
    {
        SectionRealisation r;
        if (! (finite (b1) && finite (b0) && finite (a1) && finite (a0)))
            return r;
        // Splits off the constant part by long division, leaving d + b / (s + alpha0). For (s + 3)
        // / (s + 2): d = 1, alpha0 = 2 and b = 3 - 1 * 2 = 1, that is 1 + 1 / (s + 2).
        if (std::fabs (a1) > negligible)
        {
            const double alpha0 = a0 / a1;
            r.d = b1 / a1;
            r.states = 1;
            // One state still uses the 2 x 2 row-major layout, because buildCascadeStateSpace()
            // reads a[i * 2 + j] for either order.
            r.a = { -alpha0, 0.0, 0.0, 0.0 };
            r.b = { b0 / a1 - r.d * alpha0, 0.0 };
        }
        else if (std::fabs (b1) <= negligible && std::fabs (a0) > negligible)
        {
            r.d = b0 / a0; // a constant gain
        }
        else
        {
            // Reached when the s term of the denominator is missing and either the numerator keeps
            // its own, which would need a differentiator, or a0 is negligible too and cannot be
            // divided by.
            return r;
        }
        // Finite coefficients can still overflow when divided by a very small a1 or a0, so the
        // quotients are checked as well.
        r.realisable = finite (r.d) && finite (r.a[0]) && finite (r.b[0]);
        return r;
    }

    // Product of the leading n x n blocks. It is gathered in a local array and copied out last, so
    // out may be the same array as x or y; matrixExponentialOf() relies on this when it multiplies
    // and squares in place. Entries of out beyond the block become zero.
    template <int Stride>
    void multiply (const std::array<double, Stride * Stride>& x, const std::array<double, Stride * Stride>& y,
                   std::array<double, Stride * Stride>& out, const int n) noexcept
    {
        std::array<double, Stride * Stride> product {};
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < n; ++k)
            {
                const double xik = x[static_cast<std::size_t> (i * Stride + k)];
                for (int j = 0; j < n; ++j)
                    product[static_cast<std::size_t> (i * Stride + j)] += xik * y[static_cast<std::size_t> (k * Stride + j)];
            }
        out = product;
    }

    /** ringIndex - 1 modulo 64, storing the input twice. */
    constexpr int ringSize = StateSpaceChannelState::ringSize;

    // The write position moves backwards, so the newest input sits at the returned index and the
    // one k samples older at index + k. With index 0 the next position is (0 + 63) & 63 = 63; the
    // value goes to 63 and 127, and the previous input is found at 64, the mirror of 0. A reader
    // can thus take up to 64 samples in a row without wrapping. The mask needs a ring size that is
    // a power of two.
    std::size_t pushInput (const StateSpaceMemoryView& memory, const double x) noexcept
    {
        const auto index = static_cast<std::size_t> ((*memory.ringIndex + ringSize - 1) & (ringSize - 1));
        *memory.ringIndex = static_cast<std::int64_t> (index);
        memory.ring[index] = x;
        memory.ring[index + ringSize] = x;
        return index;
    }

    /** The step for systems of at most W states; entries beyond the order are zero, so a fixed
        width gives loops the compiler unrolls and vectorises. */
    template <int Stride, int W>
    double stepWidth (const StateSpaceMemoryView& state, const StateSpaceStepView<Stride>& set, const double x) noexcept
    {
        // The input is pushed before anything is read, so that u[0] is the current sample and tap
        // 0 applies to it.
        const std::size_t index = pushInput (state, x);
        const double* __restrict u = state.ring + index;
        const double* __restrict phi = set.phi;
        const double* __restrict gamma = set.gamma;
        const double* __restrict c = set.c;
        double* __restrict sx = state.x;
        // New states are gathered apart from sx: every row needs the old value of every state, and
        // writing in place would mix the two.
        std::array<double, W> next {};
        for (int i = 0; i < W; ++i)
        {
            double sum = 0.0;
            for (int j = 0; j < W; ++j)
                sum += phi[static_cast<std::size_t> (i * Stride + j)] * sx[static_cast<std::size_t> (j)];
            next[static_cast<std::size_t> (i)] = sum;
        }
        const int taps = 2 * set.halfTaps + 1;
        for (int k = 0; k < taps; ++k)
        {
            const double* __restrict g = gamma + k * Stride;
            for (int i = 0; i < W; ++i)
                next[static_cast<std::size_t> (i)] += g[i] * u[k];
        }
        // The new states describe the analog system at the time of input n - (b - 1), so the
        // direct path takes that same sample to stay aligned with them. For b = 12 this is u[11].
        // The index needs b of at least 1, which the clamp in discretiseStateSpace() and
        // buildSectionStateSpace() ensures.
        double y = set.d * u[set.halfTaps - 1];
        for (int i = 0; i < W; ++i)
        {
            sx[static_cast<std::size_t> (i)] = next[static_cast<std::size_t> (i)];
            y += c[static_cast<std::size_t> (i)] * next[static_cast<std::size_t> (i)];
        }
        return y;
    }

    // Runs the arithmetic of stepWidth() for two channels in one pass, so each coefficient is
    // loaded once for both. The two memories must be distinct: sharing one would push two samples
    // into the same ring, and the pointers are declared not to overlap. A change to the step has
    // to be made in both functions.
    template <int Stride, int W>
    std::pair<double, double> stepWidthStereo (const StateSpaceMemoryView& left, const StateSpaceMemoryView& right,
                                               const StateSpaceStepView<Stride>& set, const double xl, const double xr) noexcept
    {
        const double* __restrict ul = left.ring + pushInput (left, xl);
        const double* __restrict ur = right.ring + pushInput (right, xr);
        const double* __restrict phi = set.phi;
        const double* __restrict gamma = set.gamma;
        const double* __restrict c = set.c;
        double* __restrict lx = left.x;
        double* __restrict rx = right.x;
        std::array<double, W> nl {}, nr {};
        for (int i = 0; i < W; ++i)
        {
            double sl = 0.0, sr = 0.0;
            for (int j = 0; j < W; ++j)
            {
                const double p = phi[static_cast<std::size_t> (i * Stride + j)];
                sl += p * lx[static_cast<std::size_t> (j)];
                sr += p * rx[static_cast<std::size_t> (j)];
            }
            nl[static_cast<std::size_t> (i)] = sl;
            nr[static_cast<std::size_t> (i)] = sr;
        }
        const int taps = 2 * set.halfTaps + 1;
        for (int k = 0; k < taps; ++k)
        {
            const double* __restrict g = gamma + k * Stride;
            for (int i = 0; i < W; ++i)
            {
                nl[static_cast<std::size_t> (i)] += g[i] * ul[k];
                nr[static_cast<std::size_t> (i)] += g[i] * ur[k];
            }
        }
        const std::size_t delayed = static_cast<std::size_t> (set.halfTaps - 1);
        double yl = set.d * ul[delayed], yr = set.d * ur[delayed];
        for (int i = 0; i < W; ++i)
        {
            const auto s = static_cast<std::size_t> (i);
            lx[s] = nl[s];
            rx[s] = nr[s];
            yl += c[s] * nl[s];
            yr += c[s] * nr[s];
        }
        return { yl, yr };
    }

    // The view borrows pointers into the set, which must outlive it and stay unchanged while a
    // step runs.
    StateSpaceStepView<maximumSarkkaStates> viewOf (const SarkkaStateSpaceSet& set) noexcept
    {
        return { set.phi.data(), set.gamma.data(), set.c.data(), set.d, set.halfTaps, set.order };
    }

    // Points into the channel state, so a step through this view updates the states, the ring and
    // its index in place.
    StateSpaceMemoryView memoryOf (StateSpaceChannelState& state) noexcept
    {
        return { state.x.data(), state.ring.data(), &state.ringIndex };
    }
} // namespace

double windowedSinc (const double t, const int halfTaps) noexcept
{
    const double b = static_cast<double> (halfTaps);
    if (std::fabs (t) > b)
        return 0.0;
    const double pt = std::numbers::pi * t;
    // Near zero sin (pt) / pt tends to 0 / 0, so the first two terms of its series stand in. At
    // the switch point the next term, pt^4 / 120, is about 1e-24 and is lost in double precision
    // anyway.
    const double sinc = std::fabs (t) < 1.0e-6 ? 1.0 - pt * pt / 6.0 : std::sin (pt) / pt;
    return sinc * (0.54 + 0.46 * std::cos (std::numbers::pi * t / b));
}

// Coefficients come highest power first. Replacing s by s / fs and multiplying through by fs^order
// gives each lower power one more factor of fs, which is why num[1] gets fs and num[2] gets fs *
// fs.
SectionRealisation realiseSection (const PreciseAnalogSection& s, const double fs) noexcept
{
    if (s.order == 1)
        return realiseFirstOrder (s.num[0], s.num[1] * fs, s.den[0], s.den[1] * fs);
    if (s.order != 2)
        return {};

    // From radians per sample to radians per second.
    const double b2 = s.num[0], b1 = s.num[1] * fs, b0 = s.num[2] * fs * fs;
    const double a2 = s.den[0], a1 = s.den[1] * fs, a0 = s.den[2] * fs * fs;
    if (! (finite (b2) && finite (b1) && finite (b0) && finite (a2) && finite (a1) && finite (a0)))
        return {};
    if (std::fabs (a2) <= negligible)
    {
        // No s^2 term below: a first-order section written as a second-order one, unless the
        // numerator keeps its s^2 term (then nothing proper realises it).
        if (std::fabs (b2) > negligible)
            return {};
        // Dividing all four by fs leaves the ratio unchanged and restores the scaling of the order
        // 1 branch above, so the negligible test sees a1 at the same size on either path. If a1 is
        // missing too, the section may still end as a constant gain.
        return realiseFirstOrder (b1 / fs, b0 / fs, a1 / fs, a0 / fs);
    }

    // Observer form, in which the output is the first state plus d times the input. For (s^2 + 3s
    // + 5) / (s^2 + s + 2): d = 1, b = { 3 - 1 * 1, 5 - 1 * 2 } = { 2, 3 }, that is 1 + (2s + 3) /
    // (s^2 + s + 2).
    SectionRealisation r;
    const double alpha1 = a1 / a2, alpha0 = a0 / a2;
    r.d = b2 / a2;
    r.states = 2;
    r.a = { -alpha1, 1.0, -alpha0, 0.0 };
    r.b = { b1 / a2 - r.d * alpha1, b0 / a2 - r.d * alpha0 };
    r.realisable = finite (r.d) && finite (alpha1) && finite (alpha0) && finite (r.b[0]) && finite (r.b[1]);
    return r;
}

// Appends the sections in order, with sys holding the system built so far and each new section fed
// by its output. The result stops at the first section that cannot be realised or does not fit;
// what was built by then is returned marked as not realisable and must not be used.
template <int Capacity>
BasicContinuousStateSpace<Capacity> buildCascadeStateSpace (const std::span<const PreciseAnalogSection> sections, const double sampleRate) noexcept
{
    constexpr int stride = Capacity;
    // An unusable rate (zero, negative, infinite or not a number) falls back to the same value as
    // in discretiseStateSpace(), so both stages work with one time scale.
    const double fs = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 44100.0;
    BasicContinuousStateSpace<Capacity> sys;
    for (const auto& section : sections)
    {
        const auto next = realiseSection (section, fs);
        // Tested before any write, so the rows and columns below stay inside the Capacity x
        // Capacity arrays.
        if (! next.realisable || sys.order + next.states > Capacity)
        {
            sys.realisable = false;
            return sys;
        }
        // Series connection: [x1; x2]' = [[A1, 0], [B2 C1, A2]] [x1; x2] + [B1; B2 D1] u,
        // y = [D2 C1, C2] [x1; x2] + D2 D1 u.
        const int n1 = sys.order;
        // These rows need the output row and gain of the system so far, so they must be filled
        // before sys.c and sys.d change below. Joining a system with c = 1, d = 1 to a section
        // with a = -4, b = 3, d = 0.5 gives the row [3, -4] and input entry 3; afterwards c =
        // [0.5, 1] and d = 0.5.
        for (int i = 0; i < next.states; ++i)
        {
            const auto row = static_cast<std::size_t> ((n1 + i) * stride);
            for (int j = 0; j < n1; ++j)
                sys.a[row + static_cast<std::size_t> (j)] = next.b[static_cast<std::size_t> (i)] * sys.c[static_cast<std::size_t> (j)];
            for (int j = 0; j < next.states; ++j)
                sys.a[row + static_cast<std::size_t> (n1 + j)] = next.a[static_cast<std::size_t> (i * 2 + j)];
            sys.b[static_cast<std::size_t> (n1 + i)] = next.b[static_cast<std::size_t> (i)] * sys.d;
        }
        // Earlier states now reach the output through the direct path of the new section.
        for (int j = 0; j < n1; ++j)
            sys.c[static_cast<std::size_t> (j)] *= next.d;
        // Both realisations put their output on the first state, hence 1 followed by 0.
        for (int i = 0; i < next.states; ++i)
            sys.c[static_cast<std::size_t> (n1 + i)] = i == 0 ? 1.0 : 0.0;
        sys.d *= next.d;
        sys.order = n1 + next.states;
    }
    return sys;
}

ContinuousStateSpace buildContinuousStateSpace (const std::span<const PreciseAnalogSection> sections, const double sampleRate) noexcept
{
    return buildCascadeStateSpace<maximumSarkkaStates> (sections, sampleRate);
}

// Computes e^(a t) by scaling and squaring: the matrix is halved until its norm is small, the
// power series is summed, and the sum is squared once per halving. The part of the result outside
// the leading n x n block is zero, and with n = 0 the whole result is.
template <int Capacity>
void matrixExponentialOf (const std::span<const double, Capacity * Capacity> a, const int n, const double t,
                          const std::span<double, Capacity * Capacity> result) noexcept
{
    constexpr int stride = Capacity;
    using Matrix = std::array<double, Capacity * Capacity>;
    std::fill (result.begin(), result.end(), 0.0);
    if (n <= 0)
        return;

    Matrix m {};
    double norm = 0.0;
    for (int i = 0; i < n; ++i)
    {
        double rowSum = 0.0;
        for (int j = 0; j < n; ++j)
        {
            const auto index = static_cast<std::size_t> (i * stride + j);
            m[index] = a[index] * t;
            rowSum += std::fabs (m[index]);
        }
        norm = std::max (norm, rowSum);
    }

    // Finds the halvings that bring the largest row sum to 0.5 or less. For a norm of 3, log2 (6)
    // is about 2.58, so 3 halvings give 3 / 8 = 0.375. The cap of 24 bounds the work; norms above
    // 2^23 stay over 0.5 after it.
    int squarings = 0;
    if (norm > 0.5)
        squarings = std::min (24, std::max (0, static_cast<int> (std::ceil (std::log2 (2.0 * norm)))));
    const double scale = std::ldexp (1.0, -squarings);
    for (double& v : m)
        v *= scale;

    Matrix sum {}, term {};
    // The zeroth term of the series is the identity, which both the sum and the running term start
    // from.
    for (int i = 0; i < n; ++i)
        sum[static_cast<std::size_t> (i * stride + i)] = term[static_cast<std::size_t> (i * stride + i)] = 1.0;
    for (int k = 1; k <= 36; ++k)
    {
        // Multiplying the previous term by m and dividing by k turns m^(k-1) / (k-1)! into m^k /
        // k!, so no power or factorial is formed on its own.
        multiply<Capacity> (term, m, term, n);
        double largest = 0.0;
        for (double& v : term)
        {
            v /= static_cast<double> (k);
            largest = std::max (largest, std::fabs (v));
        }
        for (std::size_t i = 0; i < sum.size(); ++i)
            sum[i] += term[i];
        if (largest < 1.0e-7)
            break;
    }
    // Each squaring doubles the time span covered, so as many squarings as halvings lead back to
    // t.
    for (int i = 0; i < squarings; ++i)
        multiply<Capacity> (sum, sum, sum, n);
    std::copy (sum.begin(), sum.end(), result.begin());
}

// The two overloads differ in the fixed extent of their spans, so the size of the caller's matrix
// selects the capacity.
void matrixExponential (const std::span<const double, maximumSarkkaStates * maximumSarkkaStates> a, const int n, const double t,
                        const std::span<double, maximumSarkkaStates * maximumSarkkaStates> result) noexcept
{
    matrixExponentialOf<maximumSarkkaStates> (a, n, t, result);
}

void matrixExponential (const std::span<const double, maximumWideStates * maximumWideStates> a, const int n, const double t,
                        const std::span<double, maximumWideStates * maximumWideStates> result) noexcept
{
    matrixExponentialOf<maximumWideStates> (a, n, t, result);
}

// Fills phi with e^(A T) and each tap with the integral over one period T of e^(A (T - s)) B times
// the kernel, by Simpson's rule. Both outputs are written even when the result is false, so the
// caller must then discard them.
template <int Capacity>
bool discretiseStateSpace (const BasicContinuousStateSpace<Capacity>& sys, const int halfTaps, const int intervals,
                           const double sampleRate, const std::span<double, Capacity * Capacity> phi,
                           const std::span<double, maximumSarkkaTaps * Capacity> gamma) noexcept
{
    constexpr int stride = Capacity;
    // Clears taps beyond 2b and states beyond the order as well; the fixed-width step functions
    // read those state columns and need zeros there.
    std::fill (gamma.begin(), gamma.end(), 0.0);
    const double fs = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 44100.0;
    const int n = sys.order;
    const int b = std::clamp (halfTaps, 1, maximumSarkkaHalfTaps);
    // Simpson's rule needs an even number of intervals: 5 becomes 6, and anything below 2 becomes
    // 2.
    int q = std::max (intervals, 2);
    q += q & 1;
    const double period = 1.0 / fs;

    matrixExponentialOf<Capacity> (sys.a, n, period, phi);

    std::array<double, Capacity * Capacity> e {};
    for (int i = 0; i <= q; ++i)
    {
        const double tau = static_cast<double> (i) / q;
        const double weight = (i == 0 || i == q) ? 1.0 : ((i & 1) != 0 ? 4.0 : 2.0);
        // Input arriving at fraction tau of the period acts on the states for the remaining (1 -
        // tau) T; at tau = 1 the exponential is the identity and v equals B. The matrix does not
        // depend on the tap, so the quadrature loop is outermost and computes it once per point
        // rather than once per tap.
        matrixExponentialOf<Capacity> (sys.a, n, (1.0 - tau) * period, e);
        std::array<double, stride> v {};
        for (int r = 0; r < n; ++r)
            for (int j = 0; j < n; ++j)
                v[static_cast<std::size_t> (r)] += e[static_cast<std::size_t> (r * stride + j)] * sys.b[static_cast<std::size_t> (j)];
        for (int k = 0; k <= 2 * b; ++k)
        {
            // Distance in samples between the point being reconstructed and input k. For b = 12
            // the kernel's centre falls on tap 12 at tau = 0 and moves to tap 11 at tau = 1. The
            // last tap, k = 2b, lies past the window for any tau above 0 and gets a share from the
            // first point alone.
            const double w = weight * windowedSinc (static_cast<double> (k - b) + tau, b);
            if (w == 0.0)
                continue;
            for (int r = 0; r < n; ++r)
                gamma[static_cast<std::size_t> (k * stride + r)] += w * v[static_cast<std::size_t> (r)];
        }
    }
    // Step T / q times the rule's factor 1 / 3. With q = 2 the weights 1 + 4 + 1 = 6 meet T / 6,
    // so a constant integrand of 1 gives T.
    const double simpson = period / (3.0 * q);
    for (double& g : gamma)
        g *= simpson;

    // The values the step functions will use are checked here, since one that is not finite would
    // enter the states and stay in the recursion. sys.b needs no check of its own because it acts
    // through gamma.
    bool allFinite = std::isfinite (sys.d);
    for (int i = 0; i < n && allFinite; ++i)
    {
        allFinite = std::isfinite (sys.c[static_cast<std::size_t> (i)]);
        for (int j = 0; j < n && allFinite; ++j)
            allFinite = std::isfinite (phi[static_cast<std::size_t> (i * stride + j)]);
    }
    for (int k = 0; k <= 2 * b && allFinite; ++k)
        for (int r = 0; r < n && allFinite; ++r)
            allFinite = std::isfinite (gamma[static_cast<std::size_t> (k * stride + r)]);
    return allFinite;
}

SarkkaStateSpaceSet buildSectionStateSpace (const std::span<const PreciseAnalogSection> sections, const int halfTaps,
                                            const int quadratureIntervals, const double sampleRate) noexcept
{
    // No sections gives a record that is not valid, which stepStateSpaceSet() passes through
    // without delay, rather than a unity system with latency.
    if (sections.empty())
        return SarkkaStateSpaceSet::empty();
    const double fs = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 44100.0;
    const auto sys = buildContinuousStateSpace (sections, fs);
    if (! sys.realisable)
        return SarkkaStateSpaceSet::empty();

    SarkkaStateSpaceSet set;
    if (! discretiseStateSpace<maximumSarkkaStates> (sys, halfTaps, quadratureIntervals, fs, set.phi, set.gamma))
        return SarkkaStateSpaceSet::empty();
    // Must match the clamp inside discretiseStateSpace(), or the step would read a different
    // number of taps than were filled. A request for 30 becomes 20, with a latency of 19.
    const int b = std::clamp (halfTaps, 1, maximumSarkkaHalfTaps);
    set.c = sys.c;
    set.d = sys.d;
    set.halfTaps = b;
    set.latency = b - 1;
    set.order = sys.order;
    set.valid = 1;
    return set;
}

// Picks the narrowest compiled width that holds the order; spare rows and columns are zero and add
// nothing. Order 5 runs at width 8 in the smaller capacity, but at width 6 in the wide one, which
// has more steps to choose from.
template <int Capacity>
double stepStateSpace (const StateSpaceMemoryView& memory, const StateSpaceStepView<Capacity>& system, const double x) noexcept
{
    if constexpr (Capacity == maximumSarkkaStates)
    {
        if (system.order <= 2)
            return stepWidth<Capacity, 2> (memory, system, x);
        if (system.order <= 4)
            return stepWidth<Capacity, 4> (memory, system, x);
        return stepWidth<Capacity, 8> (memory, system, x);
    }
    else
    {
        if (system.order <= 2)
            return stepWidth<Capacity, 2> (memory, system, x);
        if (system.order <= 4)
            return stepWidth<Capacity, 4> (memory, system, x);
        if (system.order <= 6)
            return stepWidth<Capacity, 6> (memory, system, x);
        if (system.order <= 8)
            return stepWidth<Capacity, 8> (memory, system, x);
        return stepWidth<Capacity, Capacity> (memory, system, x);
    }
}

// Uses the same choice of widths as stepStateSpace(); keep the two in line so that mono and stereo
// calls do equal work for a given order.
template <int Capacity>
std::pair<double, double> stepStateSpaceStereo (const StateSpaceMemoryView& left, const StateSpaceMemoryView& right,
                                                 const StateSpaceStepView<Capacity>& system, const double xl, const double xr) noexcept
{
    if constexpr (Capacity == maximumSarkkaStates)
    {
        if (system.order <= 2)
            return stepWidthStereo<Capacity, 2> (left, right, system, xl, xr);
        if (system.order <= 4)
            return stepWidthStereo<Capacity, 4> (left, right, system, xl, xr);
        return stepWidthStereo<Capacity, 8> (left, right, system, xl, xr);
    }
    else
    {
        if (system.order <= 2)
            return stepWidthStereo<Capacity, 2> (left, right, system, xl, xr);
        if (system.order <= 4)
            return stepWidthStereo<Capacity, 4> (left, right, system, xl, xr);
        if (system.order <= 6)
            return stepWidthStereo<Capacity, 6> (left, right, system, xl, xr);
        if (system.order <= 8)
            return stepWidthStereo<Capacity, 8> (left, right, system, xl, xr);
        return stepWidthStereo<Capacity, Capacity> (left, right, system, xl, xr);
    }
}

double stepStateSpaceSet (StateSpaceChannelState& state, const SarkkaStateSpaceSet& set, const double x) noexcept
{
    // A record that is not valid returns the input at once, without latency. The ring and the
    // states are left as they were, so they do not follow the input during that time.
    if (set.valid == 0)
        return x;
    return stepStateSpace<maximumSarkkaStates> (memoryOf (state), viewOf (set), x);
}

std::pair<double, double> stepStateSpaceSetStereo (StateSpaceChannelState& left, StateSpaceChannelState& right,
                                                   const SarkkaStateSpaceSet& set, const double xl, const double xr) noexcept
{
    // Both channels bypass together, again without touching either state.
    if (set.valid == 0)
        return { xl, xr };
    return stepStateSpaceStereo<maximumSarkkaStates> (memoryOf (left), memoryOf (right), viewOf (set), xl, xr);
}

// The template bodies live in this source file, so other translation units can link only to the
// capacities instantiated here. The literal extents are squares of the state capacity, 64 = 8 * 8
// and 144 = 12 * 12, and must change along with those constants.
template BasicContinuousStateSpace<maximumSarkkaStates> buildCascadeStateSpace<maximumSarkkaStates> (std::span<const PreciseAnalogSection>, double) noexcept;
template BasicContinuousStateSpace<maximumWideStates> buildCascadeStateSpace<maximumWideStates> (std::span<const PreciseAnalogSection>, double) noexcept;
template void matrixExponentialOf<maximumSarkkaStates> (std::span<const double, 64>, int, double, std::span<double, 64>) noexcept;
template void matrixExponentialOf<maximumWideStates> (std::span<const double, 144>, int, double, std::span<double, 144>) noexcept;
template bool discretiseStateSpace<maximumSarkkaStates> (const BasicContinuousStateSpace<maximumSarkkaStates>&, int, int, double,
                                                        std::span<double, 64>, std::span<double, maximumSarkkaTaps * 8>) noexcept;
template bool discretiseStateSpace<maximumWideStates> (const BasicContinuousStateSpace<maximumWideStates>&, int, int, double,
                                                      std::span<double, 144>, std::span<double, maximumSarkkaTaps * 12>) noexcept;
template double stepStateSpace<maximumSarkkaStates> (const StateSpaceMemoryView&, const StateSpaceStepView<maximumSarkkaStates>&, double) noexcept;
template double stepStateSpace<maximumWideStates> (const StateSpaceMemoryView&, const StateSpaceStepView<maximumWideStates>&, double) noexcept;
template std::pair<double, double> stepStateSpaceStereo<maximumSarkkaStates> (const StateSpaceMemoryView&, const StateSpaceMemoryView&,
                                                                              const StateSpaceStepView<maximumSarkkaStates>&, double, double) noexcept;
template std::pair<double, double> stepStateSpaceStereo<maximumWideStates> (const StateSpaceMemoryView&, const StateSpaceMemoryView&,
                                                                            const StateSpaceStepView<maximumWideStates>&, double, double) noexcept;
} // namespace core::dsp::modern_filter_detail
