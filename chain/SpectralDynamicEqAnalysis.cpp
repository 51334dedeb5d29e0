// The analysis frame of the spectral dynamic EQ: windowed spectra of the newest frame, a smoothed
// percentile floor on a log-frequency grid, a transient score, resonance peaks standing out of
// the floor and the broad problem-zone probes, all scored into one sorted candidate list.

#include "chain/SpectralDynamicEq.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace Tessel2
{
namespace
{
// One broad problem region. Edges and firstProbe are in Hz, probeStep and the half widths in
// octaves, offsetDb and peakExcessDb in dB. The edges must ascend from loEdge through coreLo and
// coreHi to hiEdge, because a probe's membership ramps between them.
struct Zone
{
    float loEdge, coreLo, coreHi, hiEdge, firstProbe, probeStep, innerHalf, outerHalf, broadQ;
    // prominenceFactor scales the shared prominence start and rampFactor the 12 dB ramp above it.
    // harmonicKeep below 1 lowers the score of a probe that looks like part of a harmonic series.
    float offsetDb, prominenceFactor, rampFactor, weight, harmonicFactor, harmonicKeep, peakExcessDb, peakWeight, narrowQ;
    bool noPeakShift;
    float narrowWeight;
};

// Rows are positional, so a new field in Zone shifts every value after it. The first row probes
// 220, 277, 349, 440 and 554 Hz, the next third octave being past 560; the last two rows step a
// whole octave and so get a single probe each.
constexpr Zone zones[] = {
    { 180, 260, 430, 560, 220, 1.0f / 3.0f, 2.0f / 11.0f, 1.05f, 1.15f, 2.0f, 0.55f, 0.95f, 0.34f, 0.5f, 0.6f, 7, 0.1f, 1.8f, false, 0 },
    { 620, 650, 1220, 1450, 650, 0.25f, 1.0f / 6.0f, 1.0f, 2.25f, 0.75f, 0.22f, 0.65f, 0.72f, 0.35f, 0.7f, 4, 0.75f, 2.35f, false, 0 },
    { 1800, 2050, 2550, 2800, 2250, 1, 1.0f / 6.0f, 0.95f, 2.0f, 0.95f, 0.28f, 0.7f, 0.42f, 0.25f, 0.72f, 4, 0.55f, 2.4f, true, 0.2f },
    { 2600, 2800, 3350, 3650, 3000, 1, 1.0f / 6.0f, 0.95f, 2.0f, 0.85f, 0.25f, 0.65f, 0.7f, 0.25f, 0.72f, 3.5f, 0.8f, 2.8f, true, 0.35f },
};

/** The floor smoothing's raised-cosine weights cos^2 ((|d| / 12) pi / 2) for |d| = 0 .. 12, made
    when the library loads so that the audio thread never computes or initialises them. */
const std::array<double, 13> smoothingWeights = [] {
    std::array<double, 13> w {};
    for (int d = 0; d <= 12; ++d)
    {
        const double c = std::cos ((d / 12.0) * std::numbers::pi / 2.0);
        // Squared, d = 0 weighs 1, d = 6 weighs 0.5 and d = 12 practically nothing, so a grid
        // point fades out of the average instead of dropping out abruptly.
        w[static_cast<std::size_t> (d)] = c * c;
    }
    return w;
}();

/** Lower and upper Q of a resonance by its centre. */
void resonanceQLimits (float f, float& lower, float& upper) noexcept
{
    // A boundary belongs to the band above it: exactly 350 Hz gets 1.5 to 5.
    if (f < 180.0f) { lower = 1.0f; upper = 3.0f; }
    else if (f < 350.0f) { lower = 1.2f; upper = 4.0f; }
    else if (f < 700.0f) { lower = 1.5f; upper = 5.0f; }
    else if (f < 1500.0f) { lower = 3.0f; upper = 8.0f; }
    else if (f < 3000.0f) { lower = 3.0f; upper = 10.0f; }
    else if (f < 7000.0f) { lower = 4.0f; upper = 12.0f; }
    else { lower = 2.0f; upper = 8.0f; }
}

float clamp01 (float x) noexcept { return std::clamp (x, 0.0f, 1.0f); }

/** The value at sort position `position` of values[0 .. count), selected in `scratch`. */
float orderStatistic (const float* values, int count, double fraction, std::vector<float>& scratch) noexcept
{
    // A range longer than the scratch is judged by its leading part, and an empty one returns -160
    // before the selection could index anything.
    count = std::min (count, static_cast<int> (scratch.size()));
    if (count <= 0)
        return -160.0f;
    std::copy_n (values, count, scratch.begin());
    // lround takes halves upwards: 5 values at 0.5 give position 2, the middle, and 4 values give
    // 1.5 and so also position 2, the upper of the two middle ones.
    const auto position = static_cast<int> (std::lround ((count - 1) * fraction));
    std::nth_element (scratch.begin(), scratch.begin() + position, scratch.begin() + count);
    return scratch[static_cast<std::size_t> (position)];
}
} // namespace

// Interpolates the smoothed floor linearly over log frequency and holds the end values outside the
// grid. It reads the grid of the last analysed frame, so within a frame it must not be called
// before the floor is smoothed.
float SpectralDynamicEq::floorAt (const float f) const noexcept
{
    const auto& a = analyzer;
    const int points = a.gridPoints;
    if (! (f > 0.0f) || points <= 0)
        return -160.0f;
    const float x = std::log2 (f);
    const float g0 = std::log2 (std::max (a.gridHz[0], 1e-6f));
    const float gL = std::log2 (std::max (a.gridHz[static_cast<std::size_t> (points - 1)], 1e-6f));
    if (x <= g0)
        return a.floor[0];
    if (x >= gL || points < 2)
        return a.floor[static_cast<std::size_t> (points - 1)];
    // 36 is the grid's points per octave and must match the spacing used when gridHz is filled. A
    // frequency one and a half steps above the first point gives q = 1.5, i = 1 and t = 0.5.
    const float q = (x - g0) * 36.0f;
    const int i = std::clamp (static_cast<int> (std::floor (q)), 0, points - 2);
    const float t = q - static_cast<float> (i);
    return a.floor[static_cast<std::size_t> (i)] + (a.floor[static_cast<std::size_t> (i + 1)] - a.floor[static_cast<std::size_t> (i)]) * t;
}

// Keeps the list sorted by falling score with at most maxCandidates entries; a full list drops its
// weakest entry for a better one, and a candidate that merely equals the weakest is refused.
void SpectralDynamicEq::insertCandidate (FrameResult& result, const Candidate& candidate) const noexcept
{
    auto& list = result.candidates;
    if (result.count >= maxCandidates && ! (candidate.score > list[maxCandidates - 1].score))
        return;
    int position = 0;
    // Passing equal scores puts a tie behind the entry that came first, so the order of insertion
    // decides between equals.
    while (position < result.count && list[static_cast<std::size_t> (position)].score >= candidate.score)
        ++position;
    const int last = std::min (result.count, maxCandidates - 1);
    // Runs from the end downwards so that no entry is overwritten before it has moved. With 3
    // entries and position 1, entry 2 goes to 3 and entry 1 to 2.
    for (int i = last; i > position; --i)
        list[static_cast<std::size_t> (i)] = list[static_cast<std::size_t> (i - 1)];
    list[static_cast<std::size_t> (position)] = candidate;
    result.count = std::min (result.count + 1, maxCandidates);
}

// Takes f as harmonic 2 to 6 of a lower fundamental and looks for local peaks at that fundamental
// and its next two multiples. A hit adds 1 / i, so near fundamentals count more, and three hits at
// i = 2 already exceed the limit of 1.
float SpectralDynamicEq::harmonicity (const float f) const noexcept
{
    const auto& a = analyzer;
    const int half = a.frameSize / 2;
    if (half < 2 || ! (f > 0.0f))
        return 0.0f;
    const auto& v = a.level;
    const double binPerHz = a.frameSize / a.sampleRate;
    float sum = 0.0f;
    for (int i = 2; i <= 6; ++i)
    {
        const float f0 = f / static_cast<float> (i);
        if (f0 < a.minHz)
            continue;
        for (int h = 1; h <= 3; ++h)
        {
            const float x = f0 * static_cast<float> (h);
            // Staying within 1 .. half - 1 lets the peak test below read both neighbours.
            const int b = std::clamp (static_cast<int> (std::lround (x * binPerHz)), 1, half - 1);
            const auto k = static_cast<std::size_t> (b);
            // The multiple h = i is f itself, so a clear peak at f contributes 1/2 for i = 2 and
            // 1/3 for i = 3 when those fundamentals are in range.
            if (v[k] >= v[k - 1] && v[k] >= v[k + 1] && v[k] > floorAt (x) + 3.0f)
                sum += 1.0f / static_cast<float> (i);
        }
    }
    return clamp01 (sum);
}

float SpectralDynamicEq::harmonicSeriesScore (const float x) const noexcept
{
    const auto& a = analyzer;
    const int half = a.frameSize / 2;
    // With fewer than two usable halves the clamp in bin would get an upper limit below its lower
    // one, which std::clamp does not allow.
    if (! (x > 0.0f) || half + 1 < 3)
        return 0.0f;
    const auto& v = a.level;
    const double binPerHz = a.frameSize / a.sampleRate;
    const auto bin = [&] (float y) {
        return static_cast<std::size_t> (std::clamp (static_cast<int> (std::lround (y * binPerHz)), 1, half - 1));
    };
    // Partners are measured against 30 dB below the level at x: a peak 21 dB under x scores (30 -
    // 21) / 18 = 0.5, and one 12 dB under it or louder scores 1.
    const float ref = v[bin (x)] - 30.0f;
    const auto s = [&] (float y) {
        if (! (y >= 40.0f && y < 0.49 * a.sampleRate))
            return 0.0f;
        const auto k = bin (y);
        if (! (v[k] >= v[k - 1] && v[k] >= v[k + 1]))
            return 0.0f;
        return clamp01 ((v[k] - ref) / 18.0f);
    };
    // The strongest subharmonic counts alone, while the overtones below add up; a full subharmonic
    // gives 0.75, and a full octave on top brings the sum past 1, where it is clamped.
    const float below = std::max ({ s (x / 2), s (x / 3), s (x / 4), s (x / 5), s (x / 6) });
    return clamp01 (0.75f * below + 0.35f * s (2 * x) + 0.25f * s (3 * x) + 0.2f * s (4 * x));
}

// Each stage reads what earlier ones left in the analyzer, so their order matters: the floor must
// stand before floorAt and harmonicity are asked, and the transient score before a candidate is
// scored.
void SpectralDynamicEq::analyseFrame (FrameResult& result) noexcept
{
    auto& a = analyzer;
    const int n = a.frameSize;
    const int half = n / 2;
    const double fs = a.sampleRate;
    // Leaves before anything is written, so the result keeps what the caller put into it.
    if (n <= 0 || a.fft[0].setup == nullptr || ! (fs > 0.0))
        return;
    const auto binOf = [n, fs] (double f) { return n * f / fs; };
    const auto hzOf = [n, fs] (double bin) { return static_cast<float> (bin * fs / n); };
    const int channels = a.stereo ? 2 : 1;

    // 1. Windowed transforms, repacked: DC, Nyquist, then bins 1 .. N/2 - 1.
    for (int c = 0; c < channels; ++c)
    {
        auto& set = a.fft[static_cast<std::size_t> (c)];
        float* input = set.input.getWritePointer (0);
        float* work = set.work.getWritePointer (0);
        float* spectrum = set.spectrum.getWritePointer (0);
        const float* x = a.frame[static_cast<std::size_t> (c)].data();
        for (int i = 0; i < n; ++i)
            input[i] = x[i] * a.window[static_cast<std::size_t> (i)];
        std::copy_n (input, n, work);
        set.setup->forwardTransform (work, true);
        // The DC and Nyquist bins of a real signal have no imaginary part, so their real parts
        // share the first pair and the spectrum fits into n floats. magnitudeOf relies on this
        // packing.
        spectrum[0] = work[0];
        spectrum[1] = work[n];
        std::copy (work + 2, work + n, spectrum + 2);
    }

    // 2. Magnitude and level spectra.
    const auto magnitudeOf = [half] (const float* s, int k) {
        if (k == 0)
            return std::abs (s[0]);
        if (k == half)
            return std::abs (s[1]);
        return std::sqrt (s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1]);
    };
    const float* left = a.fft[0].spectrum.getReadPointer (0);
    // In mono both pointers name the same spectrum, and the power mean below then returns its
    // magnitude unchanged.
    const float* right = a.stereo ? a.fft[1].spectrum.getReadPointer (0) : left;
    for (int k = 0; k <= half; ++k)
    {
        const float mL = magnitudeOf (left, k);
        const float mR = magnitudeOf (right, k);
        float m = std::sqrt ((mL * mL + mR * mR) / 2.0f);
        if (! std::isfinite (m))
            m = 0.0f; // a non-finite input sample must not poison the order statistics
        a.magnitude[static_cast<std::size_t> (k)] = m;
        // The lower limit keeps an empty bin at -240 dB instead of minus infinity, which would
        // spoil the averages taken later.
        a.level[static_cast<std::size_t> (k)] = 20.0f * std::log10 (std::max (m, 1e-12f));
    }
    const auto& m = a.magnitude;
    const auto& v = a.level;

    // 3. Frame level.
    const float* l = a.frame[0].data();
    const float* r = a.frame[1].data();
    double energy = 0.0;
    for (int i = 0; i < n; ++i)
        energy += a.stereo ? 0.5 * (static_cast<double> (l[i]) * l[i] + static_cast<double> (r[i]) * r[i]) : static_cast<double> (l[i]) * l[i];
    // The level comes from the unwindowed samples, so the window's loss does not enter the silence
    // test.
    result.levelDb = static_cast<float> (20.0 * std::log10 (std::max (std::sqrt (energy / std::max (n, 1)), 1e-12)));
    result.frame = ++a.frameCounter;
    // Cleared ahead of the silence exit, so a silent frame reports no candidates rather than those
    // of an earlier one.
    result.count = 0;
    result.transientScore = 0.0f;

    // 4. Silence. A frame holding a non-finite sample is not analysed either.
    if (result.levelDb < -60.0f || ! std::isfinite (energy))
    {
        if (! std::isfinite (energy))
            result.levelDb = -160.0f;
        // The grid and floor keep the values of the last analysed frame here, while magnitude and
        // level are already the new ones.
        return;
    }

    // 5. Floor grid.
    const float lo = std::max (a.minHz, 20.0f);
    const float hi = std::min (static_cast<float> (fs / 2.0), a.maxHz);
    // The factor 1.01 keeps the span positive even when hi lies at or below lo; j is then 0 and
    // the grid falls back to 2 points. From 20 Hz to 20 kHz, 9.966 octaves give j = 358 and 359
    // points, if maxGridPoints allows.
    const int j = static_cast<int> (std::floor ((std::log2 (std::max (hi, 1.01f * lo)) - std::log2 (lo)) * 36.0f));
    const int points = j < 1 ? 2 : std::min (j + 1, maxGridPoints);
    a.gridPoints = points;
    for (int i = 0; i < points; ++i)
        a.gridHz[static_cast<std::size_t> (i)] = std::exp2 (std::log2 (lo) + static_cast<float> (i) / 36.0f);

    // 6. Raw floor: the 75th percentile of the levels within +-1/6 octave.
    const auto bandBins = [&] (double f0, double f1, int& first, int& last) {
        // Rounding outwards and clamping last to first gives at least one bin however narrow the
        // band is, and starting at 1 leaves DC out.
        first = std::clamp (static_cast<int> (std::floor (binOf (f0))), 1, half);
        last = std::clamp (static_cast<int> (std::ceil (binOf (f1))), first, half);
    };
    // The bands' edges only move up from one grid point to the next, so the scratch vector keeps
    // the current band's levels sorted: bins that leave are taken out and bins that enter are put
    // in, instead of selecting afresh from a copy of the whole band at every point.
    {
        float* sorted = a.scratch.data();
        const int capacity = static_cast<int> (a.scratch.size());
        int held = 0, heldFirst = 0, heldLast = -1;
        for (int i = 0; i < points; ++i)
        {
            const double f = a.gridHz[static_cast<std::size_t> (i)];
            int first, last;
            bandBins (f * std::exp2 (-1.0 / 6.0), f * std::exp2 (1.0 / 6.0), first, last);
            last = std::min (last, first + capacity - 1);
            // The list is refilled when it is empty, when the bands do not overlap or when an edge
            // moved down; the update below handles upward moves alone.
            if (held == 0 || first > heldLast || first < heldFirst || last < heldLast)
            {
                held = last - first + 1;
                std::copy_n (v.data() + first, held, sorted);
                std::sort (sorted, sorted + held);
            }
            else
            {
                for (int b = heldFirst; b < first; ++b)
                {
                    // The leaving level was put in from the same unchanged v, so an equal value is
                    // found; among duplicates it does not matter which one goes.
                    auto* at = std::lower_bound (sorted, sorted + held, v[static_cast<std::size_t> (b)]);
                    std::copy (at + 1, sorted + held, at);
                    --held;
                }
                // Bins enter after the others have left, which keeps held within the scratch's
                // capacity throughout.
                for (int b = heldLast + 1; b <= last; ++b)
                {
                    const float x = v[static_cast<std::size_t> (b)];
                    auto* at = std::upper_bound (sorted, sorted + held, x);
                    std::copy_backward (at, sorted + held, sorted + held + 1);
                    *at = x;
                    ++held;
                }
            }
            heldFirst = first;
            heldLast = last;
            // With 9 levels held this takes index 6, the seventh smallest.
            a.rawFloor[static_cast<std::size_t> (i)] = sorted[static_cast<std::size_t> (std::lround ((held - 1) * 0.75))];
        }
    }

    // 7. Smoothed floor: raised-cosine weights over +-12 grid points.
    for (int i = 0; i < points; ++i)
    {
        double sum = 0.0, weights = 0.0;
        for (int d = -12; d <= 12; ++d)
        {
            // Neighbours beyond the grid are left out and the sum is divided by the weights really
            // used, so the floor is not dragged towards 0 dB at the ends.
            if (i + d < 0 || i + d >= points)
                continue;
            const double c2 = smoothingWeights[static_cast<std::size_t> (std::abs (d))];
            sum += c2 * a.rawFloor[static_cast<std::size_t> (i + d)];
            weights += c2;
        }
        a.floor[static_cast<std::size_t> (i)] = weights > 0.0 ? static_cast<float> (sum / weights) : a.rawFloor[static_cast<std::size_t> (i)];
    }

    // 8. Transient score: a short burst on a broad, flat spectrum.
    float transient = 0.0f;
    if (n > 0 && points >= 2)
    {
        const int hop = std::max (a.hop, 1);
        // A frame of 4096 samples with a hop of 512 gives 8 sub-blocks of 512.
        const int subBlocks = std::clamp (n / hop, 4, 16);
        const int p = std::max (n / subBlocks, 1);
        std::array<double, 16> sums {};
        double total = 0.0, largest = 0.0;
        for (int i = 0; i < n; ++i)
        {
            const double e = a.stereo ? 0.5 * (static_cast<double> (l[i]) * l[i] + static_cast<double> (r[i]) * r[i]) : static_cast<double> (l[i]) * l[i];
            // Samples left over when n does not divide evenly go to the last sub-block.
            sums[static_cast<std::size_t> (std::min (i / p, subBlocks - 1))] += e;
            total += e;
            largest = std::max (largest, e);
        }
        double kMax = 0.0;
        for (int s = 0; s < subBlocks; ++s)
            kMax = std::max (kMax, sums[static_cast<std::size_t> (s)]);
        kMax /= p;
        // Mean power of the loudest sub-block against that of the rest. The ramps below turn 3 to
        // 13 dB of this ratio, or 8 to 20 dB of the peak to mean ratio, into 0 to 1.
        const double r1 = std::max (kMax, 1e-20) / std::max ((total - p * kMax) / std::max (n - p, 1), 1e-20);
        const double r2 = std::max (largest, 1e-20) / std::max (total / std::max (n, 1), 1e-20);
        const float t1 = clamp01 (static_cast<float> ((10.0 * std::log10 (r1) - 3.0) / 10.0));
        const float t2 = clamp01 (static_cast<float> ((10.0 * std::log10 (r2) - 8.0) / 12.0));

        float top = -1.0e30f;
        for (int i = 0; i < points; ++i)
            top = std::max (top, a.rawFloor[static_cast<std::size_t> (i)]);
        // Counts how much of the grid lies within 24 dB of its highest raw floor: 15 % or less
        // gives 0, and 70 % or more gives 1.
        int broad = 0;
        for (int i = 0; i < points; ++i)
            if (a.rawFloor[static_cast<std::size_t> (i)] >= top - 24.0f)
                ++broad;
        const float b = clamp01 ((static_cast<float> (broad) / static_cast<float> (points) - 0.15f) / 0.55f);

        int first, last;
        bandBins (a.minHz, a.maxHz, first, last);
        double s = 0.0;
        for (int k = first; k <= last; ++k)
            s += m[static_cast<std::size_t> (k)];
        const int count = last - first + 1;
        // Entropy divided by its maximum is 1 for a flat spectrum; 0.65 maps to a flatness of 0
        // and 0.95 to 1. The start value therefore stands for no flatness.
        double h = -0.65;
        if (s > 1e-20 && count > 1)
        {
            double entropy = 0.0;
            for (int k = first; k <= last; ++k)
            {
                const double q = m[static_cast<std::size_t> (k)] / s;
                if (q > 1e-20)
                    entropy -= q * std::log (q);
            }
            h = entropy / std::log (static_cast<double> (count)) - 0.65;
        }
        const float flatness = clamp01 (static_cast<float> (h / 0.3));
        // The product makes both breadth and flatness necessary. A root of 0.425 gives o = 0.5,
        // and the smooth step below then halves the burst measure.
        const float o = clamp01 ((std::sqrt (b * flatness) - 0.25f) / 0.35f);
        transient = std::max (t1, t2) * o * o * (3.0f - 2.0f * o);
    }
    result.transientScore = transient;
    // The penalty is complete from a score of 2/3: with transientPenalty at 0.5, candidates then
    // keep half their score.
    const float transientKeep = 1.0f - std::clamp (1.5f * transient, 0.0f, 1.0f) * settings.transientPenalty;
    const float p0 = a.prominenceStartDb;

    // 9. Resonances.
    if (half >= 2)
    {
        const int first = std::clamp (static_cast<int> (std::ceil (binOf (a.minHz))), 1, half - 1);
        const int last = std::clamp (static_cast<int> (std::floor (binOf (std::min (static_cast<float> (fs / 2.0), a.maxHz)))), first, half - 1);
        float largestM = 0.0f;
        for (int k = first; k <= last; ++k)
            largestM = std::max (largestM, m[static_cast<std::size_t> (k)]);
        // This overwrites the scratch, which is free again because the raw floor is finished.
        const float median = orderStatistic (m.data() + first, last - first + 1, 0.5, a.scratch);
        const float threshold = std::max ({ median, 0.001f * largestM, 1e-6f });

        for (int k = first; k <= last; ++k)
        {
            const auto kk = static_cast<std::size_t> (k);
            if (! (m[kk] >= threshold && m[kk] >= m[kk - 1] && m[kk] >= m[kk + 1]))
                continue;
            const float den = v[kk - 1] - 2.0f * v[kk] + v[kk + 1];
            // Vertex of the parabola through three levels, in bins from k. Levels of -10, 0 and -4
            // dB give den = -14 and delta = 0.21, towards the louder neighbour.
            const float delta = std::abs (den) <= 1e-12f ? 0.0f : std::clamp (0.5f * (v[kk - 1] - v[kk + 1]) / den, -0.5f, 0.5f);
            const float f = hzOf (k + delta);
            if (f < a.minHz || f > a.maxHz)
                continue;
            const float prominence = v[kk] - floorAt (f);

            const float t3 = v[kk] - 3.0f;
            const auto step = [] (float diff) { return std::abs (diff) < 1e-6f ? std::copysign (1e-6f, diff) : diff; };
            // An edge that finds no 3 dB drop stays at k and adds no width on its side.
            float leftEdge = static_cast<float> (k), rightEdge = static_cast<float> (k);
            for (int jj = k; jj >= 2; --jj)
            {
                const auto js = static_cast<std::size_t> (jj);
                if (v[js - 1] <= t3)
                {
                    // Interpolates where the level crosses t3: from 0 dB at jj to -6 dB at the
                    // next bin, the 3 dB point lies half a bin away. step keeps the divisor off
                    // zero.
                    leftEdge = jj - std::clamp ((t3 - v[js]) / step (v[js - 1] - v[js]), 0.0f, 1.0f);
                    break;
                }
            }
            for (int jj = k; jj + 1 <= half - 1; ++jj)
            {
                const auto js = static_cast<std::size_t> (jj);
                if (v[js + 1] <= t3)
                {
                    rightEdge = jj + std::clamp ((t3 - v[js]) / step (v[js + 1] - v[js]), 0.0f, 1.0f);
                    break;
                }
            }
            // The 24 Hz minimum bounds the estimate: at 1000 Hz it is at most 41.7, which the
            // limit for that range then cuts to 8.
            const float bandwidth = std::max (hzOf (rightEdge - leftEdge), 24.0f);
            const float estimate = f / bandwidth;
            float lower, upper;
            resonanceQLimits (f, lower, upper);
            const float q = estimate < lower ? lower : std::min (estimate, std::clamp (std::min (20.0f, upper), 1.0f, 20.0f));

            const float h = harmonicity (f);
            // The factors multiply, so one at 0 rejects the peak: a Q of 1.2 or less, or a
            // prominence not above p0. A Q of 9.2 and a prominence of p0 + 12 dB reach full score.
            const float score = transientKeep * clamp01 ((q - 1.2f) * 0.125f) * clamp01 ((prominence - p0) / 12.0f)
                                * (1.0f - 0.65f * settings.harmonicPenalty * h);
            if (score > 0.0f)
                insertCandidate (result, { f, prominence, q, 0.0f, score, 0 });
        }
    }

    // 10. Zone probes.
    for (const auto& z : zones)
    {
        if (a.minHz > z.hiEdge || z.loEdge > a.maxHz || z.hiEdge < z.firstProbe)
            continue;
        for (int step = 0;; ++step)
        {
            const float f = z.firstProbe * std::exp2 (z.probeStep * static_cast<float> (step));
            if (! (f <= z.hiEdge))
                break;
            // Skips rather than stops, since a later probe may still rise into the analysed range.
            if (! (f >= a.minHz && f <= a.maxHz && f > z.loEdge && f < z.hiEdge))
                continue;
            // In the first zone the 220 Hz probe lies halfway between 180 and 260 Hz and gets 0.5.
            float membership = 1.0f;
            if (f < z.coreLo)
                membership = (f - z.loEdge) / std::max (z.coreLo - z.loEdge, 0.001f);
            else if (f > z.coreHi)
                membership = (z.hiEdge - f) / std::max (z.hiEdge - z.coreHi, 0.001f);
            membership = std::min (membership, 1.0f);
            if (membership <= 0.0f)
                continue;

            int first, last;
            bandBins (f * std::exp2 (-z.innerHalf), f * std::exp2 (z.innerHalf), first, last);
            if (last < first)
                continue;
            double sum = 0.0;
            float peak = v[static_cast<std::size_t> (first)];
            int peakBin = first;
            for (int k = first; k <= last; ++k)
            {
                const float x = v[static_cast<std::size_t> (k)];
                sum += x;
                if (x > peak)
                {
                    peak = x;
                    peakBin = k;
                }
            }
            const float inner = static_cast<float> (sum / (last - first + 1));
            if (inner <= -60.0f)
                continue;
            const float peakHz = hzOf (peakBin);

            bandBins (f * std::exp2 (-z.outerHalf), f * std::exp2 (z.outerHalf), first, last);
            double outerSum = 0.0;
            for (int k = first; k <= last; ++k)
                outerSum += v[static_cast<std::size_t> (k)];
            const float outer = last >= first ? static_cast<float> (outerSum / (last - first + 1)) : -160.0f;

            // Measures how far one bin sticks out of the inner band's mean; in the second zone 4
            // dB gives 0 and 12 dB gives 1.
            const float c1 = clamp01 ((peak - inner - z.peakExcessDb) * 0.125f);
            const float ref = 0.65f * outer + 0.35f * floorAt (f);
            // Measures how far the whole inner band rises above the reference, so c3 can come from
            // a single peak, from a broad bulge or from both.
            const float ex = clamp01 ((inner - ref - (z.prominenceFactor * p0 + z.offsetDb)) / std::max (12.0f * z.rampFactor, 1.0f));
            const float c3 = clamp01 (z.peakWeight * c1 + ex);
            if (c3 <= 0.0f)
                continue;

            // When the peak explains the excess better than the band does, the candidate moves
            // onto it with the narrow Q.
            const bool shift = c1 > ex && ! z.noPeakShift;
            const float centre = shift ? peakHz : f;
            const float q = std::clamp (shift ? z.narrowQ : z.broadQ, 1.0f, 20.0f);
            const float prominence = std::max (peak - ref, inner - ref);
            const float h = harmonicity (centre);
            const float series = settings.seriesWeight > 0.0f ? settings.seriesWeight * harmonicSeriesScore (centre) : 0.0f;
            // In the first zone, full harmonicity at a harmonicPenalty of 1 leaves 1 + 0.5 * (0.6
            // - 1) = 0.8 of the score. The series value is passed along without changing it.
            const float score = transientKeep * c3 * z.weight * membership
                                * (1.0f + settings.harmonicPenalty * h * z.harmonicFactor * (z.harmonicKeep - 1.0f));
            if (score > 0.0f)
                insertCandidate (result, { centre, prominence, q, series, score, 1 });

            // The zones that may not shift carry a narrowWeight, so their peak enters as a second,
            // narrow candidate beside the broad one.
            if (c1 > 0.0f && z.narrowWeight > 0.0f)
            {
                const float hp = harmonicity (peakHz);
                const float narrowScore = transientKeep * membership * c1 * z.weight * z.narrowWeight
                                          * (1.0f + settings.harmonicPenalty * hp * z.harmonicFactor * (z.harmonicKeep - 1.0f));
                if (narrowScore > 0.0f)
                    insertCandidate (result, { peakHz, prominence, std::clamp (z.narrowQ, 1.0f, 20.0f), 0.0f, narrowScore, 0 });
            }
        }
    }
}
} // namespace Tessel2
