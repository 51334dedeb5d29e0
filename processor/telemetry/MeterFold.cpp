/*
 * Merges successive meter records into one held record, so that a peak or reduction seen between
 * two reads survives until the holder is dropped. `freshReductions` first settles which reductions
 * a record may contribute, and `fold` then compares them with the held ones and replaces the held
 * record as a whole. The sequence and transport state kept beside the record decide whether the
 * old maxima still count.
 */
#include "processor/telemetry/MeterFold.h"

#include <algorithm>

namespace Tessel2
{
namespace
{
    void holdPeaks (MeterReadouts& into, const MeterReadouts& held) noexcept
    {
        into.peakHoldDb = std::max (held.peakHoldDb, into.peakHoldDb);
        into.truePeakHoldDb = std::max (held.truePeakHoldDb, into.truePeakHoldDb);
        for (std::size_t c = 0; c < 2; ++c)
        {
            into.channelPeakDb[c] = std::max (held.channelPeakDb[c], into.channelPeakDb[c]);
            into.channelTruePeakDb[c] = std::max (held.channelTruePeakDb[c], into.channelTruePeakDb[c]);
        }
    }

    /** The delay each of reductions 3..7 travels with (the three multiband ones share
        `adjustedLatencyMs`). */
    constexpr std::array<float MeterChainFields::*, 5> ownDelays {
        &MeterChainFields::totalLatencyMs, &MeterChainFields::postSaturationLatencyMs,
        &MeterChainFields::truePeakLatencyMs, &MeterChainFields::truePeakSectionLatencyMs,
        &MeterChainFields::blockMs
    };
} // namespace

std::array<float, 8> HeldMeterRecord::freshReductions (const MeterSnapshotRecord& record, std::uint64_t& lastSequence,
                                                        const std::array<float, 8>& maxima) noexcept
{
    std::array<float, 8> own {};
    // A record read a second time adds nothing of its own, because `own` stays at zero. If it
    // carries 4.0 and the accumulated maximum is 2.5, the first call gives 4.0 and the repeat 2.5.
    if (record.sequence != lastSequence)
    {
        own = record.chain.gainReductions();
        lastSequence = record.sequence;
    }
    for (std::size_t i = 0; i < own.size(); ++i)
        own[i] = std::max (maxima[i], own[i]);
    return own;
}

void HeldMeterRecord::fold (const MeterSnapshotRecord& next) noexcept
{
    if (! next.valid)
        return;

    MeterSnapshotRecord merged = next;
    // `merged` already equals `next`, so failing this test discards the held maxima. An equal
    // sequence still merges, since a repeated record can bring new accumulated maxima.
    if (valid && next.sequence >= sequence && next.playing == transportPlaying)
    {
        holdPeaks (merged.input, record.input);
        holdPeaks (merged.output, record.output);

        const auto heldReductions = record.chain.gainReductions();
        auto reductions = merged.chain.gainReductions();
        bool multiHeld = false;
        for (std::size_t i = 0; i < reductions.size(); ++i)
        {
            // The negated test keeps the new value, and with it the new delay, on a tie or when
            // either side is NaN.
            if (! (heldReductions[i] > reductions[i]))
                continue;
            reductions[i] = heldReductions[i];
            if (i < 3)
                multiHeld = true;
            else
                merged.chain.*ownDelays[i - 3] = record.chain.*ownDelays[i - 3];
        }
        // One held winner among the first three is enough to keep the held delay: held 4, 1, 1
        // against new 2, 3, 1 gives 4, 3, 1 with the held `adjustedLatencyMs`.
        if (multiHeld)
            merged.chain.adjustedLatencyMs = record.chain.adjustedLatencyMs;
        merged.chain.setGainReductions (reductions);
    }

    record = merged;
    sequence = next.sequence;
    transportPlaying = next.playing;
    valid = true;
}
} // namespace Tessel2
