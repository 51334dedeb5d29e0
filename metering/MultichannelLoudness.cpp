/*
 * Measures momentary, short-term and integrated loudness of a multichannel stream. `process`
 * filters the channels in pairs and gathers their energy up to each sub-block end;
 * `completeSubBlock` then slides two running windows over a ring of sub-block energies and, at
 * every tenth sub-block once the momentary window is full, hands its power to `addGatingBlock`.
 * That method keeps a histogram of block powers, from which the gated mean is worked out anew each
 * time. `prepare` sets the layout and rate and must succeed before a new format is fed.
 */
#include "metering/MultichannelLoudness.h"

#include "metering/LoudnessMath.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace core::dsp::lufs
{
namespace
{
// Channel weights of BS.1770 by role.
constexpr std::array<double, 3> roleWeights { 1.0, 1.41, 0.0 };

// Rounds up to an even count (1 gives 2, 5 gives 6), because the filters are run on pairs of
// columns and an odd last channel still occupies a pair.
int evenColumns (std::size_t channelCount) noexcept
{
    return static_cast<int> ((channelCount + 1) & ~std::size_t { 1 });
}
} // namespace

// Leaves the meter ready for stereo at 48000 Hz, so `process` works before any explicit `prepare`.
MultichannelLoudness::MultichannelLoudness()
{
    const std::array<std::uint32_t, 2> stereo { front, front };
    prepare (stereo, 512, 48000.0);
}

// One or two channels are all treated as front channels with weight 1. For more, the count alone
// does not tell which weight belongs to which channel, so the caller has to pass roles to
// `prepare`.
void MultichannelLoudness::prepareStereo (int numChannels, int blockSize, double newSampleRate)
{
    if (numChannels == 1)
    {
        const std::array<std::uint32_t, 1> mono { front };
        prepare (mono, blockSize, newSampleRate);
    }
    else if (numChannels == 2)
    {
        const std::array<std::uint32_t, 2> stereo { front, front };
        prepare (stereo, blockSize, newSampleRate);
    }
    else
    {
        throw std::invalid_argument ("Multichannel loudness requires explicit channel roles");
    }
}

// The rate conversion and the layout check run before any member changes, so a throw from either
// leaves the old setup working. The block size is only checked: `process` splits its input at
// sub-block ends and needs no buffer of that length.
void MultichannelLoudness::prepare (std::span<const std::uint32_t> roles, int blockSize, double newSampleRate)
{
    const auto newRate = LoudnessMath::requireIntegerRate (newSampleRate);
    if (roles.empty() || blockSize <= 0 || roles.size() > static_cast<std::size_t> (maxChannels))
        throw std::invalid_argument ("Invalid loudness layout/block size");

    // The new layout is built aside and swapped in, so a failed allocation leaves the meter
    // as it was; a half-prepared filter pair is caught by the column check in process.
    auto newChannels = channels;
    newChannels.resize (roles.size());
    // Role 1 weighs 1.41, about +1.5 dB. Role 2 weighs 0: such a channel is still filtered and
    // gets its own momentary reading, but adds nothing to the programme loudness.
    for (std::size_t c = 0; c < roles.size(); ++c)
        if (roles[c] < roleWeights.size())
            newChannels[c].weight = roleWeights[roles[c]];
    std::vector<float> newChannelMomentary (roles.size(), static_cast<float> (LoudnessMath::silenceLufs));
    if (histogram.size() != static_cast<std::size_t> (histogramBins))
        histogram.resize (static_cast<std::size_t> (histogramBins));

    shelf.prepare (evenColumns (roles.size()), newSampleRate);
    highPass.prepare (evenColumns (roles.size()), newSampleRate);

    // From here on only swaps, assignments and `reset` follow, none of which allocate.
    channels.swap (newChannels);
    channelMomentaryLufs.swap (newChannelMomentary);
    sampleRate = newSampleRate;
    rate = newRate;
    reset();
}

// Clears just the span of bins in use; the bins outside it are zero already. The empty state is
// lowest = `histogramBins` and highest = -1, so the first block's min and max set both ends.
void MultichannelLoudness::clearHistogram() noexcept
{
    if (highestBin >= lowestBin)
        std::fill (histogram.begin() + lowestBin, histogram.begin() + highestBin + 1, HistogramBin {});
    histogramPowerSum = 0.0;
    histogramBlockCount = 0;
    lowestBin = histogramBins;
    highestBin = -1;
}

// Ring, running sums and non-zero counts have to be cleared together, because `completeSubBlock`
// updates the sums and counts by differences against the ring. The same holds for the two position
// counters, which both count from the start of the measurement.
void MultichannelLoudness::reset() noexcept
{
    shelf.clearState();
    highPass.clearState();
    for (auto& channel : channels)
    {
        channel.ring.fill (0.0);
        channel.subBlockEnergy = 0.0;
        channel.momentarySum = 0.0;
        channel.shortTermSum = 0.0;
        channel.momentaryNonZero = 0;
        channel.shortTermNonZero = 0;
    }
    std::fill (channelMomentaryLufs.begin(), channelMomentaryLufs.end(), static_cast<float> (LoudnessMath::silenceLufs));
    clearHistogram();
    samplesDone = 0;
    subBlocksDone = 0;
    integratedLufs = static_cast<float> (LoudnessMath::silenceLufs);
    shortTermLufs = static_cast<float> (LoudnessMath::silenceLufs);
    momentaryLufs = static_cast<float> (LoudnessMath::silenceLufs);
}

// A block whose channel count differs from the prepared layout is ignored and the readings stay as
// they were. Otherwise the block is cut at sub-block ends, so one block may complete several
// sub-blocks or none.
void MultichannelLoudness::process (const core::dsp::DspBuffer& block) noexcept
{
    const int channelCount = getNumChannels();
    const int columns = evenColumns (channels.size());
    if (channelCount == 0 || block.getNumChannels() != channelCount || block.getNumSamples() <= 0
        || shelf.getNumChannels() < columns || highPass.getNumChannels() < columns)
        return;

    const int total = block.getNumSamples();
    for (int done = 0; done < total;)
    {
        // The end is taken from the running sub-block number, not by adding a fixed length to the
        // last end, so rounding cannot build up over a long measurement.
        const auto end = LoudnessMath::subBlockEnd (subBlocksDone + 1, rate);
        const int stretch = static_cast<int> (std::min<std::uint64_t> (end - samplesDone,
                                                                       static_cast<std::uint64_t> (total - done)));

        for (int first = 0; first < channelCount; first += 2)
        {
            // An odd last channel has no partner: its second input is null and the partner's
            // energy goes into a throwaway variable.
            const bool hasSecond = first + 1 < channelCount;
            const float* input0 = block.getReadPointer (first);
            const float* input1 = hasSecond ? block.getReadPointer (first + 1) : nullptr;
            double unused = 0.0;
            SecondOrderIIRFilter::accumulateCascadeEnergy (
                shelf, highPass, first, input0 != nullptr ? input0 + done : nullptr,
                input1 != nullptr ? input1 + done : nullptr, stretch,
                channels[static_cast<std::size_t> (first)].subBlockEnergy,
                hasSecond ? channels[static_cast<std::size_t> (first + 1)].subBlockEnergy : unused);
        }
        shelf.flushState();
        highPass.flushState();

        samplesDone += static_cast<std::uint64_t> (stretch);
        done += stretch;
        // Equality is enough, since a stretch never reaches past `end`.
        if (samplesDone == end)
            completeSubBlock();
    }
}

// Closes sub-block number k. The new energy enters both windows, the energies that fall out of
// them are subtracted, and the readings are recomputed from the sums.
void MultichannelLoudness::completeSubBlock() noexcept
{
    const auto k = subBlocksDone;
    const auto h = k + 1;
    subBlocksDone = h;

    // Window lengths in samples; until a window is full its missing time counts as silence.
    // round (0.4 · rate) half away from zero, exactly, for an integer rate.
    const auto momentaryDivisor = h < momentarySubBlocks
                                      ? (4 * rate + 5) / 10
                                      : LoudnessMath::subBlockEnd (h, rate) - LoudnessMath::subBlockEnd (h - momentarySubBlocks, rate);
    // At 48000 Hz the start-up divisors are 19200 and 144000 samples. A steady signal therefore
    // reads about 4.8 LU low in short-term loudness after one second, since two thirds of the
    // window count as silence.
    const auto shortTermDivisor = h < ringSubBlocks
                                      ? 3 * rate
                                      : LoudnessMath::subBlockEnd (h, rate) - LoudnessMath::subBlockEnd (h - ringSubBlocks, rate);

    // `slot` holds the oldest sub-block of the ring, which is about to be overwritten; `leaving`
    // holds the one dropping out of the momentary window. Adding the ring length first keeps the
    // unsigned subtraction from wrapping for small k.
    const auto slot = static_cast<std::size_t> (k % ringSubBlocks);
    const auto leaving = static_cast<std::size_t> ((k + ringSubBlocks - momentarySubBlocks) % ringSubBlocks);

    double momentaryPower = 0.0;
    double shortTermPower = 0.0;
    for (std::size_t c = 0; c < channels.size(); ++c)
    {
        auto& channel = channels[c];
        const double energy = channel.subBlockEnergy;
        // Both old entries must be read before the new energy is stored in `slot`.
        channel.momentarySum += energy - channel.ring[leaving];
        channel.shortTermSum += energy - channel.ring[slot];
        // A NaN energy compares as non-zero both when it enters and when it leaves, so the counts
        // stay exact even with bad input.
        const int entering = energy != 0.0 ? 1 : 0;
        channel.momentaryNonZero += entering - (channel.ring[leaving] != 0.0 ? 1 : 0);
        channel.shortTermNonZero += entering - (channel.ring[slot] != 0.0 ? 1 : 0);
        channel.ring[slot] = energy;
        channel.subBlockEnergy = 0.0;

        // Exact sums once per turn of the ring shed the rounding drift; a sum that went
        // non-finite (a bad sample upstream) is recomputed at once, so the readings return as
        // soon as the bad energy has left their window. A window of digital silence is exactly
        // zero: the residue of loud sub-blocks that have left it must not read as a quiet signal.
        if (slot == ringSubBlocks - 1 || ! std::isfinite (channel.shortTermSum))
            channel.shortTermSum = std::accumulate (channel.ring.begin(), channel.ring.end(), 0.0);
        if (slot == ringSubBlocks - 1 || ! std::isfinite (channel.momentarySum))
        {
            double sum = 0.0;
            // Adds the window from oldest to newest; `back` = 1 is the sub-block just stored.
            for (std::size_t back = momentarySubBlocks; back > 0; --back)
                sum += channel.ring[(slot + ringSubBlocks + 1 - back) % ringSubBlocks];
            channel.momentarySum = sum;
        }
        if (channel.momentaryNonZero == 0)
            channel.momentarySum = 0.0;
        if (channel.shortTermNonZero == 0)
            channel.shortTermSum = 0.0;

        // Rounding in the add-and-subtract updates can leave a sum slightly below zero, which has
        // no logarithm.
        const double m = std::max (channel.momentarySum, 0.0) / static_cast<double> (momentaryDivisor);
        const double s = std::max (channel.shortTermSum, 0.0) / static_cast<double> (shortTermDivisor);
        // The per-channel reading is taken before the role weight is applied.
        channelMomentaryLufs[c] = static_cast<float> (LoudnessMath::lufsFromPower (m));
        momentaryPower += channel.weight * m;
        shortTermPower += channel.weight * s;
    }

    // Channels are added as powers before the conversion, so two front channels of equal loudness
    // read about 3 LU above one alone.
    momentaryLufs = static_cast<float> (LoudnessMath::lufsFromPower (momentaryPower));
    shortTermLufs = static_cast<float> (LoudnessMath::lufsFromPower (shortTermPower));

    // Waiting for a full window keeps the assumed start-up silence out of the integrated value.
    if (h % 10 == 0 && h >= momentarySubBlocks)
        addGatingBlock (momentaryPower);
}

// Sorts blocks by loudness into bins 0.01 LU wide, starting at -70 LUFS. Each bin keeps the exact
// power sum and block count, so the relative gate can be applied again to the whole history
// without storing the blocks, and memory does not grow with time.
void MultichannelLoudness::addGatingBlock (double power) noexcept
{
    constexpr double gate = LoudnessMath::absoluteGatePower;

    // A non-finite power must stay out: it would remain in the total until the next `reset`.
    if (std::isfinite (power) && power > gate)
    {
        // A block at -23 LUFS gives (-23 + 70) x 100 = 4700, so about bin 4700. Levels beyond the
        // table land in its last bin but still add their true power.
        const double position = std::floor ((-0.691 + 10.0 * std::log10 (power) + 70.0) * 100.0);
        const int bin = static_cast<int> (std::clamp (position, 0.0, static_cast<double> (histogramBins - 1)));
        auto& entry = histogram[static_cast<std::size_t> (bin)];
        entry.powerSum += power;
        entry.blockCount += 1;
        histogramPowerSum += power;
        histogramBlockCount += 1;
        lowestBin = std::min (lowestBin, bin);
        highestBin = std::max (highestBin, bin);
    }

    if (histogramBlockCount == 0 || highestBin < lowestBin)
    {
        integratedLufs = static_cast<float> (LoudnessMath::silenceLufs);
        return;
    }

    // Relative gate: 10 LU below the mean power of every block above the absolute gate. A bin
    // counts when its own mean power lies above it.
    const double threshold = std::max (0.1 * histogramPowerSum / static_cast<double> (histogramBlockCount), gate);
    // With one block at -20 and one at -40 LUFS the mean lies near -23, so the gate sits near -33:
    // the quiet block drops out and the result is -20.
    double gatedPower = 0.0;
    std::uint64_t gatedBlocks = 0;
    for (int b = lowestBin; b <= highestBin; ++b)
    {
        const auto& entry = histogram[static_cast<std::size_t> (b)];
        if (entry.blockCount > 0 && entry.powerSum > static_cast<double> (entry.blockCount) * threshold)
        {
            gatedPower += entry.powerSum;
            gatedBlocks += entry.blockCount;
        }
    }

    // Averages the powers, not the LUFS values, of the blocks that passed.
    integratedLufs = gatedBlocks == 0
                         ? static_cast<float> (LoudnessMath::silenceLufs)
                         : static_cast<float> (LoudnessMath::lufsFromPower (gatedPower / static_cast<double> (gatedBlocks)));
}
} // namespace core::dsp::lufs
