#pragma once

#include "dsp/filters/DspBuffer.h"
#include "metering/SecondOrderIIRFilter.h"

#include <array>
#include <cstdint>
#include <vector>

namespace core::dsp::lufs
{
/** A mono or stereo K-weighted loudness reading (ITU-R BS.1770, both channels weighted 1) over
    the last 4 seconds, updated every 10 ms. Output gain matching and the published loudness
    readings use it.

    The 4 s window is a ring of 400 sub-block energies on a drift-free 10 ms grid, so the reading
    depends only on the samples fed, never on how they were split into blocks. Until 4 s have
    been fed the missing time counts as silence, so the reading rises as the window fills.

    The owner prepares and resets it while audio does not use it; the audio thread calls
    `process` and reads `loudnessLufs`. `process` never allocates, locks or throws. */
class RollingLoudness
{
public:
    static constexpr int windowSubBlocks = 400;

    RollingLoudness() noexcept;

    /** Validates, sizes the window and both filter stages (two state columns also for mono) and
        resets. Throws std::invalid_argument for a rate that is not an integer in
        [8000, 768000] Hz or a channel count other than 1 or 2, changing nothing. */
    void prepare (int numChannels, double sampleRate);

    /** Clears the filters, the window and the counters; the reading goes back to −300. */
    void reset() noexcept;

    /** Back to the state before the first prepare: the reading is −300 and every block is
        ignored until the next successful prepare. Keeps what is allocated. */
    void unprepare() noexcept;

    /** Consumes one block of exactly the prepared channel count; other blocks, empty blocks and
        every block before the first prepare are ignored. */
    void process (const core::dsp::DspBuffer& block) noexcept;

    [[nodiscard]] bool isPrepared() const noexcept { return numChannels > 0; }
    [[nodiscard]] int getNumChannels() const noexcept { return numChannels; }
    [[nodiscard]] double getSampleRate() const noexcept { return sampleRate; }
    [[nodiscard]] const SecondOrderIIRFilter& getShelf() const noexcept { return shelf; }
    [[nodiscard]] const SecondOrderIIRFilter& getHighPass() const noexcept { return highPass; }

    /** The reading in LUFS; −300 for silence and until the first sub-block completes. */
    float loudnessLufs = -300.0f;

private:
    void completeSubBlock() noexcept;

    SecondOrderIIRFilter shelf { kWeightingShelf };
    SecondOrderIIRFilter highPass { kWeightingHighPass };
    std::vector<double> window;
    double sampleRate = 48000.0;
    std::uint64_t rate = 48000;
    std::array<double, 2> subBlockEnergy {}; // per lane, added up when the sub-block completes
    double windowSum = 0.0;
    int nonSilentSubBlocks = 0; // window entries that are not exactly zero
    std::uint64_t samplesDone = 0;
    std::uint64_t subBlocksDone = 0;
    int numChannels = 0;
};
} // namespace core::dsp::lufs
