/*
 * Runs the beat analysis from interleaved PCM to a beat grid, inside a working-memory budget that
 * is checked before the heavy work starts. The overload without a model settles the backend,
 * builds the model and hands over to the overload with one, which estimates again with that
 * model's own figure and then runs the stages. Samples are resampled to mono, turned into
 * features, passed through the model as logits and decoded into the grid. Large intermediates are
 * dropped between stages, and the estimate relies on that by taking the largest stage rather than
 * the sum.
 */
#include "reference/analysis/BeatAnalysis.h"

#include "reference/analysis/BeatBackendLayer.h"
#include "reference/analysis/GridChoice.h"
#include "reference/analysis/MonoResampling.h"
#include "reference/analysis/NeuralFeatures.h"
#include "reference/analysis/SecondaryFeatures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace se::bar
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;
using Clock = std::chrono::steady_clock;

double secondsSince (Clock::time_point start)
{
    return static_cast<double> (std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count())
         / 1000000000.0;
}

// Only these two requests may end up on the CPU after a GPU choice fails; a request for a specific
// backend reports its failure instead.
bool flexible (BeatBackend backend) noexcept
{
    return backend == BeatBackend::gpuIfAvailable || backend == BeatBackend::automatic;
}

// Gives the bound before a model exists. An unresolved automatic request takes the default branch
// and is measured as CPU, while gpuIfAvailable is measured as Metal only where Metal is available.
std::uint64_t boundWithoutModel (const BeatBackendLayer& layer, BeatBackend backend, std::uint64_t chunk)
{
    switch (backend)
    {
        case BeatBackend::metal:
        case BeatBackend::d3d12:
        case BeatBackend::cuda: return layer.workingBytesBound (backend, chunk);
        case BeatBackend::gpuIfAvailable:
            return layer.workingBytesBound (layer.metalAvailable() ? BeatBackend::metal : BeatBackend::cpu, chunk);
        default: return layer.workingBytesBound (BeatBackend::cpu, chunk);
    }
}

/** Steps 4 to 12 of the driver, which the caller guards against exhausted memory. */
void runStages (Result& result, const IBeatLogitModel& model, const float* pcm, std::uint64_t frames,
                std::uint64_t channels, double sampleRate, const Options& options, const ProgressCallback& progress)
{
    auto stageStart = Clock::now();
    std::vector<float> mono = mono22050 (pcm, frames, channels, sampleRate, progress);
    // The duration comes from the resampled signal, so 220500 mono samples give 10 s whatever the
    // input rate was.
    result.durationSeconds = static_cast<double> (mono.size()) / 22050.0;
    result.stageSeconds[Result::resampleStage] = secondsSince (stageStart);

    stageStart = Clock::now();
    Matrix features = neuralFeatures (mono, progress);
    result.stageSeconds[Result::neuralFeaturesStage] = secondsSince (stageStart);

    stageStart = Clock::now();
    Logits logits = inferTrack (model, features, progress);
    // The logits replace the features from here on; freeing them now keeps both from adding to the
    // memory of the secondary features.
    features = Matrix {};
    result.stageSeconds[Result::inferenceStage] = secondsSince (stageStart);

    stageStart = Clock::now();
    SecondaryFeatures secondary = secondaryFeatures (mono, progress);
    // The mono signal is needed later only to align to onsets (any nonzero refineBeats keeps it).
    if (! options.refineBars && options.refineBeats == 0)
        mono = std::vector<float> {};
    result.stageSeconds[Result::secondaryFeaturesStage] = secondsSince (stageStart);

    // The logits stay until the end of the call.
    stageStart = Clock::now();
    result.grid = chooseGrid (logits, options, progress);
    result.stageSeconds[Result::gridStage] = secondsSince (stageStart);

    // The grid must hold 12 beats after decoding, whichever decoder produced it; with 11 the
    // analysis ends in an error and no partial result is returned.
    if (result.grid.beats.size() < 12)
        throw Error (ErrorCode::insufficientBeats,
                     "Only " + std::to_string (result.grid.beats.size()) + " beats detected; at least 12 are required");

    // The meter, bar and onset stages follow here as they land; the secondary features go after
    // the bar lines.
    secondary = SecondaryFeatures {};

    detail::reportProgress (progress, "analysis", 1.0);
}
} // namespace

std::uint64_t estimateAnalysisWorkingBytes (const float* pcm, std::uint64_t frames, std::uint64_t channels,
                                            double sampleRate, const Options& options, const IBeatLogitModel* model)
{
    // The order of the checks decides which error a request with several problems gets: sections
    // first, then the PCM shape, the limits, the backend and the duration.
    if (! options.sectionSpec.empty() || options.sectionCount != 0)
        throw Error (ErrorCode::modelUnavailable, "Section inference is disabled in this build");
    // The channel range is tested before the division by channels. Only the pointer is looked at
    // here, not the samples, so the estimate costs the same for every length.
    if (pcm == nullptr || frames == 0 || channels < 1 || channels > 64 || ! std::isfinite (sampleRate)
        || sampleRate > 384000.0 || sampleRate < 1000.0 || frames > std::numeric_limits<std::uint64_t>::max() / channels)
        throw Error (ErrorCode::invalidInput, "Expected nonempty PCM, 1..64 channels and sample rate 1000..384000 Hz");
    if (! (std::isfinite (options.maxDurationSeconds) && options.maxDurationSeconds > 0.0) || options.workingMemoryBudget == 0)
        throw Error (ErrorCode::invalidInput, "Analysis limits must be positive and finite");
    // The enum may carry any integer, so its value is checked as a number: 0 to 6 pass, except 3.
    const auto backendValue = static_cast<std::uint32_t> (options.backend);
    if (backendValue > 6 || backendValue == 3)
        throw Error (ErrorCode::invalidInput, "Unknown beat inference backend");

    const long double duration = static_cast<long double> (frames) / static_cast<long double> (sampleRate);
    if (duration > static_cast<long double> (options.maxDurationSeconds))
        throw Error (ErrorCode::resourceLimit, "Audio exceeds the configured maximum duration");

    // Here r is the sample count at 22050 Hz, n the frame count at hop 441 and s the row count at
    // hop 512. For 10 s they are 220500, 501 and 431, and the chunk is 501 + 12 = 513. From 30 s
    // on, n is at least 1501 and the chunk stays at its cap of 1500.
    const long double r = std::ceil (duration * 22050.0L);
    const long double n = std::floor (r / 441.0L) + 1.0L;
    const long double s = std::floor (r / 512.0L) + 1.0L;
    const auto chunk = static_cast<std::uint64_t> (std::min (n + 12.0L, 1500.0L));

    const auto layer = beatBackendLayer();
    std::uint64_t w = 0;
    if (model != nullptr)
    {
        w = model->workingMemoryBytes (chunk);
        // A model that reports 0 has no figure of its own and is charged the CPU bound.
        if (w == 0)
            w = layer.workingBytesBound (BeatBackend::cpu, chunk);
    }
    else
    {
        w = boundWithoutModel (layer, options.backend, chunk);
    }

    // Each line is the peak in bytes of one part of the run. For 10 s, secondary comes to 1592848
    // and decoding with the DBN to 385736, so inference sets the estimate only once w passes
    // 450328.
    const long double inference = static_cast<long double> (w) + 520.0L * n + 4.0L * r;
    const long double secondary = 4.0L * r + 1640.0L * s + 8.0L * n;
    const long double decoding = 8.0L * n + 616.0L * s + (options.useDbn ? 232.0L * n : 0.0L);
    const long double bars = 328.0L * n + 616.0L * s + (options.refineBars || options.refineBeats == 1 ? 4.5L * r : 0.0L);
    const long double estimate = std::max ({ inference, secondary, decoding, bars }) + 114560896.0L;
    // The first limit is 2^64, which the cast below could not represent. Working in long double up
    // to here means a huge request is rejected instead of wrapping to a small number.
    if (estimate >= 18446744073709551616.0L || estimate > static_cast<long double> (options.workingMemoryBudget))
        throw Error (ErrorCode::resourceLimit, "Analysis exceeds the configured working-memory budget");
    return static_cast<std::uint64_t> (estimate);
}

Result detectPcm (const IBeatLogitModel& model, const float* pcm, std::uint64_t frames, std::uint64_t channels,
                  double sampleRate, const Options& options, const ProgressCallback& progress)
{
    const auto start = Clock::now();
    Result result;
    result.modelIdentity = model.identity();
    // This runs outside the try block and before any stage, so a request over the budget fails
    // before the signal is resampled.
    result.workingMemoryEstimate = estimateAnalysisWorkingBytes (pcm, frames, channels, sampleRate, options, &model);
    detail::reportProgress (progress, "analysis", 0.0);

    // Running out of memory in a stage is reported with the same code as a request over the
    // budget. Errors that the stages throw themselves pass through unchanged.
    try
    {
        runStages (result, model, pcm, frames, channels, sampleRate, options, progress);
    }
    catch (const std::bad_alloc&)
    {
        throw Error (ErrorCode::resourceLimit, "Unable to allocate analysis workspace");
    }
    catch (const std::length_error&)
    {
        throw Error (ErrorCode::resourceLimit, "Requested analysis workspace exceeds addressable storage");
    }
    result.stageSeconds[Result::totalStage] = secondsSince (start);
    return result;
}

Result detectPcm (const float* pcm, std::uint64_t frames, std::uint64_t channels, double sampleRate,
                  const Options& requested, const ProgressCallback& progress)
{
    Options options = requested;
    // Remembered before automatic is replaced by a concrete backend; otherwise the fallbacks below
    // would treat the choice as a specific request.
    const bool isFlexible = flexible (options.backend);
    const auto layer = beatBackendLayer();

    // The request is checked against the CPU bound before a backend is picked, so bad input fails
    // without asking the layer. A budget too small even for the CPU also ends here.
    if (options.backend == BeatBackend::automatic)
    {
        (void) estimateAnalysisWorkingBytes (pcm, frames, channels, sampleRate, options);
        detail::reportProgress (progress, "analysis", 0.0);
        options.backend = layer.automaticBackend();
    }

    try
    {
        (void) estimateAnalysisWorkingBytes (pcm, frames, channels, sampleRate, options);
    }
    catch (const Error& e)
    {
        // Exceeding the maximum duration has this code too; the retry with the CPU then throws the
        // same error again, since the duration does not depend on the backend.
        if (e.code != ErrorCode::resourceLimit || ! isFlexible)
            throw;
        options.backend = BeatBackend::cpu;
        (void) estimateAnalysisWorkingBytes (pcm, frames, channels, sampleRate, options);
    }
    // Progress can report 0.0 more than once: here, above for automatic, and again in the overload
    // that takes the model.
    detail::reportProgress (progress, "analysis", 0.0);

    if (options.backend != BeatBackend::cpu)
    {
        std::unique_ptr<IBeatLogitModel> gpuModel;
        // Only the construction of the model is guarded. Once it exists, an error from the
        // analysis goes to the caller and is not retried on the CPU.
        try
        {
            gpuModel = layer.makeModel (options.backend);
        }
        catch (const Error& e)
        {
            if (! (isFlexible && (e.code == ErrorCode::resourceLimit || e.code == ErrorCode::modelUnavailable)))
                throw;
        }
        catch (const std::bad_alloc&)
        {
            if (! isFlexible)
                throw Error (ErrorCode::resourceLimit, "Unable to initialize GPU beat model");
        }
        // A null pointer here means that a flexible request could not get its GPU model. The model
        // is owned by this scope and outlives the call that borrows it.
        if (gpuModel != nullptr)
            return detectPcm (*gpuModel, pcm, frames, channels, sampleRate, options, progress);
        options.backend = BeatBackend::cpu;
    }

    const auto cpuModel = layer.makeModel (BeatBackend::cpu);
    return detectPcm (*cpuModel, pcm, frames, channels, sampleRate, options, progress);
}
} // namespace se::bar
