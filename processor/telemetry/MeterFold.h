#pragma once

#include "metering/MeterSnapshot.h"

#include <array>
#include <cstdint>

namespace Tessel2
{
/** The meter readouts the editor's publisher holds for the page between two telemetry frames:
    peaks and stage reductions as running maxima (a reduction together with the delay of its
    largest value), everything else as the newest record has it. A change of the transport state
    or an older record starts afresh.

    Message thread (the publisher's tick); nothing here allocates or throws. */
struct HeldMeterRecord
{
    /** Every dB readout -100, the loudness readouts -300, the rest 0. */
    MeterSnapshotRecord record {};
    /** The sequence of the processor record folded in last. */
    std::uint64_t sequence = 0;
    bool transportPlaying = true;
    /** `record` holds readouts not yet written into a frame. */
    bool valid = false;

    /** The reductions a processor record contributes: its own eight when its sequence is not
        `lastSequence` (which then becomes it), else none, each raised to the maximum the
        processor accumulated since the last take (`maxima`). */
    [[nodiscard]] static std::array<float, 8> freshReductions (const MeterSnapshotRecord& record,
                                                                std::uint64_t& lastSequence,
                                                                const std::array<float, 8>& maxima) noexcept;

    /** Folds `next` (its reductions already those of `freshReductions`) into the held record; a
        record whose valid flag is clear changes nothing. */
    void fold (const MeterSnapshotRecord& next) noexcept;

    /** Forgets the held readouts (the page is not shown, or asked for a meter reset). */
    void drop() noexcept { valid = false; }
};
} // namespace Tessel2
