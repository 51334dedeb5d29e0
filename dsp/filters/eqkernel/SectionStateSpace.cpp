#include "dsp/filters/eqkernel/SectionStateSpace.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core::dsp::modern_filter_detail
{
namespace
{
    constexpr int stride = maximumSarkkaStates;
    constexpr double negligible = 1.0e-30;
    using Matrix = std::array<double, stride * stride>;

    [[nodiscard]] bool finite (const double x) noexcept { return std::isfinite (x); }

    /** (b1 s + b0) / (a1 s + a0) with s in radians per second. */
    SectionRealisation realiseFirstOrder (const double b1, const double b0, const double a1, const double a0) noexcept
    {
        SectionRealisation r;
        if (! (finite (b1) && finite (b0) && finite (a1) && finite (a0)))
            return r;
        if (std::fabs (a1) > negligible)
        {
            const double alpha0 = a0 / a1;
            r.d = b1 / a1;
            r.states = 1;
            r.a = { -alpha0, 0.0, 0.0, 0.0 };
            r.b = { b0 / a1 - r.d * alpha0, 0.0 };
        }
        else if (std::fabs (b1) <= negligible && std::fabs (a0) > negligible)
        {
            r.d = b0 / a0; // a constant gain
        }
        else
        {
            return r;
        }
        r.realisable = finite (r.d) && finite (r.a[0]) && finite (r.b[0]);
        return r;
    }

    void multiply (const Matrix& x, const Matrix& y, Matrix& out, const int n) noexcept
    {
        Matrix product {};
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < n; ++k)
            {
                const double xik = x[static_cast<std::size_t> (i * stride + k)];
                for (int j = 0; j < n; ++j)
                    product[static_cast<std::size_t> (i * stride + j)] += xik * y[static_cast<std::size_t> (k * stride + j)];
            }
        out = product;
    }

    /** ringIndex - 1 modulo 64, storing the input twice. */
    template <typename State, typename Sample>
    std::size_t pushInput (State& state, const Sample x) noexcept
    {
        const auto index = static_cast<std::size_t> ((state.ringIndex + State::ringSize - 1) & (State::ringSize - 1));
        state.ringIndex = static_cast<std::int64_t> (index);
        state.ring[index] = x;
        state.ring[index + State::ringSize] = x;
        return index;
    }

    /** The step for sets of at most W states; entries beyond the set's order are zero, so a
        fixed width gives loops the compiler unrolls and vectorises. */
    template <int W>
    double stepWidth (StateSpaceChannelState& state, const SarkkaStateSpaceSet& set, const double x) noexcept
    {
        const std::size_t index = pushInput (state, x);
        const double* u = state.ring.data() + index;
        std::array<double, W> next {};
        for (int i = 0; i < W; ++i)
        {
            double sum = 0.0;
            for (int j = 0; j < W; ++j)
                sum += set.phi[static_cast<std::size_t> (i * stride + j)] * state.x[static_cast<std::size_t> (j)];
            next[static_cast<std::size_t> (i)] = sum;
        }
        const int taps = 2 * set.halfTaps + 1;
        for (int k = 0; k < taps; ++k)
        {
            const double* g = set.gamma.data() + k * stride;
            for (int i = 0; i < W; ++i)
                next[static_cast<std::size_t> (i)] += g[i] * u[k];
        }
        double y = set.d * u[set.halfTaps - 1];
        for (int i = 0; i < W; ++i)
        {
            state.x[static_cast<std::size_t> (i)] = next[static_cast<std::size_t> (i)];
            y += set.c[static_cast<std::size_t> (i)] * next[static_cast<std::size_t> (i)];
        }
        return y;
    }

    template <int W>
    std::pair<double, double> stepWidthStereo (StateSpaceChannelState& left, StateSpaceChannelState& right,
                                               const SarkkaStateSpaceSet& set, const double xl, const double xr) noexcept
    {
        const double* ul = left.ring.data() + pushInput (left, xl);
        const double* ur = right.ring.data() + pushInput (right, xr);
        std::array<double, W> nl {}, nr {};
        for (int i = 0; i < W; ++i)
        {
            double sl = 0.0, sr = 0.0;
            for (int j = 0; j < W; ++j)
            {
                const double p = set.phi[static_cast<std::size_t> (i * stride + j)];
                sl += p * left.x[static_cast<std::size_t> (j)];
                sr += p * right.x[static_cast<std::size_t> (j)];
            }
            nl[static_cast<std::size_t> (i)] = sl;
            nr[static_cast<std::size_t> (i)] = sr;
        }
        const int taps = 2 * set.halfTaps + 1;
        for (int k = 0; k < taps; ++k)
        {
            const double* g = set.gamma.data() + k * stride;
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
            left.x[s] = nl[s];
            right.x[s] = nr[s];
            yl += set.c[s] * nl[s];
            yr += set.c[s] * nr[s];
        }
        return { yl, yr };
    }
} // namespace

double windowedSinc (const double t, const int halfTaps) noexcept
{
    const double b = static_cast<double> (halfTaps);
    if (std::fabs (t) > b)
        return 0.0;
    const double pt = std::numbers::pi * t;
    const double sinc = std::fabs (t) < 1.0e-6 ? 1.0 - pt * pt / 6.0 : std::sin (pt) / pt;
    return sinc * (0.54 + 0.46 * std::cos (std::numbers::pi * t / b));
}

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
        return realiseFirstOrder (b1 / fs, b0 / fs, a1 / fs, a0 / fs);
    }

    SectionRealisation r;
    const double alpha1 = a1 / a2, alpha0 = a0 / a2;
    r.d = b2 / a2;
    r.states = 2;
    r.a = { -alpha1, 1.0, -alpha0, 0.0 };
    r.b = { b1 / a2 - r.d * alpha1, b0 / a2 - r.d * alpha0 };
    r.realisable = finite (r.d) && finite (alpha1) && finite (alpha0) && finite (r.b[0]) && finite (r.b[1]);
    return r;
}

ContinuousStateSpace buildContinuousStateSpace (const std::span<const PreciseAnalogSection> sections, const double sampleRate) noexcept
{
    const double fs = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 44100.0;
    ContinuousStateSpace sys;
    for (const auto& section : sections)
    {
        const auto next = realiseSection (section, fs);
        if (! next.realisable || sys.order + next.states > maximumSarkkaStates)
        {
            sys.realisable = false;
            return sys;
        }
        // Series connection: [x1; x2]' = [[A1, 0], [B2 C1, A2]] [x1; x2] + [B1; B2 D1] u,
        // y = [D2 C1, C2] [x1; x2] + D2 D1 u.
        const int n1 = sys.order;
        for (int i = 0; i < next.states; ++i)
        {
            const auto row = static_cast<std::size_t> ((n1 + i) * stride);
            for (int j = 0; j < n1; ++j)
                sys.a[row + static_cast<std::size_t> (j)] = next.b[static_cast<std::size_t> (i)] * sys.c[static_cast<std::size_t> (j)];
            for (int j = 0; j < next.states; ++j)
                sys.a[row + static_cast<std::size_t> (n1 + j)] = next.a[static_cast<std::size_t> (i * 2 + j)];
            sys.b[static_cast<std::size_t> (n1 + i)] = next.b[static_cast<std::size_t> (i)] * sys.d;
        }
        for (int j = 0; j < n1; ++j)
            sys.c[static_cast<std::size_t> (j)] *= next.d;
        for (int i = 0; i < next.states; ++i)
            sys.c[static_cast<std::size_t> (n1 + i)] = i == 0 ? 1.0 : 0.0;
        sys.d *= next.d;
        sys.order = n1 + next.states;
    }
    return sys;
}

void matrixExponential (const std::span<const double, stride * stride> a, const int n, const double t,
                        const std::span<double, stride * stride> result) noexcept
{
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

    int squarings = 0;
    if (norm > 0.5)
        squarings = std::min (24, std::max (0, static_cast<int> (std::ceil (std::log2 (2.0 * norm)))));
    const double scale = std::ldexp (1.0, -squarings);
    for (double& v : m)
        v *= scale;

    Matrix sum {}, term {};
    for (int i = 0; i < n; ++i)
        sum[static_cast<std::size_t> (i * stride + i)] = term[static_cast<std::size_t> (i * stride + i)] = 1.0;
    for (int k = 1; k <= 36; ++k)
    {
        multiply (term, m, term, n);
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
    for (int i = 0; i < squarings; ++i)
        multiply (sum, sum, sum, n);
    std::copy (sum.begin(), sum.end(), result.begin());
}

SarkkaStateSpaceSet buildSectionStateSpace (const std::span<const PreciseAnalogSection> sections, const int halfTaps,
                                            const int quadratureIntervals, const double sampleRate) noexcept
{
    if (sections.empty())
        return SarkkaStateSpaceSet::empty();
    const double fs = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 44100.0;
    const auto sys = buildContinuousStateSpace (sections, fs);
    if (! sys.realisable)
        return SarkkaStateSpaceSet::empty();

    const int n = sys.order;
    const int b = std::clamp (halfTaps, 1, maximumSarkkaHalfTaps);
    int q = std::max (quadratureIntervals, 2);
    q += q & 1;
    const double period = 1.0 / fs;

    SarkkaStateSpaceSet set;
    matrixExponential (sys.a, n, period, set.phi);

    Matrix e {};
    for (int i = 0; i <= q; ++i)
    {
        const double tau = static_cast<double> (i) / q;
        const double weight = (i == 0 || i == q) ? 1.0 : ((i & 1) != 0 ? 4.0 : 2.0);
        matrixExponential (sys.a, n, (1.0 - tau) * period, e);
        std::array<double, stride> v {};
        for (int r = 0; r < n; ++r)
            for (int j = 0; j < n; ++j)
                v[static_cast<std::size_t> (r)] += e[static_cast<std::size_t> (r * stride + j)] * sys.b[static_cast<std::size_t> (j)];
        for (int k = 0; k <= 2 * b; ++k)
        {
            const double w = weight * windowedSinc (static_cast<double> (k - b) + tau, b);
            if (w == 0.0)
                continue;
            for (int r = 0; r < n; ++r)
                set.gamma[static_cast<std::size_t> (k * stride + r)] += w * v[static_cast<std::size_t> (r)];
        }
    }
    const double simpson = period / (3.0 * q);
    for (double& g : set.gamma)
        g *= simpson;

    set.c = sys.c;
    set.d = sys.d;
    set.halfTaps = b;
    set.latency = b - 1;
    set.order = n;

    bool allFinite = std::isfinite (set.d);
    for (int i = 0; i < n && allFinite; ++i)
    {
        allFinite = std::isfinite (set.c[static_cast<std::size_t> (i)]);
        for (int j = 0; j < n && allFinite; ++j)
            allFinite = std::isfinite (set.phi[static_cast<std::size_t> (i * stride + j)]);
    }
    for (int k = 0; k <= 2 * b && allFinite; ++k)
        for (int r = 0; r < n && allFinite; ++r)
            allFinite = std::isfinite (set.gamma[static_cast<std::size_t> (k * stride + r)]);
    if (! allFinite)
        return SarkkaStateSpaceSet::empty();
    set.valid = 1;
    return set;
}

double stepStateSpaceSet (StateSpaceChannelState& state, const SarkkaStateSpaceSet& set, const double x) noexcept
{
    if (set.valid == 0)
        return x;
    if (set.order <= 2)
        return stepWidth<2> (state, set, x);
    if (set.order <= 4)
        return stepWidth<4> (state, set, x);
    return stepWidth<8> (state, set, x);
}

std::pair<double, double> stepStateSpaceSetStereo (StateSpaceChannelState& left, StateSpaceChannelState& right,
                                                   const SarkkaStateSpaceSet& set, const double xl, const double xr) noexcept
{
    if (set.valid == 0)
        return { xl, xr };
    if (set.order <= 2)
        return stepWidthStereo<2> (left, right, set, xl, xr);
    if (set.order <= 4)
        return stepWidthStereo<4> (left, right, set, xl, xr);
    return stepWidthStereo<8> (left, right, set, xl, xr);
}
} // namespace core::dsp::modern_filter_detail
