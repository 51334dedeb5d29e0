/*
 * Finds the moments at which a signal's spectrum departs from its predicted course and moves given
 * time marks onto them. detectOnsets scores each 64-sample step from successive onsetFrameSpectrum
 * results, normalises the scores and picks local peaks; alignToOnsets matches marks to those peaks
 * and then undoes moves that break the ascending order; refineBarLines chains the two. The spectra
 * come from onsetFft, which reads window, index and twiddle tables built on first use and shared
 * by later calls.
 */
#include "reference/analysis/OnsetAlignment.h"

#include "reference/analysis/GridChoice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>

namespace se::bar
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;
using Complex = std::complex<double>;

// Constant data for the 256-point transform. Entry 0 of the twiddles stays empty because the
// stages are numbered from 1.
struct SpectrumTables
{
    std::array<double, 256> window {};
    std::array<std::uint8_t, 256> bitReversed {};
    std::array<std::vector<Complex>, 9> twiddles; // entry s for the stage of size 2^s
};

/** The product (a.re c - a.im d, a.re d + a.im c) exactly as written. */
Complex multiply (Complex a, Complex b)
{
    const double re = a.real() * b.real() - a.imag() * b.imag();
    const double im = a.real() * b.imag() + a.imag() * b.real();
    return { re, im };
}

const SpectrumTables& spectrumTables()
{
    static SpectrumTables tables;
    static std::once_flag built;
    // Concurrent first callers wait here until the tables are complete, so no thread reads them
    // half built.
    std::call_once (built, [] {
        for (std::size_t j = 0; j < 256; ++j)
        {
            tables.window[j] = 0.5 - 0.5 * std::cos (2.0 * std::numbers::pi * static_cast<double> (j) / 256.0);
            std::uint8_t reversed = 0;
            // Bit b moves to bit 7 - b, so index 1 maps to 128 and index 6 to 96.
            for (int b = 0; b < 8; ++b)
                if ((j >> b) & 1u)
                    reversed = static_cast<std::uint8_t> (reversed | (1u << (7 - b)));
            tables.bitReversed[j] = reversed;
        }
        for (std::size_t s = 1; s <= 8; ++s)
        {
            const std::size_t size = std::size_t { 1 } << s;
            // cos (2 pi / N) - i sin (2 pi / N), rounded once from extended precision; exact for N = 2, 4.
            Complex step;
            if (size == 2)
                step = { -1.0, 0.0 };
            else if (size == 4)
                step = { 0.0, -1.0 };
            else
            {
                const long double angle = 2.0L * std::numbers::pi_v<long double> / static_cast<long double> (size);
                step = { static_cast<double> (std::cos (angle)), -static_cast<double> (std::sin (angle)) };
            }
            auto& t = tables.twiddles[s];
            t.resize (size / 2);
            t[0] = { 1.0, 0.0 };
            // Each power comes from the one before, so rounding accumulates along k. Computing the
            // powers directly could change the last bits of the spectra.
            for (std::size_t k = 1; k < size / 2; ++k)
                t[k] = multiply (t[k - 1], step);
        }
    });
    return tables;
}
} // namespace

namespace detail
{
// Copies the input in bit-reversed order into a scratch array, then merges blocks of 2, 4, up to
// 256 values. The result is not scaled: 256 ones give 256 in bin 0.
void onsetFft (std::array<Complex, 256>& values)
{
    const SpectrumTables& tables = spectrumTables();
    std::array<Complex, 256> x;
    for (std::size_t j = 0; j < 256; ++j)
        x[tables.bitReversed[j]] = values[j];
    for (std::size_t s = 1; s <= 8; ++s)
    {
        const std::size_t size = std::size_t { 1 } << s;
        const std::size_t half = size / 2;
        const auto& t = tables.twiddles[s];
        for (std::size_t start = 0; start < 256; start += size)
            for (std::size_t k = 0; k < half; ++k)
            {
                // Both inputs are read before either output is stored, because the butterfly
                // writes back to the same two places.
                const Complex odd = multiply (t[k], x[start + k + half]);
                const Complex even = x[start + k];
                x[start + k] = { even.real() + odd.real(), even.imag() + odd.imag() };
                x[start + k + half] = { even.real() - odd.real(), even.imag() - odd.imag() };
            }
    }
    values = x;
}

std::array<Complex, 129> onsetFrameSpectrum (const std::vector<float>& mono, std::uint64_t frame)
{
    const SpectrumTables& tables = spectrumTables();
    std::array<Complex, 256> x {};
    // Signed arithmetic is needed because early frames begin before the signal: frame 0 covers
    // samples -128 to 127, with sample 0 at the window's peak, j = 128.
    const auto first = static_cast<std::int64_t> (frame) * 64 - 128;
    for (std::size_t j = 0; j < 256; ++j)
    {
        const std::int64_t i = first + static_cast<std::int64_t> (j);
        if (i >= 0 && i < static_cast<std::int64_t> (mono.size()))
            x[j] = { static_cast<double> (mono[static_cast<std::size_t> (i)]) * tables.window[j], 0.0 };
    }
    onsetFft (x);
    std::array<Complex, 129> bins;
    // For real input the upper bins are complex conjugates of the lower ones, so bins 0 to 128
    // hold everything.
    std::copy (x.begin(), x.begin() + 129, bins.begin());
    return bins;
}
} // namespace detail

std::vector<Onset> detectOnsets (const std::vector<float>& mono, const ProgressCallback& progress)
{
    detail::reportProgress (progress, "refine-onsets", 0.0);
    std::vector<Onset> onsets;
    // There are n + 1 frames, 0 to n, but only n scores, since each score compares two
    // neighbouring frames. The signal's remainder beyond a multiple of 64 adds no frame.
    const std::uint64_t n = mono.size() / 64;
    if (n == 0)
        return onsets;

    // The state carried per bin from the previous frame: its magnitude, its phase and the phase
    // change that led to it. The change starts at 0, so frame 1 is predicted to repeat the phase
    // of frame 0.
    std::array<double, 129> magnitude {};
    std::array<double, 129> phase {};
    std::array<double, 129> advance {};
    {
        const auto bins = detail::onsetFrameSpectrum (mono, 0);
        for (std::size_t k = 0; k < 129; ++k)
        {
            magnitude[k] = std::hypot (bins[k].real(), bins[k].imag());
            phase[k] = std::atan2 (bins[k].imag(), bins[k].real());
        }
    }
    std::vector<double> values (static_cast<std::size_t> (n), 0.0);
    for (std::uint64_t f = 1; f <= n; ++f)
    {
        if (f % 512 == 0)
            detail::reportProgress (progress, "refine-onsets", static_cast<double> (f) / static_cast<double> (n + 1));
        const auto bins = detail::onsetFrameSpectrum (mono, f);
        double value = 0.0;
        for (std::size_t k = 0; k < 129; ++k)
        {
            const double m = std::hypot (bins[k].real(), bins[k].imag());
            const double p = std::atan2 (bins[k].imag(), bins[k].real());
            // Only bins that hold or gain magnitude count, so a decaying note adds nothing to the
            // score.
            if (magnitude[k] <= m)
            {
                // The prediction is a steady tone: same magnitude, phase advanced by as much as
                // last time. The score grows with the distance from it. Phases need no unwrapping,
                // because a difference of a full turn gives the same complex value.
                const Complex predicted = std::polar (magnitude[k], phase[k] + advance[k]);
                value += std::hypot (bins[k].real() - predicted.real(), bins[k].imag() - predicted.imag());
            }
            // The advance must be taken before the stored phase is replaced, or it would be 0.
            advance[k] = p - phase[k];
            phase[k] = p;
            magnitude[k] = m;
        }
        values[static_cast<std::size_t> (f - 1)] = value;
    }

    double mean = 0.0;
    for (const double v : values)
        mean += v;
    mean /= static_cast<double> (n);
    double variance = 0.0;
    for (const double v : values)
        variance += (v - mean) * (v - mean);
    const double sigma = std::sqrt (variance / static_cast<double> (n));
    // The small constant avoids a division by zero when all scores are equal; they then become 0
    // and no peak passes the threshold below.
    for (double& v : values)
        v = (v - mean) / (sigma + 0.00000001);

    for (std::uint64_t l = 0; l < n;)
    {
        // The window runs from three scores before l to two after it, cut off at both ends of the
        // sequence.
        const std::uint64_t from = l >= 3 ? l - 3 : 0;
        const std::uint64_t to = std::min (l + 2, n - 1);
        double largest = -std::numeric_limits<double>::infinity();
        double sum = 0.0;
        for (std::uint64_t i = from; i <= to; ++i)
        {
            largest = std::max (largest, values[i]);
            sum += values[i];
        }
        const double windowMean = sum / static_cast<double> (to - from + 1);
        // A peak must equal the window's largest score and stand at least 0.05 above its mean.
        // With a window of 0, 0, 0, 3, 0, 0 the mean is 0.5 and the strength 2.5.
        if (values[l] == largest && values[l] - windowMean >= 0.05)
        {
            if (64 * l + 1 < mono.size())
                onsets.push_back ({ static_cast<double> (64 * l) / 22050.0, values[l] - windowMean });
            // After a peak the next five positions are skipped, so onsets are at least 6 x 64
            // samples, about 17.4 ms, apart.
            l += 6;
        }
        else
        {
            ++l;
        }
    }
    return onsets;
}

OnsetAlignment alignToOnsets (const std::vector<double>& marks, const std::vector<Onset>& onsets, OnsetSelection selection,
                              const ProgressCallback& progress)
{
    detail::reportProgress (progress, "refine-onsets", 0.0);
    OnsetAlignment result;
    result.times = marks;
    result.refined.assign (marks.size(), false);
    result.onsetStrengths.assign (marks.size(), std::numeric_limits<double>::quiet_NaN());
    if (marks.empty())
        return result;
    if (selection != OnsetSelection::Nearest && selection != OnsetSelection::Strongest)
        throw Error (ErrorCode::invalidInput, "Unknown onset selection");
    // The negated comparison also rejects equal marks. Strict ascent matters later: it guarantees
    // that putting marks back can always restore the order.
    for (std::size_t i = 0; i < marks.size(); ++i)
        if (! std::isfinite (marks[i]) || marks[i] < 0.0 || (i > 0 && ! (marks[i] > marks[i - 1])))
            throw Error (ErrorCode::invalidInput, "Onset marks must be finite, nonnegative and increasing");
    for (std::size_t i = 0; i < onsets.size(); ++i)
        if (! std::isfinite (onsets[i].time) || ! std::isfinite (onsets[i].strength) || onsets[i].time < 0.0
            || (i > 0 && ! (onsets[i].time > onsets[i - 1].time)))
            throw Error (ErrorCode::invalidInput, "Invalid onset candidates");

    for (std::size_t i = 0; i < marks.size(); ++i)
    {
        if (i % 256 == 0)
            detail::reportProgress (progress, "refine-onsets",
                                    static_cast<double> (i) * 0.1 / static_cast<double> (marks.size()) + 0.9);
        const double t = marks[i];
        const double low = t - 0.01;
        const double high = t + 0.01;
        // The binary search relies on the ascending onset times checked above. Both ends of the
        // reach are inclusive.
        auto it = std::lower_bound (onsets.begin(), onsets.end(), low, [] (const Onset& o, double v) { return o.time < v; });
        const Onset* chosen = nullptr;
        for (; it != onsets.end() && it->time <= high; ++it)
        {
            // Strict comparisons let the earlier onset win a tie. For a mark at 1.000 with onsets
            // at 0.995 (strength 0.4) and 1.008 (strength 0.9), Nearest takes 0.995 and Strongest
            // 1.008.
            if (chosen == nullptr)
                chosen = &*it;
            else if (selection == OnsetSelection::Nearest ? std::abs (it->time - t) < std::abs (chosen->time - t)
                                                          : it->strength > chosen->strength)
                chosen = &*it;
        }
        if (chosen != nullptr)
        {
            result.times[i] = chosen->time;
            result.refined[i] = true;
            result.onsetStrengths[i] = chosen->strength;
        }
    }

    // Put back every mark that would not come strictly after its predecessor; a mark already at
    // its own time puts its predecessor back instead. Repeated until the times increase, which
    // ends because the marks themselves increase.
    const auto putBack = [&] (std::size_t j) {
        result.times[j] = marks[j];
        result.refined[j] = false;
        result.onsetStrengths[j] = std::numeric_limits<double>::quiet_NaN();
    };
    for (bool repaired = true; repaired;)
    {
        // Violations are collected before anything changes, and the next pass looks for those the
        // repairs caused. Marks 1.000 and 1.004 both moved to 1.008 show this: pass one restores
        // the second, leaving 1.008 before 1.004, and pass two restores the first.
        std::vector<std::size_t> violations;
        for (std::size_t j = 1; j < marks.size(); ++j)
            if (! (result.times[j] > result.times[j - 1]))
                violations.push_back (j);
        repaired = ! violations.empty();
        for (const std::size_t j : violations)
        {
            if (result.times[j] == marks[j])
                putBack (j - 1);
            // This also runs for a mark already at its own time, so one whose onset coincided with
            // it loses its refined flag and strength.
            putBack (j);
        }
    }

    std::vector<double> offsets;
    for (std::size_t i = 0; i < marks.size(); ++i)
        if (result.refined[i])
        {
            ++result.refinedCount;
            // A mark whose onset lies exactly at its own time counts as refined but is left out of
            // the median, which covers real moves only.
            if (result.times[i] != marks[i])
                offsets.push_back (std::abs (result.times[i] - marks[i]) * 1000.0);
        }
    if (! offsets.empty())
        result.medianOffsetMs = detail::median (std::move (offsets));
    detail::reportProgress (progress, "refine-onsets", 1.0);
    return result;
}

OnsetAlignment refineBarLines (const std::vector<float>& mono, const std::vector<double>& barLines,
                               const ProgressCallback& progress)
{
    // Detection finishes before alignment starts, and both report under the same stage name.
    return alignToOnsets (barLines, detectOnsets (mono, progress), OnsetSelection::Strongest, progress);
}
} // namespace se::bar
