/*
 * Turns one analog filter section into playback coefficients and runs it in single precision.
 * designSarkkaSection works in double precision: it realises the section with at most two states,
 * takes the matrix exponential over one sample period as phi, and integrates the response to
 * interpolated input into the tap weights gamma0 and gamma1. stepSarkkaSection then advances one
 * channel's state and input history with these values.
 */
#include "dsp/filters/eqkernel/SarkkaSection.h"

#include "dsp/filters/eqkernel/PreciseAnalogSection.h"
#include "dsp/filters/eqkernel/SectionStateSpace.h"

#include <algorithm>
#include <cmath>

namespace core::dsp::modern_filter_detail
{
namespace
{
    using Matrix2 = std::array<double, 4>;

    /** e^(A t) of a 2 x 2 matrix from its eigenvalues m +- w (Cayley-Hamilton). */
    Matrix2 exponential2 (const Matrix2& a, const double t) noexcept
    {
        // With S = A - mI, S*S equals -r times the identity, so the exponential series folds into
        // f*I + g*S; the branches differ only in how they find f and g.
        const double m = 0.5 * (a[0] + a[3]);
        const double det = a[0] * a[3] - a[1] * a[2];
        const double r = det - m * m; // the eigenvalues are m +- sqrt (-r)
        const Matrix2 shifted { a[0] - m, a[1], a[2], a[3] - m };
        double f, g;
        // Here w is close to 0 and sin(wt)/w would approach 0/0, so its limit t is used.
        if (std::fabs (r) <= std::max (std::fabs (det), 1.0) * 1.0e-12)
        {
            f = std::exp (m * t);
            g = t * f;
        }
        else if (r > 0.0)
        {
            const double w = std::sqrt (r);
            const double e = std::exp (m * t);
            f = e * std::cos (w * t);
            g = e * std::sin (w * t) / w;
        }
        else
        {
            // Two real eigenvalues: through their exponentials, which stay finite where
            // e^(mt) cosh (wt) would overflow on the way.
            const double w = std::sqrt (-r);
            const double e1 = std::exp ((m + w) * t), e2 = std::exp ((m - w) * t);
            f = 0.5 * (e1 + e2);
            g = 0.5 * (e1 - e2) / w;
        }
        return { f + g * shifted[0], g * shifted[1], g * shifted[2], f + g * shifted[3] };
    }
} // namespace

SarkkaSection designSarkkaSection (const AnalogSection& section, const int halfTaps, const int quadratureIntervals,
                                   const double sampleRate) noexcept
{
    const double fs = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 44100.0;
    PreciseAnalogSection precise { section.order, {}, {} };
    for (std::size_t i = 0; i < 3; ++i)
    {
        precise.num[i] = section.num[i];
        precise.den[i] = section.den[i];
    }
    const auto real = realiseSection (precise, fs);
    if (! real.realisable)
        return SarkkaSection::empty();

    const int b = std::clamp (halfTaps, 1, maximumSarkkaHalfTaps);
    int q = std::max (quadratureIntervals, 2);
    // Simpson's rule needs an even number of intervals: 9 becomes 10, and anything below 2 has
    // already become 2.
    q += q & 1;
    const double period = 1.0 / fs;

    // A one-state section keeps the second state at rest.
    Matrix2 a = real.a;
    if (real.states < 2)
        a = { real.states == 1 ? real.a[0] : 0.0, 0.0, 0.0, 0.0 };
    const auto transition = [&] (const double t) {
        Matrix2 e = exponential2 (a, t);
        // The exponential of the padding zero is 1, which would let the unused second state
        // persist, so it is overwritten with 0.
        if (real.states < 2)
            e = { real.states == 1 ? e[0] : 0.0, 0.0, 0.0, 0.0 };
        return e;
    };

    std::array<double, maximumSarkkaTaps> g0 {}, g1 {};
    for (int i = 0; i <= q; ++i)
    {
        const double tau = static_cast<double> (i) / q;
        const double weight = (i == 0 || i == q) ? 1.0 : ((i & 1) != 0 ? 4.0 : 2.0);
        const Matrix2 e = transition ((1.0 - tau) * period);
        const double v0 = e[0] * real.b[0] + e[1] * real.b[1];
        const double v1 = e[2] * real.b[0] + e[3] * real.b[1];
        for (int k = 0; k <= 2 * b; ++k)
        {
            // As tau goes from 0 to 1, the centre of the sinc moves from tap b to tap b - 1. The
            // step therefore ends b - 1 samples behind the newest input, which is the latency
            // stored below: 11 for b = 12.
            const double w = weight * windowedSinc (static_cast<double> (k - b) + tau, b);
            g0[static_cast<std::size_t> (k)] += w * v0;
            g1[static_cast<std::size_t> (k)] += w * v1;
        }
    }

    SarkkaSection result;
    result.halfTaps = b;
    result.latency = b - 1;
    const Matrix2 phi = transition (period);
    // Finiteness is tested after narrowing to float as well, because a finite double can overflow
    // there.
    bool allFinite = std::isfinite (real.d);
    for (std::size_t i = 0; i < 4; ++i)
    {
        result.phi[i] = static_cast<float> (phi[i]);
        allFinite = allFinite && std::isfinite (result.phi[i]);
    }
    const double simpson = period / (3.0 * q);
    for (std::size_t k = 0; k < g0.size(); ++k)
    {
        result.gamma0[k] = static_cast<float> (g0[k] * simpson);
        result.gamma1[k] = static_cast<float> (g1[k] * simpson);
        allFinite = allFinite && std::isfinite (result.gamma0[k]) && std::isfinite (result.gamma1[k]);
    }
    result.d = static_cast<float> (real.d);
    if (! (allFinite && std::isfinite (result.d)))
        return SarkkaSection::empty();
    result.valid = 1;
    return result;
}

float stepSarkkaSection (SarkkaSectionState& state, const SarkkaSection& s, const float x) noexcept
{
    // The index steps backwards and wraps from 0 to ringSize - 1. Each sample is stored twice,
    // ringSize apart, so u[0] is the newest input and u[k] the one k samples earlier, in one
    // unbroken run.
    const auto index = static_cast<std::size_t> ((state.ringIndex + SarkkaSectionState::ringSize - 1) & (SarkkaSectionState::ringSize - 1));
    state.ringIndex = static_cast<std::int64_t> (index);
    state.ring[index] = x;
    state.ring[index + SarkkaSectionState::ringSize] = x;
    const float* u = state.ring.data() + index;

    float x0 = s.phi[0] * state.x[0] + s.phi[1] * state.x[1];
    float x1 = s.phi[2] * state.x[0] + s.phi[3] * state.x[1];
    const int taps = 2 * s.halfTaps + 1;
    for (int k = 0; k < taps; ++k)
    {
        x0 += s.gamma0[static_cast<std::size_t> (k)] * u[k];
        x1 += s.gamma1[static_cast<std::size_t> (k)] * u[k];
    }
    state.x = { x0, x1 };
    // The direct term takes the input at the state's own time. The read needs halfTaps of at least
    // 1, so the caller must check valid first.
    return s.d * u[s.halfTaps - 1] + x0;
}
} // namespace core::dsp::modern_filter_detail
