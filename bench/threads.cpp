// Costs of the thread pool's hand-over, the lock-free queue and the linear smoother.

#include "runtime/core/SmoothedValue.h"
#include "runtime/threads/SpscQueue.h"
#include "runtime/threads/ThreadPool.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <vector>

namespace
{
// One job submitted and waited for: the latency of a hand-over to a sleeping worker and back.
void BM_ThreadPoolSubmitRoundTrip (benchmark::State& state)
{
    soda::ThreadPool pool (1);
    std::atomic<bool> done { false };
    for (auto _ : state)
    {
        done.store (false, std::memory_order_relaxed);
        pool.submit ([&done] {
            done.store (true, std::memory_order_release);
            done.notify_one();
        });
        done.wait (false, std::memory_order_acquire);
    }
    pool.waitUntilIdle();
}
BENCHMARK (BM_ThreadPoolSubmitRoundTrip)->UseRealTime();

// Many jobs queued at once, then waited for: the cost per job when the worker stays busy.
void BM_ThreadPoolThroughput (benchmark::State& state)
{
    soda::ThreadPool pool (1);
    const auto jobs = state.range (0);
    std::atomic<std::int64_t> sum { 0 };
    for (auto _ : state)
    {
        for (std::int64_t i = 0; i < jobs; ++i)
            pool.submit ([&sum, i] { sum.fetch_add (i, std::memory_order_relaxed); });
        pool.waitUntilIdle();
    }
    state.SetItemsProcessed (state.iterations() * jobs);
}
BENCHMARK (BM_ThreadPoolThroughput)->Arg (1000)->UseRealTime();

void BM_SpscQueuePushPop (benchmark::State& state)
{
    core::threads::SpscQueue<int> queue;
    int value = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize (queue.tryPush (value));
        benchmark::DoNotOptimize (queue.tryPop (value));
    }
    state.SetItemsProcessed (state.iterations());
}
BENCHMARK (BM_SpscQueuePushPop);

// A stereo block under a ramp that never ends (retargeted every block); items are samples.
void BM_SmoothedValueApplyGainRamping (benchmark::State& state)
{
    const auto blockSize = static_cast<std::size_t> (state.range (0));
    std::array<std::vector<float>, 2> channels { std::vector<float> (blockSize, 0.5f), std::vector<float> (blockSize, 0.5f) };
    std::array<float*, 2> pointers { channels[0].data(), channels[1].data() };
    soda::SmoothedValue<float> gain (1.0f);
    gain.setStepsToTarget (1 << 30);
    float target = 0.5f;
    for (auto _ : state)
    {
        target = target == 0.5f ? 1.5f : 0.5f;
        gain.setTargetValue (target);
        gain.applyGain (pointers, blockSize);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * static_cast<std::int64_t> (blockSize));
}
BENCHMARK (BM_SmoothedValueApplyGainRamping)->Arg (64)->Arg (512);

void BM_SmoothedValueApplyGainSteady (benchmark::State& state)
{
    const auto blockSize = static_cast<std::size_t> (state.range (0));
    std::array<std::vector<float>, 2> channels { std::vector<float> (blockSize, 0.5f), std::vector<float> (blockSize, 0.5f) };
    std::array<float*, 2> pointers { channels[0].data(), channels[1].data() };
    soda::SmoothedValue<float> gain (1.0f);
    float level = 2.0f; // alternates with its inverse so the samples stay bounded
    for (auto _ : state)
    {
        benchmark::DoNotOptimize (level);
        gain.setCurrentAndTargetValue (level);
        gain.applyGain (pointers, blockSize);
        level = 1.0f / level;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * static_cast<std::int64_t> (blockSize));
}
BENCHMARK (BM_SmoothedValueApplyGainSteady)->Arg (512);

void BM_SmoothedValueGetNextValue (benchmark::State& state)
{
    soda::SmoothedValue<float> gain (0.0f);
    gain.setStepsToTarget (1 << 30);
    gain.setTargetValue (1.0f);
    for (auto _ : state)
        benchmark::DoNotOptimize (gain.getNextValue());
    state.SetItemsProcessed (state.iterations());
}
BENCHMARK (BM_SmoothedValueGetNextValue);
} // namespace
