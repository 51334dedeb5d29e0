/*
 * Runs an analyser's worker thread and ties its life to the on/off switch and the preparation.
 * Control calls take the switch mutex and stop the thread before anything it reads is resized. The
 * thread itself loops in run: it takes a pending reset, makes one pass and waits until the
 * interval ends or a signal comes.
 */
#include "processor/lifecycle/TelemetryAnalyzer.h"

#include "metering/SpectrumSlotHandoff.h"

namespace Tessel2
{
TelemetryAnalyzer::TelemetryAnalyzer (std::string threadName, SpectrumSlotHandoff* slots)
    : soda::Thread (std::move (threadName)), ownSlots (slots)
{
}

TelemetryAnalyzer::~TelemetryAnalyzer()
{
    release();
}

void TelemetryAnalyzer::startAnalysisThread()
{
    if (! hasAnalysis() || threadHeld)
        return;
    if (isRunning())
        signal();
    else if (threadStartsFail.load() || ! start (false))
        running = false;
    else
        threadStarts.fetch_add (1);
}

void TelemetryAnalyzer::setEnabled (bool shouldBeEnabled)
{
    if (enabled.exchange (shouldBeEnabled) == shouldBeEnabled)
        return;
    switchGeneration.fetch_add (1);

    const std::scoped_lock lock (switchMutex);
    if (shouldBeEnabled)
    {
        // Asks for cleared state, so the first pass after switching on does not continue from what
        // was heard before the switch went off.
        refreshRequested = true;
        if (prepared)
            startAnalysisThread();
    }
    else if (isRunning())
    {
        stop();
    }
}

void TelemetryAnalyzer::prepare (int newBlockSize, double newSampleRate, SpectrumSlotHandoff* slots)
{
    running = false;
    const std::scoped_lock lock (switchMutex);
    // Nothing the analysis thread reads is resized under it.
    if (isRunning())
        stop();
    refreshRequested = false;

    blockSize = newBlockSize < 1 ? 1 : newBlockSize;
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 44100.0;
    if (slots == nullptr)
        slots = ownSlots;
    // The slots are sized first because prepareAnalysis may read their capacity, as the spectrum
    // analyser does.
    if (slots != nullptr)
        slots->prepare (blockSize, sampleRate, &switchGeneration);
    prepareAnalysis (true);

    prepared = true;
    // Set before the start, because a failed start clears it again; the other order would hide the
    // failure.
    running = true;
    if (enabled)
        startAnalysisThread();
}

void TelemetryAnalyzer::holdAnalysisThreadForTest()
{
    const std::scoped_lock lock (switchMutex);
    threadHeld = true;
    if (isRunning())
        stop();
}

void TelemetryAnalyzer::release()
{
    running = false;
    const std::scoped_lock lock (switchMutex);
    if (isRunning())
        stop();
    prepared = false;
}

void TelemetryAnalyzer::resetAnalysis() noexcept
{
    // The analysis belongs to its thread: the caller (possibly the audio thread) only asks.
    refreshRequested.store (true, std::memory_order_release);
}

void TelemetryAnalyzer::run()
{
    while (! threadShouldExit())
    {
        if (takeRefreshRequest())
            refreshAnalysis();
        analyse();
        wait (analysisWaitMs());
    }
}
} // namespace Tessel2
