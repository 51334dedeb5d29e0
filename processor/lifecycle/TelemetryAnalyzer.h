#pragma once

#include "runtime/threads/Thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Tessel2
{
/** The on/off switch and life cycle that the processor's telemetry analysers share: a thread
    that runs while the analyser is both enabled (by the editor) and prepared (by the host's
    preparation), and stops when either goes.

    `setEnabled` runs on the message thread, `prepare` and `release` on the host's preparation
    thread; both take the switch mutex, inside which only the thread's own wake mutex is taken.
    The audio thread reads `enabled` and `running` only. */
class TelemetryAnalyzer : protected soda::Thread
{
public:
    explicit TelemetryAnalyzer (std::string threadName);
    /** Stops the thread; a derived analyser calls `release` in its own destructor first. */
    ~TelemetryAnalyzer() override;

    /** Switches the analyser on or off; a repeated value changes nothing. Enabling an analyser
        that is not prepared only records the flag: it starts at the next `prepare`. */
    void setEnabled (bool shouldBeEnabled);

    /** Sizes the analysis for the block size and rate (a rate of 0 or less counts as 44100 Hz),
        then starts the thread when the analyser is enabled. */
    void prepare (int blockSize, double sampleRate);

    /** Clears the running flag, stops the thread and forgets the preparation; `enabled` stays,
        so the next `prepare` restarts an enabled analyser. */
    void release();

    /** Clears the analysis state without reallocating. */
    void resetAnalysis();

    [[nodiscard]] bool isEnabled() const noexcept { return enabled.load (std::memory_order_acquire); }
    [[nodiscard]] bool isThreadRunning() const noexcept { return isRunning(); }
    [[nodiscard]] bool isPrepared() const noexcept { return prepared.load (std::memory_order_acquire); }
    [[nodiscard]] std::uint64_t getSwitchGeneration() const noexcept { return switchGeneration.load(); }
    [[nodiscard]] double getSampleRate() const noexcept { return sampleRate; }

    std::atomic<bool> running { false };

protected:
    /** Reallocates (true) or clears (false) the analysis state. */
    virtual void prepareAnalysis (bool reallocate) { (void) reallocate; }

private:
    void run() override;

    std::atomic<bool> enabled { false };
    std::atomic<bool> refreshRequested { false };
    std::atomic<bool> prepared { false };
    std::mutex switchMutex;
    std::atomic<std::uint64_t> switchGeneration { 0 };
    int blockSize = 512;
    double sampleRate = 44100.0;
};
} // namespace Tessel2
