/*
 * Runs the beat network either directly on the CPU kernels or through a prepared backend program,
 * a choice made at construction. Both constructors get past the weight-file check first; the one
 * that takes a request then tries to fill prepared. identity, workingMemoryBytes and infer each
 * branch on that one pointer, so the name, the memory bound and the results belong to the same
 * path. An empty pointer is a normal state and means the plain CPU path.
 */
#include "inference/beat/NativeBeatThisModel.h"

#include "inference/backends/BackendSelection.h"
#include "inference/backends/Prepared.h"
#include "inference/beat/MetalBeatThisModel.h"
#include "inference/beat/BeatThisNetwork.h"
#include "inference/beat/Final0WeightFile.h"
#include "inference/kernels/Kernels.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

namespace se::bar
{
namespace
{
/** Validates the weight file until one validation has succeeded; concurrent first callers wait
    for the running one. A mutex rather than std::call_once, whose retry after an exception is
    not dependable on every C++ library. */
void validateOnce()
{
    static std::mutex mutex;
    static std::atomic<bool> validated { false };
    if (validated.load (std::memory_order_acquire))
        return;
    const std::scoped_lock lock (mutex);
    // A caller that waited for the lock may find the work done by the thread before it; relaxed is
    // enough here because the mutex already orders the two.
    if (validated.load (std::memory_order_relaxed))
        return;
    // A throw leaves the flag false and releases the lock, so the next caller validates again.
    detail::validateFinal0Header();
    validated.store (true, std::memory_order_release);
}
} // namespace

NativeBeatThisModel::NativeBeatThisModel()
{
    validateOnce();
}

// The delegated constructor runs outside the try block below, so its weight-file errors are never
// mistaken for a backend that cannot be prepared.
NativeBeatThisModel::NativeBeatThisModel (BeatBackend request)
    : NativeBeatThisModel()
{
    using se::analysis::detail::Backend;
    using se::inference::Error;
    using se::inference::ErrorCode;

    Backend backend = Backend::cpu;
    switch (request)
    {
        case BeatBackend::cpu: backend = Backend::cpu; break;
        case BeatBackend::metal: backend = Backend::metal; break;
        case BeatBackend::gpuIfAvailable: backend = MetalBeatThisModel::available() ? Backend::metal : Backend::cpu; break;
        case BeatBackend::automatic: backend = se::analysis::detail::keptAutomaticBackend(); break;
        case BeatBackend::d3d12: backend = Backend::d3d12; break;
        case BeatBackend::cuda: backend = Backend::cuda; break;
        default: throw Error (ErrorCode::invalidInput, "Unknown beat backend");
    }

    // Only the requests that leave the choice to us may settle for the plain CPU path.
    const bool mayFallBack = request == BeatBackend::gpuIfAvailable || request == BeatBackend::automatic;
    try
    {
        prepared = se::analysis::detail::prepareBeat (backend);
    }
    catch (const Error& error)
    {
        // Other codes, such as invalidModel, pass through even for the requests that may fall
        // back. A swallowed error leaves prepared empty, since the assignment never took place.
        if (! (mayFallBack && (error.code == ErrorCode::resourceLimit || error.code == ErrorCode::modelUnavailable)))
            throw;
    }
    catch (const std::bad_alloc&)
    {
        if (! mayFallBack)
            throw Error (ErrorCode::resourceLimit, "Unable to prepare beat backend");
    }
}

NativeBeatThisModel::~NativeBeatThisModel() = default;

const char* NativeBeatThisModel::identity() const
{
    if (prepared != nullptr)
        return prepared->description().identity.c_str();
    return modelIdentity();
}

std::uint64_t NativeBeatThisModel::workingMemoryBytes (std::uint64_t frames) const
{
    if (prepared != nullptr)
        return prepared->workingMemoryBytes (frames);
    return workingBytesUpperBound (frames);
}

Logits NativeBeatThisModel::infer (const float* features, std::uint64_t frames, const ProgressCallback& progress) const
{
    if (prepared != nullptr)
        return inferPrepared (features, frames, progress);
    return detail::inferBeatThis (features, frames, progress, &se::inference::kernels::linear);
}

Logits NativeBeatThisModel::inferPrepared (const float* features, std::uint64_t frames, const ProgressCallback& progress) const
{
    using se::inference::Error;
    using se::inference::ErrorCode;

    se::analysis::detail::validateInput (se::analysis::detail::Model::beat, features, frames);
    detail::reportProgress (progress, "model", 0.0);
    // The block has been checked and progress reported by now, but no session is created for zero
    // frames.
    if (frames == 0)
        return {};

    std::vector<float> interleaved;
    {
        const auto session = prepared->createSession (frames);
        interleaved = session->run (features, progress);
    }
    // The loop below reads up to index 2 * frames - 1, so the length must be settled first.
    if (interleaved.size() != 2 * frames)
        throw Error (ErrorCode::invalidModel, "Beat backend returned wrong logit extent");

    Logits logits;
    logits.beat.resize (frames);
    logits.downbeat.resize (frames);
    for (std::uint64_t t = 0; t < frames; ++t)
    {
        // Beat and downbeat alternate: frame 3 has its beat score at index 6 and its downbeat
        // score at 7.
        logits.beat[t] = interleaved[2 * t];
        logits.downbeat[t] = interleaved[2 * t + 1];
    }
    return logits;
}

const char* NativeBeatThisModel::modelIdentity() noexcept
{
    return "Beat This! final0/native-f32-v1";
}

std::uint64_t NativeBeatThisModel::workingBytesUpperBound (std::uint64_t frames) noexcept
{
    // Clamping before multiplying keeps huge frame counts from overflowing. 1000 frames give
    // 65,536,000 + 50,331,648 = 115,867,648 bytes; from 1500 frames on the result stays at
    // 148,635,648.
    return std::min<std::uint64_t> (frames, 1500) * 65'536 + 50'331'648;
}
} // namespace se::bar
