#include "metering/PlcTelemetry.h"

#include <algorithm>

namespace Tessel2
{
PlcTelemetry::PlcTelemetry()
    : soda::Thread ("Tessel2 PLC")
{
}

PlcTelemetry::~PlcTelemetry()
{
    stopAnalysis();
}

void PlcTelemetry::prepare (double rate, int blockSize)
{
    stopAnalysis();
    sampleRate = rate > 0.0 ? rate : 44100.0;
    const int samples = std::max (minimumCaptureSamples, blockSize);
    for (auto& block : captureBlocks)
    {
        block.setSize (captureChannels, samples, false, true, true);
        block.clear();
    }
    currentBlock = 0;
    start (false);
}

void PlcTelemetry::stopAnalysis()
{
    captureGeneration.fetch_add (1, std::memory_order_acq_rel);
    stop();
}

void PlcTelemetry::run()
{
    // The analysis of captured blocks is the telemetry's own; until it has work the thread only
    // keeps its place in the processor's life cycle.
    while (! threadShouldExit())
        wait (20);
}
} // namespace Tessel2
