// The block-level band processing of the dynamic crossover: the detector split, and applying
// per-sample band gains to a fixed block, either per sample or through taps interpolated between
// knots. This file is compiled without floating-point contraction: the lattice step fuses its
// product pairs explicitly and nothing else may be fused behind its back.

#include "dsp/filters/crossover/DynamicMinimumPhaseThreeWayCrossover.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace core::dsp
{
namespace
{
    // Cache keys hold bit patterns, so a match means identical input: a NaN equals itself, while
    // 0.0 and -0.0 differ.
    std::array<std::uint32_t, 3> keyOf (const float a, const float b, const float c) noexcept
    {
        return { std::bit_cast<std::uint32_t> (a), std::bit_cast<std::uint32_t> (b), std::bit_cast<std::uint32_t> (c) };
    }

    // Reads g[0] before the loop, so n must be at least 1. The comparison is by bits, as in
    // `keyOf`.
    bool isConstant (const float* g, const int n) noexcept
    {
        const auto first = std::bit_cast<std::uint32_t> (g[0]);
        for (int i = 1; i < n; ++i)
            if (std::bit_cast<std::uint32_t> (g[i]) != first)
                return false;
        return true;
    }

    // The pointer test answers at once when both rows are the same memory, as with shared gains;
    // otherwise the bytes decide.
    bool sameSamples (const float* a, const float* b, const int n) noexcept
    {
        return a == b || std::memcmp (a, b, static_cast<std::size_t> (n) * sizeof (float)) == 0;
    }

    // A view with fewer channels repeats its last one, so a mono gain row can drive both audio
    // channels. The view needs at least one channel, which the callers check first.
    const float* row (const DspBuffer& view, const int channel) noexcept
    {
        return view.getReadPointer (std::min (channel, view.getNumChannels() - 1));
    }

    /** Whether the two flat-shape conditions hold for the gains at one sample. */
    bool gainsAreFlat (const float low, const float mid, const float high) noexcept
    {
        // The tolerance is absolute up to a gain of 1 and relative above it: about 3.8e-6 at 1,
        // four times that at 4. A NaN gain makes a comparison below false, so it does not count as
        // flat.
        const float limit = 0x1p-18f * std::max ({ 1.0f, low, mid, high });
        return std::fabs (mid - high) <= limit && std::fabs (low - mid) <= limit;
    }

    // Gives -1, 0 or 1; NaN gives 0.
    int sign (const double v) noexcept { return (v > 0.0) - (v < 0.0); }

    /** The one-sided three-point end slope, kept shape-preserving. */
    double endSlope (const double h0, const double h1, const double m0, const double m1) noexcept
    {
        // h0 and m0 belong to the interval at the end, h1 and m1 to its neighbour. With both
        // spacings 4 and secants 1 and 2, the slope is (12 - 8) / 8 = 0.5.
        const double d = ((2.0 * h0 + h1) * m0 - h0 * m1) / (h0 + h1);
        // A slope against the end interval's direction would make the curve leave the knot the
        // wrong way. Secants 1 and 4 at spacing 4 give -0.5, which becomes 0.
        if (sign (d) != sign (m0))
            return 0.0;
        // Where the data turns round at the next knot, the slope is capped to avoid an overshoot:
        // secants 1 and -5 at spacing 4 give 4, limited to 3.
        if (sign (m0) != sign (m1) && std::fabs (d) > 3.0 * std::fabs (m0))
            return 3.0 * m0;
        return d;
    }
} // namespace

// The views are const but the samples behind them are written: constness covers the view, not the
// memory it points to.
void setThreeBandGainsToUnity (const ThreeBandViews& gains) noexcept
{
    for (const auto* view : { &gains.low, &gains.mid, &gains.high })
        for (int c = 0; c < view->getNumChannels(); ++c)
            std::fill_n (view->getWritePointer (c), view->getNumSamples(), 1.0f);
}

// Runs each channel through eight sections arranged as a tree: 0 and 1 produce the low band, 2 and
// 3 an intermediate signal that 4 and 5 turn into mid and 6 and 7 into high. The returned views
// point into `workBuffers[0]`, so the next call overwrites them.
template <typename SampleType, std::size_t NumChannels>
ThreeBandViews DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::splitBands (const DspBuffer& block) noexcept
{
    auto& bandBuffer = workBuffers[0];
    // Two channels at most, because the buffer sets aside two per band: low at 0, mid at 2, high
    // at 4.
    const int count = std::clamp (block.getNumChannels(), 0, static_cast<int> (std::min<std::size_t> (NumChannels, 2)));
    // A block longer than the work buffer is cut, and the returned views carry the shortened
    // length.
    const int n = std::clamp (block.getNumSamples(), 0, bandBuffer.getNumSamples());
    ThreeBandViews bands { bandBuffer.getChannelRange (0, count).getSubRange (0, n), bandBuffer.getChannelRange (2, count).getSubRange (0, n),
                           bandBuffer.getChannelRange (4, count).getSubRange (0, n) };

    for (int c = 0; c < count; ++c)
    {
        auto& s = channels[static_cast<std::size_t> (c)].analysis;
        const float* x = block.getReadPointer (c);
        float* low = bands.low.getWritePointer (c);
        float* mid = bands.mid.getWritePointer (c);
        float* high = bands.high.getWritePointer (c);
        for (int i = 0; i < n; ++i)
        {
            const float v = x[i];
            float l = 0.0f, m = 0.0f, h = 0.0f;
            // A non-finite input never enters the sections; the check below then clears them and
            // outputs silence for this sample.
            if (std::isfinite (v))
            {
                l = s[1].process (s[0].process (v));
                const float y = s[3].process (s[2].process (v));
                m = s[5].process (s[4].process (y));
                h = s[7].process (s[6].process (y));
            }
            // The sum of two states is finite only when both are, so one test covers the pair at
            // the end of each cascade.
            const bool finite = std::isfinite (v) && std::isfinite (l) && std::isfinite (m) && std::isfinite (h) && std::isfinite (s[1].s1 + s[1].s2)
                                && std::isfinite (s[5].s1 + s[5].s2) && std::isfinite (s[7].s1 + s[7].s2);
            if (! finite)
            {
                // All eight sections are cleared together, since a bad value left in a state would
                // carry over into later samples.
                for (auto& section : s)
                    section.clear();
                l = m = h = 0.0f;
            }
            low[i] = l;
            mid[i] = m;
            high[i] = h;
        }
    }
    return bands;
}

// Uses the same two-channels-per-band layout as `splitBands`, but on `workBuffers[1]`, so gains
// can be written while the split bands are still being read. The channel count is at least 1 here,
// whereas the split accepts 0.
template <typename SampleType, std::size_t NumChannels>
ThreeBandViews DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::gainViews (const int numChannels, const int numSamples) const noexcept
{
    const auto& gainBuffer = workBuffers[1];
    const int count = std::clamp (numChannels, 1, 2);
    const int n = std::clamp (numSamples, 0, gainBuffer.getNumSamples());
    return { gainBuffer.getChannelRange (0, count).getSubRange (0, n), gainBuffer.getChannelRange (2, count).getSubRange (0, n),
             gainBuffer.getChannelRange (4, count).getSubRange (0, n) };
}

// Hands each sample and its three gains to `processSample`. It serves as the fallback of
// `applyBandGains` and accepts any length up to the shortest buffer. Sample i is read before it is
// written, so `in` and `out` may be the same view.
template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::applyBandGainsPerSample (const DspBuffer& in, const DspBuffer& out,
                                                                                             const DspBuffer& lowGains,
                                                                                             const DspBuffer& midGains,
                                                                                             const DspBuffer& highGains) noexcept
{
    const int count = std::min ({ in.getNumChannels(), out.getNumChannels(), static_cast<int> (std::min<std::size_t> (NumChannels, 2)) });
    // `row` would compute channel -1 for an empty gain view, so such a call returns early and
    // leaves `out` untouched.
    if (count <= 0 || lowGains.getNumChannels() <= 0 || midGains.getNumChannels() <= 0 || highGains.getNumChannels() <= 0)
        return;
    const int n = std::min ({ in.getNumSamples(), out.getNumSamples(), workBuffers[0].getNumSamples(), lowGains.getNumSamples(),
                              midGains.getNumSamples(), highGains.getNumSamples() });
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < count; ++c)
        {
            // With shared gains both channels read row 0, even if the views hold a second one.
            const int r = sharedGains ? 0 : c;
            out.getWritePointer (c)[i] = processSample (static_cast<std::size_t> (c), in.getReadPointer (c)[i], row (lowGains, r)[i],
                                                        row (midGains, r)[i], row (highGains, r)[i]);
        }
}

// Tries the interpolated path and falls back to the per-sample one. The fallback can start from
// scratch because `applyInterpolated` returns false only before it has written any audio or
// touched any channel's filter state.
template <typename SampleType, std::size_t NumChannels>
template <int N>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::applyBandGains (const DspBuffer& in, const DspBuffer& out,
                                                                                    const DspBuffer& lowGains, const DspBuffer& midGains,
                                                                                    const DspBuffer& highGains) noexcept
{
    static_assert (N >= 2 && N <= maxKnotBlock, "the knot schedule covers blocks of 2 to 64 samples");
    // These assertions act in debug builds only; the minimum taken below bounds the loops in every
    // build.
    jassert (out.getNumChannels() >= std::min (in.getNumChannels(), 2));
    jassert (lowGains.getNumSamples() >= std::min (in.getNumSamples(), N) && midGains.getNumSamples() >= std::min (in.getNumSamples(), N)
             && highGains.getNumSamples() >= std::min (in.getNumSamples(), N));

    const int count = std::min ({ in.getNumChannels(), out.getNumChannels(), static_cast<int> (std::min<std::size_t> (NumChannels, 2)) });
    if (count <= 0 || lowGains.getNumChannels() <= 0 || midGains.getNumChannels() <= 0 || highGains.getNumChannels() <= 0)
        return;
    const int n = std::min ({ in.getNumSamples(), out.getNumSamples(), workBuffers[0].getNumSamples(), lowGains.getNumSamples(),
                              midGains.getNumSamples(), highGains.getNumSamples() });

    bool done = false;
    // The block must be exactly N samples long, as the knot schedule is built for N; a shorter one
    // goes sample by sample.
    if (n == N && fastPathEnabled && fixedPoleAllowed && lattice.isValid() && phaseKind == 0)
    {
        // With shared gains both entries hold the same pointers, which `applyInterpolated` then
        // recognises without comparing samples.
        std::array<std::array<const float*, 3>, NumChannels> rows {};
        for (int c = 0; c < count; ++c)
        {
            const int r = sharedGains ? 0 : c;
            rows[static_cast<std::size_t> (c)] = { row (lowGains, r), row (midGains, r), row (highGains, r) };
        }
        done = applyInterpolated<N> (in, out, count, rows);
    }
    if (done)
    {
        ++pathCounts.interpolated;
        return;
    }
    ++pathCounts.perSample;
    applyBandGainsPerSample (in, out, lowGains, midGains, highGains);
}

// Designs filter taps at the knots only, fits a cubic to each tap and evaluates it at each sample.
// A block of 64 has 17 knots, so it needs at most 17 designs per gain group instead of 64. Each
// test that can fail runs before the audio loop.
template <typename SampleType, std::size_t NumChannels>
template <int N>
bool DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::applyInterpolated (
    const DspBuffer& in, const DspBuffer& out, const int count, const std::array<std::array<const float*, 3>, NumChannels>& rows) noexcept
{
    // Constant gains cost one design per block on the per-sample path, and equal gains no
    // filtering at all: neither gains from interpolation.
    bool allConstant = true, allBroadband = true;
    for (int c = 0; c < count; ++c)
    {
        const auto& g = rows[static_cast<std::size_t> (c)];
        allConstant = allConstant && isConstant (g[0], N) && isConstant (g[1], N) && isConstant (g[2], N);
        allBroadband = allBroadband && sameSamples (g[0], g[1], N) && sameSamples (g[1], g[2], N);
    }
    // Each flag must hold for both channels: a constant channel beside one whose equal bands move
    // fails both, and the block carries on to interpolation.
    if (allConstant || allBroadband)
        return false;

    // Two channels with matching gains form one group, so a single spline serves both.
    bool identical = count == 2;
    if (identical)
        for (std::size_t b = 0; b < 3; ++b)
            identical = identical && sameSamples (rows[0][b], rows[1][b], N);
    const int groups = identical ? 1 : count;

    for (int c = 0; c < groups; ++c)
    {
        const auto& g = rows[static_cast<std::size_t> (c)];
        // One unsuitable group sends the whole block to the fallback, so both are tested before
        // any design work is spent.
        if (! isGainTrajectorySmooth (g[0], g[1], g[2], N))
            return false;
    }

    // `designKnots` and `evaluateSpline` read the schedule, so it has to match N before either
    // runs.
    prepareKnotSchedule (N);
    for (int c = 0; c < groups; ++c)
    {
        // Cache 0 serves the joint group, 1 and 2 the separate channels, so switching between the
        // two modes does not overwrite the other's last design.
        auto& cache = knotCaches[identical ? 0 : 1 + static_cast<std::size_t> (c)];
        if (! designKnots (cache, splines[static_cast<std::size_t> (c)], rows[static_cast<std::size_t> (c)]))
            return false;
    }

    for (int i = 0; i < N; ++i)
    {
        // Declared outside the channel loop on purpose: with one group, the second channel reuses
        // the taps evaluated for the first.
        FixedPoleTaps taps;
        for (int c = 0; c < count; ++c)
        {
            const auto index = static_cast<std::size_t> (c);
            if (c < groups)
                evaluateSpline (schedule, splines[index], i, taps);
            auto& channel = channels[index];
            channel.taps = taps;
            // Set again for each sample because `processLatticeSample` clears it after a
            // non-finite value; filtering thus resumes at the next sample.
            channel.tapsValid = true;
            const auto& g = rows[index];
            const float x = in.getReadPointer (c)[i];
            out.getWritePointer (c)[i] = processLatticeSample (channel, gainsAreFlat (g[0][i], g[1][i], g[2][i]), x, g[0][i]);
        }
    }
    // The taps in place are interpolated ones: the per-sample path must install its own.
    for (int c = 0; c < count; ++c)
        channels[static_cast<std::size_t> (c)].appliedGeneration = 0;
    return true;
}

// Fills the spline's knots through a two-stage cache: raw gains lead to a band shape, and the
// shape's gains lead to taps. Each stage remembers its last key, across blocks too, so gains held
// over several knots cost one design.
template <typename SampleType, std::size_t NumChannels>
bool DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::designKnots (KnotCache& cache, CoefficientSpline& spline,
                                                                                 const std::array<const float*, 3>& rows) noexcept
{
    spline.valid = false;
    for (int k = 0; k < schedule.knotCount; ++k)
    {
        const int i = schedule.knots[static_cast<std::size_t> (k)];
        const float low = rows[0][i], mid = rows[1][i], high = rows[2][i];
        const auto key = keyOf (low, mid, high);
        if (! cache.shapeValid || cache.shapeKey != key)
        {
            cache.shape = computeBandShape (low, mid, high);
            cache.shapeKey = key;
            cache.shapeValid = true;
        }
        // An adjusted shape is not interpolated. It stays cached, so the same gains are turned
        // down next time without being computed again.
        if (cache.shape.adjusted)
            return false;

        // Keyed on the shape's gains rather than the raw ones, so different raw gains that lead to
        // the same shape gains share one design.
        const auto sectionKey = keyOf (cache.shape.lowGain, cache.shape.midGain, cache.shape.highGain);
        if (! cache.sectionValid || cache.sectionKey != sectionKey)
        {
            FixedPoleTaps designed;
            // The outcome is cached even on failure, which saves repeating a design that cannot
            // succeed. The stored taps are replaced only on success.
            cache.sectionDesigned = updateBandSections (cache.shape, designed);
            if (cache.sectionDesigned)
                cache.taps = designed;
            cache.sectionKey = sectionKey;
            cache.sectionValid = true;
        }
        if (! cache.sectionDesigned)
            return false;

        auto& knot = spline.knotTaps[static_cast<std::size_t> (k)];
        std::copy (cache.taps.taps.begin(), cache.taps.taps.end(), knot.begin());
        // The direct gain takes the slot after the lattice taps, so the fit treats it as one more
        // tap; `evaluateSpline` unpacks it from the same slot.
        knot[FixedPoleLattice::order] = cache.taps.directGain;
    }
    return fitCoefficientSpline (schedule, spline);
}

// Runs one sample through the lattice with the taps already in place. State is checked before and
// after the filter, and a bad input or state gives silence and a cleared lattice instead of a
// lasting NaN.
template <typename SampleType, std::size_t NumChannels>
float DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::processLatticeSample (Channel& channel, const bool flat, const float x,
                                                                                          const float gain) noexcept
{
    // Branch-free over the eight states (an all-ones exponent is infinity or NaN).
    const auto statesFinite = [&channel] () noexcept {
        std::uint32_t bad = 0;
        for (const float w : channel.latticeState.w)
            bad |= static_cast<std::uint32_t> ((std::bit_cast<std::uint32_t> (w) & 0x7f800000u) == 0x7f800000u);
        return bad == 0;
    };
    if (! std::isfinite (x) || ! statesFinite())
    {
        channel.latticeState.clear();
        // Until taps are installed again, the output below is the plain gain times the input.
        channel.tapsValid = false;
        return 0.0f;
    }
    // The lattice also runs when the gains are flat and its output is discarded, so its state
    // keeps following the signal and is ready when the bands part again.
    const float filtered = lattice.process (channel.latticeState, channel.taps, x);
    if (! statesFinite())
    {
        channel.latticeState.clear();
        channel.tapsValid = false;
        return 0.0f;
    }
    const float y = channel.tapsValid && ! flat ? filtered : gain * x;
    // An output can overflow while the states stay finite; that sample is muted and the state is
    // kept.
    return std::isfinite (y) ? y : 0.0f;
}

// Decides whether taps designed at the knots can stand in for the samples between them. Each band
// is tested for range, step size and curvature, then the three bands are tested together at each
// sample. One failure rejects the block.
template <typename SampleType, std::size_t NumChannels>
bool DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::isGainTrajectorySmooth (const float* lowGains, const float* midGains,
                                                                                           const float* highGains, const int n) const noexcept
{
    const double lowest = minimumGain, highest = maximumGain;
    for (const float* g : { lowGains, midGains, highGains })
    {
        for (int i = 0; i < n; ++i)
        {
            const double v = g[i];
            // The negated form also rejects NaN.
            if (! (std::isfinite (v) && v >= lowest && v <= highest))
                return false;
            if (i == 0)
                continue;
            const double previous = g[i - 1];
            const double step = v - previous;
            // A step may be at most 5% of the larger gain: 1.00 to 1.04 passes (limit 0.052), 1.00
            // to 1.06 does not (limit 0.053).
            if (std::fabs (step) > 0.05 * std::max (v, previous))
                return false;
            if (i + 1 < n)
            {
                const double next = g[i + 1];
                const double curvature = std::fabs (next - 2.0 * v + previous);
                // The second difference may reach a quarter of the two adjoining steps' sum, or
                // 0.2% of the largest gain if that is more. For 1.00, 1.01, 1.03 it is 0.01
                // against 0.0075, so it fails; the second limit lets tiny wobbles such as 1.0000,
                // 1.0005, 1.0000 pass.
                if (curvature > std::max (0.25 * (std::fabs (next - v) + std::fabs (step)), 0.002 * std::max ({ next, v, previous })))
                    return false;
            }
        }
    }
    const double a = edgeRatio;
    for (int i = 0; i < n; ++i)
    {
        const double low = lowGains[i], mid = midGains[i], high = highGains[i];
        // u - v has the form of a quadratic's discriminant, b² - 4ac.
        const double u = (low * a + mid) * (low * a + mid);
        const double v = 4.0 * high * low * a;
        // Demands a clear margin above zero, not just a positive difference. With a ratio of 4 and
        // unit gains, u is 25 and v is 16, and 9 exceeds 2.05; raising high to 1.5 makes v 24, and
        // 1 falls short of 2.45.
        if (! (std::isfinite (u + v) && u - v > 0.05 * (u + v)))
            return false;
    }
    return true;
}

// The schedule depends on the block length alone, so repeated blocks of one size reuse it, while
// alternating sizes rebuild it at each change. The knot caches are keyed on gains and stay usable
// across a rebuild.
template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::prepareKnotSchedule (const int n) noexcept
{
    if (schedule.blockLength != n)
        buildKnotSchedule (schedule, n);
}

// Places a knot every four samples and one on the last sample, then precomputes what the fit and
// the evaluation need. Length 16 gives knots 0, 4, 8, 12 and 15; length 8 gives 0, 4 and 7.
template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::buildKnotSchedule (KnotSchedule& s, int n) noexcept
{
    n = std::clamp (n, 2, maxKnotBlock);
    s = {};
    s.blockLength = n;
    // Stops short of n - 1 so that the last sample is not added twice: length 9 takes 0 and 4 here
    // and 8 below.
    for (int position = 0; position < n - 1; position += 4)
        s.knots[static_cast<std::size_t> (s.knotCount++)] = position;
    s.knots[static_cast<std::size_t> (s.knotCount++)] = n - 1;

    for (int k = 0; k + 1 < s.knotCount; ++k)
    {
        const auto index = static_cast<std::size_t> (k);
        s.spacing[index] = s.knots[index + 1] - s.knots[index];
        s.inverseSpacing[index] = 1.0 / s.spacing[index];
    }
    // Interior knots only, stored from slot 0. In a block of 8, knot 4 lies between spacings 4 and
    // 3, so its weights are 10 and 11.
    for (int k = 1; k + 1 < s.knotCount; ++k)
    {
        const auto index = static_cast<std::size_t> (k);
        s.firstWeight[index - 1] = 2.0 * s.spacing[index] + s.spacing[index - 1];
        s.secondWeight[index - 1] = s.spacing[index] + 2.0 * s.spacing[index - 1];
    }
    int interval = 0;
    for (int i = 0; i < n; ++i)
    {
        // A sample on an interior knot opens the next interval with fraction 0. The first
        // condition holds the last sample in the final interval, where its fraction is 1. In a
        // block of 8, sample 5 is a third of the way through the second interval.
        while (interval + 2 < s.knotCount && i >= s.knots[static_cast<std::size_t> (interval + 1)])
            ++interval;
        const auto index = static_cast<std::size_t> (interval);
        s.interval[static_cast<std::size_t> (i)] = interval;
        s.fraction[static_cast<std::size_t> (i)] = static_cast<float> ((i - s.knots[index]) * s.inverseSpacing[index]);
    }
}

// Fits a shape-preserving cubic per tap: secants between knots, then a slope at each knot, then
// polynomial coefficients per interval. `valid` is set only on success, so an early exit leaves
// the spline marked unusable.
template <typename SampleType, std::size_t NumChannels>
bool DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::fitCoefficientSpline (const KnotSchedule& s,
                                                                                         CoefficientSpline& spline) noexcept
{
    spline.valid = false;
    const int knots = s.knotCount;
    if (knots < 2)
        return false;
    for (int k = 0; k < knots; ++k)
        for (const float v : spline.knotTaps[static_cast<std::size_t> (k)])
            if (! std::isfinite (v))
                return false;

    spline.constant = true;
    // When the knots all match, `evaluateSpline` returns the first set directly, so the cubic
    // coefficients are not filled in.
    for (int k = 1; k < knots && spline.constant; ++k)
        spline.constant = spline.knotTaps[static_cast<std::size_t> (k)] == spline.knotTaps[0];
    if (spline.constant)
    {
        spline.valid = true;
        return true;
    }

    const int intervals = knots - 1;
    for (std::size_t tap = 0; tap < static_cast<std::size_t> (tapCount); ++tap)
    {
        std::array<double, maxKnots - 1> secant {};
        for (int k = 0; k < intervals; ++k)
        {
            const auto index = static_cast<std::size_t> (k);
            secant[index] = (static_cast<double> (spline.knotTaps[index + 1][tap]) - spline.knotTaps[index][tap]) * s.inverseSpacing[index];
        }

        std::array<double, maxKnots> slope {};
        if (intervals == 1)
        {
            // Blocks of 2 to 5 samples have a single interval. Equal slopes at both ends cancel
            // the square and cubic terms, leaving a straight line.
            slope[0] = slope[1] = secant[0];
        }
        else
        {
            for (int k = 1; k < intervals; ++k)
            {
                const auto index = static_cast<std::size_t> (k);
                const double before = secant[index - 1], after = secant[index];
                // At a turning point or beside a flat interval the slope must be 0, or the curve
                // would run past the knot's value. This also keeps zeros out of the division
                // below.
                if (before == 0.0 || after == 0.0 || sign (before) != sign (after))
                {
                    slope[index] = 0.0;
                    continue;
                }
                // (w1 + w2) / (w1 / before + w2 / after), with one division.
                const double w1 = s.firstWeight[index - 1], w2 = s.secondWeight[index - 1];
                // A weighted harmonic mean leans towards the gentler side: secants 1 and 3 with
                // equal weights give 1.5, not 2.
                slope[index] = (w1 + w2) * before * after / (w1 * after + w2 * before);
            }
            slope[0] = endSlope (s.spacing[0], s.spacing[1], secant[0], secant[1]);
            const auto last = static_cast<std::size_t> (intervals - 1);
            // The arguments are mirrored: the interval touching the end comes first, then its
            // inner neighbour.
            slope[last + 1] = endSlope (s.spacing[last], s.spacing[last - 1], secant[last], secant[last - 1]);
        }

        for (int k = 0; k < intervals; ++k)
        {
            const auto index = static_cast<std::size_t> (k);
            const double h = s.spacing[index];
            const double rise = static_cast<double> (spline.knotTaps[index + 1][tap]) - spline.knotTaps[index][tap];
            const double d0 = slope[index], d1 = slope[index + 1];
            const double c1 = h * d0;
            // The coefficients are for t from 0 to 1 and sum to the rise, so the curve meets the
            // next knot. With h = 4, rise 2 and slopes 0 and 0.75 they are 0, 3 and -1.
            const double c2 = 3.0 * rise - 2.0 * h * d0 - h * d1;
            const double c3 = -2.0 * rise + h * d0 + h * d1;
            if (! (std::isfinite (c1) && std::isfinite (c2) && std::isfinite (c3)))
                return false;
            spline.cubic[index][0][tap] = static_cast<float> (c1);
            spline.cubic[index][1][tap] = static_cast<float> (c2);
            spline.cubic[index][2][tap] = static_cast<float> (c3);
        }
    }
    spline.valid = true;
    return true;
}

// Static and free of channel state: it reads the schedule and a fitted spline and writes one set
// of taps. The caller must have had `fitCoefficientSpline` succeed with the same schedule, as
// `valid` is not tested here.
template <typename SampleType, std::size_t NumChannels>
void DynamicMinimumPhaseThreeWayCrossover<SampleType, NumChannels>::evaluateSpline (const KnotSchedule& s, const CoefficientSpline& spline,
                                                                                   const int i, FixedPoleTaps& out) noexcept
{
    const auto sample = static_cast<std::size_t> (std::clamp (i, 0, s.blockLength - 1));
    const auto set = [&out] (const std::array<float, tapCount>& values) noexcept {
        std::copy_n (values.begin(), FixedPoleLattice::order, out.taps.begin());
        out.directGain = values[FixedPoleLattice::order];
    };
    if (spline.constant)
    {
        set (spline.knotTaps[0]);
        return;
    }
    const auto interval = static_cast<std::size_t> (s.interval[sample]);
    const float t = s.fraction[sample];
    // On a knot the designed taps are copied unchanged, with no rounding from the polynomial.
    if (t <= 0.0f)
    {
        set (spline.knotTaps[interval]);
        return;
    }
    if (t >= 1.0f)
    {
        set (spline.knotTaps[interval + 1]);
        return;
    }
    const auto& from = spline.knotTaps[interval];
    const auto& to = spline.knotTaps[interval + 1];
    const auto& c = spline.cubic[interval];
    std::array<float, tapCount> values;
    for (std::size_t tap = 0; tap < static_cast<std::size_t> (tapCount); ++tap)
    {
        // Nested evaluation of the cubic: coefficients 0, 3 and -1 at t = 0.5 add 0.625 to the
        // starting tap.
        const float y = from[tap] + t * (c[0][tap] + t * (c[1][tap] + t * c[2][tap]));
        // Float rounding can push the result slightly past a knot, so it is held between the two
        // designed values.
        values[tap] = std::min (std::max (y, std::min (from[tap], to[tap])), std::max (from[tap], to[tap]));
    }
    set (values);
}

// The definitions live in this source file, so other sources can link only to what is instantiated
// here.
template ThreeBandViews DynamicMinimumPhaseThreeWayCrossover<float, 2>::splitBands (const DspBuffer&) noexcept;
template ThreeBandViews DynamicMinimumPhaseThreeWayCrossover<float, 2>::gainViews (int, int) const noexcept;
template void DynamicMinimumPhaseThreeWayCrossover<float, 2>::applyBandGainsPerSample (const DspBuffer&, const DspBuffer&, const DspBuffer&,
                                                                                       const DspBuffer&, const DspBuffer&) noexcept;
template bool DynamicMinimumPhaseThreeWayCrossover<float, 2>::isGainTrajectorySmooth (const float*, const float*, const float*, int) const noexcept;
template void DynamicMinimumPhaseThreeWayCrossover<float, 2>::buildKnotSchedule (KnotSchedule&, int) noexcept;
template bool DynamicMinimumPhaseThreeWayCrossover<float, 2>::fitCoefficientSpline (const KnotSchedule&, CoefficientSpline&) noexcept;
template void DynamicMinimumPhaseThreeWayCrossover<float, 2>::evaluateSpline (const KnotSchedule&, const CoefficientSpline&, int,
                                                                              FixedPoleTaps&) noexcept;
template bool DynamicMinimumPhaseThreeWayCrossover<float, 2>::designKnots (KnotCache&, CoefficientSpline&,
                                                                           const std::array<const float*, 3>&) noexcept;
template float DynamicMinimumPhaseThreeWayCrossover<float, 2>::processLatticeSample (Channel&, bool, float, float) noexcept;
template void DynamicMinimumPhaseThreeWayCrossover<float, 2>::prepareKnotSchedule (int) noexcept;
// Each block length needs its own line; using `applyBandGains` from another source with a further
// N means adding one.
template void DynamicMinimumPhaseThreeWayCrossover<float, 2>::applyBandGains<64> (const DspBuffer&, const DspBuffer&, const DspBuffer&,
                                                                                const DspBuffer&, const DspBuffer&) noexcept;
template void DynamicMinimumPhaseThreeWayCrossover<float, 2>::applyBandGains<16> (const DspBuffer&, const DspBuffer&, const DspBuffer&,
                                                                                const DspBuffer&, const DspBuffer&) noexcept;
template void DynamicMinimumPhaseThreeWayCrossover<float, 2>::applyBandGains<8> (const DspBuffer&, const DspBuffer&, const DspBuffer&,
                                                                               const DspBuffer&, const DspBuffer&) noexcept;
} // namespace core::dsp
