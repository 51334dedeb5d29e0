// The entry point's backend choice (through a test backend layer: this platform has no GPU),
// the driver's first stages, their progress and cancellation.

#include "reference/analysis/BeatAnalysis.h"
#include "reference/analysis/BarPhase.h"

#include "tests/reference/analysis/AnalysisTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace beat_analysis_driver_test
{

namespace
{
using se::bar::BeatBackend;
using se::bar::Options;
using se::inference::Error;
using se::inference::ErrorCode;
using t2test::analysis::ScopedBackendLayer;
using t2test::analysis::StubModel;

/** Two seconds of stereo at 44.1 kHz: 101 feature frames, one chunk of 113. Its estimate is
    about 172 MB on the CPU bound and 547 MB on the Metal bound. */
const std::vector<float>& twoSeconds()
{
    // Built on first use and then shared by reference, so the runs read the same samples. 88200
    // frames times two channels make 176400 floats, which is why callers pass pcm.size() / 2 as
    // the frame count.
    static const auto pcm = t2test::analysis::tonePcm (88200, 2, 44100.0, { { 440.0, 0.3 }, { 3000.0, 0.1 } });
    return pcm;
}
// Lies above the CPU estimate and below the Metal one for twoSeconds(), so the budget alone
// separates the two backends. A different clip length moves both estimates and can break that
// ordering.
constexpr std::uint64_t budgetBetweenTheBounds = 400000000;

/** A backend layer whose models are stubs; it records every backend a model was asked for. */
struct StubBackends
{
    // The factory lambda captures this, so the object has to stay where it was built while its
    // layer is in use. The lambda reads gpuFailure and modelFailure only when a model is
    // requested, which lets a test fill them in after construction.
    explicit StubBackends (BeatBackend automatic)
    {
        se::bar::BeatBackendLayer layer;
        layer.automaticBackend = [automatic] { return automatic; };
        layer.metalAvailable = [] { return true; };
        layer.makeModel = [this] (BeatBackend backend) -> std::unique_ptr<se::bar::IBeatLogitModel> {
            // Recorded before the failure hook runs, so an attempt that throws still appears in
            // the list. The fallback tests depend on this to see the GPU attempt followed by the
            // CPU one.
            requested.push_back (backend);
            // Every backend but the CPU counts as a GPU here, an unresolved gpuIfAvailable
            // included. An empty std::function tests false, so without a hook the construction
            // succeeds.
            if (backend != BeatBackend::cpu && gpuFailure)
                gpuFailure();
            auto model = std::make_unique<StubModel>();
            // Copied into the model as it is made, so a later change to modelFailure does not
            // reach a model already handed out.
            model->failure = modelFailure;
            model->pulseEvery = 8;
            return model;
        };
        scoped = std::make_unique<ScopedBackendLayer> (std::move (layer));
    }

    // Collects the requests of all runs made under one StubBackends, in order. Nothing clears it
    // between runs, so a second run in the same test is judged against the accumulated list.
    std::vector<BeatBackend> requested;
    std::function<void()> gpuFailure;   // thrown from a GPU model's construction
    std::function<void()> modelFailure; // thrown from every infer
    // Declared last and therefore destroyed first, before the list and the hooks that the layer's
    // factory reaches through this.
    std::unique_ptr<ScopedBackendLayer> scoped;
};

/** Two seconds hold too few frames for the DBN to find 12 beats at its fastest tempo (14
    frames a beat), so these runs decode the stub's pulse of 8 frames with the minimal decoder:
    13 beats. */
se::bar::Result analyse (const Options& requested, const se::bar::ProgressCallback& progress = {})
{
    const auto& pcm = twoSeconds();
    // The request is const, so the decoder switch is made on a copy; whatever the caller set for
    // useDbn is overridden. The overload of detectPcm used below takes no model, so the run goes
    // through the backend choice and the installed layer.
    Options options = requested;
    options.useDbn = false;
    return se::bar::detectPcm (pcm.data(), pcm.size() / 2, 2, 44100.0, options, progress);
}

// Runs a call that has to throw an Error and hands back its code, with its text in message.
// Another exception type is not caught and fails the test, so a raw std::bad_alloc cannot pass for
// a resourceLimit. When nothing is thrown, the failure is recorded, message keeps its old value
// and the cast -1 merely gives the caller something to compare.
ErrorCode failureCode (const std::function<void()>& run, std::string& message)
{
    try
    {
        run();
    }
    catch (const Error& e)
    {
        message = e.what();
        return e.code;
    }
    ADD_FAILURE() << "no error";
    return static_cast<ErrorCode> (-1);
}

// The automatic choice names Metal, yet its estimate of 547 MB does not fit the 400 MB budget
// while the CPU's 172 MB does. A flexible request is moved to the CPU in that case, where a fixed
// one is refused.
TEST (BeatAnalysisBackends, AnAutomaticRequestOverBudgetOnTheGpuRunsOnTheCpu)
{
    StubBackends backends (BeatBackend::metal);
    Options options;
    options.workingMemoryBudget = budgetBetweenTheBounds;
    const auto result = analyse (options);
    // A single entry shows that no Metal model was built and then discarded: the budget decided
    // before the factory was called.
    EXPECT_EQ (backends.requested, std::vector<BeatBackend> { BeatBackend::cpu });
    EXPECT_EQ (result.modelIdentity, "stub model");
    EXPECT_LE (result.workingMemoryEstimate, budgetBetweenTheBounds);

    // A fixed Metal request with that budget is refused before any model exists.
    options.backend = BeatBackend::metal;
    std::string message;
    EXPECT_EQ (failureCode ([&] { (void) analyse (options); }, message), ErrorCode::resourceLimit);
    EXPECT_EQ (message, "Analysis exceeds the configured working-memory budget");
    // Still the one entry from the first run, so the refused Metal request never reached the
    // factory.
    EXPECT_EQ (backends.requested.size(), 1u);
}

// Covers both flexible requests with both error codes that permit a fallback, four combinations in
// all, and then std::bad_alloc, which carries no code. In each case the GPU is tried once and the
// CPU model does the work.
TEST (BeatAnalysisBackends, AFlexibleRequestWhoseGpuModelIsUnavailableRunsOnTheCpu)
{
    for (const auto request : { BeatBackend::automatic, BeatBackend::gpuIfAvailable })
        for (const auto code : { ErrorCode::modelUnavailable, ErrorCode::resourceLimit })
        {
            // A fresh layer for each combination, so the list of requests starts empty and the
            // expected pair is exact.
            StubBackends backends (BeatBackend::metal);
            backends.gpuFailure = [code] { throw Error (code, "no GPU here"); };
            Options options;
            options.backend = request;
            EXPECT_NO_THROW ((void) analyse (options));
            // An automatic request asks for the automatic choice; "GPU if available" for itself.
            const auto gpu = request == BeatBackend::automatic ? BeatBackend::metal : request;
            EXPECT_EQ (backends.requested, (std::vector<BeatBackend> { gpu, BeatBackend::cpu }));
        }

    // Memory running out while the GPU model is built is no reason to give up either.
    StubBackends backends (BeatBackend::metal);
    // This is not an Error, so the fallback has to recognise it by its type rather than by a code.
    backends.gpuFailure = [] { throw std::bad_alloc(); };
    EXPECT_NO_THROW ((void) analyse (Options {}));
    EXPECT_EQ (backends.requested, (std::vector<BeatBackend> { BeatBackend::metal, BeatBackend::cpu }));
}

// Three constructions that fail without a second attempt: two fixed requests, and a flexible one
// whose error is not among those that permit the CPU.
TEST (BeatAnalysisBackends, AFixedRequestKeepsItsGpuFailures)
{
    {
        // The automatic choice is the CPU here, while the list below holds only Metal: a fixed
        // request neither follows the automatic choice nor falls back to it.
        StubBackends backends (BeatBackend::cpu);
        backends.gpuFailure = [] { throw std::bad_alloc(); };
        Options options;
        options.backend = BeatBackend::metal;
        std::string message;
        EXPECT_EQ (failureCode ([&] { (void) analyse (options); }, message), ErrorCode::resourceLimit);
        // A std::bad_alloc has no code or useful text of its own, so it is turned into a
        // resourceLimit with this message. The Error in the next block keeps both its code and its
        // text.
        EXPECT_EQ (message, "Unable to initialize GPU beat model");
        EXPECT_EQ (backends.requested, std::vector<BeatBackend> { BeatBackend::metal });
    }
    {
        StubBackends backends (BeatBackend::cpu);
        backends.gpuFailure = [] { throw Error (ErrorCode::modelUnavailable, "CUDA audio analysis was not built"); };
        Options options;
        options.backend = BeatBackend::cuda;
        std::string message;
        EXPECT_EQ (failureCode ([&] { (void) analyse (options); }, message), ErrorCode::modelUnavailable);
        EXPECT_EQ (message, "CUDA audio analysis was not built");
    }
    {
        // A flexible request passes on what is neither a limit nor an unavailable model.
        StubBackends backends (BeatBackend::metal);
        backends.gpuFailure = [] { throw Error (ErrorCode::invalidModel, "Bad weights"); };
        std::string message;
        EXPECT_EQ (failureCode ([&] { (void) analyse (Options {}); }, message), ErrorCode::invalidModel);
        EXPECT_EQ (backends.requested, std::vector<BeatBackend> { BeatBackend::metal });
    }
}

// The model is built without trouble and throws only from infer. The fallback covers construction,
// so the error of a running analysis goes to the caller unchanged and the CPU is not asked.
TEST (BeatAnalysisBackends, ADriverFailureIsNotRetriedOnTheCpu)
{
    StubBackends backends (BeatBackend::metal);
    backends.modelFailure = [] { throw Error (ErrorCode::invalidModel, "GPU inference failed"); };
    std::string message;
    EXPECT_EQ (failureCode ([&] { (void) analyse (Options {}); }, message), ErrorCode::invalidModel);
    EXPECT_EQ (message, "GPU inference failed");
    EXPECT_EQ (backends.requested, std::vector<BeatBackend> { BeatBackend::metal });
}

TEST (BeatAnalysisBackends, TheCpuNeedsNoGpuModel)
{
    StubBackends backends (BeatBackend::cpu);
    EXPECT_NO_THROW ((void) analyse (Options {}));
    EXPECT_EQ (backends.requested, std::vector<BeatBackend> { BeatBackend::cpu });
}

// One progress call. The stage is stored as a string, which keeps its text beyond the callback and
// makes == compare characters instead of pointers.
struct Report
{
    std::string stage;
    double fraction;
};

// Follows one complete run on the CPU stub: the estimate and the timings first, then the sequence
// of progress reports, and finally the grid with the meter, phase and bar lines derived from it.
TEST (BeatAnalysisDriver, RunsTheStagesInOrderAndTimesThem)
{
    StubBackends backends (BeatBackend::cpu);
    std::vector<Report> reports;
    const auto result = analyse (Options {}, [&] (const char* stage, double fraction) {
        reports.push_back ({ stage, fraction });
        return true;
    });

    EXPECT_EQ (result.modelIdentity, "stub model");
    EXPECT_DOUBLE_EQ (result.durationSeconds, 2.0);
    // The first two terms are the CPU bound for one chunk of 113 frames, 57,737,216 bytes. With
    // 101 feature frames (52,520), 44,100 mono samples (176,400) and the constant part the sum is
    // 172,527,032, which still fits 32-bit unsigned arithmetic.
    EXPECT_EQ (result.workingMemoryEstimate, 113u * 65536u + 50331648u + 520u * 101u + 4u * 44100u + 114560896u);
    for (std::size_t s = 0; s < result.stageSeconds.size(); ++s)
        EXPECT_GE (result.stageSeconds[s], 0.0) << s;
    EXPECT_GT (result.stageSeconds[se::bar::Result::totalStage], 0.0);
    // Exactly zero rather than small: neither sections nor refinement was requested, so these
    // stages do not run and their timers are never written.
    EXPECT_EQ (result.stageSeconds[se::bar::Result::sectionsStage], 0.0);
    EXPECT_EQ (result.stageSeconds[se::bar::Result::onsetsStage], 0.0);
    EXPECT_GE (result.stageSeconds[se::bar::Result::totalStage],
               result.stageSeconds[0] + result.stageSeconds[1] + result.stageSeconds[2]);
    EXPECT_FALSE (result.sectionsApplied);
    EXPECT_EQ (result.sections.index, -1);

    // Three reports of ("analysis", 0) for an automatic request: before the choice, after it,
    // and the driver's own; then the stages, each from 0 to 1 with fractions that never fall;
    // the model's own reports arrive as "inference".
    ASSERT_GE (reports.size(), 4u);
    // Collapses neighbouring reports of the same stage into one entry. A stage that comes back
    // later is listed again, which is how the three rounds of meter-features and meter-lags stay
    // visible.
    std::vector<std::string> order;
    for (const auto& r : reports)
        if (order.empty() || order.back() != r.stage)
            order.push_back (r.stage);
    EXPECT_EQ (order, (std::vector<std::string> { "analysis", "resample", "neural_features", "inference",
                                                  "secondary_features", "decode", "meter-features", "meter-lags",
                                                  "meter-features", "meter-lags", "meter-features", "meter-lags",
                                                  "meter", "analysis" }));
    EXPECT_EQ (result.grid.decoder, "minimal");
    // The stub pulses at frames 0, 8, 16 and so on up to 96, which makes 13 beats and clears the
    // minimum of 12.
    EXPECT_EQ (result.grid.beats.size(), 13u);
    // Meter, phase and bar lines follow the grid: every meter-th beat from the phase.
    ASSERT_GT (result.meter.meter, 0);
    EXPECT_EQ (result.meter.beatAccents.size(), 13u);
    // Recomputes the bar lines from the reported grid, meter and phase, so the result's parts have
    // to agree with one another whatever meter was found.
    EXPECT_EQ (result.barLines.times, se::bar::barLinesFrom (result.grid.beats, result.meter.meter, result.phase.phase).times);
    EXPECT_FALSE (result.beatsRefined);
    EXPECT_FALSE (result.barsRefined);
    int analysisStarts = 0;
    for (std::size_t i = 0; i < reports.size(); ++i)
    {
        analysisStarts += reports[i].stage == "analysis" && reports[i].fraction == 0.0;
        // Fractions are compared only between neighbours of the same stage, because a new stage
        // may start at 0 again.
        if (i > 0 && reports[i].stage == reports[i - 1].stage)
        {
            EXPECT_GE (reports[i].fraction, reports[i - 1].fraction) << reports[i].stage;
        }
        EXPECT_GE (reports[i].fraction, 0.0);
        EXPECT_LE (reports[i].fraction, 1.0);
    }
    // The closing report of "analysis" has fraction 1 and is therefore not counted among the
    // starts.
    EXPECT_EQ (analysisStarts, 3);
    EXPECT_EQ (reports.back().stage, "analysis");
    EXPECT_EQ (reports.back().fraction, 1.0);
}

// The first report already answers false. It comes before the backend choice, so the recorded
// stages end after that single entry and nothing is resampled.
TEST (BeatAnalysisDriver, ACallbackThatAnswersFalseAtTheStartCancelsBeforeResampling)
{
    StubBackends backends (BeatBackend::cpu);
    std::vector<std::string> stages;
    std::string message;
    EXPECT_EQ (failureCode ([&] {
                   (void) analyse (Options {}, [&] (const char* stage, double) {
                       stages.emplace_back (stage);
                       return std::string (stage) != "analysis";
                   });
               },
                            message),
               ErrorCode::cancelled);
    EXPECT_EQ (message, "Analysis cancelled");
    EXPECT_EQ (stages, std::vector<std::string> { "analysis" });
}

// The overload that takes a model skips the backend choice, so this test needs no layer. The
// driver announces ("inference", 0) before it calls infer, and a false answer there leaves the
// model untouched although the earlier stages have run.
TEST (BeatAnalysisDriver, ACallbackThatAnswersFalseAtInferenceStopsBeforeTheModelRuns)
{
    StubModel model;
    const auto& pcm = twoSeconds();
    bool resampled = false, featured = false;
    std::string message;
    EXPECT_EQ (failureCode ([&] {
                   (void) se::bar::detectPcm (model, pcm.data(), pcm.size() / 2, 2, 44100.0, Options {},
                                              [&] (const char* stage, double) {
                                                  resampled |= std::string (stage) == "resample";
                                                  featured |= std::string (stage) == "neural_features";
                                                  return std::string (stage) != "inference";
                                              });
               },
                            message),
               ErrorCode::cancelled);
    EXPECT_TRUE (resampled);
    EXPECT_TRUE (featured);
    EXPECT_EQ (model.calls, 0);
}

// Lets the driver's own inference report pass and refuses the next one, which comes from inside
// infer. One counted call shows that the model had started when the cancellation took effect.
TEST (BeatAnalysisDriver, ACancellationInsideTheModelStopsTheAnalysis)
{
    StubModel model;
    const auto& pcm = twoSeconds();
    int inferenceReports = 0;
    std::string message;
    // The model's first report reaches the caller as ("inference", 0) again: the second one.
    EXPECT_EQ (failureCode ([&] {
                   (void) se::bar::detectPcm (model, pcm.data(), pcm.size() / 2, 2, 44100.0, Options {},
                                              [&] (const char* stage, double) {
                                                  if (std::string (stage) != "inference")
                                                      return true;
                                                  // The first report gives 1 < 2 and continues; the
                                                  // second gives 2 < 2 and cancels.
                                                  return ++inferenceReports < 2;
                                              });
               },
                            message),
               ErrorCode::cancelled);
    EXPECT_EQ (model.calls, 1);
    EXPECT_TRUE (model.receivedCallback);
}

TEST (BeatAnalysisDriver, ExhaustedMemoryInTheStagesBecomesAResourceLimit)
{
    StubModel model;
    model.failure = [] { throw std::bad_alloc(); };
    const auto& pcm = twoSeconds();
    std::string message;
    EXPECT_EQ (failureCode ([&] { (void) se::bar::detectPcm (model, pcm.data(), pcm.size() / 2, 2, 44100.0, Options {}, {}); },
                            message),
               ErrorCode::resourceLimit);
    EXPECT_EQ (message, "Unable to allocate analysis workspace");

    // Stands for a container asked for more than it can hold. The message expected below is the
    // driver's own, so the text of the standard library does not reach the user.
    model.failure = [] { throw std::length_error ("vector::_M_default_append"); };
    EXPECT_EQ (failureCode ([&] { (void) se::bar::detectPcm (model, pcm.data(), pcm.size() / 2, 2, 44100.0, Options {}, {}); },
                            message),
               ErrorCode::resourceLimit);
    EXPECT_EQ (message, "Requested analysis workspace exceeds addressable storage");
}

// The CPU bound for this clip would fit the default budget. The refusal therefore comes from the
// model's own figure taking the place of the bound, and it comes before infer is called.
TEST (BeatAnalysisDriver, ValidatesWithTheModelsOwnFigure)
{
    StubModel model;
    model.workingBytes = 2000000000; // beyond the default budget of 1 GiB
    const auto& pcm = twoSeconds();
    std::string message;
    EXPECT_EQ (failureCode ([&] { (void) se::bar::detectPcm (model, pcm.data(), pcm.size() / 2, 2, 44100.0, Options {}, {}); },
                            message),
               ErrorCode::resourceLimit);
    EXPECT_EQ (message, "Analysis exceeds the configured working-memory budget");
    EXPECT_EQ (model.calls, 0);
}
TEST (BeatAnalysisDriver, FewerThanTwelveBeatsFailAfterGridChoice)
{
    const auto& pcm = twoSeconds();
    Options options;
    // These runs call detectPcm directly, without analyse, so the minimal decoder has to be
    // selected here.
    options.useDbn = false;
    struct Case
    {
        std::int64_t pulseEvery;
        // Only selects the branch below; the expected counts there are written out.
        std::size_t beats;
    };
    // Track frames 0..100: a pulse every 10 frames gives 11 beats, every 9 frames 12.
    for (const Case c : { Case { 10, 11 }, Case { 9, 12 } })
    {
        StubModel model;
        model.pulseEvery = c.pulseEvery;
        if (c.beats < 12)
        {
            std::string message;
            EXPECT_EQ (failureCode ([&] { (void) se::bar::detectPcm (model, pcm.data(), pcm.size() / 2, 2, 44100.0, options, {}); },
                                    message),
                       ErrorCode::insufficientBeats);
            EXPECT_EQ (message, "Only 11 beats detected; at least 12 are required");
        }
        else
        {
            const auto result = se::bar::detectPcm (model, pcm.data(), pcm.size() / 2, 2, 44100.0, options, {});
            EXPECT_EQ (result.grid.beats.size(), 12u);
            EXPECT_EQ (result.grid.beats.front(), 0.0);
            // The twelfth pulse falls on frame 99, and at 50 frames a second that is 1.98 s.
            EXPECT_DOUBLE_EQ (result.grid.beats.back(), 99.0 / 50.0);
            EXPECT_GT (result.stageSeconds[se::bar::Result::secondaryFeaturesStage], 0.0);
        }
    }
}
} // namespace

namespace
{
// Runs the same clip twice under one layer, with refinement and without. Refinement moves times
// but neither adds nor drops any, so the refined lists keep the lengths of the grid and of the bar
// lines.
TEST (BeatAnalysisDriver, RefinementAlignsTheBeatsAndBarLinesToOnsets)
{
    StubBackends backends (BeatBackend::cpu);
    Options options;
    options.refineBeats = 1;
    options.refineBars = true;
    bool sawOnsets = false;
    const auto result = analyse (options, [&] (const char* stage, double) {
        // Latches once the stage has been seen, since later reports carry other names.
        sawOnsets = sawOnsets || std::string (stage) == "refine-onsets";
        return true;
    });
    EXPECT_TRUE (sawOnsets);
    EXPECT_TRUE (result.beatsRefined);
    EXPECT_TRUE (result.barsRefined);
    EXPECT_EQ (result.refinedBeats.times.size(), result.grid.beats.size());
    EXPECT_EQ (result.refinedBars.times.size(), result.barLines.times.size());
    EXPECT_GE (result.stageSeconds[se::bar::Result::onsetsStage], 0.0);

    options.refineBars = false;
    options.refineBeats = 2; // no refinement at all
    const auto plain = analyse (options, {});
    EXPECT_FALSE (plain.beatsRefined);
    EXPECT_FALSE (plain.barsRefined);
    // Without refinement the onset stage is skipped, so its time stays at exactly zero.
    EXPECT_EQ (plain.stageSeconds[se::bar::Result::onsetsStage], 0.0);
}
} // namespace

} // namespace beat_analysis_driver_test
