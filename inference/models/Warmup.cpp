#include "inference/models/Warmup.h"

namespace se::inference::models
{
Warmup::Warmup (std::vector<int> modelsToFetch)
    : models (std::move (modelsToFetch)),
      thread ([this] { run(); })
{
}

Warmup::~Warmup()
{
    stopRequested = true;
    if (thread.joinable())
        thread.join();
}

void Warmup::run()
{
    for (const int model : models)
    {
        if (stopRequested)
            break;
        // No model cache is linked into this build yet: every model is skipped.
        (void) model;
    }
    finished = true;
}
} // namespace se::inference::models
