/*
 * Chooses the backend for beat analysis, checks model input and puts the existing beat models
 * behind the Prepared and Session interfaces. The choice is detected once and kept for the life of
 * the process. prepareBeat() yields a LegacyPrepared, which creates sessions for a given number of
 * frames; a session runs the shared model and returns beat and downbeat values interleaved.
 * Requests for CUDA or D3D12 end in a modelUnavailable error.
 */
#include "inference/backends/BackendSelection.h"

#include "inference/backends/BackendTestHooks.h"
#include "inference/beat/MetalBeatThisModel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace se::analysis
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;

// Switches set and read through testhooks; they are atomic so that one thread may set them while
// another reads.
std::atomic<bool> metalReported { false };
std::atomic<bool> exhaustMemory { false };

/** Read once, at the first use, under the language's thread-safe static initialisation. */
detail::Backend keptDetection()
{
    static const detail::Backend kept = detail::detectAutomaticBackend();
    return kept;
}

bool nonFinite (float value) noexcept
{
    // A float whose exponent bits are all set is an infinity or a NaN. 1.0f is 0x3f800000 and
    // passes; infinity is 0x7f800000 and is caught. Being an integer comparison, the test also
    // holds under floating-point optimisations that assume finite values.
    return (std::bit_cast<std::uint32_t> (value) & 0x7f80'0000u) == 0x7f80'0000u;
}
} // namespace

namespace testhooks
{
void setMetalReportedAvailable (bool available) { metalReported.store (available); }
void setPreparationExhaustsMemory (bool exhausts) { exhaustMemory.store (exhausts); }
bool metalReportedAvailable() { return metalReported.load(); }
bool preparationExhaustsMemory() { return exhaustMemory.load(); }
} // namespace testhooks

se::bar::BeatBackend automaticBeatBackend()
{
    // The CPU case and any value outside the enumeration both end at the last return.
    switch (detail::keptAutomaticBackend())
    {
        case detail::Backend::metal: return se::bar::BeatBackend::metal;
        case detail::Backend::cuda: return se::bar::BeatBackend::cuda;
        case detail::Backend::d3d12: return se::bar::BeatBackend::d3d12;
        case detail::Backend::cpu: break;
    }
    return se::bar::BeatBackend::cpu;
}

namespace detail
{
Backend detectAutomaticBackend()
{
    // Only the exact lower-case word forces the CPU; anything else leaves it to the probe.
    if (const char* value = std::getenv ("SE_INFERENCE_BACKEND"); value != nullptr && std::strcmp (value, "cpu") == 0)
        return Backend::cpu;
    return se::bar::MetalBeatThisModel::available() ? Backend::metal : Backend::cpu;
}

Backend keptAutomaticBackend()
{
    const auto kept = keptDetection();
    const auto value = static_cast<std::uint32_t> (kept);
    // A kept value outside 1 to 3 is replaced by the CPU, so callers get one of the known
    // backends.
    return value >= 1 && value <= 3 ? kept : Backend::cpu;
}

std::shared_ptr<const Prepared> prepareBeat (Backend backend)
{
    {
        // Built whatever the backend, so that every weight the network uses is checked; the
        // backends of this build wrap the existing models and need nothing more of it.
        Program program = makeBeatProgram();
        switch (backend)
        {
            // This call and the next always throw, which is why no break follows them.
            case Backend::cuda: prepareCuda (std::move (program));
            case Backend::d3d12: prepareD3D12 (std::move (program));
            case Backend::cpu:
            case Backend::metal: break;
            default: throw Error (ErrorCode::invalidInput, "Unknown analysis backend");
        }
    }
    // Placed after the switch, so the simulated shortage shows only once the program was built and
    // the backend accepted.
    if (testhooks::preparationExhaustsMemory())
        throw std::bad_alloc();
    return std::make_shared<const LegacyPrepared> (backend);
}

void prepareCuda (Program)
{
    throw Error (ErrorCode::modelUnavailable, "CUDA audio analysis was not built");
}

void prepareD3D12 (Program)
{
    throw Error (ErrorCode::modelUnavailable, "D3D12 audio analysis was not built");
}

bool cudaAvailable() noexcept
{
    return false;
}

bool d3d12Available() noexcept
{
    return false;
}

void validateInput (Model model, const float* features, std::uint64_t frames)
{
    // 1500 frames pass and 1501 are refused. The limits on frames come first, so the
    // multiplication below stays small: at most 1500 * 128 = 192000 values for beat and 593 * 64 =
    // 37952 for vocal.
    if (model == Model::beat && frames > 1500)
        throw Error (ErrorCode::resourceLimit, "Model block exceeds 1500 frames");
    if (model == Model::vocal && frames != 593)
        throw Error (ErrorCode::invalidInput, "Vocal inference expects [593,64] features");
    // A beat block of 0 frames may come with a null pointer, since the range checked below is then
    // empty.
    if (frames > 0 && features == nullptr)
        throw Error (ErrorCode::invalidInput, "Missing model features");
    const std::uint64_t count = frames * (model == Model::beat ? 128 : 64);
    if (std::any_of (features, features + count, nonFinite))
        throw Error (ErrorCode::invalidInput, "Model features must be finite");
}

std::uint64_t gpuWorkingBytes (Model model, std::uint64_t frames) noexcept
{
    // A fixed 512 MiB, whatever the number of frames.
    if (model != Model::beat)
        return 536'870'912;
    // 128 KiB for each frame plus a fixed 192 MiB: 1500 frames give 187.5 + 192 = 379.5 MiB.
    // Capping the frames before multiplying keeps a huge count from overflowing.
    return std::min<std::uint64_t> (frames, 1500) * 131'072 + 201'326'592;
}

/** One block's run of the wrapped model, interleaving its two arrays. */
class LegacyPrepared::LegacySession final : public Session
{
public:
    // The session shares ownership of the model, so it may outlive the LegacyPrepared that created
    // it.
    LegacySession (std::shared_ptr<const se::bar::IBeatLogitModel> wrapped, std::uint64_t blockFrames)
        : model (std::move (wrapped)), frames (blockFrames)
    {
    }

    std::vector<float> run (const float* features, const se::bar::ProgressCallback& progress) override
    {
        const auto logits = model->infer (features, frames, progress);
        // Arrays of unequal length come out short, which the caller's extent check rejects.
        const std::size_t count = std::min (logits.beat.size(), logits.downbeat.size());
        // Each frame takes two neighbouring places, beat first: beats {1, 2} and downbeats {3, 4}
        // become {1, 3, 2, 4}.
        std::vector<float> interleaved (2 * count);
        for (std::size_t t = 0; t < count; ++t)
        {
            interleaved[2 * t] = logits.beat[t];
            interleaved[2 * t + 1] = logits.downbeat[t];
        }
        return interleaved;
    }

private:
    std::shared_ptr<const se::bar::IBeatLogitModel> model;
    std::uint64_t frames;
};

LegacyPrepared::LegacyPrepared (Backend backend)
{
    // prepareBeat() lets only metal and cpu get this far, so the other branch means the CPU.
    if (backend == Backend::metal)
        model = std::make_shared<const se::bar::MetalBeatThisModel> (false);
    else
        model = std::make_shared<const se::bar::NativeBeatThisModel>();

    // The identity is asked of the model itself, so the model has to exist before the description
    // is filled in.
    preparedDescription.identity = model->identity();
    preparedDescription.device = backend == Backend::metal ? "Metal" : "CPU";
    preparedDescription.format = "analysis.fp32.v1/legacy";
    preparedDescription.revision = "legacy-1";
}

const PreparedDescription& LegacyPrepared::description() const
{
    return preparedDescription;
}

std::uint64_t LegacyPrepared::workingMemoryBytes (std::uint64_t frames) const
{
    return model->workingMemoryBytes (frames);
}

// The number of frames is fixed here, and every run() of the session passes it to the model, so
// the features given to run() must cover that many frames.
std::unique_ptr<Session> LegacyPrepared::createSession (std::uint64_t frames) const
{
    return std::make_unique<LegacySession> (model, frames);
}
} // namespace detail
} // namespace se::analysis
