#pragma once

#include "runtime/threads/Thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Tessel2
{
class SpectrumSlotHandoff;

/** The on/off switch and life cycle that the processor's telemetry analysers share: the
    analysis may run while the analyser is both enabled (by the editor) and prepared (by the
    host's preparation), and stops when either goes.

    An analyser does its work on a thread of its own, and only an analyser with work has one:
    one that overrides `hasAnalysis` (and `analyse`) gets a thread started when it is enabled and
    prepared. The spectrum and saturation analysers the processor owns have no analysis yet, so
    they follow the switch and the preparation (and the audio thread fills their slots while
    they are switched on) but start no thread.

    Preparation sizes everything the analysis thread reads (the analysis state and the hand-off
    slots) while that thread is stopped: stop, size, then start again. Later analysers keep that
    order by sizing their own structures in `prepareAnalysis`.

    `setEnabled` runs on the message thread, `prepare` and `release` on the host's preparation
    thread; these take the switch mutex, inside which only the thread's own wake mutex is taken.
    `resetAnalysis` only sets a flag and may be called from any thread. The audio thread reads
    `isEnabled` and `running` only. */
class TelemetryAnalyzer : protected soda::Thread
{
public:
    /** `slots`, when given, is the analyser's own hand-off (it outlives the analyser):
        `prepare` sizes it while the thread is stopped and ties it to the switch generation. */
    explicit TelemetryAnalyzer (std::string threadName, SpectrumSlotHandoff* slots = nullptr);
    /** Stops the thread; a derived analyser calls `release` in its own destructor first. */
    ~TelemetryAnalyzer() override;

    /** Message thread: switches the analyser on or off; a repeated value changes nothing.
        Enabling an analyser that is not prepared only records the flag: it starts at the next
        `prepare`. */
    void setEnabled (bool shouldBeEnabled);

    /** Preparation thread: stops the analysis thread, sizes the analyser's hand-off (`slots`,
        else the one it was constructed with, when it has one) and then the analysis for the
        block size and rate (a rate of 0 or less counts as 44100 Hz) while no reader runs, then
        starts the thread again when the analyser is enabled and has analysis. The audio thread
        must be stopped too, as it is during the host's preparation. */
    void prepare (int blockSize, double sampleRate, SpectrumSlotHandoff* slots = nullptr);

    /** Preparation thread: clears the running flag, stops the thread and forgets the
        preparation; `enabled` stays, so the next `prepare` restarts an enabled analyser. */
    void release();

    /** Any thread, the audio thread included: asks for the analysis state to be cleared. Only a
        flag is set (no lock, no wake-up); the analysis thread clears its state before its next
        pass, or when it next starts. */
    void resetAnalysis() noexcept;

    [[nodiscard]] bool isEnabled() const noexcept { return enabled.load (std::memory_order_acquire); }
    /** True while the analysis thread exists; never for an analyser without analysis. */
    [[nodiscard]] bool isThreadRunning() const noexcept { return isRunning(); }
    [[nodiscard]] bool isPrepared() const noexcept { return prepared.load (std::memory_order_acquire); }
    /** Test hook (message thread): stops the analysis thread for good but leaves the capture
        open, so that a test can take the hand-off's slots itself as the only reader. */
    void holdAnalysisThreadForTest();
    /** Test hook (message or preparation thread): every later start of the analysis thread
        fails as when the system cannot create one, until the hook is cleared. */
    void failThreadStartsForTest (bool shouldFail) noexcept { threadStartsFail.store (shouldFail); }
    /** How many times the analysis thread was started (successfully). Any thread. */
    [[nodiscard]] std::uint64_t getThreadStarts() const noexcept { return threadStarts.load(); }

    /** True while a reset asked for has not been taken by the analysis thread. */
    [[nodiscard]] bool isRefreshPending() const noexcept { return refreshRequested.load (std::memory_order_acquire); }
    [[nodiscard]] std::uint64_t getSwitchGeneration() const noexcept { return switchGeneration.load(); }
    [[nodiscard]] double getSampleRate() const noexcept { return sampleRate; }
    [[nodiscard]] int getBlockSize() const noexcept { return blockSize; }

    /** The analysis may run: set by `prepare`, cleared by `release` and when the analysis thread
        cannot be started. The audio thread captures for the analyser only while this and
        `isEnabled` are both set. */
    std::atomic<bool> running { false };

protected:
    /** True for an analyser that has analysis to run on its own thread; only such an analyser
        starts a thread. */
    [[nodiscard]] virtual bool hasAnalysis() const noexcept { return false; }

    /** Analysis thread: one pass over what has arrived; the thread then waits up to
        `analysisIntervalMs` or until signalled. Called only when `hasAnalysis` is true. */
    virtual void analyse() {}

    /** Analysis thread: how long to wait after a pass (a wake-up ends the wait early). */
    [[nodiscard]] virtual int analysisWaitMs() const noexcept { return analysisIntervalMs; }

    /** Analysis thread: a reset was asked for (by `resetAnalysis` or an enable); clears the
        analysis without reallocating. */
    virtual void refreshAnalysis() { prepareAnalysis (false); }

    /** Analysis thread: takes a reset request that arrived since the last take. */
    [[nodiscard]] bool takeRefreshRequest() noexcept { return refreshRequested.exchange (false, std::memory_order_acq_rel); }
    /** Any thread: asks for a reset (the analysis thread's own step while it has no input). */
    void requestRefresh() noexcept { refreshRequested.store (true, std::memory_order_release); }
    /** The generation the analyser's hand-off is tied to. */
    [[nodiscard]] const std::atomic<std::uint64_t>& switchGenerationSource() const noexcept { return switchGeneration; }

    /** Reallocates (true) or clears (false) the analysis state. Only one thread ever runs it at a
        time: reallocation happens in `prepare` under the switch mutex while no analysis thread
        runs; a clear is the analysis thread's (`refreshAnalysis`). */
    virtual void prepareAnalysis (bool reallocate) { (void) reallocate; }

    static constexpr int analysisIntervalMs = 10;

private:
    void run() override;
    /** Under the switch mutex: starts the analysis thread when there is analysis; a failed start
        clears `running`. */
    void startAnalysisThread();

    std::atomic<bool> enabled { false };
    std::atomic<bool> refreshRequested { false };
    std::atomic<bool> prepared { false };
    std::mutex switchMutex;
    std::atomic<std::uint64_t> switchGeneration { 0 };
    SpectrumSlotHandoff* ownSlots = nullptr;
    bool threadHeld = false;
    std::atomic<bool> threadStartsFail { false };
    std::atomic<std::uint64_t> threadStarts { 0 };
    int blockSize = 512;
    double sampleRate = 44100.0;
};
} // namespace Tessel2
