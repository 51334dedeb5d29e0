#pragma once

#include "inference/beat/IBeatLogitModel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/* Prepared backend programs of the beat network: what a NativeBeatThisModel built for a backend
   holds and runs. Built and run on the analysis worker (never the audio thread); a prepared
   program is not shared between models, but it and its wrapped model may outlive the model
   through its sessions (shared ownership). */
namespace se::analysis::detail
{
/** A concrete backend. */
enum class Backend : std::uint32_t
{
    cpu = 0,
    metal = 1,
    cuda = 2,
    d3d12 = 3
};

/** The network a check or a bound refers to. Only the beat network is ever prepared or run. */
enum class Model : std::uint32_t
{
    beat = 0,  // 128 features a frame, at most 1500 frames a block
    vocal = 1  // exactly 593 frames of 64 features
};

/** What a prepared program is; only identity is read (NativeBeatThisModel::identity). */
struct PreparedDescription
{
    std::string identity;
    std::string device;
    std::string note;
    std::string format;
    std::string revision;
};

/** One run of a prepared program over one block. */
class Session
{
public:
    virtual ~Session() = default;

    /** frames x 128 features (frame-major) in; 2 x frames floats out, interleaved per frame as
        beat logit, downbeat logit. Reports to progress, which may cancel. */
    [[nodiscard]] virtual std::vector<float> run (const float* features, const se::bar::ProgressCallback& progress) = 0;
};

/** A backend's prepared beat network. */
struct Prepared
{
    virtual ~Prepared() = default;

    [[nodiscard]] virtual const PreparedDescription& description() const = 0;

    /** The working-memory bound of one run over a block of that many frames. */
    [[nodiscard]] virtual std::uint64_t workingMemoryBytes (std::uint64_t frames) const = 0;

    /** A new session for one block of that many frames, owned by the caller. */
    [[nodiscard]] virtual std::unique_ptr<Session> createSession (std::uint64_t frames) const = 0;
};

/** A prepared program that wraps one of the existing beat models: for Metal a MetalBeatThisModel
    without CPU fallback, for the CPU a default NativeBeatThisModel. */
class LegacyPrepared final : public Prepared
{
public:
    /** Throws what the wrapped model's construction throws (code 4 for Metal here). */
    explicit LegacyPrepared (Backend backend);

    [[nodiscard]] const PreparedDescription& description() const override;
    [[nodiscard]] std::uint64_t workingMemoryBytes (std::uint64_t frames) const override;
    [[nodiscard]] std::unique_ptr<Session> createSession (std::uint64_t frames) const override;

private:
    class LegacySession;

    PreparedDescription preparedDescription;
    std::shared_ptr<const se::bar::IBeatLogitModel> model;
};
} // namespace se::analysis::detail
