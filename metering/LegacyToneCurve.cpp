/*
 * Computes the response curve a display record describes and keeps it in step with delayed band
 * gains. Each tick of `update` first notices a new tag, then queues the gains of a new revision,
 * then applies the entries that are due, and redraws only if something changed. The redraw walks
 * the frequency grid, multiplying the EQ sections' responses by the crossover's combined response,
 * and stores level and phase per point.
 */
#include "metering/LegacyToneCurve.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace Tessel2
{
namespace
{
    using cd = std::complex<double>;
    constexpr double pi = std::numbers::pi;

    cd sectionResponse (const LegacyDisplaySection& s, const double f) noexcept
    {
        // `z` is a delay of one sample on the unit circle, so `b1` and `a1` weight the previous
        // sample. At a quarter of the sample rate the angle is -pi/2 and `z2` is -1.
        const cd z = std::polar (1.0, -2.0 * pi * f / s.sampleRate);
        const cd z2 = z * z;
        return (s.b0 + s.b1 * z + s.b2 * z2) / (s.a0 + s.a1 * z + s.a2 * z2);
    }
} // namespace

double legacyToneCurveFrequency (const int i) noexcept
{
    // The constants are ln 5 and ln 4000: i = 0 gives 5 Hz, i = 511 gives 20000 Hz, and each step
    // raises the frequency by about 1.6 %.
    return std::exp (1.6094379124341003 + (static_cast<double> (i) / 511.0) * 8.294049640102028);
}

void evaluateLegacyToneCurve (const LegacyDisplayFields& fields, const bool active, const std::array<float, 6>& g,
                              TonalResponseCurve& curve) noexcept
{
    // The count is limited while still 64 bits wide, so a huge value cannot wrap when narrowed and
    // the loop stays inside the array.
    const auto sections = static_cast<std::size_t> (std::min<std::uint64_t> (fields.sectionCount, LegacyDisplayFields::maxSections));
    for (int i = 0; i < TonalResponseCurve::pointCount; ++i)
    {
        const double f = legacyToneCurveFrequency (i);
        cd e = 1.0;
        if (active)
            for (std::size_t k = 0; k < sections; ++k)
                e *= sectionResponse (fields.eqSections[k], f);

        cd x = 1.0;
        if (fields.crossover)
        {
            const cd a = sectionResponse (fields.crossoverSections[0], f);
            const cd b = sectionResponse (fields.crossoverSections[1], f);
            const cd c = sectionResponse (fields.crossoverSections[2], f);
            const cd d = sectionResponse (fields.crossoverSections[3], f);
            // The three bands add up to b * c, so with all gains at 1 both `s1` and `s2` equal b *
            // c and the gains alone shape the rest.
            const cd low = a * a * c;
            const cd mid = (b - a * a) * d * d;
            const cd high = (b - a * a) * (c - d * d);
            const cd s1 = static_cast<double> (g[0]) * low + static_cast<double> (g[2]) * mid + static_cast<double> (g[4]) * high;
            const cd s2 = static_cast<double> (g[1]) * low + static_cast<double> (g[3]) * mid + static_cast<double> (g[5]) * high;
            const cd sum = s1 + s2;
            // The level is the root mean square of the two sums and the phase is that of their
            // total. Sums of magnitude 1 and 0 give 0.707, and opposite sums do not cancel the
            // level.
            x = std::polar (std::sqrt ((std::norm (s1) + std::norm (s2)) / 2.0), std::atan2 (sum.imag(), sum.real()));
        }

        const cd h = e * x;
        const double db = 20.0 * std::log10 (std::max (std::abs (h), 1.0e-12));
        const auto p = static_cast<std::size_t> (i);
        // Neither the maximum above nor the clamp removes a NaN, hence the separate test.
        curve.db[p] = std::isnan (db) ? -48.0f : static_cast<float> (std::clamp (db, -48.0, 48.0));
        curve.phaseY[p] = static_cast<float> ((pi - std::atan2 (h.imag(), h.real())) / (2.0 * pi));
    }
    curve.active = active;
}

bool LegacyToneCurveState::update (const LegacyDisplayRecord& newest, const double nowMs, TonalResponseCurve& curve)
{
    // This runs before the revision test, so gains arriving together with a new tag stay in the
    // emptied queue.
    if (newest.tag != lastTag)
    {
        legacyBandGainQueue.clear();
        bandGains.fill (1.0f);
        lastTag = newest.tag;
    }

    bool newRevision = false;
    if (newest.revision != lastRevision)
    {
        lastRevision = newest.revision;
        // A delay that is no number would hold its entry, and every later one, forever.
        const double delay = std::isfinite (newest.delayMs) ? static_cast<double> (newest.delayMs) : 0.0;
        legacyBandGainQueue.push_back ({ nowMs + delay, newest.bandGains });
        while (legacyBandGainQueue.size() > queueLimit)
            legacyBandGainQueue.pop_front();
        newRevision = true;
    }

    // A new revision redraws at once even if its gains are not due yet: the sections change now,
    // the gains later.
    if (! newRevision && (legacyBandGainQueue.empty() || ! (legacyBandGainQueue.front().dueMs <= nowMs)))
        return false;
    // Entries leave strictly in arrival order, and the last due one wins. With due times 10, 15
    // and 30 at time 20, the gains of 15 apply and 30 waits.
    while (! legacyBandGainQueue.empty() && legacyBandGainQueue.front().dueMs <= nowMs)
    {
        bandGains = legacyBandGainQueue.front().bandGains;
        legacyBandGainQueue.pop_front();
    }

    curve = TonalResponseCurve {};
    evaluateLegacyToneCurve (newest, newest.active, bandGains, curve);
    curve.valid = true;
    return true;
}
} // namespace Tessel2
