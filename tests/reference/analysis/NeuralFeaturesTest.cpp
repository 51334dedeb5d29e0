// The beat network's input features (against torchaudio's mel spectrogram), the frame helper's
// mirroring, the chunk schedule and the stitching of chunked inference.

#include "reference/analysis/FrameSpectrum.h"
#include "reference/analysis/NeuralFeatures.h"

#include "tests/reference/analysis/AnalysisTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace se::bar
{
void PrintTo (const ChunkSpan& c, std::ostream* out)
{
    *out << "{" << c.start << ", " << c.clampedStart << ", " << c.length << ", " << c.leftPad << ", " << c.rightPad << "}";
}
} // namespace se::bar

namespace neural_features_test
{

namespace
{
using se::bar::ChunkSpan;
using se::inference::Error;
using se::inference::ErrorCode;
using t2test::analysis::StubModel;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

std::string failure (const std::function<void()>& run, ErrorCode expectedCode)
{
    try
    {
        run();
    }
    catch (const Error& e)
    {
        EXPECT_EQ (e.code, expectedCode) << e.what();
        return e.what();
    }
    return "no error";
}

TEST (NeuralFeatures, OneRowPer441SamplesAndOneMore)
{
    EXPECT_EQ (se::bar::neuralFeatures (std::vector<float> (441, 0.1f), {}).rows, 2u);
    EXPECT_EQ (se::bar::neuralFeatures (std::vector<float> (440, 0.1f), {}).rows, 1u);
    const auto features = se::bar::neuralFeatures (std::vector<float> (44100, 0.0f), {});
    EXPECT_EQ (features.rows, 101u);
    EXPECT_EQ (features.cols, 128u);
    EXPECT_EQ (features.data.size(), 101u * 128u);
}

TEST (NeuralFeatures, RejectsEmptyAndNonFiniteSignals)
{
    EXPECT_EQ (failure ([] { (void) se::bar::neuralFeatures ({}, {}); }, ErrorCode::invalidInput),
               "Feature extraction requires nonempty PCM");
    std::vector<float> signal (1000, 0.0f);
    signal[500] = std::numeric_limits<float>::infinity();
    EXPECT_EQ (failure ([&] { (void) se::bar::neuralFeatures (signal, {}); }, ErrorCode::invalidInput),
               "PCM contains a nonfinite sample");
    signal[500] = 3.0e38f;
    signal[501] = -3.0e38f;
    signal[502] = 3.0e38f;
    EXPECT_EQ (failure ([&] { (void) se::bar::neuralFeatures (signal, {}); }, ErrorCode::invalidInput),
               "PCM exceeds FFT numerical range");
}

TEST (FrameSpectrum, MirrorsShortSignalsPeriodically)
{
    using se::bar::detail::FrameSpectrum;
    // A one-sample signal: every position reads it.
    for (const std::int64_t i : { -512, -1, 0, 1, 511 })
        EXPECT_EQ (FrameSpectrum::mirroredIndex (i, 1), 0);
    // Five samples, period 8: ... 3 2 1 | 0 1 2 3 4 | 3 2 1 0 1 2 ...
    const std::int64_t expected[] { 3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0, 1 };
    for (std::int64_t i = -3; i <= 9; ++i)
        EXPECT_EQ (FrameSpectrum::mirroredIndex (i, 5), expected[i + 3]) << i;
    EXPECT_EQ (FrameSpectrum::mirroredIndex (-512, 5), 0);
    EXPECT_EQ (FrameSpectrum::mirroredIndex (-513, 5), 1);

    // The spectrum of a one-sample signal is the window's, scaled by that sample: its DC bin is
    // the sample times the window's sum (N / 2).
    FrameSpectrum spectrum (1024);
    const float one = 0.5f;
    spectrum.compute (&one, 1, 0);
    EXPECT_NEAR (spectrum.magnitudes()[0], 0.5 * 512.0, 1e-3);
    EXPECT_NEAR (spectrum.magnitudes()[1], 0.5 * 256.0, 1e-3);
    EXPECT_NEAR (spectrum.magnitudes()[2], 0.0, 1e-3);

    // Five samples: the frame around sample 0 equals the frame of the explicitly mirrored signal.
    const float five[5] { 0.1f, -0.4f, 0.9f, 0.3f, -0.7f };
    std::vector<float> unrolled (2048);
    for (std::int64_t i = 0; i < 2048; ++i)
        unrolled[static_cast<std::size_t> (i)] = five[FrameSpectrum::mirroredIndex (i - 1024, 5)];
    FrameSpectrum a (1024), b (1024);
    a.compute (five, 5, 0);
    b.compute (unrolled.data(), 2048, 1024);
    for (std::size_t k = 0; k <= 512; ++k)
        ASSERT_EQ (a.magnitudes()[k], b.magnitudes()[k]) << k;
}

TEST (FrameSpectrum, PeriodicHannWindow)
{
    se::bar::detail::FrameSpectrum spectrum (1024);
    const auto& w = spectrum.window();
    ASSERT_EQ (w.size(), 1024u);
    EXPECT_EQ (w[0], 0.0f);
    EXPECT_EQ (w[512], 1.0f);
    EXPECT_EQ (w[256], 0.5f);
    EXPECT_EQ (w[1], w[1023]); // periodic: symmetric about 512, not about 511.5
    EXPECT_EQ (w[100], static_cast<float> (0.5 - 0.5 * std::cos (2.0 * std::numbers::pi * 100.0 / 1024.0)));
}

TEST (MelFilterbank, SlaneyTrianglesBetween30HzAnd11kHz)
{
    const auto filters = se::bar::detail::melFilterbank (30.0, 11000.0, 1024, false);
    ASSERT_EQ (filters.size(), 128u);
    for (const auto& filter : filters)
    {
        ASSERT_FALSE (filter.empty());
        for (std::size_t i = 0; i < filter.size(); ++i)
        {
            EXPECT_GT (filter[i].second, 0.0f);
            EXPECT_LE (filter[i].second, 1.0f);
            EXPECT_LE (filter[i].first, 512);
            if (i > 0)
            {
                EXPECT_GT (filter[i].first, filter[i - 1].first);
            }
        }
    }
    // Below 1 kHz the scale is linear (3 mel per 200 Hz), above it 27 mel per factor 6.4: the
    // lowest band starts at 30 Hz (bin 1 at 21.5 Hz has no weight, bin 2 at 43.1 Hz has), the
    // highest ends at 11 kHz (bin 510 at 10,982 Hz has a weight, bin 511 none).
    EXPECT_EQ (filters.front().front().first, 2);
    EXPECT_EQ (filters.back().back().first, 510);

    // Area normalisation scales each triangle by 2 / its width.
    const auto normalised = se::bar::detail::melFilterbank (30.0, 11000.0, 1024, true);
    EXPECT_LT (normalised.back().front().second, filters.back().front().second);
}

// torchaudio's mel spectrogram with the same definition: Slaney scale without filter
// normalisation, magnitudes (power 1) of periodic-Hann frames with centred reflect padding,
// divided by sqrt (1024), then log1p (1000 x). For each pair of arguments it reads float32
// samples from the first file and writes the frames x 128 features as float32 to the second.
const char* const torchReference = R"(
import sys
import numpy as np
import torch
import torchaudio
torch.set_num_threads(1)
mel = torchaudio.transforms.MelSpectrogram(sample_rate=22050, n_fft=1024, hop_length=441, f_min=30.0,
    f_max=11000.0, n_mels=128, window_fn=torch.hann_window, power=1.0, center=True, pad_mode='reflect',
    norm=None, mel_scale='slaney')
for source, target in zip(sys.argv[1::2], sys.argv[2::2]):
    x = torch.from_numpy(np.fromfile(source, dtype=np.float32))
    features = torch.log1p(1000.0 * (mel(x) / 32.0))
    features.T.contiguous().numpy().astype(np.float32).tofile(target)
)";

/** torchaudio's features of each signal (empty when the reference could not run). */
std::vector<std::vector<float>> torchFeatures (const std::vector<const std::vector<float>*>& signals)
{
    t2test::TemporaryFolder folder;
    juce::StringArray command { "/usr/bin/python3", "-c", torchReference };
    for (std::size_t s = 0; s < signals.size(); ++s)
    {
        const auto in = folder.path() / ("signal" + std::to_string (s) + ".f32");
        std::ofstream file (in, std::ios::binary);
        file.write (reinterpret_cast<const char*> (signals[s]->data()),
                    static_cast<std::streamsize> (signals[s]->size() * sizeof (float)));
        command.add (juce::String (in.string()));
        command.add (juce::String ((folder.path() / ("features" + std::to_string (s) + ".f32")).string()));
    }
    std::vector<std::vector<float>> results (signals.size());
    juce::ChildProcess python;
    if (! python.start (command))
        return results;
    const auto messages = python.readAllProcessOutput();
    python.waitForProcessToFinish (120000);
    if (python.getExitCode() != 0)
    {
        ADD_FAILURE() << messages;
        return results;
    }
    for (std::size_t s = 0; s < signals.size(); ++s)
    {
        std::ifstream file (folder.path() / ("features" + std::to_string (s) + ".f32"), std::ios::binary | std::ios::ate);
        auto& features = results[s];
        features.resize (static_cast<std::size_t> (file.tellg()) / sizeof (float));
        file.seekg (0);
        file.read (reinterpret_cast<char*> (features.data()), static_cast<std::streamsize> (features.size() * sizeof (float)));
    }
    return results;
}

TEST (NeuralFeatures, EqualTorchaudiosMelSpectrogram)
{
    std::mt19937 random (72);
    std::uniform_real_distribution<float> uniform (-0.5f, 0.5f);
    std::vector<float> noise (22050 * 3 + 123);
    for (auto& v : noise)
        v = uniform (random);
    // Two tones over a faint noise floor. Without the floor the bands far from the tones would
    // hold only the window's rounding leakage, some 1e-7 of the tones' magnitude, which
    // log1p (1000 x) lifts to the size of the tolerance: a float window computed in double and
    // one computed in float (torch's) then differ there by more than the definition does.
    std::vector<float> tone (22050 * 2 + 300);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float> (0.6 * std::sin (2.0 * std::numbers::pi * 440.0 * static_cast<double> (i) / 22050.0)
                                      + 0.05 * std::sin (2.0 * std::numbers::pi * 5123.0 * static_cast<double> (i) / 22050.0)
                                      + 0.02 * uniform (random));

    const auto references = torchFeatures ({ &noise, &tone });
    for (std::size_t s = 0; s < 2; ++s)
    {
        const auto* signal = s == 0 ? &noise : &tone;
        const auto ours = se::bar::neuralFeatures (*signal, {});
        const auto& reference = references[s];
        ASSERT_EQ (reference.size(), ours.data.size()) << "/usr/bin/python3 with torchaudio is needed (scripts/install-deps)";
        double worst = 0.0;
        for (std::size_t i = 0; i < reference.size(); ++i)
            worst = std::max (worst, std::abs (static_cast<double> (ours.data[i]) - reference[i]));
        EXPECT_LT (worst, 1e-4) << (signal == &noise ? "noise" : "tones");
    }
}

TEST (NeuralFeatures, ReportsEvery32Rows)
{
    std::vector<double> fractions;
    (void) se::bar::neuralFeatures (std::vector<float> (441 * 99, 0.2f), [&] (const char* stage, double fraction) {
        EXPECT_STREQ (stage, "neural_features");
        fractions.push_back (fraction);
        return true;
    });
    // 100 rows: 0 first, then rows 0, 32, 64 and 96, then 1.
    EXPECT_EQ (fractions, (std::vector<double> { 0.0, 0.0, 0.32, 0.64, 0.96, 1.0 }));
}

TEST (ChunkSchedule, CoversShortAndLongSequences)
{
    EXPECT_TRUE (se::bar::scheduleChunks (0).empty());
    EXPECT_EQ (se::bar::scheduleChunks (1), (std::vector<ChunkSpan> { { -6, 0, 1, 6, 6 } }));
    EXPECT_EQ (se::bar::scheduleChunks (1488), (std::vector<ChunkSpan> { { -6, 0, 1488, 6, 6 } }));
    EXPECT_EQ (se::bar::scheduleChunks (1489), (std::vector<ChunkSpan> { { -6, 0, 1489, 6, 5 }, { -5, 0, 1489, 5, 6 } }));
    std::vector<std::int64_t> starts;
    for (const auto& chunk : se::bar::scheduleChunks (3000))
        starts.push_back (chunk.start);
    EXPECT_EQ (starts, (std::vector<std::int64_t> { -6, 1482, 1506 }));
    EXPECT_EQ (failure ([] { (void) se::bar::scheduleChunks (std::uint64_t { 1 } << 63); }, ErrorCode::resourceLimit),
               "Feature sequence is too large");
}

/** A features matrix whose rows differ, grown one row at a time. */
void appendRow (se::bar::Matrix& features)
{
    const auto r = features.rows++;
    for (std::uint64_t c = 0; c < 128; ++c)
        features.data.push_back (static_cast<float> ((r * 131 + c * 17) % 1009) * 0.01f - 3.0f);
}

void expectStitchedEqualsWhole (const se::bar::Matrix& features)
{
    StubModel model;
    const auto logits = se::bar::inferTrack (model, features, {});
    ASSERT_EQ (logits.beat.size(), features.rows);
    ASSERT_EQ (logits.downbeat.size(), features.rows);
    for (std::uint64_t r = 0; r < features.rows; ++r)
    {
        const float* row = features.data.data() + r * 128;
        ASSERT_EQ (logits.beat[r], t2test::analysis::stubBeat (row)) << features.rows << " frames, frame " << r;
        ASSERT_EQ (logits.downbeat[r], t2test::analysis::stubDownbeat (row)) << features.rows << " frames, frame " << r;
    }
}

TEST (ChunkedInference, StitchedLogitsEqualTheModelOnTheWholeMatrix)
{
    // Every length up to 5000 (every 37th, and the chunk boundaries, under the sanitizers).
    se::bar::Matrix features;
    features.cols = 128;
    for (std::uint64_t n = 1; n <= 5000; ++n)
    {
        appendRow (features);
        const std::uint64_t m = n % 1488;
        if (! sanitized || n % 37 == 0 || m <= 2 || m >= 1486)
            expectStitchedEqualsWhole (features);
        if (testing::Test::HasFatalFailure())
            return;
    }
    for (const std::uint64_t n : { 10001u, 10417u, 11904u, 11905u })
    {
        while (features.rows < n)
            appendRow (features);
        expectStitchedEqualsWhole (features);
    }
}

TEST (ChunkedInference, ChecksTheFeaturesAndTheModelsAnswers)
{
    auto features = se::bar::detail::zeroMatrix (1500, 128);
    StubModel model;
    EXPECT_EQ (model.calls, 0);

    se::bar::Matrix wrongShape = features;
    wrongShape.cols = 127;
    EXPECT_EQ (failure ([&] { (void) se::bar::inferTrack (model, wrongShape, {}); }, ErrorCode::invalidInput),
               "Neural features must be contiguous [frames,128]");
    wrongShape = features;
    wrongShape.data.pop_back();
    EXPECT_EQ (failure ([&] { (void) se::bar::inferTrack (model, wrongShape, {}); }, ErrorCode::invalidInput),
               "Neural features must be contiguous [frames,128]");
    se::bar::Matrix withNan = features;
    withNan.data[777] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ (failure ([&] { (void) se::bar::inferTrack (model, withNan, {}); }, ErrorCode::invalidInput),
               "Neural features contain nonfinite values");
    EXPECT_EQ (model.calls, 0);

    // 1488 frames make one chunk of 1500: a model that answers 1499 values is wrong.
    features = se::bar::detail::zeroMatrix (1488, 128);
    model.shortBy = 1;
    EXPECT_EQ (failure ([&] { (void) se::bar::inferTrack (model, features, {}); }, ErrorCode::invalidModel),
               "Model returned an incorrect logit shape");
    model.shortBy = 0;
    model.poisonFrame = 700;
    EXPECT_EQ (failure ([&] { (void) se::bar::inferTrack (model, features, {}); }, ErrorCode::invalidModel),
               "Model returned nonfinite logits");
    // A non-finite logit in a chunk's border is never used.
    model.poisonFrame = 3;
    EXPECT_NO_THROW ((void) se::bar::inferTrack (model, features, {}));
}

TEST (ChunkedInference, ForwardsTheModelsProgressOnlyWhenTheCallerListens)
{
    const auto features = se::bar::detail::zeroMatrix (3000, 128);
    StubModel model;
    (void) se::bar::inferTrack (model, features, {});
    EXPECT_EQ (model.calls, 3);
    EXPECT_FALSE (model.receivedCallback);

    std::vector<std::pair<std::string, double>> reports;
    (void) se::bar::inferTrack (model, features, [&] (const char* stage, double fraction) {
        reports.emplace_back (stage, fraction);
        return true;
    });
    EXPECT_TRUE (model.receivedCallback);
    // Per chunk: the chunk's own report, then the model's 0 and 1 as fractions of its share.
    const std::vector<std::pair<std::string, double>> expected {
        { "inference", 0.0 },       { "inference", 0.0 },       { "inference", 1.0 / 3.0 }, { "inference", 1.0 / 3.0 },
        { "inference", 1.0 / 3.0 }, { "inference", 2.0 / 3.0 }, { "inference", 2.0 / 3.0 }, { "inference", 2.0 / 3.0 },
        { "inference", 1.0 },       { "inference", 1.0 },
    };
    EXPECT_EQ (reports, expected);
}
} // namespace

} // namespace neural_features_test
