#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

// What the analyser-thread benchmarks share: the kernel's run time of a named thread, and the
// paced feeding of one second of audio per iteration whose cost is that thread's CPU time.
namespace t2bench
{
/** The run time of the threads of this process with that name, in ns (/proc's schedstat). */
inline std::uint64_t threadRunTimeNs (const std::string& name)
{
    std::uint64_t total = 0;
    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
    {
        std::ifstream comm (task.path() / "comm");
        std::string n;
        std::getline (comm, n);
        if (n != name)
            continue;
        std::ifstream stat (task.path() / "schedstat");
        std::uint64_t ns = 0;
        stat >> ns;
        total += ns;
    }
    return total;
}

/** One second of audio handed to an analyser thread, block by block. */
struct PacedSecond
{
    /** Samples per second and per block hand-over. */
    std::size_t samples = 0;
    std::size_t block = 0;
    /** Called once before each second. */
    std::function<void()> start = [] {};
    /** Hands over the block that starts at this sample. */
    std::function<void (std::size_t)> feed;
    /** True while too many handed-over blocks wait for the analyser: the next block waits, so
        that none is lost. */
    std::function<bool()> backlogged;
    /** True once the analyser has taken everything handed over this second. */
    std::function<bool()> caughtUp;
    /** The longest wait for the analyser to catch up at the end of a second, in 500 us steps. */
    int catchUpSteps = 2000;
};

/** Runs one paced second per iteration and reports "analyser_cpu_ms_per_audio_second": the CPU
    time the thread called `threadName` spent, per second of audio. The wall time includes the
    pacing. */
inline void measureAnalyserThread (benchmark::State& state, const std::string& threadName, const PacedSecond& second)
{
    std::uint64_t cpu = 0;
    for (auto _ : state)
    {
        const auto before = threadRunTimeNs (threadName);
        second.start();
        for (std::size_t pos = 0; pos + second.block <= second.samples; pos += second.block)
        {
            while (second.backlogged())
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            second.feed (pos);
        }
        for (int wait = 0; ! second.caughtUp() && wait < second.catchUpSteps; ++wait)
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        cpu += threadRunTimeNs (threadName) - before;
    }
    state.counters["analyser_cpu_ms_per_audio_second"] = static_cast<double> (cpu) * 1.0e-6 / static_cast<double> (state.iterations());
}
} // namespace t2bench
