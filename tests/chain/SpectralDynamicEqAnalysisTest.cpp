/*
 * Checks single analysis frames of the equaliser against references computed in Python with numpy
 * and scipy, and against fixed expectations for silence, bursts, NaN and dense or harmonic tones.
 * Apart from the window test and the silence test, which streams blocks through run, a test
 * prepares an Eq, writes samples straight into analyzer.frame, calls analyseFrame and then reads
 * the FrameResult or the analyzer's arrays. That order matters, because analyseFrame derives the
 * spectrum, magnitude and floor from whatever the frame holds. Reference values travel as text:
 * the samples are printed, runPython gives them to the script, and parseNumbers turns its output
 * back into doubles.
 */
#include "tests/chain/SpectralDynamicEqTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

namespace spectral_dynamic_eq_analysis_test
{

namespace
{
using namespace sdeqtest;

// Extraction skips spaces and newlines alike, so the script may spread its numbers over lines
// freely. Reading stops at the first token that is not a number, and empty text gives an empty
// vector; callers therefore check the size before they index the result.
std::vector<double> parseNumbers (const std::string& text)
{
    std::istringstream in (text);
    std::vector<double> values;
    double x;
    while (in >> x)
        values.push_back (x);
    return values;
}

TEST (SpectralDynamicEqAnalysis, WindowsMatchScipy)
{
    const std::string script = R"(
import sys
from scipy.signal import windows
for n in (512, 2048, 8192):
    for w in (windows.hann(n, sym=True), windows.blackmanharris(n, sym=True), windows.gaussian(n, std=(n - 1) / 8, sym=True)):
        print(' '.join(repr(float(v)) for v in w))
)";
    const auto reference = parseNumbers (runPython (script, ""));
    // Three windows for each length make 3 x 10752 = 32256 values. The check has to be fatal,
    // since the loops below index the reference without further bounds checks.
    ASSERT_EQ (reference.size(), 3u * (512 + 2048 + 8192)) << "python3 with scipy is needed (python3-scipy)";
    // Start of the current window in the flat reference. It advances by n after each kind, so the
    // loops must visit lengths and kinds in the order the script prints them: Hann,
    // Blackman-Harris, Gaussian for 512, then the same for 2048 and 8192.
    std::size_t offset = 0;
    for (const int n : { 512, 2048, 8192 })
        for (const int kind : { 0, 1, 2 })
        {
            const auto w = Eq::makeWindow (n, kind);
            ASSERT_EQ (w.size(), static_cast<std::size_t> (n));
            double peak = 0.0, worst = 0.0;
            for (int i = 0; i < n; ++i)
                peak = std::max (peak, std::abs (reference[offset + static_cast<std::size_t> (i)]));
            for (int i = 0; i < n; ++i)
                worst = std::max (worst, std::abs (w[static_cast<std::size_t> (i)] - reference[offset + static_cast<std::size_t> (i)]));
            // The tolerance is relative to the window's largest value, so it measures
            // single-precision error and does not demand relative accuracy from the tiny values at
            // the window's ends.
            EXPECT_LE (worst, 1e-6 * peak) << "n " << n << " kind " << kind;
            offset += static_cast<std::size_t> (n);
        }
    // Kinds other than 1 and 2 are Hann.
    EXPECT_EQ (Eq::makeWindow (512, 7), Eq::makeWindow (512, 0));
}

TEST (SpectralDynamicEqAnalysis, PackedSpectrumMatchesNumpyRfft)
{
    constexpr int n = 2048;
    constexpr double fs = 44100.0;
    auto s = chainSettings (Quality::Normal, fs);
    auto eq = makePrepared (s, fs);

    // A stereo frame of noise and tones, analysed through the object's own path.
    auto left = pinkNoise (n, 0.2f, 3);
    auto right = pinkNoise (n, 0.2f, 4);
    addSine (left, 3000.0, 0.3, fs);
    addSine (right, 5123.0, 0.2, fs);
    std::copy (left.begin(), left.end(), eq->analyzer.frame[0].begin());
    std::copy (right.begin(), right.end(), eq->analyzer.frame[1].begin());
    // Writing the frame by hand bypasses process, so the channel mode has to be set by hand too;
    // otherwise the second channel would not take part in the magnitude checked below.
    eq->analyzer.stereo = true;
    Eq::FrameResult result;
    eq->analyseFrame (result);

    std::ostringstream input;
    // Nine significant digits are enough to bring a float back to the same value from text, so the
    // script transforms the very samples that were analysed.
    input.precision (9);
    for (const auto* channel : { &left, &right })
        for (const float x : *channel)
            input << x << ' ';
    // The packed layout holds n reals: index 0 is DC, index 1 is the Nyquist bin, and bin k has
    // its real part at 2k and its imaginary part at 2k + 1. DC and Nyquist have no imaginary part
    // for real input, which is why the two can share the first pair.
    const std::string script = R"(
import sys, numpy as np
from scipy.signal import windows
v = np.array(open(sys.argv[1]).read().split(), dtype=np.float64).reshape(2, -1)
w = windows.blackmanharris(v.shape[1], sym=True)
for ch in v:
    X = np.fft.rfft(ch * w)
    n = len(ch)
    packed = np.empty(n)
    packed[0] = X[0].real
    packed[1] = X[n // 2].real
    packed[2::2] = X[1:n // 2].real
    packed[3::2] = X[1:n // 2].imag
    print(' '.join(repr(float(x)) for x in packed))
)";
    const auto reference = parseNumbers (runPython (script, input.str()));
    ASSERT_EQ (reference.size(), 2u * n) << "python3 with numpy and scipy is needed";
    for (int c = 0; c < 2; ++c)
    {
        const float* packed = eq->analyzer.fft[static_cast<std::size_t> (c)].spectrum.getReadPointer (0);
        const double* want = reference.data() + c * n;
        // The error bound scales with the strongest bin. The first two entries are separate real
        // bins and must not be joined by hypot as the later pairs are.
        double largest = std::max (std::abs (want[0]), std::abs (want[1]));
        for (int k = 1; k < n / 2; ++k)
            largest = std::max (largest, std::hypot (want[2 * k], want[2 * k + 1]));
        double worst = 0.0;
        for (int i = 0; i < n; ++i)
            worst = std::max (worst, std::abs (packed[i] - want[i]));
        EXPECT_LE (worst, 1e-4 * largest) << "channel " << c;

        // The magnitude spectrum is the power mean of both channels' magnitudes.
        if (c == 1)
        {
            const double* l = reference.data();
            const double* r = reference.data() + n;
            // At 44100 / 2048 = 21.5 Hz a bin, bin 139 lies on the left channel's 3000 Hz tone,
            // where the right channel holds little. There the power mean gives about 0.71 of the
            // left magnitude while a plain average would give about 0.5, so this bin tells the two
            // rules apart.
            for (const int k : { 5, 139, 300, 700 })
            {
                const double m = std::sqrt ((std::hypot (l[2 * k], l[2 * k + 1]) * std::hypot (l[2 * k], l[2 * k + 1])
                                             + std::hypot (r[2 * k], r[2 * k + 1]) * std::hypot (r[2 * k], r[2 * k + 1])) / 2.0);
                EXPECT_NEAR (eq->analyzer.magnitude[static_cast<std::size_t> (k)], m, 1e-4 * largest) << k;
            }
        }
    }
}

TEST (SpectralDynamicEqAnalysis, PercentileFloorMatchesNumpy)
{
    constexpr int n = 2048;
    constexpr double fs = 48000.0;
    auto s = chainSettings (Quality::Normal, fs);
    s.minHz = 60.0f;
    s.maxHz = 20000.0f;
    auto eq = makePrepared (s, fs);
    auto left = pinkNoise (n, 0.1f, 13);
    addSine (left, 1234.0, 0.2, fs);
    addSine (left, 9000.0, 0.05, fs);
    std::copy (left.begin(), left.end(), eq->analyzer.frame[0].begin());
    Eq::FrameResult result;
    eq->analyseFrame (result);
    const int points = eq->analyzer.gridPoints;
    // Guards against a grid so short that the comparison loop would prove little, and is fatal
    // because the script needs grid points to work on.
    ASSERT_GT (points, 300);

    std::ostringstream input;
    input.precision (9);
    input << fs << ' ' << points << '\n';
    for (int i = 0; i < points; ++i)
        input << eq->analyzer.gridHz[static_cast<std::size_t> (i)] << ' ';
    input << '\n';
    for (const float x : left)
        input << x << ' ';
    // The raw floor takes the 75th percentile of the bin levels within a sixth of an octave on
    // either side. For 1000 Hz the band runs from bin 38 (38.01 rounded down) to bin 48 (47.89
    // rounded up), 11 values, and index floor(10 x 0.75 + 0.5) = 8 of the sorted levels is taken.
    // Bin 0 is excluded by the lower clamp. Smoothing then weights 12 neighbours each way by a
    // squared cosine, 1 at the centre and 0.5 six points away, and divides by the weights that
    // fall inside the grid, so the edges are not pulled down.
    const std::string script = R"(
import sys, numpy as np
from scipy.signal import windows
lines = open(sys.argv[1]).read().split('\n')
fs, points = float(lines[0].split()[0]), int(lines[0].split()[1])
grid = np.array(lines[1].split(), dtype=np.float64)
x = np.array(lines[2].split(), dtype=np.float64)
n = len(x); half = n // 2
v = 20 * np.log10(np.maximum(np.abs(np.fft.rfft(x * windows.blackmanharris(n, sym=True))), 1e-12))
raw = []
for f in grid:
    lo = min(max(int(np.floor(n * (f * 2 ** (-1 / 6)) / fs)), 1), half)
    hi = min(max(int(np.ceil(n * (f * 2 ** (1 / 6)) / fs)), lo), half)
    band = np.sort(v[lo:hi + 1])
    raw.append(band[int(np.floor((len(band) - 1) * 0.75 + 0.5))])
raw = np.array(raw)
smooth = []
for i in range(points):
    d = np.arange(-12, 13)
    ok = (i + d >= 0) & (i + d < points)
    w = np.cos(np.abs(d[ok]) / 12 * np.pi / 2) ** 2
    smooth.append((w * raw[i + d[ok]]).sum() / w.sum())
print(' '.join(repr(float(r)) for r in raw))
print(' '.join(repr(float(r)) for r in smooth))
)";
    const auto reference = parseNumbers (runPython (script, input.str()));
    ASSERT_EQ (reference.size(), 2u * static_cast<std::size_t> (points)) << "python3 with numpy and scipy is needed";
    for (int i = 0; i < points; ++i)
    {
        EXPECT_NEAR (eq->analyzer.rawFloor[static_cast<std::size_t> (i)], reference[static_cast<std::size_t> (i)], 0.01) << i;
        // The smoothed floors follow the raw ones in the script's output, so their reference
        // starts at index points.
        EXPECT_NEAR (eq->analyzer.floor[static_cast<std::size_t> (i)], reference[static_cast<std::size_t> (points + i)], 0.01) << i;
    }
}

TEST (SpectralDynamicEqAnalysis, NonFiniteSamplesGiveAnUnanalysedFrame)
{
    constexpr double fs = 48000.0;
    auto eq = makePrepared (chainSettings (Quality::Normal, fs, 20.0f), fs);
    auto left = pinkNoise (2048, 0.1f, 14);
    addSine (left, 3000.0, 0.3, fs);
    left[700] = std::numeric_limits<float>::quiet_NaN();
    std::copy (left.begin(), left.end(), eq->analyzer.frame[0].begin());
    Eq::FrameResult result;
    eq->analyseFrame (result);
    // The rejected frame reports -160 dB, which differs from the -240 dB of a silent frame, so the
    // two cases stay distinguishable.
    EXPECT_EQ (result.count, 0);
    EXPECT_EQ (result.levelDb, -160.0f);
    // The next clean frame is analysed as usual.
    left[700] = 0.0f;
    // The frame holds its own copy of the samples, so repairing left alone would leave the NaN in
    // place. The same result object is used again, which also shows that the values of the
    // rejected frame are overwritten.
    std::copy (left.begin(), left.end(), eq->analyzer.frame[0].begin());
    eq->analyseFrame (result);
    EXPECT_GT (result.count, 0);
}

TEST (SpectralDynamicEqAnalysis, AShortBroadBurstIsATransient)
{
    constexpr double fs = 48000.0;
    auto s = chainSettings (Quality::Normal, fs);
    s.minHz = 200.0f;
    s.maxHz = 20000.0f;
    auto eq = makePrepared (s, fs);
    // 48 samples of white noise in an otherwise silent frame: one sub-block holds all the energy,
    // and the spectrum is broad and flat.
    std::mt19937 rng (3);
    std::normal_distribution<float> white (0.0f, 0.5f);
    std::vector<float> frame (2048, 0.0f);
    for (int i = 1000; i < 1048; ++i)
        frame[static_cast<std::size_t> (i)] = white (rng);
    std::copy (frame.begin(), frame.end(), eq->analyzer.frame[0].begin());
    Eq::FrameResult burst;
    eq->analyseFrame (burst);
    EXPECT_GT (burst.transientScore, 0.9f);

    // Steady noise scores far lower (its peak-to-mean energy alone gives it about 0.3).
    auto steady = pinkNoise (2048, 0.1f, 8);
    std::copy (steady.begin(), steady.end(), eq->analyzer.frame[0].begin());
    Eq::FrameResult calm;
    eq->analyseFrame (calm);
    EXPECT_LT (calm.transientScore, 0.5f);

    // A tone inside the burst frame scores at most a tenth of what it scores in a steady frame.
    for (auto* f : { &frame, &steady })
        addSine (*f, 3000.0, 0.2, fs);
    Eq::FrameResult toneInBurst, toneSteady;
    std::copy (frame.begin(), frame.end(), eq->analyzer.frame[0].begin());
    eq->analyseFrame (toneInBurst);
    std::copy (steady.begin(), steady.end(), eq->analyzer.frame[0].begin());
    eq->analyseFrame (toneSteady);
    // Shows that the tone is strong enough to become a candidate when nothing masks it.
    ASSERT_GT (toneSteady.count, 0);
    EXPECT_GT (toneInBurst.transientScore, 0.0f);
    // The factor falls linearly with the transient score and reaches its minimum of 0.1 at a score
    // of 2/3: a score of 0.4 gives 1 - 0.6 x 0.9 = 0.46, while 0.9 is clamped and gives 0.1. It
    // serves as an upper bound, for a full score of 1 before the reduction.
    const float keep = 1.0f - std::clamp (1.5f * toneInBurst.transientScore, 0.0f, 1.0f) * 0.9f;
    for (int i = 0; i < toneInBurst.count; ++i)
        EXPECT_LE (toneInBurst.candidates[static_cast<std::size_t> (i)].score, keep + 1e-6f);
}

TEST (SpectralDynamicEqAnalysis, SilenceGivesNoCandidates)
{
    constexpr double fs = 48000.0;
    auto eq = makePrepared (chainSettings (Quality::Normal, fs, 12.0f), fs);
    std::vector<float> left (static_cast<std::size_t> (fs / 2), 0.0f), right = left;
    std::int64_t frames = 0;
    run (*eq, left, &right, 64, nullptr, [&] (std::size_t) {
        // Blocks are shorter than the distance between analyses, so the callback compares frame
        // numbers and checks a result only when a new one has appeared.
        if (eq->lastFrame.frame != frames)
        {
            frames = eq->lastFrame.frame;
            EXPECT_EQ (eq->lastFrame.count, 0);
            EXPECT_FLOAT_EQ (eq->lastFrame.levelDb, -240.0f); // 20 log10 (1e-12)
            EXPECT_EQ (eq->lastFrame.transientScore, 0.0f);
        }
    });
    // Without this the checks in the callback could pass by never running.
    EXPECT_GT (frames, 50);
    for (const auto& r : eq->requests)
        EXPECT_FALSE (r.active);
    // The range expression still means the vector; inside the loop the name means one sample. The
    // run worked in place, so these are output samples, and silence has to come out as exact
    // zeros.
    for (const auto& left : left)
        ASSERT_EQ (left, 0.0f);
}

TEST (SpectralDynamicEqAnalysis, CandidatesStaySortedAndBounded)
{
    // A dense comb of tones gives more peaks than the list holds.
    constexpr double fs = 48000.0;
    auto s = chainSettings (Quality::Normal, fs);
    s.minHz = 60.0f;
    s.maxHz = 20000.0f;
    s.sensitivity = 0.0f;
    auto eq = makePrepared (s, fs);
    std::vector<float> left (2048, 0.0f);
    // The tones run from 100 Hz to 100 + 180.3 x 109 = 19752.7 Hz, all inside the analysed range,
    // with amplitudes between 0.005 and 0.015 so that the peaks differ in strength.
    for (int i = 0; i < 110; ++i)
        addSine (left, 100.0 + 180.3 * i, 0.01 * (1.0 + 0.5 * std::sin (0.7 * i)), fs, 0.37 * i);
    std::copy (left.begin(), left.end(), eq->analyzer.frame[0].begin());
    Eq::FrameResult result;
    eq->analyseFrame (result);
    // The list must be exactly full: surplus peaks are dropped without writing past the array.
    // Equal scores may stand in either order.
    EXPECT_EQ (result.count, Eq::maxCandidates);
    for (int i = 1; i < result.count; ++i)
        EXPECT_GE (result.candidates[static_cast<std::size_t> (i - 1)].score, result.candidates[static_cast<std::size_t> (i)].score);
}

TEST (SpectralDynamicEqAnalysis, HarmonicPeaksRaiseHarmonicity)
{
    constexpr double fs = 48000.0;
    auto s = chainSettings (Quality::Normal, fs);
    s.minHz = 200.0f;
    auto eq = makePrepared (s, fs);
    auto left = pinkNoise (2048, 0.01f, 9);
    for (const double hz : { 1000.0, 2000.0, 3000.0 })
        addSine (left, hz, 0.2, fs);
    // 7100 Hz is 3.55 times 2000 Hz, a strong peak that does not belong to the series.
    addSine (left, 7100.0, 0.2, fs);
    std::copy (left.begin(), left.end(), eq->analyzer.frame[0].begin());
    Eq::FrameResult result;
    eq->analyseFrame (result);
    // Both scores look at the peaks of the frame just analysed, so analyseFrame has to come first.
    EXPECT_GE (eq->harmonicity (2000.0f), 0.5f);
    EXPECT_GT (eq->harmonicSeriesScore (2000.0f), 0.5f); // its half and its 3/2 are peaks
    // A frequency of zero has no related peaks and must give a plain 0, not a NaN.
    EXPECT_EQ (eq->harmonicSeriesScore (0.0f), 0.0f);
}
} // namespace

} // namespace spectral_dynamic_eq_analysis_test
