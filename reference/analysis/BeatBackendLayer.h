#pragma once

#include "inference/beat/BeatBackend.h"
#include "inference/beat/IBeatLogitModel.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace se::bar
{
/** The four calls through which the analysis reaches the inference layer's backends. The
    default layer is the inference layer itself (NativeBeatThisModel, automaticBeatBackend,
    MetalBeatThisModel::available and the models' static working-memory bounds); tests put a
    layer of their own in its place to reach the GPU paths on a machine without a GPU. */
struct BeatBackendLayer
{
    /** A model for the request (never null); throws what the model's construction throws. */
    std::function<std::unique_ptr<IBeatLogitModel> (BeatBackend)> makeModel;
    /** The process's automatic choice of backend. */
    std::function<BeatBackend()> automaticBackend;
    /** Whether Metal inference is usable. */
    std::function<bool()> metalAvailable;
    /** The working-memory bound, in bytes, of one chunk of `frames` frames on a backend that
        needs no further choice: 1 Metal, 5 and 6 the GPU bound, anything else the CPU bound. */
    std::function<std::uint64_t (BeatBackend, std::uint64_t frames)> workingBytesBound;
};

/** The inference layer's own calls. Any thread. */
[[nodiscard]] BeatBackendLayer defaultBeatBackendLayer();

/** The layer in use; the default until replaced. Read by the analysis on its worker thread. */
[[nodiscard]] BeatBackendLayer beatBackendLayer();

/** Puts `layer` in place (an empty member falls back to the default's) and returns the layer it
    replaced. For tests; call it while no analysis runs. */
BeatBackendLayer replaceBeatBackendLayer (BeatBackendLayer layer);
} // namespace se::bar
