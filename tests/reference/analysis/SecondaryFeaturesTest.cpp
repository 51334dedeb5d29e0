// The secondary features: their frame count, silence, the chroma of a tone, the pitch-class
// range, the onset envelope's delay, progress, and all three families against a float64 numpy
// model of the same definitions.

#include "reference/analysis/SecondaryFeatures.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace secondary_features_test
{

namespace
{
using se::inference::Error;
using se::inference::ErrorCode;

// Uniform noise between -amplitude and amplitude. The seed fixes the sequence, so a repeated call
// with the same arguments gives the same signal.
std::vector<float> noise (std::size_t samples, float amplitude, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-amplitude, amplitude);
    std::vector<float> signal (samples);
    for (auto& v : signal)
        v = uniform (random);
    return signal;
}

// Checks that the three matrices and the envelope agree on one row count, and that each data
// vector holds exactly rows times columns values, which the row-by-row indexing in the tests below
// relies on.
void expectRows (const se::bar::SecondaryFeatures& f, std::uint64_t rows)
{
    EXPECT_EQ (f.mfcc.rows, rows);
    EXPECT_EQ (f.mfcc.cols, 13u);
    EXPECT_EQ (f.chroma.rows, rows);
    EXPECT_EQ (f.chroma.cols, 12u);
    EXPECT_EQ (f.melDb.rows, rows);
    EXPECT_EQ (f.melDb.cols, 128u);
    EXPECT_EQ (f.mfcc.data.size(), rows * 13);
    EXPECT_EQ (f.chroma.data.size(), rows * 12);
    EXPECT_EQ (f.melDb.data.size(), rows * 128);
    EXPECT_EQ (f.onsetStrength.size(), rows);
}

// The count is samples / 512 rounded down, plus 1: 511 gives 1, 512 gives 2, and 22050 gives 43 +
// 1 = 44. Even a single sample makes a row.
TEST (SecondaryFeatures, HaveOneRowPer512SamplesPlusOne)
{
    expectRows (se::bar::secondaryFeatures (noise (511, 0.3f, 1), {}), 1);
    expectRows (se::bar::secondaryFeatures (noise (512, 0.3f, 1), {}), 2);
    expectRows (se::bar::secondaryFeatures (std::vector<float> (1), {}), 1);
    expectRows (se::bar::secondaryFeatures (noise (22050, 0.3f, 1), {}), 44);
}

TEST (SecondaryFeatures, OfSilenceAreZero)
{
    // Every band power is 0, so every decibel value is -100, the loudest too: 0 after the shift.
    const auto f = se::bar::secondaryFeatures (std::vector<float> (5000), {});
    // The comparison is exact, and it is false for NaN, so a chroma row divided by its own maximum
    // of zero would fail here.
    const auto zero = [] (float v) { return v == 0.0f; };
    EXPECT_TRUE (std::all_of (f.melDb.data.begin(), f.melDb.data.end(), zero));
    EXPECT_TRUE (std::all_of (f.mfcc.data.begin(), f.mfcc.data.end(), zero));
    EXPECT_TRUE (std::all_of (f.chroma.data.begin(), f.chroma.data.end(), zero));
    EXPECT_TRUE (std::all_of (f.onsetStrength.begin(), f.onsetStrength.end(), zero));
}

// Columns are MIDI note numbers modulo 12, so column 0 is C. 440 Hz is note 69, and 69 mod 12 = 9.
TEST (SecondaryFeatures, PutA440ToneInColumnNine)
{
    std::vector<float> tone (22050);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float> (0.5 * std::sin (2.0 * std::numbers::pi * 440.0 * static_cast<double> (i) / 22050.0));
    const auto f = se::bar::secondaryFeatures (tone, {});
    for (std::uint64_t t = 0; t < f.chroma.rows; ++t)
    {
        const float* row = f.chroma.data.data() + t * 12;
        EXPECT_EQ (std::max_element (row, row + 12) - row, 9) << t;
        // Each chroma row is divided by its largest value, so the winning column is exactly 1 and
        // no tolerance is needed. The check covers the first and last rows too, where the frame
        // reaches past the signal.
        EXPECT_EQ (row[9], 1.0f) << t;
    }
}

TEST (SecondaryFeatures, GivePitchClassesFrom32_7To5000Hz)
{
    // The index is an FFT bin, k * 22050 / 2048 Hz or about 10.77 Hz per step, and -1 marks a bin
    // that belongs to no pitch class. For bin 4, 12 * log2(43.07 / 440) + 69 is 28.8, which rounds
    // to 29, and 29 mod 12 = 5.
    const auto table = se::bar::detail::pitchClassTable();
    EXPECT_EQ (table[3], -1);   // 32.3 Hz
    EXPECT_GE (table[4], 0);    // 43.1 Hz
    EXPECT_GE (table[464], 0);  // 4995.7 Hz
    EXPECT_EQ (table[465], -1); // 5006.5 Hz
    EXPECT_EQ (table[0], -1);
    EXPECT_EQ (table[1024], -1);
    EXPECT_EQ (table[41], 9);   // 441.4 Hz: A
    EXPECT_EQ (table[4], 5);    // 43.1 Hz: MIDI 28.8, F
    // Bins 4 to 464 are in range, which makes 461 of the 1025 entries.
    EXPECT_EQ (std::count (table.begin(), table.end(), -1), 1025 - 461);
}

TEST (SecondaryFeatures, DelayTheOnsetEnvelopeByTwoFrames)
{
    // Three frames: no envelope at all.
    const auto three = se::bar::secondaryFeatures (noise (1535, 0.3f, 2), {});
    // 1535 samples are the most that still give three rows (1535 / 512 = 2, plus 1). The first row
    // that can hold a rise is row 3, so the whole envelope stays 0.
    EXPECT_TRUE (std::all_of (three.onsetStrength.begin(), three.onsetStrength.end(), [] (float v) { return v == 0.0f; }));

    // Silence, then noise: row t holds the mean rise from dB row t - 3 to row t - 2.
    std::vector<float> signal (512 * 24, 0.0f);
    const auto burst = noise (512 * 12, 0.3f, 3);
    // The noise covers hops 6 to 17 of 24 and silence follows it, so the signal both rises and
    // falls. The fall must add nothing, because negative differences are clipped to 0.
    std::copy (burst.begin(), burst.end(), signal.begin() + 512 * 6);
    const auto f = se::bar::secondaryFeatures (signal, {});
    ASSERT_EQ (f.melDb.rows, 25u);
    for (std::uint64_t t = 0; t < f.melDb.rows; ++t)
    {
        double expected = 0.0;
        // The guard also keeps the unsigned t - 3 from wrapping around. Row 3 is the first with a
        // value, from dB rows 0 and 1.
        if (t >= 3)
            for (std::uint64_t b = 0; b < 128; ++b)
                expected += std::max (0.0, static_cast<double> (f.melDb.data[(t - 2) * 128 + b])
                                               - static_cast<double> (f.melDb.data[(t - 3) * 128 + b]));
        // The expected value comes from the decibel rows of the same result, so this checks the
        // delay, the clipping and the mean over 128 bands, not the decibels themselves.
        EXPECT_NEAR (f.onsetStrength[t], expected / 128.0, 1e-4) << t;
    }
    // An envelope and decibel rows that were both flat would pass the loop above. This makes sure
    // that the burst really produced a large rise.
    EXPECT_GT (*std::max_element (f.onsetStrength.begin(), f.onsetStrength.end()), 10.0f);
}

// The first pass takes the fraction from 0 to 0.75 and the second from 0.75 to 1, with a report at
// frames 0, 32 and 64 of each.
TEST (SecondaryFeatures, ReportEvery32FramesOfEachPass)
{
    std::vector<double> fractions;
    (void) se::bar::secondaryFeatures (noise (512 * 64, 0.3f, 4), [&] (const char* stage, double fraction) {
        EXPECT_STREQ (stage, "secondary_features");
        fractions.push_back (fraction);
        return true;
    });
    // 512 * 64 samples give 65 frames. The expected fractions are 0, 0, about 0.369, 0.738, 0.75,
    // 0.873, 0.996 and 1, compared exactly and in order.
    const double t = 65.0;
    EXPECT_EQ (fractions, (std::vector<double> { 0.0, 0.0, 0.75 * 32.0 / t, 0.75 * 64.0 / t, 0.75, 0.75 + 0.25 * 32.0 / t,
                                                 0.75 + 0.25 * 64.0 / t, 1.0 }));

    // The callback returns false from 0.5 upwards. The first such report is 0.738, so the run is
    // cancelled in its first pass and must throw rather than return a partial result.
    try
    {
        (void) se::bar::secondaryFeatures (noise (512 * 64, 0.3f, 4), [] (const char*, double f) { return f < 0.5; });
        ADD_FAILURE() << "no cancellation";
    }
    catch (const Error& e)
    {
        EXPECT_EQ (e.code, ErrorCode::cancelled);
    }
}

TEST (SecondaryFeatures, RejectEmptyAndNonFiniteSignals)
{
    struct Case
    {
        std::vector<float> signal;
        ErrorCode code;
        std::string message;
    };
    // The last row holds finite floats close to the largest a float can hold. They pass the check
    // for nonfinite samples and must be refused for their size instead.
    const std::vector<Case> cases {
        { {}, ErrorCode::invalidInput, "Feature extraction requires nonempty PCM" },
        { { 0.0f, std::numeric_limits<float>::quiet_NaN() }, ErrorCode::invalidInput, "PCM contains a nonfinite sample" },
        { { std::numeric_limits<float>::infinity() }, ErrorCode::invalidInput, "PCM contains a nonfinite sample" },
        { { 3.0e38f, -3.0e38f, 3.0e38f }, ErrorCode::invalidInput, "PCM exceeds FFT numerical range" },
    };
    for (const auto& c : cases)
    {
        try
        {
            (void) se::bar::secondaryFeatures (c.signal, {});
            // Reached only when nothing was thrown. The expected message tells which row it was.
            ADD_FAILURE() << c.message;
        }
        catch (const Error& e)
        {
            EXPECT_EQ (e.code, c.code);
            EXPECT_EQ (std::string (e.what()), c.message);
        }
    }
}

// The same definitions in float64 numpy, written from the formulas rather than from our code:
// the Slaney filter bank built from its edges, an STFT with reflect padding, the orthonormal
// DCT-II by Makhoul's FFT algorithm, pitch classes by numpy's half-even rounding. For each pair
// of arguments it reads float32 samples and writes melDb, mfcc, chroma and the envelope as
// float64, one after the other.
const char* const numpyReference = R"(
import sys
import numpy as np
sr, n_fft, hop = 22050.0, 2048, 512
step = np.log(6.4) / 27.0
def to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    return np.where(f < 1000.0, 3.0 * f / 200.0, 15.0 + np.log(np.maximum(f, 1e-300) / 1000.0) / step)
def to_hz(m):
    return np.where(m < 15.0, 200.0 * m / 3.0, 1000.0 * np.exp((m - 15.0) * step))
freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
edges = to_hz(np.linspace(to_mel(0.0), to_mel(11025.0), 130))
rising = (freqs[None, :] - edges[:-2, None]) / (edges[1:-1] - edges[:-2])[:, None]
falling = (edges[2:, None] - freqs[None, :]) / (edges[2:] - edges[1:-1])[:, None]
bank = np.maximum(0.0, np.minimum(rising, falling)) * (2.0 / (edges[2:] - edges[:-2]))[:, None]
window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n_fft) / n_fft)
def dct_ortho(x):
    n = x.shape[-1]
    v = np.concatenate([x[..., ::2], x[..., 1::2][..., ::-1]], axis=-1)
    k = np.arange(n)
    y = 2.0 * np.real(np.fft.fft(v, axis=-1) * np.exp(-1j * np.pi * k / (2 * n)))
    y[..., 0] *= np.sqrt(1.0 / (4 * n))
    y[..., 1:] *= np.sqrt(1.0 / (2 * n))
    return y
used = (freqs >= 32.7) & (freqs <= 5000.0)
classes = np.mod(np.round(12.0 * np.log2(np.where(used, freqs, 440.0) / 440.0) + 69.0).astype(np.int64), 12)
for source, target in zip(sys.argv[1::2], sys.argv[2::2]):
    x = np.fromfile(source, dtype=np.float32).astype(np.float64)
    padded = np.pad(x, n_fft // 2, mode='reflect')
    rows = len(x) // hop + 1
    frames = np.stack([padded[t * hop : t * hop + n_fft] * window for t in range(rows)])
    mag = np.abs(np.fft.rfft(frames, axis=1))
    db = 10.0 * np.log10(np.maximum(1e-10, (mag ** 2) @ bank.T))
    db = np.maximum(-80.0, db - db.max())
    mfcc = dct_ortho(db)[:, :13]
    sums = np.zeros((rows, 12))
    for c in range(12):
        sums[:, c] = mag[:, used & (classes == c)].sum(axis=1)
    chroma = sums / np.maximum(1e-10, sums.max(axis=1, keepdims=True))
    onset = np.zeros(rows)
    if rows > 3:
        onset[3:] = np.maximum(0.0, db[1:-2] - db[:-3]).mean(axis=1)
    np.concatenate([db.ravel(), mfcc.ravel(), chroma.ravel(), onset]).tofile(target)
)";

// The model runs once in a Python process that reads the signals from files and writes one
// reference file per signal. The features are then computed here and compared block by block.
TEST (SecondaryFeatures, EqualAFloat64NumpyModel)
{
    std::vector<std::vector<float>> signals;
    // The 77 samples beyond two seconds leave a length that is no multiple of 512, so the last
    // frames depend on how the end is padded. This signal has 44177 / 512 + 1 = 87 rows.
    signals.push_back (noise (22050 * 2 + 77, 0.4f, 5));
    auto floor = noise (22050 * 3 + 300, 0.02f, 6);
    for (std::size_t i = 0; i < floor.size(); ++i)
    {
        const double t = static_cast<double> (i) / 22050.0;
        // Three tones over quiet noise, each with its own purpose. 261.6 Hz (C) sounds throughout,
        // 1318.5 Hz (E) enters after 1.5 s and so makes an onset, and 7000 Hz lies above the 5000
        // Hz chroma limit, so it shows up in the mel bands but belongs to no pitch class.
        floor[i] += static_cast<float> (0.5 * std::sin (2.0 * std::numbers::pi * 261.6 * t)
                                        + 0.2 * std::sin (2.0 * std::numbers::pi * 1318.5 * t) * (t > 1.5 ? 1.0 : 0.0)
                                        + 0.05 * std::sin (2.0 * std::numbers::pi * 7000.0 * t));
    }
    signals.push_back (std::move (floor));

    t2test::TemporaryFolder folder;
    // The arguments go in as separate strings, so the script needs no quoting for a shell.
    juce::StringArray command { "/usr/bin/python3", "-c", numpyReference };
    for (std::size_t s = 0; s < signals.size(); ++s)
    {
        // The stream closes at the end of each round, so the samples are flushed to disk before
        // Python starts. The script takes its arguments in pairs, so the signal path must be added
        // before its feature path.
        std::ofstream file (folder.path() / ("signal" + std::to_string (s) + ".f32"), std::ios::binary);
        file.write (reinterpret_cast<const char*> (signals[s].data()), static_cast<std::streamsize> (signals[s].size() * sizeof (float)));
        command.add (juce::String ((folder.path() / ("signal" + std::to_string (s) + ".f32")).string()));
        command.add (juce::String ((folder.path() / ("features" + std::to_string (s) + ".f64")).string()));
    }
    juce::ChildProcess python;
    ASSERT_TRUE (python.start (command));
    // The output is read to its end before the wait, since a child that fills its pipe blocks
    // until someone reads. The text also explains a failure, such as an import error.
    const auto messages = python.readAllProcessOutput();
    python.waitForProcessToFinish (120000);
    ASSERT_EQ (python.getExitCode(), 0u) << messages << "\n/usr/bin/python3 with numpy is needed (scripts/install-deps)";

    for (std::size_t s = 0; s < signals.size(); ++s)
    {
        const auto ours = se::bar::secondaryFeatures (signals[s], {});
        const std::size_t rows = ours.melDb.rows;
        std::ifstream file (folder.path() / ("features" + std::to_string (s) + ".f64"), std::ios::binary);
        // Each row has 154 values, but the file is ordered by family and not by row: all decibels,
        // then all MFCCs from rows * 128, chroma from rows * 141 and the envelope from rows * 153.
        std::vector<double> reference (rows * (128 + 13 + 12 + 1));
        file.read (reinterpret_cast<char*> (reference.data()), static_cast<std::streamsize> (reference.size() * sizeof (double)));
        // A file shorter than our own row count demands sets the fail bit, so too few rows in the
        // model end the test before any comparison.
        ASSERT_TRUE (file) << s;

        // The largest absolute difference between one family and its block of the reference, which
        // starts at offset.
        const auto worst = [&] (const std::vector<float>& values, std::size_t offset) {
            double w = 0.0;
            for (std::size_t i = 0; i < values.size(); ++i)
                w = std::max (w, std::abs (static_cast<double> (values[i]) - reference[offset + i]));
            return w;
        };
        EXPECT_LT (worst (ours.melDb.data, 0), 1e-3) << s;
        EXPECT_LT (worst (ours.mfcc.data, rows * 128), 1e-3) << s;
        // Chroma lies between 0 and 1, so its bound is tighter than for the others, whose values
        // are on a decibel scale reaching down to -80.
        EXPECT_LT (worst (ours.chroma.data, rows * 141), 1e-5) << s;
        EXPECT_LT (worst (ours.onsetStrength, rows * 153), 1e-3) << s;
    }
}
} // namespace

} // namespace secondary_features_test
