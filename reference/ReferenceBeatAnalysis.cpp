/*
 * Builds the job that turns a loaded reference's mono mix into beat and bar times. The factory
 * binds a model-ensuring function into a closure, and the closure runs analyse, which ensures the
 * model, detects, queries the beats and publishes. The load generation captured at the start ties
 * the steps together: it drives both cancellation callbacks and tags the error reports.
 */
#include "reference/ReferenceBeatAnalysis.h"

#include "inference/models/Warmup.h"
#include "reference/analysis/BeatAnalysis.h"
#include "reference/analysis/BeatQuery.h"

#include <limits>
#include <utility>
#include <vector>

namespace Tessel2
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;

// The 1800 second limit equals ReferenceDecoder::maxSeconds, so the two must change together or a
// file that decodes could be too long to analyse.
se::bar::Options referenceAnalysisOptions()
{
    se::bar::Options options;
    options.useDbn = true;
    options.minimalFallback = true;
    options.snapMeter = true;
    options.refineBars = false;
    options.refineBeats = 0;
    options.sectionSpec.clear();
    options.sectionCount = 0;
    options.sectionFlag = false;
    options.sectionValue = 0;
    options.maxDurationSeconds = 1800.0;
    options.workingMemoryBudget = 1073741824;
    options.backend = se::bar::BeatBackend::automatic;
    return options;
}

void analyse (const ModelEnsure& ensure, ReferenceAudio& reference, ReferenceAudio::AnalysisJob& job)
{
    // A job whose load has already been replaced stops here, before a model is ensured or a
    // detection starts.
    const std::uint64_t g = job.loadGeneration;
    if (g != reference.getLoadGeneration())
        return;
    // Reads the generation afresh on each call, so a load that starts during the model step or the
    // detection turns both callbacks false.
    const auto current = [&reference, g] { return reference.getLoadGeneration() == g; };
    const se::inference::models::KeepGoing keepGoing = current;
    const se::bar::ProgressCallback progress = [current] (const char*, double) { return current(); };

    try
    {
        (void) ensure (se::inference::models::Model::beatThis, keepGoing);
        std::vector<double> beats;
        std::vector<double> bars;
        {
            // The result lives in an inner scope, so what is not moved out of it is freed before
            // publishing.
            se::bar::Result result = se::bar::detectPcm (job.monoMix.data(), job.monoMix.size(), 1, job.source->sampleRate,
                                                         referenceAnalysisOptions(), progress);
            const auto records = se::bar::queryBeats (result, se::bar::BeatAlignment::Raw, 0.0,
                                                      std::numeric_limits<double>::quiet_NaN());
            beats.reserve (records.size());
            for (const auto& record : records)
                beats.push_back (record.time);
            // Moving the bar times guts the result, so this has to follow the beat query that
            // reads it.
            bars = std::move (result.barLines.times);
        }
        // Assigning a new vector gives the samples' memory back, which clear() need not do.
        job.monoMix = std::vector<float> {};
        // Cuts both lists at the duration and publishes them (bars twice: bar refinement is off).
        reference.publishAnalysis (job, std::move (beats), std::move (bars));
    }
    catch (const Error& e)
    {
        // Must be tested first: a cancelled job belongs to an older load and has nothing to tell
        // the user.
        if (e.code == ErrorCode::cancelled)
            return;
        if (e.code == ErrorCode::insufficientBeats)
            reference.reportError ("No reliable beat grid; select a loop freely.", g);
        else
            reference.reportError (std::string ("Beat detection: ") + e.what(), g);
    }
    catch (const std::exception& e)
    {
        reference.reportError (std::string ("Beat detection: ") + e.what(), g);
    }
}
} // namespace

ReferenceAudio::AnalysisFunction makeBeatAnalysisJob (ModelEnsure ensure)
{
    // Calling an empty std::function throws, so the default is put in once here and analyse can
    // call it unchecked.
    if (! ensure)
        ensure = [] (se::inference::models::Model model, const se::inference::models::KeepGoing& keepGoing) {
            return se::inference::models::ensure (model, keepGoing);
        };
    return [ensure = std::move (ensure)] (ReferenceAudio& reference, ReferenceAudio::AnalysisJob& job) {
        analyse (ensure, reference, job);
    };
}
} // namespace Tessel2
