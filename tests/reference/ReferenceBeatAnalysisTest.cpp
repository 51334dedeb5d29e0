// The reference object's beat analysis job end to end: a generated 4/4 click track through the
// real analysis with a stub network that hears the clicks in its features.

#include "reference/ReferenceBeatAnalysis.h"

#include "reference/analysis/BeatAnalysis.h"
#include "reference/analysis/BeatBackendLayer.h"
#include "tests/reference/ReferenceTestSupport.h"
#include "tests/reference/analysis/AnalysisTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace reference_beat_analysis_test
{

namespace
{
using Tessel2::ReferenceAudio;
using t2test::reference::FakeReader;
using t2test::reference::makeReference;
using t2test::reference::text;
using t2test::reference::waitForStatus;
using se::inference::Error;
using se::inference::ErrorCode;

// The generated tracks, the fake reader and the reference object share this rate, so sample
// positions and seconds convert by one factor throughout.
constexpr double rate = 22050.0;

/** A 4/4 click track at 120 BPM: beat 1 a loud low click with a sharp attack, beat 3 a bright
    one, beats 2 and 4 plain; the click pitch drifts up by half over the track; noise at -60 dB. */
std::shared_ptr<std::vector<float>> clickTrack (double seconds, double firstBeat = 0.26)
{
    // Beat n starts at firstBeat + 0.5 n seconds, so beat 1 of bar k falls at 0.26 + 2 k. Sixty
    // seconds hold 120 clicks, the last at 59.76 s, and 30 of them are loud.
    auto samples = std::make_shared<std::vector<float>> (static_cast<std::size_t> (seconds * rate));
    // The fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random (17);
    std::normal_distribution<float> noise (0.0f, 0.001f);
    for (float& v : *samples)
        v = noise (random);
    for (int beat = 0;; ++beat)
    {
        const double at = firstBeat + 0.5 * beat;
        const auto start = static_cast<std::size_t> (at * rate);
        // Stops before a click that would not fit completely. A click is 1500 samples or 68 ms
        // long, by which time its 15 ms decay has brought it down to about 1 %, so cutting it
        // there adds no audible edge.
        if (start + 1500 >= samples->size())
            break;
        const double drift = 1.0 + 0.5 * at / seconds;
        const int position = beat % 4;
        const double frequency = (position == 0 ? 150.0 : position == 2 ? 2500.0 : 800.0) * drift;
        const double amplitude = position == 0 ? 0.9 : 0.15;
        // A sine starts from zero, so without this single added sample the loud click would have
        // no abrupt onset.
        if (position == 0)
            (*samples)[start] += 0.9f; // the loud click's broadband attack
        for (std::size_t j = 0; j < 1500; ++j)
        {
            const double t = static_cast<double> (j) / rate;
            (*samples)[start + j] += static_cast<float> (amplitude * std::exp (-t / 0.015) * std::sin (2.0 * std::numbers::pi * frequency * t));
        }
    }
    return samples;
}

/** A network whose logits grow with the frame's mean log-mel value: beats above the middle of
    the chunk's range, downbeats near its top. */
class LoudnessModel : public se::bar::IBeatLogitModel
{
public:
    [[nodiscard]] const char* identity() const override { return "loudness stub"; }
    [[nodiscard]] std::uint64_t workingMemoryBytes (std::uint64_t) const override { return 0; }
    // Reads the features as rows of 128 values, one row per frame, and averages each row. The
    // averages are then scaled to 0..1 between the quietest and the loudest frame of this call, so
    // it takes at least one frame.
    [[nodiscard]] se::bar::Logits infer (const float* features, std::uint64_t frames,
                                         const se::bar::ProgressCallback& progress) const override
    {
        if (onInfer)
            onInfer();
        se::bar::detail::reportProgress (progress, "model", 0.0);
        std::vector<float> means (frames);
        for (std::uint64_t f = 0; f < frames; ++f)
        {
            float sum = 0.0f;
            for (int b = 0; b < 128; ++b)
                sum += features[f * 128 + static_cast<std::uint64_t> (b)];
            means[f] = sum / 128.0f;
        }
        const auto [lo, hi] = std::minmax_element (means.begin(), means.end());
        // The floor keeps the division finite when all frames are equally loud. Then x is 0
        // throughout and the logits are -15 and -25.5: no beat at all, instead of NaN.
        const float range = std::max (*hi - *lo, 1e-6f);
        se::bar::Logits logits;
        for (const float m : means)
        {
            const float x = (m - *lo) / range;
            logits.beat.push_back (30.0f * (x - 0.5f));
            // The higher offset sets loud clicks apart from plain ones. At x = 0.7 the beat logit
            // is 6 and the downbeat logit -4.5; at x = 1 they are 15 and 4.5.
            logits.downbeat.push_back (30.0f * (x - 0.85f));
        }
        se::bar::detail::reportProgress (progress, "model", 1.0);
        return logits;
    }

    std::function<void()> onInfer; // called first in every infer (tests hold the analysis there)
};

struct World
{
    explicit World (Tessel2::ModelEnsure ensure = {})
    {
        se::bar::BeatBackendLayer layer;
        // Fixing the choice to the CPU makes the test independent of the machine it runs on.
        layer.automaticBackend = [] { return se::bar::BeatBackend::cpu; };
        layer.makeModel = [this] (se::bar::BeatBackend) -> std::unique_ptr<se::bar::IBeatLogitModel> {
            auto model = std::make_unique<LoudnessModel>();
            model->onInfer = [this] {
                // The exchange reads and clears the flag in one step, so one inference is held for
                // each time a test sets it; later ones, such as that of a second load, run
                // through. The wait for release ends after 20 s, so a failed test cannot hang
                // here.
                if (holdFirstInference.exchange (false))
                {
                    inferenceEntered->open();
                    (void) inferenceRelease->waitOpen (std::chrono::seconds (20));
                }
            };
            return model;
        };
        backends = std::make_unique<t2test::analysis::ScopedBackendLayer> (std::move (layer));
        // Used unless a test brings its own lookup. It counts its calls and returns a path that
        // need not exist, because the stub network loads nothing.
        if (! ensure)
            ensure = [this] (se::inference::models::Model model, const se::inference::models::KeepGoing&) {
                ++ensured;
                EXPECT_EQ (model, se::inference::models::Model::beatThis);
                return std::string ("/nowhere/beat-model");
            };
        ReferenceAudio::Options options;
        options.analysis = Tessel2::makeBeatAnalysisJob (std::move (ensure));
        options.randomSeed = 99;
        options.openReader = [this] (const std::string& path) -> std::unique_ptr<ReferenceAudio::DecodeReader> {
            // The end of the file name picks the track: "few.wav" is 5 s long, "short.wav" 30 s,
            // and any other name gets the 60 s one. The reader's lambda holds a share of the
            // samples and gives both channels the same signal.
            const auto samples = path.ends_with ("few.wav") ? fewClicks : path.ends_with ("short.wav") ? shortTrack : track;
            return std::make_unique<FakeReader> (2, static_cast<std::int64_t> (samples->size()), rate,
                                                 [samples] (int, std::int64_t f) { return (*samples)[static_cast<std::size_t> (f)]; });
        };
        reference = makeReference (std::move (options), rate);
    }

    ~World()
    {
        // The gate opens first, so an analysis still held in the stub can move on; otherwise,
        // destroying the reference might have to wait for it. The reset then happens while the
        // members its callbacks use still exist.
        inferenceRelease->open();
        reference.reset();
    }

    /** Loads a (placeholder) file that the reader serves from `track` or, for "few.wav", from
        `fewClicks`. */
    void load (const std::string& name, bool restoreSelection = false)
    {
        const auto file = files.path (name);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete on disk before the load begins.
        std::ofstream (file) << "placeholder";
        reference->loadFile (juce::File (file.string()), restoreSelection);
    }

    t2test::reference::AudioFiles files;
    // Set by a test before its load. `inferenceEntered` then reports that the analysis has reached
    // the network, and `inferenceRelease` lets it continue.
    std::atomic<bool> holdFirstInference { false };
    std::shared_ptr<t2test::Gate> inferenceEntered = std::make_shared<t2test::Gate>();
    std::shared_ptr<t2test::Gate> inferenceRelease = std::make_shared<t2test::Gate>();

    std::shared_ptr<std::vector<float>> track = clickTrack (60.0);
    // Holds ten clicks, from 0.26 to 4.76 s, of which three are loud.
    std::shared_ptr<std::vector<float>> fewClicks = clickTrack (5.0);
    std::shared_ptr<std::vector<float>> shortTrack = clickTrack (30.0);
    std::atomic<int> ensured { 0 };
    std::unique_ptr<t2test::analysis::ScopedBackendLayer> backends;
    std::unique_ptr<ReferenceAudio> reference;
};

std::vector<double> numbers (const Miro::Json::Value& status, const char* key)
{
    std::vector<double> values;
    for (const auto& v : status.at (key).asArray())
        values.push_back (v.asDouble());
    return values;
}

// True once the load has come to an end, good or bad. A failed beat analysis still leaves the
// status at "ready" with a message in "error", so tests for that look at both fields.
bool settled (const Miro::Json::Value& status)
{
    const auto s = text (status, "status");
    return s == "ready" || s == "error" || s == "missing";
}

TEST (ReferenceBeatAnalysis, PublishesTheGridOfAClickTrackAndLoopsTwoBars)
{
    World world;
    std::vector<std::string> seen;
    world.load ("track.wav");
    const auto status = waitForStatus (*world.reference, [&] (const Miro::Json::Value& s) {
        // The condition runs on each poll, so a status is noted when it differs from the one
        // before.
        if (seen.empty() || seen.back() != text (s, "status"))
            seen.push_back (text (s, "status"));
        return settled (s);
    }, std::chrono::seconds (120));
    ASSERT_EQ (text (status, "status"), "ready");
    EXPECT_EQ (text (status, "error"), "");
    EXPECT_EQ (seen.back(), "ready");
    EXPECT_EQ (world.ensured.load(), 1);

    const auto beats = numbers (status, "beats");
    const auto bars = numbers (status, "bars");
    // The track has 120 clicks and 30 loud ones; both lower limits leave room for a few missed
    // near the ends.
    ASSERT_GT (beats.size(), 100u);
    for (std::size_t i = 1; i < beats.size(); ++i)
        EXPECT_NEAR (beats[i] - beats[i - 1], 0.5, 0.02) << i;
    for (const double b : beats)
        EXPECT_LE (b, 60.0);
    ASSERT_GT (bars.size(), 20u);
    for (const double bar : bars)
    {
        // The loud clicks start at 0.26 + 2 k s.
        const double k = std::round ((bar - 0.26) / 2.0);
        // k is the nearest loud click. A bar at 4.27 gives k = round (2.005) = 2 and is compared
        // with 4.26, so a line on a plain beat would miss by at least 0.5 s.
        EXPECT_NEAR (bar, 0.26 + 2.0 * k, 0.03) << bar;
    }
    EXPECT_EQ (numbers (status, "refinedBars"), bars);

    const auto* loop = t2test::reference::waitForCurrentLoop (*world.reference);
    ASSERT_NE (loop, nullptr);
    const auto [start, end] = world.reference->getSelection();
    EXPECT_NEAR (end - start, 4.0, 0.05);
    // The comparison is exact: the loop has to start on a published bar line, not merely near one.
    EXPECT_TRUE (std::find (bars.begin(), bars.end(), start) != bars.end()) << start;
    // The loop lies in the middle half of the file, 15 to 45 s. As it is 4 s long, its start can
    // be 41 s at the latest.
    EXPECT_GE (start, 0.25 * 60.0);
    EXPECT_LE (start, 0.75 * 60.0 - 4.0);
}

TEST (ReferenceBeatAnalysis, TooFewBeatsLeaveTheTimeBasedLoop)
{
    World world;
    world.load ("few.wav");
    const auto status = waitForStatus (*world.reference, [] (const Miro::Json::Value& s) {
        return settled (s) && text (s, "error") != "";
    }, std::chrono::seconds (60));
    EXPECT_EQ (text (status, "status"), "ready");
    EXPECT_EQ (text (status, "error"), "No reliable beat grid; select a loop freely.");
    EXPECT_TRUE (numbers (status, "beats").empty());
    EXPECT_TRUE (numbers (status, "bars").empty());
}

// The error thrown by the model lookup must reach the status with its text intact behind a prefix,
// while the file itself stays usable: "ready", without a grid.
TEST (ReferenceBeatAnalysis, AFailingEnsureIsABeatDetectionError)
{
    World world ([] (se::inference::models::Model, const se::inference::models::KeepGoing&) -> std::string {
        throw Error (ErrorCode::modelUnavailable, "Model cache: invalid model hash");
    });
    world.load ("track.wav");
    const auto status = waitForStatus (*world.reference, [] (const Miro::Json::Value& s) {
        return settled (s) && text (s, "error") != "";
    });
    EXPECT_EQ (text (status, "status"), "ready");
    EXPECT_EQ (text (status, "error"), "Beat detection: Model cache: invalid model hash");
    EXPECT_TRUE (numbers (status, "beats").empty());
}
// Runs the detection directly on the mono samples, without the reference object. If this fails as
// well, the fault lies in the track, the stub or the detection rather than in the job around them.
TEST (ReferenceBeatAnalysis, TheClickTrackHasFourBeatsABarFromTheLoudClick)
{
    const auto track = clickTrack (60.0);
    const LoudnessModel model;
    se::bar::Options options;
    const auto result = se::bar::detectPcm (model, track->data(), track->size(), 1, rate, options, {});
    EXPECT_EQ (result.meter.meter, 4) << result.meter.agreement << "; " << result.meter.decision;
    EXPECT_EQ (result.meter.unsnappedMeter, 4);
    // Lags 1 to 3 lie below lag 4 in every family.
    for (const auto& curve : result.meter.lagCurves)
        for (int lag = 1; lag <= 3; ++lag)
            EXPECT_LT (curve[static_cast<std::size_t> (lag - 1)], curve[3]) << lag;
    // The first click is a loud one, so bars are counted from the first beat.
    EXPECT_EQ (result.phase.phase, 0);
    ASSERT_FALSE (result.barLines.times.empty());
    EXPECT_NEAR (result.barLines.times[0], 0.26, 0.02);
    EXPECT_NEAR (result.barLines.medianBarSeconds, 2.0, 0.02);
}
TEST (ReferenceBeatAnalysis, ASecondLoadStopsTheFirstAnalysis)
{
    World world;
    world.holdFirstInference = true;
    world.load ("track.wav");
    // Waits until the first analysis is inside the network, so the second load really interrupts
    // one in progress.
    ASSERT_TRUE (world.inferenceEntered->waitOpen (std::chrono::seconds (20)));
    world.load ("short.wav");
    world.inferenceRelease->open();
    const auto status = waitForStatus (*world.reference, [] (const Miro::Json::Value& s) {
        return settled (s) && ! s.at ("beats").asArray().empty();
    }, std::chrono::seconds (60));
    EXPECT_EQ (text (status, "error"), "");
    const auto beats = numbers (status, "beats");
    ASSERT_FALSE (beats.empty());
    // The first file's grid would run on to 59.76 s, so a late result from it would show here.
    EXPECT_LE (beats.back(), 30.0); // the second, 30 s file's grid
    EXPECT_DOUBLE_EQ (status.at ("duration").asDouble(), 30.0);
}

TEST (ReferenceBeatAnalysis, AUserSelectionDuringTheAnalysisIsKept)
{
    World world;
    world.holdFirstInference = true;
    world.load ("track.wav");
    ASSERT_TRUE (world.inferenceEntered->waitOpen (std::chrono::seconds (20)));
    // Three seconds are no whole number of 2 s bars, so a loop chosen by the analysis could not
    // pass for this selection.
    world.reference->select (10.0, 13.0);
    world.inferenceRelease->open();
    const auto status = waitForStatus (*world.reference, [] (const Miro::Json::Value& s) {
        return settled (s) && ! s.at ("bars").asArray().empty();
    }, std::chrono::seconds (60));
    EXPECT_FALSE (numbers (status, "beats").empty());
    EXPECT_EQ (numbers (status, "refinedBars"), numbers (status, "bars"));
    const auto [start, end] = world.reference->getSelection();
    EXPECT_EQ (start, 10.0);
    EXPECT_EQ (end, 13.0);
}

TEST (ReferenceBeatAnalysis, ARestoredSelectionPublishesTheGridButChoosesNoLoop)
{
    World world;
    world.load ("track.wav");
    (void) waitForStatus (*world.reference, [] (const Miro::Json::Value& s) { return settled (s); }, std::chrono::seconds (60));
    // Neither end lies on a bar line at 0.26 + 2 k, so a loop picked from the grid would be seen
    // in the comparison at the end.
    world.reference->select (20.0, 21.5);
    // Set after the first load has settled, so that the hold applies to the reload.
    world.holdFirstInference = true;
    world.load ("track.wav", true);
    ASSERT_TRUE (world.inferenceEntered->waitOpen (std::chrono::seconds (20)));
    // While the new analysis is held, the bars of the first load must already be gone; this also
    // means that the bars awaited below come from the reload.
    EXPECT_TRUE (numbers (t2test::reference::currentStatus (*world.reference), "bars").empty());
    world.inferenceRelease->open();
    const auto status = waitForStatus (*world.reference, [] (const Miro::Json::Value& s) {
        return settled (s) && ! s.at ("bars").asArray().empty();
    }, std::chrono::seconds (60));
    EXPECT_FALSE (numbers (status, "beats").empty());
    const auto [start, end] = world.reference->getSelection();
    EXPECT_EQ (start, 20.0);
    EXPECT_EQ (end, 21.5);
}
} // namespace

} // namespace reference_beat_analysis_test
