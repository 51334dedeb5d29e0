/*
 * Sends models one after another through ensureModel, either on the caller's thread with errors
 * passed on, or on a background thread that swallows them. The background thread polls the stop
 * flag in Impl before each model and through its keep-going callback.
 */
#include "inference/models/Warmup.h"

#include "inference/Error.h"
#include "inference/models/ModelDownload.h"

#include <atomic>
#include <thread>
#include <vector>

namespace se::inference::models
{
namespace
{
const ModelDescription& tableEntry (Model model)
{
    const auto index = static_cast<std::int32_t> (model);
    if (index < 0 || index >= modelCount)
        throwModelCacheError ("unknown model");
    return modelTable()[static_cast<std::size_t> (index)].get();
}

void warmUp (const std::atomic<bool>* stop, std::vector<Model> models)
{
    for (const auto model : models)
    {
        if (stop->load())
            return;
        const KeepGoing keepGoing = [stop] { return ! stop->load(); };
        try
        {
            const auto& cache = defaultCache();
            (void) ensureModel (cache, tableEntry (model), keepGoing);
        }
        catch (...)
        {
            // Nothing to report: the next ensure finds what this one left.
        }
    }
}
} // namespace

struct Warmup::Impl
{
    std::atomic<bool> stop { false };
    std::thread thread;
};

std::string ensure (Model model, const KeepGoing& keepGoing)
{
    const auto& cache = defaultCache();
    return ensureModel (cache, tableEntry (model), keepGoing);
}

Warmup::Warmup (std::initializer_list<Model> models)
    : impl (std::make_unique<Impl>())
{
    // Copied because the initializer list's array can be gone once the constructor returns, while
    // the thread still needs the models.
    std::vector<Model> list (models);
    impl->thread = std::thread (warmUp, &impl->stop, std::move (list));
}

Warmup::~Warmup()
{
    const auto owned = std::move (impl);
    if (owned == nullptr)
        return;
    // Must come before the join, which would otherwise wait for the whole list; owned frees the
    // flag only after the thread has ended.
    owned->stop.exchange (true);
    if (owned->thread.joinable())
        owned->thread.join();
}
} // namespace se::inference::models
