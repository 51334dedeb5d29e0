/*
 * Computes the expected gain of each output sample from the whole input. gains() delays the input
 * by L + extraDelay, picks one detection signal per channel or a shared one, and lets segmentsOf()
 * cut it into segments with the help of peaksOf(). It then walks the output positions: the gain of
 * a position is stored first, and a segment starting there sets up the ramp that acts from the
 * next position on. Each ramp therefore starts from the gain just stored, and rampGain() evaluates
 * it.
 */
#pragma once

// A direct model of the segment-analysing limiter for tests: it works on whole signals held in
// plain arrays (no rings, no blocks, no incremental analysis), finds every peak of the delayed
// signal at once and walks the segments and gain ramps sample by sample in double precision,
// storing gains as floats where the limiter does. Comparing the limiter, run in blocks of any
// size, against it checks the ring addressing, the analysis horizon, the segment hand-over
// between blocks and the ramp arithmetic.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace climiter_model
{
struct Settings
{
    int lookAhead = 0; ///< L in samples
    int extraDelay = 4;
    bool clipMode = true;
    bool linked = false;
    // Threshold and gain floor act in clip mode only; the other mode takes its gain from
    // gainChangeDb.
    float threshold = 1.0f;
    float gainFloor = 0.0f;
    // Share of the way down to a lower gain: 1 goes all the way, 0.5 half of it, and values above
    // 1 overshoot.
    double attackFactor = 1.0;
    // Slows releases: in clip mode 0.75 leaves (1 - 0.75)^2 = 1/16 of the way up for each segment.
    double releaseSmoothing = 0.75;
    bool alwaysSmoothRelease = false;
    double maxChangeDb = 100.0;
    double releaseDepthDb = 10.0;
    // Maps a peak level in dB to a gain change in dB. The default asks for no change.
    std::function<double (double)> gainChangeDb = [] (double) { return 0.0; };
    // Only the value 2 bends falling ramps; others leave them straight.
    int attackForm = 0;
    float curveAmount = 1.0f; ///< where the amount glide ends
    int glideLength = 0;      ///< samples of the glide from 1 to curveAmount, counted from the start
    float releaseMs = 0.0f;
    double samplesPerMs = 48.0;
    float releaseShape = 0.0f;
    float releaseShapeCoefficient = 2.0f / 3.0f;
    float busyRelease = 0.0f;
    float busyCoefficient = 0.2f;
};

// A gain movement from v at position start to target at start + length. Before the first ramp the
// gain is 1.
struct Ramp
{
    std::int64_t start = 0;
    double v = 1.0, target = 1.0;
    std::int64_t length = 0;
    bool curved = false;
    // Despite its name this is a slope factor, not a power: above 1 the curve arrives at the
    // target early, at the fraction 1 / exponent of the length.
    double exponent = 0.0, amount = 1.0;
};

// A stretch of the detection signal that yields at most one new ramp. Segments that end without a
// peak overlap in clip mode, since the next one starts a quarter look-ahead later, not at their
// end.
struct Segment
{
    std::int64_t start = 0, end = 0;
    double startValue = 0.0, peakValue = 0.0;
    bool endsAtPeak = false, startsOffPeak = false;
};

inline double rampGain (const Ramp& r, std::int64_t q)
{
    const auto pos = q - r.start;
    // Also keeps a zero length out of the division below. A straight ramp from 1 to 0.5 over 4
    // samples gives 0.875 at pos 1 and 0.5 from pos 4 on.
    if (r.length == 0 || pos >= r.length)
        return r.target;
    const double b = std::min (1.0, static_cast<double> (pos) / static_cast<double> (r.length));
    if (! r.curved)
        return r.v + (r.target - r.v) * b;
    const double linear = 1.0 - b;
    // Share of the way still to go. Both forms equal (1 - b)^2 at exponent 1, so the shape changes
    // without a jump there. The clamp to 0 holds the target once an early curve has arrived;
    // without it the square would rise again.
    const double curve = r.exponent > 1.0 ? std::pow (std::max (0.0, 1.0 - r.exponent * b), 2.0)
                                          : (1.0 - r.exponent * b) * (1.0 - b);
    // Amount 0 gives the straight ramp, 1 the full curve.
    return r.target + (r.v - r.target) * (linear + r.amount * (curve - linear));
}

/** Every magnitude peak of x at positions 0 .. count - 1 (x[-1] counts as silence). */
inline std::vector<std::int64_t> peaksOf (const std::vector<double>& x, std::int64_t count)
{
    std::vector<std::int64_t> peaks;
    for (std::int64_t i = 0; i < count; ++i)
    {
        // The left neighbour must be strictly smaller and the right one may be equal, so a plateau
        // counts once, at its first sample: 0, 1, 1, 0 has its peak at position 1.
        const double a = i > 0 ? std::abs (x[static_cast<std::size_t> (i - 1)]) : 0.0;
        const double b = std::abs (x[static_cast<std::size_t> (i)]);
        // Reads one sample ahead, so x must hold at least count + 1 samples.
        const double c = std::abs (x[static_cast<std::size_t> (i + 1)]);
        if (c <= b && b > 1e-12 && a < b)
            peaks.push_back (i);
    }
    return peaks;
}

/** The segments starting before `total` of a detection signal x (at least total + L + 1 long). */
inline std::vector<Segment> segmentsOf (const std::vector<double>& x, std::int64_t total, std::int64_t L, bool clipMode)
{
    // The last possible segment starts at total - 1 and looks as far as total - 1 + L, so peaks
    // are needed up to there.
    const auto peaks = peaksOf (x, total + L);
    std::vector<Segment> list;
    std::size_t next = 0;
    std::int64_t start = 0;
    // The lower bound of 1 keeps clip mode moving when L is under 4.
    const std::int64_t step = clipMode ? std::max<std::int64_t> (1, L / 4) : 1;
    for (;;)
    {
        // Once the peaks are used up p lies beyond total, which ends the loop at once in
        // compressor mode, while clip mode goes on from start.
        const std::int64_t p = next < peaks.size() ? peaks[next] : total + L + 1;
        start = clipMode ? std::min (start, p) : p;
        if (start >= total)
            break;
        Segment seg;
        seg.start = start;
        // A segment that starts on a peak uses it up, so the search for its end finds a later one.
        // Left in place, the same peak would end the segment where it began and the loop would not
        // advance.
        if (next < peaks.size() && start == p)
        {
            seg.startValue = x[static_cast<std::size_t> (p)];
            ++next;
        }
        else
        {
            seg.startValue = x[static_cast<std::size_t> (start)];
            seg.startsOffPeak = true;
        }
        const std::int64_t limit = start + L + 1;
        if (next < peaks.size() && peaks[next] < limit)
        {
            seg.end = peaks[next];
            seg.peakValue = x[static_cast<std::size_t> (seg.end)];
            seg.endsAtPeak = true;
        }
        else
        {
            // No peak lies within reach: the segment spans the full look-ahead and takes the
            // louder of its two end samples, sign included. On a tie the start value stays.
            seg.end = limit - 1;
            const double last = x[static_cast<std::size_t> (seg.end)];
            seg.peakValue = std::abs (last) > std::abs (seg.startValue) ? last : seg.startValue;
        }
        list.push_back (seg);
        // After a peak the next segment continues from that peak. In compressor mode this start is
        // replaced by the next peak at the top of the loop.
        start = seg.endsAtPeak ? seg.end : start + step;
    }
    return list;
}

/** The gains the limiter applies to every output sample of every channel. */
inline std::vector<std::vector<float>> gains (const std::vector<std::vector<float>>& input, const Settings& s)
{
    const auto channels = input.size();
    const auto total = static_cast<std::int64_t> (input[0].size());
    const std::int64_t L = s.lookAhead;
    const std::int64_t delay = L + s.extraDelay;
    // Room for the furthest segment end, total - 1 + L, plus the one sample that peaksOf reads
    // beyond it.
    const std::int64_t span = total + L + 1;

    std::vector<std::vector<double>> delayed (channels, std::vector<double> (static_cast<std::size_t> (span), 0.0));
    for (std::size_t c = 0; c < channels; ++c)
        for (std::int64_t q = delay; q < span; ++q)
            if (q - delay < total)
                delayed[c][static_cast<std::size_t> (q)] = input[c][static_cast<std::size_t> (q - delay)];

    std::vector<std::vector<double>> detection;
    if (s.linked && channels == 2)
    {
        detection.assign (1, std::vector<double> (static_cast<std::size_t> (span)));
        // Keeps the sign of the louder sample, because the curve fit below works with signed
        // values. Channel 0 wins ties.
        for (std::size_t q = 0; q < detection[0].size(); ++q)
            detection[0][q] = std::abs (delayed[1][q]) > std::abs (delayed[0][q]) ? delayed[1][q] : delayed[0][q];
    }
    else
    {
        detection = delayed;
    }

    std::vector<std::vector<Segment>> segments (detection.size());
    for (std::size_t r = 0; r < detection.size(); ++r)
        segments[r] = segmentsOf (detection[r], total, L, s.clipMode);

    std::vector<std::vector<float>> result (channels, std::vector<float> (static_cast<std::size_t> (total)));
    for (std::size_t c = 0; c < channels; ++c)
    {
        const auto& list = segments[detection.size() == 1 ? 0 : c];
        // Busy weighting measures the channel's own samples even when segments are shared, so
        // linked gains can differ while it is on.
        const auto& own = delayed[c];
        const auto& curveSource = detection[detection.size() == 1 ? 0 : c];
        Ramp ramp;
        bool anyRamp = false;
        float current = 1.0f;
        std::size_t k = 0;
        for (std::int64_t q = 0; q < total; ++q)
        {
            if (anyRamp)
                current = q - ramp.start >= ramp.length ? static_cast<float> (ramp.target)
                                                        : static_cast<float> (rampGain (ramp, q));
            // Stored before the segments starting at q are handled, so a new ramp first shows at q
            // + 1.
            result[c][static_cast<std::size_t> (q)] = current;

            for (; k < list.size() && list[k].start == q; ++k)
            {
                const auto& seg = list[k];
                // At L = 0 a segment can have no length; 1 keeps the divisions by n defined.
                const auto n = std::max<std::int64_t> (1, seg.end - seg.start);
                const double dn = static_cast<double> (n);
                const double g0 = current;
                const double p = seg.peakValue;
                const double qs = s.releaseSmoothing;
                double t = 0.0;
                if (s.clipMode)
                {
                    // A peak of 2 at threshold 1 asks for 0.5. Peaks below 1 count as 1, so the
                    // wanted gain does not rise above the larger of threshold and floor.
                    const double b = std::max (static_cast<double> (s.gainFloor), s.threshold / std::max (1.0, std::abs (p)));
                    t = b - g0;
                    if (b <= g0)
                        t *= s.attackFactor;
                    else if (s.alwaysSmoothRelease || qs > 0.15)
                        t *= (1 - qs) * (1 - qs);
                }
                else
                {
                    const double level = p == 0.0 ? -100.0 : std::max (-100.0, 20 * std::log10 (std::abs (p)));
                    const double d = std::clamp (s.gainChangeDb (level), -s.maxChangeDb, s.maxChangeDb);
                    const double b = d > -100 ? std::pow (10.0, d / 20) : 0.0;
                    t = b - g0;
                    if (b <= g0)
                        t *= s.attackFactor;
                    else
                    {
                        const double depth = g0 > 0 && 20 * std::log10 (g0) > -100 ? std::abs (20 * std::log10 (g0)) : 100.0;
                        // The deeper the present reduction, the slower the release. At g0 = 0.5
                        // the depth is about 6.02 dB; with depth limit 10 and smoothing 0.75, w is
                        // about 0.55 and the step is scaled by about 0.30.
                        const double w = 1 - qs * std::clamp (depth / s.releaseDepthDb, 0.0, 1.0);
                        t *= w * w;
                    }
                }
                if (s.releaseMs > 1e-6f && t > 0)
                {
                    const double r = std::max (1.0, std::floor (s.releaseMs * s.samplesPerMs));
                    const double a = std::clamp (0.01 * s.releaseShape, -1.0, 1.0);
                    const double g = std::clamp (dn / r * s.releaseShapeCoefficient, 0.0, 1.0);
                    // Shapes the progress g: a = 1 gives g^3, a slow start; a = -1 gives 1 - (1 -
                    // g)^3, a fast one; a = 0 leaves g as it is.
                    const double kk = a >= 0 ? (g * g * g - g) * a + g : (1 - std::pow (1 - g, 3.0) - g) * -a + g;
                    double limited = t * kk;
                    // A threshold above 1 can put the wanted gain above 1; the shaped release then
                    // covers at most its share of the way to 1.
                    if (s.clipMode && g0 < 1)
                        limited = std::min (limited, std::max (0.0, 1 - g0) * kk);
                    t = std::min (t, limited);
                }
                double target = g0 + t;
                if (target > g0 + 1e-12 && s.busyRelease > 1e-4f && n >= 2)
                {
                    const auto at = [&] (std::int64_t j) { return own[static_cast<std::size_t> (seg.start + j)]; };
                    double m = std::max (std::abs (p), std::abs (seg.startValue));
                    double sum = 0;
                    for (std::int64_t j = 0; j <= n; ++j)
                        m = std::max (m, std::abs (at (j)));
                    for (std::int64_t j = 1; j <= n; ++j)
                        sum += std::abs (at (j) - at (j - 1));
                    if (m >= 1e-4)
                    {
                        // Typical step between neighbouring samples: the mean step, or the slope
                        // between the segment's end values if that is larger. The tiny lower bound
                        // keeps it above 0.
                        const double typical = std::max ({ 1e-12, sum / dn, std::abs (p - seg.startValue) / dn });
                        double activity = 0;
                        for (std::int64_t j = 1; j <= n; ++j)
                        {
                            // Single steps are held between a quarter and four times the typical
                            // one, then pulled towards it. With typical 0.1, a step of 1 counts as
                            // 0.4 and enters as 0.3 * 0.65 + 0.1 = 0.295.
                            const double d = std::clamp (std::abs (at (j) - at (j - 1)), 0.25 * typical, 4 * typical);
                            activity += ((d - typical) * 0.65 + typical) * s.busyCoefficient
                                        / std::max (std::max (1e-5, 0.1 * m), std::abs (at (j)));
                        }
                        // Low activity shortens the release: 0.5 leaves 1 - exp(-0.5), about 39 %
                        // of the way. The factor stays at or below 1, so it cannot lengthen one.
                        target = g0 + (target - g0) * std::min (1.0, 1 - std::exp (-activity));
                    }
                }
                // An attack factor of 3 from gain 1 towards 0.5 would land at -0.5.
                target = std::max (0.0, target);
                // Restarting a ramp that already heads for this target would stretch it at each
                // hop, so it would approach the target without arriving on time.
                if (seg.startsOffPeak && ! seg.endsAtPeak && anyRamp
                    && std::abs (target - static_cast<double> (static_cast<float> (ramp.target))) <= 1e-7)
                    continue;

                Ramp next;
                next.start = q;
                next.v = g0;
                next.target = static_cast<float> (target);
                next.length = n;
                if (s.attackForm == 2 && target < g0 - 1e-12)
                {
                    // Glide in progress: with 1440 samples towards 0.4, the amount at q + 1 = 720
                    // is 1 - 0.6 * 720 / 1440 = 0.7.
                    const double amount = std::clamp (static_cast<double> (s.glideLength > 0 && q + 1 < s.glideLength
                                                                               ? 1.0 + (q + 1) * (s.curveAmount - 1.0) / s.glideLength
                                                                               : s.curveAmount),
                                                      0.0, 1.0);
                    if (n >= 2 && amount > 1e-6)
                    {
                        // Output levels at both ends of the segment. The curve is chosen so that
                        // the samples between stay on the near side of the straight line joining
                        // them.
                        const double y0 = seg.startValue * g0;
                        const double y1 = p * target;
                        const double sign = y0 <= y1 ? 1.0 : -1.0;
                        double largest = 0;
                        for (std::int64_t j = 1; j < n; ++j)
                        {
                            const double xj = curveSource[static_cast<std::size_t> (seg.start + j)];
                            if (sign * xj <= 1e-12)
                                continue;
                            const double u = static_cast<double> (j) / dn;
                            // Share of the gain step that may remain at sample j for the output to
                            // lie exactly on the line.
                            const double i = std::clamp ((((y1 - y0) * u + y0) / xj - target) / (g0 - target), 0.0, 1.0);
                            // The straight ramp has 1 - u remaining, so a sample needs a curve
                            // only when i is smaller. Each branch solves one form of rampGain for
                            // its slope factor: u = 0.5 and i = 0.4 give 0.1 / 0.25 = 0.4, and (1
                            // - 0.4 * 0.5) * 0.5 is 0.4 again. The largest factor suits all
                            // samples.
                            if (i < 1 - u)
                                largest = std::max (largest, i >= (1 - u) * (1 - u) ? ((1 - u) - i) / (u * (1 - u))
                                                                                  : (1 - i) / (u * (std::sqrt (i) + 1)));
                        }
                        if (largest > 0)
                        {
                            next.curved = true;
                            next.exponent = static_cast<float> (largest);
                            next.amount = static_cast<float> (amount);
                        }
                    }
                }
                ramp = next;
                anyRamp = true;
            }
        }
    }
    return result;
}
} // namespace climiter_model
