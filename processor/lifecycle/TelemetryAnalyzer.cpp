#include "processor/lifecycle/TelemetryAnalyzer.h"

namespace Tessel2
{
TelemetryAnalyzer::TelemetryAnalyzer (std::string threadName)
    : soda::Thread (std::move (threadName))
{
}

TelemetryAnalyzer::~TelemetryAnalyzer()
{
    release();
}

void TelemetryAnalyzer::setEnabled (bool shouldBeEnabled)
{
    if (enabled.exchange (shouldBeEnabled) == shouldBeEnabled)
        return;
    switchGeneration.fetch_add (1);

    const std::scoped_lock lock (switchMutex);
    if (shouldBeEnabled)
    {
        refreshRequested = true;
        if (! prepared)
            return;
        if (isRunning())
            signal();
        else
            running = start (false);
    }
    else if (isRunning())
    {
        stop();
    }
}

void TelemetryAnalyzer::prepare (int newBlockSize, double newSampleRate)
{
    const std::scoped_lock lock (switchMutex);
    blockSize = newBlockSize < 1 ? 1 : newBlockSize;
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 44100.0;
    prepareAnalysis (true);
    prepared = true;
    if (enabled && ! isRunning())
        running = start (false);
}

void TelemetryAnalyzer::release()
{
    running = false;
    const std::scoped_lock lock (switchMutex);
    if (isRunning())
        stop();
    prepared = false;
}

void TelemetryAnalyzer::resetAnalysis()
{
    const std::scoped_lock lock (switchMutex);
    prepareAnalysis (false);
}

void TelemetryAnalyzer::run()
{
    // The analysers' own work (spectra, saturation response) plugs in here; the thread already
    // follows the switch and the preparation.
    while (! threadShouldExit())
        wait (50);
}
} // namespace Tessel2
