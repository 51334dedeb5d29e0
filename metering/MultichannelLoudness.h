#pragma once

#include "dsp/filters/DspBuffer.h"
#include "metering/SecondOrderIIRFilter.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace core::dsp::lufs
{
/** Loudness of up to 64 weighted channels after ITU-R BS.1770 with the gating of EBU R128:
    momentary (400 ms), short-term (3 s) and gated integrated loudness, plus each channel's own
    momentary loudness. The processor's meters and the first edition's engine own one each.

    Every 10 ms sub-block (on the same drift-free grid as RollingLoudness) updates the momentary
    and short-term readings from running sums over a 3 s ring per channel. Every 100 ms a 400 ms
    gating block above the absolute gate (−70 LUFS) enters a histogram of 0.01 LU bins that keeps
    the exact block powers; integrated loudness is the mean power of the bins whose mean lies
    above the relative gate (10 LU below the mean of all gated blocks).

    Prepared while audio does not use it (prepare allocates the ring records and the histogram);
    the audio thread calls `process` and copies the readings. `process` and `reset` never
    allocate, lock or throw. */
class MultichannelLoudness
{
public:
    static constexpr int maxChannels = 64;
    static constexpr int ringSubBlocks = 300;    // 3 s
    static constexpr int momentarySubBlocks = 40; // 400 ms
    static constexpr int histogramBins = 87001;   // −70 LUFS upwards in 0.01 LU

    /** Channel roles and their weights: 0 (front, 1.0), 1 (surround, 1.41), 2 (LFE, 0). */
    enum Role : std::uint32_t
    {
        front = 0,
        surround = 1,
        lowFrequencyEffects = 2
    };

    /** Prepared for two front channels at 48 kHz. */
    MultichannelLoudness();

    /** Lays the meter out for one channel per role and the rate, then resets it. A role outside
        0..2 keeps the channel's weight (1.0 for a new channel). blockSize is only validated.
        Throws std::invalid_argument for a rate that is not an integer in [8000, 768000] Hz, or for
        no roles, more than 64 or a block size below 1, leaving the meter as it was. */
    void prepare (std::span<const std::uint32_t> roles, int blockSize, double sampleRate);

    /** prepare with one or two front channels; any other count throws std::invalid_argument. */
    void prepareStereo (int numChannels, int blockSize, double sampleRate);

    /** Clears filters, rings, histogram and counters; every reading goes back to −300. */
    void reset() noexcept;

    /** Consumes one block of exactly as many channels as the meter has; other blocks and empty
        ones are ignored. */
    void process (const core::dsp::DspBuffer& block) noexcept;

    [[nodiscard]] int getNumChannels() const noexcept { return static_cast<int> (channels.size()); }
    [[nodiscard]] double getSampleRate() const noexcept { return sampleRate; }
    [[nodiscard]] double getChannelWeight (int channel) const noexcept { return channels[static_cast<std::size_t> (channel)].weight; }
    [[nodiscard]] const SecondOrderIIRFilter& getShelf() const noexcept { return shelf; }
    [[nodiscard]] const SecondOrderIIRFilter& getHighPass() const noexcept { return highPass; }

    /** Readings in LUFS, −300 for silence or not yet measured. Integrated loudness is first
        computed 400 ms after a reset and accumulates until the next reset or prepare. */
    float integratedLufs = -300.0f;
    float shortTermLufs = -300.0f;
    float momentaryLufs = -300.0f;

    /** Momentary loudness of each channel alone, unweighted. */
    std::vector<float> channelMomentaryLufs;

private:
    struct ChannelRecord
    {
        std::array<double, ringSubBlocks> ring {};
        double subBlockEnergy = 0.0;
        double momentarySum = 0.0;
        double shortTermSum = 0.0;
        double weight = 1.0;
        int momentaryNonZero = 0; // entries of the 400 ms window that are not exactly zero
        int shortTermNonZero = 0; // the same for the whole ring
    };

    struct HistogramBin
    {
        double powerSum = 0.0;
        std::uint64_t blockCount = 0;
    };

    void completeSubBlock() noexcept;
    void addGatingBlock (double power) noexcept;
    void clearHistogram() noexcept;

    SecondOrderIIRFilter shelf { kWeightingShelf };
    SecondOrderIIRFilter highPass { kWeightingHighPass };
    std::vector<ChannelRecord> channels;
    std::vector<HistogramBin> histogram;
    double histogramPowerSum = 0.0;
    std::uint64_t histogramBlockCount = 0;
    int lowestBin = histogramBins;
    int highestBin = -1;
    double sampleRate = 48000.0;
    std::uint64_t rate = 48000;
    std::uint64_t samplesDone = 0;
    std::uint64_t subBlocksDone = 0;
};
} // namespace core::dsp::lufs
