/*
 * Predicts a stress figure from how a limiter treats its signal. process runs its own limiter over
 * the replay rows, then compares the delayed input with the output and gain sample by sample.
 * Every half FFT length finishHop condenses the sums and two spectral centroids into one record,
 * keeps running totals over about 3 s of records and feeds the resulting features to a quadratic
 * model. configure must have completed before process does anything, and the result counts only
 * while stressValid is set.
 */
#include "metering/PlcStressAnalysis.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Tessel2
{
namespace
{
// One product of the polynomial: exponents { 1, 1, 0, 0, 0, 0 } mean coefficient × mean gain ×
// gain deviation. The exponent order must match the array x in predict.
struct ModelTerm
{
    double coefficient;
    std::array<int, 6> exponents;
};

// Exponents of mean gain, gain deviation, mean overshoot, overshoot deviation, gain slew and
// log centroid ratio.
constexpr double modelIntercept = -137.26643241808034;
constexpr std::array<ModelTerm, 27> modelTerms { {
    { 88.00897158228311, { 1, 0, 0, 0, 0, 0 } },
    { 753.9566331726169, { 0, 1, 0, 0, 0, 0 } },
    { -1572.959887074184, { 0, 0, 1, 0, 0, 0 } },
    { 235.3797131831732, { 0, 0, 0, 1, 0, 0 } },
    { 41.44984272060214, { 0, 0, 0, 0, 1, 0 } },
    { -41.75315376506352, { 0, 0, 0, 0, 0, 1 } },
    { 44.40025612468068, { 2, 0, 0, 0, 0, 0 } },
    { -563.3624096068047, { 1, 1, 0, 0, 0, 0 } },
    { 3208.4395793098383, { 1, 0, 1, 0, 0, 0 } },
    { -373.8091437739473, { 1, 0, 0, 1, 0, 0 } },
    { -35.030332433320005, { 1, 0, 0, 0, 1, 0 } },
    { 13.25510092422977, { 1, 0, 0, 0, 0, 1 } },
    { -234.34184905717993, { 0, 2, 0, 0, 0, 0 } },
    { -3346.841652259859, { 0, 1, 1, 0, 0, 0 } },
    { 104.58008735445819, { 0, 1, 0, 1, 0, 0 } },
    { -116.526794856085, { 0, 1, 0, 0, 1, 0 } },
    { -18.69176828495159, { 0, 1, 0, 0, 0, 1 } },
    { -1290.7037039346328, { 0, 0, 2, 0, 0, 0 } },
    { 7306.775735071091, { 0, 0, 1, 1, 0, 0 } },
    { -656.0706627424152, { 0, 0, 1, 0, 1, 0 } },
    { 1414.2829671164686, { 0, 0, 1, 0, 0, 1 } },
    { -928.0110715192232, { 0, 0, 0, 2, 0, 0 } },
    { 222.28622777060266, { 0, 0, 0, 1, 1, 0 } },
    { -928.7196961905944, { 0, 0, 0, 1, 0, 1 } },
    { 1.9618374481951615, { 0, 0, 0, 0, 2, 0 } },
    { 45.224405693417204, { 0, 0, 0, 0, 1, 1 } },
    { 80.31421370314776, { 0, 0, 0, 0, 0, 2 } },
} };

/** What the model gives a limiter that leaves its signal alone. */
constexpr double neutralPrediction = -8.5260305404663086;

double power (double x, int e) noexcept
{
    double r = 1.0;
    for (int i = 0; i < e; ++i)
        r *= x;
    return r;
}
} // namespace

double PlcStressAnalysis::predict (const Features& f) noexcept
{
    // More than a shortcut: at gain 1 with all other features 0 the sum below comes to about −4.86
    // (−137.27 + 88.01 + 44.40), so dropping this branch would change the reading.
    if (f.gainDeviation < 1e-6 && f.meanOvershoot < 1e-6 && f.overshootDeviation < 1e-7 && f.gainSlew < 1e-7
        && f.meanGain > 0.9999999 && std::abs (f.centroidRatio) < 1e-6)
        return neutralPrediction;
    const std::array<double, 6> x { f.meanGain, f.gainDeviation, f.meanOvershoot, f.overshootDeviation, f.gainSlew,
                                    f.centroidRatio };
    double sum = modelIntercept;
    for (const auto& term : modelTerms)
    {
        double product = term.coefficient;
        for (std::size_t i = 0; i < x.size(); ++i)
            product *= power (x[i], term.exponents[i]);
        sum += product;
    }
    return sum;
}

// Divides by n, not n − 1, so the window is periodic, with its peak of about 1 at n / 2. Its scale
// cancels in the centroid quotient.
std::vector<float> PlcStressAnalysis::makeWindow (int n)
{
    std::vector<float> w (static_cast<std::size_t> (n));
    const double step = 2.0 * std::numbers::pi / static_cast<double> (n);
    for (int i = 0; i < n; ++i)
    {
        const double x = step * i;
        w[static_cast<std::size_t> (i)] = static_cast<float> (0.21557895 - 0.41663158 * std::cos (x) + 0.277263158 * std::cos (2.0 * x)
                                                               - 0.083578947 * std::cos (3.0 * x) + 0.006947368 * std::cos (4.0 * x));
    }
    return w;
}

// 48 kHz gives 2048 samples, order 11, and each doubling of the rate adds one order until the
// clamp.
int PlcStressAnalysis::orderFor (double stageRate) noexcept
{
    return static_cast<int> (std::clamp (std::lround (std::log2 (stageRate * 2048.0 / 48000.0)), static_cast<long> (RealFFT::minimumOrder),
                                         static_cast<long> (RealFFT::maximumOrder)));
}

// Rebuilds only when the configuration changes. A new tag alone keeps all allocations and just
// restarts the limiter and the statistics; the limiter can be null there after a failed build.
void PlcStressAnalysis::configure (const Config& newConfig, const void* newTag, double hostRate)
{
    if (newConfig == config)
    {
        if (newTag != tag)
        {
            tag = newTag;
            if (limiter != nullptr)
                limiter->reset();
            clearAccumulators();
        }
        return;
    }
    // A failed build leaves the analysis unbuilt under this configuration: only a new one tries
    // again.
    config = newConfig;
    tag = newTag;
    built = false;
    limiter.reset();
    spec.reset();
    fft.reset();
    clearAccumulators();

    const double rate = config.stageRate;
    spec = std::make_shared<core::SpecWrapper> (std::max (1, config.block), std::clamp (config.channels, 1, 2), rate);
    spec->bufferPools->addBlockPool();
    const auto lookAheadMs = static_cast<float> ((config.lookAhead - 4 + 0.5) * 1000.0 / rate);
    limiter = std::make_unique<Limiter> (spec, lookAheadMs);
    limiter->setThreshold (1.0f);
    limiter->setReleaseShape (0.0f);
    limiter->setClipMode (config.modeFlag != 0);
    limiter->reset();

    const int order = orderFor (rate);
    fftSize = 1 << order;
    fft = RealFFT::create (order);
    // Limits the centroid to the host's band: a 192 kHz stage on a 48 kHz host has fftSize 8192,
    // so 24000 × 8192 / 192000 = 1024 bins.
    binsBelowNyquist = static_cast<int> (std::min<double> (fftSize / 2, std::ceil (hostRate / 2.0 * fftSize / rate)));
    for (int c = 0; c < 2; ++c)
    {
        inputRings[static_cast<std::size_t> (c)].assign (static_cast<std::size_t> (fftSize), 0.0f);
        outputRings[static_cast<std::size_t> (c)].assign (static_cast<std::size_t> (fftSize), 0.0f);
        delayLines[static_cast<std::size_t> (c)].assign (static_cast<std::size_t> (std::max (config.lookAhead, 0)), 0.0f);
    }
    window = makeWindow (fftSize);
    scratch.assign (static_cast<std::size_t> (2 * fftSize), 0.0f);
    // Three seconds of hops of fftSize / 2 samples: at 48 kHz with 2048 points 140.6, rounded up
    // to 141 records.
    history.assign (static_cast<std::size_t> (std::ceil (6.0 * rate / fftSize)), Record {});
    ringPos = delayPos = 0;
    clearAccumulators();
    built = true;
}

// Leaves rings, delay lines and their positions alone. Their old contents do no harm, since
// process then skips the look-ahead again and finishHop waits until a whole new frame has been
// written.
void PlcStressAnalysis::clearAccumulators() noexcept
{
    sampleCount = accumulated = 0;
    previousGains = {};
    hopSums = {};
    totals = {};
    historyIndex = historyCount = 0;
    features = {};
    prediction = 0.0;
    stressValid = false;
}

void PlcStressAnalysis::clear() noexcept
{
    clearAccumulators();
    // Makes the next configure with a non-null tag take the restart path even if the configuration
    // is equal.
    tag = nullptr;
}

// Works in two passes: the limiter first processes the replay rows in chunks of at most
// config.block samples, then the loop over single samples reads those rows back as its output.
void PlcStressAnalysis::process (const float* const* input, float* const* replay, float* const* gain, int count,
                                 bool gainFlag) noexcept
{
    if (! built || count <= 0)
        return;
    const int channels = std::clamp (config.channels, 1, 2);
    const int block = std::max (1, config.block);
    for (int start = 0; start < count; start += block)
    {
        const int n = std::min (block, count - start);
        std::array<float*, 2> replayRows {}, gainRows {};
        for (int c = 0; c < channels; ++c)
        {
            replayRows[static_cast<std::size_t> (c)] = replay[c] + start;
            gainRows[static_cast<std::size_t> (c)] = gain[c] + start;
        }
        const core::dsp::DspBuffer replayView (replayRows.data(), channels, n);
        const core::dsp::DspBuffer gainView (gainRows.data(), channels, n);
        if (gainFlag)
            limiter->process (replayView, true, &gainView);
        else
        {
            // Unit gain stands in here, so the features see mean gain 1 and no deviation or slew
            // instead of whatever the rows held.
            for (int c = 0; c < channels; ++c)
                std::fill_n (gainRows[static_cast<std::size_t> (c)], n, 1.0f);
            limiter->process (replayView, true, nullptr);
        }
    }

    const auto lookAhead = static_cast<std::uint64_t> (std::max (config.lookAhead, 0));
    // Turns a gain difference across two samples into change per millisecond: at 48 kHz the scale
    // is 24, so a step of 0.01 counts as 0.24.
    const double slewScale = config.stageRate / 2000.0;
    const auto half = static_cast<std::uint64_t> (fftSize / 2);
    bool resetLimiter = false;
    for (int i = 0; i < count; ++i)
    {
        std::array<float, 2> x {}, y {}, g {};
        bool bad = false;
        for (int c = 0; c < channels; ++c)
        {
            float in = input[c][i];
            if (lookAhead > 0)
                std::swap (in, delayLines[static_cast<std::size_t> (c)][delayPos]);
            x[static_cast<std::size_t> (c)] = in;
            y[static_cast<std::size_t> (c)] = replay[c][i];
            g[static_cast<std::size_t> (c)] = gain[c][i];
            bad = bad || ! std::isfinite (in) || ! std::isfinite (replay[c][i]) || ! std::isfinite (gain[c][i])
                  || gain[c][i] < 0.0f || gain[c][i] > 1.0001f;
        }
        // Advances before the check for bad samples, so the delay line keeps its timing when a
        // sample is rejected.
        if (lookAhead > 0)
            delayPos = (delayPos + 1) % lookAhead;
        if (bad)
        {
            // Start over, and keep a non-finite value from staying in the limiter's state.
            clearAccumulators();
            resetLimiter = true;
            continue;
        }
        // Until look-ahead samples have passed since a restart, the delay line still gives out
        // input from before it.
        if (++sampleCount <= lookAhead)
            continue;
        for (int c = 0; c < channels; ++c)
        {
            const auto ch = static_cast<std::size_t> (c);
            const double xv = x[ch], yv = y[ch], gv = g[ch];
            inputRings[ch][ringPos] = x[ch];
            outputRings[ch][ringPos] = y[ch];
            const double o = std::max (std::abs (yv) - 1.0, 0.0);
            auto& sums = hopSums[ch];
            sums[0] += gv;
            sums[1] += gv * gv;
            sums[2] += o;
            sums[3] += o * o;
            sums[4] += xv * xv;
            if (accumulated >= 2)
            {
                const double s = (gv - previousGains[ch][1]) * slewScale;
                sums[5] += s * s;
            }
            previousGains[ch][1] = previousGains[ch][0];
            previousGains[ch][0] = gv;
        }
        ringPos = (ringPos + 1) & static_cast<std::uint64_t> (fftSize - 1);
        ++accumulated;
        if (accumulated % half == 0)
            finishHop();
    }
    // Done once after the loop, because the limiter has already processed the whole call.
    if (resetLimiter)
        limiter->reset();
}

// Magnitude-weighted mean bin, from 1 up to the host's Nyquist frequency. The unit can stay bins
// because only the ratio of output to input is used. Overwrites scratch, so nothing there survives
// a call.
double PlcStressAnalysis::centroidInBins (const std::vector<float>& ring) noexcept
{
    const auto n = static_cast<std::size_t> (fftSize);
    const std::size_t older = n - ringPos;
    std::copy_n (ring.begin() + static_cast<std::ptrdiff_t> (ringPos), older, scratch.begin());
    std::copy_n (ring.begin(), ringPos, scratch.begin() + static_cast<std::ptrdiff_t> (older));
    for (std::size_t i = 0; i < n; ++i)
        scratch[i] *= window[i];
    fft->forwardTransform (scratch.data(), true);
    double weighted = 0.0, total = 0.0;
    for (int k = 1; k < binsBelowNyquist; ++k)
    {
        const double m = std::hypot (static_cast<double> (scratch[static_cast<std::size_t> (2 * k)]),
                                     static_cast<double> (scratch[static_cast<std::size_t> (2 * k + 1)]));
        weighted += k * m;
        total += m;
    }
    return total > 1e-20 ? weighted / total : 0.0;
}

void PlcStressAnalysis::finishHop() noexcept
{
    const int channels = std::clamp (config.channels, 1, 2);
    // The rings are only half filled at the first hop, so its sums are dropped; with 2048 points
    // the first record comes at sample 2048 and covers samples 1025 to 2048 in its sums.
    if (accumulated < static_cast<std::uint64_t> (fftSize))
    {
        hopSums = {};
        return;
    }
    const double half = fftSize / 2;
    Record record {};
    for (int c = 0; c < channels; ++c)
    {
        const auto ch = static_cast<std::size_t> (c);
        for (std::size_t f = 0; f < 6; ++f)
            record[ch][f] = hopSums[ch][f] / half;
        record[ch][6] = centroidInBins (inputRings[ch]);
        record[ch][7] = centroidInBins (outputRings[ch]);
    }
    hopSums = {};

    auto& replaced = history[historyIndex];
    // Once the history is full, the record about to be overwritten leaves the totals first, which
    // keeps them equal to the sum of the held records.
    if (historyCount == history.size())
        for (std::size_t ch = 0; ch < 2; ++ch)
            for (std::size_t f = 0; f < recordFields; ++f)
                totals[ch][f] -= replaced[ch][f];
    replaced = record;
    for (std::size_t ch = 0; ch < 2; ++ch)
        for (std::size_t f = 0; f < recordFields; ++f)
            totals[ch][f] += record[ch][f];
    historyIndex = (historyIndex + 1) % history.size();
    historyCount = std::min (historyCount + 1, history.size());

    // Judges the channel with more input energy over the window; a tie goes to the first.
    const std::size_t ch = channels == 2 && totals[1][4] > totals[0][4] ? 1 : 0;
    const auto held = static_cast<double> (historyCount);
    const auto& t = totals[ch];
    features.meanGain = t[0] / held;
    // Root of mean square minus squared mean: gains split evenly between 1.0 and 0.8 give 0.82 −
    // 0.81 = 0.01, so 0.1. The max keeps rounding from producing the root of a negative number.
    features.gainDeviation = std::sqrt (std::max (t[1] / held - features.meanGain * features.meanGain, 0.0));
    features.meanOvershoot = t[2] / held;
    features.overshootDeviation = std::sqrt (std::max (t[3] / held - features.meanOvershoot * features.meanOvershoot, 0.0));
    features.gainSlew = std::sqrt (std::max (t[5] / held, 0.0));
    features.centroidRatio = std::log (std::max (t[7], 1e-20) / std::max (t[6], 1e-20));
    // Needs a full history, a mean input power of at least 1e-8 (−80 dB relative to 1.0) and
    // nonzero centroids on both sides. prediction is written even when this fails, so readers have
    // to check stressValid.
    const bool valid = historyCount == history.size() && t[4] / held >= 1e-8 && t[6] > 1e-20 && t[7] > 1e-20;
    prediction = predict (features);
    stressValid = valid && std::isfinite (prediction);
}
} // namespace Tessel2
