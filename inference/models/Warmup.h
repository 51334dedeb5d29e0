#pragma once

#include "inference/models/Cache.h"
#include "inference/models/ModelTable.h"

#include <initializer_list>
#include <memory>
#include <string>

namespace se::inference::models
{
/** Makes sure a model of the table lies verified in the default cache and returns its file's
    path. Throws Error: the default cache's construction errors first, then code 4
    "Model cache: unknown model" for a value outside the table, then those of ensureModel. Any
    thread but the audio thread; blocks for a download. */
[[nodiscard]] std::string ensure (Model model, const KeepGoing& keepGoing);

/** Ensures a list of models on a background thread of its own, so that a missing model is
    downloaded and verified before anyone waits for it. The thread reports nothing; whatever
    fails is left for the next ensure. Construct and destroy on any one thread (not the audio
    thread); the destructor asks the thread to stop and joins it, which takes at most one
    keep-going check of the running cache step. */
class Warmup
{
public:
    /** Starts the thread and returns at once; throws std::system_error when it cannot start. */
    Warmup (std::initializer_list<Model> models);
    ~Warmup();

    Warmup (const Warmup&) = delete;
    Warmup& operator= (const Warmup&) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};
} // namespace se::inference::models
