/*
 * Estimates the beats per bar by testing how well the music repeats after a given number of beats.
 * detectMeter gets one lag curve per feature family; each curve is built from beat-long,
 * unit-length feature rows, and its peak is that family's vote. Onset accents are read from the
 * envelope at every beat, but they decide only when the votes differ and at least two lags can be
 * tested. Without a usable accent score the strongest family's lag stands. The optional snapping
 * comes last and works on either result.
 */
#include "reference/analysis/MeterDetection.h"

#include "reference/analysis/GridChoice.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace se::bar
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;

// Indexed by the same number as `families` in detectMeter, so the two orders must stay equal.
constexpr std::array<const char*, 3> familyNames { "MFCC", "Chroma-STFT", "Mel" };

/** Fixed notation with 2 decimals and a "." whatever the locale. */
std::string fixed2 (double value)
{
    // Values with too many digits for the buffer, such as 1e80, make to_chars fail and come out as
    // "nan".
    char text[64];
    const auto [end, error] = std::to_chars (text, text + sizeof (text), value, std::chars_format::fixed, 2);
    if (error != std::errc {})
        return "nan";
    return std::string (text, end);
}

std::string joined (const std::vector<std::int32_t>& values, const char* separator)
{
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i > 0 ? separator : "") + std::to_string (values[i]);
    return text;
}

/** The frame index floor (t x 22050 x 0.001953125), clamped to 0 .. rows - 1. */
std::uint64_t frameOf (double time, std::uint64_t rows)
{
    // 0.001953125 is exactly 1 / 512, so a beat at 1.0 s gives 43.07 and frame 43.
    const double frame = std::floor (time * 22050.0 * 0.001953125);
    const auto last = static_cast<double> (rows - 1);
    // Both limits are applied before the cast, because converting a negative or too large double
    // to an unsigned integer is undefined. The negated form also sends not-a-number to frame 0.
    if (! (frame > 0.0))
        return 0;
    if (! (frame < last))
        return rows - 1;
    return static_cast<std::uint64_t> (frame);
}

/** The envelope frame nearest `time` (frame j at j x 512 / 22050 s), a tie going to the earlier. */
std::size_t nearestFrame (double time, std::size_t frames)
{
    // Multiplying first keeps j x 512 exact, so the division is the one rounding step for any
    // realistic frame count.
    const auto frameTime = [] (std::size_t j) { return static_cast<double> (j) * 512.0 / 22050.0; };
    std::size_t low = 0;
    std::size_t high = frames; // first frame not earlier than `time` lies in [low, high]
    // Binary search for the first frame not earlier than `time`; the nearest frame is then that
    // one or its predecessor.
    while (low < high)
    {
        const std::size_t mid = low + (high - low) / 2;
        if (frameTime (mid) < time)
            low = mid + 1;
        else
            high = mid;
    }
    // The two ends have one neighbour each and are settled before low - 1 or low is used as a
    // frame.
    if (low == 0)
        return 0;
    if (low == frames)
        return frames - 1;
    // For 0.02 s the search stops at frame 1, at 0.0232 s; that is 0.0032 s away against 0.02 s
    // for frame 0, so 1 is returned. The strict comparison gives a tie to low - 1.
    return frameTime (low) - time < time - frameTime (low - 1) ? low : low - 1;
}

/** The one-way analysis of variance F of the accents grouped by beat index mod `lag`. */
double accentF (const std::vector<float>& accents, std::int32_t lag)
{
    // Accents 4, 1, 6, 1 at lag 2 have the grand mean 3 and the groups {4, 6} and {1, 1} with
    // means 5 and 1. The spread between groups is 2 x 4 + 2 x 4 = 16, the spread within them 1 + 1
    // + 0 + 0 = 2, and F is (16 / 1) / (2 / 2) = 16. A high F means that the position in the bar
    // explains the accents well. `lag` must be at least 2, as the result divides by lag - 1.
    const std::size_t n = accents.size();
    const auto groups = static_cast<std::size_t> (lag);
    const float grandMean = detail::pairwiseSum (accents) / static_cast<float> (n);
    double between = 0.0;
    std::vector<float> within (groups, 0.0f);
    std::vector<float> group;
    for (std::size_t g = 0; g < groups; ++g)
    {
        group.clear();
        for (std::size_t i = g; i < n; i += groups)
            group.push_back (accents[i]);
        // Happens when there are fewer accents than groups; skipping avoids a mean over zero
        // values.
        if (group.empty())
            continue;
        const float mean = detail::pairwiseSum (group) / static_cast<float> (group.size());
        const float deviation = mean - grandMean;
        const float squared = deviation * deviation;
        between += static_cast<double> (squared) * static_cast<double> (group.size());
        // The mean is already taken, so the group's storage can be overwritten with the squared
        // deviations.
        for (float& value : group)
        {
            const float d = value - mean;
            value = d * d;
        }
        within[g] = detail::pairwiseSum (group);
    }
    const float withinTotal = detail::pairwiseSum (within);
    // Without more accents than groups there is no freedom left within them, and n - groups could
    // wrap round. A zero or not-a-number spread within the groups gives no usable ratio either;
    // the caller drops the result.
    if (n <= groups || ! (withinTotal > 0.0f))
        return std::numeric_limits<double>::quiet_NaN();
    const auto d = static_cast<double> (n - groups);
    return (between / static_cast<double> (lag - 1)) / (static_cast<double> (withinTotal) / d);
}
} // namespace

namespace detail
{
float pairwiseSum (const float* values, std::size_t count) noexcept
{
    if (count < 8)
    {
        // Minus zero is the start value that changes nothing: -0.0 + -0.0 stays -0.0, whereas +0.0
        // would turn it into +0.0.
        float sum = -0.0f;
        for (std::size_t i = 0; i < count; ++i)
            sum += values[i];
        return sum;
    }
    // The order of additions is part of the result, since float addition is not associative;
    // regrouping these loops can change the last bits. For 20 values the eight partial sums take
    // the first 16 and the last 4 are added in order.
    if (count <= 128)
    {
        float r[8];
        for (std::size_t j = 0; j < 8; ++j)
            r[j] = values[j];
        std::size_t i = 8;
        for (; i + 8 <= count; i += 8)
            for (std::size_t j = 0; j < 8; ++j)
                r[j] += values[i + j];
        float sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < count; ++i)
            sum += values[i];
        return sum;
    }
    // Rounds half the count down to a multiple of 8: 200 values split into 96 and 104, and both
    // parts then fit the unrolled branch.
    const std::size_t half = count / 16 * 8;
    return pairwiseSum (values, half) + pairwiseSum (values + half, count - half);
}
} // namespace detail

Matrix beatSynchronousFeatures (const Matrix& features, const std::vector<double>& beats, const ProgressCallback& progress)
{
    detail::checkBeatTimes (beats);
    const std::uint64_t rows = features.rows;
    const std::uint64_t cols = features.cols;
    // The zero tests come first because the overflow test divides by cols, and the product is
    // compared only once it is known not to wrap.
    if (rows == 0 || cols == 0 || rows > std::numeric_limits<std::uint64_t>::max() / cols
        || features.data.size() != rows * cols)
        throw Error (ErrorCode::invalidInput, "Invalid secondary feature matrix");

    Matrix result;
    result.cols = cols;
    // The empty result still carries its column count.
    if (beats.size() < 2)
        return result;
    const std::uint64_t intervals = beats.size() - 1;
    // Checked before the allocation, so that intervals x cols can neither wrap nor exceed what the
    // vector can hold.
    if (intervals > std::numeric_limits<std::uint64_t>::max() / cols || intervals * cols > result.data.max_size())
        throw Error (ErrorCode::resourceLimit, "Beat-synchronous feature matrix is too large");
    result.rows = intervals;
    result.data.assign (static_cast<std::size_t> (intervals * cols), 0.0f);

    std::vector<float> column;
    for (std::uint64_t h = 0; h < intervals; ++h)
    {
        if (h % 256 == 0)
            detail::reportProgress (progress, "meter-features",
                                    static_cast<double> (h) / static_cast<double> (intervals));
        const std::uint64_t s = frameOf (beats[h], rows);
        const std::uint64_t e = frameOf (beats[h + 1], rows);
        // Sorted beats make e at least s, and close beats can share a frame; the maximum then
        // still takes one. Beats at 0.5 and 1.0 s give s = 21 and e = 43, thus the 22 frames 21 to
        // 42. As s is at most rows - 1, the range stays inside the matrix.
        const std::uint64_t length = std::max (s + 1, e) - s;
        float* row = result.data.data() + h * cols;
        column.resize (static_cast<std::size_t> (length));
        for (std::uint64_t c = 0; c < cols; ++c)
        {
            // Features are stored row by row, so a column is gathered into contiguous memory
            // before pairwiseSum can take it.
            for (std::uint64_t f = 0; f < length; ++f)
                column[f] = features.data[(s + f) * cols + c];
            row[c] = detail::pairwiseSum (column) / static_cast<float> (length);
        }
        // The same buffer now holds one squared value per feature column, for the length of the
        // row.
        column.resize (static_cast<std::size_t> (cols));
        for (std::uint64_t c = 0; c < cols; ++c)
            column[c] = row[c] * row[c];
        const float root = std::sqrt (detail::pairwiseSum (column));
        // std::max would return 1e-12 for a not-a-number root, so that case is passed on and the
        // whole row becomes not-a-number. The floor lets an all-zero row stay zero instead of
        // dividing 0 by 0.
        const float norm = std::isnan (root) ? root : std::max (1e-12f, root);
        for (std::uint64_t c = 0; c < cols; ++c)
            row[c] = row[c] / norm;
    }
    return result;
}

std::array<double, 16> lagCurve (const Matrix& features, const std::vector<double>& beats, const ProgressCallback& progress)
{
    const Matrix rows = beatSynchronousFeatures (features, beats, progress);
    std::array<double, 16> curve;
    // Lags that are not computed keep this value and lose against any finite one when the peak is
    // sought.
    curve.fill (-std::numeric_limits<double>::infinity());
    const std::uint64_t r = rows.rows;
    const std::uint64_t cols = rows.cols;
    std::vector<float> products;
    // A lag needs at least one pair of rows: 12 beats give 11 rows and thus the lags 1 to 10.
    for (std::uint64_t lag = 1; lag < std::min<std::uint64_t> (r, 17); ++lag)
    {
        detail::reportProgress (progress, "meter-lags", static_cast<double> (lag - 1) * 0.0625);
        products.resize (static_cast<std::size_t> (r - lag));
        for (std::uint64_t i = 0; i + lag < r; ++i)
        {
            const float* a = rows.data.data() + i * cols;
            const float* b = rows.data.data() + (i + lag) * cols;
            float dot = 0.0f;
            for (std::uint64_t c = 0; c < cols; ++c)
                dot += a[c] * b[c];
            // A dot product that is not finite is replaced by 0 or by the largest finite float, so
            // that a single damaged pair does not by itself make the mean not-a-number.
            if (std::isnan (dot))
                dot = 0.0f;
            else if (std::isinf (dot))
                dot = dot > 0.0f ? 3.4028235e38f : -3.4028235e38f;
            products[i] = dot;
        }
        // Dividing by the number of pairs keeps long lags, which have fewer of them, comparable
        // with short ones.
        curve[lag - 1] = static_cast<double> (detail::pairwiseSum (products) / static_cast<float> (r - lag));
    }
    return curve;
}

MeterEstimate detectMeter (const SecondaryFeatures& features, const std::vector<double>& beats, bool snapMeter,
                           const ProgressCallback& progress)
{
    if (beats.size() < 12)
        throw Error (ErrorCode::insufficientBeats, "At least 12 detected beats are required for meter analysis");

    MeterEstimate estimate;
    const std::array<const Matrix*, 3> families { &features.mfcc, &features.chroma, &features.melDb };
    for (std::size_t f = 0; f < 3; ++f)
    {
        estimate.lagCurves[f] = lagCurve (*families[f], beats, progress);
        const std::size_t best = detail::firstMaximum (estimate.lagCurves[f].data(), 16);
        estimate.familyLag[f] = static_cast<std::int32_t> (best + 1);
        estimate.familyPeak[f] = estimate.lagCurves[f][best];
    }
    // Equal peaks go to the earlier family, so MFCC wins a tie with either of the others.
    const std::size_t strongest = detail::firstMaximum (estimate.familyPeak.data(), 3);
    estimate.acfMeter = estimate.familyLag[strongest];
    estimate.acfFamily = familyNames[strongest];

    // Votes of 8, 4 and 8 become the sorted list 4, 8; its size tells whether the families agree.
    std::vector<std::int32_t> distinct (estimate.familyLag.begin(), estimate.familyLag.end());
    std::sort (distinct.begin(), distinct.end());
    distinct.erase (std::unique (distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::int32_t> meterLags;
    for (const std::int32_t lag : distinct)
    {
        if (lag == 3 || lag == 4 || lag == 6 || lag == 8 || lag == 12)
            meterLags.push_back (lag);
        // A contender must fit into the beats at least four whole times: with 40 beats lag 8 fits
        // 5 times and is kept, lag 12 fits 3 times and is not. It need not be one of the five
        // meters tested above, so 5 or 7 can qualify.
        if (lag >= 3 && lag <= 16 && beats.size() / static_cast<std::size_t> (lag) >= 4)
            estimate.contenders.push_back (lag);
    }

    bool consult = false;
    if (distinct.size() == 1)
    {
        estimate.agreement = "all 3 features agree on " + std::to_string (distinct[0]);
    }
    else if (meterLags.empty())
    {
        estimate.agreement = "features split " + joined (distinct, "/") + ", none in (3, 4, 6, 8, 12)";
    }
    else
    {
        estimate.agreement = "features split " + joined (distinct, "/") + ", involving " + joined (meterLags, ",");
        // Votes of 4, 4 and 7 over 40 beats give one usual meter and two contenders, so the
        // accents are asked.
        consult = estimate.contenders.size() >= 2;
        if (! consult)
            estimate.agreement += " (fewer than two foldable contenders)";
    }

    const std::vector<float>& envelope = features.onsetStrength;
    // Needed even when the accents are not consulted, because beatAccents is filled on both paths;
    // nearestFrame also relies on at least one frame.
    if (envelope.empty())
        throw Error (ErrorCode::invalidInput, "Onset envelope is empty");

    estimate.beatAccents.reserve (beats.size());
    for (const double t : beats)
        estimate.beatAccents.push_back (envelope[nearestFrame (t, envelope.size())]);
    const float largest = estimate.beatAccents[detail::firstMaximum (estimate.beatAccents.data(), estimate.beatAccents.size())];
    // Scaling brings the loudest beat to 1. A silent envelope has the maximum 0 and is left as it
    // is, which avoids a division by zero.
    if (largest > 0.0f)
        for (float& accent : estimate.beatAccents)
            accent = accent / largest;

    if (consult)
        for (const std::int32_t lag : estimate.contenders)
            if (const double f = accentF (estimate.beatAccents, lag); std::isfinite (f))
                estimate.accentF[lag] = f;

    if (estimate.accentF.empty())
    {
        estimate.meter = estimate.acfMeter;
        estimate.decision = "ACF direct via " + estimate.acfFamily + ", accents not consulted";
    }
    else
    {
        std::vector<std::pair<std::int32_t, double>> ranked (estimate.accentF.begin(), estimate.accentF.end());
        // The stable sort keeps equal scores in the order in which the container delivered them.
        std::stable_sort (ranked.begin(), ranked.end(), [] (const auto& a, const auto& b) { return a.second > b.second; });
        estimate.meter = ranked[0].first;
        estimate.bestF = ranked[0].second;
        // With a single score there is no runner-up to divide by; the margin field is left alone
        // and the text below says "inf".
        if (ranked.size() > 1)
            estimate.margin = ranked[0].second / ranked[1].second;
        estimate.accentsConsulted = true;
        estimate.decision = std::string ("accent [") + (estimate.bestF >= 1.0 ? "strong" : "weak") + " F="
                          + fixed2 (estimate.bestF) + ", margin " + (ranked.size() > 1 ? fixed2 (estimate.margin) : "inf")
                          + "x] over " + estimate.acfFamily + "'s " + std::to_string (estimate.acfMeter);
    }

    // Kept before snapping so that the measured value survives the change below.
    estimate.unsnappedMeter = estimate.meter;
    if (snapMeter)
    {
        const std::int32_t old = estimate.meter;
        // Other meters pass unchanged, and the decision text gets its suffix only if the value
        // really moved.
        if (old == 8 || old == 16)
            estimate.meter = 4;
        else if (old == 12)
            estimate.meter = 6;
        if (estimate.meter != old)
            estimate.decision += " [snapped " + std::to_string (old) + "->" + std::to_string (estimate.meter) + "]";
    }
    detail::reportProgress (progress, "meter", 1.0);
    return estimate;
}
} // namespace se::bar
