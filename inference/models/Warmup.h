#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace se::inference::models
{
/** Fetches the listed models into the model cache ahead of their first use, on one background
    thread started by the constructor; construction does not wait for it. Destruction asks the
    thread to finish and joins it.

    Which model a number names and how it is fetched belongs to the model cache; a model that
    the cache cannot provide is skipped. */
class Warmup
{
public:
    explicit Warmup (std::vector<int> models);
    ~Warmup();

    Warmup (const Warmup&) = delete;
    Warmup& operator= (const Warmup&) = delete;

    [[nodiscard]] const std::vector<int>& getModels() const noexcept { return models; }
    /** True once the thread has gone through the whole list. */
    [[nodiscard]] bool isFinished() const noexcept { return finished.load(); }

private:
    void run();

    const std::vector<int> models;
    std::atomic<bool> stopRequested { false };
    std::atomic<bool> finished { false };
    std::thread thread;
};
} // namespace se::inference::models
