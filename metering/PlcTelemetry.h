#pragma once

#include "dsp/filters/DspBuffer.h"
#include "runtime/threads/Thread.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace Tessel2
{
/** The background analysis of the chain's captured blocks (thread "Tessel2 PLC"). Constructed
    with the processor and not started; `prepare` stops it, sizes the capture blocks for the new
    preparation and starts it; `stopAnalysis` raises the capture generation (so that blocks in
    flight are dropped) and stops it. Its destructor does the same.

    The owner calls prepare and stop on the host's preparation thread; the audio thread fills
    capture blocks between them. */
class PlcTelemetry : public soda::Thread
{
public:
    static constexpr int numCaptureBlocks = 4;
    static constexpr int captureChannels = 8;
    /** Capture blocks never hold fewer samples than this. */
    static constexpr int minimumCaptureSamples = 512;

    PlcTelemetry();
    ~PlcTelemetry() override;

    /** Stops the thread, sizes the capture blocks to max(512, block size) samples at the rate
        (44100 Hz for a rate of 0 or less) and restarts the thread. Throws std::bad_alloc when the
        blocks cannot be allocated (the thread then stays stopped). */
    void prepare (double rate, int blockSize);

    void stopAnalysis();

    /** Raised when telemetry switches on and whenever a chain's capture target changes. */
    std::atomic<std::uint64_t> captureGeneration { 0 };
    double sampleRate = 44100.0;
    std::array<core::dsp::DspBuffer, numCaptureBlocks> captureBlocks;
    std::int32_t currentBlock = 0;

    [[nodiscard]] int getCaptureSamples() const noexcept { return captureBlocks[0].getNumSamples(); }

private:
    void run() override;
};
} // namespace Tessel2
